/*
 * Tests the image library mostly on pictures made in memory: solid and gradient draw them, jpeg_of
 * and png_of encode them, and the tests decode, measure or resize the result. Pictures that went
 * through JPEG are compared within a tolerance because the codec is lossy, while PNG is held to
 * equality. WebP headers are put together byte by byte, and one test writes a temporary file to
 * reach the descriptor path. The helpers return values, so they check with EXPECT; ASSERT works
 * only in functions returning void.
 */
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>

#include <gtest/gtest.h>
#include <turbojpeg.h>

#include "platform/image/canvas.h"
#include "platform/image/decode.h"
#include "platform/image/format.h"
#include "platform/image/jpeg.h"
#include "platform/image/lanczos.h"
#include "platform/image/png.h"

namespace garvik::platform::image {
namespace {

struct Rgb {
  std::uint8_t r, g, b;
};

// The size must fit the default budget: a failed create is recorded by EXPECT, but the code goes
// on to use the image.
RgbImage solid(std::uint32_t width, std::uint32_t height, Rgb colour) {
  auto image = RgbImage::create(width, height);
  EXPECT_TRUE(image.has_value());
  for (std::uint32_t y = 0; y < height; ++y) {
    for (std::uint32_t x = 0; x < width; ++x) {
      std::uint8_t* p = image->row(y) + x * 3;
      p[0] = colour.r;
      p[1] = colour.g;
      p[2] = colour.b;
    }
  }
  // RgbImage owns its pixels through a unique_ptr and cannot be copied, so it is moved out of the
  // expected.
  return std::move(*image);
}

// Red rises from left to right and green from top to bottom, so swapped axes, shifted rows or
// mixed channels change the picture.
RgbImage gradient(std::uint32_t width, std::uint32_t height) {
  auto image = RgbImage::create(width, height);
  for (std::uint32_t y = 0; y < height; ++y) {
    for (std::uint32_t x = 0; x < width; ++x) {
      std::uint8_t* p = image->row(y) + x * 3;
      // The last column reaches exactly 255: at width 300, x = 299 gives 299 * 255 / 299, and x =
      // 150 gives 127. The max avoids a division by zero for a side of one pixel.
      p[0] = static_cast<std::uint8_t>(x * 255 / std::max(width - 1, 1u));
      p[1] = static_cast<std::uint8_t>(y * 255 / std::max(height - 1, 1u));
      p[2] = 128;
    }
  }
  return std::move(*image);
}

std::vector<std::uint8_t> jpeg_of(const RgbImage& image, int quality = 95) {
  auto bytes = encode_jpeg(image, quality);
  EXPECT_TRUE(bytes.has_value()) << bytes.error().message();
  return *bytes;
}

std::vector<std::uint8_t> png_of(const RgbImage& image) {
  auto bytes = encode_png(image.pixels(), image.width(), image.height(), PngPixels::rgb8);
  EXPECT_TRUE(bytes.has_value()) << bytes.error().message();
  return *bytes;
}

// The bytes are promoted to int before subtracting, so a difference can be negative instead of
// wrapping. A tolerance of 0 demands equality.
bool near(const std::uint8_t* p, Rgb c, int tolerance) {
  return std::abs(p[0] - c.r) <= tolerance && std::abs(p[1] - c.g) <= tolerance && std::abs(p[2] - c.b) <= tolerance;
}

TEST(Canvas, SizeIsCheckedBeforeAllocation) {
  EXPECT_EQ(check_canvas_size(65536, 1).error().message(),
            "image size 65536x1 exceeds the largest side of 65535 pixels");
  EXPECT_EQ(check_canvas_size(1, 70000).error().message(),
            "image size 1x70000 exceeds the largest side of 65535 pixels");
  // 65535 x 65535 would be 12 GiB; the budget refuses it without touching memory.
  EXPECT_EQ(RgbImage::create(65535, 65535).error().message(),
            "image size 65535x65535 needs 12884508675 bytes, more than the budget of 1073741824 bytes");
  // 100 x 100 x 3 is 30000 bytes: one byte less is refused and the exact amount accepted, so the
  // budget is inclusive.
  EXPECT_FALSE(RgbImage::create(100, 100, 29999).has_value());
  EXPECT_TRUE(RgbImage::create(100, 100, 30000).has_value());
  auto empty = RgbImage::create(0, 512);
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->empty());
}

TEST(PixelPool, RecyclesBuffersOfTheSameSizeWithinItsBounds) {
  // Two idle buffers, and 90000 bytes, which is three buffers of 100x100. Without an allowance the
  // count is reached first; with one extra buffer the bytes fit exactly.
  PixelPool pool(2, 3 * 100 * 100 * 3);
  const std::uint8_t* first = nullptr;
  {
    auto image = pool.create_uninitialized(100, 100);
    ASSERT_TRUE(image.has_value());
    first = image->pixels().data();
    // Marks the buffer, so the block below can tell a recycled buffer from a cleared one.
    image->pixels()[0] = 7;
  }
  EXPECT_EQ(pool.idle_buffers(), 1u);
  {
    // Another size cannot use it, the same byte size can, and the old pixels are still there.
    auto other = pool.create_uninitialized(50, 50);
    // Taken second on purpose: the idle 30000-byte buffer was on offer to the 7500-byte request
    // above and must still be there.
    auto same = pool.create_uninitialized(100, 100);
    EXPECT_NE(other->pixels().data(), first);
    EXPECT_EQ(same->pixels().data(), first);
    EXPECT_EQ(same->pixels()[0], 7);
    EXPECT_EQ(pool.idle_buffers(), 0u);
  }
  // Locals are destroyed in reverse order, so `same` went back before `other` and the 100x100
  // buffer is now the longest idle.
  EXPECT_EQ(pool.idle_buffers(), 2u);
  {
    // A third idle buffer pushes out the longest idle one; one beyond the byte bound is not kept at all.
    auto a = pool.create_uninitialized(100, 100);
    auto b = pool.create_uninitialized(100, 100);
    auto c = pool.create_uninitialized(100, 100);
    // 120000 bytes exceed the bound of 90000, so this buffer is unmapped when dropped and pushes
    // nothing out.
    auto huge = pool.create_uninitialized(200, 200);
    EXPECT_EQ(pool.idle_buffers(), 1u) << "the 50x50 buffer";
  }
  // After `huge`, c joins the 50x50 buffer, b pushes the 50x50 one out and a pushes out c, leaving
  // b and a.
  EXPECT_EQ(pool.idle_buffers(), 2u);
  pool.release_idle();
  EXPECT_EQ(pool.idle_buffers(), 0u);

  {
    // An allowance lets more wait idle while it is held.
    PixelPool::Allowance allowance = pool.allow_idle(1);
    {
      auto a = pool.create_uninitialized(100, 100);
      auto b = pool.create_uninitialized(100, 100);
      auto c = pool.create_uninitialized(100, 100);
    }
    // Three buffers of 30000 bytes meet the byte bound exactly, so reaching it is still allowed.
    EXPECT_EQ(pool.idle_buffers(), 3u);
  }
  EXPECT_EQ(pool.idle_buffers(), 2u) << "trimmed when the allowance went";
  // With a count bound of 0 nothing is kept, although 300 bytes are far below the byte bound.
  PixelPool none(0, 1 << 20);
  { auto dropped = none.create_uninitialized(10, 10); }
  EXPECT_EQ(none.idle_buffers(), 0u);

  EXPECT_EQ(pool.create_uninitialized(65535, 65535).error().message(),
            "image size 65535x65535 needs 12884508675 bytes, more than the budget of 1073741824 bytes");
  auto empty = pool.create_uninitialized(0, 512);
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->empty());
}

