// A scriptable token endpoint on 127.0.0.1 for the grant tests: plain sockets, one thread per
// connection, keep-alive. It records every request and answers with whatever raw bytes the
// test's script gives, so it can answer well, badly, slowly, or not at all.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace corvane::token::testing {

struct SeenRequest {
  std::string method;
  std::string target;
  std::vector<std::pair<std::string, std::string>> headers;  // as received
  std::string body;
  std::size_t connection = 0;  // 1 for the first accepted connection, and so on

  /// The value of `name` (any letter case); "" when absent.
  std::string header(std::string_view name) const;
  bool has(std::string_view name) const;
};

/// What to do with one request.
struct Reply {
  std::string raw;                        ///< bytes written as they are
  std::chrono::milliseconds stall{0};     ///< wait this long (or until stopped) before writing
  bool close = false;                     ///< close the connection after writing
};

/// A complete answer with Content-Length.
Reply answer(int status, std::string_view body, std::string_view contentType = "application/json",
             std::vector<std::pair<std::string, std::string>> extra = {});

class FakeIdP {
 public:
  using Script = std::function<Reply(const SeenRequest&)>;

  explicit FakeIdP(Script script);
  ~FakeIdP();
  FakeIdP(const FakeIdP&) = delete;
  FakeIdP& operator=(const FakeIdP&) = delete;

  /// http://127.0.0.1:<port><path>
  std::string url(std::string_view path) const;
  std::vector<SeenRequest> requests() const;
  std::size_t connections() const;

 private:
  void acceptLoop();
  void serve(int fd, std::size_t id);
  bool waitReadable(int fd, std::chrono::milliseconds d) const;

  Script script_;
  int listenFd_ = -1;
  unsigned short port_ = 0;
  std::atomic<bool> stop_{false};
  mutable std::mutex mu_;
  std::vector<SeenRequest> seen_;
  std::size_t connections_ = 0;
  std::vector<std::thread> threads_;
  std::thread acceptor_;
};

}  // namespace corvane::token::testing
