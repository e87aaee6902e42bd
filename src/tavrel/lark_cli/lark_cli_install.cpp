#include "tavrel/lark_cli/lark_cli_install.hpp"

#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <system_error>
#include <vector>

#include "tavrel/config/settings.hpp"
#include "tavrel/core/archive.hpp"
#include "tavrel/core/backoff.hpp"
#include "tavrel/core/digest.hpp"
#include "tavrel/core/fs.hpp"
#include "tavrel/core/log.hpp"
#include "tavrel/core/notifier.hpp"
#include "tavrel/core/task.hpp"
#include "tavrel/core/text.hpp"
#include "tavrel/core/worker_pool.hpp"
#include "tavrel/net/http_client.hpp"

namespace tavrel::lark_cli {
namespace stdfs = std::filesystem;

namespace {

// The release archive holds one program of some tens of MB; anything far larger is not it.
constexpr int64_t kMaxArchiveBytes = int64_t{512} << 20;
constexpr int64_t kMaxChecksumsBytes = int64_t{1} << 20;
constexpr uint64_t kMaxUnpackedBytes = uint64_t{1} << 30;
constexpr uint64_t kMaxEntries = 10'000;
constexpr std::chrono::seconds kDownloadTimeout{120};

struct FileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};
using File = std::unique_ptr<std::FILE, FileCloser>;

// A failure of the preparation (digest, unpacking, copying) rather than of the download.
struct PrepareError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// The first regular file named like the program, in a stable order (the archive's own order is not
// kept on disk). Symbolic links are never followed or taken.
std::optional<stdfs::path> find_program(const stdfs::path& root) {
  std::vector<stdfs::path> hits;
  const std::string file = binary_filename();
  for (auto it = stdfs::recursive_directory_iterator(root); it != stdfs::recursive_directory_iterator(); ++it) {
    if (it->path().filename() == file && it->is_regular_file() && !it->is_symlink()) hits.push_back(it->path());
  }
  if (hits.empty()) return std::nullopt;
  std::sort(hits.begin(), hits.end(), [](const stdfs::path& a, const stdfs::path& b) {
    const auto da = std::distance(a.begin(), a.end());
    const auto db = std::distance(b.begin(), b.end());
    return da != db ? da < db : a < b;
  });
  return hits.front();
}

// Verifies, unpacks and puts the program in place (on a worker thread). The work directory lies
// beside the target, so the last step is a rename within one file system.
void verify_and_install(const stdfs::path& archive, const stdfs::path& work, const std::string& expected,
                        const stdfs::path& target) {
  const std::string actual = digest::sha256_file_hex(archive).value();  // no stop: always a digest
  if (actual != expected) {
    throw PrepareError(fmt::format("SHA-256 mismatch for {}: expected {}, got {}", archive.filename().string(),
                                   expected, actual));
  }
  const stdfs::path unpacked = work / "unpacked";
  ExtractLimits limits;
  limits.max_total_bytes = kMaxUnpackedBytes;
  limits.max_entries = kMaxEntries;
  extract_archive(archive, unpacked, limits);
  const auto program = find_program(unpacked);
  if (!program) throw LarkCliError(std::string(NO_EXECUTABLE_TEXT));

  const stdfs::path staged = work / target.filename();
  stdfs::copy_file(*program, staged, stdfs::copy_options::overwrite_existing);
  stdfs::last_write_time(staged, stdfs::last_write_time(*program));
#ifndef _WIN32
  if (::chmod(staged.c_str(), 0755) != 0)
    throw std::system_error(errno, std::generic_category(), "Cannot make " + staged.string() + " executable");
#endif
  stdfs::rename(staged, target);
}

bool is_refusal(const std::error_code& ec) {
  return ec == std::errc::permission_denied || ec == std::errc::operation_not_permitted;
}

}  // namespace

const std::string& lark_cli_version() {
  static const std::string version = [] {
    const char* value = std::getenv("TAVREL_LARK_CLI_VERSION");
    const std::string v = value ? text::strip(value) : std::string();
    return v.empty() ? std::string("1.0.0") : v;
  }();
  return version;
}