TEST(Format, RecognisesContentAndReadsHeaderSizes) {
  const auto jpeg = jpeg_of(gradient(300, 200));
  const auto png = png_of(gradient(7, 3));
  EXPECT_EQ(detect_format(jpeg), ImageFormat::jpeg);
  EXPECT_EQ(detect_format(png), ImageFormat::png);
  EXPECT_EQ(read_image_size(jpeg), (Size{300, 200}));
  EXPECT_EQ(read_image_size(png), (Size{7, 3}));

  // Eight bytes, as long as the PNG signature, so it is the content that fails to match and not
  // the length.
  const std::vector<std::uint8_t> text = {'h', 'e', 'l', 'l', 'o', '!', '!', '!'};
  EXPECT_EQ(detect_format(text), std::nullopt);
  EXPECT_EQ(read_image_size(text).error().message(), "unsupported image format");
  EXPECT_EQ(read_image_size({}).error().message(), "unsupported image format");
  // Both cuts keep the signature, so the format is recognised and the size parser must report the
  // failure. The PNG parser needs 24 bytes; 20 end just before the height.
  EXPECT_FALSE(read_image_size(std::span(jpeg).first(12)).has_value());
  EXPECT_FALSE(read_image_size(std::span(png).first(20)).has_value());
}

TEST(Format, ReadsAFileHeaderPastLargeSegmentsWithoutTheRest) {
  // An APP1 segment of 60 KiB before the frame header, and no image data at all after it: only the header counts.
  auto jpeg = jpeg_of(gradient(64, 32));
  std::vector<std::uint8_t> big = {0xff, 0xd8, 0xff, 0xe1, 0xf0, 0x00};
  // The length field 0xf000 counts its own two bytes, so 61438 filler bytes follow. That is far
  // more than FdInput's 4096-byte buffer, which forces skip to seek.
  big.resize(big.size() + 0xf000 - 2, 0x41);
  // Starts at byte 2 to leave out the second start marker; the 198 bytes copied have to reach past
  // the frame header.
  big.insert(big.end(), jpeg.begin() + 2, jpeg.begin() + 200);
  // The process id keeps test processes running at the same time from sharing one file.
  const auto path = std::filesystem::temp_directory_path() / ("garvik-format-" + std::to_string(::getpid()));
  FILE* f = std::fopen(path.c_str(), "wb");
  std::fwrite(big.data(), 1, big.size(), f);
  std::fclose(f);
  int fd = ::open(path.c_str(), O_RDONLY);
  auto size = read_image_size_from_fd(fd);
  ::close(fd);
  // Removed before the assertions, since a failing ASSERT leaves the test at once and would leave
  // the file behind.
  std::filesystem::remove(path);
  ASSERT_TRUE(size.has_value()) << size.error().message();
  EXPECT_EQ(*size, (Size{64, 32}));
}

