// Baseline JPEG through libjpeg (libjpeg62-turbo). Its default error exit ends the process, so
// errors come back here by longjmp and become an Error.
#include <csetjmp>
#include <cstdio>
#include <cstdlib>
// jpeglib.h needs size_t and FILE declared first.
#include <jpeglib.h>

#include "morvix/screenshot.h"

namespace morvix::screenshot {

namespace {

constexpr int kQuality = 72;

// mgr must stay the first member: libjpeg holds only a pointer to it, and on_error casts that
// pointer back to the whole struct.
struct ErrorManager {
  jpeg_error_mgr mgr;
  std::jmp_buf jump;
  char text[JMSG_LENGTH_MAX];
};

// libjpeg requires that this handler never return. The text is formatted before the jump, while
// cinfo is still intact, since compress destroys it on landing.
[[noreturn]] void on_error(j_common_ptr cinfo) {
  auto* err = reinterpret_cast<ErrorManager*>(cinfo->err);
  (*cinfo->err->format_message)(cinfo, err->text);
  std::longjmp(err->jump, 1);
}

void on_message(j_common_ptr) {}  // warnings are not ours to print

// Everything that needs a destructor lives outside the function with setjmp, so a longjmp
// skips no destructor.
bool compress(const uint8_t* rgb, uint32_t width, uint32_t height, unsigned char** out,
              unsigned long* out_size, ErrorManager& err) {
  jpeg_compress_struct cinfo;
  // jpeg_std_error fills in every handler, so the two overrides have to follow it.
  cinfo.err = jpeg_std_error(&err.mgr);
  err.mgr.error_exit = on_error;
  err.mgr.output_message = on_message;
  // The jump target must be set before the first libjpeg call that can raise an error, which
  // includes jpeg_create_compress.
  if (setjmp(err.jump)) {
    jpeg_destroy_compress(&cinfo);
    return false;
  }
  jpeg_create_compress(&cinfo);
  // With a null pointer and size 0 coming in, libjpeg allocates the buffer and grows it as needed;
  // the caller frees it.
  jpeg_mem_dest(&cinfo, out, out_size);
  cinfo.image_width = width;
  cinfo.image_height = height;
  cinfo.input_components = 3;
  cinfo.in_color_space = JCS_RGB;
  // Reads in_color_space, so that is set first, and resets quality and sampling, so those are set
  // afterwards.
  jpeg_set_defaults(&cinfo);
  jpeg_set_quality(&cinfo, kQuality, TRUE);  // baseline tables
  // Factors of 1 for each component keep colour at full resolution; the default would halve it
  // both ways and blur coloured text edges.
  for (int i = 0; i < cinfo.num_components; ++i) {
    cinfo.comp_info[i].h_samp_factor = 1;
    cinfo.comp_info[i].v_samp_factor = 1;
  }
  cinfo.optimize_coding = FALSE;
  cinfo.write_JFIF_header = TRUE;
  cinfo.JFIF_major_version = 1;
  cinfo.JFIF_minor_version = 2;
  // Unit 0 makes the densities a bare aspect ratio, here 1:1 for square pixels.
  cinfo.density_unit = 0;
  cinfo.X_density = 1;
  cinfo.Y_density = 1;
  jpeg_start_compress(&cinfo, TRUE);
  const size_t stride = size_t(width) * 3;
  // jpeg_write_scanlines advances next_scanline, which ends the loop. At width 100 the stride is
  // 300, so row 2 starts at byte 600.
  while (cinfo.next_scanline < cinfo.image_height) {
    JSAMPROW row = const_cast<JSAMPROW>(rgb + size_t(cinfo.next_scanline) * stride);
    jpeg_write_scanlines(&cinfo, &row, 1);
  }
  jpeg_finish_compress(&cinfo);
  jpeg_destroy_compress(&cinfo);
  return true;
}

}  // namespace

Result<std::vector<uint8_t>> encode_jpeg(const RgbaImage& image, uint32_t limit) {
  const uint64_t pixels = uint64_t(image.width) * image.height;
  // Dividing the buffer size avoids overflow from multiplying pixels by 4. A 2x2 image needs 4
  // pixels, so 15 bytes (15 / 4 = 3) are refused, while surplus bytes are accepted.
  if (image.width == 0 || image.height == 0 || image.pixels.size() / 4 < pixels)
    return fail(std::string(kMsgBuffer));
  std::vector<uint8_t> rgb;
  try {
    rgb.resize(pixels * 3);
  } catch (const std::exception&) {
    return fail(std::string(kMsgBuffer));
  }
  for (uint64_t i = 0; i < pixels; ++i) {
    rgb[i * 3] = image.pixels[i * 4];
    rgb[i * 3 + 1] = image.pixels[i * 4 + 1];
    rgb[i * 3 + 2] = image.pixels[i * 4 + 2];
  }
  auto [w, h] = scaled_size(image.width, image.height, limit);
  // From here rgb holds w by h pixels, the size compress must be given.
  if (w != image.width || h != image.height) {
    try {
      rgb = resize_triangle(rgb.data(), image.width, image.height, 3, w, h);
    } catch (const std::exception&) {
      return fail(std::string(kMsgBuffer));
    }
  }
  // Lives outside compress so that the error text outlasts it.
  ErrorManager err{};
  unsigned char* out = nullptr;
  unsigned long out_size = 0;
  const bool ok = compress(rgb.data(), w, h, &out, &out_size, err);
  std::vector<uint8_t> bytes;
  if (ok && out != nullptr) bytes.assign(out, out + out_size);
  std::free(out);
  if (!ok) return fail(std::string(kMsgJpeg), Error(err.text));
  return bytes;
}

}  // namespace morvix::screenshot
