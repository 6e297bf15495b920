/*
 * Runs several threads against the logging code at once and reads the output back to check that no
 * record is lost, duplicated or torn. Two tests change the process-wide default logger while other
 * threads use it, so they run on the fixture that restores it. The third sends large records from
 * many threads through one logger into a pipe. Where a payload is checked, its length follows from
 * the thread that wrote it, so a cut or mixed record shows up in the data itself.
 */
#include "internal/log/log.hpp"

#include <unistd.h>

#include <atomic>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "log/restore_logging.hpp"

namespace corvane::log {
namespace {

using DefaultSwap = test::RestoreLogging;

TEST_F(DefaultSwap, EveryRecordLandsWholeInOneOfTheInstalledLoggers) {
  constexpr int kThreads = 4;
  constexpr int kPerThread = 2000;
  std::vector<std::shared_ptr<BufferWriter>> outs;
  for (int i = 0; i < 8; ++i) outs.push_back(std::make_shared<BufferWriter>());
  // Installed before any logging thread starts, so the first records land in outs[0] and not in
  // whatever default was in place before the test.
  SetDefault(Logger(NewJSONHandler(outs[0])), LineRouting::kKeep);

  std::atomic<bool> stop{false};
  std::thread swapper([&] {
    // Starts at 1 because outs[0] is already installed; the modulo then walks round the eight
    // buffers until stop is set.
    for (std::size_t i = 1; !stop.load(); ++i) {
      SetDefault(Logger(NewJSONHandler(outs[i % outs.size()])), LineRouting::kKeep);
      std::this_thread::yield();
    }
  });
  std::vector<std::thread> loggers;
  for (int t = 0; t < kThreads; ++t) {
    loggers.emplace_back([t] {
      // Thread 0 writes one 'a' and thread 3 writes 151 times 'd', so the thread number alone
      // tells the filler length to expect.
      const std::string filler(static_cast<std::size_t>(t) * 50 + 1, static_cast<char>('a' + t));
      for (int i = 0; i < kPerThread; ++i) {
        Default().With(Int("thread", t)).Info("Relayed", Int("i", i), String("filler", filler));
      }
    });
  }
  // The loggers are joined before stop is set, so swaps go on for as long as records are written.
  // The buffers are read after both joins, when nothing writes to them.
  for (auto& l : loggers) l.join();
  stop = true;
  swapper.join();

  std::vector<std::vector<bool>> seen(kThreads, std::vector<bool>(kPerThread, false));
  for (const auto& out : outs) {
    for (const std::string& line : out->Lines()) {
      boost::json::object obj;
      ASSERT_NO_THROW(obj = boost::json::parse(line).as_object()) << line;
      const auto t = obj.at("thread").to_number<int>();
      const auto i = obj.at("i").to_number<int>();
      EXPECT_EQ(obj.at("filler").as_string().size(), static_cast<std::size_t>(t) * 50 + 1);
      EXPECT_FALSE(seen[t][i]) << "duplicate record " << line;
      seen[t][i] = true;
    }
  }
  // All 4 * 2000 pairs must have turned up somewhere in the eight buffers, whichever one was
  // installed at the time.
  for (int t = 0; t < kThreads; ++t) {
    for (int i = 0; i < kPerThread; ++i) ASSERT_TRUE(seen[t][i]) << "lost record " << t << "/" << i;
  }
}

// A thread that keeps running (an event loop) and logged before the change: its next record
// goes to the new logger, and the old one hears nothing more from it.
TEST_F(DefaultSwap, ALongLivedThreadSeesTheNewLoggerAtItsNextRecord) {
  auto before = std::make_shared<BufferWriter>();
  auto after = std::make_shared<BufferWriter>();
  SetDefault(Logger(NewTextHandler(before)), LineRouting::kKeep);
  // The two promises fix the order: first record, swap, second record. Without them the swap could
  // come before "first" or after "second".
  std::promise<void> logged, swapped;
  std::thread loop([&, wait = swapped.get_future()] {
    Default().Info("first");
    logged.set_value();
    wait.wait();
    Default().Info("second");
  });
  logged.get_future().wait();
  SetDefault(Logger(NewTextHandler(after)), LineRouting::kKeep);
  swapped.set_value();
  loop.join();
  ASSERT_EQ(before->Lines().size(), 1u) << before->str();
  EXPECT_NE(before->str().find("msg=first"), std::string::npos);
  ASSERT_EQ(after->Lines().size(), 1u) << after->str();
  EXPECT_NE(after->str().find("msg=second"), std::string::npos);
}

TEST(SharedDescriptor, RecordsFromManyThreadsNeverInterleave) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  std::string received;
  // Has to drain the pipe while the writers run: about 16 MB passes through, and a full pipe
  // blocks its writers. The loop ends when read returns 0, which takes a closed write end.
  std::thread reader([&] {
    char chunk[8192];
    ssize_t n;
    while ((n = read(fds[0], chunk, sizeof chunk)) > 0) received.append(chunk, static_cast<std::size_t>(n));
  });
  constexpr int kThreads = 4;
  constexpr int kPerThread = 500;
  {
    // The enclosing block ends this logger, and with it the FdWriter, before reader.join().
    // Nothing else here closes fds[1], and the reader waits for that.
    const Logger lg(NewTextHandler(std::make_shared<FdWriter>(fds[1], "pipe", true)));
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&lg, t] {
        // Records larger than the pipe's atomic-write size, so only the handler keeps them whole.
        const std::string body(8000 + static_cast<std::size_t>(t), static_cast<char>('a' + t));
        for (int i = 0; i < kPerThread; ++i) lg.Info("Chunk", String("body", body));
      });
    }
    for (auto& th : threads) th.join();
  }
  reader.join();
  close(fds[0]);

  int lines = 0;
  std::size_t start = 0;
  while (start < received.size()) {
    const std::size_t end = received.find('\n', start);
    ASSERT_NE(end, std::string::npos);
    const std::string_view line(received.data() + start, end - start);
    const auto body = line.substr(line.find("body=") + 5);
    ASSERT_GE(body.size(), 8000u);
    EXPECT_EQ(body.find_first_not_of(body[0]), std::string_view::npos) << "interleaved record";
    // The letter gives the expected length: a body of 'c' comes from thread 2 and must hold 8002
    // characters.
    EXPECT_EQ(body.size(), 8000u + static_cast<std::size_t>(body[0] - 'a'));
    ++lines;
    start = end + 1;
  }
  EXPECT_EQ(lines, kThreads * kPerThread);
}

}  // namespace
}  // namespace corvane::log
