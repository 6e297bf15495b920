// The non-blocking send and the rest of a buffer sequence after it.
#include "relay/sendnow.hpp"

#include <sys/socket.h>

#include <array>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/local/connect_pair.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

namespace corvane::relay {
namespace {

namespace asio = boost::asio;

std::string joined(const std::vector<asio::const_buffer>& bufs) {
  std::string out;
  for (const auto& b : bufs) out.append(static_cast<const char*>(b.data()), b.size());
  return out;
}

TEST(Unsent, SkipsWholeAndPartBuffers) {
  const std::string a = "ab", b = "cde", c = "fghi";
  const std::array<asio::const_buffer, 4> bufs{asio::buffer(a), asio::buffer(std::string_view()), asio::buffer(b),
                                               asio::buffer(c)};
  for (std::size_t skip = 0; skip <= 9; ++skip) {
    SCOPED_TRACE(skip);
    EXPECT_EQ(joined(unsent(bufs, skip)), std::string("abcdefghi").substr(skip));
  }
  EXPECT_TRUE(unsent(bufs, 9).empty());
}

// A send bigger than the socket takes: what sendNow could not send goes out after it, in order.
TEST(SendNow, APartialSendAndItsRestDeliverEveryByteInOrder) {
  asio::io_context ioc;
  asio::local::stream_protocol::socket out(ioc), in(ioc);
  asio::local::connect_pair(out, in);
  const int small = 4096;
  ASSERT_EQ(::setsockopt(out.native_handle(), SOL_SOCKET, SO_SNDBUF, &small, sizeof small), 0);
  out.non_blocking(true);

  std::string head(100, 'h'), body(1 << 20, 'x'), tail = "end";
  for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>('a' + i % 26);
  const std::array<asio::const_buffer, 3> bufs{asio::buffer(head), asio::buffer(body), asio::buffer(tail)};
  const std::size_t total = asio::buffer_size(bufs);

  boost::system::error_code ec;
  const std::size_t now = sendNow(out, bufs, ec);
  ASSERT_FALSE(ec) << ec.message();
  ASSERT_GT(now, 0u);
  ASSERT_LT(now, total);  // the socket's buffer is far smaller than the send
  // A full buffer is no error and sends nothing.
  EXPECT_EQ(sendNow(out, asio::buffer(tail), ec), 0u);
  EXPECT_FALSE(ec) << ec.message();

  std::string got(total, '\0');
  bool wrote = false, read = false;
  asio::async_write(out, unsent(bufs, now), [&](boost::system::error_code e, std::size_t n) {
    EXPECT_FALSE(e) << e.message();
    EXPECT_EQ(n, total - now);
    wrote = true;
  });
  asio::async_read(in, asio::buffer(got), [&](boost::system::error_code e, std::size_t) {
    EXPECT_FALSE(e) << e.message();
    read = true;
  });
  ioc.run();
  ASSERT_TRUE(wrote && read);
  EXPECT_EQ(got, head + body + tail);

  // A peer that has gone is an error, not a full buffer.
  in.close();
  (void)sendNow(out, asio::buffer(tail), ec);
  EXPECT_TRUE(ec);
}

}  // namespace
}  // namespace corvane::relay
