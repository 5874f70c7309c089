/*
 * Tests the model downloader: the URLs it offers, its temporary file name, Content-Length parsing,
 * the transfer itself and the SHA-256 checks. The Download tests share one loopback HTTPS server;
 * they register responses on it, call download_file and look at the status, the recorded progress
 * and which of the .part and final files exist. That last point separates the failures: a cancel,
 * a short body or a wrong digest removes the .part file, while a broken transfer, a write error or
 * a failed rename leaves it. Settings changed through set_sources outlive a single test, so they
 * are put back afterwards.
 */
#include "morvix/whisper/download.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "loopback_https.h"
#include "morvix/common/files.h"
#include "temp_dir.h"

namespace morvix::whisper {
namespace {

namespace fs = std::filesystem;

// Repeatable noise from a linear congruential generator that wraps at 32 bits. The top byte is
// used because the low bits of such a generator repeat after short periods. The seed is fixed, so
// a second call gives the same bytes for comparison, and a shorter pattern is a prefix of a longer
// one.
std::string pattern(size_t n) {
  std::string s(n, '\0');
  uint32_t x = 12345;
  for (char& c : s) {
    x = x * 1103515245 + 12345;
    c = static_cast<char>(x >> 24);
  }
  return s;
}

std::string slurp(const fs::path& p) {
  auto r = read_file(p);
  return r ? *r : std::string("<unreadable>");
}

TEST(ModelUrls, MirrorFirstThenServiceHost) {
  EXPECT_EQ(
      model_urls("base"),
      (std::vector<std::string>{"https://hf-mirror.com/ggerganov/whisper.cpp/resolve/main/ggml-base.bin",
                                "https://huggingface.co/ggerganov/whisper.cpp/resolve/main/ggml-base.bin"}));
  Sources s;
  s.model_mirror_host = "m.example";
  s.model_host = "h.example";
  s.model_owner = "o";
  // Kept so that the settings can be put back below. The check in between is an EXPECT, which does
  // not return on failure, so the restore is still reached.
  const Sources saved = sources();
  set_sources(s);
  EXPECT_EQ(model_urls("tiny"),
            (std::vector<std::string>{"https://m.example/o/whisper.cpp/resolve/main/ggml-tiny.bin",
                                      "https://h.example/o/whisper.cpp/resolve/main/ggml-tiny.bin"}));
  set_sources(saved);
}

// Only the last extension is replaced, and the leading dot of a hidden file does not start one.
// Destinations that differ only in their extension therefore share a temporary file: a.bin and
// a.zip both give a.part.
TEST(TempPath, ExtensionReplacedByPart) {
  const std::pair<const char*, const char*> cases[] = {
      {"/d/whisper-bin.zip", "/d/whisper-bin.part"},
      {"/d/ggml-base.bin", "/d/ggml-base.part"},
      {"/d/noext", "/d/noext.part"},
      {"/d/a.tar.gz", "/d/a.tar.part"},
      {"/d/.hidden", "/d/.hidden.part"},
      {"rel.bin", "rel.part"},
  };
  for (const auto& [dest, tmp] : cases) EXPECT_EQ(temp_path_for(dest), fs::path(tmp)) << dest;
}

// The largest accepted value is 2^64 - 1; one more gives 0 instead of wrapping. Since malformed
// text also gives 0, a caller cannot tell it from a real length of zero.
TEST(ContentLength, DecimalWithOptionalPlusElseZero) {
  const std::pair<const char*, uint64_t> cases[] = {
      {"1000000", 1000000},
      {"+42", 42},
      {"0", 0},
      {"007", 7},
      {"18446744073709551615", UINT64_MAX},
      {"18446744073709551616", 0},  // too large for 64 bits
      {"", 0},
      {"+", 0},
      {"++1", 0},
      {"-1", 0},
      {" 1", 0},
      {"1 ", 0},
      {"12abc", 0},
      {"abc", 0},
      {"0x10", 0},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(parse_content_length(text), want) << '"' << text << '"';
}

class Download : public ::testing::Test {
 protected:
  // Runs once for the suite, so the server is started a single time. The sources are copied here,
  // before trust() first changes them.
  static void SetUpTestSuite() {
    server_ = new testing::LoopbackHttps();
    saved_ = new Sources(sources());
  }
  static void TearDownTestSuite() {
    delete server_;
    set_sources(*saved_);
    delete saved_;
  }
  // GTEST_FAIL returns from SetUp, and the test body is then skipped. Setting the CA file anew for
  // each test matters because FailedRequestsCreateNoFile ends with the other CA in place.
  void SetUp() override {
    if (!server_->ready()) GTEST_FAIL() << "openssl s_server did not start";
    trust(server_->ca_file());
  }
  // Starts from the saved sources rather than the current ones, so only the CA file differs from
  // the defaults and repeated calls do not build on each other.
  static void trust(const fs::path& ca) {
    Sources s = *saved_;
    s.ca_file = ca;
    set_sources(s);
  }

  struct Run {
    Status status;
    std::vector<std::pair<uint64_t, uint64_t>> progress;
  };
  // Downloads without a digest and records each progress call as a pair of bytes so far and
  // announced total. An empty list thus means that no progress was reported.
  Run run(const std::string& url, const fs::path& dest, const std::atomic<bool>* cancel = nullptr) {
    Run r;
    r.status = download_file(
        url, dest, [&](uint64_t got, uint64_t total) { r.progress.emplace_back(got, total); }, cancel);
    return r;
  }

  // Static because SetUpTestSuite and TearDownTestSuite run without a fixture object; the tests
  // reach the same server through these pointers.
  static testing::LoopbackHttps* server_;
  static Sources* saved_;
  morvix::testing::TempDir tmp_{"download"};
  const fs::path dir_ = tmp_.path();
};
testing::LoopbackHttps* Download::server_ = nullptr;
Sources* Download::saved_ = nullptr;

TEST_F(Download, StreamsBodyIntoPlaceWithProgress) {
  const std::string body = pattern(700000);
  server_->serve_body("full.bin", body, std::to_string(body.size()));
  // The temporary name derived from this is ggml-base.part. Without emptying that file, 200000 of
  // its 900000 old bytes would remain behind the 700000 new ones.
  const fs::path dest = dir_ / "ggml-base.bin";
  // A stale temporary file longer than the body is emptied, and an old destination replaced.
  std::ofstream(dir_ / "ggml-base.part") << pattern(900000);
  std::ofstream(dest) << "old model";

  Run r = run(server_->url("full.bin"), dest);
  ASSERT_TRUE(r.status) << r.status.error().full();
  EXPECT_EQ(slurp(dest), body);
  EXPECT_FALSE(fs::exists(dir_ / "ggml-base.part"));
  ASSERT_FALSE(r.progress.empty());
  // Progress is cumulative: each call must grow by 1 to 131072 bytes, so 700000 bytes need at
  // least six calls. The last one must reach the full size.
  uint64_t last = 0;
  for (const auto& [got, total] : r.progress) {
    EXPECT_GT(got, last);
    EXPECT_LE(got - last, 131072u);
    EXPECT_EQ(total, body.size());
    last = got;
  }
  EXPECT_EQ(last, body.size());
}

// A reader slower than the network: the transfer is held back while unread bytes pile up and
// resumed after, and not a byte is lost or repeated.
TEST_F(Download, SlowReaderGetsEveryByteOnce) {
  const std::string body = pattern(3000000);
  server_->serve_body("slow.bin", body, std::to_string(body.size()));
  const fs::path dest = dir_ / "slow.bin";
  Status s = download_file(
      server_->url("slow.bin"), dest,
      // The reader's own pace: slower than the loopback network.
      [](uint64_t, uint64_t) { std::this_thread::sleep_for(std::chrono::milliseconds(2)); }, nullptr);
  ASSERT_TRUE(s) << s.error().full();
  // Compared inside EXPECT_TRUE so that a failure does not print two strings of 3 MB.
  EXPECT_TRUE(slurp(dest) == body);
}

// A short body never takes the destination's name: the installer would count it as installed.
TEST_F(Download, OnlyTheWholeAnnouncedLengthIsAccepted) {
  struct Case {
    size_t body;
    bool ok;
  };
  // The server announces 1000000 bytes in all three cases, so even a single missing byte must be
  // refused.
  for (const Case c : {Case{1000000, true}, Case{999999, false}, Case{995903, false}}) {
    SCOPED_TRACE(c.body);
    const std::string name = "short" + std::to_string(c.body);
    server_->serve_body(name, pattern(c.body), "1000000");
    const fs::path dest = dir_ / (name + ".bin");
    Run r = run(server_->url(name), dest);
    // Holds for both outcomes: success renames the temporary file, and a short body deletes it.
    EXPECT_FALSE(fs::exists(dir_ / (name + ".part")));
    if (c.ok) {
      ASSERT_TRUE(r.status) << r.status.error().full();
      EXPECT_EQ(slurp(dest), pattern(c.body));
    } else {
      ASSERT_FALSE(r.status);
      EXPECT_EQ(r.status.error().message(), "下载不完整（" + std::to_string(c.body) + "/1000000 字节）");
      EXPECT_EQ(r.status.error().cause(), nullptr);
      EXPECT_FALSE(fs::exists(dest));
    }
    // The last report shows the bytes that really came against the announced total, also when the
    // download is refused.
    EXPECT_EQ(r.progress.back(), std::make_pair(uint64_t{c.body}, uint64_t{1000000}));
  }
}

// The first digest is the SHA-256 of abc, the second that of empty input, so the second is well
// formed and fails only by comparison.
TEST_F(Download, GivenDigestIsCheckedBeforeTheRename) {
  server_->serve_body("abc.bin", "abc", "3");
  const std::string abc = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
  const fs::path dest = dir_ / "ggml-base.bin";
  // An empty callback and a null cancel pointer are both allowed.
  Status ok = download_file(server_->url("abc.bin"), dest, {}, nullptr, abc);
  ASSERT_TRUE(ok) << ok.error().full();
  EXPECT_EQ(slurp(dest), "abc");

  // Removed so that the later check for an absent destination speaks about the second download
  // alone.
  fs::remove(dest);
  const std::string other = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
  Status bad = download_file(server_->url("abc.bin"), dest, {}, nullptr, other);
  ASSERT_FALSE(bad);
  // The message names the .part file because the digest is checked under that name, before the
  // rename; the file is then deleted.
  EXPECT_EQ(bad.error().message(), "组件包校验失败：" + (dir_ / "ggml-base.part").string());
  EXPECT_FALSE(fs::exists(dest));
  EXPECT_FALSE(fs::exists(dir_ / "ggml-base.part"));
}

TEST_F(Download, UnannouncedLengthReportsZeroTotalAndAcceptsAnyBody) {
  for (size_t size : {size_t{0}, size_t{1}, size_t{300000}}) {
    SCOPED_TRACE(size);
    const std::string name = "nolen" + std::to_string(size);
    server_->serve_body(name, pattern(size), std::nullopt);
    const fs::path dest = dir_ / (name + ".bin");
    Run r = run(server_->url(name), dest);
    ASSERT_TRUE(r.status) << r.status.error().full();
    EXPECT_EQ(slurp(dest), pattern(size));
    // A body of zero bytes gives no progress call, yet still ends in success with an empty file in
    // place.
    EXPECT_EQ(r.progress.empty(), size == 0);
    for (const auto& p : r.progress) EXPECT_EQ(p.second, 0u);
  }
}

TEST_F(Download, RedirectsAreFollowedOverHttpsOnly) {
  server_->serve_body("target.bin", "redirected body", "15");
  server_->serve("to-https", "HTTP/1.1 302 Found\r\nLocation: " + server_->url("target.bin") +
                                 "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
  // The file on disk is named after the given destination, not after either address.
  Run r = run(server_->url("to-https"), dir_ / "r.bin");
  ASSERT_TRUE(r.status) << r.status.error().full();
  EXPECT_EQ(slurp(dir_ / "r.bin"), "redirected body");
}

// Every way the request itself can fail: the message names the address, the client's error is
// kept as the cause, and no file is created.
TEST_F(Download, FailedRequestsCreateNoFile) {
  server_->serve("missing",
                 "HTTP/1.1 404 Not Found\r\nContent-Length: 9\r\nConnection: close\r\n\r\nnot found");
  server_->serve("server-error", "HTTP/1.1 500 Oops\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
  // Swaps the five letters of https for http and leaves the rest of the address alone.
  std::string plain = server_->url("target.bin");
  plain.replace(0, 5, "http");
  server_->serve("to-http", "HTTP/1.1 302 Found\r\nLocation: " + plain + "\r\nContent-Length: 0\r\n\r\n");
  server_->serve_body("target.bin", "x", "1");
  struct Case {
    const char* what;
    std::string url;
    bool untrusted;
  };
  // The last case asks for an address that is served properly and changes only the trusted CA, so
  // the certificate is what makes it fail.
  const Case cases[] = {
      {"status 404", server_->url("missing"), false},
      {"status 500", server_->url("server-error"), false},
      {"plain http address", plain, false},
      {"redirect to plain http", server_->url("to-http"), false},
      {"certificate not trusted", server_->url("target.bin"), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    trust(c.untrusted ? server_->other_ca_file() : server_->ca_file());
    Run r = run(c.url, dir_ / "f.bin");
    ASSERT_FALSE(r.status);
    // After a redirect the message still names the address that was asked for, not the one the
    // server pointed to.
    EXPECT_EQ(r.status.error().message(), "下载失败：" + c.url);
    EXPECT_NE(r.status.error().cause(), nullptr);
    EXPECT_TRUE(r.progress.empty());
    EXPECT_FALSE(fs::exists(dir_ / "f.part"));
    EXPECT_FALSE(fs::exists(dir_ / "f.bin"));
  }
}

TEST_F(Download, CancelSetBeforeStartDeletesTheTemporaryFileBeforeAnyRead) {
  server_->serve_body("c.bin", pattern(1000), "1000");
  // Without this file the check for an absent c.part would also pass if the cancel never cleaned
  // up.
  std::ofstream(dir_ / "c.part") << "left from an earlier try";
  std::atomic<bool> cancel{true};
  Run r = run(server_->url("c.bin"), dir_ / "c.bin", &cancel);
  ASSERT_FALSE(r.status);
  EXPECT_EQ(r.status.error().message(), "已取消");
  EXPECT_TRUE(r.progress.empty());
  EXPECT_FALSE(fs::exists(dir_ / "c.part"));
  EXPECT_FALSE(fs::exists(dir_ / "c.bin"));
}

TEST_F(Download, CancelDuringTheBodyStopsAtTheNextRead) {
  const std::string body = pattern(2000000);
  server_->serve_body("big.bin", body, std::to_string(body.size()));
  std::atomic<bool> cancel{false};
  int calls = 0;
  Status s = download_file(
      server_->url("big.bin"), dir_ / "big.bin",
      [&](uint64_t, uint64_t) {
        ++calls;
        cancel.store(true);
      },
      &cancel);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "已取消");
  // The flag set in the first callback is seen before a second one. With at most 131072 bytes per
  // call, the whole body would have taken at least 16.
  EXPECT_EQ(calls, 1);
  EXPECT_FALSE(fs::exists(dir_ / "big.part"));
  EXPECT_FALSE(fs::exists(dir_ / "big.bin"));
}

// A server that stops sending mid-body: the cancel ends the download at once, not at the client's
// minute-long stall limit, and the partial file goes.
TEST_F(Download, CancelEndsADownloadWhoseServerStalls) {
  // Announces 1000000 bytes but supplies only 40000, so the download is left waiting in the middle
  // of the body.
  auto held =
      server_->hold("stall.bin", "HTTP/1.1 200 OK\r\nContent-Length: 1000000\r\nConnection: close\r\n\r\n" +
                                     pattern(40000));
  ASSERT_TRUE(held.ok());
  std::atomic<bool> cancel{false};
  // Atomic because the progress callback stores it while this thread watches it for the point
  // where it stops growing.
  std::atomic<uint64_t> received{0};
  // The result travels through a promise because a future can be waited for with a time limit,
  // which join() cannot.
  std::promise<Status> ended;
  std::future<Status> result = ended.get_future();
  std::thread job([&] {
    ended.set_value(download_file(
        server_->url("stall.bin"), dir_ / "stall.bin", [&](uint64_t got, uint64_t) { received.store(got); },
        &cancel));
  });
  const bool stalled = testing::wait_until_stalled(received);
  cancel.store(true);
  // Generous: the stall limit is 60 s.
  const bool in_time = result.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
  // Release and join come before the assertions. An ASSERT that returned with the thread still
  // joinable would end the whole program, and releasing the server lets the download finish even
  // if the cancel had no effect.
  held.release();
  job.join();
  ASSERT_TRUE(stalled);
  ASSERT_TRUE(in_time) << "the cancel waited for the server";
  Status s = result.get();
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "已取消");
  EXPECT_FALSE(fs::exists(dir_ / "stall.part"));
  EXPECT_FALSE(fs::exists(dir_ / "stall.bin"));
}

TEST_F(Download, BrokenBodyIsAnInterruptionThatKeepsTheTemporaryFile) {
  // A chunked body whose second chunk header is not hexadecimal.
  const std::string first = pattern(65536);
  server_->serve("broken",
                 "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n10000\r\n" + first + "\r\nzz\r\n");
  // A chunked body cut off: without an announced length nothing can show it ended early.
  server_->serve("cut",
                 "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n10000\r\n" +
                     first.substr(0, 40000));
  for (const char* name : {"broken", "cut"}) {
    SCOPED_TRACE(name);
    Run r = run(server_->url(name), dir_ / (std::string(name) + ".bin"));
    ASSERT_FALSE(r.status);
    EXPECT_EQ(r.status.error().message(), "下载中断");
    EXPECT_NE(r.status.error().cause(), nullptr);
    // Unlike a body shorter than its Content-Length, an interrupted transfer leaves its temporary
    // file behind.
    EXPECT_TRUE(fs::exists(dir_ / (std::string(name) + ".part")));
    EXPECT_FALSE(fs::exists(dir_ / (std::string(name) + ".bin")));
  }
}

TEST_F(Download, TemporaryFileThatCannotBeCreated) {
  server_->serve_body("t.bin", "abc", "3");
  // A folder name that is not UTF-8 appears with U+FFFD in the message.
  const fs::path dest = dir_ / "missing\xff" / "t.bin";
  Run r = run(server_->url("t.bin"), dest);
  ASSERT_FALSE(r.status);
  // EF BF BD is U+FFFD in UTF-8. Only the message text is changed this way; the path itself keeps
  // its raw byte.
  EXPECT_EQ(r.status.error().message(), "创建临时文件失败：" + dir_.string() + "/missing\xEF\xBF\xBD/t.part");
  ASSERT_NE(r.status.error().cause(), nullptr);
  EXPECT_EQ(r.status.error().cause()->message(), Error::from_errno(ENOENT).message());
}

TEST_F(Download, RenameFailureKeepsTheTemporaryFile) {
  server_->serve_body("n.bin", "complete", "8");
  const fs::path dest = dir_ / "n.bin";
  fs::create_directories(dest / "occupied");  // a non-empty folder cannot be replaced by a file
  Run r = run(server_->url("n.bin"), dest);
  ASSERT_FALSE(r.status);
  EXPECT_EQ(r.status.error().message(), "落盘失败：" + dest.string());
  EXPECT_NE(r.status.error().cause(), nullptr);
  // The body arrived whole and only the rename failed, so the complete data can still be found
  // under the temporary name.
  EXPECT_EQ(slurp(dir_ / "n.part"), "complete");
}

TEST_F(Download, WriteErrorIsTheSystemErrorItself) {
  const std::string body = pattern(400000);
  server_->serve_body("w.bin", body, std::to_string(body.size()));
  // A file size limit makes the write fail with EFBIG (its signal ignored) part way through.
  struct sigaction ignore {
  }, old{};
  // By default SIGXFSZ ends the process. Ignored, it lets the write return EFBIG, which the
  // downloader can report.
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(::sigaction(SIGXFSZ, &ignore, &old), 0);
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
  rlimit small = saved;
  // Only the soft limit is lowered; the hard limit stays, so the old value can be set again
  // without privileges. At 100000 bytes it stops the 400000-byte body part way.
  small.rlim_cur = 100000;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  // The limit and the signal action are put back straight after this call, before the first check
  // that can return, so a failure does not leave later file writes limited.
  Run r = run(server_->url("w.bin"), dir_ / "w.bin");
  ::setrlimit(RLIMIT_FSIZE, &saved);
  ::sigaction(SIGXFSZ, &old, nullptr);
  ASSERT_FALSE(r.status);
  // The error comes through unwrapped: its own message is the system text and it has no cause,
  // unlike the failed creation of the temporary file, which keeps the system error as its cause.
  EXPECT_EQ(r.status.error().message(), Error::from_errno(EFBIG).message());
  EXPECT_EQ(r.status.error().cause(), nullptr);
  EXPECT_TRUE(fs::exists(dir_ / "w.part"));
  EXPECT_FALSE(fs::exists(dir_ / "w.bin"));
}

// Kept apart from Download because hashing files needs no server.
class Digest : public ::testing::Test {
 protected:
  morvix::testing::TempDir tmp_{"digest"};
  const fs::path dir_ = tmp_.path();
};

TEST_F(Digest, KnownVectorsAndChecks) {
  const fs::path abc = dir_ / "abc";
  std::ofstream(abc) << "abc";
  const fs::path empty = dir_ / "empty";
  std::ofstream(empty) << "";
  EXPECT_EQ(file_sha256(abc).value(), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(file_sha256(empty).value(), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");

  EXPECT_TRUE(check_sha256(abc, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"));
  // Upper-case digits are accepted, so the comparison does not depend on letter case.
  EXPECT_TRUE(check_sha256(abc, "BA7816BF8F01CFEA414140DE5DAE2223B00361A396177A9CB410FF61F20015AD"));

  auto mismatch = check_sha256(empty, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  ASSERT_FALSE(mismatch);
  EXPECT_EQ(mismatch.error().message(), "组件包校验失败：" + empty.string());

  // A digest that is not 64 hexadecimal digits never lets an archive through.
  for (const char* bad :
       {"", "ba7816bf", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad00",
        "za7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"}) {
    // The file is readable, so the refusal comes from the digest's form: 8 digits, 66 digits, or
    // 64 characters that begin with a z. The message differs from that of a mismatch.
    auto r = check_sha256(abc, bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().message(), "组件包校验值未配置");
  }

  auto unreadable =
      check_sha256(dir_ / "none", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // The digest is well formed here, so the failure comes from reading the file and has a third
  // message of its own.
  ASSERT_FALSE(unreadable);
  EXPECT_EQ(unreadable.error().message(), "读取组件包失败：" + (dir_ / "none").string());
}

}  // namespace
}  // namespace morvix::whisper
