// A 150 MB model over loopback HTTPS: the component download (streamed into a temporary file,
// flushed, renamed) against `curl -o` from the same server, alternating runs, as a ratio of
// medians (above 1: ours is faster).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "loopback_https.h"
#include "morvix/process.h"
#include "morvix/whisper/download.h"

namespace fs = std::filesystem;

namespace {

double seconds_since(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

// Works on its own copy, so the caller's run order stays. The vector must not be empty; with the
// five runs made here it picks index 2, the third smallest, and an even count would give the upper
// of the two middle values.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main() {
  constexpr size_t kSize = 150u << 20;
  constexpr int kRuns = 5;
  morvix::testing::LoopbackHttps server;
  if (!server.ready()) {
    std::fputs("download_bench: openssl s_server did not start\n", stderr);
    return 1;
  }
  std::string body(kSize, '\0');
  // Keeps bits 24 to 31 of the product, so the body is not one repeated byte: i = 1 gives 158, i =
  // 2 gives 316, cut to 60.
  for (size_t i = 0; i < kSize; ++i) body[i] = static_cast<char>((i * 2654435761u) >> 24);
  server.serve_body("ggml-base.bin", body, std::to_string(kSize));
  // clear() alone keeps the capacity; shrink_to_fit() asks for the 150 MiB back before timing
  // starts.
  body.clear();
  body.shrink_to_fit();

  // Changes only the CA file and keeps the other settings. It has to happen before the first
  // download; curl gets the same file through --cacert.
  auto sources = morvix::whisper::sources();
  sources.ca_file = server.ca_file();
  morvix::whisper::set_sources(sources);

  const fs::path dir = fs::temp_directory_path() / ("morvix-download-bench-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  std::vector<double> ours, curl;
  for (int i = 0; i < kRuns; ++i) {
    const fs::path a = dir / "ours.bin";
    auto t = std::chrono::steady_clock::now();
    auto r = morvix::whisper::download_file(server.url("ggml-base.bin"), a, {}, nullptr);
    ours.push_back(seconds_since(t));
    // The clock has stopped before this check. The size is read only after a success, since
    // file_size throws when the file is missing.
    if (!r || fs::file_size(a) != kSize) {
      std::fprintf(stderr, "download_bench: our download failed: %s\n",
                   r ? "short" : r.error().full().c_str());
      return 1;
    }
    fs::remove(a);

    const fs::path b = dir / "curl.bin";
    // Unlike ours, curl's time includes starting a process.
    t = std::chrono::steady_clock::now();
    auto c = morvix::process::run({.argv = {"curl", "-s", "-f", "--cacert", server.ca_file().string(), "-o",
                                            b.string(), server.url("ggml-base.bin")}});
    curl.push_back(seconds_since(t));
    if (!c || !c->status.success() || fs::file_size(b) != kSize) {
      std::fputs("download_bench: curl failed\n", stderr);
      return 1;
    }
    fs::remove(b);
  }
  fs::remove_all(dir);
  const double mo = median(ours), mc = median(curl);
  std::printf(
      "150 MiB over loopback HTTPS, median of %d: ours %.3f s (%.0f MiB/s), curl -o %.3f s (%.0f MiB/s)\n",
      kRuns, mo, 150 / mo, mc, 150 / mc);
  std::printf("ratio (curl time / our time): %.2f\n", mc / mo);
  return 0;
}
