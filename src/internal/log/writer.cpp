/*
 * Carries formatted log bytes to file descriptors or into memory. A descriptor write first offers
 * its bytes to the calling thread's innermost batch and goes to write(2) under the writer's mutex
 * when there is no batch or the batch declines. A batch holds bytes for one writer at a time, and
 * writes them out when the writer changes, the size limit would be passed, a flush runs, a nested
 * batch starts or the batch ends.
 */
#include "internal/log/writer.hpp"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>

namespace corvane::log {
namespace {

// The system's reason in the lower-case style of the program's messages.
std::string reason(int err) {
  std::string s = std::strerror(err);
  if (!s.empty()) s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
  return s;
}

// The calling thread's batch, if it has one.
thread_local LineBatch* tCurrentBatch = nullptr;

}  // namespace

FdWriter::FdWriter(int fd, std::string name, bool owned) : fd_(fd), name_(std::move(name)), owned_(owned) {}

FdWriter::~FdWriter() {
  if (owned_ && fd_ >= 0) ::close(fd_);
}

std::shared_ptr<FdWriter> FdWriter::Stdout() {
  static const auto w = std::make_shared<FdWriter>(STDOUT_FILENO, "/dev/stdout", false);
  return w;
}

std::shared_ptr<FdWriter> FdWriter::Stderr() {
  static const auto w = std::make_shared<FdWriter>(STDERR_FILENO, "/dev/stderr", false);
  return w;
}

Result<std::shared_ptr<FdWriter>> FdWriter::OpenAppend(const std::string& path, mode_t mode) {
  int fd;
  do {
    fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, mode);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return Failf("open {}: {}", path, reason(errno));
  return std::make_shared<FdWriter>(fd, path, true);
}

Result<std::size_t> FdWriter::Write(std::string_view bytes) {
  // A batch that declines has already written what it held, so the direct write below cannot
  // overtake older lines.
  if (LineBatch* b = tCurrentBatch; b != nullptr && b->add(*this, bytes)) return bytes.size();
  return writeNow(bytes);
}

Result<std::size_t> FdWriter::writeNow(std::string_view bytes) {
  std::lock_guard lock(mu_);
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd_, bytes.data() + done, bytes.size() - done);
    if (n >= 0) {
      done += static_cast<std::size_t>(n);
      continue;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      // A non-blocking descriptor (a pipe set so by someone else): wait until it drains.
      pollfd p{fd_, POLLOUT, 0};
      // The wait has no timeout and happens with the mutex held, so other threads writing through
      // this object wait too.
      if (::poll(&p, 1, -1) >= 0 || errno == EINTR) continue;
    }
    return Failf("write {}: {}", name_, reason(errno));
  }
  return bytes.size();
}

LineBatch::LineBatch(std::function<void()> schedule)
    : schedule_(std::move(schedule)), previous_(tCurrentBatch) {
  // What the outer batch holds is older than anything this one will hold.
  if (previous_ != nullptr) previous_->writeHeld();
  tCurrentBatch = this;
}

LineBatch::~LineBatch() {
  writeHeld();
  // Batches must end in the reverse order of their creation and on their own thread, or this
  // restores the wrong pointer.
  tCurrentBatch = previous_;
}

void LineBatch::Flush() {
  LineBatch* b = tCurrentBatch;
  if (b == nullptr) return;
  // Cleared so that the next bytes added schedule a flush of their own.
  b->scheduled_ = false;
  b->writeHeld();
}

void LineBatch::writeHeld() {
  if (!held_.empty()) {
    (void)target_->writeNow(held_);
    // Keeps its capacity: the next pass needs about as much.
    held_.clear();
  }
  target_.reset();
}

bool LineBatch::add(FdWriter& w, std::string_view bytes) {
  // With 60000 bytes held, 6000 more would pass 65536, so the 60000 go out first and the 6000
  // start afresh.
  if (target_.get() != &w || held_.size() + bytes.size() > kMaxHeld) writeHeld();
  if (bytes.size() > kMaxHeld) return false;
  if (!target_) {
    // A writer not owned by a shared_ptr could be gone before the flush.
    target_ = w.weak_from_this().lock();
    if (!target_) return false;
  }
  if (!scheduled_) {
    try {
      schedule_();
    } catch (...) {
      // Nothing is held here, because bytes are appended only once a flush is scheduled, so
      // dropping the target loses no line.
      target_.reset();
      return false;
    }
    scheduled_ = true;
  }
  held_ += bytes;
  return true;
}

Result<std::size_t> BufferWriter::Write(std::string_view bytes) {
  std::lock_guard lock(mu_);
  buf_ += bytes;
  ++writes_;
  return bytes.size();
}

std::string BufferWriter::str() const {
  std::lock_guard lock(mu_);
  return buf_;
}

std::vector<std::string> BufferWriter::Lines() const {
  std::lock_guard lock(mu_);
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < buf_.size()) {
    std::size_t end = buf_.find('\n', start);
    // An unfinished last line counts as well: "a\n\nb" gives "a", "" and "b".
    if (end == std::string::npos) end = buf_.size();
    lines.emplace_back(buf_, start, end - start);
    start = end + 1;
  }
  return lines;
}

std::size_t BufferWriter::writes() const {
  std::lock_guard lock(mu_);
  return writes_;
}

void BufferWriter::Clear() {
  std::lock_guard lock(mu_);
  buf_.clear();
  writes_ = 0;
}

}  // namespace corvane::log
