/*
 * Finds an image's width and height by parsing its header alone. A format is first chosen from a
 * separate copy or view of the leading bytes, so the input object still stands at byte 0 and the
 * parser reads the signature again. MemoryInput and FdInput offer the same read and skip, with
 * three outcomes the parsers keep apart: an Error for a system failure, false for data that ends
 * too early, true for success. WebP takes no such input; its fields lie at fixed offsets in one
 * short block.
 */
#include "platform/image/format.h"

#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <vector>

#include <fmt/format.h>

namespace garvik::platform::image {
namespace {

constexpr std::array<std::uint8_t, 8> png_signature = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};

Error truncated(ImageFormat format) {
  return Error(format == ImageFormat::jpeg ? "unexpected end of data in JPEG header"
                                           : "unexpected end of data in PNG header");
}

// Sequential input over a memory span.
class MemoryInput {
 public:
  explicit MemoryInput(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}

  // Fills all of out, false at the end of the data.
  std::expected<bool, Error> read(std::span<std::uint8_t> out) {
    // pos_ stays at or below the size, so this subtraction cannot wrap, while pos_ + out.size()
    // could. A refused read leaves pos_ where it was.
    if (bytes_.size() - pos_ < out.size()) return false;
    std::memcpy(out.data(), bytes_.data() + pos_, out.size());
    pos_ += out.size();
    return true;
  }
  std::expected<bool, Error> skip(std::size_t n) {
    if (bytes_.size() - pos_ < n) return false;
    pos_ += n;
    return true;
  }

 private:
  std::span<const std::uint8_t> bytes_;
  std::size_t pos_ = 0;
};

// Sequential input over a file descriptor through a small buffer; long skips become seeks.
class FdInput {
 public:
  explicit FdInput(int fd) : fd_(fd) {}

  // A request may span refills: with 4 bytes buffered and 10 wanted, it copies 4, refills, then
  // copies 6. On false, part of out may already be written.
  std::expected<bool, Error> read(std::span<std::uint8_t> out) {
    std::size_t done = 0;
    while (done < out.size()) {
      if (pos_ == end_) {
        auto filled = fill();
        if (!filled) return std::unexpected(filled.error());
        if (!*filled) return false;
      }
      const std::size_t n = std::min(out.size() - done, end_ - pos_);
      std::memcpy(out.data() + done, buffer_.data() + pos_, n);
      pos_ += n;
      done += n;
    }
    return true;
  }

  std::expected<bool, Error> skip(std::size_t n) {
    // The descriptor's offset is at the end of the buffered bytes, not at pos_, so those bytes are
    // taken off first. With 4096 bytes read, pos_ at 6 and 61438 to skip, 4090 are buffered and
    // the seek goes 57348 past 4096, to 61444.
    const std::size_t buffered = end_ - pos_;
    if (n <= buffered) {
      pos_ += n;
      return true;
    }
    n -= buffered;
    // Emptying the buffer makes the next read refill from the new offset instead of serving stale
    // bytes.
    pos_ = end_ = 0;
    const off_t here = ::lseek(fd_, 0, SEEK_CUR);
    // Seeking past the end of a file succeeds, so the end is measured to report a segment that
    // runs beyond it. This moves the offset to the end; the SEEK_SET below puts it right.
    const off_t file_end = here < 0 ? -1 : ::lseek(fd_, 0, SEEK_END);
    if (here < 0 || file_end < 0) return std::unexpected(Error(std::strerror(errno)));
    if (static_cast<std::uint64_t>(file_end - here) < n) return false;
    if (::lseek(fd_, here + static_cast<off_t>(n), SEEK_SET) < 0) return std::unexpected(Error(std::strerror(errno)));
    return true;
  }

