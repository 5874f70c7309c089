// Update check and install through morvix-invoke with a settings file: a loopback HTTPS endpoint,
// a key made for the run, a fake installer that records its arguments.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "loopback_https.h"
#include "morvix/process.h"
#include "temp_dir.h"
#include "update_helpers.h"

namespace morvix::update {
namespace {

const std::string kTool = std::string(MORVIX_BINARY_DIR) + "/tools/morvix-invoke";

TEST(UpdateInvoke, ChecksThenInstallsAndExits) {
  const morvix::testing::TempDir tmp("invoke");
  const fs::path dir = tmp.path();
  Keys keys(dir / "keys");
  ASSERT_TRUE(keys.ok());
  testing::LoopbackHttps server;
  ASSERT_TRUE(server.ready());

  const fs::path marker = dir / "installed";
  const std::string installer = "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" + marker.string() + "'\n";
  server.serve_body("pkg", installer, std::to_string(installer.size()));
  const std::string manifest = R"({"version":"0.4.0","platforms":{"linux-x86_64":{"url":")" +
                               server.url("pkg") + R"(","signature":")" +
                               keys.sign(installer, "timestamp:1 version:0.4.0") + R"("}}})";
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
  EXPECT_TRUE(install->status.success()) << install->err;
  EXPECT_EQ(install->out, "");  // the process ends without answering
  for (int i = 0; i < 250 && !fs::exists(marker); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(slurp(marker), "--settings\n" + settings.string() + "\ninstall_update\n");
  fs::remove_all(dir);
}

}  // namespace
}  // namespace morvix::update
