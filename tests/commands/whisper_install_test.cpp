// The component installer against loopback HTTPS servers (a mirror and a primary host) serving an
// archive made by the zip program and a model body.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "commands/whisper_commands.h"
#include "loopback_https.h"
#include "morvix/common/files.h"
#include "morvix/process.h"
#include "morvix/whisper/download.h"
#include "morvix/whisper/model_file.h"
#include "scoped_env.h"
#include "whisper_helpers.h"

namespace morvix::commands {
namespace {

namespace fs = std::filesystem;
using testing::DataFolder;
using testing::EventApp;
using testing::ScopedEnv;
using testing::write_text;

// The leading o is the model_owner that SetUp puts into the sources. The two have to agree, or the
// installer asks for a path that the tests never serve. Both hosts use this same path.
constexpr std::string_view kModelPath = "o/whisper.cpp/resolve/main/ggml-base.bin";
// The set an archive has to hold. Leaving out one name, as some tests do with ggml-cpu.dll, makes
// the whole archive refused.
const std::vector<std::string> kNames = {"whisper-cli.exe", "whisper.dll", "ggml.dll", "ggml-base.dll",
                                         "ggml-cpu.dll"};

// Repeatable letters for the cancel tests, where the body does not have to pass as a model. Steps
// of 7 repeat after 26 bytes, and i / 251 shifts the pattern by one letter per 251 bytes: index
// 250 gives 'i', and index 251 gives 'q' where the unshifted pattern has 'p'.
std::string body_of(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + (i * 7 + i / 251) % 26);
  return s;
}

// A whole model file a little past the shortest body taken as a model.
std::string model_body(size_t extra = 0) {
  // The padding goes into the single vocabulary token and its stored length, so the file still
  // ends where its own fields say and is exactly this many bytes long.
  return testing::synthetic_model(whisper::kMinModelDownloadBytes + 4096 + extra);
}

// The servers live for the whole suite, while data_, the environment settings and sources_ are
// made anew for each test. A test first decides what the servers answer, then runs an install and
// compares its events and the files it leaves. The sources are process-wide, so each edit of
// sources_ here is followed by set_sources.
class WhisperInstall : public ::testing::Test {
 protected:
  // Runs once, before any SetUp has changed the sources, so saved_ holds the values the process
  // started this suite with.
  static void SetUpTestSuite() {
    mirror_ = new morvix::testing::LoopbackHttps();
    primary_ = new morvix::testing::LoopbackHttps();
    saved_ = new whisper::Sources(whisper::sources());
  }
  // Puts the sources back so that later suites in this process do not point at servers that are
  // gone. saved_ is deleted last because set_sources still reads it.
  static void TearDownTestSuite() {
    delete mirror_;
    delete primary_;
    whisper::set_sources(*saved_);
    delete saved_;
  }
  void SetUp() override {
    // A fatal failure in SetUp makes gtest skip the test body, so no test runs against a server
    // that is not there.
    ASSERT_TRUE(mirror_->ready() && primary_->ready()) << "openssl s_server did not start";
    // One bundle trusting both servers' certificates.
    const fs::path bundle = data_.root() / "ca.pem";
    write_text(bundle, read_file(mirror_->ca_file()).value() + read_file(primary_->ca_file()).value());
    // Starting from the saved values drops any archive digest or model digest that an earlier test
    // published.
    sources_ = *saved_;
    sources_.ca_file = bundle;
    sources_.model_mirror_host = mirror_->host();
    sources_.model_host = primary_->host();
    sources_.model_owner = "o";
    // The archive has this one address on the mirror. Only the model has a second host to fall
    // back on.
    sources_.release_archive_url = mirror_->url("whisper-bin-x64.zip");
    whisper::set_sources(sources_);
  }

