#include "tavrel/resources/resource_manager.hpp"

#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <stop_token>
#include <system_error>

#include "tavrel/config/settings.hpp"
#include "tavrel/core/archive.hpp"
#include "tavrel/core/digest.hpp"
#include "tavrel/core/fs.hpp"
#include "tavrel/core/text.hpp"
#include "tavrel/core/log.hpp"
#include "tavrel/core/loop_link.hpp"
#include "tavrel/core/worker_pool.hpp"
#include "tavrel/net/http_client.hpp"
#include "tavrel/net/http_helper.hpp"
#include "tavrel/config/paths.hpp"

namespace tavrel::resources {
namespace {

namespace stdfs = std::filesystem;
using json::Json;

constexpr size_t kPieceSize = 65536;

// The archives hold the resource's own directory at their top, unpacked below the first component of
// `local_dir`. The Linux browser build: chromium-1200-linux64.zip holds chromium-1200/chrome-linux64/
// chrome, so it lands in chromium/chromium-1200/chrome-linux64/chrome.
//
// The digests are those of the published archives; update them when the store publishes a new build.
// TAVREL_RESOURCES_SHA256 ("name=hex,name=hex") overrides them per resource for private stores.
std::vector<ResourceDef> make_defs() {
  std::vector<ResourceDef> defs;
  defs.push_back({.name = "vosk",
                  .display_name = "语音识别组件",
                  .zip_filename = "vosk-model-small-cn-0.22.zip",
                  .local_dir = "models/vosk-model-small-cn-0.22",
                  .check_file = "am/final.mdl",
                  .auto_download = true,
                  .url = std::nullopt,
                  .size_mb = std::nullopt,
                  .sha256 = "f77aba3374091167314281883892d3b1bb88c2b802f0a785862a3fbd6304dfae"});
  defs.push_back({.name = "chromium",
                  .display_name = "浏览器组件",
                  .zip_filename = "chromium-1200-linux64.zip",
                  .local_dir = "chromium/chromium-1200",
                  .check_file = "chrome-linux64/chrome",
                  .auto_download = true,
                  .url = std::nullopt,
                  .size_mb = std::nullopt,
                  .sha256 = "81a65e3be07ed32efa82fe8f368a15c52af6513d24eba663f3211055788a6ec0"});
  defs.push_back({.name = "vosk-large",
                  .display_name = "高精度语音识别模型",
                  .zip_filename = "vosk-model-cn-0.22.zip",
                  .local_dir = "models/vosk-model-cn-0.22",
                  .check_file = "am/final.mdl",
                  .auto_download = false,
                  .url = "https://alphacephei.com/vosk/models/vosk-model-cn-0.22.zip",
                  .size_mb = 1300,
                  .sha256 = "c13e5dd7018ed48bb1ef8d408c4a68430fdae8ad2547325997f05026fc1eafab"});
  return defs;
}

// The override from TAVREL_RESOURCES_SHA256 when it names the resource, else the definition's digest.
std::string expected_digest(const ResourceDef& def) {
  for (const std::string& item : text::split(config::settings().resources_sha256, ",")) {
    const auto parts = text::split(item, "=", 1);
    if (parts.size() == 2 && text::strip(parts[0]) == def.name) return text::lower(text::strip(parts[1]));
  }
  return text::lower(def.sha256);
}

bool runs_from_source_tree() {
  // resource_base() is the executable's directory unless the program runs from a build directory of
  // the source tree.
  const auto dir = fs::program_dir();
  return dir && config::resource_base() != *dir;
}

// The roaming application-data directory of other systems; on Linux the XDG data directory plays
// that part. A relative XDG_DATA_HOME is invalid and ignored.
stdfs::path default_base_dir() {
  if (runs_from_source_tree()) return config::resource_base() / "dist-resources";
  if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg && *xdg && stdfs::path(xdg).is_absolute())
    return stdfs::path(xdg) / "tavrel" / "resources";
  return fs::home_dir() / ".local" / "share" / "tavrel" / "resources";
}

stdfs::path base_dir() {
  const auto& dir = config::settings().resources_dir;
  stdfs::path base = fs::absolute(dir ? fs::expand_user(*dir) : default_base_dir());
  std::error_code ec;
  stdfs::create_directories(base, ec);  // a failure shows up where the directory is used
  return base;
}

bool file_exists(const stdfs::path& path) {
  std::error_code ec;
  return stdfs::exists(path, ec);
}

// Removes a tree; what cannot be removed stays, the rest goes.
void remove_tree(const stdfs::path& dir) {
  std::error_code ec;
  if (!stdfs::exists(stdfs::symlink_status(dir, ec))) return;
  stdfs::remove_all(dir, ec);
  if (!ec) return;
  std::vector<stdfs::path> entries;
  for (auto it = stdfs::recursive_directory_iterator(dir, stdfs::directory_options::skip_permission_denied, ec);
       !ec && it != stdfs::recursive_directory_iterator(); it.increment(ec))
    entries.push_back(it->path());
  for (auto it = entries.rbegin(); it != entries.rend(); ++it) stdfs::remove(*it, ec);
  stdfs::remove(dir, ec);
}

void remove_file(const stdfs::path& path) {
  std::error_code ec;
  stdfs::remove(path, ec);
}

struct FileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};
using File = std::unique_ptr<std::FILE, FileCloser>;