std::string archive_name(const Platform& platform, std::string_view version) {
  return fmt::format("{}-{}-{}-{}{}", NAME, version, platform.name, platform.arch, platform.archive_extension);
}

std::string release_url(std::string_view base, std::string_view version, std::string_view file) {
  return fmt::format("{}/{}/releases/download/v{}/{}", text::rstrip(base, "/"), REPO, version, file);
}

std::optional<std::string> find_published_digest(std::string_view checksums, std::string_view file) {
  for (const std::string& raw : text::splitlines(checksums)) {
    const auto parts = text::split_whitespace(text::strip(raw), 1);
    if (parts.size() != 2) continue;
    std::string name = parts[1];
    if (!name.empty() && name.front() == '*') name.erase(0, 1);
    const std::string digest = text::lower(parts[0]);
    const bool hex = digest.size() == 64 &&
                     std::all_of(digest.begin(), digest.end(), [](char ch) { return std::isxdigit(static_cast<unsigned char>(ch)); });
    if (hex && name == file) return digest;
  }
  return std::nullopt;
}

awaitable<stdfs::path> install_cli_binary() {
  const Platform platform = current_platform();
  const std::string version = lark_cli_version();
  const std::string file = archive_name(platform, version);
  const std::string base = config::settings().lark_cli_releases_base;
  const stdfs::path target = managed_binary_path();
  log::info("[lark-cli] Installing {} from {}", file, release_url(base, version, file));

  std::string work_name = (target.parent_path() / ".tavrel-lark-cli-XXXXXX").string();
  if (!::mkdtemp(work_name.data())) {
    const std::error_code ec(errno, std::generic_category());
    if (is_refusal(ec)) throw LarkCliError(launch_error_text(target, ec, ec.message()));
    throw LarkCliError(std::string(PREPARE_FAILED_TEXT) + ec.message());
  }
  const stdfs::path work(work_name);
  struct Cleanup {
    stdfs::path dir;
    ~Cleanup() {
      std::error_code ec;
      stdfs::remove_all(dir, ec);
    }
  } cleanup{work};
  const stdfs::path archive = work / file;

  std::string failure;
  bool download_failed = false;
  bool refused = false;
  std::error_code refusal;
  try {
    net::HttpRequest sums;
    sums.url = release_url(base, version, CHECKSUMS_FILE);
    sums.timeout = kDownloadTimeout;
    sums.fail_on_http_error = true;
    sums.max_body_bytes = kMaxChecksumsBytes;
    // A release without a checksum file has nothing to verify against: that is no network failure.
    std::optional<net::HttpResponse> published;
    try {
      published = co_await net::HttpClient::instance().request(std::move(sums));
    } catch (const net::HttpError& e) {
      if (e.kind() != net::HttpErrorKind::http_status || e.status() != 404) throw;
    }
    std::optional<std::string> expected;
    if (published) expected = find_published_digest(published->body, file);
    if (!expected) throw PrepareError(fmt::format("no published SHA-256 digest for {}", file));

    // Streamed to the file on a worker thread (the loop writes no files); nothing else touches `out`
    // until the job ends. A cancelled caller stops the transfer and waits for that.
    auto out = std::make_shared<File>(std::fopen(archive.c_str(), "wb"));
    if (!*out) throw std::system_error(errno, std::generic_category(), "Cannot write " + archive.string());
    auto written = std::make_shared<int64_t>(0);
    net::HttpRequest get;
    get.url = release_url(base, version, file);
    get.timeout = kDownloadTimeout;
    get.fail_on_http_error = true;
    get.sink = [out, written](std::string_view data) {
      *written += static_cast<int64_t>(data.size());
      if (*written > kMaxArchiveBytes) return false;
      return std::fwrite(data.data(), 1, data.size(), out->get()) == data.size();
    };
    auto download = [get = std::move(get)](std::stop_token stop) mutable {
      get.stop = stop;
      net::HttpClient::instance().request_blocking(std::move(get));
    };
    try {
      co_await worker_pool().run_stoppable(std::move(download));
    } catch (const net::HttpError&) {
      if (*written <= kMaxArchiveBytes) throw;
      throw net::HttpError(net::HttpErrorKind::too_large, fmt::format("archive exceeds {} bytes", kMaxArchiveBytes));
    }
    if (std::fclose(out->release()) != 0)
      throw std::system_error(errno, std::generic_category(), "Cannot write " + archive.string());
    log::info("[lark-cli] Downloaded {} ({} bytes)", file, *written);

    auto job = [archive, work, digest = *expected, target] { verify_and_install(archive, work, digest, target); };
    // Unpacking cannot be stopped halfway: a cancelled caller still waits for the job, so that the
    // work directory is removed only once nothing writes into it any more.
    auto unpacking = Task<void>::spawn(co_await asio::this_coro::executor, worker_pool().run(std::move(job)));
    bool cancelled = false;
    try {
      co_await unpacking.wait();
    } catch (const Cancelled&) {
      cancelled = !unpacking.done();
      if (!cancelled) throw;
    }
    if (cancelled) {
      co_await reset_cancellation();
      try {
        co_await unpacking.wait();
      } catch (const std::exception&) {
      }
      throw Cancelled();
    }
  } catch (const Cancelled&) {
    throw;
  } catch (const LarkCliError& e) {
    log::error("[lark-cli] Installation failed: {}", e.what());
    throw;
  } catch (const net::HttpError& e) {
    download_failed = true;
    failure = e.what();
  } catch (const stdfs::filesystem_error& e) {
    refused = is_refusal(e.code());
    refusal = e.code();
    failure = e.what();
  } catch (const std::system_error& e) {
    refused = is_refusal(e.code());
    refusal = e.code();
    failure = e.what();
  } catch (const std::exception& e) {
    failure = e.what();
  }
  if (!failure.empty()) {
    log::error("[lark-cli] Installation failed: {}", failure);
    if (download_failed) throw LarkCliError(std::string(DOWNLOAD_FAILED_TEXT) + failure);
    if (refused) throw LarkCliError(launch_error_text(target, refusal, refusal.message()));
    throw LarkCliError(std::string(PREPARE_FAILED_TEXT) + failure);
  }
  log::info("[lark-cli] Installed {}", target.string());
  co_return target;
}

