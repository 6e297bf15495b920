// A read buffer whose short read tells the event loop that the socket is drained.
//
// Asio starts every asynchronous read with a read at once, and goes to the event loop only when
// that finds nothing. It stops trying at once only after a read of 0 bytes, not after a short
// one. On a connection that speaks request and answer in turn, that costs a system call per turn
// that finds nothing: the caller's next request is read for just after the answer went back, and
// the upstream's answer just after the request went out, both before the peer has said anything.
// A stream read that returns less than it had room for has emptied the socket's receive queue
// (Linux takes everything queued, up to the room given), so the next read may as well wait for
// the readiness event. The edge-triggered event for any later data still comes, and the reactor
// then reads at once again: nothing is lost, only the empty read is saved.
//
// Except the end of the stream: a peer that closes right after sending gives one event for both,
// and a short read takes the bytes but leaves the end to be read, with no event left to announce
// it. So a short read counts as draining only when the kernel says nothing at all is left: TCP
// sockets with TCP_INQ on (enableShortReads) report, with every read, how many bytes are still
// queued, and count a received end as one. Sockets without that report (Unix sockets, or TCP
// without the option) read as before.
//
// The hint reaches the reactor through the reading operation's status, which is decided in an
// Asio detail class. The specialization below is for Asio's epoll reactor as it is in Boost 1.81;
// with any other version the buffer is a plain buffer and reads behave as before.
#pragma once

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <optional>

#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/system/error_code.hpp>
#include <boost/version.hpp>

namespace corvane::relay {

/// A mutable buffer to hand to `async_read_some` on a stream socket in place of the plain one.
struct ShortReadBuffer : boost::asio::mutable_buffer {
  explicit ShortReadBuffer(boost::asio::mutable_buffer b) noexcept : boost::asio::mutable_buffer(b) {}
};

/// Asks the kernel to report with every read of this TCP socket what is left to read, which is
/// what lets a short read through ShortReadBuffer spare the next empty one. Best effort: where
/// the option is missing, reads stay as they were.
template <class Socket>
void enableShortReads(Socket& s) noexcept {
  const int on = 1;
  (void)::setsockopt(s.native_handle(), IPPROTO_TCP, TCP_INQ, &on, sizeof on);
}

/// One read at once, for a read that continues a message after a short read. A short read
/// tells the event loop to wait for the next readiness event, and the peer's reset (RST) that
/// came in the same event as the last bytes leaves no event to wait for: a TCP_INQ report does
/// not count a reset, as it counts an end. Without this read the connection would wait for its
/// time limit. It finds the reset, or bytes that came meanwhile; when it finds nothing it costs
/// the one empty read the short read spared. Returns nothing when the socket is empty (the
/// caller then waits as usual), else the count, with `ec` set for an error or the end (eof).
/// The socket must be in non-blocking mode.
template <class Socket>
std::optional<std::size_t> readAtOnce(Socket& s, boost::asio::mutable_buffer b, boost::system::error_code& ec) {
  const std::size_t n = s.read_some(b, ec);
  if (ec == boost::asio::error::would_block || ec == boost::asio::error::try_again) return std::nullopt;
  return n;
}

}  // namespace corvane::relay

#if BOOST_VERSION == 108100 && defined(BOOST_ASIO_HAS_EPOLL) && !defined(BOOST_ASIO_HAS_IO_URING_AS_DEFAULT)
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <boost/asio/socket_base.hpp>
#include <boost/asio/detail/reactive_socket_recv_op.hpp>

namespace boost::asio::detail {

// Same as the primary template, except for the status of a short stream read.
template <>
class reactive_socket_recv_op_base<corvane::relay::ShortReadBuffer> : public reactor_op {
 public:
  reactive_socket_recv_op_base(const boost::system::error_code& success_ec, socket_type socket,
                               socket_ops::state_type state, const corvane::relay::ShortReadBuffer& buffers,
                               socket_base::message_flags flags, func_type complete_func)
      : reactor_op(success_ec, &reactive_socket_recv_op_base::do_perform, complete_func),
        socket_(socket),
        state_(state),
        buffer_(buffers),
        flags_(flags) {}

  static status do_perform(reactor_op* base) {
    auto* o = static_cast<reactive_socket_recv_op_base*>(base);
    if ((o->state_ & socket_ops::stream_oriented) == 0) {
      return socket_ops::non_blocking_recv1(o->socket_, o->buffer_.data(), o->buffer_.size(), o->flags_, false,
                                            o->ec_, o->bytes_transferred_)
                 ? done
                 : not_done;
    }
    iovec iov{o->buffer_.data(), o->buffer_.size()};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))];
    for (;;) {
      msghdr msg{};
      msg.msg_iov = &iov;
      msg.msg_iovlen = 1;
      msg.msg_control = control;
      msg.msg_controllen = sizeof control;
      const ssize_t n = ::recvmsg(o->socket_, &msg, o->flags_ | MSG_CMSG_CLOEXEC);
      if (n > 0) {
        o->bytes_transferred_ = static_cast<std::size_t>(n);
        const bool drained = nothingLeft(msg);
        return drained && o->bytes_transferred_ < o->buffer_.size() ? done_and_exhausted : done;
      }
      if (n == 0) {
        // The end of the stream (the buffer is never empty here: Asio completes empty reads
        // without reading); exhausted, as in the primary template.
        o->ec_ = boost::asio::error::eof;
        return done_and_exhausted;
      }
      const int err = errno;
      if (err == EINTR) continue;
      if (err == EAGAIN || err == EWOULDBLOCK) return not_done;
      o->ec_ = boost::system::error_code(err, boost::asio::error::get_system_category());
      o->bytes_transferred_ = 0;
      return done_and_exhausted;
    }
  }

 private:
  // True when the read's report says that neither bytes nor the end are left to read. A Unix
  // socket's peer could pass descriptors in the room meant for the report: they are closed.
  static bool nothingLeft(msghdr& msg) noexcept {
    bool left = true;
    for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
      if (c->cmsg_level == IPPROTO_TCP && c->cmsg_type == TCP_CM_INQ && c->cmsg_len >= CMSG_LEN(sizeof(int))) {
        int inq = 0;
        std::memcpy(&inq, CMSG_DATA(c), sizeof inq);
        left = inq != 0;
      } else if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_RIGHTS) {
        const std::size_t fds = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
        for (std::size_t i = 0; i < fds; ++i) {
          int fd = -1;
          std::memcpy(&fd, CMSG_DATA(c) + i * sizeof(int), sizeof fd);
          if (fd >= 0) ::close(fd);
        }
      }
    }
    return !left;
  }

  socket_type socket_;
  socket_ops::state_type state_;
  boost::asio::mutable_buffer buffer_;
  socket_base::message_flags flags_;
};

}  // namespace boost::asio::detail
#endif
