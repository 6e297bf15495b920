// The executable serving for real: it answers on its port and stops cleanly on SIGTERM.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <mutex>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>

#include <boost/json.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "e2e/process.hpp"
#include "support/free_port.hpp"
#include "relay_token/mini_server.hpp"

namespace corvane::e2e {
namespace {

using namespace std::chrono_literals;

using testing::freePort;

// One GET on loopback, with `extra` header lines (each ending in CRLF); the raw answer, or ""
// when nothing answers. HTTP/1.0 asks for a body that simply runs to the end of the connection.
std::string get(int port, const std::string& path, const std::string& extra = "", const char* version = "1.1") {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return "";
  }
  std::string req = "GET " + path + " HTTP/" + version + "\r\nHost: 127.0.0.1\r\nConnection: close\r\n" + extra + "\r\n";
  EXPECT_EQ(::write(fd, req.data(), req.size()), static_cast<ssize_t>(req.size()));
  std::string out;
  char buf[4096];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
  ::close(fd);
  return out;
}

// Gives an empty string when the file cannot be opened, so it can be used freely in failure
// messages.
std::string slurp(const std::filesystem::path& p) {
  std::ifstream f(p);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// Starts corvane on relay.json in `dir`, its output going to `out`; returns the pid.
pid_t spawn(const TempDir& dir, const std::filesystem::path& out) {
  // A failed fork returns -1 to the caller, which is why the tests assert that the pid is
  // positive.
  pid_t pid = ::fork();
  if (pid == 0) {
    // Opened before the chdir, so a relative path would still refer to the test's own directory.
    // Standard output and standard error share this one descriptor and hence one file offset, so
    // neither overwrites the other.
    int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(fd, 1);
    ::dup2(fd, 2);
    if (::chdir(dir.path().c_str()) != 0) ::_exit(127);
    const std::string bin = CorvaneBinary().string();
    ::execl(bin.c_str(), bin.c_str(), "relay.json", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  return pid;
}

// The exit status, or -1 when corvane had not ended within `limit` (it is killed then).
int waitExit(pid_t pid, std::chrono::seconds limit) {
  int status = 0;
  for (auto until = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < until;) {
    // Death by a signal also gives -1, so a test that expects 0 or 1 fails for a crash as well as
    // for a timeout.
    if (::waitpid(pid, &status, WNOHANG) == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    std::this_thread::sleep_for(20ms);
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, &status, 0);
  return -1;
}

int threadsNamed(pid_t pid, const std::string& name) {
  int n = 0;
  std::error_code ec;
  for (std::filesystem::directory_iterator it(fmt::format("/proc/{}/task", pid), ec), end; !ec && it != end;
       it.increment(ec)) {
    if (slurp(it->path() / "comm") == name + "\n") ++n;
  }
  return n;
}

TEST(Serve, AnswersHealthThenStopsCleanlyOnSigterm) {
  TempDir dir;
  const int port = freePort();
  dir.Write("relay.json", fmt::format(R"({{"port": {}, "host": "127.0.0.1",
      "relay": {{"url": "http://127.0.0.1:9", "fixedtoken": "static-token-value"}}}})", port));
  const std::filesystem::path out = dir.path() / "out.log";

  const pid_t pid = spawn(dir, out);
  ASSERT_GT(pid, 0);

  std::string health;
  for (auto until = std::chrono::steady_clock::now() + 60s; std::chrono::steady_clock::now() < until;) {
    health = get(port, "/healthz");
    if (!health.empty()) break;
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_NE(health.find("HTTP/1.1 200"), std::string::npos) << health;
  EXPECT_NE(health.find(R"({"status":"ok"})"), std::string::npos) << health;
  EXPECT_NE(get(port, "/readyz").find(R"({"status":"ready","token":{"state":"fixed"}})"), std::string::npos);
  // The allocator the executable was linked with is the one that serves it, and reports itself.
  const std::string metrics = get(port, "/metrics");
  EXPECT_NE(metrics.find(R"(cxx_info{allocator=")" CORVANE_EXPECT_ALLOCATOR " "), std::string::npos) << metrics;
  EXPECT_NE(metrics.find("\ncxx_malloc_system_bytes "), std::string::npos) << metrics;

  // Made at start-up, so that a process that cannot have it refuses to start.
  EXPECT_EQ(threadsNamed(pid, "corvane-timer"), 1);

  ASSERT_EQ(::kill(pid, SIGTERM), 0);
  EXPECT_EQ(waitExit(pid, 60s), 0) << slurp(out);
  const std::string log = slurp(out);
  for (const char* line : {"msg=\"Relay server listening\"", "msg=\"Draining in-flight requests\"",
                           "msg=\"Server stopped\""}) {
    EXPECT_NE(log.find(line), std::string::npos) << line << " missing from:\n" << log;
  }
  // The fixed token never reaches a log line in the clear.
  EXPECT_EQ(log.find("static-token-value"), std::string::npos) << log;
}

// A log reader that goes away (a pipe into `head`, a log shipper restarting) costs the log
// lines, not the process.
TEST(Serve, KeepsRelayingAfterTheReaderOfItsLogHasGone) {
  testing::MiniServer upstream([](const testing::MiniRequest&) { return testing::MiniReply{200, "upstream-ok", "text/plain"}; });
  TempDir dir;
  const int port = freePort();
  dir.Write("relay.json", fmt::format(R"({{"port": {}, "host": "127.0.0.1",
      "relay": {{"url": "{}", "fixedtoken": "static-token-value"}}}})", port, upstream.url("/")));
  int logPipe[2];
  ASSERT_EQ(::pipe2(logPipe, O_CLOEXEC), 0);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(logPipe[1], 1);
    ::dup2(logPipe[1], 2);
    if (::chdir(dir.path().c_str()) != 0) ::_exit(127);
    const std::string bin = CorvaneBinary().string();
    ::execl(bin.c_str(), bin.c_str(), "relay.json", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ASSERT_GT(pid, 0);
  ::close(logPipe[1]);
  std::string answer;
  for (auto until = std::chrono::steady_clock::now() + 60s; answer.empty() && std::chrono::steady_clock::now() < until;) {
    answer = get(port, "/before");
    if (answer.empty()) std::this_thread::sleep_for(50ms);
  }
  ASSERT_NE(answer.find("upstream-ok"), std::string::npos) << answer;
  ::close(logPipe[0]);

  // Each relayed request writes an access-log line into the pipe nobody reads any more.
  for (int i = 0; i < 3; ++i) {
    answer = get(port, "/after");
    EXPECT_NE(answer.find("upstream-ok"), std::string::npos) << i << ": " << answer;
  }
  ASSERT_EQ(::kill(pid, SIGTERM), 0);
  EXPECT_EQ(waitExit(pid, 60s), 0);
}

// Builds a client_credentials configuration between two local servers. After formatting, the
// header value reads Bearer ${ACCESSTOKEN}, which corvane itself fills in. Both servers must
// outlive the child that uses this file.
std::string loginConfig(int port, const testing::MiniServer& idp, const testing::MiniServer& upstream) {
  return fmt::format(R"({{"port": {}, "host": "127.0.0.1",
      "relay": {{"url": "{}", "headers": {{"Authorization": "Bearer ${{ACCESSTOKEN}}"}}}},
      "login": {{"grant_type": "client_credentials", "url": "{}", "client_id": "cid",
                 "client_secret": "e2e-client-secret", "retry_attempts": 1}}}})",
                     port, upstream.url("/"), idp.url("/token"));
}

TEST(Serve, ObtainsItsTokenFromTheIdentityProviderOrRefusesToStart) {
  // Echoes the Authorization header it receives as the body, so the client's answer reveals which
  // token corvane attached. A request without the header gets an empty body.
  testing::MiniServer upstream([](const testing::MiniRequest& r) {
    auto it = r.headers.find("authorization");
    return testing::MiniReply{200, it == r.headers.end() ? "" : it->second, "text/plain"};
  });

  {
    SCOPED_TRACE("the identity provider issues a token");
    testing::MiniServer idp([](const testing::MiniRequest&) {
      return testing::MiniReply{200, R"({"access_token":"e2e-access-token","expires_in":3600})"};
    });
    TempDir dir;
    const int port = freePort();
    dir.Write("relay.json", loginConfig(port, idp, upstream));
    const auto out = dir.path() / "out.log";
    const pid_t pid = spawn(dir, out);
    ASSERT_GT(pid, 0);
    std::string answer;
    for (auto until = std::chrono::steady_clock::now() + 60s; std::chrono::steady_clock::now() < until;) {
      // The loop stops at the first answer of any kind, and that answer must already carry the
      // token. Accepting requests before the login is done would therefore fail the checks below.
      answer = get(port, "/anything");
      if (!answer.empty()) break;
      std::this_thread::sleep_for(50ms);
    }
    EXPECT_NE(answer.find("HTTP/1.1 200"), std::string::npos) << answer;
    EXPECT_NE(answer.find("Bearer e2e-access-token"), std::string::npos) << answer;
    ASSERT_EQ(::kill(pid, SIGTERM), 0);
    EXPECT_EQ(waitExit(pid, 60s), 0) << slurp(out);
    const std::string log = slurp(out);
    EXPECT_NE(log.find("msg=\"Initial access token obtained\""), std::string::npos) << log;
    // The token was relayed and the secret was sent to the identity provider, yet neither may
    // appear in the log.
    EXPECT_EQ(log.find("e2e-access-token"), std::string::npos) << log;
    EXPECT_EQ(log.find("e2e-client-secret"), std::string::npos) << log;
  }
  {
    SCOPED_TRACE("the identity provider rejects the client");
    testing::MiniServer idp([](const testing::MiniRequest&) {
      return testing::MiniReply{401, R"({"error":"invalid_client"})"};
    });
    TempDir dir;
    // The port is not kept, because this block sends corvane no request and only waits for it to
    // exit.
    dir.Write("relay.json", loginConfig(freePort(), idp, upstream));
    const auto out = dir.path() / "out.log";
    const pid_t pid = spawn(dir, out);
    ASSERT_GT(pid, 0);
    // Status 1 tells a refusal to start from a failed exec, which gives 127, and from a timeout,
    // which gives -1.
    EXPECT_EQ(waitExit(pid, 60s), 1) << slurp(out);
    const std::string log = slurp(out);
    EXPECT_NE(log.find("level=ERROR msg=\"Relay stopped\""), std::string::npos) << log;
    EXPECT_NE(log.find("failed to get initial valid token: both refresh and login failed: login failed: token "
                       "endpoint returned 401 Unauthorized: invalid_client"),
              std::string::npos)
        << log;
    // With retry_attempts set to 1 in loginConfig, the rejected login must not be sent a second
    // time.
    EXPECT_EQ(idp.count(), 1);
  }
}

// A scrape by a real Prometheus server: with native histograms on it asks for the
// protocol-buffer exposition, and what it stores must be what the relay counted. A recorder
// between the two keeps the Accept header Prometheus sent and the Content-Type it got back.
TEST(Serve, PrometheusScrapesTheProtocolBufferExposition) {
  if (std::system("command -v prometheus > /dev/null 2>&1") != 0) {
    GTEST_SKIP() << "prometheus is not installed (Debian package \"prometheus\")";
  }
  testing::MiniServer upstream([](const testing::MiniRequest&) { return testing::MiniReply{200, "ok", "text/plain"}; });
  TempDir dir;
  // Both servers take ports that were free a moment before; on a busy machine another process
  // may take one first, and the server then exits at once: such a start is tried again.
  auto start = [](const std::function<pid_t()>& launch, const std::function<bool()>& ready) -> pid_t {
    for (int attempt = 0; attempt < 3; ++attempt) {
      const pid_t pid = launch();
      if (pid <= 0) return pid;
      bool exited = false;
      for (auto until = std::chrono::steady_clock::now() + 60s; !exited && std::chrono::steady_clock::now() < until;) {
        if (ready()) return pid;
        int status = 0;
        exited = ::waitpid(pid, &status, WNOHANG) == pid;
        if (!exited) std::this_thread::sleep_for(50ms);
      }
      if (!exited) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
      }
    }
    return -1;
  };
  int port = 0;
  std::string relayed;
  const pid_t pid = start(
      [&] {
        port = freePort();
        dir.Write("relay.json", fmt::format(R"({{"port": {}, "host": "127.0.0.1",
            "relay": {{"url": "{}", "fixedtoken": "static-token-value"}}}})", port, upstream.url("/")));
        return spawn(dir, dir.path() / "out.log");
      },
      [&] { return !(relayed = get(port, "/thing")).empty(); });
  ASSERT_GT(pid, 0) << slurp(dir.path() / "out.log");
  ASSERT_NE(relayed.find("HTTP/1.1 200"), std::string::npos) << relayed;

  std::mutex mu;
  std::string accept;
  std::string contentType;
  testing::MiniServer recorder([&](const testing::MiniRequest& r) {
    const auto it = r.headers.find("accept");
    const std::string asked = it == r.headers.end() ? "" : it->second;
    const std::string answer = get(port, "/metrics", "Accept: " + asked + "\r\n", "1.0");
    const std::size_t end = answer.find("\r\n\r\n");
    std::string type;
    if (const std::size_t at = answer.find("\r\nContent-Type: "); at != std::string::npos && at < end) {
      type = answer.substr(at + 16, answer.find("\r\n", at + 16) - at - 16);
    }
    std::lock_guard lock(mu);
    accept = asked;
    contentType = type;
    return testing::MiniReply{200, end == std::string::npos ? "" : answer.substr(end + 4), type};
  });
  int web = 0;
  dir.Write("prometheus.yml", fmt::format(R"(global:
  scrape_interval: 1s
scrape_configs:
  - job_name: corvane
    static_configs:
      - targets: ["127.0.0.1:{}"]
)",
                                          recorder.port()));
  auto launchPrometheus = [&] {
    web = freePort();
    const pid_t child = ::fork();
    if (child != 0) return child;
    const std::string log = (dir.path() / "prometheus.log").string();
    const int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(fd, 1);
    ::dup2(fd, 2);
    const std::string cfg = "--config.file=" + (dir.path() / "prometheus.yml").string();
    const std::string data = "--storage.tsdb.path=" + (dir.path() / "data").string();
    const std::string listen = fmt::format("--web.listen-address=127.0.0.1:{}", web);
    ::execlp("prometheus", "prometheus", cfg.c_str(), data.c_str(), listen.c_str(),
             "--enable-feature=native-histograms", static_cast<char*>(nullptr));
    ::_exit(127);
  };
  const pid_t prometheus =
      start(launchPrometheus, [&] { return get(web, "/-/ready").find("HTTP/1.1 200") == 0; });
  ASSERT_GT(prometheus, 0) << slurp(dir.path() / "prometheus.log");

