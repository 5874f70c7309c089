// Our JSON writer and reader against nlohmann's dump() and parse() on a one-hour take's events
// document (432,000 cursor samples, 7,200 clicks), in the same process. Prints MB/s per run and
// the speed ratios at the end (above 1: ours is faster).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <random>
#include <string>

#include "morvix/json/reader.h"
#include "morvix/timeline/events.h"

namespace {

using morvix::timeline::EventsDoc;

// Builds one synthetic hour of events, its text and its parsed tree, each held in a function-local
// static made on first use: the tree comes from the text and the text from the document. The
// benchmarks fetch their input before their timed loops, so building it is not measured. The
// reporter collects a time per benchmark name while they run, and main prints the ratios once the
// run has ended.
const EventsDoc& hour_doc() {
  static const EventsDoc doc = [] {
    EventsDoc d;
    d.frame = {2560, 1440};
    d.window = {-1920, 0, 2560, 1440};
    // The fixed seed makes every run with the same standard library measure the same document.
    std::mt19937 rng(7);
    std::uniform_int_distribution<int> step(-6, 6);
    int x = 1280, y = 720;
    d.samples.reserve(432'000);
    for (int i = 0; i < 432'000; ++i) {
      x = std::clamp(x + step(rng), 0, 2560);
      y = std::clamp(y + step(rng), 0, 1440);
      d.samples.push_back({i / 120.0, x, y});
    }
    d.clicks.reserve(7'200);
    for (int i = 0; i < 7'200; ++i) {
      // One click per 60 samples, so one each half second. The last index is 7,199 * 60 = 431,940,
      // inside the 432,000 samples; changing either count must keep it so.
      const auto& s = d.samples[static_cast<size_t>(i) * 60];
      d.clicks.push_back({s.t, s.x, s.y, i % 3 == 0 ? "right" : "left", i % 2 == 0});
    }
    return d;
  }();
  return doc;
}

const std::string& hour_text() {
  static const std::string text = morvix::timeline::write_events_doc(hour_doc());
  return text;
}

const morvix::json::Value& hour_tree() {
  // Parsed from our own writer's text, so both writers are timed on the same data.
  static const morvix::json::Value tree = morvix::json::Value::parse(hour_text());
  return tree;
}

void BM_WriteOurs(benchmark::State& state) {
  const EventsDoc& doc = hour_doc();
  size_t bytes = 0;
  for (auto _ : state) {
    std::string s = morvix::timeline::write_events_doc(doc);
    bytes = s.size();
    benchmark::DoNotOptimize(s.data());
  }
  // Each pass writes the same document, so the last size times the iterations is the total.
  state.SetBytesProcessed(static_cast<int64_t>(bytes) * state.iterations());
}

void BM_WriteNlohmannDump(benchmark::State& state) {
  const auto& tree = hour_tree();
  size_t bytes = 0;
  for (auto _ : state) {
    std::string s = tree.dump(2);
    bytes = s.size();
    benchmark::DoNotOptimize(s.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(bytes) * state.iterations());
}

void BM_ReadOurs(benchmark::State& state) {
  const std::string& text = hour_text();
  for (auto _ : state) {
    auto doc = morvix::timeline::read_events_doc(text);
    if (!doc) state.SkipWithError(doc.error().message().c_str());
    benchmark::DoNotOptimize(doc->samples.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(text.size()) * state.iterations());
}

// Builds a generic tree, as the peer's parse() does, while BM_ReadOurs ends in a filled EventsDoc.
void BM_ReadOursTree(benchmark::State& state) {
  const std::string& text = hour_text();
  for (auto _ : state) {
    auto tree = morvix::json::parse_value(text);
    if (!tree) state.SkipWithError(tree.error().message().c_str());
    benchmark::DoNotOptimize(tree->size());
  }
  state.SetBytesProcessed(static_cast<int64_t>(text.size()) * state.iterations());
}

void BM_ReadNlohmannParse(benchmark::State& state) {
  const std::string& text = hour_text();
  for (auto _ : state) {
    auto tree = morvix::json::Value::parse(text);
    benchmark::DoNotOptimize(tree.size());
  }
  state.SetBytesProcessed(static_cast<int64_t>(text.size()) * state.iterations());
}

// These names are the keys print_ratios looks up: a renamed benchmark, or an option that adds a
// suffix to its name, would drop its ratio line without a message.
BENCHMARK(BM_WriteOurs)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WriteNlohmannDump)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReadOurs)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReadOursTree)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReadNlohmannParse)->Unit(benchmark::kMillisecond);

// Keeps each benchmark's time per iteration for the ratio lines.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& r : runs) {
      // Leaves out aggregate rows such as means. When a name is repeated, the last run's time
      // stays.
      if (r.run_type == Run::RT_Iteration && !r.error_occurred)
        seconds_[r.benchmark_name()] = r.GetAdjustedRealTime();
    }
  }
  void print_ratios() const {
    auto ratio = [&](const char* ours, const char* theirs, const char* what) {
      const auto a = seconds_.find(ours);
      const auto b = seconds_.find(theirs);
      // A benchmark left out by a filter or ended by an error has no entry, so its line is not
      // printed. With 300 for theirs and 100 for ours the line reads 3.00x.
      if (a == seconds_.end() || b == seconds_.end() || a->second <= 0) return;
      std::printf("%-40s %.2fx\n", what, b->second / a->second);
    };
    std::printf("\nspeed ratio (nlohmann time / our time) on %.1f MB of pretty events JSON:\n",
                static_cast<double>(hour_text().size()) / 1e6);
    ratio("BM_WriteOurs", "BM_WriteNlohmannDump", "write: write_events_doc vs dump(2)");
    ratio("BM_ReadOurs", "BM_ReadNlohmannParse", "read: read_events_doc vs parse()");
    ratio("BM_ReadOursTree", "BM_ReadNlohmannParse", "read to tree: parse_value vs parse()");
  }

 private:
  // Real time per iteration in the run's own unit, milliseconds as registered above. A ratio needs
  // both sides in the same unit.
  std::map<std::string, double> seconds_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.print_ratios();
  benchmark::Shutdown();
  return 0;
}
