#include "tavrel/lark_cli/lark_cli.hpp"

#include <sys/utsname.h>
#include <unistd.h>

#include <array>
#include <cstdlib>


#include "tavrel/core/fs.hpp"
#include "tavrel/core/log.hpp"
#include "tavrel/core/regex.hpp"
#include "tavrel/core/subprocess.hpp"
#include "tavrel/core/task.hpp"
#include "tavrel/core/text.hpp"
#include "tavrel/config/paths.hpp"

namespace tavrel::lark_cli {
namespace stdfs = std::filesystem;

namespace {

constexpr std::string_view kBlockedText =
    "飞书组件已下载，但被系统或杀毒软件拦截。请在安全软件中选择信任，然后再次点击“扫码接入”。";

bool is_file(const stdfs::path& p) {
  std::error_code ec;
  return stdfs::is_regular_file(p, ec);
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Platform and lookup

Platform platform_for(std::string_view system, std::string_view machine) {
  const std::string sys = text::lower(system);
  const std::string mach = text::upper(machine);
  Platform p;
  if (sys == "windows") {
    p.name = "windows";
    p.archive_extension = ".zip";
  } else if (sys == "darwin") {
    p.name = "darwin";
    p.archive_extension = ".tar.gz";
  } else if (sys == "linux") {
    p.name = "linux";
    p.archive_extension = ".tar.gz";
  }
  if (mach == "AMD64" || mach == "X86_64") {
    p.arch = "amd64";
  } else if (mach == "ARM64" || mach == "AARCH64") {
    p.arch = "arm64";
  }
  if (p.name.empty() || p.arch.empty()) {
    throw LarkCliError(fmt::format("当前平台暂不支持自动安装飞书 CLI: {}-{}", system, mach));
  }
  return p;
}

Platform current_platform() {
#ifdef _WIN32
  const char* arch = std::getenv("PROCESSOR_ARCHITECTURE");
  return platform_for("Windows", arch ? arch : "");
#else
  struct utsname u {};
  if (::uname(&u) != 0) return platform_for("", "");
  return platform_for(u.sysname, u.machine);
#endif
}

std::string binary_filename() {
#ifdef _WIN32
  return std::string(NAME) + ".exe";
#else
  return std::string(NAME);
#endif
}

stdfs::path managed_binary_path() {
  stdfs::path bin = config::get_data_path() / "bin";
  fs::ensure_dir(bin);
  return bin / binary_filename();
}

std::optional<stdfs::path> find_cli_binary() {
  if (const char* value = std::getenv("TAVREL_LARK_CLI_PATH")) {
    const std::string configured = text::strip(value);
    if (!configured.empty() && is_file(configured)) return stdfs::path(configured);
  }
  const std::string platform_dir = current_platform().dir();
  const std::string file = binary_filename();

  // A copy shipped with the back end. (Not the current directory: whatever directory the back end
  // happens to be started from must not decide which program runs with the user's Feishu sign-in.)
  const stdfs::path package = config::resource_base();
  const stdfs::path shipped = package.parent_path() / "resources" / NAME;
  const std::array<stdfs::path, 4> beside{package / "bin" / file, package / "bin" / platform_dir / file,
                                          shipped / file, shipped / platform_dir / file};
  for (const auto& candidate : beside) {
    if (is_file(candidate)) return candidate;
  }

  if (auto on_path = find_executable(NAME)) return on_path;

  stdfs::path managed = managed_binary_path();
  if (is_file(managed)) return managed;
  return std::nullopt;
}

// ---------------------------------------------------------------------------------------------
// Output

std::string decode_output(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  size_t pos = 0;
  while (pos < bytes.size()) {
    const auto d = text::decode(bytes, pos);
    if (d.valid) out.append(bytes.substr(pos, d.size));
    pos += d.size;
  }
  return out;
}

std::optional<json::Json> extract_json_payload(std::string_view output) {
  const std::string trimmed = text::strip(decode_output(output));
  if (trimmed.empty()) return std::nullopt;
  if (auto whole = json::try_parse(trimmed)) return whole;
  const auto lines = text::splitlines(trimmed);
  for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
    const std::string line = text::strip(*it);
    if (line.empty()) continue;
    if (auto value = json::try_parse(line)) return value;
  }
  return std::nullopt;
}

std::optional<std::string> extract_url(std::string_view line) {
  static const Regex url_re{URL_RE};
  auto m = url_re.search(line);
  if (!m) return std::nullopt;
  return text::rstrip(m->group(0), ")]}',\"");
}

// ---------------------------------------------------------------------------------------------
// Starting and running

std::string launch_error_text(const stdfs::path& program, const std::error_code& error, std::string_view message) {
  bool refused = error == std::errc::permission_denied || error == std::errc::operation_not_permitted ||
                 text::contains(text::lower(message), "access is denied");
#ifdef _WIN32
  // 5: access denied; 225: the file holds a virus or potentially unwanted software.
  refused = refused || (error.category() == std::system_category() && (error.value() == 5 || error.value() == 225));
#endif
  if (refused) return std::string(kBlockedText);
  if (error == std::errc::no_such_file_or_directory) return "飞书组件未找到: " + program.string();
  return "启动飞书组件失败: " + std::string(message);
}

std::string launch_error_text(const stdfs::path& program, const std::system_error& error) {
  return launch_error_text(program, error.code(), error.code().message());
}

struct CliProcess::Impl {
  ChildProcess child;
  std::array<std::string, 2> pending;  // read but not yet handed out, indexed by Stream
  std::array<bool, 2> at_end{false, false};
};

namespace {

using Impl = CliProcess::Impl;

// A line longer than this is handed out in pieces of this size: the program prints short lines
// (addresses, status), so anything longer is noise that must not grow without end.
constexpr size_t kMaxLine = size_t{1} << 20;
// What run_cli_command keeps of each stream: the JSON answer is the last line, so the tail counts.
constexpr CaptureLimit kCommandCapture{size_t{1} << 20, size_t{1} << 20};

size_t index(CliProcess::Stream s) { return s == CliProcess::Stream::out ? 0 : 1; }
ChildProcess::Stream child_stream(size_t i) { return i == 0 ? ChildProcess::Stream::out : ChildProcess::Stream::err; }

// One more piece into `pending`; false at the end of the stream (or once kill() closed the pipe).
awaitable<bool> read_more(std::shared_ptr<Impl> p, size_t i) {
  if (p->at_end[i]) co_return false;
  const bool more = co_await p->child.read_some(child_stream(i), p->pending[i]);
  if (!more) p->at_end[i] = true;
  co_return more;
}

awaitable<std::optional<std::string>> read_line_of(std::shared_ptr<Impl> p, size_t i) {
  for (;;) {
    const auto nl = p->pending[i].find('\n');
    if (nl != std::string::npos) {
      std::string line = p->pending[i].substr(0, nl);
      p->pending[i].erase(0, nl + 1);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      co_return decode_output(line);
    }
    if (p->pending[i].size() >= kMaxLine) {
      std::string piece = p->pending[i].substr(0, kMaxLine);
      p->pending[i].erase(0, kMaxLine);
      co_return decode_output(piece);
    }
    if (!co_await read_more(p, i)) break;
  }
  if (p->pending[i].empty()) co_return std::nullopt;
  std::string rest = std::move(p->pending[i]);
  p->pending[i].clear();
  co_return decode_output(rest);
}

awaitable<std::string> read_all_of(std::shared_ptr<Impl> p, size_t i, CaptureLimit limit) {
  OutputCapture capture(limit);
  for (;;) {
    capture.append(p->pending[i]);
    p->pending[i].clear();
    if (!co_await read_more(p, i)) break;
  }
  capture.append(p->pending[i]);
  p->pending[i].clear();
  co_return decode_output(std::move(capture).finish().text);
}

std::shared_ptr<Impl> launch(const Executor& ex, const stdfs::path& program, const std::vector<std::string>& args) {
  auto p = std::make_shared<Impl>();
  std::vector<std::string> argv{program.string()};
  argv.insert(argv.end(), args.begin(), args.end());
  ProcessOptions options;
  options.new_process_group = true;
  p->child = ChildProcess::start(ex, argv, options);
  return p;
}

// Output of both streams and the exit code, once all three are in.
awaitable<CommandResult> collect(std::shared_ptr<Impl> p) {
  auto ex = co_await asio::this_coro::executor;
  auto out = Task<std::string>::spawn(ex, read_all_of(p, 0, kCommandCapture));
  auto err = Task<std::string>::spawn(ex, read_all_of(p, 1, kCommandCapture));
  CommandResult result;
  result.out = co_await out.wait();
  result.err = co_await err.wait();
  result.exit_code = co_await p->child.wait();
  co_return result;
}

}  // namespace

CliProcess::CliProcess(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
CliProcess::CliProcess(CliProcess&&) noexcept = default;
CliProcess& CliProcess::operator=(CliProcess&& other) noexcept {
  if (this != &other) {
    if (impl_) impl_->child.kill();
    impl_ = std::move(other.impl_);
  }
  return *this;
}
CliProcess::~CliProcess() {
  if (impl_) impl_->child.kill();
}

int CliProcess::pid() const { return impl_->child.pid(); }
awaitable<std::optional<std::string>> CliProcess::read_line(Stream stream) { return read_line_of(impl_, index(stream)); }
awaitable<std::string> CliProcess::read_all(Stream stream) { return read_all_of(impl_, index(stream), kCommandCapture); }
CliProcess::LineReader CliProcess::line_reader(Stream stream) const {
  LineReader reader;
  reader.impl_ = impl_;
  reader.stream_ = stream;
  return reader;
}
awaitable<std::optional<std::string>> CliProcess::LineReader::read_line() { return read_line_of(impl_, index(stream_)); }
awaitable<int> CliProcess::wait() { return impl_->child.wait(); }
void CliProcess::kill() { impl_->child.kill(); }

namespace {

awaitable<std::shared_ptr<Impl>> start_with_retry(stdfs::path program, std::vector<std::string> args) {
  const auto ex = co_await asio::this_coro::executor;
  std::optional<std::system_error> failure;
  for (int attempt = 1;; ++attempt) {
    co_await throw_if_cancelled();
    try {
      co_return launch(ex, program, args);
    } catch (const std::system_error& e) {
      failure = e;
    }
    if (attempt >= LAUNCH_RETRY_ATTEMPTS) break;
    log::warning("[lark-cli] Could not start {} ({}), trying again in {} s", program.string(),
                 failure->code().message(), LAUNCH_RETRY_DELAY_SECONDS.count());
    co_await sleep_for(LAUNCH_RETRY_DELAY_SECONDS);
  }
  throw LarkCliError(launch_error_text(program, *failure));
}

}  // namespace

awaitable<CliProcess> start_cli(stdfs::path program, std::vector<std::string> args) {
  co_return CliProcess(co_await start_with_retry(std::move(program), std::move(args)));
}

awaitable<CommandResult> run_cli_command(stdfs::path program, std::vector<std::string> args,
                                         std::optional<Clock::duration> timeout) {
  std::shared_ptr<Impl> p = co_await start_with_retry(std::move(program), std::move(args));
  const CliProcess guard(p);  // no way out of here leaves the child running
  auto job = Task<CommandResult>::spawn(co_await asio::this_coro::executor, collect(p));
  const auto deadline = timeout ? Clock::now() + *timeout : Clock::time_point::max();
  bool finished = false;
  bool cancelled = false;
  try {
    finished = co_await job.wait_until(deadline);
  } catch (const Cancelled&) {
    cancelled = true;
  }
  if (finished) co_return co_await job.wait();

  // Killing closes the pipes as well, so the collector ends even when something the program started
  // outside its process group still holds them; it then reaps the child.
  p->child.kill();
  if (cancelled) co_await reset_cancellation();
  try {
    co_await job.wait();
  } catch (const std::exception&) {
  }
  if (cancelled) throw Cancelled();
  throw LarkCliError(std::string(TIMEOUT_TEXT));
}

awaitable<CommandResult> run_cli_command(stdfs::path program, std::vector<std::string> args) {
  return run_cli_command(std::move(program), std::move(args), std::nullopt);
}

// ---------------------------------------------------------------------------------------------
// Binding

namespace {

json::Json status_object(bool available) {
  json::Json status = json::Json::object();
  status["type"] = "feishu_status";
  status["available"] = available;
  status["is_bound"] = false;
  status["user_name"] = "";
  status["user_open_id"] = "";
  return status;
}

std::string string_member(const json::Json& object, const char* key) {
  auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

awaitable<json::Json> get_binding_status(bool verify) {
  const auto program = find_cli_binary();
  if (!program) co_return status_object(false);

  std::vector<std::string> args{"auth", "status"};
  if (verify) args.emplace_back("--verify");
  const CommandResult result = co_await run_cli_command(*program, std::move(args), COMMAND_TIMEOUT);
  const auto payload = extract_json_payload(result.out);
  json::Json status = status_object(true);
  if (result.exit_code != 0 || !payload || !payload->is_object()) co_return status;

  const std::string identity = string_member(*payload, "identity");
  const std::string token_status = string_member(*payload, "tokenStatus");
  status["is_bound"] = identity == "user" && token_status != "expired";
  status["user_name"] = string_member(*payload, "userName");
  status["user_open_id"] = string_member(*payload, "userOpenId");
  status["token_status"] = token_status;
  auto verified = payload->find("verified");
  status["verified"] = verified != payload->end() ? *verified : json::Json(nullptr);
  co_return status;
}

awaitable<json::Json> get_binding_status() { return get_binding_status(false); }

awaitable<json::Json> unbind() {
  json::Json unbound = json::Json::object();
  unbound["type"] = "feishu_unbound";
  unbound["message"] = UNBOUND_MESSAGE;
  const auto program = find_cli_binary();
  if (!program) co_return unbound;

  std::vector<std::string> args{"auth", "logout"};
  const CommandResult result = co_await run_cli_command(*program, std::move(args), COMMAND_TIMEOUT);
  if (result.exit_code != 0) {
    const std::string err = text::strip(result.err);
    throw LarkCliError(err.empty() ? std::string(UNBIND_FAILED_TEXT) : err);
  }
  co_return unbound;
}

}  // namespace tavrel::lark_cli
