#include "tavrel/cli/agent_command.hpp"

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <clocale>
#include <csignal>
#include <cstdio>
#include <iostream>
#include <mutex>

#include <readline/history.h>
#include <readline/readline.h>

#include <boost/asio/signal_set.hpp>

#include "tavrel/agent/loop.hpp"
#include "tavrel/agent/mcp/manager.hpp"
#include "tavrel/bus/queue.hpp"
#include "tavrel/cli/commands.hpp"
#include "tavrel/cli/markdown.hpp"
#include "tavrel/cli/terminal.hpp"
#include "tavrel/config/loader.hpp"
#include "tavrel/core/fs.hpp"
#include "tavrel/core/log.hpp"
#include "tavrel/core/task.hpp"
#include "tavrel/core/text.hpp"
#include "tavrel/core/worker_pool.hpp"
#include "tavrel/providers/completion_provider.hpp"

namespace tavrel::cli {
namespace {

// Terminal and history state for the run; touched from the loop and, at exit, from the signal path.
struct Terminal {
  bool line_editing = false;
  bool saved = false;
  termios attributes{};
  std::string history_file;

  void enable_line_editing() {
    if (isatty(STDIN_FILENO) && tcgetattr(STDIN_FILENO, &attributes) == 0) saved = true;
    const auto dir = fs::home_dir() / ".tavrel" / "history";
    try {
      fs::ensure_dir(dir);
    } catch (const std::exception&) {
    }
    history_file = (dir / "cli_history").string();
    if (!isatty(STDIN_FILENO)) return;  // piped input is read plainly
    line_editing = true;
    // Readline needs the user's character set to edit multi-byte (Chinese) input; nothing else in the
    // program depends on the locale, so it is only loaded here.
    std::setlocale(LC_CTYPE, "");
    rl_catch_signals = 0;  // Ctrl+C is ours: it ends the program after saving the history
    // Readline edits the line it parses, so it gets a copy it may write to.
    for (const char* setting : {"tab: complete", "set editing-mode emacs"}) {
      std::string line(setting);
      rl_parse_and_bind(line.data());
    }
    read_history(history_file.c_str());
  }

  void save_history() {
    if (line_editing) write_history(history_file.c_str());
  }

  void restore() {
    if (saved) tcsetattr(STDIN_FILENO, TCSADRAIN, &attributes);
  }

