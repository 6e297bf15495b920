#include "relay/httpserver.hpp"

#include <fcntl.h>
#include <sched.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <cstring>
#include <ctime>
#include <exception>
#include <future>
#include <mutex>
#include <new>
#include <unordered_map>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/status.hpp>

#include "internal/log/log.hpp"
#include "internal/util/context.hpp"
#include "internal/util/format.hpp"
#include "relay/headers.hpp"
#include "relay/httpparse.hpp"
#include "relay/sendnow.hpp"
#include "relay/shortread.hpp"

namespace corvane::relay {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using asio::awaitable;
using asio::use_awaitable;
using tcp = asio::ip::tcp;
// Sockets bound to their loop's own executor rather than the type-erased one: every operation
// copies the socket's executor, and the type-erased one is a 56-byte object reached through a
// table of functions.
using Socket = asio::basic_stream_socket<tcp, asio::io_context::executor_type>;
using Acceptor = asio::basic_socket_acceptor<tcp, asio::io_context::executor_type>;

using Clock = std::chrono::steady_clock;
using error_code = boost::system::error_code;

namespace {

// A listening socket as a bare descriptor, closed unless handed on. Listen opens the sockets on
// the calling thread while the loops may already run; their reactors take no locks, so a
// descriptor joins its loop's reactor only on that loop's thread (in acceptLoop), and one that
// fails is closed without the reactor ever seeing it.
class ListenFd {
 public:
  ListenFd() = default;
  ListenFd(int fd, tcp protocol) noexcept : fd_(fd), protocol_(protocol) {}
  ListenFd(ListenFd&& o) noexcept : fd_(std::exchange(o.fd_, -1)), protocol_(o.protocol_) {}
  ListenFd& operator=(ListenFd&& o) noexcept {
    if (this != &o) {
      reset();
      fd_ = std::exchange(o.fd_, -1);
      protocol_ = o.protocol_;
    }
    return *this;
  }
  ListenFd(const ListenFd&) = delete;
  ListenFd& operator=(const ListenFd&) = delete;
  ~ListenFd() { reset(); }

  [[nodiscard]] int get() const noexcept { return fd_; }
  [[nodiscard]] tcp protocol() const noexcept { return protocol_; }
  int release() noexcept { return std::exchange(fd_, -1); }
  void reset() noexcept {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
  tcp protocol_ = tcp::v4();
};

constexpr Clock::time_point kNever = Clock::time_point::max();
constexpr auto kAwait = asio::as_tuple(use_awaitable);
constexpr std::size_t kReadChunk = 16 * 1024;
/// Bytes a handler's small writes are gathered into before the header goes out, so that short
/// answers leave with a Content-Length in one write.
constexpr std::size_t kResponseBuffer = 4096;
/// How long a connection that is closed on an error keeps reading what the caller still sends,
/// so that the caller reads the error answer before the kernel resets the connection.
constexpr auto kLingerTime = std::chrono::milliseconds(500);
// Connections taken at once when the listener is ready: enough for a burst to get in within a
// few rounds of the loop, few enough that a flood cannot keep the loop from the others.
constexpr int kAcceptBatch = 128;
// What the linger reads at most. Enough for what a caller's kernel can have in flight toward
// us (loopback buffers grow to several megabytes): what is left unread at the close is answered
// with a reset, which takes the answers the caller has not read with it.
constexpr std::size_t kLingerBytes = 16 * 1024 * 1024;

Clock::time_point deadlineFrom(Clock::time_point start, std::chrono::nanoseconds d) {
  if (d <= std::chrono::nanoseconds::zero()) return kNever;
  if (start >= kNever - d) return kNever;
  return start + std::chrono::duration_cast<Clock::duration>(d);
}

std::string endpointText(const tcp::endpoint& ep) {
  auto addr = ep.address();
  // A listener on every interface is dual-stack, and the kernel hands it IPv4 callers as
  // ::ffff:a.b.c.d. They are IPv4 callers: the access log, the audit record and the IP template
  // show them as such, and trusted-proxy prefixes are written for them.
  if (addr.is_v6() && addr.to_v6().is_v4_mapped()) addr = asio::ip::make_address_v4(asio::ip::v4_mapped, addr.to_v6());
  if (addr.is_v6()) return fmt::format("[{}]:{}", addr.to_string(), ep.port());
  // Every connection needs this text; the address's own form goes through inet_ntop and
  // sprintf, and a format call costs about a thousand instructions more than the digits.
  const auto b = addr.to_v4().to_bytes();
  std::array<char, 24> buf;  // "255.255.255.255:65535"
  char* p = buf.data();
  for (std::size_t i = 0; i < b.size(); ++i) {
    if (i > 0) *p++ = '.';
    p = std::to_chars(p, buf.data() + buf.size(), b[i]).ptr;
  }
  *p++ = ':';
  p = std::to_chars(p, buf.data() + buf.size(), ep.port()).ptr;
  return std::string(buf.data(), p);
}

/// "Sun, 06 Nov 1994 08:49:37 GMT", formatted at most once a second per thread.
std::string_view httpDate() {
  thread_local std::time_t last = -1;
  thread_local std::array<char, 40> buf{};
  thread_local std::size_t len = 0;
  const std::time_t now = std::time(nullptr);
  if (now != last) {
    std::tm tm{};
    gmtime_r(&now, &tm);
    len = std::strftime(buf.data(), buf.size(), "%a, %d %b %Y %H:%M:%S GMT", &tm);
    last = now;
  }
  return {buf.data(), len};
}

/// The reason phrase of a known status; empty for the others.
std::string_view knownReason(int code) {
  const std::string_view r = http::obsolete_reason(http::int_to_status(static_cast<unsigned>(code)));
  if (r.empty() || r.front() == '<') return {};
  return r;
}

std::string statusText(int code) {
  const std::string_view r = knownReason(code);
  if (r.empty()) return fmt::format("status code {}", code);
  return std::string(r);
}

/// Copies a field value to `out`, each CR, LF and NUL made a space: a line break in a value
/// would start a field of its own. Eight bytes at a time while none of them is below 0x0E (the
/// three are), as values seldom hold any.
char* copyFieldValue(char* out, std::string_view v) noexcept {
  constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
  constexpr std::uint64_t kHighs = 0x8080808080808080ULL;
  std::size_t i = 0;
  for (; i + 8 <= v.size(); i += 8) {
    std::uint64_t w;
    std::memcpy(&w, v.data() + i, 8);
    // Nonzero when some byte is below 0x0E.
    if (((w - kOnes * 0x0E) & ~w & kHighs) != 0) break;
    std::memcpy(out, &w, 8);
    out += 8;
  }
  for (; i < v.size(); ++i) {
    const char c = v[i];
    *out++ = (c == '\r' || c == '\n' || c == '\0') ? ' ' : c;
  }
  return out;
}

bool bodyAllowed(int status) { return !(status < 200 || status == 204 || status == 304); }

/// Out of descriptors or memory: the listener must wait for the pressure to ease, not stop.
bool acceptBackOff(const error_code& ec) {
  return ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space ||
         ec == asio::error::no_memory || (ec.category() == boost::system::system_category() && ec.value() == ENFILE);
}

/// A connection that died in the queue; the next one is fine.
bool acceptRetryAtOnce(const error_code& ec) {
  return ec == asio::error::connection_aborted || ec == asio::error::interrupted ||
         ec == asio::error::try_again || ec == asio::error::would_block ||
         (ec.category() == boost::system::system_category() && (ec.value() == EPROTO || ec.value() == EPERM));
}

/// Storage for a ByteBuffer. Room of 32 KiB or more (past the first read chunk) is mapped from
/// the kernel and unmapped when released: mimalloc keeps freed blocks that large in the heap of
/// the thread that freed them, so a burst of large unfinished heads (up to `max_header_bytes`
/// each, from callers nobody has authenticated yet) left the process hundreds of MB larger for
/// good. Heads that large are rare, and a mapping costs two system calls.
class Room {
 public:
  static constexpr std::size_t kMapFrom = 32 * 1024;

  Room() noexcept = default;
  explicit Room(std::size_t want) {
    if (want < kMapFrom) {
      data_ = new char[want];  // not zeroed: see ByteBuffer
      cap_ = want;
      return;
    }
    const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    const std::size_t len = (want + page - 1) / page * page;
    void* p = ::mmap(nullptr, len, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) throw std::bad_alloc();
    data_ = static_cast<char*>(p);
    cap_ = len;
  }
  Room(Room&& o) noexcept : data_(std::exchange(o.data_, nullptr)), cap_(std::exchange(o.cap_, 0)) {}
  Room& operator=(Room&& o) noexcept {
    if (this != &o) {
      release();
      data_ = std::exchange(o.data_, nullptr);
      cap_ = std::exchange(o.cap_, 0);
    }
    return *this;
  }
  Room(const Room&) = delete;
  Room& operator=(const Room&) = delete;
  ~Room() { release(); }