  // The value Prometheus holds for `query`, once it has one.
  auto value = [&](const std::string& query) -> std::string {
    const std::string answer = get(web, "/api/v1/query?query=" + query);
    const std::size_t end = answer.find("\r\n\r\n");
    if (answer.find("HTTP/1.1 200") != 0 || end == std::string::npos) return "";
    boost::system::error_code ec;
    const boost::json::value doc = boost::json::parse(answer.substr(end + 4), ec);
    if (ec) return "";
    const auto* result = doc.at_pointer("/data/result").if_array();
    if (result == nullptr || result->size() != 1) return "";
    return std::string((*result)[0].at_pointer("/value/1").as_string());
  };
  std::string requests;
  for (auto until = std::chrono::steady_clock::now() + 60s; requests.empty() && std::chrono::steady_clock::now() < until;) {
    requests = value("corvane_requests_total%7Bcode%3D%22200%22%7D");
    if (requests.empty()) std::this_thread::sleep_for(200ms);
  }
  EXPECT_EQ(requests, "1") << slurp(dir.path() / "prometheus.log");
  // The histogram's +Inf bucket is implied by its count in this format; Prometheus derives it.
  EXPECT_EQ(value("corvane_request_duration_seconds_bucket%7Ble%3D%22%2BInf%22%7D"), "1");
  EXPECT_EQ(value("corvane_request_duration_seconds_count"), "1");
  EXPECT_EQ(value("corvane_build_info"), "1");
  {
    std::lock_guard lock(mu);
    EXPECT_NE(accept.find("application/vnd.google.protobuf"), std::string::npos) << accept;
    EXPECT_EQ(contentType,
              "application/vnd.google.protobuf; proto=io.prometheus.client.MetricFamily; encoding=delimited");
  }
  ::kill(prometheus, SIGTERM);
  EXPECT_EQ(waitExit(prometheus, 60s), 0) << slurp(dir.path() / "prometheus.log");
  ::kill(pid, SIGTERM);
  EXPECT_EQ(waitExit(pid, 60s), 0);
}

}  // namespace
}  // namespace corvane::e2e
