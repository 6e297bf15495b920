// A blocking loopback client for server tests: it sends exact bytes and reads raw answers, so
// that framing the usual clients would never produce can be tried.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace corvane::testing {

/// "127.0.0.1:port" -> port.
inline unsigned short PortOf(std::string_view addr) {
  return static_cast<unsigned short>(std::stoi(std::string(addr.substr(addr.rfind(':') + 1))));
}

/// A plain listening socket on 127.0.0.1 (port picked by the kernel) that never accepts: a
/// port held by another program. SO_REUSEPORT shares a port only among sockets that all set
/// it, so a server cannot bind next to this one.
class PortHolder {
 public:
  PortHolder() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(fd_, 1) != 0) {
      throw std::runtime_error("cannot hold a port");
    }
    socklen_t len = sizeof sa;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len);
    port_ = ntohs(sa.sin_port);
  }
  ~PortHolder() { ::close(fd_); }
  PortHolder(const PortHolder&) = delete;
  PortHolder& operator=(const PortHolder&) = delete;
  unsigned short port() const { return port_; }

 private:
  int fd_ = -1;
  unsigned short port_ = 0;
};

/// One parsed HTTP/1.1 response.
struct RawResponse {
  int status = 0;
  std::string reason;
  /// Lower-case names; a repeated name keeps its last value.
  std::map<std::string, std::string> headers;
  std::string body;
  bool chunked = false;
  /// The head as received, without its final empty line.
  std::string head;

  std::string header(const std::string& lower_name) const {
    auto it = headers.find(lower_name);
    return it == headers.end() ? std::string() : it->second;
  }
  bool has(const std::string& lower_name) const { return headers.count(lower_name) != 0; }
};

class RawConn {
 public:
  /// Connects to 127.0.0.1:port; fd() is -1 and error() the errno when that fails.
  explicit RawConn(unsigned short port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) {
      err_ = errno;
      return;
    }
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
      err_ = errno;
      ::close(fd_);
      fd_ = -1;
    }
  }
  /// Adopts a connected socket.
  static RawConn Adopt(int fd) { return RawConn(fd, 0); }
  RawConn(RawConn&& o) noexcept : fd_(o.fd_), err_(o.err_), eof_(o.eof_), buf_(std::move(o.buf_)) { o.fd_ = -1; }
  ~RawConn() { Close(); }
  RawConn(const RawConn&) = delete;
  RawConn& operator=(const RawConn&) = delete;

  int fd() const { return fd_; }
  int error() const { return err_; }
  bool ok() const { return fd_ >= 0; }

  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  /// Half-closes: the server sees end of stream, the answer can still be read.
  void ShutdownWrite() { ::shutdown(fd_, SHUT_WR); }

  bool Send(std::string_view bytes) {
    while (!bytes.empty()) {
      const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

  /// Reads at least one byte into the buffer; false on end of stream, error or timeout.
  bool Fill(std::chrono::milliseconds timeout) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(timeout.count())) <= 0) return false;
    char tmp[16384];
    const ssize_t n = ::recv(fd_, tmp, sizeof tmp, 0);
    if (n <= 0) {
      eof_ = true;
      return false;
    }
    buf_.append(tmp, static_cast<std::size_t>(n));
    return true;
  }

  /// True when the server has closed the connection (end of stream or reset) within `timeout`,
  /// after any bytes still pending, which land in the buffer.
  bool WaitClosed(std::chrono::milliseconds timeout = std::chrono::milliseconds(3000)) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (!eof_) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
      char tmp[16384];
      const ssize_t n = ::recv(fd_, tmp, sizeof tmp, 0);
      if (n <= 0) eof_ = true;
      if (n > 0) buf_.append(tmp, static_cast<std::size_t>(n));
    }
    return true;
  }

  /// Reads one response. `head`: the request was HEAD (no body follows the head).
  std::optional<RawResponse> Read(bool head = false,
                                  std::chrono::milliseconds timeout = std::chrono::milliseconds(5000)) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    auto fill = [&] {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      return left.count() > 0 && Fill(left);
    };
    std::size_t head_end;
    while ((head_end = buf_.find("\r\n\r\n")) == std::string::npos) {
      if (!fill()) return std::nullopt;
    }
    RawResponse r;
    std::string_view h(buf_.data(), head_end);
    r.head = std::string(h);
    const std::size_t line_end = h.find("\r\n");
    const std::string_view status_line = h.substr(0, line_end == std::string_view::npos ? h.size() : line_end);
    if (!status_line.starts_with("HTTP/1.1 ") || status_line.size() < 12) return std::nullopt;
    r.status = std::stoi(std::string(status_line.substr(9, 3)));
    r.reason = std::string(status_line.size() > 13 ? status_line.substr(13) : "");
    std::size_t pos = line_end == std::string_view::npos ? h.size() : line_end + 2;
    while (pos < h.size()) {
      std::size_t e = h.find("\r\n", pos);
      if (e == std::string_view::npos) e = h.size();
      const std::string_view line = h.substr(pos, e - pos);
      const std::size_t colon = line.find(':');
      std::string name(line.substr(0, colon));
      for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      std::string_view value = colon == std::string_view::npos ? "" : line.substr(colon + 1);
      while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
      r.headers[name] = std::string(value);
      pos = e + 2;
    }
    buf_.erase(0, head_end + 4);
    const bool no_body = head || r.status == 204 || r.status == 304 || (r.status >= 100 && r.status < 200);
    if (no_body) return r;
    if (r.header("transfer-encoding") == "chunked") {
      r.chunked = true;
      for (;;) {
        std::size_t le;
        while ((le = buf_.find("\r\n")) == std::string::npos) {
          if (!fill()) return std::nullopt;
        }
        const std::size_t size = std::stoul(buf_.substr(0, le), nullptr, 16);
        while (buf_.size() < le + 2 + size + 2) {
          if (!fill()) return std::nullopt;
        }
        r.body.append(buf_, le + 2, size);
        buf_.erase(0, le + 2 + size + 2);
        if (size == 0) break;
      }
      return r;
    }
    if (r.has("content-length")) {
      const std::size_t n = std::stoul(r.header("content-length"));
      while (buf_.size() < n) {
        if (!fill()) return std::nullopt;
      }
      r.body = buf_.substr(0, n);
      buf_.erase(0, n);
      return r;
    }
    // Delimited by the end of the connection.
    while (fill()) {
    }
    r.body = std::move(buf_);
    buf_.clear();
    return r;
  }

  /// Bytes received but not consumed by Read.
  const std::string& buffered() const { return buf_; }

 private:
  RawConn(int fd, int) : fd_(fd) {}

  int fd_ = -1;
  int err_ = 0;
  bool eof_ = false;
  std::string buf_;
};

}  // namespace corvane::testing
