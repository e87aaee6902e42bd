#pragma once

// Points HOME at a fresh temporary directory for the life of a test, so that everything under
// "~/.tavrel" is private to it. Also: the start directory and the current directory for a scope, and
// a FIFO that cannot hang a test.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <ctime>
#include <filesystem>
#include <optional>
#include <string>

#include "tavrel/core/fs.hpp"

namespace tavrel::testing {

class TempHome {
 public:
  TempHome() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "tavrel-home-XXXXXX").string();
    if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
    if (const char* old = std::getenv("HOME")) old_ = old;
    setenv("HOME", path_.c_str(), 1);
  }
  ~TempHome() {
    if (old_) setenv("HOME", old_->c_str(), 1);
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempHome(const TempHome&) = delete;
  TempHome& operator=(const TempHome&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path data_dir() const { return path_ / ".tavrel"; }

 private:
  std::filesystem::path path_;
  std::optional<std::string> old_;
};

// Sets an environment variable for the life of a scope.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, const std::string& value) : name_(std::move(name)) {
    if (const char* old = std::getenv(name_.c_str())) old_ = old;
    setenv(name_.c_str(), value.c_str(), 1);
  }
  ~ScopedEnv() {
    if (old_) setenv(name_.c_str(), old_->c_str(), 1);
    else unsetenv(name_.c_str());
    if (name_ == "TZ") tzset();
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

// Points the directory relative paths count from (the program's start directory) elsewhere for the
// life of a scope. The process's current directory is left alone: code must not consult it.
class ScopedStartDir {
 public:
  explicit ScopedStartDir(const std::filesystem::path& dir) : old_(fs::start_dir()) { fs::set_start_dir(dir); }
  ~ScopedStartDir() { fs::set_start_dir(old_); }
  ScopedStartDir(const ScopedStartDir&) = delete;
  ScopedStartDir& operator=(const ScopedStartDir&) = delete;

 private:
  std::filesystem::path old_;
};

// Changes the process's current directory for the life of a scope, as a Python snippet can at any
// moment.
class ScopedCwd {
 public:
  explicit ScopedCwd(const std::filesystem::path& dir) : old_(std::filesystem::current_path()) {
    std::filesystem::current_path(dir);
  }
  ~ScopedCwd() { std::filesystem::current_path(old_); }
  ScopedCwd(const ScopedCwd&) = delete;
  ScopedCwd& operator=(const ScopedCwd&) = delete;

 private:
  std::filesystem::path old_;
};

// Makes a FIFO at `path` and guards against code that opens it and waits for a writer: after a few
// seconds the guard opens the writing end once (and closes it), which ends any such wait, and
// `fired()` tells the test that something had been waiting. A hang thus fails fast.
class FifoGuard {
 public:
  explicit FifoGuard(std::filesystem::path path, std::chrono::seconds after = std::chrono::seconds(5))
      : path_(std::move(path)) {
    if (::mkfifo(path_.c_str(), 0600) != 0) throw std::runtime_error("mkfifo failed: " + path_.string());
    thread_ = std::thread([this, after] {
      std::unique_lock lock(mu_);
      if (cv_.wait_for(lock, after, [this] { return done_; })) return;
      lock.unlock();
      // Both ends: a reader blocked in open wakes, and so does a writer blocked in open.
      const int r = ::open(path_.c_str(), O_RDONLY | O_NONBLOCK);
      const int w = ::open(path_.c_str(), O_WRONLY | O_NONBLOCK);
      fired_ = true;
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      if (w >= 0) ::close(w);
      if (r >= 0) ::close(r);
    });
  }
  ~FifoGuard() {
    {
      std::lock_guard lock(mu_);
      done_ = true;
    }
    cv_.notify_all();
    thread_.join();
    std::error_code ec;
    std::filesystem::remove(path_, ec);
  }
  FifoGuard(const FifoGuard&) = delete;
  FifoGuard& operator=(const FifoGuard&) = delete;

  bool fired() const { return fired_; }

 private:
  std::filesystem::path path_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = false;
  std::atomic<bool> fired_{false};
  std::thread thread_;
};

}  // namespace tavrel::testing
