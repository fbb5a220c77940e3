#pragma once
// What a user's folder may hold at a name the program reads: every kind of file that is not a plain file of its own,
// each made by one call, for tables of cases that must end promptly with the right answer.

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "platform/fs/file.h"

namespace garvik::testing {

// Larger than any image a job writes, so a reader that looks at its size first never reads a byte of it.
inline constexpr std::uint64_t hostile_sparse_bytes = std::uint64_t{3} << 30;

struct HostileKind {
  std::string_view name;
  // Makes the kind at `place`; `outside` is a sound file of the place's kind outside the folder (links lead to it,
  // the sparse file begins with its bytes).
  std::function<void(const std::filesystem::path& place, const std::filesystem::path& outside)> make;
};

// A listening-less Unix socket bound at `place`, reached through its folder's descriptor so that a long path fits.
inline void make_socket_at(const std::filesystem::path& place) {
  const int dir = ::open(place.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(dir, 0) << place;
  const int sock = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(sock, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string path = fmt::format("/proc/self/fd/{}/{}", dir, place.filename().native());
  ASSERT_LT(path.size(), sizeof address.sun_path) << path;
  path.copy(address.sun_path, path.size());
  EXPECT_EQ(::bind(sock, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0) << place;
  ::close(sock);
  ::close(dir);
}

inline std::vector<HostileKind> hostile_kinds() {
  namespace fs = std::filesystem;
  return {
      {"a FIFO", [](const fs::path& p, const fs::path&) { ASSERT_EQ(::mkfifo(p.c_str(), 0644), 0); }},
      {"a socket", [](const fs::path& p, const fs::path&) { make_socket_at(p); }},
      {"a folder", [](const fs::path& p, const fs::path&) { fs::create_directory(p); }},
      {"a dangling link", [](const fs::path& p, const fs::path& o) { fs::create_symlink(o.string() + ".gone", p); }},
      {"a link outside", [](const fs::path& p, const fs::path& o) { fs::create_symlink(o, p); }},
      {"a link to /dev/zero", [](const fs::path& p, const fs::path&) { fs::create_symlink("/dev/zero", p); }},
      {"a large sparse file",
       [](const fs::path& p, const fs::path& o) {
         fs::copy_file(o, p);
         ASSERT_EQ(::truncate(p.c_str(), static_cast<off_t>(hostile_sparse_bytes)), 0);
       }},
  };
}

}  // namespace garvik::testing
