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
  std::string req = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
  EXPECT_EQ(::write(fd, req.data(), req.size()), static_cast<ssize_t>(req.size()));
  std::string out;
  char buf[4096];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
  ::close(fd);
  return out;
}

std::string slurp(const std::filesystem::path& p) {
  std::ifstream f(p);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

TEST(Serve, AnswersHealthThenStopsCleanlyOnSigterm) {
  TempDir dir;
  const int port = freePort();
  dir.Write("relay.json", fmt::format(R"({{"port": {}, "host": "127.0.0.1",
      "relay": {{"url": "http://127.0.0.1:9", "fixedtoken": "static-token-value"}}}})", port));
  const std::filesystem::path out = dir.path() / "out.log";

  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(fd, 1);
    ::dup2(fd, 2);
    if (::chdir(dir.path().c_str()) != 0) ::_exit(127);
    const std::string bin = CorvaneBinary().string();
    ::execl(bin.c_str(), bin.c_str(), "relay.json", static_cast<char*>(nullptr));
    ::_exit(127);
  }

  std::string health;
  for (auto until = std::chrono::steady_clock::now() + 60s; std::chrono::steady_clock::now() < until;) {
    health = get(port, "/healthz");
    if (!health.empty()) break;
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_NE(health.find("HTTP/1.1 200"), std::string::npos) << health;
  EXPECT_NE(health.find(R"({"status":"ok"})"), std::string::npos) << health;
  EXPECT_NE(get(port, "/readyz").find(R"({"status":"ready","token":{"state":"fixed"}})"), std::string::npos);

  ASSERT_EQ(::kill(pid, SIGTERM), 0);
  int status = 0;
  pid_t waited = -1;
  for (auto until = std::chrono::steady_clock::now() + 60s; std::chrono::steady_clock::now() < until;) {
    waited = ::waitpid(pid, &status, WNOHANG);
    if (waited == pid) break;
    std::this_thread::sleep_for(20ms);
  }
  if (waited != pid) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
    FAIL() << "corvane did not stop on SIGTERM:\n" << slurp(out);
  }
  EXPECT_TRUE(WIFEXITED(status)) << slurp(out);
  EXPECT_EQ(WEXITSTATUS(status), 0) << slurp(out);
  const std::string log = slurp(out);
  for (const char* line : {"msg=\"Relay server listening\"", "msg=\"Draining in-flight requests\"",
                           "msg=\"Server stopped\""}) {
    EXPECT_NE(log.find(line), std::string::npos) << line << " missing from:\n" << log;
  }
  // The fixed token never reaches a log line in the clear.
  EXPECT_EQ(log.find("static-token-value"), std::string::npos) << log;
}

}  // namespace
}  // namespace corvane::e2e
