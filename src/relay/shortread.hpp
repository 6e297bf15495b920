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
// The hint reaches the reactor through the reading operation's status, which is decided in an
// Asio detail class. The specialization below is for Asio's epoll reactor as it is in Boost 1.81;
// with any other version the buffer is a plain buffer and reads behave as before.
#pragma once

#include <boost/asio/buffer.hpp>
#include <boost/version.hpp>

namespace corvane::relay {

/// A mutable buffer to hand to `async_read_some` on a stream socket in place of the plain one.
struct ShortReadBuffer : boost::asio::mutable_buffer {
  explicit ShortReadBuffer(boost::asio::mutable_buffer b) noexcept : boost::asio::mutable_buffer(b) {}
};

}  // namespace corvane::relay

#if BOOST_VERSION == 108100 && defined(BOOST_ASIO_HAS_EPOLL) && !defined(BOOST_ASIO_HAS_IO_URING_AS_DEFAULT)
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
    const bool stream = (o->state_ & socket_ops::stream_oriented) != 0;
    if (!socket_ops::non_blocking_recv1(o->socket_, o->buffer_.data(), o->buffer_.size(), o->flags_, stream, o->ec_,
                                        o->bytes_transferred_)) {
      return not_done;
    }
    // An error or the end of the stream reads 0 bytes: exhausted too, as in the primary template.
    if (stream && o->bytes_transferred_ < o->buffer_.size()) return done_and_exhausted;
    return done;
  }

 private:
  socket_type socket_;
  socket_ops::state_type state_;
  boost::asio::mutable_buffer buffer_;
  socket_base::message_flags flags_;
};

}  // namespace boost::asio::detail
#endif