  // An archive as the zip program makes it, the program being a script that can run.
  std::string make_archive(const std::vector<std::string>& names) {
    // The entries sit under Release/ in the archive, while the tests look for the files directly
    // in program_dir(), so the unpacking has to drop that folder.
    const fs::path src = data_.root() / "zipsrc" / "Release";
    // Without this, a four-name archive made after a five-name one would still contain the fifth
    // file.
    fs::remove_all(src.parent_path());
    fs::create_directories(src);
    for (const auto& n : names)
      std::ofstream(src / n) << (n == "whisper-cli.exe" ? "#!/bin/sh\necho unpacked\n" : n);
    const fs::path zip = data_.root() / "archive.zip";
    // The zip program adds to an archive that already exists, so the old one has to go first or
    // its entries would stay.
    fs::remove(zip);
    process::SpawnOptions o;
    o.argv = {"zip", "-q", "-r", zip.string(), "Release"};
    // Running from the parent folder makes the stored names relative, such as Release/whisper.dll.
    o.cwd = src.parent_path();
    auto r = process::run(o);
    EXPECT_TRUE(r && r->status.success());
    return read_file(zip).value_or("");
  }
  // Publishes the matching digest along with the bytes. A damaged archive served this way
  // therefore passes the digest check and fails at unpacking, and a test that wants a wrong digest
  // has to set it after this call.
  void serve_archive(const std::string& zip) {
    mirror_->serve_body("whisper-bin-x64.zip", zip, std::to_string(zip.size()));
    const fs::path f = data_.root() / "digest-of";
    write_text(f, zip);
    sources_.release_archive_sha256 = whisper::file_sha256(f).value();
    whisper::set_sources(sources_);
  }

  // ready joins the payloads of all whisper-ready events, so a second one would double the text
  // and fail the comparison. model_done holds the byte count of each model progress event, in
  // order.
  struct Outcome {
    std::string ready;
    std::vector<std::string> phases;  // "bin"/"model" of each progress event, in order
    std::vector<uint64_t> model_done;
  };
  // react is set before the job starts because EventApp reads it on the sending thread without a
  // lock. The events are read after the jobs are idle, when the final one has been recorded.
  Outcome install(std::function<void(const RecordedEvent&)> react = {}) {
    auto app = std::make_shared<EventApp>();
    app->react = std::move(react);
    EXPECT_TRUE(ensure_whisper(app));
    EXPECT_TRUE(app->wait_jobs_idle(180000));
    Outcome o;
    for (const auto& e : app->events()) {
      if (e.name == "whisper-ready") o.ready += e.payload;
      if (e.name != "whisper-progress") continue;
      const bool bin = e.payload.find("\"phase\":\"bin\"") != std::string::npos;
      o.phases.push_back(bin ? "bin" : "model");
      // Skips the eight characters in front of the count. stoull then reads the digits and stops
      // at the first other character, so a payload whose first key changes its name or place
      // breaks this line.
      if (!bin) o.model_done.push_back(std::stoull(e.payload.substr(8)));
    }
    return o;
  }
  // Collapses neighbours that are equal: bin, bin, model, model becomes bin, model, while bin,
  // model, bin keeps all three. The number of progress events depends on how the body arrives, so
  // the tests compare the order of phases instead.
  static std::vector<std::string> runs_of(const std::vector<std::string>& phases) {
    std::vector<std::string> out;
    for (const auto& p : phases)
      if (out.empty() || out.back() != p) out.push_back(p);
    return out;
  }

  fs::path program_dir() const { return data_.data() / "whisper"; }
  // The program as an earlier install left it: the whole set.
  void place_program() const {
    // Each file holds just its own name. That is enough to count as installed, but these programs
    // cannot run.
    for (const auto& n : kNames) write_text(program_dir() / n, n);
  }
  // Directory order is unspecified, hence the sort; expected lists have to be sorted too. The
  // iterator throws when the folder does not exist, so this is for use after an install has made
  // it.
  std::vector<std::string> program_dir_names() const {
    std::vector<std::string> present;
    for (const auto& e : fs::directory_iterator(program_dir())) present.push_back(e.path().filename());
    std::sort(present.begin(), present.end());
    return present;
  }
  // The place used when MORVIX_WHISPER_MODEL names nothing. Tests that set the variable to a path
  // check that path instead.
  fs::path model() const { return data_.data() / "models" / "ggml-base.bin"; }

