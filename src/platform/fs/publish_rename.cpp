#include "platform/fs/publish_rename.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "platform/fs/temp_file.h"

namespace garvik::platform::fs {

namespace {

// A file system that knows no rename flags refuses them with one of these.
bool lacks_flags(int code) { return code == EINVAL || code == ENOSYS || code == ENOTSUP; }

std::optional<struct stat> entry_at(int dir, const char* name) {
  struct stat st {};
  if (::fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return std::nullopt;
  return st;
}

bool same_entry(const std::optional<struct stat>& a, const std::optional<struct stat>& b) {
  return a && b && a->st_dev == b->st_dev && a->st_ino == b->st_ino;
}

bool is_written(int dir, const char* name, const WrittenFile& written) {
  const auto st = entry_at(dir, name);
  return st && S_ISREG(st->st_mode) && static_cast<std::uint64_t>(st->st_dev) == written.device &&
         static_cast<std::uint64_t>(st->st_ino) == written.inode;
}

std::mutex landed_probe_mutex;
LandedProbe& landed_probe() {
  static LandedProbe probe;
  return probe;
}

void after_landing(int dir, const char* temp, const char* name) {
  LandedProbe probe;
  {
    std::lock_guard lock(landed_probe_mutex);
    probe = landed_probe();
  }
  if (probe) probe(dir, temp, name);
}

// A second name for the earlier file at `name` while a publish may take the name from it, so that no failed undo and
// no kill in between leaves that file with no name but a temporary's (which a later start clears). The keep's ending
// is one no clean-up of temporaries removes: a keep left behind is an earlier file, kept. The ending, like the rule,
// is the controller service's too (its publish-rule.json, read as this is built).
class Keep {
 public:
  Keep(int dir, const char* name) : dir_(dir), earlier_(entry_at(dir, name)) {
    if (!earlier_ || !S_ISREG(earlier_->st_mode)) return;
    name_ = hidden_temp_name(name, GARVIK_KEEP_ENDING);
    if (::linkat(dir, name, dir, name_.c_str(), 0) != 0) name_.clear();
  }
  const std::optional<struct stat>& earlier() const { return earlier_; }
  bool held() const { return !name_.empty(); }
  // The earlier file is back at `name` or stays under the keep's name; the keep goes only once it is a spare.
  void settle(const char* name) {
    if (!held()) return;
    if (!entry_at(dir_, name) && ::linkat(dir_, name_.c_str(), dir_, name, 0) != 0) return;
    if (same_entry(entry_at(dir_, name), earlier_)) ::unlinkat(dir_, name_.c_str(), 0);
    name_.clear();
  }
  // The publish replaced the earlier file on purpose.
  void drop() {
    if (held()) ::unlinkat(dir_, name_.c_str(), 0);
    name_.clear();
  }

 private:
  int dir_;
  std::optional<struct stat> earlier_;
  std::string name_;
};

// A rename has landed what stood at the temporary's name where nothing was. It stays only when it is the written
// file; anything else goes back to the temporary's name, or stays where it is when it cannot.
int landed_alone(int dir, const char* temp, const char* name, const WrittenFile& written) {
  after_landing(dir, temp, name);
  if (is_written(dir, name, written)) return 0;
  ::renameat(dir, name, dir, temp);
  return publish_swapped;
}

int publish_plainly_replacing(int dir, const char* temp, const char* name, const WrittenFile& written) {
  Keep keep(dir, name);
  if (::renameat(dir, temp, dir, name) != 0) {
    const int code = errno;
    keep.settle(name);
    return code;
  }
  after_landing(dir, temp, name);
  if (is_written(dir, name, written)) {
    keep.drop();
    return 0;
  }
  // What was swapped in goes back to the temporary's name, then the earlier file to its own.
  if (::renameat(dir, name, dir, temp) == 0 || errno == ENOENT) keep.settle(name);
  return publish_swapped;
}

// The writers of this process publish one at a time: a check would otherwise take another writer's file, landed at
// the same name a moment later, for one swapped in, and both would undo.
std::mutex publishing;

int publish_alone(int dir, const char* temp, const char* name, const WrittenFile& written, bool plain_only) {
  if (!plain_only) {
    if (::renameat2(dir, temp, dir, name, RENAME_NOREPLACE) == 0) return landed_alone(dir, temp, name, written);
    if (!lacks_flags(errno)) return errno;
    // A hard link is just as exclusive.
    if (::linkat(dir, temp, dir, name, 0) == 0) {
      after_landing(dir, temp, name);
      if (!is_written(dir, name, written)) {
        // A second name of what stands at the temporary's: nothing is lost with it.
        ::unlinkat(dir, name, 0);
        return publish_swapped;
      }
      ::unlinkat(dir, temp, 0);
      return 0;
    }
    // EPERM from linkat(2) on a file of our own means the file system makes no hard links at all.
    if (errno != EPERM && errno != ENOTSUP && errno != ENOSYS) return errno;
  }
  // Neither: a look and a plain rename, exclusive only among writers that agree first who may write the name.
  if (entry_at(dir, name)) return EEXIST;
  if (errno != ENOENT) return errno;
  if (::renameat(dir, temp, dir, name) != 0) return errno;
  return landed_alone(dir, temp, name, written);
}

int publish_over(int dir, const char* temp, const char* name, const WrittenFile& written, bool plain_only) {
  if (plain_only) return publish_plainly_replacing(dir, temp, name, written);
  // A target that comes and goes meanwhile is met again, a few times at most.
  for (int attempt = 0; attempt < 4; ++attempt) {
    Keep keep(dir, name);
    if (::renameat2(dir, temp, dir, name, RENAME_EXCHANGE) == 0) {
      // The landed entry at the name, the earlier one at the temporary's name.
      after_landing(dir, temp, name);
      if (!is_written(dir, name, written)) {
        // Exchanged back, the earlier entry is at its name again. When that fails (the name was emptied or taken
        // meanwhile), the keep puts it back where the name is free, or holds it where it is not.
        ::renameat2(dir, temp, dir, name, RENAME_EXCHANGE);
        keep.settle(name);
        return publish_swapped;
      }
      const auto earlier = entry_at(dir, temp);
      if (earlier && S_ISDIR(earlier->st_mode)) {
        // A file never replaces a folder: a plain rename would have refused it.
        if (::renameat2(dir, temp, dir, name, RENAME_EXCHANGE) != 0) ::renameat2(dir, temp, dir, name, RENAME_NOREPLACE);
        return EISDIR;
      }
      // The keep goes first: a kill between the two leaves the earlier file at the temporary's name alone, where a
      // later start clears it, as this publish meant to.
      keep.drop();
      if (same_entry(earlier, keep.earlier())) ::unlinkat(dir, temp, 0);
      return 0;
    }
    const int code = errno;
    keep.settle(name);
    if (lacks_flags(code)) return publish_plainly_replacing(dir, temp, name, written);
    if (code != ENOENT) return code;
    // Nothing at the name, or nothing at the temporary's (the no-replace rename tells which).
    const int free = publish_alone(dir, temp, name, written, false);
    if (free != EEXIST) return free;
  }
  return EEXIST;
}

}  // namespace

int publish_if_free(int dir, const char* temp, const char* name, const WrittenFile& written, bool plain_only) {
  std::lock_guard lock(publishing);
  return publish_alone(dir, temp, name, written, plain_only);
}

int publish_replacing(int dir, const char* temp, const char* name, const WrittenFile& written, bool plain_only) {
  std::lock_guard lock(publishing);
  return publish_over(dir, temp, name, written, plain_only);
}

void remove_unpublished(int dir, const char* temp, const WrittenFile& written) {
  const auto st = entry_at(dir, temp);
  if (!st || S_ISDIR(st->st_mode)) return;
  // The written file goes; so does a link or a second name, which hold nothing of their own. A file whose only name
  // this is, is someone's: the earlier target left here by an undo that could not finish, say.
  const bool ours = static_cast<std::uint64_t>(st->st_dev) == written.device &&
                    static_cast<std::uint64_t>(st->st_ino) == written.inode;
  if (ours || !S_ISREG(st->st_mode) || st->st_nlink > 1) ::unlinkat(dir, temp, 0);
}

void set_landed_probe(LandedProbe probe) {
  std::lock_guard lock(landed_probe_mutex);
  landed_probe() = std::move(probe);
}

}  // namespace garvik::platform::fs
