#pragma once

// Feishu's own command-line program, `lark-cli`: where it is, how it is started and run, and what it
// says about the user's Feishu binding. The program keeps the binding in its own configuration and
// token store; nothing here keeps state between calls.
//
// Every failure meant for the user is a `LarkCliError` whose text is shown as it is (the main channel
// puts its own prefix in front). Cancellation passes through as `Cancelled`, after the child is gone.

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "tavrel/core/json.hpp"
#include "tavrel/core/loop.hpp"

namespace tavrel::lark_cli {

inline constexpr std::string_view NAME = "lark-cli";
inline constexpr int LAUNCH_RETRY_ATTEMPTS = 2;
inline constexpr std::chrono::seconds LAUNCH_RETRY_DELAY_SECONDS{2};
// Addresses the program prints for the user to open (first match of a line).
inline constexpr std::string_view URL_RE = R"(https?://[^\s"'>]+)";
// The status and logout commands.
inline constexpr std::chrono::seconds COMMAND_TIMEOUT{30};

inline constexpr std::string_view TIMEOUT_TEXT = "飞书授权超时，请重试";
inline constexpr std::string_view UNBOUND_MESSAGE = "飞书已解除绑定";
inline constexpr std::string_view UNBIND_FAILED_TEXT = "解除飞书绑定失败";

class LarkCliError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Where release archives and installed copies are named after.
struct Platform {
  std::string name;               // "windows", "darwin", "linux"
  std::string arch;               // "amd64", "arm64"
  std::string archive_extension;  // ".zip", ".tar.gz"
  std::string dir() const { return name + "-" + arch; }  // e.g. "linux-amd64"
};

// `system` as uname(2) (or Python's platform.system()) names it: "Linux", "Darwin", "Windows";
// `machine` in any case. Anything outside the tables throws LarkCliError with the
// unsupported-platform text.
Platform platform_for(std::string_view system, std::string_view machine);
// The platform this process runs on.
Platform current_platform();

// "lark-cli", or "lark-cli.exe" on Windows.
std::string binary_filename();

// ~/.tavrel/bin/<file>; the bin directory is created on every call.
std::filesystem::path managed_binary_path();

// First hit of: $TAVREL_LARK_CLI_PATH (trimmed, when that file exists); a copy shipped beside the
// back end (bin/<file>, bin/<platform dir>/<file> in its resource directory, then
// resources/lark-cli/<file> and resources/lark-cli/<platform dir>/<file> in that directory's parent);
// "lark-cli" on PATH; the managed install path. Throws LarkCliError on an unsupported platform (after
// the override, before anything else).
std::optional<std::filesystem::path> find_cli_binary();

// Program output as text: UTF-8 with undecodable bytes dropped.
std::string decode_output(std::string_view bytes);

// The last JSON value in the program's output: the whole trimmed text, else the last non-empty line
// that parses. Nothing when none does.
std::optional<json::Json> extract_json_payload(std::string_view output);

// The first http(s) address in one output line, without trailing ) ] } ' , or " characters.
std::optional<std::string> extract_url(std::string_view line);

// The user-facing text for a program that could not be started.
std::string launch_error_text(const std::filesystem::path& program, const std::error_code& error,
                              std::string_view message);
std::string launch_error_text(const std::filesystem::path& program, const std::system_error& error);

// A started `lark-cli` with its standard output and standard error on pipes (standard input is
// /dev/null). It runs in a process group of its own so that a kill also reaches what it started.
// Dropping the handle of a process that has not been waited for kills it. Use on its loop only; the
// operations may run concurrently with each other (one reader per stream).
class CliProcess {
 public:
  enum class Stream { out, err };
  struct Impl;

  CliProcess(CliProcess&&) noexcept;
  CliProcess& operator=(CliProcess&&) noexcept;
  ~CliProcess();

  int pid() const;

  // The next line of the stream without its line end (CR LF or LF), decoded; nothing at the end of
  // the stream. A last line without a line end is still returned.
  awaitable<std::optional<std::string>> read_line(Stream stream);
  // Everything not read yet, up to the end of the stream, decoded.
  awaitable<std::string> read_all(Stream stream);

  // Reads lines of one stream as read_line does, for a task that may outlive this handle: once the
  // process is killed or the handle dropped, its reads end. One reader per stream.
  class LineReader {
   public:
    awaitable<std::optional<std::string>> read_line();

   private:
    friend class CliProcess;
    std::shared_ptr<Impl> impl_;
    Stream stream_ = Stream::out;
  };
  LineReader line_reader(Stream stream) const;

  // The exit code (negative: killed by that signal). Cancelling the waiter kills the process, reaps
  // it and throws `Cancelled`.
  awaitable<int> wait();

  // Kills the process and its group unless it has already been reaped, and closes both pipes so that
  // pending reads end. Safe to call more than once.
  void kill();

  // Made by start_cli().
  explicit CliProcess(std::shared_ptr<Impl> impl);

 private:
  std::shared_ptr<Impl> impl_;
};

// Starts `program` with `args`. An operating-system failure to start is tried once more after
// LAUNCH_RETRY_DELAY_SECONDS; a second failure throws LarkCliError with the launch-error text.
awaitable<CliProcess> start_cli(std::filesystem::path program, std::vector<std::string> args);

struct CommandResult {
  int exit_code = -1;
  std::string out;  // decoded
  std::string err;  // decoded
};

// Starts the program and waits for its exit and all its output, within `timeout` when given. When
// the time passes the process is killed and reaped and LarkCliError(TIMEOUT_TEXT) is thrown;
// cancelling the caller kills and reaps it as well and throws `Cancelled`.
awaitable<CommandResult> run_cli_command(std::filesystem::path program, std::vector<std::string> args,
                                         std::optional<Clock::duration> timeout);
awaitable<CommandResult> run_cli_command(std::filesystem::path program, std::vector<std::string> args);

// {"type": "feishu_status", "available", "is_bound", "user_name", "user_open_id"[, "token_status",
// "verified"]}: whether the program is there, and whether it holds an unexpired user sign-in.
// Nothing is started when the program is missing.
awaitable<json::Json> get_binding_status(bool verify);
awaitable<json::Json> get_binding_status();

// Signs the user out of the program: {"type": "feishu_unbound", "message": "飞书已解除绑定"}. Without
// the program there is nothing to undo and the same object is returned.
awaitable<json::Json> unbind();

}  // namespace tavrel::lark_cli