File open_file(const stdfs::path& path, const char* mode) {
  File f(std::fopen(path.c_str(), mode));
  if (!f) throw std::system_error(errno, std::generic_category(), "Cannot open " + path.string());
  return f;
}

// Thrown inside a download job when the program stops it (shutdown): the partial file stays, so the
// next start resumes it.
struct Stopped : std::runtime_error {
  Stopped() : std::runtime_error("the download was stopped") {}
};

void check_stop(const std::stop_token& stop) {
  if (stop.stop_requested()) throw Stopped();
}

// Drops the first `n` bytes of the file: a server that ignored the Range header sent the whole
// archive after the part we already had.
void drop_prefix(const stdfs::path& path, int64_t n, const std::stop_token& stop) {
  {
    File f = open_file(path, "r+b");
    std::vector<char> buf(kPieceSize);
    int64_t from = n, to = 0;
    for (;;) {
      check_stop(stop);
      if (fseeko(f.get(), from, SEEK_SET) != 0) break;
      const size_t got = std::fread(buf.data(), 1, buf.size(), f.get());
      if (got == 0) break;
      if (fseeko(f.get(), to, SEEK_SET) != 0 || std::fwrite(buf.data(), 1, got, f.get()) != got)
        throw std::system_error(errno, std::generic_category(), "Cannot write " + path.string());
      from += static_cast<int64_t>(got);
      to += static_cast<int64_t>(got);
    }
    if (std::fflush(f.get()) != 0) throw std::system_error(errno, std::generic_category(), "Cannot write " + path.string());
  }
  stdfs::resize_file(path, stdfs::file_size(path) - static_cast<uintmax_t>(n));
}

int64_t content_length(const net::HttpResponse& response) {
  const auto value = response.header("Content-Length");
  if (!value) return 0;
  char* end = nullptr;
  const long long n = std::strtoll(value->c_str(), &end, 10);
  return end != value->c_str() && n > 0 ? n : 0;
}

// Everything a download needs, taken on the event loop so the worker reads no shared settings.
struct Job {
  ResourceDef def;
  std::string url;
  stdfs::path base;
  std::string digest;
};

enum class Ending { installed, cancelled, stopped };

}  // namespace

const std::vector<ResourceDef>& RESOURCE_DEFS() {
  static const std::vector<ResourceDef> defs = make_defs();
  return defs;
}

struct ResourceManager::Impl {
  explicit Impl(std::vector<ResourceDef> d) : defs(std::move(d)) {}

  const std::vector<ResourceDef> defs;

  // The one lock: the download state, the callbacks and the count of running jobs.
  mutable std::mutex mutex;
  std::condition_variable jobs_idle;
  std::map<std::string, DownloadState> downloads;
  // Per running download: stopped by a cancel request as well as by the job's own stop token, so
  // that a cancel also ends a transfer that receives nothing.
  std::map<std::string, std::shared_ptr<std::stop_source>> stops;
  int jobs = 0;
  ProgressCallback progress_callback;
  ReadyCallback ready_callback;

  const ResourceDef* find(const std::string& name) const {
    for (const auto& def : defs)
      if (def.name == name) return &def;
    return nullptr;
  }