  char* data() const noexcept { return data_; }
  std::size_t capacity() const noexcept { return cap_; }

 private:
  void release() noexcept {
    if (data_ == nullptr) return;
    if (cap_ < kMapFrom) {
      delete[] data_;
    } else {
      ::munmap(data_, cap_);
    }
    data_ = nullptr;
    cap_ = 0;
  }

  char* data_ = nullptr;
  std::size_t cap_ = 0;
};

/// A growable byte buffer: bytes are appended at the end and consumed from the front. Its
/// storage is never zero-filled, so room that was prepared but not written costs no memory
/// pages: an idle keep-alive connection holds only what its requests actually brought.
class ByteBuffer {
 public:
  std::string_view view() const noexcept { return {room_.data() + rpos_, wpos_ - rpos_}; }
  std::size_t size() const noexcept { return wpos_ - rpos_; }
  void consume(std::size_t n) noexcept {
    rpos_ += std::min(n, size());
    if (rpos_ == wpos_) rpos_ = wpos_ = 0;
  }
  /// Room for `n` more bytes at the end, valid until the next prepare.
  std::span<char> prepare(std::size_t n) {
    const std::size_t cap = room_.capacity();
    if (cap - wpos_ < n) {
      if (rpos_ > 0) {
        std::memmove(room_.data(), room_.data() + rpos_, wpos_ - rpos_);
        wpos_ -= rpos_;
        rpos_ = 0;
      }
      if (cap - wpos_ < n) {
        Room bigger(std::max(wpos_ + n, 2 * cap));
        if (wpos_ > 0) std::memcpy(bigger.data(), room_.data(), wpos_);
        room_ = std::move(bigger);
      }
    }
    return {room_.data() + wpos_, n};
  }
  void commit(std::size_t n) noexcept { wpos_ += n; }
  /// Gives back a large allocation once empty (after a big head, say).
  void shrink() {
    if (size() == 0 && room_.capacity() > 64 * 1024) {
      room_ = Room();
      rpos_ = wpos_ = 0;
    }
  }

 private:
  Room room_;
  std::size_t rpos_ = 0;
  std::size_t wpos_ = 0;
};

Error ioError(const error_code& ec) {
  if (ec == asio::error::eof) return Error::New("unexpected EOF");
  if (ec == asio::error::timed_out) return Error::New("i/o timeout");
  return Error::New(ec.message());
}

}  // namespace

// --- Loops ---

namespace {

/// The CPUs this process may run on: under taskset or a cpuset that is fewer than the machine
/// has, and a loop per CPU it cannot use would only add context switches.
unsigned usableCPUs() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) == 0) {
    const int n = CPU_COUNT(&set);
    if (n > 0) return static_cast<unsigned>(n);
  }
  return std::max(1u, std::thread::hardware_concurrency());
}

}  // namespace

LoopGroup::LoopGroup(unsigned n) {
  if (n == 0) n = usableCPUs();
  loops_.reserve(n);
  for (unsigned i = 0; i < n; ++i) loops_.push_back(std::make_unique<Loop>(i));
}

LoopGroup::~LoopGroup() {
  Stop();
  // Destroying the loops destroys the coroutines still suspended on them, in loop order.
  loops_.clear();
}

void LoopGroup::Start() {
  for (auto& loop : loops_) {
    guards_.emplace_back(asio::make_work_guard(loop->io()));
    threads_.emplace_back([l = loop.get()] {
      // The log lines of one pass over the ready events go out in one write, after the answers
      // of that pass: with the access log on, a write per request cost each answer its wait and
      // a busy loop a system call per request. The flush queues behind the pass's completions.
      log::LineBatch lines([&io = l->io()] { asio::post(io, [] { log::LineBatch::Flush(); }); });
      for (;;) {
        try {
          l->io().run();
          return;
        } catch (const std::bad_alloc&) {
          // Out of memory, the loop cannot be trusted to serve on: the process ends with one
          // line and status 1 (see PrepareProcess in the executable).
          throw;
        } catch (const std::exception& e) {
          // A completion threw: log it and keep the loop serving its other connections.
          log::Default().Error("Event loop task failed", log::String("error", e.what()));
        }
      }
    });
  }
}

Result<void> LoopGroup::RunOnEach(const std::function<void(Loop&)>& f) {
  if (threads_.empty()) {
    for (auto& loop : loops_) f(*loop);
    return {};
  }
  for (auto& loop : loops_) {
    // Shared, so that a loop answering after the wait has given up touches nothing freed.
    auto done = std::make_shared<std::promise<void>>();
    auto fut = done->get_future();
    asio::post(loop->io(), [done, f, l = loop.get()] {
      f(*l);
      done->set_value();
    });
    if (fut.wait_for(std::chrono::seconds(5)) != std::future_status::ready) {
      return Fail(Error::New(fmt::format("event loop {} did not answer", loop->index())));
    }
  }
  return {};
}

void LoopGroup::Stop() {
  if (!threads_.empty()) {
    // The clients belong to their loops' threads and must go before the loops do.
    (void)RunOnEach([](Loop& l) { l.client_.reset(); });
  }
  guards_.clear();
  for (auto& loop : loops_) loop->io().stop();
  for (auto& t : threads_) {
    if (t.joinable()) t.join();
  }
  threads_.clear();
}

// --- Server state ---

struct HTTPServer::Core : std::enable_shared_from_this<HTTPServer::Core> {
  class Conn;

  struct LoopState {
    Loop* loop = nullptr;
    /// Owned by the accept coroutine's frame; null once it has ended.
    Acceptor* acceptor = nullptr;
    asio::steady_timer* backoff = nullptr;
    asio::steady_timer* tick = nullptr;
    std::unordered_map<std::uint64_t, Conn*> conns;
    /// Keys of `conns`; touched only by this loop's thread.
    std::uint64_t next_id = 0;
    bool closing = false;
  };

  Core(std::string a, HTTPSettings s, Handler h) : addr(std::move(a)), settings(s), handler(std::move(h)) {
    auto shortest = std::chrono::nanoseconds::max();
    for (auto d : {settings.read_header_timeout, settings.read_timeout, settings.write_timeout,
                   settings.idle_timeout}) {
      if (d > std::chrono::nanoseconds::zero()) shortest = std::min(shortest, d);
    }
    // Deadlines are checked by one ticker per loop: a tenth of the shortest timeout keeps the
    // overshoot small, within bounds that keep an idle loop nearly asleep.
    tick_period = std::clamp<std::chrono::nanoseconds>(shortest / 10, std::chrono::milliseconds(5),
                                                       std::chrono::milliseconds(100));
  }

  /// Counts a coroutine of the server for as long as its frame lives.
  class TaskGuard {
   public:
    explicit TaskGuard(std::shared_ptr<Core> core) : core_(std::move(core)) {}
    ~TaskGuard() { core_->taskEnded(); }
    TaskGuard(const TaskGuard&) = delete;
    TaskGuard& operator=(const TaskGuard&) = delete;

   private:
    std::shared_ptr<Core> core_;
  };

  awaitable<void> acceptLoop(LoopState& ls, Acceptor acceptor, ListenFd listener);
  /// Starts serving one accepted connection.
  void admit(LoopState& ls, Acceptor& acceptor, Socket sock, const tcp::endpoint& peer);
  awaitable<void> ticker(LoopState& ls);
  awaitable<void> runConn(LoopState& ls, Socket sock, tcp::endpoint peer, std::uint64_t id,
                          asio::cancellation_signal& cancel);

  void taskStarted() {
    std::lock_guard lk(mu);
    ++tasks;
  }
  void taskEnded() {
    std::lock_guard lk(mu);
    if (--tasks == 0) cv.notify_all();
  }
  bool waitTasks(Clock::time_point deadline) {
    std::unique_lock lk(mu);
    return cv.wait_until(lk, deadline, [this] { return tasks == 0; });
  }
  /// Runs `f` on every loop's thread; waits (boundedly) for all of them.
  void onEveryLoop(const std::function<void(LoopState&)>& f);
  static void closeListener(LoopState& ls) {
    ls.closing = true;
    error_code ignored;
    if (ls.acceptor != nullptr) ls.acceptor->close(ignored);
    if (ls.backoff != nullptr) ls.backoff->cancel();
  }
  void fail(const Error& err) {
    if (stopping.load() || failed.exchange(true)) return;
    if (on_failure) on_failure(err);
  }

