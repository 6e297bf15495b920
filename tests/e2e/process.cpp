/*
 * Runs the built executable as a child process and collects its output, status and ending signal.
 * RunCorvane prepares arguments and environment before the fork; the child redirects its streams
 * and execs, while the parent drains both pipes until they close or the deadline passes, then
 * reaps the child. Failed system calls in the parent throw, whereas a child that cannot get as far
 * as exec ends with status 126, or 127 when exec itself fails. TempDir supplies the scratch
 * directory for such runs.
 */
#include "e2e/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <stdexcept>

extern char** environ;

namespace corvane::e2e {
namespace {

// Reads errno, so call it directly after the failing call.
[[noreturn]] void fail(const std::string& what) {
  throw std::runtime_error(what + ": " + std::strerror(errno));
}

std::vector<std::string> childEnvironment(const RunOptions& options) {
  std::map<std::string, std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string entry(*e);
    // Splits at the first equals sign: "A=b=c" gives the name A and the value "b=c".
    size_t eq = entry.find('=');
    if (eq == std::string::npos) continue;
    env[entry.substr(0, eq)] = entry.substr(eq + 1);
  }
  for (const auto& [name, value] : options.env) {
    if (value) {
      env[name] = *value;
    } else {
      env.erase(name);
    }
  }
  std::vector<std::string> out;
  for (const auto& [name, value] : env) out.push_back(name + "=" + value);
  return out;
}

}  // namespace

std::filesystem::path CorvaneBinary() {
  return std::filesystem::path(CORVANE_BINARY_DIR) / "src" / "cmd" / "corvane" / "corvane";
}

Outcome RunCorvane(const std::vector<std::string>& args, const RunOptions& options) {
  const std::string binary = CorvaneBinary().string();
  // Owns the bytes that argv points into, so it must not change once the pointers are taken.
  std::vector<std::string> argvStore{binary};
  argvStore.insert(argvStore.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& a : argvStore) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> envStore = childEnvironment(options);
  std::vector<char*> envp;
  for (std::string& e : envStore) envp.push_back(e.data());
  envp.push_back(nullptr);
  // Converted before the fork because allocating memory in the child would not be
  // async-signal-safe.
  const std::string cwd = options.cwd.string();

  int outPipe[2];
  int errPipe[2];
  // Close-on-exec drops the original descriptors in the child; the dup2 copies on 1 and 2 stay
  // open.
  if (pipe2(outPipe, O_CLOEXEC) != 0) fail("pipe");
  if (pipe2(errPipe, O_CLOEXEC) != 0) fail("pipe");

  pid_t pid = fork();
  if (pid < 0) fail("fork");
  if (pid == 0) {
    // Only async-signal-safe calls from here to exec.
    int devnull = open("/dev/null", O_RDONLY);
    if (devnull < 0 || dup2(devnull, 0) < 0 || dup2(outPipe[1], 1) < 0 || dup2(errPipe[1], 2) < 0) {
      _exit(126);
    }
    if (!cwd.empty() && chdir(cwd.c_str()) != 0) _exit(126);
    execve(argv[0], argv.data(), envp.data());
    _exit(127);
  }
  // While the parent held a write end, read would never report end of file.
  close(outPipe[1]);
  close(errPipe[1]);

  Outcome result;
  const auto deadline = std::chrono::steady_clock::now() + options.limit;
  pollfd fds[2] = {{outPipe[0], POLLIN, 0}, {errPipe[0], POLLIN, 0}};
  std::string* sinks[2] = {&result.out, &result.err};
  int open = 2;
  char buf[65536];
  while (open > 0) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      result.timedOut = true;
      kill(pid, SIGKILL);
      break;
    }
    // On a timeout poll returns 0 with no events set, and the check at the top of the loop ends
    // the run.
    int n = poll(fds, 2, static_cast<int>(left.count()));
    if (n < 0) {
      if (errno == EINTR) continue;
      fail("poll");
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      ssize_t got = read(fds[i].fd, buf, sizeof buf);
      if (got > 0) {
        sinks[i]->append(buf, static_cast<size_t>(got));
      } else if (got == 0 || errno != EINTR) {
        close(fds[i].fd);
        // poll ignores entries with a negative descriptor.
        fds[i].fd = -1;
        --open;
      }
    }
  }
  for (pollfd& p : fds) {
    if (p.fd >= 0) close(p.fd);
  }

  int wstatus = 0;
  while (waitpid(pid, &wstatus, 0) < 0) {
    if (errno != EINTR) fail("waitpid");
  }
  if (WIFEXITED(wstatus)) result.status = WEXITSTATUS(wstatus);
  if (WIFSIGNALED(wstatus)) result.signal = WTERMSIG(wstatus);
  return result;
}

TempDir::TempDir() {
  // mkdtemp replaces the X characters in place, so it needs a writable string.
  std::string tmpl = (std::filesystem::temp_directory_path() / "corvane-e2e-XXXXXX").string();
  if (mkdtemp(tmpl.data()) == nullptr) fail("mkdtemp");
  path_ = tmpl;
}

TempDir::~TempDir() {
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

std::filesystem::path TempDir::Write(const std::string& name, const std::string& content) const {
  std::filesystem::path p = path_ / name;
  std::ofstream f(p, std::ios::binary | std::ios::trunc);
  f.write(content.data(), static_cast<std::streamsize>(content.size()));
  // Closing first flushes the buffer, so the check below also catches late write errors.
  f.close();
  if (!f) throw std::runtime_error("cannot write " + p.string());
  return p;
}

}  // namespace corvane::e2e