  // Takes the resource's download slot on the event loop, so that two requests in a row cannot both
  // start a download of it. The job that follows gives the slot back however it ends.
  bool claim(const std::string& name) {
    std::lock_guard lock(mutex);
    if (!downloads.try_emplace(name, DownloadState{0, "downloading", false}).second) return false;
    stops[name] = std::make_shared<std::stop_source>();
    ++jobs;
    return true;
  }

  void release(const std::string& name) {
    std::lock_guard lock(mutex);
    downloads.erase(name);
    stops.erase(name);
  }

  std::shared_ptr<std::stop_source> stop_source_of(const std::string& name) const {
    std::lock_guard lock(mutex);
    auto it = stops.find(name);
    return it != stops.end() ? it->second : std::make_shared<std::stop_source>();
  }

  bool cancel_requested(const std::string& name) const {
    std::lock_guard lock(mutex);
    auto it = downloads.find(name);
    return it != downloads.end() && it->second.cancel;
  }

  void set_percent(const std::string& name, int percent) {
    std::lock_guard lock(mutex);
    if (auto it = downloads.find(name); it != downloads.end()) it->second.percent = percent;
  }

  void set_status(const std::string& name, const std::string& status) {
    std::lock_guard lock(mutex);
    if (auto it = downloads.find(name); it != downloads.end()) it->second.status = status;
  }

  // Only the optional resources are announced: the automatic ones download silently at start.
  // The callback runs on the loop that awaits the download, in the order of the notices. With
  // `wait`, the job goes on once the loop has run it (at most a second later), so that the
  // listener still sees the state the notice announces.
  void notify(const LoopLink& link, const ResourceDef& def, const char* status, bool wait = false) {
    if (def.auto_download) return;
    ProgressCallback callback;
    {
      std::lock_guard lock(mutex);
      callback = progress_callback;
    }
    if (!callback) return;
    Json notice = Json::object();
    notice["type"] = "resource_progress";
    notice["resource"] = def.name;
    notice["percent"] = 100;
    notice["status"] = status;
    notice["error"] = "";
    struct Delivered {
      std::mutex mutex;
      std::condition_variable cv;
      bool done = false;
    };
    auto delivered = std::make_shared<Delivered>();
    auto send = [callback = std::move(callback), notice = std::move(notice), delivered] {
      try {
        callback(notice);
      } catch (const std::exception& e) {
        log::debug("Failed to send progress: {}", e.what());
      }
      std::lock_guard lock(delivered->mutex);
      delivered->done = true;
      delivered->cv.notify_all();
    };
    if (!link.post(std::move(send)) || !wait) return;
    std::unique_lock lock(delivered->mutex);
    delivered->cv.wait_for(lock, std::chrono::seconds(1), [&] { return delivered->done; });
  }

  void announce_ready(const std::string& name) {
    ReadyCallback callback;
    {
      std::lock_guard lock(mutex);
      callback = ready_callback;
    }
    if (!callback) return;
    try {
      callback(name);
    } catch (const std::exception& e) {
      log::error("[ResourceManager] on_resource_ready callback error: {}", e.what());
    }
  }

  Job make_job(const ResourceDef& def, const stdfs::path& base) const {
    std::string store = config::settings().resources_base_url;
    while (!store.empty() && store.back() == '/') store.pop_back();
    return Job{def, def.url ? *def.url : store + "/" + def.zip_filename, base, expected_digest(def)};
  }

  // The whole download on a worker thread. Returns how it ended, or throws when it failed.
  Ending run(const Job& job, const LoopLink& link, std::stop_token stop) {
    struct JobEnd {
      Impl* impl;
      ~JobEnd() {
        std::lock_guard lock(impl->mutex);
        --impl->jobs;
        impl->jobs_idle.notify_all();
      }
    } end{this};
    const stdfs::path partial = job.base / ("." + job.def.zip_filename + ".downloading");
    const stdfs::path staging = job.base / (".unpacking-" + job.def.name);
    // A cancel request stops the transfer at once, not only at its next piece.
    const std::shared_ptr<std::stop_source> transfer_stop = stop_source_of(job.def.name);
    std::stop_callback forward(stop, [transfer_stop] { transfer_stop->request_stop(); });
    try {
      return install(job, partial, staging, link, stop, transfer_stop->get_token());
    } catch (...) {
      const std::string& name = job.def.name;
      if (cancel_requested(name)) {  // a transfer ended by the cancel itself
        log::info("[ResourceManager] Download cancelled: {}", name);
        remove_file(partial);
        remove_tree(staging);
        release(name);
        return Ending::cancelled;
      }
      if (stop.stop_requested()) {
        // The program is stopping: like a process that ended mid-way, it leaves the partial file
        // for the next start to resume.
        log::info("[ResourceManager] Download stopped: {} (resumed at the next start)", name);
        remove_tree(staging);
        release(name);
        return Ending::stopped;
      }
      remove_file(partial);
      remove_tree(staging);
      release(name);
      throw;
    }
  }