  std::string addr;
  HTTPSettings settings;
  Handler handler;
  std::chrono::nanoseconds tick_period;
  std::function<void(const Error&)> on_failure;
  std::atomic<bool> failed{false};
  std::atomic<bool> stopping{false};
  std::vector<std::unique_ptr<LoopState>> loops;
  std::string local_address;
  std::atomic<std::size_t> conns{0};

  std::mutex mu;
  std::condition_variable cv;
  std::size_t tasks = 0;
};

// --- One connection ---

/// The state of one connection: its socket, its input buffer, the framing of the current
/// request body and the current response. It is the request's body source and response
/// writer. Lives in its coroutine's frame and runs on its loop only.
class HTTPServer::Core::Conn final : public InboundBody, public ResponseWriter {
 public:
  // `peer` is the address the accept returned, which spares asking the kernel for it again.
  Conn(Core& core, LoopState& ls, Socket sock, const tcp::endpoint& peer, std::uint64_t id,
       asio::cancellation_signal& cancel)
      : core_(core), ls_(ls), sock_(std::move(sock)), id_(id), hsig_(cancel) {
    error_code ec;
    sock_.non_blocking(true, ec);  // writes try sendNow first
    remote_ = endpointText(peer);
    ls_.conns.emplace(id_, this);
    core_.conns.fetch_add(1);
  }
  ~Conn() override {
    ls_.conns.erase(id_);
    core_.conns.fetch_sub(1);
    // The last connection of a closing loop lets its ticker end now rather than a tick later.
    if (ls_.closing && ls_.conns.empty() && ls_.tick != nullptr) ls_.tick->cancel();
  }
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  awaitable<void> Serve(Clock::time_point accepted);

  /// Fails the socket operation whose deadline has passed (called by the ticker).
  void CheckDeadlines(Clock::time_point now) {
    if (reading_ && now >= read_deadline_) {
      read_timed_out_ = true;
      rsig_.emit(asio::cancellation_type::terminal);
    }
    if (writing_ && now >= write_deadline_) {
      write_timed_out_ = true;
      wsig_.emit(asio::cancellation_type::terminal);
    }
    if (watch_ticks_ != 0 && --watch_ticks_ == 0) startWatch();
  }

  /// Graceful shutdown: an idle connection closes now; a busy one after its response.
  void RequestClose() {
    if (idle_) {
      close_requested_ = true;
      rsig_.emit(asio::cancellation_type::terminal);
    }
  }

  /// End of a failed shutdown: cancel the handler and close the socket.
  void Abort() {
    aborted_ = true;
    depart();
    error_code ignored;
    sock_.close(ignored);
  }

  void Finish() {
    error_code ignored;
    sock_.shutdown(Socket::shutdown_both, ignored);
    sock_.close(ignored);
  }

  // InboundBody
  awaitable<Result<std::size_t>> ReadSome(std::span<char> out) override;
  void Abandon() override {
    if (body_done_ || body_err_) return;
    body_abandoned_ = true;
    if (reading_) {
      rsig_.emit(asio::cancellation_type::terminal);  // the read fails as timed out: the caller stays
      return;
    }
    body_err_ = ioError(asio::error::timed_out);
    close_after_ = true;
  }
  std::optional<Result<std::size_t>> TryReadSome(std::span<char> out) override;

  // ResponseWriter
  http::fields& Header() override {
    // Once the status is fixed the head is decided: later edits go nowhere.
    if (status_ == 0) return header_;
    if (late_header_) {
      late_header_->clear();
    } else {
      late_header_ = std::make_unique<http::fields>();
    }
    return *late_header_;
  }
  void WriteHeader(int status) override;
  void WriteHeaderWith(int status, Headers&& fields) override;
  void WriteCanonicalHeaderWith(int status, Headers&& fields) override;
  awaitable<WriteResult> Write(std::string_view data) override;
  std::optional<WriteResult> TryWrite(std::string_view data) override;
  awaitable<Result<void>> Flush() override;

 private:
  /// Reads into `buf`: the count goes to `n`, and is committed to `into` when there is one.
  /// `continuing`: the read is for more of a message already begun (a head or a body), which
  /// the caller is still sending (see readAtOnce).
  awaitable<error_code> readInto(std::span<char> buf, std::size_t& n, ByteBuffer* into = nullptr,
                                 bool continuing = false);
  /// Not a coroutine: the read commits its bytes itself, so it needs no frame around it.
  awaitable<error_code> readMore(bool continuing = false) {
    return readInto(in_.prepare(kReadChunk), more_n_, &in_, continuing);
  }
  template <class Buffers>
  awaitable<error_code> writeAll(const Buffers& bufs);

  awaitable<void> finishResponse();
  /// Sends the head, then `a` and `b` as body bytes (chunked when the head chose so).
  awaitable<error_code> sendHead(bool final, std::string_view a, std::string_view b);
  awaitable<error_code> sendBody(std::string_view a, std::string_view b);
  std::string buildHead(bool final);
  /// Answers a request that cannot be served and closes the connection.
  // `head`: the request is a HEAD, whose answer carries no body, only its length.
  awaitable<void> reject(int status, std::string_view reason, bool head);
  /// Half-closes, then reads and drops what the caller still sends, briefly, then closes.
  awaitable<void> lingerClose();
  /// Reads and drops the unread request body; false when the connection cannot be kept.
  awaitable<bool> drainBody();

  /// The connection broke while the body was read: the caller is treated as gone, as when it
  /// leaves after its body. A caller whose body ran past the read timeout is still there, and
  /// is answered.
  std::unexpected<Error> connectionFailed(const error_code& ec) {
    body_err_ = ioError(ec);
    close_after_ = true;
    if (ec != asio::error::timed_out) {
      body_broke_ = true;
      depart();
    }
    return Fail(*body_err_);
  }
  void bodyFinished() {
    body_done_ = true;
    watch_ticks_ = kWatchAfterTicks;
  }
  void startWatch();
  void onWatch(const error_code& ec, std::size_t n);
  awaitable<void> stopWatch();
  void depart();

  Core& core_;
  LoopState& ls_;
  Socket sock_;
  std::string remote_;
  ByteBuffer in_;
  /// Where readMore's read puts its count (one such read runs at a time).
  std::size_t more_n_ = 0;
  // Made by the first watch: most connections never need one.
  std::unique_ptr<asio::steady_timer> watch_done_;
  std::uint64_t id_;

  // Socket operations and their deadlines.
  asio::cancellation_signal rsig_, wsig_, watch_sig_;
  // Cancels what the connection's task awaits without a slot of its own: while the handler
  // runs, the handler's operations. Outlives the task (its completion handler owns it).
  asio::cancellation_signal& hsig_;
  Clock::time_point read_deadline_ = kNever;
  Clock::time_point write_deadline_ = kNever;
  bool reading_ = false, writing_ = false;
  bool last_short_ = false;  // the last read had room left, so the loop waits for the next event
  bool read_timed_out_ = false, write_timed_out_ = false;
  bool body_abandoned_ = false;  // by the handler: reads of the body fail as if timed out
  bool idle_ = false;
  bool close_requested_ = false;
  bool aborted_ = false;
  bool abandoned_ = false;  // the handler threw AbortResponse

  // The current request.
  Request* req_ = nullptr;
  bool handler_running_ = false;
  bool departed_ = false;
  bool body_broke_ = false;  // departed_ because the body's connection broke, not by the watch
  // The watch for the caller's departure starts on the ticker's second pass after the body is
  // read, so only for a request in flight for at least a whole tick period: most upstream calls
  // end before that, and for them the read that would find nothing, its cancellation and the
  // wait for it are saved. On the first pass, a third of the requests at a thousand callers
  // still started one. A departure is noticed at most two tick periods later.
  static constexpr std::uint8_t kWatchAfterTicks = 2;
  std::uint8_t watch_ticks_ = 0;  // passes of the ticker left before the watch starts; 0: none due
  bool watching_ = false;
  bool watch_stopping_ = false;
  bool body_chunked_ = false;
  std::uint64_t body_remaining_ = 0;
  std::optional<ChunkedDecoder> chunked_;
  bool body_done_ = true;
  std::optional<Error> body_err_;
  bool expect_continue_ = false;
  bool continue_sent_ = false;
  Clock::time_point body_deadline_ = kNever;

