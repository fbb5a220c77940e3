#pragma once
// A folder this process really cannot write in, for as long as the guard lives. Mode 0555 stops an ordinary user;
// root passes mode bits, so for root the folder is also marked immutable, which stops root too. Whether it worked
// is judged by a real attempt to make an entry, so a test that needs it can skip where neither holds (a file system
// without the flag, a process without the capability).

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

namespace garvik::testing {

class ReadOnlyFolder {
 public:
  explicit ReadOnlyFolder(std::filesystem::path folder) : folder_(std::move(folder)) {
    ::chmod(folder_.c_str(), 0555);
    if (refuses_entries()) return;
    immutable_ = set_immutable(true);
    if (!immutable_ || !refuses_entries()) why_not_ = "neither mode 0555 nor the immutable flag stops writes here";
  }
  ~ReadOnlyFolder() {
    if (immutable_) set_immutable(false);
    ::chmod(folder_.c_str(), 0755);
  }
  ReadOnlyFolder(const ReadOnlyFolder&) = delete;
  ReadOnlyFolder& operator=(const ReadOnlyFolder&) = delete;

  // Empty when the folder refuses writes; else why it could not be made so.
  const std::string& why_not() const { return why_not_; }

 private:
  bool refuses_entries() const {
    const auto probe = folder_ / ".write-probe";
    if (::mkdir(probe.c_str(), 0700) != 0) return true;
    ::rmdir(probe.c_str());
    return false;
  }
  bool set_immutable(bool on) const {
    const int fd = ::open(folder_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return false;
    int flags = 0;
    bool done = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
    if (done) {
      flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
      done = ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
    }
    ::close(fd);
    return done;
  }

  std::filesystem::path folder_;
  bool immutable_ = false;
  std::string why_not_;
};

}  // namespace garvik::testing
