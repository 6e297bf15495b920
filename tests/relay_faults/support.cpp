#include "relay_faults/support.hpp"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "e2e/process.hpp"
#include "support/free_port.hpp"
#include "support/refused_port.hpp"

namespace corvane::relay::faults {

std::map<int, std::string> openDescriptors() {
  std::map<int, std::string> out;
  DIR* d = ::opendir("/proc/self/fd");
  if (d == nullptr) return out;
  // The listing itself opens a descriptor; it is skipped below so that the result holds only what
  // was open before the call.
  const int own = ::dirfd(d);
  while (const dirent* e = ::readdir(d)) {
    if (e->d_name[0] == '.') continue;
    const int fd = std::atoi(e->d_name);
    if (fd == own) continue;
    char link[256];
    // readlinkat writes no terminating zero, so the string is built from the returned length. The
    // entry name is resolved relative to the open directory.
    const ssize_t n = ::readlinkat(own, e->d_name, link, sizeof link - 1);
    out[fd] = n > 0 ? std::string(link, static_cast<std::size_t>(n)) : std::string("?");
  }
  ::closedir(d);
  return out;
}

std::uint64_t socketInode(const std::string& link) {
  if (!link.starts_with("socket:[")) return 0;
  // stoull stops at the closing bracket: "socket:[12345]" gives 12345.
  return std::stoull(link.substr(8));
}

std::map<std::uint64_t, TCPSocket> tcpSockets() {
  std::map<std::uint64_t, TCPSocket> out;
  for (const char* file : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream in(file);
    std::string line;
    std::getline(in, line);  // the column titles
    while (std::getline(in, line)) {
      // sl local_address rem_address st tx_queue:rx_queue tr:tm->when retrnsmt uid timeout inode
      std::istringstream fields(line);
      std::string sl, local, remote, state, queues, timer, retr, uid, timeout;
      std::uint64_t inode = 0;
      fields >> sl >> local >> remote >> state >> queues >> timer >> retr >> uid >> timeout >> inode;
      // Sockets no longer owned by a descriptor, such as those in time-wait, are listed with inode
      // 0 and would all overwrite each other under one key.
      if (!fields || inode == 0) continue;
      TCPSocket s;
      // Addresses and ports are in hexadecimal: "0100007F:1F90" gives port 8080, and state "0A"
      // gives 10.
      s.localPort = static_cast<unsigned short>(std::stoul(local.substr(local.rfind(':') + 1), nullptr, 16));
      s.remotePort = static_cast<unsigned short>(std::stoul(remote.substr(remote.rfind(':') + 1), nullptr, 16));
      s.state = static_cast<int>(std::stoul(state, nullptr, 16));
      out[inode] = s;
    }
  }
  return out;
}

// The current default logger is saved before it is replaced, so nested objects must end in reverse
// order of creation.
QuietLog::QuietLog(log::Level level) : prev_(log::Default()), buf_(std::make_shared<log::BufferWriter>()) {
  log::HandlerOptions o;
  o.level = level;
  log::SetDefault(log::Logger(log::NewTextHandler(buf_, o)), log::LineRouting::kKeep);
}

QuietLog::~QuietLog() { log::SetDefault(prev_, log::LineRouting::kKeep); }

std::shared_ptr<config::Config> relayConfig(const std::string& relayJSON, const std::string& extraJSON) {
  // Parsing needs a valid port; the test server takes whatever the kernel gives (port 0).
  const std::string json = R"({"port":1,"host":"127.0.0.1","relay":{)" + relayJSON + "}" +
                           (extraJSON.empty() ? "" : "," + extraJSON) + "}";
  auto cfg = config::Parse(json, nullptr);
  // A parse failure marks the test failed but does not stop it; the null result then makes
  // RunningRelay report ok() as false.
  EXPECT_TRUE(cfg.has_value()) << (cfg ? "" : cfg.error().message()) << "\n" << json;
  if (!cfg) return nullptr;
  cfg->Port = 0;
  return std::make_shared<config::Config>(std::move(*cfg));
}

// The work guard keeps run() from returning while nothing is pending. The thread starts last, once
// the upstream it will serve exists.
UpstreamThread::UpstreamThread(testing::Responder responder)
    : work_(ioc_.get_executor()), up_(std::make_unique<testing::FakeUpstream>(ioc_, std::move(responder))) {
  thread_ = std::thread([this] { ioc_.run(); });
}

UpstreamThread::~UpstreamThread() {
  // Once the thread has stopped, the acceptor closes here and every connection still open goes
  // with the io_context.
  ioc_.stop();
  thread_.join();
  up_.reset();
}

// The prefix includes the trailing slash: "/refused/x" takes the second configuration, "/refused"
// the main one.
Result<relay::Route> TwoRoutes::Route(const Request& r) {
  if (r.Path().starts_with("/refused/")) return relay::Route{refused_, nullptr};
  return relay::Route{main_, nullptr};
}

RunningRelay::RunningRelay(std::shared_ptr<config::Config> cfg, std::shared_ptr<Router> router) {
  if (!cfg) return;
  Options opts;
  opts.Loops = 2;
  opts.Router = std::move(router);
  auto srv = Server::New(*cfg, std::move(opts));
  if (!srv) {
    ADD_FAILURE() << srv.error().message();
    return;
  }
  srv_ = std::move(*srv);
  auto [ctx, cancel] = util::WithCancel(util::Context::Background());
  cancel_ = cancel;
  // The task holds its own copy of the context, because the local one ends with this constructor.
  done_ = std::async(std::launch::async, [this, ctx = ctx] { return srv_->Run(ctx); });
  // Waits up to about 10 s (1000 times 10 ms). Waiting on the future doubles as the sleep and ends
  // the loop early if Run has already returned.
  for (int i = 0; i < 1000 && !srv_->started(); ++i) {
    if (done_.wait_for(10ms) == std::future_status::ready) break;
  }
  if (!srv_->started()) {
    ADD_FAILURE() << "the relay did not start";
    return;
  }
  const std::string addr = srv_->RelayAddress().value_or(":0");
  port_ = static_cast<unsigned short>(std::stoi(addr.substr(addr.rfind(':') + 1)));
}

RunningRelay::~RunningRelay() { stop(); }

void RunningRelay::stop() {
  if (cancel_) cancel_();
  // get() leaves the future invalid, so the destructor can call stop() again after a test has done
  // so.
  if (done_.valid()) {
    auto res = done_.get();
    EXPECT_TRUE(res.has_value()) << res.error().message();
  }
}

namespace {

sockaddr_in loopback(unsigned short port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

}  // namespace

unsigned short freePort() { return corvane::testing::freePort(); }

unsigned short closedPort() { return corvane::testing::refusedPort(); }

std::string rawGet(unsigned short port, const std::string& path, std::chrono::milliseconds timeout) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return "";
  const sockaddr_in a = loopback(port);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return "";
  }
  const std::string req = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
  std::string out;
  // Without MSG_NOSIGNAL, a peer that has already closed would raise SIGPIPE and kill the test
  // process.
  if (::send(fd, req.data(), req.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(req.size())) {
    // One deadline covers all the reads together, so an answer that trickles in cannot extend it.
    const auto until = std::chrono::steady_clock::now() + timeout;
    char buf[4096];
    for (;;) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now()).count();
      pollfd p{fd, POLLIN, 0};
      if (left <= 0 || ::poll(&p, 1, static_cast<int>(left)) <= 0) break;
      const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      // Zero is the peer's close, the normal end of an answer. On an error or a timeout, what had
      // arrived is still returned, so callers must check the content.
      if (n <= 0) break;
      out.append(buf, static_cast<std::size_t>(n));
    }
  }
  ::close(fd);
  return out;
}