  // The current response.
  http::fields header_;
  std::unique_ptr<http::fields> late_header_;  // made on the first late edit
  // Fields sent after header_'s, canonical names, as WriteHeaderWith took them.
  Headers relayed_;
  int status_ = 0;
  bool header_sent_ = false;
  bool resp_chunked_ = false;
  std::optional<std::uint64_t> declared_;
  std::uint64_t written_ = 0;
  std::string pending_;
  bool head_ = false;
  unsigned version_ = 11;
  bool keep_alive_ = true;
  bool close_after_ = false;
  std::optional<Error> write_err_;
};

awaitable<error_code> HTTPServer::Core::Conn::readInto(std::span<char> buf, std::size_t& n, ByteBuffer* into,
                                                      bool continuing) {
  n = 0;
  if (aborted_) co_return asio::error::operation_aborted;
  if (Clock::now() >= read_deadline_) co_return asio::error::timed_out;
  if (continuing && last_short_) {
    error_code now_ec;
    if (const auto got = readAtOnce(sock_, asio::buffer(buf.data(), buf.size()), now_ec)) {
      n = *got;
      last_short_ = *got < buf.size();
      if (into != nullptr) into->commit(*got);
      co_return now_ec;
    }
  }
  reading_ = true;
  read_timed_out_ = false;
  auto [ec, got] = co_await sock_.async_read_some(ShortReadBuffer(asio::buffer(buf.data(), buf.size())),
                                                  asio::bind_cancellation_slot(rsig_.slot(), kAwait));
  reading_ = false;
  n = got;
  last_short_ = got < buf.size();
  if (into != nullptr) into->commit(got);
  if (ec == asio::error::operation_aborted && (read_timed_out_ || body_abandoned_)) ec = asio::error::timed_out;
  co_return ec;
}

template <class Buffers>
awaitable<error_code> HTTPServer::Core::Conn::writeAll(const Buffers& bufs) {
  if (aborted_) co_return asio::error::operation_aborted;
  if (Clock::now() >= write_deadline_) co_return asio::error::timed_out;
  error_code now_ec;
  const std::size_t now = sendNow(sock_, bufs, now_ec);
  if (now_ec) co_return now_ec;
  const std::size_t total = asio::buffer_size(bufs);
  if (now == total) co_return error_code{};
  const std::vector<asio::const_buffer> rest = unsent(bufs, now);
  writing_ = true;
  write_timed_out_ = false;
  auto [ec, n] = co_await asio::async_write(sock_, rest, asio::bind_cancellation_slot(wsig_.slot(), kAwait));
  writing_ = false;
  if (ec == asio::error::operation_aborted && write_timed_out_) ec = asio::error::timed_out;
  co_return ec;
}

// --- Caller departure ---

void HTTPServer::Core::Conn::startWatch() {
  if (watching_ || departed_ || aborted_ || !handler_running_) return;
  watching_ = true;
  watch_stopping_ = false;
  if (!watch_done_) watch_done_ = std::make_unique<asio::steady_timer>(sock_.get_executor());
  auto buf = in_.prepare(4096);
  sock_.async_read_some(ShortReadBuffer(asio::buffer(buf.data(), buf.size())),
                        asio::bind_cancellation_slot(watch_sig_.slot(), [this](error_code ec, std::size_t n) {
                          onWatch(ec, n);
                        }));
}

void HTTPServer::Core::Conn::onWatch(const error_code& ec, std::size_t n) {
  watching_ = false;
  if (!ec) {
    // The next pipelined request; keep it for after this one, and stop watching (reading on
    // would buffer without bound).
    in_.commit(n);
    last_short_ = n < 4096;
  } else if (!(ec == asio::error::operation_aborted && watch_stopping_)) {
    depart();
  }
  watch_done_->cancel();
}

awaitable<void> HTTPServer::Core::Conn::stopWatch() {
  if (!watching_) co_return;
  watch_stopping_ = true;
  watch_sig_.emit(asio::cancellation_type::terminal);
  while (watching_) {
    watch_done_->expires_at(kNever);
    (void)co_await watch_done_->async_wait(kAwait);
  }
}

void HTTPServer::Core::Conn::depart() {
  if (departed_) return;
  departed_ = true;
  if (req_ != nullptr) req_->Cancel();
  if (handler_running_) hsig_.emit(asio::cancellation_type::terminal);
  if (writing_) wsig_.emit(asio::cancellation_type::terminal);
}

// --- Request body ---

std::optional<Result<std::size_t>> HTTPServer::Core::Conn::TryReadSome(std::span<char> out) {
  if (body_err_) return Fail(*body_err_);
  if (body_done_ || out.empty()) return std::size_t{0};
  if (expect_continue_ && !continue_sent_ && !header_sent_) return std::nullopt;  // "100 Continue" first
  read_deadline_ = body_deadline_;
  if (body_chunked_) {
    // Every chunk already held goes into one read: a caller sending many small chunks would
    // otherwise cost a write upstream for each.
    std::size_t n = 0;
    for (;;) {
      const auto step = chunked_->Next(in_.view(), out.size() - n);
      switch (step.status) {
        case ChunkedDecoder::Status::kData:
          std::memcpy(out.data() + n, step.data.data(), step.data.size());
          n += step.data.size();
          in_.consume(step.consumed);
          if (n == out.size()) return n;
          continue;
        case ChunkedDecoder::Status::kDone:
          in_.consume(step.consumed);
          bodyFinished();
          return n;
        case ChunkedDecoder::Status::kError:
          body_err_ = Error::New(fmt::format("malformed chunked encoding: {}", step.error));
          close_after_ = true;
          return Fail(*body_err_);
        case ChunkedDecoder::Status::kNeedMore:
          in_.consume(step.consumed);
          if (n > 0) return n;
          return std::nullopt;
      }
      return std::nullopt;
    }
  }
  if (body_remaining_ == 0) {
    bodyFinished();
    return std::size_t{0};
  }
  if (in_.size() == 0) return std::nullopt;
  const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>({out.size(), body_remaining_, in_.size()}));
  std::memcpy(out.data(), in_.view().data(), n);
  in_.consume(n);
  body_remaining_ -= n;
  if (body_remaining_ == 0) bodyFinished();
  return n;
}

awaitable<Result<std::size_t>> HTTPServer::Core::Conn::ReadSome(std::span<char> out) {
  for (;;) {
    if (std::optional<Result<std::size_t>> r = TryReadSome(out)) co_return std::move(*r);
    if (expect_continue_ && !continue_sent_ && !header_sent_) {
      continue_sent_ = true;
      static constexpr std::string_view k100 = "HTTP/1.1 100 Continue\r\n\r\n";
      if (error_code ec = co_await writeAll(asio::buffer(k100.data(), k100.size())); ec) {
        co_return connectionFailed(ec);
      }
      continue;
    }
    if (body_chunked_) {
      if (error_code ec = co_await readMore(true); ec) co_return connectionFailed(ec);
      continue;
    }
    // Nothing buffered: read straight into the caller's buffer.
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(out.size(), body_remaining_));
    std::size_t got = 0;
    if (error_code ec = co_await readInto(out.first(n), got, nullptr, true); ec) co_return connectionFailed(ec);
    body_remaining_ -= got;
    if (body_remaining_ == 0) bodyFinished();
    co_return got;
  }
}

awaitable<bool> HTTPServer::Core::Conn::drainBody() {
  // A caller that waits for "100 Continue" may never send the body it announced.
  if (expect_continue_ && !continue_sent_) co_return false;
  std::array<char, 16 * 1024> scratch;
  std::size_t total = 0;
  while (!body_done_) {
    Result<std::size_t> r = co_await ReadSome(scratch);
    if (!r) co_return false;
    total += *r;
    if (total > core_.settings.max_body_drain) co_return false;
  }
  co_return true;
}

// --- Response ---

