// Fixtures of the transcription tests: takes made by ffmpeg from lavfi sources, a recogniser model
// with no weights that the real whisper-cli loads, and an application whose events a test can
// wait for and react to on the job's own thread.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "commands/headless_app.h"
#include "morvix/process.h"
#include "scripts.h"
#include "test_transport.h"

namespace morvix::commands::testing {

inline const std::filesystem::path kWhisperCli = std::string(MORVIX_BINARY_DIR) + "/app/whisper-cli";

// A take of `seconds` with `streams` sine sound streams (0, 1, 2...) beside a small picture.
inline void make_take(const std::filesystem::path& capture, int streams, double seconds = 1) {
  std::filesystem::create_directories(capture.parent_path());
  const std::string d = std::to_string(seconds);
  process::SpawnOptions o;
  o.argv = {"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", "testsrc=size=64x48:rate=10:duration=" + d};
  for (int i = 0; i < streams; ++i) {
    o.argv.insert(o.argv.end(), {"-f", "lavfi", "-i",
                                 "sine=frequency=" + std::to_string(300 + 200 * i) + ":duration=" + d});
  }
  o.argv.insert(o.argv.end(), {"-map", "0:v"});
  for (int i = 0; i < streams; ++i) o.argv.insert(o.argv.end(), {"-map", std::to_string(i + 1) + ":a"});
  o.argv.insert(o.argv.end(), {"-c:v", "libx264", "-preset", "ultrafast", "-c:a", "aac", capture.string()});
  o.err = process::Stdio::Pipe;
  auto r = process::run(o);
  ASSERT_TRUE(r && r->status.success()) << (r ? r->err : r.error().message());
}

// A model file as whisper-cli reads it: header (multilingual vocabulary size, one small layer,
// 16-bit weights), 80 mel filters and a vocabulary of one blank token, and no tensors. The
// program then runs with empty weights: it prints its progress and hears nothing. The token is
// made long enough for the file to be `at_least` bytes.
inline std::string synthetic_model(size_t at_least = 0) {
  std::string m;
  auto put = [&](int32_t v) { m.append(reinterpret_cast<const char*>(&v), sizeof v); };
  put(0x67676d6c);
  for (int32_t v : {51865, 1500, 64, 1, 1, 448, 64, 1, 1, 80, 1}) put(v);
  put(80);
  put(201);
  m.append(size_t{80} * 201 * sizeof(float), '\0');
  put(1);
  const size_t token = at_least > m.size() + 5 ? at_least - m.size() - 4 : 1;
  put(static_cast<int32_t>(token));
  m.append(token, ' ');
  return m;
}

using morvix::testing::write_executable;

// A stand-in recogniser as the run relies on it: it takes -of BASE (and -f AUDIO), prints
// whisper-cli's own progress lines, then runs `body` with $base and $audio set.
inline std::string fake_recogniser(const std::string& body) {
  return "#!/bin/sh\n"
         "while [ $# -gt 0 ]; do\n"
         "  case \"$1\" in -of) base=\"$2\";; -f) audio=\"$2\";; esac; shift\n"
         "done\n" +
         body + "\n";
}
inline std::string progress_line(int pct) {
  char buf[80];
  std::snprintf(buf, sizeof buf, "printf 'whisper_print_progress_callback: progress = %3d%%%%\\n' >&2\n",
                pct);
  return buf;
}

// An application that records every event and lets the test react to one on the sending thread.
class EventApp : public HeadlessApp {
 public:
  EventApp()
      : HeadlessApp([this](std::string_view name, std::string_view payload) { on_event(name, payload); }) {}

  // Called for each event, on the thread that sent it, before it is recorded.
  std::function<void(const RecordedEvent&)> react;

  std::vector<RecordedEvent> events() {
    std::lock_guard<std::mutex> lock(m_);
    return events_;
  }
  std::vector<RecordedEvent> named(std::string_view name) {
    std::vector<RecordedEvent> out;
    for (auto& e : events())
      if (e.name == name) out.push_back(e);
    return out;
  }
  // Waits (generously: nothing here measures speed) until an event of that name has come.
  bool wait_for(std::string_view name) {
    std::unique_lock<std::mutex> lock(m_);
    return cv_.wait_for(lock, std::chrono::minutes(3), [&] {
      for (auto& e : events_)
        if (e.name == name) return true;
      return false;
    });
  }
  void clear() {
    std::lock_guard<std::mutex> lock(m_);
    events_.clear();
  }

 private:
  void on_event(std::string_view name, std::string_view payload) {
    RecordedEvent e{std::string(name), std::string(payload)};
    if (react) react(e);
    std::lock_guard<std::mutex> lock(m_);
    events_.push_back(std::move(e));
    cv_.notify_all();
  }
  std::mutex m_;
  std::condition_variable cv_;
  std::vector<RecordedEvent> events_;
};

}  // namespace morvix::commands::testing
