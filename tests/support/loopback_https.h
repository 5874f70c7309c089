// A loopback HTTPS server for download tests: `openssl s_server -HTTP` serving raw responses
// (status line, headers and body exactly as written) from a folder, with a certificate for
// 127.0.0.1 made for the run. Clients trust it through `ca_file()`, never by switching checks off.
#pragma once

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include "morvix/process.h"
#include "temp_dir.h"

namespace morvix::testing {

// Waits until `received` is above zero and has then stayed the same for half a second: a held
// body has stopped coming and the client sits in a read. False when nothing came in a minute.
inline bool wait_until_stalled(const std::atomic<uint64_t>& received) {
  using namespace std::chrono_literals;
  const auto give_up = std::chrono::steady_clock::now() + 60s;
  while (received.load() == 0) {
    if (std::chrono::steady_clock::now() > give_up) return false;
    std::this_thread::sleep_for(10ms);
  }
  for (uint64_t seen = received.load();;) {
    std::this_thread::sleep_for(500ms);
    const uint64_t now = received.load();
    if (now == seen) return true;
    seen = now;
  }
}

class LoopbackHttps {
 public:
  LoopbackHttps() {
    std::filesystem::create_directories(dir_ / "www");
    if (!make_cert("cert.pem", "key.pem") || !make_cert("other.pem", "other-key.pem")) return;
    process::SpawnOptions o;
    o.argv = {"openssl",
              "s_server",
              "-HTTP",
              "-accept",
              "127.0.0.1:0",
              "-cert",
              (dir_ / "cert.pem").string(),
              "-key",
              (dir_ / "key.pem").string()};
    o.cwd = dir_ / "www";
    o.out = process::Stdio::Pipe;
    auto child = process::Child::spawn(o);
    if (!child) return;
    child_.emplace(std::move(*child));
    // "ACCEPT 127.0.0.1:PORT" once it listens.
    std::string line;
    char c;
    while (::read(child_->stdout_fd(), &c, 1) == 1) {
      if (c != '\n') {
        line += c;
        continue;
      }
      if (line.rfind("ACCEPT ", 0) == 0) {
        port_ = std::stoi(line.substr(line.rfind(':') + 1));
        break;
      }
      line.clear();
    }
    // It logs each request; keep its output pipe empty.
    const int fd = child_->stdout_fd();
    drain_ = std::thread([fd] {
      char buf[4096];
      while (::read(fd, buf, sizeof buf) > 0) {
      }
    });
  }
  ~LoopbackHttps() {
    if (child_) child_->kill();
    if (drain_.joinable()) drain_.join();
    child_.reset();
  }

  bool ready() const { return port_ > 0; }
  std::string url(const std::string& name) const {
    return "https://127.0.0.1:" + std::to_string(port_) + "/" + name;
  }
  std::filesystem::path ca_file() const { return dir_ / "cert.pem"; }
  // "127.0.0.1:PORT", for settings that take a host.
  std::string host() const { return "127.0.0.1:" + std::to_string(port_); }
  // Serves a status line with no body (404, 500, ...).
  void serve_status(const std::string& name, const std::string& status) const {
    serve(name, "HTTP/1.1 " + status + "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
  }
  // A CA that did not sign the server's certificate.
  std::filesystem::path other_ca_file() const { return dir_ / "other.pem"; }

  // Serves `raw` byte for byte at /name.
  void serve(const std::string& name, const std::string& raw) const {
    std::filesystem::create_directories((dir_ / "www" / name).parent_path());
    std::ofstream(dir_ / "www" / name, std::ios::binary) << raw;
  }
  // A response whose first bytes are `head` and whose rest never comes while the Hold lives: the
  // server stays blocked on a pipe, sending nothing further, until release(). It serves nothing
  // else meanwhile. Bytes go out in the server's 16 KiB reads, so `head` should reach past that.
  class Hold {
   public:
    Hold(std::filesystem::path fifo, int fd) : fifo_(std::move(fifo)), fd_(fd) {}
    Hold(Hold&& o) noexcept : fifo_(std::move(o.fifo_)), fd_(std::exchange(o.fd_, -1)) {}
    Hold(const Hold&) = delete;
    Hold& operator=(const Hold&) = delete;
    ~Hold() { release(); }
    bool ok() const { return fd_ >= 0; }
    // The response ends where it stands (short of any announced length).
    void release() {
      if (fd_ < 0) return;
      ::unlink(fifo_.c_str());
      ::close(fd_);
      fd_ = -1;
    }

   private:
    std::filesystem::path fifo_;
    int fd_;
  };
  Hold hold(const std::string& name, const std::string& head) const {
    const std::filesystem::path p = dir_ / "www" / name;
    std::filesystem::create_directories(p.parent_path());
    std::filesystem::remove(p);
    if (::mkfifo(p.c_str(), 0644) != 0) return Hold(p, -1);
    // Read-write: opening does not wait for the server, and the server sees no end while it is open.
    const int fd = ::open(p.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) return Hold(p, -1);
    ::fcntl(fd, F_SETPIPE_SZ, static_cast<int>(head.size() + 4096));
    Hold h(p, fd);
    if (::write(fd, head.data(), head.size()) != static_cast<ssize_t>(head.size())) h.release();
    return h;
  }

  // A 200 response with the given Content-Length value (none when nullopt) and body. Without a
  // length the body ends when the server closes the connection.
  void serve_body(const std::string& name, const std::string& body,
                  std::optional<std::string> content_length) const {
    std::string raw = "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\n";
    if (content_length) raw += "Content-Length: " + *content_length + "\r\n";
    raw += "Connection: close\r\n\r\n" + body;
    serve(name, raw);
  }

 private:
  bool make_cert(const std::string& cert, const std::string& key) {
    process::SpawnOptions o;
    o.argv = {"openssl",
              "req",
              "-x509",
              "-newkey",
              "ec",
              "-pkeyopt",
              "ec_paramgen_curve:P-256",
              "-nodes",
              "-keyout",
              (dir_ / key).string(),
              "-out",
              (dir_ / cert).string(),
              "-days",
              "2",
              "-subj",
              "/CN=127.0.0.1",
              "-addext",
              "subjectAltName=IP:127.0.0.1,DNS:localhost"};
    auto r = process::run(o);
    return r && r->status.success();
  }

  TempDir tmp_{"https"};
  const std::filesystem::path dir_ = tmp_.path();
  std::optional<process::Child> child_;
  std::thread drain_;
  int port_ = 0;
};

}  // namespace morvix::testing