  DataFolder data_;
  // Both settings start without a value, so the environment of whoever runs the tests cannot
  // redirect an install. A test that needs one declares a local ScopedEnv, which ends before these
  // members do.
  ScopedEnv bin_{"MORVIX_WHISPER_BIN", std::nullopt};
  ScopedEnv model_env_{"MORVIX_WHISPER_MODEL", std::nullopt};
  whisper::Sources sources_;
  static morvix::testing::LoopbackHttps* mirror_;
  static morvix::testing::LoopbackHttps* primary_;
  static whisper::Sources* saved_;
};
morvix::testing::LoopbackHttps* WhisperInstall::mirror_ = nullptr;
morvix::testing::LoopbackHttps* WhisperInstall::primary_ = nullptr;
whisper::Sources* WhisperInstall::saved_ = nullptr;

TEST_F(WhisperInstall, BothPresentSendsOnlyReady) {
  place_program();
  // This model is 64385 bytes, too short to be accepted as a download, yet it counts as installed:
  // the minimum size is a rule for downloaded bodies and not for files already in place.
  write_text(model(), testing::synthetic_model());
  Outcome o = install();
  EXPECT_EQ(o.ready, R"({"error":null,"ok":true})");
  EXPECT_TRUE(o.phases.empty());
}

// The archive is fetched, checked, unpacked with runnable files and deleted; the program runs.
TEST_F(WhisperInstall, ArchiveOnlyUnpacksARunnableProgram) {
  // With a model in place the job has nothing to do after the archive, so bin is the single phase
  // expected below.
  write_text(model(), testing::synthetic_model());
  const std::string zip = make_archive(kNames);
  serve_archive(zip);
  Outcome o = install();
  EXPECT_EQ(o.ready, R"({"error":null,"ok":true})");
  EXPECT_EQ(runs_of(o.phases), std::vector<std::string>{"bin"});
  // make_archive writes its files without execute permission, so the 0755 comes from the
  // installer.
  for (const auto& n : kNames) EXPECT_EQ(fs::status(program_dir() / n).permissions(), fs::perms(0755)) << n;
  EXPECT_FALSE(fs::exists(program_dir() / "whisper-bin.zip"));
  EXPECT_FALSE(fs::exists(program_dir() / "whisper-bin.part"));
  auto ran =
      process::run({.argv = {(program_dir() / "whisper-cli.exe").string()}, .out = process::Stdio::Pipe});
  ASSERT_TRUE(ran);
  EXPECT_EQ(ran->out, "unpacked\n");
  // No take exists at this path, so cues and srt report nothing found, and bin and model carry the
  // result of the install.
  EXPECT_EQ(whisper_status_json(data_.projects() / "1" / "capture.mp4"),
            R"({"bin":true,"cues":0,"model":true,"srt":false})");
}

// Each case serves the archive and the two model addresses its own way.
TEST_F(WhisperInstall, ArchiveAndModelOutcomes) {
  const std::string whole = model_body();
  const std::string length = std::to_string(whole.size());
  // The byte count expected in the message for an incomplete download, which reads
  // received/announced.
  const std::string cut = std::to_string(whole.size() - 100000);
  const std::string full_model =
      "HTTP/1.1 200 OK\r\nContent-Length: " + length + "\r\nConnection: close\r\n\r\n" + whole;
  // Announces the full length, sends 100000 bytes less and closes, so the transfer itself is seen
  // to be incomplete.
  const std::string short_model = "HTTP/1.1 200 OK\r\nContent-Length: " + length +
                                  "\r\nConnection: close\r\n\r\n" + whole.substr(0, whole.size() - 100000);
  const std::string not_found = "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
  // archive_names and wrong_digest matter when program is false. unpacked is then the full content
  // of the program folder after the run, which includes an archive left behind.
  struct Case {
    const char* what;
    bool program;  // the program is already there
    std::vector<std::string> archive_names;
    bool wrong_digest;
    std::string mirror, primary;  // raw responses
    std::string ready;
    std::vector<std::string> runs;
    bool model_left;
    std::vector<std::string> unpacked;
  };
  // When both model addresses fail, the message is that of the second, which the two mixed
  // failures show from either side. A wrong digest deletes the archive, while an archive that
  // lacks a file stays on disk with nothing unpacked. In the spliced messages the full-width
  // bracket is message text, and the plain one ends the raw string.
  const std::vector<Case> cases = {
      {"model only, from the mirror",
       true,
       {},
       false,
       full_model,
       not_found,
       R"({"error":null,"ok":true})",
       {"model"},
       true,
       {}},
      {"mirror 404, then the primary",
       true,
       {},
       false,
       not_found,
       full_model,
       R"({"error":null,"ok":true})",
       {"model"},
       true,
       {}},
      {"mirror cut short, then the primary from 0",
       true,
       {},
       false,
       short_model,
       full_model,
       R"({"error":null,"ok":true})",
       {"model"},
       true,
       {}},
      {"both fail: the second message",
       true,
       {},
       false,
       not_found,
       short_model,
       R"({"error":"模型下载失败：下载不完整（)" + cut + "/" + length + R"( 字节）","ok":false})",
       {"model"},
       false,
       {}},
      {"mirror short, primary 404",
       true,
       {},
       false,
       short_model,
       not_found,
       R"({"error":"模型下载失败：下载失败：)" + primary_->url(std::string(kModelPath)) + R"(","ok":false})",
       {"model"},
       false,
       {}},
      {"archive then model",
       false,
       kNames,
       false,
       full_model,
       full_model,
       R"({"error":null,"ok":true})",
       {"bin", "model"},
       true,
       kNames},
      {"digest mismatch: deleted, nothing unpacked, no model",
       false,
       kNames,
       true,
       full_model,
       full_model,
       R"({"error":"组件包校验失败：)" + (program_dir() / "whisper-bin.zip").string() + R"(","ok":false})",
       {"bin"},
       false,
       {}},
      {"four of five names",
       false,
       {"whisper-cli.exe", "whisper.dll", "ggml.dll", "ggml-base.dll"},
       false,
       full_model,
       full_model,
       R"({"error":"包里缺少必要文件：ggml-cpu.dll","ok":false})",
       {"bin"},
       false,
       {"whisper-bin.zip"}},  // nothing of a set that is not whole
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case starts with neither component, so a file left by the case before cannot stand in
    // for a download.
    fs::remove_all(data_.data() / "whisper");
    fs::remove_all(data_.data() / "models");
    if (c.program) place_program();
    if (!c.program) {
      serve_archive(make_archive(c.archive_names));
      if (c.wrong_digest) {
        // Has to follow serve_archive, which has just published the right digest.
        sources_.release_archive_sha256 = std::string(64, 'a');
        whisper::set_sources(sources_);
      }
    }
    mirror_->serve(std::string(kModelPath), c.mirror);
    primary_->serve(std::string(kModelPath), c.primary);
    Outcome o = install();
    EXPECT_EQ(o.ready, c.ready);
    EXPECT_EQ(runs_of(o.phases), c.runs);
    EXPECT_EQ(fs::exists(model()), c.model_left);
    if (c.model_left) {
      EXPECT_EQ(read_file(model()).value_or(""), whole);
    }
    // Holds for failures as well as successes: a partial download is removed either way.
    EXPECT_FALSE(fs::exists(data_.data() / "models" / "ggml-base.part"));
    // Progress of a second address starts again from the first chunk.
    if (c.mirror == short_model && c.primary == full_model) {
      // back() on an empty vector is undefined, so this check has to stop the test first.
      ASSERT_FALSE(o.model_done.empty());
      EXPECT_EQ(o.model_done.back(), whole.size());
      // Looks for a place where the count drops. Counts such as 50000, 900000, 50000 show a fresh
      // start, whereas a resumed transfer would go on rising from 900000.
      EXPECT_TRUE(std::adjacent_find(o.model_done.begin(), o.model_done.end(), std::greater<>()) !=
                  o.model_done.end());
    }
    if (!c.program) {
      std::vector<std::string> want = c.unpacked;
      std::sort(want.begin(), want.end());
      EXPECT_EQ(program_dir_names(), want);
    }
  }
}

// Without a digest to check, nothing is fetched at all.
TEST_F(WhisperInstall, UnsetArchiveDigestFailsBeforeDownloading) {
  // The archive itself is served in full, so the failure below cannot come from the server. The
  // digest is changed afterwards because serve_archive sets it.
  serve_archive(make_archive(kNames));
  sources_.release_archive_sha256 = "";
  whisper::set_sources(sources_);
  Outcome o = install();
  EXPECT_EQ(o.ready, R"({"error":"组件包校验值未配置","ok":false})");
  EXPECT_TRUE(o.phases.empty());
  EXPECT_FALSE(fs::exists(program_dir() / "whisper-bin.part"));
  EXPECT_FALSE(fs::exists(program_dir() / "whisper-bin.zip"));
}

// A cancel during the model ends the current address; the next one then ends at its first read.
TEST_F(WhisperInstall, CancelInTheModelPhase) {
  place_program();
  const std::string big = body_of(3000000);
  mirror_->serve_body(std::string(kModelPath), big, std::to_string(big.size()));
  primary_->serve_body(std::string(kModelPath), big, std::to_string(big.size()));
  std::shared_ptr<EventApp> app = std::make_shared<EventApp>();
  // Runs on the job's own thread, so cancel_transcribe must return without waiting for the job to
  // end. Capturing app by reference also keeps it from owning itself through its own react.
  app->react = [&](const RecordedEvent& e) {
    if (e.name == "whisper-progress") {
      EXPECT_TRUE(cancel_transcribe(app->state()));
    }
  };
  ASSERT_TRUE(ensure_whisper(app));
  ASSERT_TRUE(app->wait_jobs_idle(180000));
  EXPECT_EQ(
      app->named("whisper-ready"),
      (std::vector<RecordedEvent>{{"whisper-ready", R"({"error":"模型下载失败：已取消","ok":false})"}}));
  // The cancel comes during the first progress event. One event in total means that neither the
  // rest of this body nor the second address reported more.
  EXPECT_EQ(app->named("whisper-progress").size(), 1u);
  EXPECT_FALSE(fs::exists(model()));
  EXPECT_FALSE(fs::exists(data_.data() / "models" / "ggml-base.part"));
  // The job has ended, so there is nothing left to cancel.
  EXPECT_FALSE(cancel_transcribe(app->state()));
}

// A cancel while the mirror holds the body mid-transfer empties the job slot at once, so the
// next download is accepted without waiting out the stall.
TEST_F(WhisperInstall, CancelWhileTheServerStallsFreesTheSlot) {
  place_program();
  // Announces 400000 bytes and sends 40000, then the connection stays open until held is released.
  auto held = mirror_->hold(
      std::string(kModelPath),
      "HTTP/1.1 200 OK\r\nContent-Length: 400000\r\nConnection: close\r\n\r\n" + body_of(40000));
  ASSERT_TRUE(held.ok());
  // The second address has a whole model. If a cancel merely moved on to the next address, this
  // install would succeed.
  const std::string body = model_body();
  primary_->serve_body(std::string(kModelPath), body, std::to_string(body.size()));
  auto app = std::make_shared<EventApp>();
  // Written by the job's thread and read by the test's thread while it waits for the count to
  // stand still.
  std::atomic<uint64_t> received{0};
  app->react = [&](const RecordedEvent& e) {
    if (e.name == "whisper-progress") received.store(std::stoull(e.payload.substr(8)));
  };
  ASSERT_TRUE(ensure_whisper(app));
  const bool stalled = morvix::testing::wait_until_stalled(received);
  EXPECT_TRUE(cancel_transcribe(app->state()));
  // Generous: the stall limit is 60 s.
  const bool idle = app->wait_jobs_idle(20000);
  // The results are kept and asserted after the release and the second wait. An assert that
  // returned earlier would destroy received and held while the job could still be calling react.
  held.release();
  ASSERT_TRUE(app->wait_jobs_idle(180000));
  ASSERT_TRUE(stalled);
  ASSERT_TRUE(idle) << "the cancel waited for the server";
  EXPECT_EQ(
      app->named("whisper-ready"),
      (std::vector<RecordedEvent>{{"whisper-ready", R"({"error":"模型下载失败：已取消","ok":false})"}}));
  EXPECT_FALSE(fs::exists(model()));
  EXPECT_FALSE(fs::exists(data_.data() / "models" / "ggml-base.part"));

  // The next attempt is taken, and with the mirror serving again it completes.
  mirror_->serve_body(std::string(kModelPath), body, std::to_string(body.size()));
  // Drops the cancelled attempt's events, or the whisper-ready comparison below would see two.
  // react is replaced while no job runs because it has no lock.
  app->clear();
  app->react = {};
  ASSERT_TRUE(ensure_whisper(app));
  ASSERT_TRUE(app->wait_jobs_idle(180000));
  EXPECT_EQ(app->named("whisper-ready"),
            (std::vector<RecordedEvent>{{"whisper-ready", R"({"error":null,"ok":true})"}}));
  EXPECT_EQ(read_file(model()).value_or(""), body);
}

// The model may be pinned by a digest: a body that differs never takes the model's name.
TEST_F(WhisperInstall, ModelDigestSettingIsChecked) {
  place_program();
  const std::string body = model_body();
  mirror_->serve_body(std::string(kModelPath), body, std::to_string(body.size()));
  primary_->serve_body(std::string(kModelPath), body, std::to_string(body.size()));
  write_text(data_.root() / "m", body);
  // The refused round has to come first. In the other order the model accepted in the first round
  // would already be in place for the second.
  for (bool right : {false, true}) {
    SCOPED_TRACE(right);
    sources_.model_sha256 = right ? whisper::file_sha256(data_.root() / "m").value() : std::string(64, '0');
    whisper::set_sources(sources_);
    Outcome o = install();
    EXPECT_EQ(fs::exists(model()), right);
    EXPECT_EQ(o.ready.find("\"ok\":true") != std::string::npos, right) << o.ready;
  }
}

// An environment variable naming a missing program elsewhere: the archive still goes into the
// data folder, and transcription keeps refusing.
TEST_F(WhisperInstall, ProgramNamedElsewhereIsNeverFound) {
  ScopedEnv bin("MORVIX_WHISPER_BIN", (data_.root() / "elsewhere" / "whisper-cli").string());
  // Neither new nor folder exists yet, so the installer has to create the parents of a named model
  // path.
  ScopedEnv model_at("MORVIX_WHISPER_MODEL", (data_.root() / "new" / "folder" / "m.bin").string());
  serve_archive(make_archive(kNames));
  const std::string body = model_body();
  mirror_->serve_body(std::string(kModelPath), body, std::to_string(body.size()));
  Outcome o = install();
  EXPECT_EQ(o.ready, R"({"error":null,"ok":true})");
  EXPECT_TRUE(fs::exists(program_dir() / "whisper-cli.exe"));
  EXPECT_EQ(read_file(data_.root() / "new" / "folder" / "m.bin").value_or(""), body);
  const fs::path source = data_.projects() / "1" / "capture.mp4";
  // The source exists, so the refusal below is about the missing program and not about the take.
  write_text(source, "take");
  auto app = std::make_shared<EventApp>();
  auto refused = transcribe(app, source.string(), "zh");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "转写组件未就绪，请先点「下载组件」");
}

