#include "token_grant/fake_idp.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <stdexcept>

#include <fmt/format.h>

namespace corvane::token::testing {

namespace {

bool equalFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

bool writeAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace

std::string SeenRequest::header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (equalFold(k, name)) return v;
  }
  return "";
}

bool SeenRequest::has(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (equalFold(k, name)) return true;
  }
  return false;
}

Reply answer(int status, std::string_view body, std::string_view contentType,
             std::vector<std::pair<std::string, std::string>> extra) {
  std::string raw = fmt::format("HTTP/1.1 {} Whatever\r\nContent-Length: {}\r\n", status, body.size());
  if (!contentType.empty()) raw += fmt::format("Content-Type: {}\r\n", contentType);
  for (const auto& [k, v] : extra) raw += fmt::format("{}: {}\r\n", k, v);
  raw += "\r\n";
  raw += body;
  return Reply{.raw = std::move(raw), .stall = {}, .close = false};
}

FakeIdP::FakeIdP(Script script) : script_(std::move(script)) {
  listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listenFd_ < 0) throw std::runtime_error("socket");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  if (::bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listenFd_, 16) != 0) {
    throw std::runtime_error("bind/listen");
  }
  socklen_t len = sizeof addr;
  ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  acceptor_ = std::thread([this] { acceptLoop(); });
}

FakeIdP::~FakeIdP() {
  stop_ = true;
  ::shutdown(listenFd_, SHUT_RDWR);
  acceptor_.join();
  ::close(listenFd_);
  for (std::thread& t : threads_) t.join();
}

std::string FakeIdP::url(std::string_view path) const { return fmt::format("http://127.0.0.1:{}{}", port_, path); }

std::vector<SeenRequest> FakeIdP::requests() const {
  std::lock_guard lk(mu_);
  return seen_;
}

std::size_t FakeIdP::connections() const {
  std::lock_guard lk(mu_);
  return connections_;
}

bool FakeIdP::waitReadable(int fd, std::chrono::milliseconds d) const {
  const auto end = std::chrono::steady_clock::now() + d;
  while (!stop_) {
    pollfd p{.fd = fd, .events = POLLIN, .revents = 0};
    if (::poll(&p, 1, 20) > 0) return true;
    if (std::chrono::steady_clock::now() >= end) return false;
  }
  return false;
}

void FakeIdP::acceptLoop() {
  while (!stop_) {
    const int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (stop_) return;
      continue;
    }
    std::lock_guard lk(mu_);
    const std::size_t id = ++connections_;
    threads_.emplace_back([this, fd, id] { serve(fd, id); });
  }
}

void FakeIdP::serve(int fd, std::size_t id) {
  std::string buf;
  char chunk[16384];
  auto fill = [&]() -> bool {
    if (!waitReadable(fd, std::chrono::hours(1))) return false;
    const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n <= 0) return false;
    buf.append(chunk, static_cast<std::size_t>(n));
    return true;
  };
  for (;;) {
    std::size_t end;
    while ((end = buf.find("\r\n\r\n")) == std::string::npos) {
      if (!fill()) {
        ::close(fd);
        return;
      }
    }
    SeenRequest req;
    req.connection = id;
    std::string_view head(buf.data(), end);
    const std::size_t lineEnd = head.find("\r\n");
    const std::string_view line = head.substr(0, lineEnd);
    const std::size_t sp1 = line.find(' ');
    const std::size_t sp2 = line.find(' ', sp1 + 1);
    req.method = std::string(line.substr(0, sp1));
    req.target = std::string(line.substr(sp1 + 1, sp2 - sp1 - 1));
    std::size_t contentLength = 0;
    for (std::size_t pos = lineEnd == std::string_view::npos ? head.size() : lineEnd + 2; pos < head.size();) {
      std::size_t next = head.find("\r\n", pos);
      if (next == std::string_view::npos) next = head.size();
      const std::string_view field = head.substr(pos, next - pos);
      const std::size_t colon = field.find(':');
      std::string name(field.substr(0, colon));
      std::string value(colon == std::string_view::npos ? "" : trim(field.substr(colon + 1)));
      if (equalFold(name, "Content-Length")) contentLength = std::strtoull(value.c_str(), nullptr, 10);
      req.headers.emplace_back(std::move(name), std::move(value));
      pos = next + 2;
    }
    buf.erase(0, end + 4);
    while (buf.size() < contentLength) {
      if (!fill()) {
        ::close(fd);
        return;
      }
    }
    req.body = buf.substr(0, contentLength);
    buf.erase(0, contentLength);
    {
      std::lock_guard lk(mu_);
      seen_.push_back(req);
    }
    const Reply reply = script_(req);
    if (reply.stall > std::chrono::milliseconds(0)) {
      // Reads only to notice the client leaving; whatever it sends is dropped.
      const auto until = std::chrono::steady_clock::now() + reply.stall;
      bool gone = false;
      while (!stop_ && !gone && std::chrono::steady_clock::now() < until) {
        if (waitReadable(fd, std::chrono::milliseconds(20)) && ::recv(fd, chunk, sizeof chunk, 0) <= 0) gone = true;
      }
      if (gone || stop_) {
        ::close(fd);
        return;
      }
    }
    if (!writeAll(fd, reply.raw) || reply.close) {
      ::close(fd);
      return;
    }
  }
}

}  // namespace corvane::token::testing
