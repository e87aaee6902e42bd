/*
 * Finds a script from the test program's own location, forks, and links parent and child by two
 * pipes. The constructor blocks until the child writes its PORT line, so port() and url() are
 * valid once the object exists. The write end of the stdin pipe stays open until stop(), which the
 * destructor and a failed start share, closes it and reaps the child.
 */
#pragma once

// Starts a fake service from tests/fakes as a child process (Debian's Python), reads the port it
// prints, and ends it by closing its stdin when the object goes away.

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

namespace tavrel::testing {

// The source tree: the first directory above the test program that holds tests/fakes.
inline std::filesystem::path source_root() {
  std::error_code ec;
  // If the link cannot be read, the path is empty, the loop is skipped and the current directory
  // is returned.
  auto dir = std::filesystem::read_symlink("/proc/self/exe", ec).parent_path();
  for (; !dir.empty() && dir != dir.root_path(); dir = dir.parent_path())
    if (std::filesystem::exists(dir / "tests" / "fakes", ec)) return dir;
  return std::filesystem::current_path();
}

class FakeService {
 public:
  explicit FakeService(const std::string& script, std::vector<std::string> args = {}) {
    int in_pipe[2], out_pipe[2];
    if (pipe(in_pipe) != 0 || pipe(out_pipe) != 0) throw std::runtime_error("pipe failed");
    const std::string path = (source_root() / "tests" / "fakes" / script).string();
    pid_ = fork();
    if (pid_ == 0) {
      dup2(in_pipe[0], 0);
      dup2(out_pipe[1], 1);
      // Otherwise the child would hold its own stdin open and never see end of file.
      close(in_pipe[1]);
      close(out_pipe[0]);
      std::vector<std::string> argv_s{"/usr/bin/python3", path, "--port", "0"};
      argv_s.insert(argv_s.end(), args.begin(), args.end());
      std::vector<char*> argv;
      for (auto& a : argv_s) argv.push_back(a.data());
      argv.push_back(nullptr);
      execv(argv[0], argv.data());
      // Reached only if execv fails; _exit skips the exit handlers and stdio buffers copied from
      // the parent.
      _exit(127);
    }
    close(in_pipe[0]);
    // With this copy closed, fgets sees end of file if the child dies before printing.
    close(out_pipe[1]);
    stdin_fd_ = in_pipe[1];
    FILE* out = fdopen(out_pipe[0], "r");
    char line[128] = {0};
    if (!out || !fgets(line, sizeof line, out) || std::sscanf(line, "PORT %d", &port_) != 1) {
      if (out) fclose(out);
      // A throwing constructor runs no destructor, so the child is ended here.
      stop();
      throw std::runtime_error("fake service " + script + " did not start");
    }
    fclose(out);
  }
  ~FakeService() { stop(); }
  FakeService(const FakeService&) = delete;
  FakeService& operator=(const FakeService&) = delete;

  int port() const { return port_; }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  void stop() {
    if (stdin_fd_ >= 0) close(stdin_fd_);
    stdin_fd_ = -1;
    if (pid_ > 0) {
      // Polls for about 2 s (100 times 20 ms) before resorting to SIGKILL.
      for (int i = 0; i < 100; ++i) {
        if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
          pid_ = -1;
          return;
        }
        usleep(20000);
      }
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
      pid_ = -1;
    }
  }

  pid_t pid_ = -1;
  int stdin_fd_ = -1;
  int port_ = 0;
};

}  // namespace tavrel::testing
