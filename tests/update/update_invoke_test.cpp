// Update check and install through morvix-invoke with a settings file: a loopback HTTPS endpoint
// and a key made for the run. The settings cannot name an installer, so the install offered here is
// one the package check refuses (the real install runs in the package install test).
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "loopback_https.h"
#include "morvix/process.h"
#include "temp_dir.h"
#include "update_helpers.h"

namespace morvix::update {
namespace {

const std::string kTool = std::string(MORVIX_BINARY_DIR) + "/tools/morvix-invoke";

TEST(UpdateInvoke, ChecksThenRefusesAnotherPackage) {
  const morvix::testing::TempDir tmp("invoke");
  const fs::path dir = tmp.path();
  Keys keys(dir / "keys");
  ASSERT_TRUE(keys.ok());
  testing::LoopbackHttps server;
  ASSERT_TRUE(server.ready());

  const std::string deb = make_deb(dir, "morvix-invoke-test", "0.4.0");
  ASSERT_FALSE(deb.empty());
  server.serve_body("pkg", deb, std::to_string(deb.size()));
  const std::string manifest = R"({"version":"0.4.0","platforms":{"linux-x86_64":{"url":")" +
                               server.url("pkg") + R"(","signature":")" +
                               keys.sign(deb, "timestamp:1 version:0.4.0") + R"("}}})";
  server.serve_body("latest.json", manifest, std::to_string(manifest.size()));
  const fs::path settings = dir / "settings.json";
  std::ofstream(settings) << R"({"ca_file":")" << server.ca_file().string() << R"(","update":{"endpoints":[")"
                          << server.url("latest.json") << R"("],"pubkey":")" << keys.pubkey() << R"("}})";

  auto invoke = [&](const char* command) {
    return process::run({.argv = {kTool, "--settings", settings.string(), command},
                         .out = process::Stdio::Pipe,
                         .err = process::Stdio::Pipe,
                         .env = {{"TMPDIR", dir.string()}}});
  };
  auto check = invoke("check_update");
  ASSERT_TRUE(check);
  EXPECT_TRUE(check->status.success()) << check->err;
  EXPECT_EQ(check->out, "\"0.4.0\"\n");

  auto install = invoke("install_update");
  ASSERT_TRUE(install);
  EXPECT_EQ(install->status.code, 1) << install->err;
  EXPECT_EQ(
      install->out,
      "error: 下载或安装失败：The update package is morvix-invoke-test version 0.4.0 for amd64, not the "
      "announced morvix version 0.4.0 for amd64.\n");
  fs::remove_all(dir);
}

}  // namespace
}  // namespace morvix::update