// A RIFF WebP header of 30 bytes: the chunk name and the bytes from offset 20 on.
std::vector<std::uint8_t> webp_header(const char* chunk, std::vector<std::uint8_t> body) {
  std::vector<std::uint8_t> bytes(webp_header_length, 0);
  // The explicit count of 12 copies past the zero bytes inside the literal, where a string copy
  // would stop. read_webp_size does not look at the two length fields.
  std::memcpy(bytes.data(), "RIFF\x40\0\0\0WEBP", 12);
  std::memcpy(bytes.data() + 12, chunk, 4);
  bytes[16] = 0x20;
  // The body may hold at most 10 bytes, as the header ends at 30; what a shorter one leaves stays
  // 0.
  std::copy(body.begin(), body.end(), bytes.begin() + 20);
  return bytes;
}

TEST(Format, ReadsTheThreeWebpHeaderForms) {
  // Lossy 640x480 (the scale bits above the 14-bit sides are ignored), lossless 4000x3 stored as side - 1 in
  // 14-bit fields, extended 16384x8192 stored as side - 1 in 24-bit fields.
  EXPECT_EQ(read_webp_size(webp_header("VP8 ", {0, 0, 0, 0x9d, 0x01, 0x2a, 0x80, 0x42, 0xe0, 0x01})),
            (Size{640, 480}));
  // The result is 0x8F9F, stored lowest byte first as 9F 8F 00 00. Width 4000 and height 3 share
  // the second byte, so a wrong shift shows in either side.
  const std::uint32_t bits = (4000 - 1) | ((3 - 1) << 14);
  EXPECT_EQ(read_webp_size(webp_header("VP8L", {0x2f, static_cast<std::uint8_t>(bits), static_cast<std::uint8_t>(bits >> 8),
                                                static_cast<std::uint8_t>(bits >> 16), static_cast<std::uint8_t>(bits >> 24)})),
            (Size{4000, 3}));
  // FF 3F 00 is 16383 and FF 1F 00 is 8191, each one less than the side.
  EXPECT_EQ(read_webp_size(webp_header("VP8X", {0x10, 0, 0, 0, 0xff, 0x3f, 0x00, 0xff, 0x1f, 0x00})),
            (Size{16384, 8192}));

  EXPECT_EQ(read_webp_size(webp_header("VP8 ", {0, 0, 0, 0x00, 0x01, 0x2a})).error().message(),
            "invalid WebP VP8 start code");
  // 20 bytes are enough to recognise the container, which needs 16, but not the full 30, so the
  // error must be truncation.
  const auto extended = webp_header("VP8X", {});
  EXPECT_EQ(read_webp_size(std::span(extended).first(20)).error().message(),
            "unexpected end of data in WebP header");
  EXPECT_EQ(read_webp_size(png_of(gradient(7, 3))).error().message(), "unsupported image format");
}