  // `stop`: the program stops the job; `transfer_stop`: that, or a cancel request, ends a transfer.
  Ending install(const Job& job, const stdfs::path& partial, const stdfs::path& staging, const LoopLink& link,
                 const std::stop_token& stop, const std::stop_token& transfer_stop) {
    const ResourceDef& def = job.def;
    log::info("[ResourceManager] Starting download: {} ({})", def.display_name, job.url);

    net::HttpRequest head;
    head.method = "HEAD";
    head.url = job.url;
    head.timeout = std::chrono::seconds(15);
    head.connect_timeout = std::chrono::seconds(15);
    head.stop = transfer_stop;
    const net::HttpResponse head_response = net::request_blocking_in_helper(head);
    const int64_t total = head_response.status < 400 ? content_length(head_response) : 0;

    int64_t have = 0;
    bool complete = false;
    if (file_exists(partial)) {
      have = static_cast<int64_t>(stdfs::file_size(partial));
      if (total > 0 && have >= total) {
        complete = true;
        log::info("[ResourceManager] Found complete download ({} bytes), skipping download", have);
      } else {
        log::info("[ResourceManager] Resuming download from {}/{} bytes", have, total);
      }
    }

    bool stopped = false;
    if (!complete) stopped = fetch(job, partial, have, total, stop, transfer_stop);
    // A cancel that came after the last piece still wins: nothing has been installed yet.
    if (stopped || cancel_requested(def.name)) {
      log::info("[ResourceManager] Download cancelled: {}", def.name);
      remove_file(partial);
      release(def.name);
      return Ending::cancelled;
    }
    check_stop(stop);

    log::info("[ResourceManager] Download complete, extracting {}...", def.name);
    set_status(def.name, "extracting");
    notify(link, def, "extracting", true);

    const auto actual = digest::sha256_file_hex(partial, stop);
    if (!actual) throw Stopped();
    if (*actual != job.digest)
      throw std::runtime_error(
          fmt::format("SHA-256 mismatch for {}: expected {}, got {}", def.zip_filename, job.digest, *actual));

    // Unpacked beside the target first and moved into place once complete, so that a refused or
    // broken archive never leaves a half-installed resource whose check file already exists.
    const stdfs::path target = job.base / *stdfs::path(def.local_dir).begin();
    remove_tree(staging);
    check_stop(stop);
    // The archive's published size bounds what it may unpack to (a browser build is about 3x). The
    // archive holds the resource's own directory at its top: a symbolic link leading out of it is
    // left out (and logged), so nothing that uses the resource reaches other files through it.
    auto limits = ExtractLimits::around(static_cast<uint64_t>(def.size_mb.value_or(0)) << 20, 8);
    limits.outside_links = ExtractLimits::OutsideLinks::drop_outside_top_dir;
    extract_archive(partial, staging, limits);
    stdfs::create_directories(target);
    for (const auto& entry : stdfs::directory_iterator(staging)) {
      const stdfs::path dest = target / entry.path().filename();
      remove_tree(dest);
      stdfs::rename(entry.path(), dest);
    }
    remove_tree(staging);
    remove_file(partial);

    if (!file_exists(job.base / def.local_dir / def.check_file))
      throw std::runtime_error(fmt::format("Extraction failed: {} not found", def.check_file));
    log::info("[ResourceManager] {} installed successfully", def.display_name);
    release(def.name);
    notify(link, def, "done");
    return Ending::installed;
  }

