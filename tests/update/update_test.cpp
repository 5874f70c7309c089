// The update service: version order, manifest forms, the minisign check against keys made here,
// and check/install against a loopback HTTPS server with its own CA.
#include "morvix/update.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "commands/app_state.h"
#include "loopback_https.h"
#include "morvix/common/files.h"
#include "morvix/process.h"
#include "morvix/version.h"
#include "temp_dir.h"
#include "test_transport.h"
#include "update_helpers.h"

namespace morvix::update {
namespace {

namespace fs = std::filesystem;
using commands::Answer;

class Update : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new morvix::testing::TempDir("update-suite");
    // Installer folders go to the temporary folder: a private one, so they can be counted.
    fs::create_directories(*dir_ / "tmp");
    if (const char* was = std::getenv("TMPDIR")) saved_tmpdir_ = new std::string(was);
    ::setenv("TMPDIR", (*dir_ / "tmp").c_str(), 1);
    keys_ = new Keys(*dir_ / "keys");
    other_ = new Keys(*dir_ / "other");
    server_ = new testing::LoopbackHttps();
  }
  static void TearDownTestSuite() {
    delete server_;
    delete keys_;
    delete other_;
    delete dir_;
    // Suites after this one in the same process get their own temporary folder back.
    if (saved_tmpdir_) {
      ::setenv("TMPDIR", saved_tmpdir_->c_str(), 1);
    } else {
      ::unsetenv("TMPDIR");
    }
    delete saved_tmpdir_;
    saved_tmpdir_ = nullptr;
  }
  void SetUp() override {
    ASSERT_TRUE(keys_->ok() && other_->ok()) << "minisign could not make keys";
    ASSERT_TRUE(server_->ready()) << "openssl s_server did not start";
  }

  Config config_for(std::vector<std::string> endpoints) const {
    return Config{std::move(endpoints), keys_->pubkey(), "0.3.0", "linux-x86_64", server_->ca_file()};
  }
  // Publishes `package` as version `v` (signed for `signed_v`) under manifest `name`.
  void publish(const std::string& name, const std::string& v, const std::string& package,
               const std::string& signed_v, const Keys* by = nullptr) {
    const std::string pkg_name = name + ".pkg";
    server_->serve_body(pkg_name, package, std::to_string(package.size()));
    const std::string sig = (by ? by : keys_)->sign(package, "timestamp:1 version:" + signed_v);
    const std::string manifest = R"({"version":")" + v +
                                 R"(","notes":"n","pub_date":"2026-12-01T00:00:00Z",)" +
                                 R"("platforms":{"linux-x86_64":{"url":")" + server_->url(pkg_name) +
                                 R"(","signature":")" + sig + R"("}}})";
    server_->serve_body(name, manifest, std::to_string(manifest.size()));
  }

  static morvix::testing::TempDir* dir_;
  static std::string* saved_tmpdir_;
  static Keys* keys_;
  static Keys* other_;
  static testing::LoopbackHttps* server_;
};
morvix::testing::TempDir* Update::dir_ = nullptr;
std::string* Update::saved_tmpdir_ = nullptr;
Keys* Update::keys_ = nullptr;
Keys* Update::other_ = nullptr;
testing::LoopbackHttps* Update::server_ = nullptr;

TEST(UpdateVersion, SemanticOrder) {
  struct Case {
    const char* a;
    const char* b;
    int order;
  } cases[] = {
      {"0.3.1", "0.3.0", 1},
      {"0.4.0", "0.3.9", 1},
      {"0.3.0", "0.3.0", 0},
      {"0.2.9", "0.3.0", -1},
      {"1.0.0-rc.1", "1.0.0", -1},
      {"1.0.0-alpha", "1.0.0-alpha.1", -1},
      {"1.0.0-alpha.1", "1.0.0-alpha.beta", -1},
      {"1.0.0-beta.2", "1.0.0-beta.11", -1},
      {"1.0.0-rc.1", "1.0.0-beta", 1},
      {"v1.2.3", "1.2.3", 0},
      {"1.2.3+build.5", "1.2.3", 0},
      {"10.0.0", "9.9.9", 1},
  };
  for (const auto& c : cases) {
    auto a = parse_semver(c.a), b = parse_semver(c.b);
    ASSERT_TRUE(a && b) << c.a << " " << c.b;
    EXPECT_EQ(compare(*a, *b), c.order) << c.a << " vs " << c.b;
    EXPECT_EQ(compare(*b, *a), -c.order) << c.b << " vs " << c.a;
  }
  for (const char* junk : {"", "1", "1.2", "1.2.3.4", "01.2.3", "1.2.x", "1.2.3-", "1.2.3-01", "1.2.3-a..b",
                           "1.2.3+", " 1.2.3", "1.2.-3"})
    EXPECT_FALSE(parse_semver(junk)) << junk;
}

