/*
 * Writes log lines to stderr through one spdlog logger and copies each into the vectors of live
 * captures. The threshold is only stored here: write() doesn't consult it, so filtering happens in
 * the callers that check enabled() first. One mutex guards both the list of captures and their
 * contents.
 */
#include "tavrel/core/log.hpp"

#include <atomic>
#include <mutex>
#include <vector>

// The logger is compiled into this file from its headers rather than linked as a shared library:
// its own symbol bindings were a sixth of the dynamic loader's work at every start.
#undef SPDLOG_COMPILED_LIB
#undef SPDLOG_SHARED_LIB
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

spdlog::logger& logger() {
  static std::shared_ptr<spdlog::logger> instance = make_logger();
  return *instance;
}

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
Level level() { return g_level.load(); }

void write(Level l, std::string_view text) {
  {
    auto& reg = captures();
    std::lock_guard lock(reg.mu);
    // An error "boom" is stored as "error|boom". Holding the lock keeps a capture from being
    // destroyed during the push.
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
