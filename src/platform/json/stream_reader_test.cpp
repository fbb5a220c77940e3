#include "platform/json/stream_reader.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace garvik::platform::json {
namespace {

// A file that grows while it is read is read as far as it was when opened: the source stops at its limit, so a
// list appended to (or a link's target rewritten) past that point is neither read nor judged.
TEST(StreamReader, ASourceStopsAtItsLimitAndKeepsAReadError) {
  const std::string text = "[1, \"two\", {\"three\": [3]}]\n, \"more\"]";
  const int fd = ::memfd_create("list", MFD_CLOEXEC);
  ASSERT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  ASSERT_EQ(::lseek(fd, 0, SEEK_SET), 0);
  ByteSource in(fd, text.find('\n') + 1);
  std::vector<Kind> kinds;
  auto read = read_stream_array(in, "a sequence", [&](Node& element) -> std::expected<void, Error> {
    kinds.push_back(element.kind);
    return {};
  });
  ASSERT_TRUE(read) << read.error().message();
  EXPECT_EQ(kinds, (std::vector<Kind>{Kind::unsigned_integer, Kind::string, Kind::object}));
  EXPECT_TRUE(finish_stream(in));
  ::close(fd);

  // A folder cannot be read: the source ends, and keeps the error for its owner to tell.
  const int folder = ::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ByteSource unreadable(folder);
  EXPECT_EQ(unreadable.peek(), -1);
  EXPECT_EQ(unreadable.read_error(), EISDIR);
  ::close(folder);
}

}  // namespace
}  // namespace garvik::platform::json