  // Drops keystrokes typed while the previous answer was being produced.
  static void flush_pending_input() {
    if (!isatty(STDIN_FILENO)) return;
    tcflush(STDIN_FILENO, TCIFLUSH);
  }
};

void print_goodbye_and_exit(Terminal& term) {
  term.save_history();
  term.restore();
  std::fputs("\nGoodbye!\n", stdout);
  std::fflush(stdout);
  // Worker threads may sit in a blocking read: leave without running destructors.
  _exit(0);
}

void print_answer(const std::string& answer, bool markdown) {
  const int width = terminal_width();
  const std::string body = markdown ? render_markdown(answer, std::max(width - 4, 10)) : answer;
  std::string out = "\n" + render_panel(body, std::string(LOGO) + " tavrel", Style::cyan, width) + "\n";
  std::fwrite(out.data(), 1, out.size(), stdout);
  std::fflush(stdout);
}

// Said on the terminal only (never stored or sent to the model) after the login prompt.
constexpr const char* LOGIN_HINT =
    "To log in, set TAVREL_AUTH_TOKEN to your login token, or log in from the chat page (tavrel gateway, then "
    "http://127.0.0.1:8765/) or the desktop application. With your own model (tavrel model use custom) no login "
    "is needed.";

// Runs one turn under the thinking indicator and shows its answer.
awaitable<agent::AgentLoop::DirectReply> turn(agent::AgentLoop& loop, std::string content, std::string session,
                                              const AgentCommandOptions& options) {
  Spinner spinner(dim("tavrel is thinking..."));
  if (!options.logs) spinner.start();
  agent::AgentLoop::DirectReply reply =
      co_await loop.process_direct_reply(std::move(content), session, "cli", "direct", false);
  spinner.stop();
  print_answer(reply.content, options.markdown);
  if (reply.needs_login) {
    const std::string hint = dim(LOGIN_HINT) + "\n";
    std::fwrite(hint.data(), 1, hint.size(), stdout);
    std::fflush(stdout);
  }
  co_return reply;
}

// Reads one line on a worker thread so the loop stays free; nullopt at end of input.
std::optional<std::string> read_line(bool line_editing) {
  if (line_editing) {
    const std::string prompt = prompt_text(true);
    char* raw = readline(prompt.c_str());
    if (!raw) return std::nullopt;
    std::string line(raw);
    std::free(raw);
    if (!text::strip(line).empty()) add_history(line.c_str());
    return line;
  }
  std::fputs(prompt_text(false).c_str(), stdout);
  std::fflush(stdout);
  std::string line;
  if (!std::getline(std::cin, line)) return std::nullopt;
  return line;
}

awaitable<int> interactive(agent::AgentLoop& loop, const AgentCommandOptions& options, Terminal& term) {
  WorkerPool reader(1);
  std::string intro = std::string(LOGO) + " Interactive mode (type " + bold("exit") + " or " + bold("Ctrl+C") +
                      " to quit)\n\n";
  std::fputs(intro.c_str(), stdout);
  std::fflush(stdout);
  for (;;) {
    Terminal::flush_pending_input();
    auto read = [&] { return read_line(term.line_editing); };
    auto line = co_await reader.run(read);
    if (!line) print_goodbye_and_exit(term);
    if (text::strip(*line).empty()) continue;
    if (is_exit_command(*line)) print_goodbye_and_exit(term);
    co_await turn(loop, *line, options.session, options);
  }
}

}  // namespace

bool is_exit_command(const std::string& line) {
  const std::string word = text::lower(text::strip(line));
  return word == "exit" || word == "/exit" || word == "/quit" || word == ":q" || word == "quit";
}

std::string prompt_text(bool line_editing) {
  if (!line_editing) return "You: ";
  return "\x01\x1b[1;34m\x02You:\x01\x1b[0m\x02 ";
}

int run_agent_command(const AgentCommandOptions& options) {
  const config::Config cfg = config::load_config();
  log::set_level(options.logs ? log::Level::info : log::Level::off);
  bus::MessageBus bus;
  auto provider = std::make_shared<providers::CompletionProvider>();
  agent::AgentLoopOptions loop_options;
  loop_options.exec_config = cfg.tools.exec;
  loop_options.web_search = cfg.tools.web.search;
  loop_options.vision = cfg.tools.vision;
  loop_options.restrict_to_workspace = cfg.tools.restrict_to_workspace;
  agent::AgentLoop loop(bus, provider, cfg.workspace_path(), loop_options);
  agent::mcp::McpManager mcp(cfg.tools.mcp_servers, cfg.workspace_path());
  mcp.attach(loop.tools());
  loop.permission_checker().set_mcp_lookup(mcp.lookup());

  asio::io_context ctx;
  mcp.start(ctx.get_executor());
  // The first message should find the servers' tools: wait (bounded) for each to come up or fail.
  auto mcp_ready = [&]() -> awaitable<void> {
    if (!mcp.empty()) co_await mcp.wait_settled(Clock::now() + agent::mcp::McpServer::kHandshakeTimeout);
  };
  auto mcp_stop = [&]() -> awaitable<void> { co_await mcp.stop(Clock::now() + std::chrono::seconds(3)); };
  Terminal term;
  int status = 0;
  std::exception_ptr failure;
  // The coroutine bodies are named so they outlive the loop run (a temporary lambda's captures would
  // dangle once the statement that started it ends).
  // One message: the exit status says whether the turn ended in an error (the login prompt included).
  auto one_shot = [&]() -> awaitable<void> {
    co_await mcp_ready();
    const auto reply = co_await turn(loop, *options.message, options.session, options);
    if (reply.is_error) status = 1;
    co_await mcp_stop();
  };
  auto chat = [&]() -> awaitable<void> {
    co_await mcp_ready();
    status = co_await interactive(loop, options, term);
    co_await mcp_stop();
  };
  if (options.message) {
    asio::co_spawn(ctx, detail::cancellable(one_shot()), [&](std::exception_ptr e) { failure = e; });
    ctx.run();
  } else {
    term.enable_line_editing();
    asio::signal_set signals(ctx, SIGINT, SIGTERM);
    signals.async_wait([&](const boost::system::error_code& ec, int) {
      if (!ec) print_goodbye_and_exit(term);
    });
    asio::co_spawn(ctx, detail::cancellable(chat()), [&](std::exception_ptr e) {
      failure = e;
      signals.cancel();
    });
    ctx.run();
    term.save_history();
    term.restore();
  }
  if (failure) rethrow_translated(failure);
  return status;
}

}  // namespace tavrel::cli