bool waitServing(unsigned short port, const std::string& path, std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    // Any status counts, even an error one. The limit is checked between probes, so the last one
    // may run past it.
    if (rawGet(port, path, 1000ms).starts_with("HTTP/1.1 ")) return true;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

Corvane::Corvane(const std::filesystem::path& dir, const std::string& configPath, ChildOptions options)
    : out_(dir / "out.log") {
  // These strings are built before the fork: another thread may hold the heap's lock at that
  // moment, and the child could then never allocate.
  const std::string bin = e2e::CorvaneBinary().string();
  const std::string out = out_.string();
  const std::string cwd = dir.string();
  pid_ = ::fork();
  if (pid_ < 0) {
    ADD_FAILURE() << "fork failed";
    return;
  }
  if (pid_ == 0) {
    // Only async-signal-safe calls from here to exec.
    const int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // The log is opened before chdir, so its path resolves from the test's directory, while a
    // relative configPath resolves from `dir`.
    if (fd < 0 || ::dup2(fd, 1) < 0 || ::dup2(fd, 2) < 0 || ::chdir(cwd.c_str()) != 0) ::_exit(126);
    const int devnull = ::open("/dev/null", O_RDONLY);
    if (devnull < 0 || ::dup2(devnull, 0) < 0) ::_exit(126);
    // Nothing of the test's but the three standard streams reaches the child.
    ::close_range(3, ~0U, 0);
    if (options.maxFiles) {
      const rlimit lim{*options.maxFiles, *options.maxFiles};
      if (::setrlimit(RLIMIT_NOFILE, &lim) != 0) ::_exit(125);
    }
    ::execl(bin.c_str(), bin.c_str(), configPath.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
}

Corvane::~Corvane() {
  if (pid_ <= 0) return;
  // alive() reaps a child that has already exited, so the kill below goes only to one that is
  // still running.
  if (alive()) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
}

bool Corvane::alive() {
  if (pid_ <= 0) return false;
  int status = 0;
  const pid_t r = ::waitpid(pid_, &status, WNOHANG);
  if (r == pid_) {
    // The kernel may reuse a reaped pid. Negating it (4711 becomes -4711) fails the `pid_ <= 0`
    // checks yet keeps the number for cpuTicks().
    pid_ = -pid_;  // reaped: never signalled again
    return false;
  }
  return r == 0;
}

long Corvane::cpuTicks() const {
  std::ifstream in("/proc/" + std::to_string(pid_ < 0 ? -pid_ : pid_) + "/stat");
  std::string stat;
  std::getline(in, stat);
  // The command name is in parentheses and may hold blanks; the fields after it are plain.
  const auto close = stat.rfind(')');
  if (close == std::string::npos) return -1;
  // Skips the parenthesis and the blank after it, so reading starts at field 3; the loop then
  // drops 11 fields.
  std::istringstream rest(stat.substr(close + 2));
  std::string field;
  long utime = 0, stime = 0;
  // Fields 3 (state) to 13 come first; utime and stime are fields 14 and 15.
  for (int i = 3; i <= 13 && rest >> field; ++i) {
  }
  if (!(rest >> utime >> stime)) return -1;
  return utime + stime;
}

// Reads the log afresh on each call, so it can be used while the child is still writing.
std::string Corvane::output() const {
  std::ifstream in(out_);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace corvane::relay::faults