TEST(Jpeg, RoundTripKeepsSizeAndColours) {
  const auto source = gradient(123, 45);
  auto decoded = decode(jpeg_of(source));
  ASSERT_TRUE(decoded.has_value()) << decoded.error().message();
  ASSERT_EQ(decoded->size(), (Size{123, 45}));
  // The largest difference of a single channel byte, so one bad spot cannot hide in an average.
  int worst = 0;
  for (std::size_t i = 0; i < source.pixels().size(); ++i) {
    worst = std::max(worst, std::abs(source.pixels()[i] - decoded->pixels()[i]));
  }
  EXPECT_LE(worst, 12);
  // Shows that the quality setting reaches the encoder: the same picture takes fewer bytes at 50
  // than at 95.
  EXPECT_GT(jpeg_of(source, 95).size(), jpeg_of(source, 50).size());
}

// Grey and CMYK (stored inverted, as Adobe writes it) JPEGs come out as RGB like every other tile.
TEST(Jpeg, DecodesGreyAndCmykToRgb) {
  // In the inverted CMYK form 255 means no ink. {255, 0, 0, 255} is thus full magenta and yellow
  // without cyan or black, which is red, and a last byte of 0 is full black.
  struct Case {
    int pixel_format, subsampling;
    std::vector<std::uint8_t> pixel;
    Rgb expected;
  } cases[] = {
      {TJPF_GRAY, TJSAMP_GRAY, {200}, {200, 200, 200}},
      {TJPF_CMYK, TJSAMP_444, {255, 255, 255, 255}, {255, 255, 255}},
      {TJPF_CMYK, TJSAMP_444, {255, 0, 0, 255}, {255, 0, 0}},
      {TJPF_CMYK, TJSAMP_444, {255, 255, 255, 0}, {0, 0, 0}},
  };
  for (const auto& c : cases) {
    std::vector<std::uint8_t> pixels;
    for (int i = 0; i < 16 * 16; ++i) pixels.insert(pixels.end(), c.pixel.begin(), c.pixel.end());
    tjhandle handle = tjInitCompress();
    unsigned char* out = nullptr;
    unsigned long size = 0;
    // Called through turbojpeg directly to get the grey and CMYK inputs. A pitch of 0 means
    // tightly packed rows, and the null `out` makes the library allocate the result.
    ASSERT_EQ(tjCompress2(handle, pixels.data(), 16, 0, 16, c.pixel_format, &out, &size, c.subsampling, 100, 0), 0);
    // Copied before tjFree releases the library's buffer.
    const std::vector<std::uint8_t> jpeg(out, out + size);
    tjFree(out);
    tjDestroy(handle);
    auto decoded = decode(jpeg);
    ASSERT_TRUE(decoded.has_value()) << decoded.error().message();
    // Samples pixel (8, 8) near the middle; its bytes start at 8 * 3 = 24 in the row.
    EXPECT_TRUE(near(decoded->row(8) + 8 * 3, c.expected, 3))
        << int(decoded->row(8)[24]) << " " << int(decoded->row(8)[25]);
  }
}

