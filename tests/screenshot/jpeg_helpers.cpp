/*
 * Decoding and Base64 reversal let tests inspect finished images: a caller can turn Base64 text
 * into bytes, then pass those to the decoder for RGBA pixels. Text that fails to decode gives an
 * empty vector, not an error.
 */
#include "jpeg_helpers.h"

#include <cstdio>
// jpeglib.h needs size_t and FILE declared first.
#include <jpeglib.h>

#include "morvix/base64.h"

namespace morvix::screenshot {

RgbaImage decode(const std::vector<uint8_t>& bytes) {
  jpeg_decompress_struct cinfo;
  jpeg_error_mgr err;
  cinfo.err = jpeg_std_error(&err);
  jpeg_create_decompress(&cinfo);
  jpeg_mem_src(&cinfo, bytes.data(), bytes.size());
  jpeg_read_header(&cinfo, TRUE);
  // Set between reading the header, which fills in defaults, and starting decompression, which
  // fixes the output format. The three-byte row stride below relies on it.
  cinfo.out_color_space = JCS_RGB;
  jpeg_start_decompress(&cinfo);
  RgbaImage out{cinfo.output_width, cinfo.output_height, {}};
  std::vector<uint8_t> row(size_t(out.width) * 3);
  while (cinfo.output_scanline < cinfo.output_height) {
    JSAMPROW r = row.data();
    jpeg_read_scanlines(&cinfo, &r, 1);
    for (uint32_t x = 0; x < out.width; ++x)
      out.pixels.insert(out.pixels.end(), {row[x * 3], row[x * 3 + 1], row[x * 3 + 2], 255});
  }
  jpeg_finish_decompress(&cinfo);
  jpeg_destroy_decompress(&cinfo);
  return out;
}

std::vector<uint8_t> unbase64(std::string_view text) {
  const std::string bytes = base64_decode(text).value_or("");
  return {bytes.begin(), bytes.end()};
}

}  // namespace morvix::screenshot
