// A send that does not wait: most answers and most requests fit the socket's send buffer, and
// finishing them with one non-blocking send spares an asynchronous operation, its allocation
// and a pass through the event loop.
#pragma once

#include <cstddef>
#include <vector>

#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/system/error_code.hpp>

namespace corvane::relay {

/// Sends what the socket takes now. The socket must be in non-blocking mode. A full send
/// buffer is not an error: it sends nothing and leaves `ec` clear.
template <class Socket, class Buffers>
std::size_t sendNow(Socket& s, const Buffers& bufs, boost::system::error_code& ec) {
  const std::size_t n = s.write_some(bufs, ec);
  if (ec == boost::asio::error::would_block || ec == boost::asio::error::try_again) {
    ec = {};
    return 0;
  }
  return ec ? 0 : n;
}

/// What is left of `bufs` after its first `skip` bytes, for the asynchronous send of the rest.
template <class Buffers>
std::vector<boost::asio::const_buffer> unsent(const Buffers& bufs, std::size_t skip) {
  std::vector<boost::asio::const_buffer> rest;
  for (auto it = boost::asio::buffer_sequence_begin(bufs); it != boost::asio::buffer_sequence_end(bufs); ++it) {
    boost::asio::const_buffer b(*it);
    if (skip >= b.size()) {
      skip -= b.size();
      continue;
    }
    b += skip;
    skip = 0;
    rest.push_back(b);
  }
  return rest;
}

}  // namespace corvane::relay
