// Helper of bench/recording_bench.sh, which records the same animated screen with our recorder
// and with ffmpeg's own X11 grabber:
//
//   recording_bench paint W H           an override-redirect window at 0,0 that shows its frame
//                                       counter as 16 blocks and a moving bar, ~60 times a second
//   recording_bench peer-args W H OUT   the grabber's ffmpeg arguments, one a line, with our
//                                       live encoder's settings (preset, stamps kept)
//   recording_bench analyze FILE W H    "frames repeated skipped first last" of the counters in FILE
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "morvix/capture/live_encoder.h"
#include "morvix/process.h"

// Xlib's macros would hide names above: it comes last.
#include <X11/Xlib.h>

namespace {

constexpr int kBits = 16;

int paint(int w, int h) {
  Display* d = XOpenDisplay(nullptr);
  if (d == nullptr) return 1;
  const int s = DefaultScreen(d);
  XSetWindowAttributes attrs{};
  attrs.override_redirect = True;
  attrs.background_pixel = BlackPixel(d, s);
  Window win = XCreateWindow(d, RootWindow(d, s), 0, 0, w, h, 0, CopyFromParent, InputOutput, CopyFromParent,
                             CWOverrideRedirect | CWBackPixel, &attrs);
  XMapRaised(d, win);
  Pixmap pm = XCreatePixmap(d, win, w, h, DefaultDepth(d, s));
  GC gc = XCreateGC(d, win, 0, nullptr);
  const int block = w / kBits;
  auto next = std::chrono::steady_clock::now();
  for (uint32_t n = 0;; ++n) {
    XSetForeground(d, gc, 0x202830);
    XFillRectangle(d, pm, gc, 0, 0, w, h);
    XSetForeground(d, gc, WhitePixel(d, s));
    for (int b = 0; b < kBits; ++b)
      if (n & (1u << b)) XFillRectangle(d, pm, gc, b * block, 80, block, 200);
    XSetForeground(d, gc, 0x40c0ff);
    XFillRectangle(d, pm, gc, static_cast<int>((n * 7) % static_cast<uint32_t>(w)), 300, 60, h - 300);
    XCopyArea(d, pm, win, gc, 0, 0, w, h, 0, 0);
    XFlush(d);
    next += std::chrono::microseconds(16'667);
    std::this_thread::sleep_until(next);
  }
}

int peer_args(int w, int h, const char* out) {
  morvix::media::EncoderArgs a;
  a.output = out;
  a.width = w;
  a.height = h;
  a.fps = 60;
  a.bitrate = 16'000'000;
  a.kind = morvix::media::default_h264_encoder();
  std::vector<std::string> v = morvix::capture::live_encoder_argv(a);
  // Our Matroska input becomes the grabber; the encoder, its preset and the muxer stay ours.
  std::vector<std::string> args;
  const char* display = std::getenv("DISPLAY");
  for (size_t i = 0; i < v.size(); ++i) {
    if (v[i] == "-f" && i + 1 < v.size() && v[i + 1] == "matroska") {
      i += 3;  // "-f" "matroska" "-i" "pipe:0"
      args.insert(args.end(), {"-f", "x11grab", "-draw_mouse", "0", "-framerate", "60", "-video_size",
                               std::to_string(w) + "x" + std::to_string(h), "-t", "10", "-i",
                               std::string(display ? display : ":0") + "+0,0"});
      continue;
    }
    args.push_back(v[i]);
  }
  for (const auto& s : args) std::printf("%s\n", s.c_str());
  return 0;
}

int analyze(const char* file, int w, int h) {
  morvix::process::SpawnOptions o;
  // Each stored frame once: gaps are not filled with copies.
  o.argv = {"ffmpeg",    "-v",          "error", "-i",       file,       "-map", "0:v:0",
            "-fps_mode", "passthrough", "-f",    "rawvideo", "-pix_fmt", "gray", "-"};
  o.out = morvix::process::Stdio::Pipe;
  auto r = morvix::process::run(o);
  if (!r) return 1;
  const size_t frame = size_t(w) * h;
  const int block = w / kBits;
  uint64_t frames = 0, repeated = 0, skipped = 0;
  long long prev = -1, first = -1;
  for (size_t at = 0; at + frame <= r->out.size(); at += frame, ++frames) {
    long long v = 0;
    for (int b = 0; b < kBits; ++b)
      if (static_cast<uint8_t>(r->out[at + size_t(180) * w + size_t(b * block + block / 2)]) > 128)
        v |= 1ll << b;
    if (first < 0) first = v;
    if (prev >= 0 && v == prev) ++repeated;
    if (prev >= 0 && v > prev + 1) ++skipped;
    prev = v;
  }
  std::printf("%llu %llu %llu %lld %lld\n", (unsigned long long)frames, (unsigned long long)repeated,
              (unsigned long long)skipped, first, prev);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "paint" && argc == 4) return paint(std::atoi(argv[2]), std::atoi(argv[3]));
  if (mode == "peer-args" && argc == 5) return peer_args(std::atoi(argv[2]), std::atoi(argv[3]), argv[4]);
  if (mode == "analyze" && argc == 5) return analyze(argv[2], std::atoi(argv[3]), std::atoi(argv[4]));
  std::fputs("usage: recording_bench paint W H | peer-args W H OUT | analyze FILE W H\n", stderr);
  return 2;
}
