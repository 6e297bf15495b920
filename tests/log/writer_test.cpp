#include "internal/log/writer.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

namespace corvane::log {
namespace {

class TempDir : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/corvane-log-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  static std::string slurp(const std::string& path) {
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

  std::string dir_;
};

using FdWriterTest = TempDir;

TEST_F(FdWriterTest, OpenAppendAppendsAndCreatesOwnerOnlyFiles) {
  const std::string path = dir_ + "/app.log";
  {
    std::ofstream(path) << "existing line\n";
  }
  const mode_t old = umask(022);
  auto w = FdWriter::OpenAppend(path);
  ASSERT_TRUE(w.has_value()) << w.error().message();
  ASSERT_EQ((*w)->Write("first\n").value(), 6u);
  ASSERT_EQ((*w)->Write("second\n").value(), 7u);
  EXPECT_EQ(slurp(path), "existing line\nfirst\nsecond\n");

  const std::string fresh = dir_ + "/fresh.log";
  auto f = FdWriter::OpenAppend(fresh);
  umask(old);
  ASSERT_TRUE(f.has_value());
  struct stat st {};
  ASSERT_EQ(stat(fresh.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_NE(fcntl((*f)->fd(), F_GETFD) & FD_CLOEXEC, 0);
}

TEST_F(FdWriterTest, OpenAppendNamesThePathAndTheReason) {
  const std::string path = dir_ + "/missing/app.log";
  auto w = FdWriter::OpenAppend(path);
  ASSERT_FALSE(w.has_value());
  EXPECT_EQ(w.error().message(), "open " + path + ": no such file or directory");
}

TEST_F(FdWriterTest, WritesLargeRecordsWholeThroughAPipe) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  // Far beyond the pipe's buffer, so the kernel takes it in pieces.
  const std::string record(1 << 20, 'r');
  std::string received;
  std::thread reader([&] {
    char chunk[4096];
    ssize_t n;
    while ((n = read(fds[0], chunk, sizeof chunk)) > 0) received.append(chunk, static_cast<std::size_t>(n));
  });
  {
    FdWriter w(fds[1], "pipe", true);
    auto n = w.Write(record);
    ASSERT_TRUE(n.has_value());
    EXPECT_EQ(*n, record.size());
  }  // closes the write end: the reader sees the end
  reader.join();
  close(fds[0]);
  EXPECT_EQ(received, record);
}

TEST_F(FdWriterTest, ReportsAFailedWrite) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  close(fds[1]);
  FdWriter w(fds[0], "the read end", true);  // writing to a read end fails with EBADF
  auto n = w.Write("x");
  ASSERT_FALSE(n.has_value());
  EXPECT_EQ(n.error().message(), "write the read end: bad file descriptor");
}

using LineBatchTest = TempDir;

TEST_F(LineBatchTest, HoldsThisThreadsLinesUntilFlushedAndSchedulesOnce) {
  auto w = FdWriter::OpenAppend(dir_ + "/a.log");
  ASSERT_TRUE(w.has_value());
  int scheduled = 0;
  {
    LineBatch batch([&] { ++scheduled; });
    ASSERT_EQ((*w)->Write("one\n").value(), 4u);
    ASSERT_TRUE((*w)->Write("two\n").has_value());
    EXPECT_EQ(scheduled, 1);
    // Another thread has no batch: its line goes out at once, ahead of the held ones.
    std::thread([&] { ASSERT_TRUE((*w)->Write("other\n").has_value()); }).join();
    EXPECT_EQ(slurp(dir_ + "/a.log"), "other\n");
    LineBatch::Flush();
    EXPECT_EQ(slurp(dir_ + "/a.log"), "other\none\ntwo\n");
    // The next line starts a new batch and asks for a new flush; destruction writes it.
    ASSERT_TRUE((*w)->Write("three\n").has_value());
    EXPECT_EQ(scheduled, 2);
  }
  EXPECT_EQ(slurp(dir_ + "/a.log"), "other\none\ntwo\nthree\n");
  // Without a batch, and with none left to flush, lines are written at once.
  LineBatch::Flush();
  ASSERT_TRUE((*w)->Write("four\n").has_value());
  EXPECT_EQ(slurp(dir_ + "/a.log"), "other\none\ntwo\nthree\nfour\n");
}

TEST_F(LineBatchTest, KeepsTheOrderWhereItCannotHold) {
  auto a = FdWriter::OpenAppend(dir_ + "/a.log");
  auto b = FdWriter::OpenAppend(dir_ + "/b.log");
  ASSERT_TRUE(a.has_value() && b.has_value());
  const std::string big(LineBatch::kMaxHeld + 1, 'x');
  LineBatch batch([] {});
  // A line for another writer sends the first writer's lines out before it is held.
  ASSERT_TRUE((*a)->Write("a1\n").has_value());
  ASSERT_TRUE((*b)->Write("b1\n").has_value());
  EXPECT_EQ(slurp(dir_ + "/a.log"), "a1\n");
  EXPECT_EQ(slurp(dir_ + "/b.log"), "");
  // A record larger than a batch is written at once, after what was held.
  ASSERT_TRUE((*b)->Write(big).has_value());
  EXPECT_EQ(slurp(dir_ + "/b.log"), "b1\n" + big);
  // A writer that no shared_ptr owns could be gone before the flush: written at once.
  int fd = ::open((dir_ + "/c.log").c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  ASSERT_GE(fd, 0);
  {
    FdWriter c(fd, "c", true);
    ASSERT_TRUE(c.Write("c1\n").has_value());
  }
  EXPECT_EQ(slurp(dir_ + "/c.log"), "c1\n");
  // A writer replaced while its lines are held still gets them.
  ASSERT_TRUE((*a)->Write("a2\n").has_value());
  a->reset();
  LineBatch::Flush();
  EXPECT_EQ(slurp(dir_ + "/a.log"), "a1\na2\n");
}

TEST(BufferWriter, SplitsLinesAndCountsWrites) {
  BufferWriter b;
  ASSERT_TRUE(b.Write("a\nb").has_value());
  ASSERT_TRUE(b.Write("\n\nc\n").has_value());
  EXPECT_EQ(b.writes(), 2u);
  EXPECT_EQ(b.Lines(), (std::vector<std::string>{"a", "b", "", "c"}));
  b.Clear();
  EXPECT_EQ(b.str(), "");
  EXPECT_TRUE(b.Lines().empty());
}

}  // namespace
}  // namespace corvane::log