TEST(UpdateManifest, Forms) {
  struct Case {
    const char* text;
    const char* url;  // nullptr: refused with `error`
    const char* error;
  } cases[] = {
      {R"({"version":"0.4.0","url":"https://a/top","signature":"s"})", "https://a/top", nullptr},
      {R"({"version":"0.4.0","url":"https://a/top","signature":"s",
           "platforms":{"linux-x86_64":{"url":"https://a/plat","signature":"p"}}})",
       "https://a/plat", nullptr},
      {R"({"version":"0.4.0","url":"https://a/top","signature":"s","platforms":{"windows-x86_64":{}}})",
       "https://a/top", nullptr},
      {R"({"version":"0.4.0","platforms":{"windows-x86_64":{"url":"u","signature":"s"}}})", nullptr,
       "the platform `linux-x86_64` was not found in the response `platforms` object"},
      {R"({"version":"0.4.0"})", nullptr, "Could not fetch a valid release JSON from the remote"},
      {R"({"version":"four","url":"u","signature":"s"})", nullptr,
       "Could not fetch a valid release JSON from the remote"},
      {R"({"url":"u","signature":"s"})", nullptr, "Could not fetch a valid release JSON from the remote"},
      {R"(<html>)", nullptr, "Could not fetch a valid release JSON from the remote"},
  };
  for (const auto& c : cases) {
    auto r = parse_manifest(c.text, "linux-x86_64");
    if (c.url) {
      ASSERT_TRUE(r) << c.text << ": " << r.error().message();
      EXPECT_EQ(r->url, c.url);
      EXPECT_EQ(r->version, "0.4.0");
    } else {
      ASSERT_FALSE(r) << c.text;
      EXPECT_EQ(r.error().message(), c.error);
    }
  }
}

TEST_F(Update, VerifierAcceptsOnlyTheSignedPackageAndVersion) {
  const std::string pkg = "#!/bin/sh\necho installer\n";
  auto key = parse_public_key(keys_->pubkey());
  ASSERT_TRUE(key) << key.error().message();
  const std::string good = keys_->sign(pkg, "timestamp:1 version:0.4.0");
  const std::string legacy = keys_->sign(pkg, "timestamp:1\tversion:0.4.0", true);
  const std::string foreign = other_->sign(pkg, "timestamp:1 version:0.4.0");
  const std::string unversioned = keys_->sign(pkg, "timestamp:1 file:pkg");
  const std::string older = keys_->sign(pkg, "timestamp:1 version:0.3.5");

  // The trusted comment changed after signing: its own signature fails.
  auto decoded_lines = [&](const std::string& sig_b64) {
    auto r = process::run(
        {.argv = {"sh", "-c", "printf %s \"$0\" | base64 -d", sig_b64}, .out = process::Stdio::Pipe});
    return r->out;
  };
  std::string comment_changed = decoded_lines(good);
  comment_changed.replace(comment_changed.find("version:0.4.0"), 13, "version:0.4.1");
  std::string sig_changed = decoded_lines(good);
  {
    size_t line2 = sig_changed.find('\n') + 1;
    sig_changed[line2 + 20] = sig_changed[line2 + 20] == 'A' ? 'B' : 'A';
  }

  struct Case {
    const char* name;
    std::string package;
    std::string signature;
    const char* version;
    const char* error;  // nullptr: accepted
  } cases[] = {
      {"good", pkg, good, "0.4.0", nullptr},
      {"legacy", pkg, legacy, "0.4.0", nullptr},
      {"tampered package", pkg + " ", good, "0.4.0", "signature verification failed"},
      {"tampered comment", pkg, b64(comment_changed), "0.4.1", "signature verification failed"},
      {"tampered signature", pkg, b64(sig_changed), "0.4.0", "*"},
      {"another key", pkg, foreign, "0.4.0", "the signature was made with another key"},
      {"not base64", pkg, "%%%", "0.4.0", "invalid signature"},
      {"no version", pkg, unversioned, "0.4.0",
       "The update signature names no version in its trusted comment."},
      {"older package, newer manifest", pkg, older, "0.4.0",
       "The update was signed for version 0.3.5 but the update endpoint announced version 0.4.0. The "
       "endpoint "
       "response may have been tampered with to force installing a different release."},
  };
  for (const auto& c : cases) {
    auto r = verify_package(c.package, c.signature, *key, c.version);
    if (!c.error) {
      EXPECT_TRUE(r) << c.name << ": " << r.error().message();
    } else {
      ASSERT_FALSE(r) << c.name;
      if (std::string_view(c.error) != "*") {
        EXPECT_EQ(r.error().message(), c.error) << c.name;
      }
    }
  }
  EXPECT_FALSE(parse_public_key("bm90IGEga2V5"));
  // Only a Debian package installs; an executable or a script is nothing the package manager takes.
  EXPECT_TRUE(check_package_format(make_deb(dir_->path(), "morvix", "0.4.0")));
  for (std::string_view other : {std::string_view("\x7f"
                                                  "ELF\x02"),
                                 std::string_view("#!/bin/sh"), std::string_view("MZ\x90"),
                                 std::string_view("!<arch>\ndebian-binary")})
    EXPECT_EQ(check_package_format(other).error().message(), "invalid updater binary format") << other;
  EXPECT_EQ(debian_version("0.4.0"), "0.4.0");
  EXPECT_EQ(debian_version("v1.0.0-rc.1+b7"), "1.0.0~rc.1");
}

