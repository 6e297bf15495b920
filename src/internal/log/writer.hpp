// Byte sinks for log output: the interface every handler and the plain line logger write to, a
// file-descriptor writer for standard output, standard error and log files, and an in-memory
// writer for tests.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <functional>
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
/// On a thread that holds a `LineBatch`, the bytes wait in the batch instead (see there).
class FdWriter final : public Writer, public std::enable_shared_from_this<FdWriter> {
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
  friend class LineBatch;
  Result<std::size_t> writeNow(std::string_view bytes);

  int fd_;
  std::string name_;
  bool owned_;
  std::mutex mu_;
};

/// Holds what the calling thread writes through `FdWriter`s until its event loop has handled the
/// events it is working on, then writes it with one system call.
///
/// An event loop that serves many requests in one pass would otherwise make one write(2) per
/// access-log line, and a request would wait for its own line's write before its answer left.
/// With a batch the lines of a pass go out together, after the answers of that pass. The order
/// of one thread's lines is kept; lines of different threads interleave by batch, not by line.
/// A line waits at most until the loop runs the flush it scheduled; write errors are dropped
/// as they always were, since a log line has no one to report to.
///
/// Thread safety: none; a batch belongs to the thread that made it, which is the only thread
/// whose writes it collects. Batches nest; the innermost collects.
class LineBatch final {
 public:
  /// Makes this the calling thread's batch. `schedule` is called on this thread when a batch
  /// gets its first bytes; it must arrange for `Flush` to be called on this thread once the work
  /// already queued there is done.
  explicit LineBatch(std::function<void()> schedule);
  /// Writes what is held, then gives the thread back its previous batch.
  ~LineBatch();
  LineBatch(const LineBatch&) = delete;
  LineBatch& operator=(const LineBatch&) = delete;

  /// Writes what the calling thread's batch holds; nothing when the thread has none. Static, so
  /// that a flush still queued when its batch is gone reaches nothing freed.
  static void Flush();

  /// The most held before it is written without waiting for the flush.
  static constexpr std::size_t kMaxHeld = 64 * 1024;

 private:
  friend class FdWriter;
  // False when the bytes must be written now instead.
  bool add(FdWriter& w, std::string_view bytes);
  void writeHeld();

  std::function<void()> schedule_;
  LineBatch* previous_;
  // Owned while bytes for it are held, so that a writer replaced meanwhile still gets them.
  std::shared_ptr<FdWriter> target_;
  std::string held_;
  bool scheduled_ = false;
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