void HTTPServer::Core::Conn::WriteHeader(int status) {
  if (status_ != 0 || (status >= 100 && status < 200)) return;
  if (status < 100 || status > 999) status = 500;
  status_ = status;
  // One walk over the fields rather than two look-ups by name. The stored field number is
  // only a hint (Beast matches names more loosely); the name itself decides.
  std::optional<std::string_view> length;
  const auto seen = [&](std::string_view name, std::string_view value) {
    if (equalFold(name, "content-length")) {
      if (!length) length = value;
    } else if (equalFold(name, "connection") && equalFold(value, "close")) {
      close_after_ = true;
    }
  };
  for (const auto& f : header_) {
    if (f.name() == http::field::content_length || f.name() == http::field::connection) seen(f.name_string(), f.value());
  }
  for (const relay::Header& f : relayed_) seen(f.name, f.value);
  // The handler's own length becomes the framing; one that does not parse is dropped.
  if (length) {
    const std::string_view v = *length;
    std::uint64_t n = 0;
    const auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
    if (ec == std::errc() && p == v.data() + v.size() && !v.empty()) {
      declared_ = n;
    } else {
      header_.erase(http::field::content_length);
      std::erase_if(relayed_, [](const relay::Header& f) { return equalFold(f.name, "content-length"); });
    }
  }
}

void HTTPServer::Core::Conn::WriteHeaderWith(int status, Headers&& fields) {
  if (status_ != 0) return;
  bool odd = false;
  for (relay::Header& f : fields) odd |= !canonicalizeHeaderKey(f.name);
  // A name that is not a token never goes out; dropped here, the head need not check again.
  if (odd) std::erase_if(fields, [](const relay::Header& f) { return !IsToken(f.name); });
  WriteCanonicalHeaderWith(status, std::move(fields));
}

void HTTPServer::Core::Conn::WriteCanonicalHeaderWith(int status, Headers&& fields) {
  if (status_ != 0) return;
  if (relayed_.empty()) {
    relayed_ = std::move(fields);
  } else {
    relayed_.insert(relayed_.end(), std::make_move_iterator(fields.begin()), std::make_move_iterator(fields.end()));
  }
  WriteHeader(status);
}

std::string HTTPServer::Core::Conn::buildHead(bool final) {
  using namespace std::string_view_literals;
  // Framing and connection fields are the server's to write. The fields know which name each
  // was stored under; for a token that is its name ignoring case (Beast's looser comparison
  // only matters for names that are not tokens, and those are dropped).
  const auto serversOwn = [](http::field known, std::string_view name) {
    return known == http::field::content_length || known == http::field::transfer_encoding ||
           known == http::field::connection || known == http::field::keep_alive || !IsToken(name);
  };
  // The relayed names are canonical tokens: WriteHeaderWith dropped the others.
  const auto serversOwnRelayed = [](std::string_view name) {
    return name == "Content-Length"sv || name == "Transfer-Encoding"sv || name == "Connection"sv ||
           name == "Keep-Alive"sv;
  };
  const std::string reason = statusText(status_);

  // The head is written in place once its size is bounded: appending piece by piece cost a
  // capacity check and a copy call per piece.
  std::size_t bound = 128 + reason.size();  // status line, Date, framing, Connection, the end
  for (const auto& f : header_) bound += f.name_string().size() + f.value().size() + 4;
  for (const relay::Header& f : relayed_) bound += f.name.size() + f.value.size() + 4;

  std::string h;
  h.resize_and_overwrite(bound, [&](char* const buf, std::size_t) {
    char* p = buf;
    const auto put = [&p](std::string_view s) {
      std::memcpy(p, s.data(), s.size());
      p += s.size();
    };
    const auto putDecimal = [&p](std::uint64_t n) { p = std::to_chars(p, p + 20, n).ptr; };
    const auto field = [&](std::string_view name, std::string_view value) {
      put(name);
      *p++ = ':';
      *p++ = ' ';
      p = copyFieldValue(p, value);
      *p++ = '\r';
      *p++ = '\n';
    };

    put("HTTP/1.1 "sv);
    putDecimal(static_cast<std::uint64_t>(status_));
    *p++ = ' ';
    put(reason);
    put("\r\n"sv);
    bool has_date = false;
    for (const auto& f : header_) {
      const http::field known = f.name();
      if (serversOwn(known, f.name_string())) continue;
      if (known == http::field::date) has_date = true;
      field(f.name_string(), f.value());
    }
    for (const relay::Header& f : relayed_) {
      if (serversOwnRelayed(f.name)) continue;
      if (f.name == "Date"sv) has_date = true;
      field(f.name, f.value);
    }
    if (!has_date) {
      put("Date: "sv);
      put(httpDate());
      put("\r\n"sv);
    }
    if (bodyAllowed(status_) || (status_ == 304 && declared_)) {
      if (declared_) {
        put("Content-Length: "sv);
        putDecimal(*declared_);
        put("\r\n"sv);
      } else if (final) {
        const std::uint64_t n = head_ ? written_ : pending_.size();
        if (!(head_ && n == 0)) {
          put("Content-Length: "sv);
          putDecimal(n);
          put("\r\n"sv);
        }
      } else if (head_) {
        // Nothing is sent after the head; no framing to announce.
      } else if (version_ >= 11) {
        resp_chunked_ = true;
        put("Transfer-Encoding: chunked\r\n"sv);
      } else {
        // An HTTP/1.0 caller knows no chunks: the body ends with the connection.
        close_after_ = true;
      }
    }
    // A body the handler left unread, that the caller holds back until "100 Continue" or that
    // is too long to drain, ends the connection after this response; say so now.
    if (!body_done_ && ((expect_continue_ && !continue_sent_) ||
                        (!body_chunked_ && body_remaining_ > core_.settings.max_body_drain))) {
      close_after_ = true;
    }
    // A body over the handler's limit or with broken framing is never drained: the connection
    // ends after this response, and a caller that is not told would send its next request into
    // it.
    if ((req_ != nullptr && req_->BodyLimitExceeded()) || body_err_) close_after_ = true;
    if (close_after_ || !keep_alive_ || core_.stopping.load()) {
      close_after_ = true;
      put("Connection: close\r\n"sv);
    } else if (version_ < 11) {
      put("Connection: keep-alive\r\n"sv);
    }
    put("\r\n"sv);
    return static_cast<std::size_t>(p - buf);
  });
  return h;
}

awaitable<error_code> HTTPServer::Core::Conn::sendHead(bool final, std::string_view a, std::string_view b) {
  const std::string head = buildHead(final);
  header_sent_ = true;
  if (head_ || !bodyAllowed(status_)) {
    co_return co_await writeAll(asio::buffer(head));
  }
  if (!resp_chunked_ || a.size() + b.size() == 0) {
    const std::array<asio::const_buffer, 3> bufs{asio::buffer(head), asio::buffer(a), asio::buffer(b)};
    co_return co_await writeAll(bufs);
  }
  char size[24];
  const auto sz = fmt::format_to_n(size, sizeof size, "{:x}\r\n", a.size() + b.size()).size;
  const std::array<asio::const_buffer, 5> bufs{asio::buffer(head), asio::buffer(size, sz), asio::buffer(a),
                                               asio::buffer(b), asio::buffer("\r\n", 2)};
  co_return co_await writeAll(bufs);
}

awaitable<error_code> HTTPServer::Core::Conn::sendBody(std::string_view a, std::string_view b) {
  if (a.size() + b.size() == 0) co_return error_code{};
  if (!resp_chunked_) {
    const std::array<asio::const_buffer, 2> bufs{asio::buffer(a), asio::buffer(b)};
    co_return co_await writeAll(bufs);
  }
  char size[24];
  const auto sz = fmt::format_to_n(size, sizeof size, "{:x}\r\n", a.size() + b.size()).size;
  const std::array<asio::const_buffer, 4> bufs{asio::buffer(size, sz), asio::buffer(a), asio::buffer(b),
                                               asio::buffer("\r\n", 2)};
  co_return co_await writeAll(bufs);
}

std::optional<WriteResult> HTTPServer::Core::Conn::TryWrite(std::string_view data) {
  if (write_err_) return WriteResult{0, write_err_};
  if (status_ == 0) WriteHeader(200);
  if (!bodyAllowed(status_)) {
    return WriteResult{0, Error::New("http: request method or response status code does not allow body")};
  }
  if (declared_ && written_ + data.size() > *declared_) {
    return WriteResult{0, Error::New("http: wrote more than the declared Content-Length")};
  }
  const bool now = head_ || data.empty() || (!header_sent_ && pending_.size() + data.size() <= kResponseBuffer);
  if (!now) return std::nullopt;
  written_ += data.size();
  if (!head_) pending_.append(data);
  return WriteResult{data.size(), std::nullopt};
}

