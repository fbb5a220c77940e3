#include "platform/image/jpeg.h"

// clang-format off
#include <cstdio>  // jpeglib.h needs FILE and size_t declared first
#include <jpeglib.h>
#include <jerror.h>
#include <turbojpeg.h>
// clang-format on

#include <algorithm>
#include <csetjmp>
#include <memory>

#include <fmt/format.h>

namespace garvik::platform::image {
namespace {

// libjpeg's default error_exit prints and calls exit(). Ours records the message and jumps back to the call that
// started the work, which then destroys the codec and returns an error.
struct JpegError {
  jpeg_error_mgr mgr;  // first, so the j_common_ptr's err pointer can be cast back to this struct
  std::jmp_buf jump;
  char message[JMSG_LENGTH_MAX];
};

extern "C" void jpeg_fail(j_common_ptr cinfo) {
  auto* error = reinterpret_cast<JpegError*>(cinfo->err);
  (*cinfo->err->format_message)(cinfo, error->message);
  std::longjmp(error->jump, 1);
}

// libjpeg only warns about data that ends early or cannot be entropy-decoded, and fills the rest of the image with
// grey. A tile like that must fail (and be fetched again), not be stitched into a panorama.
bool loses_pixels(int code) {
  return code == JWRN_JPEG_EOF || code == JWRN_HIT_MARKER || code == JWRN_HUFF_BAD_CODE ||
         code == JWRN_ARITH_BAD_CODE || code == JWRN_MUST_RESYNC;
}

extern "C" void jpeg_message(j_common_ptr cinfo, int level) {
  if (level < 0 && loses_pixels(cinfo->err->msg_code)) jpeg_fail(cinfo);
}

// Adobe writes CMYK inverted (0 = full ink); that is what nearly every CMYK JPEG in the wild carries.
void cmyk_to_rgb(const std::uint8_t* in, std::uint8_t* out, std::uint32_t pixels) {
  for (std::uint32_t i = 0; i < pixels; ++i, in += 4, out += 3) {
    const unsigned k = in[3];
    out[0] = static_cast<std::uint8_t>(in[0] * k / 255);
    out[1] = static_cast<std::uint8_t>(in[1] * k / 255);
    out[2] = static_cast<std::uint8_t>(in[2] * k / 255);
  }
}

struct TurboJpegHandle {
  tjhandle handle = tjInitCompress();
  ~TurboJpegHandle() {
    if (handle) tjDestroy(handle);
  }
};

}  // namespace

// No object with a destructor is created between setjmp and the last libjpeg call, so the jump skips nothing.
std::expected<Size, Error> decode_jpeg_into(std::span<const std::uint8_t> data, RgbImage& canvas, std::uint32_t x,
                                            std::uint32_t y) {
  jpeg_decompress_struct cinfo{};
  JpegError error{};
  cinfo.err = jpeg_std_error(&error.mgr);
  error.mgr.error_exit = jpeg_fail;
  error.mgr.emit_message = jpeg_message;
  if (setjmp(error.jump)) {
    jpeg_destroy_decompress(&cinfo);
    return std::unexpected(Error(error.message));
  }
  jpeg_create_decompress(&cinfo);
  jpeg_mem_src(&cinfo, data.data(), static_cast<unsigned long>(data.size()));
  jpeg_read_header(&cinfo, TRUE);
  const bool cmyk = cinfo.jpeg_color_space == JCS_CMYK || cinfo.jpeg_color_space == JCS_YCCK;
  cinfo.out_color_space = cmyk ? JCS_CMYK : JCS_RGB;
  jpeg_start_decompress(&cinfo);

  const std::uint32_t width = cinfo.output_width;
  const std::uint32_t height = cinfo.output_height;
  const std::uint32_t visible_width = x < canvas.width() ? std::min(width, canvas.width() - x) : 0;
  const std::uint32_t visible_height = y < canvas.height() ? std::min(height, canvas.height() - y) : 0;
  const bool straight = !cmyk && visible_width == width;
  // Freed with the codec, so it needs no destructor of ours.
  JSAMPARRAY scratch = (*cinfo.mem->alloc_sarray)(reinterpret_cast<j_common_ptr>(&cinfo), JPOOL_IMAGE,
                                                  width * static_cast<JDIMENSION>(cinfo.output_components), 1);
  // Rows below the canvas are still decoded, so corrupt data anywhere fails the image.
  while (cinfo.output_scanline < height) {
    const std::uint32_t row = cinfo.output_scanline;
    const bool inside = row < visible_height;
    JSAMPROW target = inside && straight ? canvas.row(y + row) + std::size_t{x} * 3 : scratch[0];
    jpeg_read_scanlines(&cinfo, &target, 1);
    if (!inside || straight || visible_width == 0) continue;
    std::uint8_t* out = canvas.row(y + row) + std::size_t{x} * 3;
    if (cmyk) {
      cmyk_to_rgb(scratch[0], out, visible_width);
    } else {
      std::copy_n(scratch[0], std::size_t{visible_width} * 3, out);
    }
  }
  jpeg_finish_decompress(&cinfo);
  jpeg_destroy_decompress(&cinfo);
  return Size{width, height};
}

std::expected<std::vector<std::uint8_t>, Error> encode_jpeg(const RgbImage& image, int quality) {
  if (image.empty() || image.width() > max_jpeg_side || image.height() > max_jpeg_side) {
    return std::unexpected(Error(fmt::format("cannot encode a {}x{} image as JPEG: each side must be 1 to {} pixels",
                                             image.width(), image.height(), max_jpeg_side)));
  }
  // One compressor per thread: creating one per call would cost more than encoding a small image.
  thread_local TurboJpegHandle compressor;
  if (!compressor.handle) return std::unexpected(Error(tjGetErrorStr2(nullptr)));
  unsigned char* out = nullptr;
  unsigned long out_size = 0;
  const int rc = tjCompress2(compressor.handle, image.pixels().data(), static_cast<int>(image.width()),
                             static_cast<int>(image.stride()), static_cast<int>(image.height()), TJPF_RGB, &out,
                             &out_size, TJSAMP_420, std::clamp(quality, 1, 100), 0);
  std::unique_ptr<unsigned char, decltype(&tjFree)> owned(out, &tjFree);
  if (rc != 0) return std::unexpected(Error(tjGetErrorStr2(compressor.handle)));
  return std::vector<std::uint8_t>(out, out + out_size);
}

}  // namespace garvik::platform::image