TEST(Jpeg, RefusesSidesItCannotHold) {
  // 65501 and 65535 are valid canvas sides, up to max_side, but exceed the encoder's 65500.
  // Creating the image therefore succeeds and the refusal must come from encode_jpeg.
  for (auto [w, h] : {std::pair{0u, 10u}, {10u, 0u}, {65501u, 1u}, {1u, 65535u}}) {
    auto image = RgbImage::create(w, h);
    ASSERT_TRUE(image.has_value());
    auto bytes = encode_jpeg(*image, 90);
    ASSERT_FALSE(bytes.has_value()) << w << "x" << h;
    EXPECT_EQ(bytes.error().message(), fmt::format("cannot encode a {}x{} image as JPEG: each side must be 1 to "
                                                   "65500 pixels",
                                                   w, h));
  }
}

TEST(Jpeg, BrokenDataIsAnErrorNotAGreyPatch) {
  const auto jpeg = jpeg_of(gradient(256, 256));
  auto canvas = RgbImage::create(256, 256);
  // The first case keeps an intact header and loses half the data, which libjpeg by itself treats
  // as a warning and fills in. The last passes detect_format and then breaks inside the codec.
  const std::vector<std::vector<std::uint8_t>> broken = {
      {jpeg.begin(), jpeg.begin() + static_cast<long>(jpeg.size() / 2)},  // truncated scan
      {jpeg.begin(), jpeg.begin() + 100},                                 // truncated header
      {0xff, 0xd8, 0xff, 0x00, 0x01, 0x02, 0x03},                         // signature then garbage
  };
  // All cases share one canvas, whose pixels may be partly written after a failure, so only the
  // error is checked.
  for (const auto& bytes : broken) {
    auto result = decode_into(bytes, *canvas, 0, 0);
    ASSERT_FALSE(result.has_value()) << bytes.size();
    EXPECT_FALSE(result.error().message().empty());
  }
}

