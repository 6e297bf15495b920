// Runs the built corvane executable as a child process and captures what it did.
#pragma once

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace corvane::e2e {

struct Outcome {
  std::string out;  // everything written to standard output
  std::string err;  // everything written to standard error
  int status = -1;  // exit status; -1 when the process did not exit normally
  int signal = 0;   // the signal that ended it, 0 when it exited
  bool timedOut = false;
};

struct RunOptions {
  std::filesystem::path cwd;  // empty: the test's own working directory
  /// Environment changes on top of the test's environment; an absent value unsets the name.
  std::map<std::string, std::optional<std::string>> env;
  /// The child is killed after this long; a generous bound that only stops a hang.
  std::chrono::seconds limit{120};
};

/// The path of the corvane executable of this build.
std::filesystem::path CorvaneBinary();

/// Runs corvane with `args` (without the program name), standard input closed.
Outcome RunCorvane(const std::vector<std::string>& args, const RunOptions& options = {});

/// A fresh private directory, removed with everything in it when the object goes away.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  /// Writes `content` to `name` inside the directory and returns the full path.
  std::filesystem::path Write(const std::string& name, const std::string& content) const;

 private:
  std::filesystem::path path_;
};

}  // namespace corvane::e2e