awaitable<WriteResult> HTTPServer::Core::Conn::Write(std::string_view data) {
  std::optional<WriteResult> now = TryWrite(data);
  if (now) co_return std::move(*now);
  written_ += data.size();
  error_code ec;
  if (!header_sent_) {
    ec = co_await sendHead(false, pending_, data);
    pending_.clear();
  } else {
    ec = co_await sendBody(data, {});
  }
  if (ec) {
    write_err_ = ioError(ec);
    close_after_ = true;
    co_return WriteResult{0, write_err_};
  }
  co_return WriteResult{data.size(), std::nullopt};
}

awaitable<Result<void>> HTTPServer::Core::Conn::Flush() {
  if (write_err_) co_return Fail(*write_err_);
  if (status_ == 0) WriteHeader(200);
  if (header_sent_) co_return Result<void>{};
  error_code ec = co_await sendHead(false, pending_, {});
  pending_.clear();
  if (ec) {
    write_err_ = ioError(ec);
    close_after_ = true;
    co_return Fail(*write_err_);
  }
  co_return Result<void>{};
}

awaitable<void> HTTPServer::Core::Conn::finishResponse() {
  if (write_err_) co_return;
  if (status_ == 0) WriteHeader(200);
  error_code ec;
  if (!header_sent_) {
    ec = co_await sendHead(true, pending_, {});
    pending_.clear();
  } else if (resp_chunked_) {
    static constexpr std::string_view kLast = "0\r\n\r\n";
    ec = co_await writeAll(asio::buffer(kLast.data(), kLast.size()));
  }
  if (ec) {
    write_err_ = ioError(ec);
    close_after_ = true;
  }
  // A body shorter than its declared length leaves the caller waiting for the rest.
  if (declared_ && !head_ && bodyAllowed(status_) && written_ < *declared_) close_after_ = true;
  // The head is out: its fields go now, still in cache, rather than when the next request
  // comes, which with many callers finds every one of them evicted.
  header_.clear();
  relayed_.clear();
}

awaitable<void> HTTPServer::Core::Conn::reject(int status, std::string_view reason, bool head) {
  std::string body = fmt::format("{} {}", status, statusText(status));
  if (!reason.empty() && status == 400) fmt::format_to(std::back_inserter(body), ": {}", reason);
  const std::string resp = fmt::format(
      "HTTP/1.1 {} {}\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: {}\r\nConnection: "
      "close\r\n\r\n{}",
      status, statusText(status), body.size(), head ? std::string_view() : std::string_view(body));
  write_deadline_ = deadlineFrom(Clock::now(), core_.settings.write_timeout > std::chrono::nanoseconds::zero()
                                                   ? core_.settings.write_timeout
                                                   : std::chrono::seconds(10));
  if (error_code ec = co_await writeAll(asio::buffer(resp)); ec) co_return;
  co_await lingerClose();
}

awaitable<void> HTTPServer::Core::Conn::lingerClose() {
  error_code ignored;
  sock_.shutdown(Socket::shutdown_send, ignored);
  read_deadline_ = deadlineFrom(Clock::now(), kLingerTime);
  std::size_t total = 0;
  while (total < kLingerBytes) {
    in_.consume(in_.size());
    if (error_code ec = co_await readMore(); ec) break;
    total += in_.size();
  }
}

awaitable<void> HTTPServer::Core::Conn::Serve(Clock::time_point accepted) {
  const HTTPSettings& st = core_.settings;
  const auto header_timeout = st.read_header_timeout > std::chrono::nanoseconds::zero() ? st.read_header_timeout
                                                                                        : st.read_timeout;
  const auto idle_timeout = st.idle_timeout > std::chrono::nanoseconds::zero() ? st.idle_timeout : st.read_timeout;
  bool first = true;
  for (;;) {
    // Wait for the first byte of the next request.
    Clock::time_point start = first ? accepted : Clock::now();
    if (in_.size() == 0) {
      if (core_.stopping.load()) co_return;
      in_.shrink();
      idle_ = true;
      read_deadline_ = deadlineFrom(start, first ? header_timeout : idle_timeout);
      const error_code ec = co_await readMore();
      idle_ = false;
      if (ec || close_requested_) co_return;
      if (!first) start = Clock::now();
    }
    first = false;

    // The head: from its first byte, under the read-header and read deadlines.
    const Clock::time_point body_deadline = deadlineFrom(start, st.read_timeout);
    read_deadline_ = std::min(deadlineFrom(start, header_timeout), body_deadline);
    std::size_t scanned = 0;
    std::size_t head_end = 0;
    for (;;) {
      if (const std::size_t blank = LeadingEmptyLines(in_.view()); blank > 0) {
        in_.consume(blank);
        scanned = 0;
      }
      head_end = FindHeadEnd(in_.view(), scanned);
      if (head_end != 0) break;
      if (in_.size() > st.max_header_bytes) {
        co_await reject(431, "", in_.view().starts_with("HEAD "));
        co_return;
      }
      // A caller that stops or stalls inside its head gets no answer, only the close.
      if (error_code ec = co_await readMore(true); ec) co_return;
    }
    if (head_end > st.max_header_bytes) {
      co_await reject(431, "", in_.view().starts_with("HEAD "));
      co_return;
    }
    // The parsed head in a scope of its own: it goes while still in cache, not after the
    // answer, when with many callers it has long been evicted.
    Request req;
    {
      RequestHead head;
      HeadError herr;
      if (!ParseRequestHead(in_.view().substr(0, head_end), head, herr)) {
        co_await reject(herr.status, herr.reason, in_.view().starts_with("HEAD "));
        co_return;
      }
      in_.consume(head_end);

      req.SetMethod(std::move(head.method));
      if (!req.SetTarget(std::move(head.target))) {
        co_await reject(400, "malformed request target", req.Method() == "HEAD");
        co_return;
      }
      if (head.expect_unsupported) {
        co_await reject(417, "", req.Method() == "HEAD");
        co_return;
      }
      req.SetVersion(head.version);
      req.Header() = std::move(head.fields);
      req.SetRemoteAddr(remote_);
      req.SetLoop(ls_.loop);
      req.SetBody(this, head.content_length);

      body_chunked_ = !head.content_length.has_value();
      body_remaining_ = head.content_length.value_or(0);
      chunked_.reset();
      if (body_chunked_) chunked_.emplace(st.max_header_bytes);
      body_done_ = !body_chunked_ && body_remaining_ == 0;
      body_err_.reset();
      body_abandoned_ = false;
      expect_continue_ = head.expect_continue;
      continue_sent_ = false;
      body_deadline_ = body_deadline;
      read_deadline_ = body_deadline;

      header_.clear();
      relayed_.clear();
      status_ = 0;
      header_sent_ = false;
      resp_chunked_ = false;
      declared_.reset();
      written_ = 0;
      pending_.clear();
      head_ = req.Method() == "HEAD";
      version_ = head.version;
      keep_alive_ = head.keep_alive;
      close_after_ = false;
      write_err_.reset();
      write_deadline_ = deadlineFrom(Clock::now(), st.write_timeout);
    }

    // The handler runs in the connection's task: a departure cancels the operation it awaits
    // through the task's cancellation state, which only the handler's operations take (the
    // connection's own bind slots of their own). A task of its own for the handler cost about
    // 2,200 instructions a request. Once cancelled, the state stays so; the connection then
    // ends after the handler.
    req_ = &req;
    handler_running_ = true;
    departed_ = false;
    body_broke_ = false;
    watch_ticks_ = body_done_ ? kWatchAfterTicks : 0;
    // In this frame rather than a coroutine of its own: one frame fewer to allocate, enter and
    // leave on every request.
    bool threw = false;
    try {
      co_await core_.handler(req, *this);
    } catch (const AbortResponse&) {
      threw = true;
      abandoned_ = true;
    } catch (const std::exception& e) {
      threw = true;
      log::Default().Error("Handler failed", log::String("method", req.Method()), log::String("path", req.Path()),
                           log::String("error", e.what()));
    }
    handler_running_ = false;
    watch_ticks_ = 0;
    if (watching_) co_await stopWatch();  // no task when no watch runs
    req_ = nullptr;
    if (aborted_) co_return;
    // What a handler answered after the body broke still goes out: a caller that only closed its
    // sending side reads it, and the access log has already recorded it as sent.
    if (departed_ && !(body_broke_ && status_ != 0)) co_return;

    if (threw) {
      if (abandoned_ && !header_sent_ && !write_err_ && (declared_ || version_ >= 11)) {
        // What was buffered goes out as it would have in a longer answer; the missing end is
        // the caller's sign of the break. An answer that ends with the connection has no end
        // to miss, so it gets nothing.
        (void)co_await sendHead(false, pending_, {});
      }
      if (header_sent_ || abandoned_) {
        // Closed with the caller's pipelined bytes unread, the socket would answer them with a
        // reset, and the caller's kernel would drop the answers it had not yet read, whole ones
        // before this one included.
        co_await lingerClose();
        co_return;
      }
      header_.clear();
      relayed_.clear();
      pending_.clear();
      written_ = 0;
      declared_.reset();
      status_ = 0;
      close_after_ = true;
      header_.set(http::field::content_type, "text/plain; charset=utf-8");
      WriteHeader(500);
      (void)co_await Write("500 Internal Server Error\n");
    }
    if (req.BodyLimitExceeded()) close_after_ = true;  // announced by the head, as in buildHead
    co_await finishResponse();
    if (write_err_) co_return;
    if (req.BodyLimitExceeded() || body_err_) {
      co_await lingerClose();
      co_return;
    }
    if (close_after_) {
      if (!body_done_) co_await lingerClose();
      co_return;
    }
    if (!body_done_ && !co_await drainBody()) {
      co_await lingerClose();
      co_return;
    }
    if (core_.stopping.load()) co_return;
    write_deadline_ = kNever;
  }
}