 private:
  // Overwrites the buffer from its start, so it may be called only once all buffered bytes are
  // used. A read of 0 bytes is the end of the file and gives false.
  std::expected<bool, Error> fill() {
    for (;;) {
      const ssize_t n = ::read(fd_, buffer_.data(), buffer_.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return std::unexpected(Error(std::strerror(errno)));
      pos_ = 0;
      end_ = static_cast<std::size_t>(n);
      return n > 0;
    }
  }

  int fd_;
  std::array<std::uint8_t, 4096> buffer_{};
  // Unread bytes are buffer_[pos_, end_); equal values mean the buffer is empty.
  std::size_t pos_ = 0;
  std::size_t end_ = 0;
};

// Big-endian, as JPEG and PNG store numbers: the bytes 01 2C give 300.
std::uint32_t be16(const std::uint8_t* p) { return (std::uint32_t{p[0]} << 8) | p[1]; }
std::uint32_t be32(const std::uint8_t* p) { return (be16(p) << 16) | be16(p + 2); }

// Markers that carry the frame size: SOF0..SOF15 except DHT (C4), JPG (C8) and DAC (CC).
bool is_frame_header(std::uint8_t marker) {
  return marker >= 0xc0 && marker <= 0xcf && marker != 0xc4 && marker != 0xc8 && marker != 0xcc;
}

// Steps from segment to segment, using each stated length to jump over the content, until a frame
// header gives the size. Every pass consumes input or returns, so the loop ends with the data at
// the latest.
template <class Input>
std::expected<Size, Error> read_jpeg_size(Input& in) {
  std::array<std::uint8_t, 2> soi{};
  auto ok = in.read(soi);
  if (!ok) return std::unexpected(ok.error());
  if (!*ok) return std::unexpected(truncated(ImageFormat::jpeg));
  for (;;) {
    // A marker is 0xFF followed by its code; any number of 0xFF fill bytes may come first.
    std::uint8_t byte = 0;
    if (ok = in.read({&byte, 1}); !ok) return std::unexpected(ok.error());
    if (!*ok) return std::unexpected(truncated(ImageFormat::jpeg));
    if (byte != 0xff) return std::unexpected(Error(fmt::format("invalid JPEG marker prefix 0x{:02X}", byte)));
    do {
      if (ok = in.read({&byte, 1}); !ok) return std::unexpected(ok.error());
      if (!*ok) return std::unexpected(truncated(ImageFormat::jpeg));
    } while (byte == 0xff);
    const std::uint8_t marker = byte;
    // With no length field after them, reading one would swallow the start of the next marker.
    if (marker == 0x01 || (marker >= 0xd0 && marker <= 0xd7)) continue;  // TEM and RSTn stand alone
    if (marker == 0xd9 || marker == 0xda) {
      return std::unexpected(Error("JPEG data has no frame header before its image data"));
    }
    std::array<std::uint8_t, 2> length_bytes{};
    if (ok = in.read(length_bytes); !ok) return std::unexpected(ok.error());
    if (!*ok) return std::unexpected(truncated(ImageFormat::jpeg));
    const std::uint32_t length = be16(length_bytes.data());
    // The length counts its own two bytes, so a smaller value would wrap the unsigned length - 2
    // below into a huge skip.
    if (length < 2) return std::unexpected(Error(fmt::format("invalid JPEG segment length {}", length)));
    if (!is_frame_header(marker)) {
      if (ok = in.skip(length - 2); !ok) return std::unexpected(ok.error());
      if (!*ok) return std::unexpected(truncated(ImageFormat::jpeg));
      continue;
    }
    // Frame header: precision (1), height (2), width (2), ...
    std::array<std::uint8_t, 5> frame{};
    // Two length bytes and five frame bytes make 7; with less, the read would take bytes of the
    // next segment as the size.
    if (length < 2 + frame.size()) return std::unexpected(Error("JPEG frame header is too short"));
    if (ok = in.read(frame); !ok) return std::unexpected(ok.error());
    if (!*ok) return std::unexpected(truncated(ImageFormat::jpeg));
    // Height is stored before width, so the offsets are swapped: 08 00 C8 01 2C gives 300x200.
    const Size size{be16(frame.data() + 3), be16(frame.data() + 1)};
    // A height of 0 defers it to a DNL marker after the scan, which no decoder here supports.
    if (size.width == 0 || size.height == 0) {
      return std::unexpected(
          Error(fmt::format("JPEG frame header states an empty size {}x{}", size.width, size.height)));
    }
    return size;
  }
}

template <class Input>
std::expected<Size, Error> read_png_size(Input& in) {
  // Signature (8), then the first chunk, which must be IHDR: length (4), type (4), width (4), height (4).
  std::array<std::uint8_t, 24> head{};
  auto ok = in.read(head);
  if (!ok) return std::unexpected(ok.error());
  if (!*ok) return std::unexpected(truncated(ImageFormat::png));
  // IHDR content is 13 bytes long: two 4-byte sides and five single-byte fields.
  if (std::memcmp(head.data() + 12, "IHDR", 4) != 0 || be32(head.data() + 8) != 13) {
    return std::unexpected(Error("PNG data does not start with an IHDR chunk"));
  }
  const std::uint32_t width = be32(head.data() + 16);
  const std::uint32_t height = be32(head.data() + 20);
  // This is PNG's own limit of 2^31 - 1, far above max_side; in decode, RgbImage::create applies
  // the canvas limits afterwards.
  if (width == 0 || height == 0 || width > 0x7fffffff || height > 0x7fffffff) {
    return std::unexpected(Error(fmt::format("PNG header states an invalid size {}x{}", width, height)));
  }
  return Size{width, height};
}

// `leading` must hold the first bytes of the same data, and `in` must not have been read from yet.
template <class Input>
std::expected<Size, Error> read_size(Input& in, std::span<const std::uint8_t> leading) {
  const auto format = detect_format(leading);
  if (!format) return std::unexpected(Error("unsupported image format"));
  return *format == ImageFormat::jpeg ? read_jpeg_size(in) : read_png_size(in);
}

// Fills `out` from the start of the file, whatever its offset; fewer bytes at its end.
std::expected<std::size_t, Error> read_leading(int fd, std::span<std::uint8_t> out) {
  std::size_t got = 0;
  while (got < out.size()) {
    // pread leaves the descriptor's offset alone, so an FdInput made afterwards still begins where
    // the caller set it. It may return fewer bytes than asked, hence the loop.
    const ssize_t n = ::pread(fd, out.data() + got, out.size() - got, static_cast<off_t>(got));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(Error(std::strerror(errno)));
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  return got;
}

}  // namespace

std::optional<ImageFormat> detect_format(std::span<const std::uint8_t> leading) {
  // The third byte is the prefix of the marker that follows the two-byte start marker. Inputs of 3
  // to 7 bytes can therefore match JPEG but not PNG.
  if (leading.size() >= 3 && leading[0] == 0xff && leading[1] == 0xd8 && leading[2] == 0xff) {
    return ImageFormat::jpeg;
  }
  if (leading.size() >= png_signature.size() &&
      std::memcmp(leading.data(), png_signature.data(), png_signature.size()) == 0) {
    return ImageFormat::png;
  }
  return std::nullopt;
}

std::expected<Size, Error> read_image_size(std::span<const std::uint8_t> bytes) {
  MemoryInput in(bytes);
  return read_size(in, bytes.first(std::min(bytes.size(), signature_length)));
}

std::expected<Size, Error> read_image_size_from_fd(int fd) {
  // FdInput reads from the current offset, so the file is rewound first; a pipe fails here because
  // it cannot seek. The caller's offset is not restored.
  if (::lseek(fd, 0, SEEK_SET) < 0) return std::unexpected(Error(std::strerror(errno)));
  std::array<std::uint8_t, signature_length> leading{};
  auto got = read_leading(fd, leading);
  if (!got) return std::unexpected(std::move(got.error()));
  FdInput in(fd);
  return read_size(in, std::span(leading).first(*got));
}

std::expected<Size, Error> read_webp_size(std::span<const std::uint8_t> leading) {
  const std::uint8_t* p = leading.data();
  // 16 bytes reach through the chunk name at offset 12. Checking the container before the full
  // length lets a short WebP report truncation and other short data an unsupported format.
  if (leading.size() < 16 || std::memcmp(p, "RIFF", 4) != 0 || std::memcmp(p + 8, "WEBP", 4) != 0) {
    return std::unexpected(Error("unsupported image format"));
  }
  if (leading.size() < webp_header_length) return std::unexpected(Error("unexpected end of data in WebP header"));
  // Little-endian, unlike be16. The length check above keeps the highest index used, 29, in range.
  auto le16 = [&](std::size_t at) { return std::uint32_t{p[at]} | (std::uint32_t{p[at + 1]} << 8); };
  auto le24 = [&](std::size_t at) { return le16(at) | (std::uint32_t{p[at + 2]} << 16); };
  if (std::memcmp(p + 12, "VP8 ", 4) == 0) {
    // Lossy: a 3-byte frame tag, the start code 9D 01 2A, then 14-bit width and height (2 scale bits above).
    if (p[23] != 0x9d || p[24] != 0x01 || p[25] != 0x2a) return std::unexpected(Error("invalid WebP VP8 start code"));
    // Masking removes the scale bits: 80 42 reads as 0x4280 and leaves 0x0280, a width of 640.
    return Size{le16(26) & 0x3fff, le16(28) & 0x3fff};
  }
  if (std::memcmp(p + 12, "VP8L", 4) == 0) {
    // Lossless: the signature byte 2F, then width - 1 and height - 1 in 14 bits each, packed LSB first.
    if (p[20] != 0x2f) return std::unexpected(Error("invalid WebP VP8L signature"));
    // For 4000x3 the value is 3999 | 2 << 14 = 36767; its low 14 bits give 3999 and the next 14
    // give 2, each plus 1.
    const std::uint32_t bits = le16(21) | (le16(23) << 16);
    return Size{(bits & 0x3fff) + 1, ((bits >> 14) & 0x3fff) + 1};
  }
  if (std::memcmp(p + 12, "VP8X", 4) == 0) {
    // Extended: flags (4 bytes), then canvas width - 1 and height - 1 in 24 bits each.
    return Size{le24(24) + 1, le24(27) + 1};
  }
  return std::unexpected(Error("unsupported WebP chunk"));
}

std::expected<Size, Error> read_webp_size_from_fd(int fd) {
  std::array<std::uint8_t, webp_header_length> leading{};
  auto got = read_leading(fd, leading);
  if (!got) return std::unexpected(std::move(got.error()));
  // Passing just the bytes read makes a short file fail as truncated instead of having the array's
  // zero padding parsed as a size.
  return read_webp_size(std::span(leading).first(*got));
}

}  // namespace garvik::platform::image
