// The executable serving for real: it answers on its port and stops cleanly on SIGTERM.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "e2e/process.hpp"
#include "relay_token/mini_server.hpp"

namespace corvane::e2e {
namespace {

using namespace std::chrono_literals;

// A port the kernel just handed out on loopback; closed again so corvane can take it.
int freePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  // sin_port is still zero from the initializer, which asks the kernel to choose a port;
  // getsockname then reads the choice back.
  EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  EXPECT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len), 0);
  ::close(fd);
  return ntohs(a.sin_port);
}

// One HTTP/1.1 GET on loopback; the raw answer, or "" when nothing answers.
std::string get(int port, const std::string& path) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return "";
  }
  // Connection: close asks the server to end the connection after its answer, which is what lets
  // the read loop below finish.
  std::string req = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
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

TEST(Serve, AnswersHealthThenStopsCleanlyOnSigterm) {
  TempDir dir;
  const int port = freePort();
  // Doubled braces are fmt's escape for literal ones; the single {} takes the port. The test
  // requests no relayed path, so nothing has to listen at the relay url.
  dir.Write("relay.json", fmt::format(R"({{"port": {}, "host": "127.0.0.1",
      "relay": {{"url": "http://127.0.0.1:9", "fixedtoken": "static-token-value"}}}})", port));
  const std::filesystem::path out = dir.path() / "out.log";

  const pid_t pid = spawn(dir, out);
  ASSERT_GT(pid, 0);

  std::string health;
  // get returns "" while the connection is refused, so the loop waits for startup by retrying
  // every 50 ms, for up to 60 seconds.
  for (auto until = std::chrono::steady_clock::now() + 60s; std::chrono::steady_clock::now() < until;) {
    health = get(port, "/healthz");
    if (!health.empty()) break;
    std::this_thread::sleep_for(50ms);
  }
  // These checks do not stop the test, so a wrong answer still leads on to the SIGTERM and the
  // wait that reap the child.
  EXPECT_NE(health.find("HTTP/1.1 200"), std::string::npos) << health;
  EXPECT_NE(health.find(R"({"status":"ok"})"), std::string::npos) << health;
  EXPECT_NE(get(port, "/readyz").find(R"({"status":"ready","token":{"state":"fixed"}})"), std::string::npos);
  // The allocator the executable was linked with is the one that serves it, and reports itself.
  const std::string metrics = get(port, "/metrics");
  // Raw string, macro and a space are joined into one literal. If the macro were "abc", the text
  // searched for would be cxx_info{allocator="abc followed by a space, so the name must match as a
  // whole word.
  EXPECT_NE(metrics.find(R"(cxx_info{allocator=")" CORVANE_EXPECT_ALLOCATOR " "), std::string::npos) << metrics;
  // The leading newline ties the match to the start of a line, so a comment line that mentions the
  // metric does not count.
  EXPECT_NE(metrics.find("\ncxx_malloc_system_bytes "), std::string::npos) << metrics;

  ASSERT_EQ(::kill(pid, SIGTERM), 0);
  EXPECT_EQ(waitExit(pid, 60s), 0) << slurp(out);
  // Read after the process has ended, so the lines written during shutdown are included. The loop
  // checks that each message is present, not their order.
  const std::string log = slurp(out);
  for (const char* line : {"msg=\"Relay server listening\"", "msg=\"Draining in-flight requests\"",
                           "msg=\"Server stopped\""}) {
    EXPECT_NE(log.find(line), std::string::npos) << line << " missing from:\n" << log;
  }
  // The fixed token never reaches a log line in the clear.
  EXPECT_EQ(log.find("static-token-value"), std::string::npos) << log;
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

}  // namespace
}  // namespace corvane::e2e