awaitable<void> HTTPServer::Core::runConn(LoopState& ls, Socket sock, tcp::endpoint peer, std::uint64_t id,
                                           asio::cancellation_signal& cancel) {
  TaskGuard guard(shared_from_this());
  // The handler checks for cancellation itself (its operations fail with operation_aborted);
  // an exception at its next co_await would skip the bookkeeping it does after a departure.
  co_await asio::this_coro::throw_if_cancelled(false);
  const auto accepted = Clock::now();
  Conn conn(*this, ls, std::move(sock), peer, id, cancel);
  try {
    co_await conn.Serve(accepted);
  } catch (const std::exception& e) {
    log::Default().Debug("Connection failed", log::String("error", e.what()));
  }
  conn.Finish();
}

// --- Listener ---

void HTTPServer::Core::admit(LoopState& ls, Acceptor& acceptor, Socket sock, const tcp::endpoint& peer) {
  error_code ignored;
  sock.set_option(tcp::no_delay(true), ignored);
  sock.set_option(asio::socket_base::keep_alive(true), ignored);
  enableShortReads(sock);
  taskStarted();
  // The task's cancellation state lives in the signal's memory, so the signal must outlive the
  // task: its completion handler, the task's last act, owns it.
  auto cancel = std::make_unique<asio::cancellation_signal>();
  asio::cancellation_signal& signal = *cancel;
  const auto slot = signal.slot();
  asio::co_spawn(acceptor.get_executor(), runConn(ls, std::move(sock), peer, ++ls.next_id, signal),
                 asio::bind_cancellation_slot(slot, [keep = std::move(cancel)](std::exception_ptr e) {
    if (!e) return;
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& x) {
      log::Default().Error("Connection task failed", log::String("error", x.what()));
    }
  }));
}

namespace {

/// One connection off the listener, or the reason there is none (would_block once it is
/// drained). accept4 makes the socket close-on-exec in the same call, so no program the
/// process starts can inherit it, not even one started between the accept and a later fcntl.
error_code acceptOne(Acceptor& acceptor, Socket& out, tcp::endpoint& peer) {
  socklen_t len = static_cast<socklen_t>(peer.capacity());
  int fd = -1;
  do {
    fd = ::accept4(acceptor.native_handle(), peer.data(), &len, SOCK_CLOEXEC | SOCK_NONBLOCK);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return error_code(errno, asio::error::get_system_category());
  error_code ec;
  peer.resize(len);
  out.assign(peer.protocol(), fd, ec);
  if (ec) ::close(fd);
  return ec;
}

}  // namespace

awaitable<void> HTTPServer::Core::acceptLoop(LoopState& ls, Acceptor acceptor, ListenFd listener) {
  TaskGuard guard(shared_from_this());
  error_code nb;
  acceptor.assign(listener.protocol(), listener.get(), nb);
  if (nb) {
    fail(Error::New(fmt::format("accept tcp {}: {}", local_address, nb.message())));
    co_return;
  }
  (void)listener.release();
  acceptor.non_blocking(true, nb);
  if (nb) {
    fail(Error::New(fmt::format("accept tcp {}: {}", local_address, nb.message())));
    co_return;
  }
  const auto ex = acceptor.get_executor();
  asio::steady_timer backoff_timer(ex);
  ls.acceptor = &acceptor;
  ls.backoff = &backoff_timer;
  std::chrono::milliseconds backoff{0};
  tcp::endpoint peer;
  for (;;) {
    // Take what is waiting, a bounded batch at a time. Each accept through the event loop
    // would queue behind every connection already served, so a burst of a thousand callers
    // would take seconds to be let in.
    error_code ec;
    for (int i = 0; i < kAcceptBatch; ++i) {
      Socket sock(ex);
      ec = acceptOne(acceptor, sock, peer);
      if (!ec) {
        backoff = std::chrono::milliseconds(0);
        admit(ls, acceptor, std::move(sock), peer);
      } else if (ec == asio::error::would_block || ec == asio::error::try_again || !acceptRetryAtOnce(ec)) {
        break;
      }
    }
    if (ls.closing) break;
    const bool drained = ec == asio::error::would_block || ec == asio::error::try_again;
    if (!drained && (!ec || acceptRetryAtOnce(ec))) {
      // The batch is full and more may be waiting: let the connections just taken run first.
      // The listener stays ready without a new edge, so this must not wait for readiness.
      co_await asio::post(ex, use_awaitable);
      if (ls.closing) break;
      continue;
    }
    if (drained) {
      // Drained: the next connection makes the listener ready again.
      auto [wec] = co_await acceptor.async_wait(Acceptor::wait_read, kAwait);
      if (ls.closing || wec == asio::error::operation_aborted) break;
      if (wec) {
        fail(Error::New(fmt::format("accept tcp {}: {}", local_address, wec.message())));
        break;
      }
      continue;
    }
    if (!acceptBackOff(ec)) {
      fail(Error::New(fmt::format("accept tcp {}: {}", local_address, ec.message())));
      break;
    }
    // Out of descriptors: waiting lets connections finish and free some; retrying at once
    // would spin on a listener that stays readable.
    backoff = backoff.count() == 0 ? std::chrono::milliseconds(5)
                                   : std::min(backoff * 2, std::chrono::milliseconds(1000));
    log::Default().Warn("Accept failed; retrying", log::String("error", ec.message()),
                        log::Duration("retry_in", backoff));
    backoff_timer.expires_after(backoff);
    (void)co_await backoff_timer.async_wait(kAwait);
    if (ls.closing) break;
  }
  ls.acceptor = nullptr;
  ls.backoff = nullptr;
  error_code ignored;
  acceptor.close(ignored);
}

awaitable<void> HTTPServer::Core::ticker(LoopState& ls) {
  TaskGuard guard(shared_from_this());
  asio::steady_timer timer(co_await asio::this_coro::executor);
  ls.tick = &timer;
  for (;;) {
    if (ls.closing && ls.conns.empty()) break;
    timer.expires_after(tick_period);
    (void)co_await timer.async_wait(kAwait);
    const auto now = Clock::now();
    for (auto& [id, conn] : ls.conns) conn->CheckDeadlines(now);
  }
  ls.tick = nullptr;
}

void HTTPServer::Core::onEveryLoop(const std::function<void(LoopState&)>& f) {
  struct Pending {
    std::mutex m;
    std::condition_variable done;
    std::size_t left = 0;
  };
  auto pending = std::make_shared<Pending>();
  pending->left = loops.size();
  auto keep = shared_from_this();
  for (auto& ls : loops) {
    asio::post(ls->loop->io(), [pending, keep, f, state = ls.get()] {
      f(*state);
      std::lock_guard lk(pending->m);
      if (--pending->left == 0) pending->done.notify_all();
    });
  }
  std::unique_lock lk(pending->m);
  // Bounded, so that a loop that no longer runs cannot hang the caller.
  if (!pending->done.wait_for(lk, std::chrono::seconds(5), [&] { return pending->left == 0; })) {
    log::Default().Error("Event loops did not answer the stop request");
  }
}

namespace {

struct ListenTarget {
  std::string host;
  unsigned short port = 0;
};

Result<ListenTarget> splitListenAddress(std::string_view addr) {
  const std::size_t colon = addr.rfind(':');
  if (colon == std::string_view::npos) return Fail(Error::New("missing port in address"));
  std::string_view host = addr.substr(0, colon);
  const std::string_view port = addr.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  unsigned v = 0;
  const auto [p, ec] = std::from_chars(port.data(), port.data() + port.size(), v);
  if (port.empty() || ec != std::errc() || p != port.data() + port.size() || v > 65535) {
    return Fail(Error::New(fmt::format("invalid port {}", util::Quote(port))));
  }
  return ListenTarget{std::string(host), static_cast<unsigned short>(v)};
}

Result<tcp::endpoint> resolveListenAddress(const ListenTarget& t) {
  if (t.host.empty()) return tcp::endpoint(tcp::v6(), t.port);
  error_code ec;
  const auto addr = asio::ip::make_address(t.host, ec);
  if (!ec) return tcp::endpoint(addr, t.port);
  asio::io_context io;
  tcp::resolver resolver(io);
  const auto results = resolver.resolve(t.host, std::to_string(t.port), tcp::resolver::passive, ec);
  if (ec || results.empty()) {
    return Fail(Error::New(fmt::format("lookup {}: {}", t.host, ec ? ec.message() : "no addresses")));
  }
  for (const auto& r : results) {
    if (r.endpoint().address().is_v4()) return r.endpoint();
  }
  return results.begin()->endpoint();
}

// A TCP socket for `ep` that may bind beside sockets in TIME_WAIT, dual-stack when asked; it
// is invalid when no socket could be made (errno says why).
ListenFd bareSocket(const tcp::endpoint& ep, bool dual_stack) {
  ListenFd fd(::socket(ep.protocol().family(), SOCK_STREAM | SOCK_CLOEXEC, 0), ep.protocol());
  if (fd.get() < 0) return fd;
  const int one = 1;
  const int zero = 0;
  ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (dual_stack) ::setsockopt(fd.get(), IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);
  return fd;
}

Result<ListenFd> openListener(const tcp::endpoint& ep, bool dual_stack) {
  auto sysError = [](std::string_view what) { return Fail(Error::New(fmt::format("{}: {}", what, std::strerror(errno)))); };
  ListenFd fd = bareSocket(ep, dual_stack);
  if (fd.get() < 0) return sysError("socket");
  // Every loop has its own listener on the same address; the kernel spreads connections.
  const int one = 1;
  if (::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEPORT, &one, sizeof one) != 0) return sysError("setsockopt");
  if (::bind(fd.get(), ep.data(), static_cast<socklen_t>(ep.size())) != 0) return sysError("bind");
  if (::listen(fd.get(), SOMAXCONN) != 0) return sysError("listen");
  return fd;
}

Result<tcp::endpoint> boundEndpoint(const ListenFd& fd) {
  tcp::endpoint ep;
  auto len = static_cast<socklen_t>(ep.capacity());
  if (::getsockname(fd.get(), ep.data(), &len) != 0) return Fail(Error::New(std::strerror(errno)));
  ep.resize(len);
  return ep;
}

// SO_REUSEPORT lets any socket of the same user join a listening group, so a second relay
// started on a port this one serves would bind without a word and take half its callers. A
// socket bound first without SO_REUSEPORT finds every listener on the address, ours or not; it
// stays bound (not listening, so it does not stand in our own group's way) until the group
// listens, and a rival start's probe then meets the group.
Result<ListenFd> claimAddress(const tcp::endpoint& ep, bool dual_stack) {
  ListenFd fd = bareSocket(ep, dual_stack);
  if (fd.get() < 0) return fd;  // the group's own open reports it
  if (::bind(fd.get(), ep.data(), static_cast<socklen_t>(ep.size())) != 0 && errno == EADDRINUSE) {
    return Fail(Error::New(fmt::format("bind: {}", std::strerror(EADDRINUSE))));
  }
  return fd;
}

}  // namespace