  // Appends the rest of the archive to the partial file. Returns true when stopped by a cancel.
  bool fetch(const Job& job, const stdfs::path& partial, int64_t have, int64_t total, const std::stop_token& stop,
             const std::stop_token& transfer_stop) {
    const std::string& name = job.def.name;
    File out = open_file(partial, "ab");
    std::string piece;
    piece.reserve(kPieceSize);
    int64_t written = 0;
    bool stopped = false;
    auto write_piece = [&] {
      if (std::fwrite(piece.data(), 1, piece.size(), out.get()) != piece.size())
        throw std::system_error(errno, std::generic_category(), "Cannot write " + partial.string());
      written += static_cast<int64_t>(piece.size());
      piece.clear();
      if (total > 0) set_percent(name, static_cast<int>(std::min<int64_t>(99, (have + written) * 100 / total)));
    };

    net::HttpRequest get;
    get.url = job.url;
    // No limit on the whole exchange: the large model is 1.3 GB and would never finish in 30 s. The
    // connection gets 30 s; a transfer that stalls after that is not timed out (HttpRequest offers no
    // low-speed limit), though a cancel still stops it at its next byte.
    get.timeout = std::chrono::milliseconds(0);
    get.connect_timeout = std::chrono::seconds(30);
    get.stall_timeout = std::chrono::seconds(30);
    get.fail_on_http_error = true;
    get.stop = transfer_stop;
    if (have > 0) get.range = std::make_pair(have, std::optional<int64_t>());
    get.sink = [&](std::string_view data) {
      while (!data.empty()) {
        if (cancel_requested(name)) {
          stopped = true;
          return false;
        }
        const size_t n = std::min(data.size(), kPieceSize - piece.size());
        piece.append(data.substr(0, n));
        data.remove_prefix(n);
        if (piece.size() == kPieceSize) write_piece();
      }
      return true;
    };

    net::HttpResponse response;
    try {
      response = net::request_blocking_in_helper(std::move(get));
    } catch (const net::HttpError&) {
      if (!stopped && !cancel_requested(name)) throw;
      stopped = true;
    }
    if (stopped) return true;
    if (!piece.empty()) write_piece();
    if (std::fflush(out.get()) != 0) throw std::system_error(errno, std::generic_category(), "Cannot write " + partial.string());
    out.reset();

    if (have > 0 && response.status == 200) {
      log::warning("[ResourceManager] Server ignored the range request for {}; keeping the full copy", name);
      drop_prefix(partial, have, stop);
    }
    return false;
  }

  // Runs the job on a worker thread; the error text when it failed. Cancelling the caller stops the
  // job (within about a second, or at the end of an extraction under way) before `Cancelled`
  // passes on; the job's results and notices come back to this loop only.
  awaitable<std::optional<std::string>> download(Job job) {
    const LoopLink link(co_await asio::this_coro::executor);
    const std::string name = job.def.name;
    std::optional<std::string> error;
    Ending ending = Ending::cancelled;
    try {
      auto work = [this, job = std::move(job), link](std::stop_token stop) { return run(job, link, stop); };
      ending = co_await worker_pool().run_stoppable(std::move(work));
    } catch (const Cancelled&) {
      throw;
    } catch (const std::exception& e) {
      error = e.what();
    } catch (...) {
      error = "unknown error";
    }
    if (ending == Ending::installed) announce_ready(name);
    co_return error;
  }
};

ResourceManager::ResourceManager() : ResourceManager(RESOURCE_DEFS()) {}

ResourceManager::ResourceManager(std::vector<ResourceDef> defs) : impl_(new Impl(std::move(defs))) {}

ResourceManager::~ResourceManager() {
  {
    std::unique_lock lock(impl_->mutex);
    for (auto& [name, state] : impl_->downloads) state.cancel = true;
    impl_->jobs_idle.wait(lock, [this] { return impl_->jobs == 0; });
  }
  delete impl_;
}

stdfs::path ResourceManager::_get_resources_base_dir() const { return base_dir(); }

std::optional<DownloadState> ResourceManager::download_state(const std::string& name) const {
  std::lock_guard lock(impl_->mutex);
  auto it = impl_->downloads.find(name);
  if (it == impl_->downloads.end()) return std::nullopt;
  return it->second;
}

bool ResourceManager::is_resource_ready(const std::string& name) const {
  const ResourceDef* def = impl_->find(name);
  return def && file_exists(base_dir() / def->local_dir / def->check_file);
}