namespace {

// The process's one installation (used on the event loop only). The installation runs in the
// coroutine of the request that started it; others wait here for it to end.
struct InstallGate {
  bool busy = false;
  Notifier ended;
  Backoff backoff{INSTALL_RETRY_FIRST_WAIT, INSTALL_RETRY_MAX_WAIT};
  std::optional<std::string> failure;  // the text of the last failure, told until `retry_at`
  Clock::time_point retry_at{};
};

InstallGate& install_gate() {
  static InstallGate* gate = new InstallGate();  // never destroyed: no waiter outlives the process
  return *gate;
}

double seconds_between(Clock::time_point from, Clock::time_point to) {
  return std::chrono::duration<double>(to - from).count();
}

}  // namespace

awaitable<stdfs::path> ensure_cli_binary() {
  InstallGate& gate = install_gate();
  for (;;) {
    if (auto found = find_cli_binary()) co_return *found;
    if (!gate.busy) break;
    log::info("[lark-cli] An installation is under way; waiting for it");
    co_await gate.ended.wait();
  }
  // The installation this request waited for failed (or an earlier one did, a moment ago): the same
  // failure again, rather than a download a second after the last one.
  const auto now = Clock::now();
  if (gate.failure && now < gate.retry_at) {
    log::warning("[lark-cli] Not installing lark-cli again yet: the last attempt failed; next attempt allowed in {:.1f}s",
                 seconds_between(now, gate.retry_at));
    throw LarkCliError(*gate.failure);
  }
  gate.busy = true;
  struct Release {
    InstallGate& gate;
    ~Release() {
      gate.busy = false;
      gate.ended.notify_all();
    }
  } release{gate};
  std::string failure;
  try {
    stdfs::path installed = co_await install_cli_binary();
    gate.failure.reset();
    gate.backoff.reset();
    co_return installed;
  } catch (const Cancelled&) {
    throw;  // nothing was learnt: the next request tries at once
  } catch (const std::exception& e) {
    failure = e.what();
  }
  gate.failure = failure;
  gate.retry_at = Clock::now() + gate.backoff.next();
  throw LarkCliError(failure);
}

}  // namespace tavrel::lark_cli
