// Byte sinks for log output: the interface every handler and the plain line logger write to, a
// file-descriptor writer for standard output, standard error and log files, and an in-memory
// writer for tests.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "internal/util/error.hpp"

namespace corvane::log {

/// A destination for formatted log records.
///
/// Thread safety: implementations must accept concurrent calls; the ones in this package do.
/// Each call carries one whole record (or one line of the plain logger), so a writer that
/// filters its input sees whole records.
class Writer {
 public:
  virtual ~Writer() = default;

  /// Writes all of `bytes`. Returns the number of input bytes consumed: all of them on success
  /// (a filtering writer reports the input length, not what it passed on), or an error.
  [[nodiscard]] virtual Result<std::size_t> Write(std::string_view bytes) = 0;
};

/// Writes to a file descriptor with one write(2) per call where the kernel takes it whole;
/// interrupted and partial writes are continued, under a mutex, so records never interleave.
class FdWriter final : public Writer {
 public:
  /// Wraps `fd`; `name` appears in error messages; when `owned` the descriptor is closed on
  /// destruction.
  FdWriter(int fd, std::string name, bool owned);
  ~FdWriter() override;
  FdWriter(const FdWriter&) = delete;
  FdWriter& operator=(const FdWriter&) = delete;

  /// The process's standard output and standard error (not owned).
  static std::shared_ptr<FdWriter> Stdout();
  static std::shared_ptr<FdWriter> Stderr();

  /// Opens `path` write-only for appending, creating it with `mode` (less the umask) when it is
  /// missing; close-on-exec. Fails with "open <path>: <reason>".
  [[nodiscard]] static Result<std::shared_ptr<FdWriter>> OpenAppend(const std::string& path,
                                                                    mode_t mode = 0600);

  [[nodiscard]] Result<std::size_t> Write(std::string_view bytes) override;

  int fd() const noexcept { return fd_; }

 private:
  int fd_;
  std::string name_;
  bool owned_;
  std::mutex mu_;
};

/// Collects everything written, for tests and for callers that want log output in memory.
class BufferWriter final : public Writer {
 public:
  [[nodiscard]] Result<std::size_t> Write(std::string_view bytes) override;

  /// Everything written so far.
  std::string str() const;
  /// The output split at line feeds, without the empty piece after a final one.
  std::vector<std::string> Lines() const;
  /// Number of Write calls so far.
  std::size_t writes() const;
  void Clear();

 private:
  mutable std::mutex mu_;
  std::string buf_;
  std::size_t writes_ = 0;
};

}  // namespace corvane::log
