// Reads through ShortReadBuffer: after a read that drained the socket, the next one waits for
// readiness instead of trying at once (over TCP, where the kernel reports what is left; a Unix
// socket pair has no such report and must read as before). Whatever the order of the peer's bytes, the reads, and
// the event loop's turns, every byte must still arrive. A read marked as having drained the
// socket when it had not would wait for an event that never comes; each read here gives up
// after a few seconds so that such a fault fails instead of hanging.
#include "relay/shortread.hpp"

#include <chrono>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/connect_pair.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

namespace corvane::relay {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

struct Step {
  enum Kind { kWrite, kPoll, kClose, kReset, kRead } kind;
  // kWrite: what the peer sends; kRead: what the read must return, "<eof>" for the end, "<reset>"
  // for a connection reset
  std::string data;
  std::size_t room = 64;      // kRead: the buffer's size
  std::string sendWhileWaiting = {};  // kRead: sent by the peer once the read has started
  bool closeWhileWaiting = false;     // kRead: the peer closes once the read has started
};

Step peerSends(std::string s) { return {Step::kWrite, std::move(s)}; }
Step handleEvents() { return {Step::kPoll, {}}; }
Step closePeer() { return {Step::kClose, {}}; }
Step resetPeer() { return {Step::kReset, {}}; }
Step expectRead(std::string expect, std::size_t room = 64) { return {Step::kRead, std::move(expect), room}; }

struct Case {
  const char* name;
  std::vector<Step> steps;
  bool tcpOnly = false;
};

// Turns of request and answer, as a kept connection has them.
std::vector<Step> manyTurns() {
  std::vector<Step> steps;
  for (int i = 0; i < 200; ++i) {
    const std::string msg = "turn " + std::to_string(i);
    if (i % 3 == 0) {
      steps.push_back({Step::kRead, msg, 64, msg});
    } else {
      steps.push_back(peerSends(msg));
      if (i % 3 == 1) steps.push_back(handleEvents());
      steps.push_back(expectRead(msg));
    }
  }
  return steps;
}

const std::vector<Case>& cases() {
  static const std::vector<Case> all = {
      {"bytes sent while the read waits", {peerSends("ab"), expectRead("ab"), {Step::kRead, "cd", 64, "cd"}}},
      // The readiness event comes and goes while no read is pending.
      {"bytes sent and their event handled between reads",
       {peerSends("ab"), expectRead("ab"), peerSends("cd"), handleEvents(), expectRead("cd")}},
      {"bytes sent between reads, event not yet handled",
       {peerSends("ab"), expectRead("ab"), peerSends("cd"), expectRead("cd")}},
      // A read that fills its buffer has not drained the socket: the rest must come without a
      // new event (the one for these bytes was handled before the first read).
      {"a full read leaves the rest",
       {peerSends("abcdef"), handleEvents(), expectRead("ab", 2), handleEvents(), expectRead("cd", 2),
        expectRead("ef")}},
      {"the end after a short read", {peerSends("ab"), expectRead("ab"), closePeer(), expectRead("<eof>")}},
      {"the end while the read waits", {peerSends("ab"), expectRead("ab"), {Step::kRead, "<eof>", 64, {}, true}}},
      // The end comes with the last bytes, and its one event is spent before the short read
      // that takes them: that read has not drained the socket, since the end is still to read.
      {"the end with the bytes, event handled first",
       {peerSends("ab"), closePeer(), handleEvents(), expectRead("ab"), expectRead("<eof>")}},
      {"the end with the bytes a read waits for",
       {{Step::kRead, "ab", 64, "ab", true}, expectRead("<eof>")}},
      // A reset is an error to report, not an end to wait for.
      {"a reset after a short read", {peerSends("ab"), expectRead("ab"), resetPeer(), expectRead("<reset>")}, true},
      {"many turns", manyTurns()},
  };
  return all;
}

template <class Socket>
void runSteps(asio::io_context& ioc, Socket& reader, Socket& peer, const std::vector<Step>& steps) {
  std::string buf;
  for (std::size_t i = 0; i < steps.size(); ++i) {
    const Step& s = steps[i];
    SCOPED_TRACE(i);
    switch (s.kind) {
      case Step::kWrite:
        asio::write(peer, asio::buffer(s.data));
        break;
      case Step::kPoll:
        ioc.restart();
        ioc.poll();
        break;
      case Step::kClose:
        peer.close();
        break;
      case Step::kReset:
        // Closing with a zero linger time sends a reset instead of the end of the stream.
        peer.set_option(asio::socket_base::linger(true, 0));
        peer.close();
        break;
      case Step::kRead: {
        buf.assign(s.room, '\0');
        bool done = false;
        boost::system::error_code got_ec;
        std::size_t got = 0;
        reader.async_read_some(ShortReadBuffer(asio::buffer(buf)), [&](boost::system::error_code ec, std::size_t n) {
          done = true;
          got_ec = ec;
          got = n;
        });
        if (!s.sendWhileWaiting.empty() || s.closeWhileWaiting) {
          // Let the read reach the event loop's queue first.
          ioc.restart();
          ioc.poll();
          if (!s.sendWhileWaiting.empty()) asio::write(peer, asio::buffer(s.sendWhileWaiting));
          if (s.closeWhileWaiting) peer.close();
        }
        ioc.restart();
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (!done && std::chrono::steady_clock::now() < deadline) ioc.run_one_for(std::chrono::milliseconds(100));
        ASSERT_TRUE(done) << "the read never completed";
        if (s.data == "<eof>") {
          EXPECT_EQ(got_ec, asio::error::eof);
        } else if (s.data == "<reset>") {
          EXPECT_EQ(got_ec, asio::error::connection_reset) << got_ec.message();
        } else {
          ASSERT_FALSE(got_ec) << got_ec.message();
          EXPECT_EQ(buf.substr(0, got), s.data);
        }
        break;
      }
    }
  }
}

TEST(ShortRead, EveryByteArrivesOverTCP) {
  for (const Case& c : cases()) {
    SCOPED_TRACE(c.name);
    asio::io_context ioc;
    tcp::acceptor acceptor(ioc, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    tcp::socket reader(ioc), peer(ioc);
    peer.connect(acceptor.local_endpoint());
    acceptor.accept(reader);
    enableShortReads(reader);
    runSteps(ioc, reader, peer, c.steps);
  }
}

TEST(ShortRead, EveryByteArrivesOverAUnixSocketPair) {
  for (const Case& c : cases()) {
    if (c.tcpOnly) continue;
    SCOPED_TRACE(c.name);
    asio::io_context ioc;
    asio::local::stream_protocol::socket reader(ioc), peer(ioc);
    asio::local::connect_pair(reader, peer);
    runSteps(ioc, reader, peer, c.steps);
  }
}

}  // namespace
}  // namespace corvane::relay