// A model file the user named that is not a whole model is the user's: the install and the
// transcription say so by its name, nothing is downloaded, and the file keeps its bytes. A named
// path where nothing is still gets the model on first use, and a failed download there leaves
// nothing and deletes nothing.
TEST_F(WhisperInstall, ANamedFileThatIsNotAModelIsNeverDownloadedOverOrDeleted) {
  place_program();
  const fs::path named = data_.root() / "mine" / "model.bin";
  ScopedEnv model_at("MORVIX_WHISPER_MODEL", named.string());
  const std::string body = model_body();
  // Begins like a real model but stops halfway, so looking at the first bytes is not enough to
  // refuse it.
  const std::string half = body.substr(0, body.size() / 2);
  mirror_->serve_body(std::string(kModelPath), body, std::to_string(body.size()));
  primary_->serve_body(std::string(kModelPath), body, std::to_string(body.size()));
  const std::string refusal = "MORVIX_WHISPER_MODEL 指定的文件不是完整的模型：" + named.string();
  const fs::path source = data_.projects() / "1" / "capture.mp4";
  write_text(source, "take");
  for (const std::string& bytes : {std::string(), std::string("notes, not a model"), half}) {
    SCOPED_TRACE(bytes.size());
    write_text(named, bytes);
    Outcome o = install();
    EXPECT_EQ(o.ready, R"({"error":")" + refusal + R"(","ok":false})");
    EXPECT_TRUE(o.phases.empty());
    // The fallback text keeps a deleted file apart from an empty one; with an empty fallback the
    // first round would pass even if the file were gone.
    EXPECT_EQ(read_file(named).value_or("(gone)"), bytes);
    auto app = std::make_shared<EventApp>();
    auto refused = transcribe(app, source.string(), "zh");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), refusal);
  }
  fs::remove(named);
  const std::string not_found = "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
  mirror_->serve(std::string(kModelPath), not_found);
  primary_->serve(std::string(kModelPath), not_found);
  Outcome failed = install();
  EXPECT_TRUE(failed.ready.find(R"("ok":false)") != std::string::npos) << failed.ready;
  // Neither a model nor a partial file may remain beside the named path. The folder itself is
  // still there from the earlier rounds.
  EXPECT_TRUE(fs::is_empty(named.parent_path()));
  // The primary still answers 404, so this success comes from the mirror alone.
  mirror_->serve_body(std::string(kModelPath), body, std::to_string(body.size()));
  EXPECT_EQ(install().ready, R"({"error":null,"ok":true})");
  EXPECT_EQ(read_file(named).value_or(""), body);
}