// Tiles are placed at multiples of 512 and clipped at the canvas edge; uncovered pixels keep their value.
TEST(Decode, PlacesTilesIntoACanvasWithClipping) {
  const Rgb red{220, 20, 20}, blue{20, 20, 220}, green{20, 200, 20};
  struct Case {
    const char* name;
    // A plain function pointer, which captureless lambdas convert to; jpeg_of has a second,
    // defaulted parameter and would not fit directly.
    std::vector<std::uint8_t> (*encode)(const RgbImage&);
    int tolerance;
  } cases[] = {
      {"jpeg", [](const RgbImage& i) { return jpeg_of(i); }, 6},
      {"png", [](const RgbImage& i) { return png_of(i); }, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Neither side is a multiple of 512: the second tile keeps 488 of its columns, and the tile at
    // row 512 keeps 88 of its rows.
    auto canvas = RgbImage::create(1000, 600);
    ASSERT_EQ(decode_into(c.encode(solid(512, 512, red)), *canvas, 0, 0), (Size{512, 512}));
    ASSERT_EQ(decode_into(c.encode(solid(512, 512, blue)), *canvas, 512, 0), (Size{512, 512}));
    // A short tile fills only the top-left quarter of its cell, and its bottom is clipped at row 599.
    ASSERT_EQ(decode_into(c.encode(solid(256, 256, green)), *canvas, 512, 512), (Size{256, 256}));
    // Wholly outside: decoded, nothing written.
    ASSERT_TRUE(decode_into(c.encode(solid(8, 8, green)), *canvas, 1000, 0).has_value());

    EXPECT_TRUE(near(canvas->row(0) + 0, red, c.tolerance));
    // The last pixel of the red tile; the next check reads the first column of the blue one, so a
    // placement off by one column fails.
    EXPECT_TRUE(near(canvas->row(511) + 511 * 3, red, c.tolerance));
    EXPECT_TRUE(near(canvas->row(0) + 512 * 3, blue, c.tolerance));
    EXPECT_TRUE(near(canvas->row(511) + 999 * 3, blue, c.tolerance));
    // Column 767 is 512 + 255, the last one of the green tile, in the canvas's last row. Column
    // 768 beside it must still be the canvas's black.
    EXPECT_TRUE(near(canvas->row(599) + 767 * 3, green, c.tolerance));
    EXPECT_TRUE(near(canvas->row(599) + 768 * 3, {0, 0, 0}, 0));
    // This cell received no tile, so it must be exactly 0 even in the JPEG case.
    EXPECT_TRUE(near(canvas->row(512) + 0, {0, 0, 0}, 0));
    EXPECT_TRUE(near(canvas->row(599) + 999 * 3, {0, 0, 0}, 0));
  }
}

TEST(Png, GreyIsCopiedToAllThreeChannels) {
  std::vector<std::uint8_t> grey(512 * 256);
  // As 7 is odd, 256 consecutive pixels take each grey level once, so a wrong mapping of a single
  // level is found.
  for (std::size_t i = 0; i < grey.size(); ++i) grey[i] = static_cast<std::uint8_t>(i * 7);
  auto png = encode_png(grey, 512, 256, PngPixels::gray8);
  ASSERT_TRUE(png.has_value());
  auto decoded = decode(*png);
  ASSERT_TRUE(decoded.has_value()) << decoded.error().message();
  ASSERT_EQ(decoded->size(), (Size{512, 256}));
  for (std::size_t i = 0; i < grey.size(); ++i) {
    const std::uint8_t* p = decoded->pixels().data() + i * 3;
    ASSERT_TRUE(p[0] == grey[i] && p[1] == grey[i] && p[2] == grey[i]) << i;
  }
  // The buffer holds 256 rows; stating 255 is refused although there are more than enough bytes,
  // so the sizes must match exactly.
  EXPECT_FALSE(encode_png(grey, 512, 255, PngPixels::gray8).has_value());
  // Half the file still has its header, so the size is read and the failure comes from decoding
  // the pixels.
  auto truncated = std::vector<std::uint8_t>(png->begin(), png->begin() + static_cast<long>(png->size() / 2));
  EXPECT_FALSE(decode(truncated).has_value());
}

TEST(Lanczos, ExactSizeAndAFlatImageStaysFlat) {
  const Rgb colour{17, 128, 251};
  const auto source = solid(301, 157, colour);
  // The targets cover shrinking, enlarging, one side unchanged, a single pixel, and 50x900, which
  // shrinks the width while enlarging the height.
  for (auto [w, h] : {std::pair{37u, 19u}, {301u, 40u}, {1000u, 157u}, {1u, 1u}, {602u, 314u}, {50u, 900u}}) {
    auto resized = resize_lanczos3(source, w, h);
    ASSERT_TRUE(resized.has_value());
    ASSERT_EQ(resized->size(), (Size{w, h}));
    for (std::uint32_t y = 0; y < h; ++y) {
      for (std::uint32_t x = 0; x < w; ++x) {
        // No tolerance: weights that do not add up to one closely enough would shift a channel by
        // a level.
        ASSERT_TRUE(near(resized->row(y) + x * 3, colour, 0)) << w << "x" << h << " at " << x << "," << y;
      }
    }
  }
}

TEST(Lanczos, SameSizeIsACopyAndShrinkingKeepsTheLayout) {
  const auto source = gradient(200, 100);
  auto same = resize_lanczos3(source, 200, 100);
  ASSERT_TRUE(same.has_value());
  EXPECT_TRUE(std::equal(source.pixels().begin(), source.pixels().end(), same->pixels().begin()));

  // Left half dark, right half bright: after halving, each side keeps its value away from the edge.
  auto halves = solid(400, 40, {0, 0, 0});
  // The edge lies at source column 200, so it falls between output columns 99 and 100.
  for (std::uint32_t y = 0; y < 40; ++y) std::fill_n(halves.row(y) + 200 * 3, 200 * 3, 255);
  auto half = resize_lanczos3(halves, 200, 20);
  ASSERT_TRUE(half.has_value());
  // Columns 50 and 150 are far from the edge: at half size Lanczos3 reaches about 6 source pixels
  // to each side, so only one colour contributes.
  EXPECT_TRUE(near(half->row(10) + 50 * 3, {0, 0, 0}, 0));
  EXPECT_TRUE(near(half->row(10) + 150 * 3, {255, 255, 255}, 0));
  // These two columns touch the edge and mix both halves, so they may be off by up to 64 but must
  // stay on their own side.
  EXPECT_TRUE(near(half->row(10) + 99 * 3, {0, 0, 0}, 64));
  EXPECT_TRUE(near(half->row(10) + 100 * 3, {255, 255, 255}, 64));
}

TEST(Lanczos, TheFastCodeGivesThePortableBytes) {
  // Noise with hard black/white runs drives the negative lobes to their extremes, which is where a wrong tap,
  // a missing zero pad or a saturating sum would show.
  auto noise = RgbImage::create(1031, 67);
  // A fixed seed gives the same noise in each run, so a mismatch can be reproduced.
  std::mt19937 random(7);
  for (std::size_t i = 0; i < noise->pixels().size(); ++i) {
    // Runs of 97 bytes: bytes 0 to 96 are only 0 or 255, bytes 97 to 290 are free noise, and so
    // on. 97 is not a multiple of 3, so the runs start in different channels.
    noise->pixels()[i] = (i / 97) % 3 == 0 ? static_cast<std::uint8_t>(random() % 2 * 255)
                                           : static_cast<std::uint8_t>(random());
  }
  // Includes the source's own size, one side kept (128x67), strong shrinking, enlarging, and
  // 1030x70, which changes the width by a single column.
  for (auto [w, h] : {std::pair{515u, 33u}, {128u, 67u}, {17u, 5u}, {1u, 1u}, {1031u, 67u}, {2500u, 100u},
                      {1030u, 70u}, {300u, 20u}}) {
    auto fast = resize_lanczos3_with(LanczosCode::best, *noise, w, h);
    auto portable = resize_lanczos3_with(LanczosCode::portable, *noise, w, h);
    ASSERT_TRUE(fast.has_value() && portable.has_value());
    EXPECT_TRUE(std::ranges::equal(fast->pixels(), portable->pixels())) << w << "x" << h;
  }
  // The weights of recent sizes are kept; after all the sizes above, the first must still come out the same.
  auto first = resize_lanczos3_with(LanczosCode::portable, *noise, 515, 33);
  auto again = resize_lanczos3_with(LanczosCode::best, *noise, 515, 33);
  EXPECT_TRUE(std::ranges::equal(first->pixels(), again->pixels()));
}

TEST(Lanczos, RefusesAnEmptySourceAndAnOversizedResult) {
  // An image of 0x0 is valid to create, so the refusal has to come from the resizer, which has no
  // pixel to sample.
  auto empty = RgbImage::create(0, 0);
  EXPECT_FALSE(resize_lanczos3(*empty, 10, 10).has_value());
  // 70000 is above max_side, so the result is refused although one row of it would take just
  // 210000 bytes.
  EXPECT_FALSE(resize_lanczos3(solid(4, 4, {1, 2, 3}), 70000, 1).has_value());
}

}  // namespace
}  // namespace garvik::platform::image