// --- HTTPServer ---

HTTPServer::HTTPServer(std::string addr, HTTPSettings settings, Handler handler)
    : core_(std::make_shared<Core>(std::move(addr), settings, std::move(handler))) {}

HTTPServer::~HTTPServer() = default;

const std::string& HTTPServer::Addr() const noexcept { return core_->addr; }

std::size_t HTTPServer::ConnectionCount() const noexcept { return core_->conns.load(); }

std::optional<std::string> HTTPServer::LocalAddress() const {
  std::lock_guard lk(core_->mu);
  if (core_->local_address.empty()) return std::nullopt;
  return core_->local_address;
}

Result<void> HTTPServer::Listen(LoopGroup& loops, std::size_t loop_count,
                                std::function<void(const Error&)> on_failure) {
  Core& c = *core_;
  auto wrap = [&c](const Error& e) { return Fail(Error::Wrap(fmt::format("listen tcp {}", c.addr), e)); };
  auto target = splitListenAddress(c.addr);
  if (!target) return wrap(target.error());
  auto ep = resolveListenAddress(*target);
  if (!ep) return wrap(ep.error());
  const std::size_t n = loop_count == 0 ? loops.size() : std::min(loop_count, loops.size());

  std::vector<ListenFd> listeners;
  tcp::endpoint bind_ep = *ep;
  const bool any_v6 = target->host.empty();
  // Port 0 is a fresh port: nobody else can be on it.
  ListenFd claim;
  if (bind_ep.port() != 0) {
    auto taken = claimAddress(bind_ep, any_v6);
    if (!taken) return wrap(taken.error());
    claim = std::move(*taken);
  }
  for (std::size_t i = 0; i < n; ++i) {
    auto l = openListener(bind_ep, any_v6);
    if (!l && any_v6 && i == 0) {
      // No IPv6 on this host: every interface means every IPv4 interface.
      bind_ep = tcp::endpoint(tcp::v4(), bind_ep.port());
      l = openListener(bind_ep, false);
    }
    if (!l) return wrap(l.error());
    if (i == 0) {
      // Port 0 picks a port once; the other loops join that one.
      auto bound = boundEndpoint(*l);
      if (!bound) return wrap(bound.error());
      bind_ep.port(bound->port());
    }
    listeners.push_back(std::move(*l));
  }
  claim.reset();
  {
    std::lock_guard lk(c.mu);
    c.local_address = endpointText(bind_ep);
  }

  c.on_failure = std::move(on_failure);
  for (std::size_t i = 0; i < n; ++i) {
    auto ls = std::make_unique<Core::LoopState>();
    ls->loop = &loops[i];
    Core::LoopState& state = *ls;
    c.loops.push_back(std::move(ls));
    c.taskStarted();
    c.taskStarted();
    auto ignore = [](std::exception_ptr) {};
    // Made here, unopened: that sets up the loop's reactor (its own descriptors) now, while
    // there are descriptors to be had; the listener joins it on the loop's thread.
    Acceptor acceptor(loops[i].io());
    asio::co_spawn(loops[i].io(), c.acceptLoop(state, std::move(acceptor), std::move(listeners[i])), ignore);
    asio::co_spawn(loops[i].io(), c.ticker(state), ignore);
  }
  return {};
}

Result<void> HTTPServer::Shutdown(Clock::time_point deadline) {
  Core& c = *core_;
  if (c.loops.empty()) return {};
  c.stopping.store(true);
  // Every listener is closed before any idle connection is: a caller who sees its connection
  // closed finds the port closed too, and retries elsewhere.
  c.onEveryLoop(Core::closeListener);
  c.onEveryLoop([](Core::LoopState& ls) {
    for (auto& [id, conn] : ls.conns) conn->RequestClose();
    if (ls.conns.empty() && ls.tick != nullptr) ls.tick->cancel();
  });
  if (c.waitTasks(deadline)) return {};
  Close();
  return Fail(util::ErrDeadlineExceeded());
}

void HTTPServer::Close() {
  Core& c = *core_;
  if (c.loops.empty()) return;
  c.stopping.store(true);
  c.onEveryLoop([](Core::LoopState& ls) {
    Core::closeListener(ls);
    // Abort may finish a connection synchronously; walk a copy of the ids.
    std::vector<std::uint64_t> ids;
    ids.reserve(ls.conns.size());
    for (auto& [id, conn] : ls.conns) ids.push_back(id);
    for (std::uint64_t id : ids) {
      if (auto it = ls.conns.find(id); it != ls.conns.end()) it->second->Abort();
    }
    if (ls.conns.empty() && ls.tick != nullptr) ls.tick->cancel();
  });
  // Cancelled handlers normally return at once; one that does not is left to the loops'
  // destruction.
  (void)c.waitTasks(Clock::now() + std::chrono::seconds(2));
}

}  // namespace corvane::relay
