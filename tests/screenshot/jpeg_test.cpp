/*
 * Checks the image path from size calculation through filtering to the encoded JPEG, plus the
 * refusal of empty screen grabs. Scaling and filtering are compared with exact numbers, while the
 * encoder is tested twice over: its header segments are read byte by byte, and its output is
 * decoded again and measured against a synthetic source. Failure cases must come back as error
 * values with fixed messages.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <string>
#include <vector>
// jpeglib.h needs size_t and FILE declared first.
#include <jpeglib.h>

#include "jpeg_helpers.h"
#include "morvix/screenshot.h"

namespace morvix::screenshot {
namespace {

TEST(ScaledSize, LimitsTheWidthOnly) {
  // Heights round down but never below 1: 768 * 1280 / 1366 is 719.65, giving 719, and 100000x2
  // would give 0. Widths within the limit stay unscaled however tall the image is. The last row
  // overflows if the product is taken in 32 bits.
  struct {
    uint32_t w, h, want_w, want_h;
  } table[] = {{2560, 1440, 1280, 720},  {1366, 768, 1280, 719},
               {1440, 2560, 1280, 2275}, {1280, 1024, 1280, 1024},
               {1281, 1, 1280, 1},       {640, 480, 640, 480},
               {100000, 2, 1280, 1},     {4294967295u, 4294967295u, 1280, 1280}};
  for (const auto& c : table) {
    auto [w, h] = scaled_size(c.w, c.h, 1280);
    EXPECT_EQ(w, c.want_w) << c.w << "x" << c.h;
    EXPECT_EQ(h, c.want_h) << c.w << "x" << c.h;
  }
}

// References worked out by hand from the filter's definition: ratio r, support max(1, r),
// centre (o + 0.5) r, weight 1 - |i - centre + 0.5| / support, normalised.
TEST(ResizeTriangle, MatchesHandComputedReferences) {
  // First output of the ratio 2 row: the centre is 1, so (0 * .75 + 40 * .75 + 80 * .25) / 1.75 =
  // 28.57, which rounds to 29.
  struct {
    std::vector<uint8_t> in;
    std::vector<uint8_t> want;
  } table[] = {
      // ratio 2: weights (.75 .75 .25)/1.75 at the edges, (.25 .75 .75 .25)/2 inside
      {{0, 40, 80, 120, 160, 200, 240, 255}, {29, 100, 180, 241}},
      // ratio 1.5: (5/6, 1/2)/(4/3), (1/2, 5/6, 1/6)/1.5, (1/6, 5/6, 1/2)/1.5, (1/2, 5/6)/(4/3)
      {{0, 64, 120, 180, 240, 90}, {24, 108, 193, 146}},
  };
  for (const auto& c : table) {
    const uint32_t n = uint32_t(c.in.size()), m = uint32_t(c.want.size());
    EXPECT_EQ(resize_triangle(c.in.data(), n, 1, 1, m, 1), c.want) << "row of " << n;
    EXPECT_EQ(resize_triangle(c.in.data(), 1, n, 1, 1, m), c.want) << "column of " << n;
    // Channels are filtered independently.
    std::vector<uint8_t> rgb;
    // The constant third channel stays 7 only if the weights are normalised at the edges too.
    for (uint8_t v : c.in) rgb.insert(rgb.end(), {v, uint8_t(255 - v), 7});
    std::vector<uint8_t> got = resize_triangle(rgb.data(), n, 1, 3, m, 1);
    for (uint32_t i = 0; i < m; ++i) {
      EXPECT_EQ(got[i * 3], c.want[i]);
      EXPECT_EQ(got[i * 3 + 2], 7);
    }
  }
}

// Three and four channels take loops of their own; each channel must come out as it does alone
// through the general loop, byte for byte, at the reductions a still meets.
TEST(ResizeTriangle, InterleavedChannelsMatchEachChannelAlone) {
  // The reductions are 1.5, 2 and 2.5, then uneven ones that differ between the axes.
  struct {
    uint32_t w, h, nw, nh;
  } sizes[] = {{384, 216, 256, 144}, {200, 90, 100, 45}, {250, 120, 100, 48}, {131, 77, 97, 60}};
  // A fixed seed repeats the same noise on each run. The multiplication wraps in 32 bits, and the
  // top byte is used because the low bits of such a generator repeat quickly.
  uint32_t seed = 12345;
  auto noise = [&] {
    seed = seed * 1103515245u + 12345u;
    return uint8_t(seed >> 24);
  };
  for (const auto& z : sizes) {
    for (uint32_t ch : {3u, 4u}) {
      SCOPED_TRACE(std::to_string(z.w) + "x" + std::to_string(z.h) + " in " + std::to_string(ch));
      std::vector<uint8_t> in(size_t(z.w) * z.h * ch);
      for (auto& v : in) v = noise();
      const std::vector<uint8_t> together = resize_triangle(in.data(), z.w, z.h, ch, z.nw, z.nh);
      for (uint32_t c = 0; c < ch; ++c) {
        std::vector<uint8_t> plane(size_t(z.w) * z.h);
        for (size_t i = 0; i < plane.size(); ++i) plane[i] = in[i * ch + c];
        const std::vector<uint8_t> alone = resize_triangle(plane.data(), z.w, z.h, 1, z.nw, z.nh);
        // Counting mismatches gives one failure per channel instead of one per byte.
        size_t differ = 0;
        for (size_t i = 0; i < alone.size(); ++i) differ += together[i * ch + c] != alone[i];
        EXPECT_EQ(differ, 0u) << "channel " << c;
      }
    }
  }
}

// Red ramps across, green ramps down and blue is a diagonal wave between 28 and 228. Both sides
// must be at least 2, since the ramps divide by w - 1 and h - 1.
RgbaImage test_card(uint32_t w, uint32_t h) {
  RgbaImage img{w, h, std::vector<uint8_t>(size_t(w) * h * 4)};
  for (uint32_t y = 0; y < h; ++y)
    for (uint32_t x = 0; x < w; ++x) {
      uint8_t* p = &img.pixels[(size_t(y) * w + x) * 4];
      p[0] = uint8_t(x * 255 / (w - 1));
      p[1] = uint8_t(y * 255 / (h - 1));
      p[2] = uint8_t(128 + 100 * std::sin(double(x + y) / 9.0));
      p[3] = 255;
    }
  return img;
}

struct Segment {
  uint8_t marker;
  std::vector<uint8_t> body;
};

// The marker segments of a JPEG up to and including the first SOS.
std::vector<Segment> walk(const std::vector<uint8_t>& j) {
  std::vector<Segment> out;
  EXPECT_GE(j.size(), 4u);
  EXPECT_EQ(j[0], 0xFF);
  EXPECT_EQ(j[1], 0xD8);
  size_t i = 2;
  while (i + 4 <= j.size()) {
    EXPECT_EQ(j[i], 0xFF);
    const uint8_t marker = j[i + 1];
    // The big-endian length counts its own two bytes but not the marker. A length of 17 therefore
    // means 15 body bytes and a step of 19 to the next marker.
    const size_t len = size_t(j[i + 2]) << 8 | j[i + 3];
    out.push_back({marker, std::vector<uint8_t>(j.begin() + i + 4, j.begin() + i + 2 + len)});
    i += 2 + len;
    // Entropy-coded data follows the scan header and has no length field, so the walk cannot
    // continue past it.
    if (marker == 0xDA) break;
  }
  return out;
}

TEST(EncodeJpeg, WritesTheBaselineLayout) {
  auto jpeg = encode_jpeg(test_card(64, 48), 1280);
  ASSERT_TRUE(jpeg) << jpeg.error().full();
  EXPECT_EQ((*jpeg)[jpeg->size() - 2], 0xFF);
  EXPECT_EQ(jpeg->back(), 0xD9);
  auto segs = walk(*jpeg);
  std::vector<uint8_t> markers;
  for (auto& s : segs) markers.push_back(s.marker);
  EXPECT_EQ(markers, (std::vector<uint8_t>{0xE0, 0xDB, 0xDB, 0xC0, 0xC4, 0xC4, 0xC4, 0xC4, 0xDA}));

  const std::vector<uint8_t> app0 = {'J', 'F', 'I', 'F', 0, 1, 2, 0, 0, 1, 0, 1, 0, 0};
  EXPECT_EQ(segs[0].body, app0);

  // Natural-order row 0 lies at these zigzag positions.
  const int zz_row0[8] = {0, 1, 5, 6, 14, 15, 27, 28};
  // Tables are stored in zigzag order after one leading byte: for k = 2 the position is 5, so
  // body[6] must hold 6.
  const uint8_t lum[8] = {9, 6, 6, 9, 13, 22, 29, 34}, chroma[8] = {10, 10, 13, 26, 55, 55, 55, 55};
  ASSERT_EQ(segs[1].body.size(), 65u);
  ASSERT_EQ(segs[2].body.size(), 65u);
  EXPECT_EQ(segs[1].body[0], 0);  // 8-bit table 0
  EXPECT_EQ(segs[2].body[0], 1);
  for (int k = 0; k < 8; ++k) {
    EXPECT_EQ(segs[1].body[1 + zz_row0[k]], lum[k]) << k;
    EXPECT_EQ(segs[2].body[1 + zz_row0[k]], chroma[k]) << k;
  }

  // Sample precision 8, height 48, width 64, then three components as id, sampling and
  // quantisation table. Sampling 0x11 throughout means chroma is kept at full resolution.
  const std::vector<uint8_t> sof = {8, 0, 48, 0, 64, 3, 1, 0x11, 0, 2, 0x11, 1, 3, 0x11, 1};
  EXPECT_EQ(segs[3].body, sof);
  // The high four bits give the class (0 for DC, 1 for AC) and the low four the table number.
  const uint8_t dht_classes[4] = {segs[4].body[0], segs[5].body[0], segs[6].body[0], segs[7].body[0]};
  EXPECT_EQ(std::vector<uint8_t>(dht_classes, dht_classes + 4),
            (std::vector<uint8_t>{0x00, 0x10, 0x01, 0x11}));
  EXPECT_EQ(segs[8].body[0], 3);  // one scan of all three components

  // Standard tables: the luminance DC table's code counts of Annex K.
  const std::vector<uint8_t> dc_counts = {0, 1, 5, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0, 0, 0};
  EXPECT_EQ(std::vector<uint8_t>(segs[4].body.begin() + 1, segs[4].body.begin() + 17), dc_counts);
}

// Peak signal-to-noise ratio in decibels over the colour channels; higher is closer, and identical
// images give infinity. Alpha is skipped because JPEG does not carry it. Both images must have the
// same size.
double psnr(const RgbaImage& a, const RgbaImage& b) {
  double se = 0;
  size_t n = 0;
  for (size_t i = 0; i < a.pixels.size(); ++i) {
    if (i % 4 == 3) continue;
    const double d = double(a.pixels[i]) - double(b.pixels[i]);
    se += d * d;
    ++n;
  }
  return 10.0 * std::log10(255.0 * 255.0 / (se / double(n)));
}

TEST(EncodeJpeg, DecodesCloseToTheSource) {
  RgbaImage src = test_card(320, 240);
  auto jpeg = encode_jpeg(src, 1280);
  ASSERT_TRUE(jpeg);
  RgbaImage back = decode(*jpeg);
  ASSERT_EQ(back.width, 320u);
  ASSERT_EQ(back.height, 240u);
  // 32 dB corresponds to a mean squared error of about 41, or roughly 6.4 levels per channel.
  EXPECT_GT(psnr(src, back), 32.0);
}

TEST(EncodeJpeg, ScalesWideImagesToTheLimit) {
  auto jpeg = encode_jpeg(test_card(2560, 1440), 1280);
  ASSERT_TRUE(jpeg);
  RgbaImage back = decode(*jpeg);
  EXPECT_EQ(back.width, 1280u);
  EXPECT_EQ(back.height, 720u);
}

TEST(EncodeJpeg, RefusalsAreErrorsNotExits) {
  // Taller than any JPEG can be: libjpeg's error exit would end the process.
  RgbaImage tall{1, 70000, std::vector<uint8_t>(70000 * 4, 255)};
  // A width of 1 is under the limit, so scaling leaves the height at 70000, beyond the 65535 that
  // the 16-bit height field can hold.
  auto r = encode_jpeg(tall, 1280);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "JPEG 编码失败");
  ASSERT_NE(r.error().cause(), nullptr);
  EXPECT_FALSE(r.error().cause()->message().empty());
  // Fewer pixel bytes than the size claims.
  RgbaImage short_buf{100, 100, std::vector<uint8_t>(10)};
  // The claimed size needs 40000 bytes and the buffer has 10.
  auto s = encode_jpeg(short_buf, 1280);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "构造图像缓冲失败");
}

TEST(GrabScreenRect, ZeroSizeIsRefusedBeforeAnyGrab) {
  // Either side being zero is enough for refusal, and the message repeats the requested size.
  auto r = grab_screen_rect(0, 0, 0, 7);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "截图尺寸无效：0x7");
  auto r2 = grab_screen_rect(0, 0, 5, 0);
  ASSERT_FALSE(r2);
  EXPECT_EQ(r2.error().message(), "截图尺寸无效：5x0");
}

}  // namespace
}  // namespace morvix::screenshot
