// The outbound client's event-loop glue: waits re-armed across many events, sockets that come and go,
// timeouts of 0, cancellation at every stage, destruction with transfers in flight, many
// transfers at once.
#include "relay/curl_multi.hpp"

#include <memory>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "fake_upstream.hpp"
#include "support.hpp"

namespace corvane::relay::testing {
namespace {

// Answers at once, echoing the target, so an unexpected request would succeed and show up in the
// log.
class Glue : public ClientTest {
 protected:
  Glue()
      : ClientTest([](Conn& c, const SeenRequest& r) -> asio::awaitable<void> {
          co_await c.write(response(200, "you asked for " + r.target));
        }) {}
};

/// Reads what has arrived until a read has to wait; that read stays pending and reports to
/// `read`. Returns the bytes received before it.
std::size_t readArrived(asio::io_context& ioc, ResponseBody& body, std::string& buf,
                        std::optional<Result<std::size_t>>& read, asio::cancellation_slot slot = {}) {
  // Each round starts one read and runs the loop for 100 ms. A completed read adds its count and
  // starts another; one still empty after that time is taken as waiting. Its handler keeps
  // references to `buf` and `read`, so both must outlive the pending read. With 1000 bytes sent
  // and then silence, the result is 1000 and `read` is empty.
  std::size_t received = 0;
  for (;;) {
    read.reset();
    body.async_read_some(asio::buffer(buf), asio::bind_cancellation_slot(slot, [&read](Result<std::size_t> r) {
                           read = std::move(r);
                         }));
    runFor(ioc, 100ms);
    if (!read.has_value()) return received;
    // On an error the test is marked failed and `read` keeps the error, so no read is left
    // pending.
    if (!read->has_value()) {
      ADD_FAILURE() << read->error().message();
      return received;
    }
    received += **read;
  }
}

// Spreads one body over 30 timed writes, so the client has to go back to waiting on the same
// socket again and again.
class SlowChunks : public ClientTest {
 protected:
  SlowChunks()
      : ClientTest(Responder([](Conn& c, const SeenRequest&) -> asio::awaitable<void> {
          co_await c.write("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n");
          for (int i = 0; i < 30; ++i) {
            co_await c.sleep(2ms);
            co_await c.write(chunk(fmt::format("part{};", i)));
          }
          // The zero-size chunk marks the end of the body; the connection stays open, so nothing
          // else would tell the client to stop waiting.
          co_await c.write("0\r\n\r\n");
        })) {}
};

TEST_F(SlowChunks, ArriveWholeAcrossManyEvents) {
  std::optional<Result<std::string>> got;
  asio::co_spawn(
      ioc_,
      [&]() -> asio::awaitable<void> {
        Result<OutboundResponse> resp = co_await client_->async_exchange(request("GET", up_.url("/slow")), asio::use_awaitable);
        if (!resp) {
          got = Fail(resp.error());
          co_return;
        }
        got = co_await readAll(*resp->body, 7);  // smaller than a chunk: reads outnumber chunks
      },
      asio::detached);
  ASSERT_TRUE(runUntil(ioc_, [&] { return got.has_value(); }));
  ASSERT_TRUE(got->has_value()) << got->error().message();
  // Pieces 0 to 9 have 6 bytes and 10 to 29 have 7, so the whole body is 200 bytes. A lost,
  // repeated or reordered piece changes the string.
  std::string want;
  for (int i = 0; i < 30; ++i) want += fmt::format("part{};", i);
  EXPECT_EQ(**got, want);
  // Reading the body to its end must release the transfer, even though the client itself lives on.
  EXPECT_EQ(client_->stats().transfers, 0u);
}

class KeepAlive : public ClientTest {
 protected:
  KeepAlive()
      : ClientTest(Responder([](Conn& c, const SeenRequest& r) -> asio::awaitable<void> {
          // Built outside co_await: g++ 12 miscompiles array temporaries inside one.
          const std::string answer = r.target == "/close" ? response(200, "bye", {{"Connection", "close"}})
                                                          : response(200, "hi");
          co_await c.write(answer);
          // The header announces the close to the client; this call makes the server do it, once
          // the responder has returned.
          if (r.target == "/close") c.close();
        })) {}
};

TEST_F(KeepAlive, ReusesTheConnectionAndReplacesAClosedOne) {
  std::vector<std::string> bodies;
  bool finished = false;
  asio::co_spawn(
      ioc_,
      [&]() -> asio::awaitable<void> {
        // Each fetch finishes before the next starts, so a second connection can only come from
        // the first being unusable, not from overlap.
        for (const char* path : {"/a", "/b", "/close", "/c", "/d"}) {
          auto r = co_await fetch(*client_, request("GET", up_.url(path)));
          bodies.push_back(r ? r->second : r.error().message());
        }
        finished = true;
      },
      asio::detached);
  ASSERT_TRUE(runUntil(ioc_, [&] { return finished; }));
  EXPECT_EQ(bodies, (std::vector<std::string>{"hi", "hi", "bye", "hi", "hi"}));
  // The "/close" answer still travels on connection 1, as the close follows it; "/c" must open
  // connection 2, and "/d" must reuse that one.
  std::vector<std::size_t> connections;
  for (const SeenRequest& r : up_.log().requests) connections.push_back(r.connection);
  EXPECT_EQ(connections, (std::vector<std::size_t>{1, 1, 1, 2, 2}));
  EXPECT_EQ(up_.log().connections, 2u);
  // The kept-alive connection stays in the pool, watched by nobody until it is used again.
  EXPECT_EQ(client_->stats().transfers, 0u);
}

TEST_F(Glue, DeadlineAlreadyPassedFailsWithoutSending) {
  // With 0ms the deadline is the very moment it is set, which must count as passed just like one a
  // second ago.
  for (auto offset : {0ms, -1000ms}) {
    OutboundRequest req = request("GET", up_.url("/late"));
    req.deadline = Clock::now() + offset;
    std::optional<Result<OutboundResponse>> got;
    client_->async_exchange(std::move(req), [&](Result<OutboundResponse> r) { got = std::move(r); });
    // The handler must run from the event loop even when the outcome is known at once, so callers
    // can finish their own setup first.
    EXPECT_FALSE(got.has_value()) << "completed inside the initiating call";
    ASSERT_TRUE(runUntil(ioc_, [&] { return got.has_value(); }));
    ASSERT_FALSE(got->has_value());
    EXPECT_TRUE(isTimeout(got->error())) << got->error().message();
    EXPECT_EQ(got->error().message(),
              fmt::format("GET \"{}\": the time limit passed before the request was sent", up_.url("/late")));
  }
  EXPECT_TRUE(up_.log().requests.empty());
}

class Concurrent : public ClientTest {
 protected:
  Concurrent()
      : ClientTest(Responder([](Conn& c, const SeenRequest& r) -> asio::awaitable<void> {
          // The delay depends on the target's length: "/item/7" has 7 characters and waits 2 ms,
          // "/item/10" has 8 and waits 3 ms. Answers can therefore come back in another order than
          // the requests were started.
          co_await c.sleep(std::chrono::milliseconds(r.target.size() % 5));
          co_await c.write(response(200, "reply to " + r.target));
        })) {}
};

TEST_F(Concurrent, ManyTransfersAtOnceEachGetTheirOwnAnswer) {
  constexpr int kTransfers = 60;
  // Sized up front so that each coroutine writes its own slot and no element moves. The index is
  // captured by value, because the loop variable has moved on by the time a coroutine resumes.
  std::vector<std::string> got(kTransfers);
  int finished = 0;
  for (int i = 0; i < kTransfers; ++i) {
    asio::co_spawn(
        ioc_,
        [&, i]() -> asio::awaitable<void> {
          auto r = co_await fetch(*client_, request("GET", up_.url(fmt::format("/item/{}", i))));
          got[i] = r ? r->second : r.error().message();
          ++finished;
        },
        asio::detached);
  }
  ASSERT_TRUE(runUntil(ioc_, [&] { return finished == kTransfers; }));
  for (int i = 0; i < kTransfers; ++i) EXPECT_EQ(got[i], fmt::format("reply to /item/{}", i));
  EXPECT_EQ(client_->stats().transfers, 0u);
  EXPECT_GT(up_.log().connections, 1u);  // they really ran side by side
}

// ---- cancellation

class Stalling : public ClientTest {
 protected:
  // "/headers-then-stall" sends its headers and part of the body; everything else never answers.
  Stalling()
      : ClientTest(Responder([](Conn& c, const SeenRequest& r) -> asio::awaitable<void> {
          if (r.target == "/headers-then-stall") {
            // Promises 1000000 bytes but sends 1000, so the body stays unfinished and a further
            // read has to wait.
            co_await c.write("HTTP/1.1 200 OK\r\nContent-Length: 1000000\r\n\r\n" + std::string(1000, 'x'));
          }
          // Returns only once the client's side is gone or the read fails, so in these tests a
          // rise in `ended` shows that the client let go of its connection.
          co_await c.waitForPeerClose();
          c.close();
        })) {}
};

TEST_F(Stalling, CancelWhileWaitingForHeaders) {
  std::optional<Result<OutboundResponse>> got;
  asio::cancellation_signal cancel;
  client_->async_exchange(request("GET", up_.url("/never")),
                          asio::bind_cancellation_slot(cancel.slot(), [&](Result<OutboundResponse> r) { got = std::move(r); }));
  // Waits until the server has parsed the request, so the cancellation hits the wait for headers
  // and not the connecting or sending stage.
  ASSERT_TRUE(runUntil(ioc_, [&] { return up_.log().requests.size() == 1; }));
  EXPECT_EQ(client_->stats().transfers, 1u);
  cancel.emit(asio::cancellation_type::terminal);
  // The handler may run before the server notices the close, so both are awaited before the counts
  // are checked.
  ASSERT_TRUE(runUntil(ioc_, [&] { return got.has_value() && up_.log().ended == 1; }));
  ASSERT_FALSE(got->has_value());
  EXPECT_EQ(got->error(), ErrAborted());
  EXPECT_EQ(client_->stats().transfers, 0u);
  EXPECT_EQ(client_->stats().sockets, 0u);
}

TEST_F(Stalling, CancelAPendingBodyRead) {
  std::optional<Result<OutboundResponse>> resp;
  client_->async_exchange(request("GET", up_.url("/headers-then-stall")), [&](Result<OutboundResponse> r) { resp = std::move(r); });
  ASSERT_TRUE(runUntil(ioc_, [&] { return resp.has_value(); }));
  ASSERT_TRUE(resp->has_value()) << resp->error().message();
  ResponseBody& body = *(*resp)->body;

  std::string buf(4096, '\0');
  std::optional<Result<std::size_t>> read;
  asio::cancellation_signal cancel;
  // Takes the 1000 bytes on offer and leaves one more read pending, bound to the slot; that read
  // is what the signal then cancels.
  EXPECT_EQ(readArrived(ioc_, body, buf, read, cancel.slot()), 1000u);
  cancel.emit(asio::cancellation_type::terminal);
  ASSERT_TRUE(runUntil(ioc_, [&] { return read.has_value() && up_.log().ended == 1; }));
  ASSERT_FALSE(read->has_value());
  EXPECT_EQ(read->error(), ErrAborted());

  // The body stays aborted.
  std::optional<Result<std::size_t>> again;
  body.async_read_some(asio::buffer(buf), [&](Result<std::size_t> r) { again = std::move(r); });
  ASSERT_TRUE(runUntil(ioc_, [&] { return again.has_value(); }));
  ASSERT_FALSE(again->has_value());
  EXPECT_EQ(again->error(), ErrAborted());
}

TEST_F(Stalling, CancelWhileUploading) {
  // Delivers one chunk and then leaves the next read unanswered. The test keeps its own reference
  // so that it can inspect the source after the client has let go of it.
  auto source = std::make_shared<ScriptedSource>(ioc_.get_executor(), std::deque<std::string>{"first chunk"},
                                                 ScriptedSource::End::kStall);
  OutboundRequest req = request("POST", up_.url("/upload"));
  req.body = StreamedBody{source, std::nullopt};
  std::optional<Result<OutboundResponse>> got;
  asio::cancellation_signal cancel;
  client_->async_exchange(std::move(req),
                          asio::bind_cancellation_slot(cancel.slot(), [&](Result<OutboundResponse> r) { got = std::move(r); }));
  // The second read is the one that stalls: the first chunk is on its way.
  ASSERT_TRUE(runUntil(ioc_, [&] { return source->reads == 2; }));
  EXPECT_FALSE(got.has_value());
  cancel.emit(asio::cancellation_type::terminal);
  ASSERT_TRUE(runUntil(ioc_, [&] { return got.has_value() && up_.log().ended == 1; }));
  ASSERT_FALSE(got->has_value());
  EXPECT_EQ(got->error(), ErrAborted());
  // Cancelling the exchange must also reach the read pending on the source, or the source would go
  // on waiting for a consumer that is gone.
  EXPECT_TRUE(source->cancelled);
  EXPECT_TRUE(up_.log().requests.empty());  // the request never arrived whole
}

TEST_F(Stalling, DroppingABodyEarlyClosesItsConnection) {
  std::optional<Result<OutboundResponse>> resp;
  client_->async_exchange(request("GET", up_.url("/headers-then-stall")), [&](Result<OutboundResponse> r) { resp = std::move(r); });
  ASSERT_TRUE(runUntil(ioc_, [&] { return resp.has_value(); }));
  ASSERT_TRUE(resp->has_value()) << resp->error().message();
  // The exchange has completed with its headers, yet the transfer still counts, because it lasts
  // as long as its body is being delivered.
  EXPECT_EQ(client_->stats().transfers, 1u);
  // Drops the body with 999000 promised bytes outstanding. The connection cannot carry another
  // request in that state, so it has to be closed instead of kept for reuse.
  resp->value().body.reset();
  ASSERT_TRUE(runUntil(ioc_, [&] { return up_.log().ended == 1; }));
  EXPECT_EQ(client_->stats().transfers, 0u);
}

TEST_F(Stalling, DestroyingTheClientEndsEveryTransfer) {
  // One exchange waits for headers, one has a body read pending, one is uploading.
  std::optional<Result<OutboundResponse>> waiting;
  client_->async_exchange(request("GET", up_.url("/never")), [&](Result<OutboundResponse> r) { waiting = std::move(r); });

  std::optional<Result<OutboundResponse>> streaming;
  client_->async_exchange(request("GET", up_.url("/headers-then-stall")), [&](Result<OutboundResponse> r) { streaming = std::move(r); });

  auto source = std::make_shared<ScriptedSource>(ioc_.get_executor(), std::deque<std::string>{"part"},
                                                 ScriptedSource::End::kStall);
  OutboundRequest upload = request("PUT", up_.url("/upload"));
  upload.body = StreamedBody{source, 100};
  std::optional<Result<OutboundResponse>> uploading;
  client_->async_exchange(std::move(upload), [&](Result<OutboundResponse> r) { uploading = std::move(r); });

  // Only two requests are expected in the log although three exchanges are running: the upload is
  // incomplete, and the server records a request once it has been read whole. The second source
  // read shows that the upload has got as far as its stall.
  ASSERT_TRUE(runUntil(ioc_, [&] { return streaming.has_value() && source->reads == 2 && up_.log().requests.size() == 2; }));
  ASSERT_TRUE(streaming->has_value()) << streaming->error().message();
  std::string buf(4096, '\0');
  std::optional<Result<std::size_t>> read;
  EXPECT_EQ(readArrived(ioc_, *(*streaming)->body, buf, read), 1000u);
  EXPECT_EQ(client_->stats().transfers, 3u);

  // Destroys the client while all three handlers are pending. Each must still be called, with the
  // abort error, and the server must see all three connections end.
  client_.reset();
  ASSERT_TRUE(runUntil(ioc_, [&] {
    return waiting.has_value() && read.has_value() && uploading.has_value() && up_.log().ended == 3;
  }));
  EXPECT_EQ(waiting->error(), ErrAborted());
  EXPECT_EQ(read->error(), ErrAborted());
  EXPECT_EQ(uploading->error(), ErrAborted());
  EXPECT_TRUE(source->cancelled);

  // A body that outlives its client reads the abort, and can still be dropped safely.
  std::optional<Result<std::size_t>> late;
  (*streaming)->body->async_read_some(asio::buffer(buf), [&](Result<std::size_t> r) { late = std::move(r); });
  ASSERT_TRUE(runUntil(ioc_, [&] { return late.has_value(); }));
  EXPECT_EQ(late->error(), ErrAborted());
  // Drops the body after its client is gone, then runs the loop briefly so that any work this
  // leaves queued executes while the locals it may refer to still exist.
  streaming.reset();
  runFor(ioc_, 20ms);
}

}  // namespace
}  // namespace corvane::relay::testing