// What an install leaves, step after step on the same data folder: bad archives and bodies that
// cannot be models are never taken for installed components, so whisper_status says so and the
// next ensure_whisper fetches again; a good one ends it, and the next ensure_whisper fetches
// nothing.
TEST_F(WhisperInstall, OnlyWholeComponentsCountAsInstalled) {
  const std::string good_zip = make_archive(kNames);
  const std::string missing_zip =
      make_archive({"whisper-cli.exe", "whisper.dll", "ggml.dll", "ggml-base.dll"});
  const std::string whole = model_body();
  // Still 3096 bytes above the minimum download size (4096 - 1000), so it is the check of the
  // content that has to refuse it, not the length.
  const std::string cut = whole.substr(0, whole.size() - 1000);  // the last tensor short
  const std::string tiny = testing::synthetic_model();           // whole, but no real model is this small
  std::string foreign = whole;
  // Changes the first four bytes and keeps the length, so nothing but the file's opening gives it
  // away.
  foreign.replace(0, 4, "GGUF");
  // The announced length is that of the body actually sent, so even a cut model arrives as a
  // complete transfer and has to be caught by its content.
  auto with_length = [](const std::string& body) {
    return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\nConnection: close\r\n\r\n" + body;
  };
  // Without a Content-Length the body ends when the connection closes, so the transfer alone
  // cannot tell a cut body from a whole one.
  auto close_delimited = [](const std::string& body) {
    return "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n" + body;
  };
  // Names the primary because both hosts send the same body and the last failure is the one
  // reported.
  const std::string not_a_model = R"({"error":"模型下载失败：下载的内容不是模型文件：)" +
                                  primary_->url(std::string(kModelPath)) + R"(","ok":false})";
  const std::string ok = R"({"error":null,"ok":true})";
  const fs::path source = data_.projects() / "1" / "capture.mp4";
  auto status = [&](bool bin, bool model) {
    return std::string(R"({"bin":)") + (bin ? "true" : "false") + R"(,"cues":0,"model":)" +
           (model ? "true" : "false") + R"(,"srt":false})";
  };
  // An absent archive or model leaves that component as the previous steps left it. status is what
  // whisper_status_json has to say after the first install of the step.
  struct Step {
    const char* what;
    std::optional<std::string> archive;  // served (with its digest) when given
    std::optional<std::string> model;    // raw response of both model addresses when given
    std::string ready;
    std::string status;
    bool fetched_again;  // the second ensure_whisper downloads again
  };
  write_text(model(), testing::synthetic_model());
  // The order matters. The first two steps fail before the program is in place, the good archive
  // then installs it, and the model steps rely on it being there so that their installs reach the
  // model phase.
  const std::vector<Step> steps = {
      {"archive without one library", missing_zip, std::nullopt,
       R"({"error":"包里缺少必要文件：ggml-cpu.dll","ok":false})", status(false, true), true},
      {"damaged archive", good_zip.substr(0, good_zip.size() / 2), std::nullopt,
       R"({"error":"zip 损坏或格式不支持","ok":false})", status(false, true), true},
      {"good archive", good_zip, std::nullopt, ok, status(true, true), false},
      {"a model that cannot load is replaced", std::nullopt, with_length(whole), ok, status(true, true),
       false},
      {"empty model", std::nullopt, with_length(""), not_a_model, status(true, false), true},
      {"model cut short at its announced length", std::nullopt, with_length(cut), not_a_model,
       status(true, false), true},
      {"close-delimited model cut short", std::nullopt, close_delimited(cut), not_a_model,
       status(true, false), true},
      {"far too short to be a model", std::nullopt, with_length(tiny), not_a_model, status(true, false),
       true},
      {"another kind of file", std::nullopt, with_length(foreign), not_a_model, status(true, false), true},
      {"close-delimited good model", std::nullopt, close_delimited(whole), ok, status(true, true), false},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    if (step.archive) serve_archive(*step.archive);
    if (step.model) {
      mirror_->serve(std::string(kModelPath), *step.model);
      primary_->serve(std::string(kModelPath), *step.model);
    }
    // Forces a download, since a model kept from an earlier step would end the install early.
    if (step.model) fs::remove(model());
    // The step is picked by its text, so rewording it in the table without changing it here would
    // skip this preparation.
    if (std::string_view(step.what) == "a model that cannot load is replaced") {
      write_text(model(), "not a model");
      EXPECT_EQ(whisper_status_json(source), status(true, false));
    }
    Outcome first = install();
    EXPECT_EQ(first.ready, step.ready);
    EXPECT_EQ(whisper_status_json(source), step.status);
    EXPECT_FALSE(fs::exists(program_dir() / ".unpacking"));
    EXPECT_FALSE(fs::exists(data_.data() / "models" / "ggml-base.part"));
    if (!step.ready.starts_with(R"({"error":null)")) {
      if (step.archive) {
        // Unlike a wrong digest, an archive that matches its digest but cannot be used stays on
        // disk, and its presence does not make the program count as installed.
        EXPECT_EQ(program_dir_names(), std::vector<std::string>{"whisper-bin.zip"});
      }
      if (step.model) {
        EXPECT_FALSE(fs::exists(model()));
      }
    }
    // Nothing on the servers or on disk is changed in between, so this shows what the first
    // install's leftovers are taken for.
    Outcome second = install();
    EXPECT_EQ(second.ready, step.ready);
    // An empty body sends no progress; the same failure shows it was fetched again.
    if (!step.fetched_again) {
      EXPECT_TRUE(second.phases.empty());
    }
    if (step.archive && step.fetched_again) {
      EXPECT_EQ(runs_of(second.phases), std::vector<std::string>{"bin"});
    }
  }
  // The last step leaves the accepted model, byte for byte as served.
  EXPECT_EQ(read_file(model()).value_or(""), whole);
}

// An empty model setting is no setting: the model goes to its place in the data folder, and
// nothing lands in the working folder.
TEST_F(WhisperInstall, EmptyModelSettingMeansTheDefaultPlace) {
  ScopedEnv empty("MORVIX_WHISPER_MODEL", "");
  place_program();
  const std::string body = model_body();
  mirror_->serve_body(std::string(kModelPath), body, std::to_string(body.size()));
  const fs::path cwd = data_.root() / "cwd";
  fs::create_directories(cwd);
  const fs::path was = fs::current_path();
  // The working folder belongs to the whole process, so it points at an empty folder just for the
  // install and is put back before the checks.
  fs::current_path(cwd);
  Outcome o = install();
  fs::current_path(was);
  EXPECT_EQ(o.ready, R"({"error":null,"ok":true})");
  EXPECT_EQ(read_file(model()).value_or(""), body);
  EXPECT_TRUE(fs::is_empty(cwd));
}

}  // namespace
}  // namespace morvix::commands
