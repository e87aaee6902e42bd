#include "tavrel/core/log.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <vector>

// The logger is compiled into this file from its headers rather than linked as a shared library:
// its own symbol bindings were a sixth of the dynamic loader's work at every start.
#undef SPDLOG_COMPILED_LIB
#undef SPDLOG_SHARED_LIB
#include <spdlog/sinks/base_sink.h>
#include <spdlog/sinks/stdout_color_sinks.h>
#include <spdlog/spdlog.h>

namespace tavrel::log {
namespace {

std::atomic<Level> g_level{Level::info};

struct CaptureRegistry {
  std::mutex mu;
  std::vector<std::vector<std::string>*> sinks;
};

CaptureRegistry& captures() {
  // Built on first use, so a capture or log call during static initialisation finds it ready.
  static CaptureRegistry registry;
  return registry;
}

std::shared_ptr<spdlog::logger> make_logger() {
  auto sink = std::make_shared<spdlog::sinks::stderr_color_sink_mt>();
  auto logger = std::make_shared<spdlog::logger>("tavrel", sink);
  logger->set_pattern("%Y-%m-%d %H:%M:%S.%e | %^%-7l%$ | %v");
  // Lets everything through, leaving g_level as the only threshold.
  logger->set_level(spdlog::level::trace);
  logger->flush_on(spdlog::level::trace);
  return logger;
}

std::shared_ptr<spdlog::logger>& logger_slot() {
  static std::shared_ptr<spdlog::logger> instance = make_logger();
  return instance;
}

spdlog::logger& logger() { return *logger_slot(); }

// A file of at most `max_bytes`, with one older copy beside it. spdlog's own rotating sink creates
// its files with the process's default mode; a log holds conversations, so ours are owner-only.
class BoundedFileSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  BoundedFileSink(std::string path, uint64_t max_bytes) : path_(std::move(path)), max_bytes_(max_bytes) { open(); }
  ~BoundedFileSink() override {
    if (fd_ >= 0) ::close(fd_);
  }

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    spdlog::memory_buf_t line;
    formatter_->format(msg, line);
    if (size_ > 0 && size_ + line.size() > max_bytes_) rotate();
    if (fd_ < 0) return;
    const char* p = line.data();
    size_t left = line.size();
    while (left > 0) {
      const ssize_t n = ::write(fd_, p, left);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      p += n;
      left -= static_cast<size_t>(n);
    }
    size_ += line.size() - left;
  }
  void flush_() override {}

 private:
  void open() {
    fd_ = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd_ < 0) throw std::runtime_error("cannot open the log file " + path_ + ": " + std::strerror(errno));
    const off_t end = ::lseek(fd_, 0, SEEK_END);
    size_ = end > 0 ? static_cast<uint64_t>(end) : 0;
  }
  void rotate() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    ::rename(path_.c_str(), (path_ + ".1").c_str());
    try {
      open();
    } catch (const std::exception&) {
      // Nowhere left to write: lines are dropped until the process ends.
    }
  }

  std::string path_;
  uint64_t max_bytes_;
  int fd_ = -1;
  uint64_t size_ = 0;
};

spdlog::level::level_enum to_spdlog(Level l) {
  switch (l) {
    case Level::debug: return spdlog::level::debug;
    case Level::info: return spdlog::level::info;
    case Level::warning: return spdlog::level::warn;
    case Level::error: return spdlog::level::err;
    case Level::off: break;
  }
  return spdlog::level::off;
}

const char* name_of(Level l) {
  switch (l) {
    case Level::debug: return "debug";
    case Level::info: return "info";
    case Level::warning: return "warning";
    case Level::error: return "error";
    case Level::off: break;
  }
  return "off";
}

}  // namespace

void set_level(Level l) { g_level.store(l); }

void set_file(const std::string& path, uint64_t max_bytes) {
  auto sink = std::make_shared<BoundedFileSink>(path, std::max<uint64_t>(max_bytes, 4096));
  auto file_logger = std::make_shared<spdlog::logger>("tavrel", sink);
  file_logger->set_pattern("%Y-%m-%d %H:%M:%S.%e | %-7l | %v");
  file_logger->set_level(spdlog::level::trace);
  file_logger->flush_on(spdlog::level::trace);
  // Set once at start, before other threads log.
  logger_slot() = std::move(file_logger);
}
Level level() { return g_level.load(); }

namespace {

// Lines at info and above quote what peers send (names, paths, settings, model names): a 10 MiB
// value must not make a 10 MiB line, nor a frame flood a log that grows by the frame's size. Past
// the bound a line is cut (at a character boundary) and says how much was left out. Debug lines,
// asked for by the user, stay whole.
constexpr std::size_t kMaxLineBytes = 16 * 1024;

std::string_view bounded(Level l, std::string_view text, std::string& storage) {
  if (l == Level::debug || text.size() <= kMaxLineBytes) return text;
  std::size_t cut = kMaxLineBytes;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  storage = fmt::format("{}... [{} more bytes]", text.substr(0, cut), text.size() - cut);
  return storage;
}

}  // namespace

void write(Level l, std::string_view whole) {
  std::string storage;
  const std::string_view text = bounded(l, whole, storage);
  {
    auto& reg = captures();
    std::lock_guard lock(reg.mu);
    for (auto* sink : reg.sinks) sink->push_back(std::string(name_of(l)) + "|" + std::string(text));
  }
  logger().log(to_spdlog(l), text);
}

struct Capture::Impl {
  std::vector<std::string> lines;
};

Capture::Capture() : impl_(new Impl) {
  auto& reg = captures();
  std::lock_guard lock(reg.mu);
  reg.sinks.push_back(&impl_->lines);
}

Capture::~Capture() {
  {
    auto& reg = captures();
    std::lock_guard lock(reg.mu);
    // Must come before the delete: once unlisted under the lock, no write() on another thread can
    // reach the freed vector.
    std::erase(reg.sinks, &impl_->lines);
  }
  delete impl_;
}

std::vector<std::string> Capture::lines() const {
  std::lock_guard lock(captures().mu);
  return impl_->lines;
}

bool Capture::contains(std::string_view fragment) const {
  // Searches a copy, without the lock. The level prefix is part of each line, so "error|" matches
  // too.
  for (const auto& line : lines())
    if (line.find(fragment) != std::string::npos) return true;
  return false;
}

}  // namespace tavrel::log