Json ResourceManager::check_all_resources() const {
  const stdfs::path base = base_dir();
  Json out = Json::object();
  for (const auto& def : impl_->defs) {
    const auto state = download_state(def.name);
    Json record = Json::object();
    record["name"] = def.name;
    record["display_name"] = def.display_name;
    record["ready"] = file_exists(base / def.local_dir / def.check_file);
    record["downloading"] = state.has_value();
    record["progress"] = state ? state->percent : 0;
    out[def.name] = std::move(record);
  }
  return out;
}

std::string ResourceManager::get_missing_message(const std::string& name) const {
  const ResourceDef* def = impl_->find(name);
  if (!def) return "所需组件尚未就绪，请稍后再试";
  const auto state = download_state(name);
  if (state && state->status == "downloading")
    return fmt::format("{}正在下载中（{}%），请稍后再使用此功能", def->display_name, state->percent);
  if (state && state->status == "extracting") return fmt::format("{}正在安装中，请稍后再使用此功能", def->display_name);
  return fmt::format("{}尚未就绪，正在后台下载中，请稍后再使用此功能", def->display_name);
}

awaitable<void> ResourceManager::download_missing_resources() {
  const stdfs::path base = _get_resources_base_dir();
  log::info("[ResourceManager] Checking resources in: {}", base.string());
  for (const auto& def : impl_->defs) {
    const stdfs::path check = base / def.local_dir / def.check_file;
    const bool present = file_exists(check);
    log::info("[ResourceManager] Checking {}: {} exists={}", def.name, check.string(), text::py_bool(present));
    if (present || !def.auto_download || !impl_->claim(def.name)) continue;
    Job job = impl_->make_job(def, base);
    const std::optional<std::string> error = co_await impl_->download(std::move(job));
    if (error) log::error("Failed to download {}: {}", def.name, *error);
  }
}

awaitable<Json> ResourceManager::download_resource(std::string name) {
  Json answer = Json::object();
  const ResourceDef* def = impl_->find(name);
  if (!def) {
    answer["error"] = "未知资源: " + name;
    co_return answer;
  }
  const stdfs::path base = _get_resources_base_dir();
  if (file_exists(base / def->local_dir / def->check_file)) {
    answer["error"] = "已安装";
    co_return answer;
  }
  if (!impl_->claim(name)) {
    answer["error"] = "正在下载中";
    co_return answer;
  }
  Job job = impl_->make_job(*def, base);
  const std::optional<std::string> error = co_await impl_->download(std::move(job));
  if (error) {
    log::error("Failed to download {}: {}", name, *error);
    answer["error"] = *error;
  } else {
    answer["success"] = true;
  }
  co_return answer;
}

Json ResourceManager::cancel_download(const std::string& name) {
  Json answer = Json::object();
  std::lock_guard lock(impl_->mutex);
  auto it = impl_->downloads.find(name);
  if (it == impl_->downloads.end()) {
    answer["error"] = "未在下载中";
  } else {
    it->second.cancel = true;
    if (auto stop = impl_->stops.find(name); stop != impl_->stops.end()) stop->second->request_stop();
    answer["success"] = true;
  }
  return answer;
}

Json ResourceManager::delete_resource(const std::string& name) {
  Json answer = Json::object();
  const ResourceDef* def = impl_->find(name);
  if (!def) {
    answer["error"] = "未知资源: " + name;
    return answer;
  }
  if (def->auto_download) {
    answer["error"] = "核心资源不可删除";
    return answer;
  }
  const stdfs::path dir = _get_resources_base_dir() / def->local_dir;
  if (!file_exists(dir)) {
    answer["error"] = "未安装";
    return answer;
  }
  // Removing files that a running download is about to move into place would leave a broken install.
  if (download_state(name)) {
    answer["error"] = "正在下载中";
    return answer;
  }
  remove_tree(dir);
  log::info("[ResourceManager] Deleted resource: {}", name);
  answer["success"] = true;
  return answer;
}

void ResourceManager::set_ws_callback(ProgressCallback callback) {
  std::lock_guard lock(impl_->mutex);
  impl_->progress_callback = std::move(callback);
}

void ResourceManager::set_on_resource_ready(ReadyCallback callback) {
  std::lock_guard lock(impl_->mutex);
  impl_->ready_callback = std::move(callback);
}

ResourceManager& resource_manager() {
  // Never destroyed: a download thread may still be running when the program exits.
  static ResourceManager* manager = new ResourceManager();
  return *manager;
}

}  // namespace tavrel::resources