TEST(UpdateConfig, BuiltInConfigurationIsUsable) {
  Config c = builtin_config();
  EXPECT_EQ(c.version, "0.3.0");
  EXPECT_EQ(kVersion, "0.3.0");
  EXPECT_EQ(c.target, "linux-x86_64");
  auto client = build_client(c);
  EXPECT_TRUE(client) << client.error().message();
}

TEST_F(Update, ChecksAgainstTheEndpoint) {
  publish("newer.json", "0.4.0", "#!/bin/sh\n", "0.4.0");
  publish("same.json", "0.3.0", "#!/bin/sh\n", "0.3.0");
  server_->serve("gone.json", "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
  struct Case {
    const char* name;
    std::vector<std::string> endpoints;
    fs::path ca;
    Answer check;
    Answer install;
  } cases[] = {
      {"newer", {server_->url("newer.json")}, {}, Answer::json_text(R"("0.4.0")"), {}},
      {"same version",
       {server_->url("same.json")},
       {},
       Answer::json_text("null"),
       Answer::error("没有可用的更新")},
      {"no endpoint",
       {},
       {},
       Answer::error("更新器未就绪：Updater does not have any endpoints set."),
       Answer::error("更新器未就绪：Updater does not have any endpoints set.")},
      {"http endpoint",
       {"http://127.0.0.1:1/latest.json"},
       {},
       Answer::error(
           "更新器未就绪：The configured updater endpoint must use a secure protocol like `https`."),
       Answer::error(
           "更新器未就绪：The configured updater endpoint must use a secure protocol like `https`.")},
      {"manifest 404",
       {server_->url("gone.json")},
       {},
       Answer::error("Could not fetch a valid release JSON from the remote"),
       Answer::error("Could not fetch a valid release JSON from the remote")},
      {"404 then a good mirror",
       {server_->url("gone.json"), server_->url("newer.json")},
       {},
       Answer::json_text(R"("0.4.0")"),
       {}},
  };
  for (const auto& c : cases) {
    Config cfg = config_for(c.endpoints);
    set_config(cfg);
    commands::TestTransport t;
    EXPECT_EQ(t.invoke("check_update"), c.check) << c.name;
    if (!c.install.body.empty()) {
      EXPECT_EQ(t.invoke("install_update"), c.install) << c.name;
    }
  }

  // Transport failures keep the client's own text: a closed port, a CA that did not sign.
  for (auto [url, ca] : {std::pair{std::string("https://127.0.0.1:1/latest.json"), server_->ca_file()},
                         std::pair{server_->url("newer.json"), server_->other_ca_file()}}) {
    Config cfg = config_for({url});
    cfg.ca_file = ca;
    set_config(cfg);
    commands::TestTransport t;
    Answer a = t.invoke("check_update");
    EXPECT_EQ(a.kind, Answer::Kind::Error) << url;
    EXPECT_FALSE(a.body.empty());
    EXPECT_EQ(a.body.find("Could not fetch"), std::string::npos) << a.body;
  }

  // Two checks at once are independent.
  set_config(config_for({server_->url("newer.json")}));
  commands::TestTransport t;
  std::atomic<int> answered{0};
  std::vector<Answer> answers(2);
  for (int i = 0; i < 2; ++i)
    t.invoke_async("check_update", commands::Json::object(), [&, i](Answer a) {
      answers[i] = std::move(a);
      ++answered;
    });
  for (int i = 0; i < 500 && answered < 2; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_EQ(answered, 2);
  EXPECT_EQ(answers[0], Answer::json_text(R"("0.4.0")"));
  EXPECT_EQ(answers[1], Answer::json_text(R"("0.4.0")"));
}

// Installs that must fail leave no folder and install nothing; the process keeps running.
TEST_F(Update, RefusedInstallsStartNothing) {
  const fs::path marker = *dir_ / "started";
  const std::string deb = make_deb(dir_->path(), "morvix", "0.4.0");
  ASSERT_FALSE(deb.empty());
  publish("tampered.json", "0.4.0", deb, "0.4.0");
  server_->serve_body("tampered.json.pkg", deb + "#", std::to_string(deb.size() + 1));
  // Cut off: the server says the whole length but closes after half of it.
  publish("truncated.json", "0.4.0", deb, "0.4.0");
  server_->serve("truncated.json.pkg", "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(deb.size()) +
                                           "\r\nConnection: close\r\n\r\n" + deb.substr(0, deb.size() / 2));
  publish("older.json", "0.4.0", deb, "0.3.1");
  publish("foreign.json", "0.4.0", deb, "0.4.0", other_);
  publish("exe.json", "0.4.0", "MZ not for here", "0.4.0");
  publish("script.json", "0.4.0", "#!/bin/sh\ntouch '" + marker.string() + "'\n", "0.4.0");
  // Signed for the announced version, but the package itself is an older one, or another one.
  publish("downgrade.json", "0.4.0", make_deb(dir_->path(), "morvix", "0.2.0"), "0.4.0");
  publish("stranger.json", "0.4.0", make_deb(dir_->path(), "morvix-tools", "0.4.0"), "0.4.0");
  publish("arm.json", "0.4.0", make_deb(dir_->path(), "morvix", "0.4.0", "arm64"), "0.4.0");
  publish("nopkg.json", "0.4.0", deb, "0.4.0");
  server_->serve("nopkg.json.pkg",
                 "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");

  auto update_folders = [] {
    int n = 0;
    for (const auto& e : fs::directory_iterator(fs::temp_directory_path()))
      if (e.path().filename().string().starts_with("morvix-update-")) ++n;
    return n;
  };
  ASSERT_EQ(update_folders(), 0);
  struct Case {
    const char* manifest;
    const char* error_start;
  } cases[] = {
      {"tampered.json", "下载或安装失败：signature verification failed"},
      {"truncated.json", "下载或安装失败：The download ended after "},
      {"older.json", "下载或安装失败：The update was signed for version 0.3.1 but"},
      {"foreign.json", "下载或安装失败：the signature was made with another key"},
      {"exe.json", "下载或安装失败：invalid updater binary format"},
      {"script.json", "下载或安装失败：invalid updater binary format"},
      {"downgrade.json",
       "下载或安装失败：The update package is morvix version 0.2.0 for amd64, not the announced morvix "
       "version 0.4.0 for amd64."},
      {"stranger.json", "下载或安装失败：The update package is morvix-tools version 0.4.0 for amd64"},
      {"arm.json", "下载或安装失败：The update package is morvix version 0.4.0 for arm64"},
      {"nopkg.json", "下载或安装失败：Download request failed with status: 404"},
  };
  for (const auto& c : cases) {
    Config config = config_for({server_->url(c.manifest)});
    config.installer = {"touch", marker.string()};
    set_config(config);
    commands::TestTransport t;
    Answer a = t.invoke("install_update");
    ASSERT_EQ(a.kind, Answer::Kind::Error) << c.manifest;
    EXPECT_TRUE(a.body.starts_with(c.error_start)) << a.body;
  }
  EXPECT_FALSE(fs::exists(marker));
  EXPECT_EQ(update_folders(), 0);

  // While a take records, nothing is fetched at all.
  set_config(config_for({server_->url("tampered.json")}));
  commands::TestTransport t;
  t.app()->state().recording.with([](std::shared_ptr<commands::RecordingSession>& s) {
    s = std::make_shared<commands::RecordingSession>();
  });
  EXPECT_EQ(t.invoke("install_update"), Answer::error("正在录制，请先停止录制"));
}

// A good install hands the verified package to the installer, waits for it and ends the process
// with 0, answering nothing. It runs in a child, this test program started again for this test
// alone (a fork of a process with threads is no safe place to start more); the manifest changed
// after the child's own check is the one the install takes. The installer here copies what it was
// given: the real one (apt) runs in the package install test.
TEST_F(Update, GoodInstallHandsThePackageOnAndExits) {
  constexpr const char* kChildMarker = "MORVIX_TEST_INSTALL_MARKER";
  const char* child_marker = std::getenv(kChildMarker);
  const fs::path marker = child_marker ? fs::path(child_marker) : *dir_ / "installed-package";
  const fs::path said = marker.string() + ".said";
  if (child_marker) {
    const std::string deb = make_deb(dir_->path(), "morvix", "0.4.0");
    publish("release.json", "0.3.5", make_deb(dir_->path(), "morvix", "0.3.5"), "0.3.5");
    Config config = config_for({server_->url("release.json")});
    config.installer = {"sh", "-c", "cp -- \"$1\" \"$0.tmp\" && mv -- \"$0.tmp\" \"$0\"", marker.string()};
    set_config(config);
    {
      commands::TestTransport t;
      EXPECT_EQ(t.invoke("check_update"), Answer::json_text(R"("0.3.5")"));
    }
    publish("release.json", "0.4.0", deb, "0.4.0");
    std::ofstream(marker.string() + ".served", std::ios::binary) << deb;
    commands::TestTransport t;
    Answer a = t.invoke("install_update");
    // Reached only when the install failed.
    (void)morvix::write_file_atomic(said, a.body);
    ::_exit(7);
  }

  const std::string filter = "--gtest_filter=Update.GoodInstallHandsThePackageOnAndExits";
  process::SpawnOptions o;
  o.argv = {fs::read_symlink("/proc/self/exe").string(), filter};
  o.out = process::Stdio::Pipe;
  o.err = process::Stdio::Pipe;
  o.env = {{kChildMarker, marker.string()}};
  auto child = process::Child::spawn(o);
  ASSERT_TRUE(child) << child.error().full();
  (void)child->read_stdout_all();
  auto status = child->wait();
  ASSERT_TRUE(status);
  EXPECT_EQ(status->code, 0) << morvix::read_file(said).value_or("") << child->stderr_text();
  EXPECT_FALSE(fs::exists(said));
  // The installer had finished before the process ended, with the package that was verified.
  ASSERT_TRUE(fs::exists(marker));
  EXPECT_EQ(slurp(marker), slurp(marker.string() + ".served"));
  for (const auto& e : fs::directory_iterator(fs::temp_directory_path())) {
    const std::string name = e.path().filename().string();
    EXPECT_FALSE(name.starts_with("morvix-update-") && !name.starts_with("morvix-update-suite")) << name;
  }
}

// An installer that fails leaves the program running with its reason; the helper that pkexec
// starts refuses to work for anyone but root, and refuses a package the built-in key did not sign.
TEST_F(Update, FailedInstallerAndHelperSayWhy) {
  const std::string deb = make_deb(dir_->path(), "morvix", "0.4.0");
  publish("fine.json", "0.4.0", deb, "0.4.0");
  Config config = config_for({server_->url("fine.json")});
  config.installer = {
      "sh", "-c",
      "echo 'E: Packages were downgraded and -y was used without --allow-downgrades.' >&2; exit 100"};
  set_config(config);
  commands::TestTransport t;
  EXPECT_EQ(t.invoke("install_update"),
            Answer::error("下载或安装失败：sh ended with 100: E: Packages were downgraded and -y was used "
                          "without --allow-downgrades."));

  const std::string helper = std::string(MORVIX_BINARY_DIR) + "/tools/morvix-install-update";
  const fs::path pkg = *dir_ / "helper.deb", sig = *dir_ / "helper.deb.minisig";
  std::ofstream(pkg, std::ios::binary) << deb;
  std::ofstream(sig) << keys_->sign(deb, "timestamp:1 version:0.4.0");
  auto as_root =
      process::run({.argv = {helper, pkg.string(), sig.string(), "0.4.0"}, .err = process::Stdio::Pipe});
  ASSERT_TRUE(as_root);
  EXPECT_EQ(as_root->status.code, 1);
  const std::string expected = ::geteuid() == 0 ? "the signature was made with another key\n"
                                                : "the update installer must run as root\n";
  EXPECT_EQ(as_root->err, expected);
}

}  // namespace
}  // namespace morvix::update
