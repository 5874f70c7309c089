// The loopback media server over real sockets and real files: who gets a file (the token, the
// Host, the Origin, the data-folder rule), how ranges and HEAD are answered, and that a reader
// that stalls or goes away mid-answer holds up no one and leaves nothing open.
#include "shell/media_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <random>

#include "scoped_env.h"
#include "shell_helpers.h"

namespace morvix::shell::testing {
namespace {

namespace fs = std::filesystem;

struct Answer {
  int status = 0;
  std::string head;  // the status line and the headers, as sent
  std::string body;
  std::string header(std::string_view name) const {
    std::string lower_head = head, key = "\r\n" + std::string(name) + ":";
    for (auto* s : {&lower_head, &key})
      for (char& c : *s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    auto at = lower_head.find(key);
    if (at == std::string::npos) return {};
    auto from = at + key.size(), end = head.find("\r\n", from);
    std::string v = head.substr(from, end - from);
    while (!v.empty() && v.front() == ' ') v.erase(0, 1);
    return v;
  }
};

int connect_to(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

void send_all(int fd, std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::send(fd, text.data(), text.size(), MSG_NOSIGNAL);
    if (n <= 0) return;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

// One request on its own connection, read to the server's close.
Answer request(uint16_t port, std::string_view text) {
  Answer a;
  int fd = connect_to(port);
  if (fd < 0) return a;
  send_all(fd, text);
  std::string all;
  char buf[65536];
  for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) all.append(buf, static_cast<std::size_t>(n));
  ::close(fd);
  auto end = all.find("\r\n\r\n");
  if (end == std::string::npos) return a;
  a.head = all.substr(0, end + 2);
  a.body = all.substr(end + 4);
  if (a.head.size() > 12) a.status = std::atoi(a.head.c_str() + 9);
  return a;
}

int open_fds() {
  int n = 0;
  for (auto& e : fs::directory_iterator("/proc/self/fd")) {
    (void)e;
    ++n;
  }
  return n;
}

long resident_kib() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with("VmRSS:")) return std::atol(line.c_str() + 6);
  }
  return 0;
}

class MediaServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    video = data.projects() / "1700000000" / "preview.mp4";
    fs::create_directories(video.parent_path());
    // Several of the server's pieces long, of bytes that show any shift.
    std::mt19937 rng(7);
    bytes.resize(700 * 1024 + 13);
    for (char& c : bytes) c = static_cast<char>(rng());
    std::ofstream(video, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    auto s = MediaServer::start("morvix://app");
    ASSERT_TRUE(s) << s.error().message();
    server = std::move(*s);
    auto url = server->url_of(video);
    ASSERT_TRUE(url);
    ASSERT_TRUE(url->starts_with(server->origin() + "/"));
    target = url->substr(server->origin().size());  // "/<token>/projects/1700000000/preview.mp4"
    token = target.substr(1, target.find('/', 1) - 1);
    host = "127.0.0.1:" + std::to_string(server->port());
  }

  std::string get(std::string_view method, std::string_view path, std::string_view extra = "") {
    return std::string(method) + " " + std::string(path) + " HTTP/1.1\r\nHost: " + host +
           "\r\nConnection: close\r\n" + std::string(extra) + "\r\n";
  }

  commands::testing::DataFolder data;
  fs::path video;
  std::string bytes;
  std::unique_ptr<MediaServer> server;
  std::string target, token, host;
};

