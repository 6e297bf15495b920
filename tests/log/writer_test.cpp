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
