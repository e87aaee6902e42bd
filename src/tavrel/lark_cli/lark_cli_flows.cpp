#include "tavrel/lark_cli/lark_cli_flows.hpp"

#include <array>
#include <deque>
#include <memory>

#include "tavrel/core/fs.hpp"
#include "tavrel/core/log.hpp"
#include "tavrel/core/task.hpp"
#include "tavrel/core/text.hpp"
#include "tavrel/lark_cli/lark_cli_install.hpp"

namespace tavrel::lark_cli {
namespace stdfs = std::filesystem;

namespace {

using Json = json::Json;

// Output of the program shown to the user: a program gone wrong can print megabytes.
constexpr size_t kMaxShownChars = 2000;
// What the set-up step keeps of each stream for its failure text (the newest lines).
constexpr size_t kMaxSetupBytes = size_t{64} << 10;
// After the set-up program ended, how long its output may still take to drain (something it
// started in the background can hold the pipes open).
constexpr std::chrono::seconds kDrainTime{5};

std::string shown(std::string_view text) {
  const std::string t = text::strip(text);
  if (text::length(t) <= kMaxShownChars) return t;
  return text::prefix(t, kMaxShownChars) + "…";
}

// The first non-empty of the program's standard error and output, else `fallback`.
std::string program_failure(const CommandResult& result, std::string_view fallback) {
  if (auto err = shown(result.err); !err.empty()) return err;
  if (auto out = shown(result.out); !out.empty()) return out;
  return std::string(fallback);
}

Json progress(std::string_view message) {
  Json p = Json::object();
  p["type"] = "feishu_progress";
  p["message"] = message;
  return p;
}

Json qrcode(const std::string& url, std::string_view stage) {
  Json p = Json::object();
  p["type"] = "feishu_qrcode";
  p["url"] = url;
  p["stage"] = stage;
  return p;
}

std::string string_member(const Json& object, const char* key) {
  auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// The set-up command's shared state: the two stream readers and the flow meet here.
struct Setup {
  Notify notify;
  bool url_seen = false;
  std::array<std::deque<std::string>, 2> lines;
  std::array<size_t, 2> bytes{0, 0};
};

awaitable<void> read_setup_stream(CliProcess::LineReader reader, std::shared_ptr<Setup> setup, size_t i) {
  for (;;) {
    auto line = co_await reader.read_line();
    if (!line) break;
    std::string trimmed = text::strip(*line);
    if (trimmed.empty()) continue;
    if (!setup->url_seen) {
      if (auto url = extract_url(trimmed)) {
        setup->url_seen = true;
        setup->notify(progress("请在飞书中完成应用初始化"));
        setup->notify(qrcode(*url, "config"));
      }
    }
    setup->bytes[i] += trimmed.size();
    setup->lines[i].push_back(std::move(trimmed));
    while (setup->bytes[i] > kMaxSetupBytes && setup->lines[i].size() > 1) {
      setup->bytes[i] -= setup->lines[i].front().size();
      setup->lines[i].pop_front();
    }
  }
}

// "config init --new": the program prints an address where the user creates its application, and
// ends once that is done. No time limit: the user takes as long as it takes (cancelling ends it).
awaitable<void> run_setup(stdfs::path program, Notify notify) {
  std::vector<std::string> args{"config", "init", "--new"};
  CliProcess proc = co_await start_cli(program, std::move(args));
  auto setup = std::make_shared<Setup>();
  setup->notify = std::move(notify);
  const auto ex = co_await asio::this_coro::executor;
  // Both streams at once, so that neither pipe fills up while the other is read.
  auto out = Task<void>::spawn(ex, read_setup_stream(proc.line_reader(CliProcess::Stream::out), setup, 0));
  auto err = Task<void>::spawn(ex, read_setup_stream(proc.line_reader(CliProcess::Stream::err), setup, 1));
  const int code = co_await proc.wait();
  const auto drained = Clock::now() + kDrainTime;
  bool drained_in_time = co_await out.wait_until(drained);
  if (drained_in_time) drained_in_time = co_await err.wait_until(drained);
  if (!drained_in_time) proc.kill();
  co_await out.wait();
  co_await err.wait();

  if (code != 0) {
    std::vector<std::string> all(setup->lines[0].begin(), setup->lines[0].end());
    all.insert(all.end(), setup->lines[1].begin(), setup->lines[1].end());
    const std::string text = shown(text::join(all, "\n"));
    log::warning("[lark-cli] config init ended with {}", code);
    throw LarkCliError(text.empty() ? std::string("飞书应用初始化失败") : text);
  }
  if (!setup->url_seen) throw LarkCliError("未获取到飞书初始化链接");
}

struct SignIn {
  std::string url;
  std::string device_code;
};

awaitable<SignIn> request_sign_in(stdfs::path program, std::vector<std::string> scopes, FlowLimits limits) {
  std::vector<std::string> args{"auth", "login", "--recommend", "--no-wait"};
  if (!scopes.empty()) {
    args.emplace_back("--scope");
    args.push_back(text::join(scopes, " "));
  }
  const CommandResult result = co_await run_cli_command(program, std::move(args), limits.login_request);
  const auto payload = extract_json_payload(result.out);
  if (result.exit_code != 0 || !payload || !payload->is_object())
    throw LarkCliError(program_failure(result, "获取飞书授权链接失败"));
  SignIn sign_in{string_member(*payload, "verification_url"), string_member(*payload, "device_code")};
  if (sign_in.url.empty() || sign_in.device_code.empty()) throw LarkCliError("飞书授权链接返回不完整");
  co_return sign_in;
}

awaitable<void> complete_sign_in(stdfs::path program, std::string device_code, FlowLimits limits) {
  std::vector<std::string> args{"auth", "login", "--device-code", std::move(device_code)};
  const CommandResult result = co_await run_cli_command(program, std::move(args), limits.login_completion);
  if (result.exit_code != 0) throw LarkCliError(program_failure(result, "飞书授权失败"));
}

}  // namespace

stdfs::path cli_config_file() { return fs::home_dir() / ".lark-cli" / "config.json"; }

awaitable<Json> run_binding_flow(Notify notify, FlowLimits limits) {
  notify(progress("正在准备飞书组件"));
  const stdfs::path program = co_await ensure_cli_binary();

  if (!fs::entry_exists(cli_config_file())) co_await run_setup(program, notify);

  notify(progress("请使用飞书扫码授权"));
  std::vector<std::string> no_scopes;
  const SignIn sign_in = co_await request_sign_in(program, std::move(no_scopes), limits);
  notify(qrcode(sign_in.url, "login"));
  notify(progress("请确认飞书授权（可能自动完成）"));
  co_await complete_sign_in(program, sign_in.device_code, limits);

  Json status = co_await get_binding_status(true);
  if (status.value("is_bound", false) != true) throw LarkCliError("飞书授权完成，但状态校验失败");
  Json bound = Json::object();
  bound["type"] = "feishu_bound";
  bound["message"] = "飞书接入成功";
  bound["user_name"] = status.value("user_name", "");
  bound["user_open_id"] = status.value("user_open_id", "");
  notify(bound);
  co_return status;
}

awaitable<Json> run_binding_flow(Notify notify) { return run_binding_flow(std::move(notify), FlowLimits{}); }

awaitable<Json> run_scope_authorization_flow(std::vector<std::string> scopes, Notify notify, FlowLimits limits) {
  std::vector<std::string> wanted;
  for (const std::string& scope : scopes) {
    std::string trimmed = text::strip(scope);
    if (!trimmed.empty()) wanted.push_back(std::move(trimmed));
  }
  if (wanted.empty()) throw LarkCliError("补授权失败：缺少 scopes 参数");

  notify(progress("正在准备飞书补授权"));
  const stdfs::path program = co_await ensure_cli_binary();
  notify(progress("请使用飞书扫码完成补授权"));
  const SignIn sign_in = co_await request_sign_in(program, wanted, limits);
  notify(qrcode(sign_in.url, "scope"));
  notify(progress("请确认飞书补授权（可能自动完成）"));
  co_await complete_sign_in(program, sign_in.device_code, limits);

  Json status = co_await get_binding_status(true);
  if (status.value("is_bound", false) != true) throw LarkCliError("补授权完成，但状态校验失败");
  Json done = Json::object();
  done["type"] = "feishu_scope_authorized";
  done["message"] = "飞书补授权成功";
  Json list = Json::array();
  for (const auto& scope : wanted) list.push_back(scope);
  done["scopes"] = list;
  done["user_name"] = status.value("user_name", "");
  notify(done);
  co_return status;
}

awaitable<Json> run_scope_authorization_flow(std::vector<std::string> scopes, Notify notify) {
  return run_scope_authorization_flow(std::move(scopes), std::move(notify), FlowLimits{});
}

}  // namespace tavrel::lark_cli