TEST_F(MediaServerTest, ServesOnlyTheTokensFilesInsideTheDataFolderToItsOwnHostAndPage) {
  EXPECT_EQ(server->origin(), "http://" + host);
  EXPECT_EQ(token.size(), 64u);
  EXPECT_EQ(token.find_first_not_of("0123456789abcdef"), std::string::npos);
  commands::testing::TempDir outside;
  commands::testing::write_text(outside.path() / "secret.mp4", "secret bytes");
  fs::create_symlink(outside.path() / "secret.mp4", video.parent_path() / "link.mp4");
  fs::create_directory_symlink(outside.path(), video.parent_path() / "linkdir");
  const std::string size = std::to_string(bytes.size()), last = std::to_string(bytes.size() - 1);
  std::string wrong = token;
  wrong[40] = wrong[40] == 'a' ? 'b' : 'a';
  const std::string base = "/" + token + "/", rel = "projects/1700000000/";
  const std::string port = std::to_string(server->port());

  struct Case {
    const char* name;
    std::string request;
    int status;
    std::string content_range;
    std::string body;  // what the answer carries when it carries the file
  };
  const Case cases[] = {
      {"whole file", get("GET", target), 200, "", bytes},
      {"HEAD", get("HEAD", target), 200, "", ""},
      {"a range", get("GET", target, "Range: bytes=100-299\r\n"), 206, "bytes 100-299/" + size,
       bytes.substr(100, 200)},
      {"a range across pieces", get("GET", target, "Range: bytes=262000-530000\r\n"), 206,
       "bytes 262000-530000/" + size, bytes.substr(262000, 530001 - 262000)},
      {"open end", get("GET", target, "Range: bytes=500000-\r\n"), 206, "bytes 500000-" + last + "/" + size,
       bytes.substr(500000)},
      {"suffix", get("GET", target, "Range: bytes=-1000\r\n"), 206,
       "bytes " + std::to_string(bytes.size() - 1000) + "-" + last + "/" + size,
       bytes.substr(bytes.size() - 1000)},
      {"end past the file", get("GET", target, "Range: bytes=10-99999999\r\n"), 206,
       "bytes 10-" + last + "/" + size, bytes.substr(10)},
      {"unsatisfiable", get("GET", target, "Range: bytes=" + size + "-\r\n"), 416, "bytes */" + size, ""},
      {"our page's Origin", get("GET", target, "Origin: morvix://app\r\n"), 200, "", bytes},
      {"foreign Origin", get("GET", target, "Origin: http://evil.example\r\n"), 403, "", ""},
      {"null Origin", get("GET", target, "Origin: null\r\n"), 403, "", ""},
      {"no token", get("GET", "/" + rel + "preview.mp4"), 404, "", ""},
      {"wrong token", get("GET", "/" + wrong + "/" + rel + "preview.mp4"), 404, "", ""},
      {"token cut short", get("GET", "/" + token.substr(0, 63) + "/" + rel + "preview.mp4"), 404, "", ""},
      {"token alone", get("GET", base), 404, "", ""},
      {"root", get("GET", "/"), 404, "", ""},
      {"Host by name",
       "GET " + target + " HTTP/1.1\r\nHost: localhost:" + port + "\r\nConnection: close\r\n\r\n", 403, "",
       ""},
      {"Host of another site",
       "GET " + target + " HTTP/1.1\r\nHost: evil.example\r\nConnection: close\r\n\r\n", 403, "", ""},
      {"Host without port", "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n",
       403, "", ""},
      {"no Host", "GET " + target + " HTTP/1.0\r\n\r\n", 403, "", ""},
      {"POST", get("POST", target, "Content-Length: 0\r\n"), 405, "", ""},
      // The HTTP layer refuses escaped dot segments before the file rule sees them.
      {"escaped parents", get("GET", base + "projects%2F..%2F..%2F..%2Fetc%2Fpasswd"), 400, "", ""},
      {"parents", get("GET", base + "projects/../../../etc/passwd"), 404, "", ""},
      {"escaped parent in a name", get("GET", base + "projects%2F1700000000%2F..%2F..%2F..%2Fx"), 400, "",
       ""},
      {"absolute path", get("GET", base + "%2Fetc%2Fpasswd"), 403, "", ""},
      {"symlinked file", get("GET", base + rel + "link.mp4"), 404, "", ""},
      {"symlinked folder", get("GET", base + rel + "linkdir/secret.mp4"), 403, "", ""},
      {"missing file", get("GET", base + rel + "gone.mp4"), 404, "", ""},
      {"a folder", get("GET", base + "projects/1700000000"), 404, "", ""},
      {"broken escape", get("GET", base + "projects%2"), 400, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Answer a = request(server->port(), c.request);
    EXPECT_EQ(a.status, c.status) << a.head;
    EXPECT_EQ(a.header("Content-Range"), c.content_range);
    if (c.status == 200 || c.status == 206) {
      EXPECT_EQ(a.header("Accept-Ranges"), "bytes");
      EXPECT_EQ(a.header("Content-Type"), "video/mp4");
      EXPECT_EQ(a.header("Content-Length"),
                std::to_string(c.request.starts_with("HEAD") ? bytes.size() : c.body.size()));
      EXPECT_EQ(a.body.size(), c.body.size());
      EXPECT_TRUE(a.body == c.body) << "the bytes differ";
    } else {
      EXPECT_EQ(a.body.find("secret bytes"), std::string::npos);
      EXPECT_EQ(a.body.find(bytes.substr(0, 64)), std::string::npos) << "a refusal carried the file";
    }
    const bool ours = c.request.find("Origin: morvix://app") != std::string::npos;
    EXPECT_EQ(a.header("Access-Control-Allow-Origin"), ours ? "morvix://app" : "");
  }
}

TEST_F(MediaServerTest, ListensOnTheLoopbackOnly) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(server->port());
  // Another address of this machine's loopback net: a server bound to every address answers it.
  addr.sin_addr.s_addr = inet_addr("127.0.0.2");
  EXPECT_NE(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ::close(fd);
}

TEST_F(MediaServerTest, EachRunHasItsOwnTokenAndPort) {
  auto other = MediaServer::start("morvix://app");
  ASSERT_TRUE(other);
  auto url = (*other)->url_of(video);
  ASSERT_TRUE(url);
  EXPECT_NE((*other)->port(), server->port());
  EXPECT_EQ(url->find(token), std::string::npos);
  // This run's address means nothing to the other server.
  Answer a = request((*other)->port(),
                     "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string((*other)->port()) +
                         "\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(a.status, 404);
}

// A reader that takes nothing more, and one that hangs up mid-answer, hold up no other request;
// the server holds a piece of the file per connection, not the file; stopping it mid-answer
// closes every connection and file.
TEST_F(MediaServerTest, StalledAndVanishedReadersHoldUpNothingAndLeaveNothingOpen) {
  const fs::path big = video.parent_path() / "long.mp4";
  {
    std::ofstream out(big, std::ios::binary);
    for (int i = 0; i < 128; ++i) out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  }
  const uint64_t big_size = fs::file_size(big);
  // Counted with no server running, after the first one has made what GLib keeps for the process.
  server.reset();
  const int fds_before = open_fds();
  auto s = MediaServer::start("morvix://app");
  ASSERT_TRUE(s);
  server = std::move(*s);
  host = "127.0.0.1:" + std::to_string(server->port());
  const std::string path = server->url_of(big)->substr(server->origin().size());
  target = server->url_of(video)->substr(server->origin().size());
  const long rss_before = resident_kib();

  // Stalled: each asks for the whole long file and reads one buffer of it.
  std::vector<int> stalled;
  for (int i = 0; i < 3; ++i) {
    int fd = connect_to(server->port());
    ASSERT_GE(fd, 0);
    send_all(fd, get("GET", path));
    char buf[4096];
    ASSERT_GT(::recv(fd, buf, sizeof buf, 0), 0);
    stalled.push_back(fd);
  }
  // Vanished: reads a little and hangs up.
  for (int i = 0; i < 3; ++i) {
    int fd = connect_to(server->port());
    ASSERT_GE(fd, 0);
    send_all(fd, get("GET", path));
    char buf[4096];
    ASSERT_GT(::recv(fd, buf, sizeof buf, 0), 0);
    ::close(fd);
  }
  // Meanwhile another request is answered whole, byte for byte.
  Answer a = request(server->port(), get("GET", target));
  EXPECT_EQ(a.status, 200);
  EXPECT_TRUE(a.body == bytes);
  // The long file read through comes to its size, the head beside it.
  {
    int fd = connect_to(server->port());
    ASSERT_GE(fd, 0);
    send_all(fd, get("GET", path));
    uint64_t total = 0;
    char buf[65536];
    for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) total += static_cast<uint64_t>(n);
    ::close(fd);
    EXPECT_GT(total, big_size);
    EXPECT_LT(total, big_size + 1024);
  }
  // Four answers of a file of ~90 MiB went out or are under way: none was held whole.
  EXPECT_LT(resident_kib() - rss_before, 32 * 1024) << "resident KiB grew from " << rss_before;

  // Stopped while three answers are under way: the call returns, and every socket and file the
  // server had is closed.
  server.reset();
  for (int fd : stalled) {
    timeval limit{30, 0};  // a connection left open fails here instead of hanging the suite
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    char buf[65536];
    ssize_t n;
    while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0) {
    }
    EXPECT_LE(n, 0) << "the connection stays open";
    ::close(fd);
  }
  EXPECT_EQ(open_fds(), fds_before);
}

}  // namespace
}  // namespace morvix::shell::testing
