#include "tavrel/cli/agent_command.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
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
#include "tavrel/core/subprocess.hpp"
#include "tavrel/core/task.hpp"
#include "tavrel/core/task_group.hpp"
#include "tavrel/core/text.hpp"
#include "tavrel/core/worker_pool.hpp"
#include "tavrel/providers/completion_provider.hpp"

namespace tavrel::cli {

using json::Json;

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
  // A command the agent is running sits in a process group of its own, out of reach of the
  // terminal's Ctrl+C: it goes with us rather than being left to init.
  kill_descendants();
  term.save_history();
  term.restore();
  std::fputs("\nGoodbye!\n", stdout);
  std::fflush(stdout);
  // Worker threads may sit in a blocking read: leave without running destructors.
  _exit(0);
}

// `lead`: the empty line before the box (already printed when the live text stood there).
void print_answer(const std::string& answer, bool markdown, bool lead = true) {
  const int width = terminal_width();
  const std::string body = markdown ? render_markdown(answer, std::max(width - 4, 10)) : answer;
  std::string out = (lead ? "\n" : "") + render_panel(body, std::string(LOGO) + " tavrel", Style::cyan, width) + "\n";
  std::fwrite(out.data(), 1, out.size(), stdout);
  std::fflush(stdout);
}

// The answer's text as the model writes it, printed raw on a terminal and wiped once the answer is
// complete, so that the rendered box takes its place. Counts the rows it covers to wipe them; text
// taller than the screen has scrolled out of reach and stays above the box.
class LiveText {
 public:
  explicit LiveText(Spinner& spinner) : spinner_(spinner), width_(std::max(terminal_width(), 1)) {}

  // `stream` names the model call the text belongs to: the text of a later call (after tools ran,
  // or a retried call) starts on a line of its own.
  void write(std::string_view piece, const std::string& stream, int64_t index) {
    std::string out;
    if (!started_) {
      spinner_.stop();
      out = "\n";
      started_ = true;
    } else if (stream != stream_ || index == 0) {
      out = column_ > 0 ? "\n\n" : "\n";
      rows_ += column_ > 0 ? 2 : 1;
      column_ = 0;
    }
    stream_ = stream;
    for (size_t i = 0; i < piece.size();) {
      const unsigned char c = static_cast<unsigned char>(piece[i]);
      size_t len = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
      len = std::min(len, piece.size() - i);
      std::string_view ch = piece.substr(i, len);
      i += len;
      if (ch == "\n") {
        out += '\n';
        ++rows_;
        column_ = 0;
        continue;
      }
      if (ch == "\t") ch = " ";
      if (len == 1 && (c < 0x20 || c == 0x7F)) continue;  // no control sequences from model text
      const int w = display_width(ch);
      if (column_ + w > width_) {
        ++rows_;
        column_ = 0;
      }
      column_ += w;
      out += ch;
    }
    std::fwrite(out.data(), 1, out.size(), stdout);
    std::fflush(stdout);
  }

  // Wipes the text; false when nothing was printed. Afterwards the cursor stands where it began.
  bool finish() {
    if (!started_) return false;
    winsize ws{};
    const int height = ioctl(STDOUT_FILENO, TIOCGWINSZ, &ws) == 0 && ws.ws_row > 0 ? ws.ws_row : 24;
    std::string out;
    if (rows_ + 1 < height) {
      out = "\r";
      if (rows_ > 0) out += "\x1b[" + std::to_string(rows_) + "A";
      out += "\x1b[J";
    } else {
      out = "\n";
    }
    std::fwrite(out.data(), 1, out.size(), stdout);
    std::fflush(stdout);
    return true;
  }

 private:
  Spinner& spinner_;
  const int width_;
  bool started_ = false;
  std::string stream_;
  int rows_ = 0;
  int column_ = 0;
};

// Said on the terminal only (never stored or sent to the model) after the login prompt.
constexpr const char* LOGIN_HINT =
    "To log in, set TAVREL_AUTH_TOKEN to your login token, or log in from the chat page (tavrel gateway, then "
    "http://127.0.0.1:8765/) or the desktop application. With your own model (tavrel model use custom) no login "
    "is needed.";

// The thinking indicator of the turn that runs, which a permission question pauses.
struct Thinking {
  Spinner spinner{dim("tavrel is thinking...")};
  bool shown = false;  // off with --logs

  void pause() { spinner.stop(); }
  void resume() {
    if (shown) spinner.start();
  }
};

// Whether the answer's text is shown while it is written: on a terminal, without log lines that
// would come between.
bool live_text_wanted(const AgentCommandOptions& options) { return !options.logs && isatty(STDOUT_FILENO); }

// Prints the text deltas of the turn while it runs (the loop's progress queue is ours alone).
awaitable<void> show_live_text(bus::MessageBus& bus, LiveText& live) {
  for (;;) {
    bus::ToolProgressEvent event = co_await bus.consume_progress();
    if (event.status == bus::TEXT_DELTA_STATUS) live.write(event.content, event.stream_id, event.index);
  }
}

// Runs one turn under the thinking indicator and shows its answer.
awaitable<agent::AgentLoop::DirectReply> turn(agent::AgentLoop& loop, bus::MessageBus& bus, std::string content,
                                              std::string session, const AgentCommandOptions& options,
                                              Thinking& thinking) {
  if (thinking.shown) thinking.spinner.start();
  LiveText live(thinking.spinner);
  TaskGroup shown(co_await asio::this_coro::executor, "live text");
  if (live_text_wanted(options)) shown.spawn(show_live_text(bus, live), "live text");
  std::optional<agent::AgentLoop::DirectReply> done;
  std::exception_ptr failure;
  try {
    done = co_await loop.process_direct_reply(std::move(content), session, "cli", "direct", false);
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure && is_cancellation(failure)) co_await reset_cancellation();
  co_await shown.cancel_and_join(Clock::now() + std::chrono::seconds(1));
  // Tool progress and what the printer had no time for are of no use now.
  while (bus.progress_size() > 0) co_await bus.consume_progress();
  thinking.spinner.stop();
  const bool wiped = live.finish();
  if (failure) std::rethrow_exception(failure);
  agent::AgentLoop::DirectReply reply = std::move(*done);
  print_answer(reply.content, options.markdown, !wiped);
  if (reply.needs_login) {
    const std::string hint = dim(LOGIN_HINT) + "\n";
    std::fwrite(hint.data(), 1, hint.size(), stdout);
    std::fflush(stdout);
  }
  co_return reply;
}

// One line of the terminal, read plainly (no history); nullopt at end of input. Bounded: a
// question's answer is a word.
std::optional<std::string> read_answer_line() {
  std::string line;
  char c = 0;
  for (;;) {
    const ssize_t n = ::read(STDIN_FILENO, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return line.empty() ? std::nullopt : std::optional<std::string>(line);
    if (c == '\n') return line;
    if (line.size() < 4096) line += c;
  }
}

}  // namespace

PermissionAnswer parse_permission_answer(const std::string& answer) {
  const std::string word = text::lower(text::strip(answer));
  if (word == "y" || word == "yes") return PermissionAnswer::once;
  if (word == "a" || word == "always") return PermissionAnswer::always;
  return PermissionAnswer::refuse;
}

std::string permission_question_text(const std::string& path, const std::string& directory) {
  return "\n" + bold("Permission needed:") + " tavrel wants to access " + path + "\n" +
         dim("  y: allow this time   always: trust " + directory + " from now on   N: refuse") + "\n" +
         "Allow? [y / always / N]: ";
}

namespace {

// Strict-mode questions of the terminal chat, asked on the terminal. Without a terminal on standard
// input nobody can answer, so the question is refused and the user told why.
agent::permissions::QuestionHandler terminal_questions(WorkerPool& io, Thinking& thinking) {
  return [&io, &thinking](std::filesystem::path path, std::filesystem::path directory) -> awaitable<Json> {
    Json refused = Json::object();
    refused["approved"] = false;
    if (!isatty(STDIN_FILENO)) {
      const std::string note = "Permission needed for " + path.string() +
                               ": refused, because standard input is not a terminal and nobody can answer.\n";
      std::fputs(note.c_str(), stderr);
      std::fflush(stderr);
      co_return refused;
    }
    thinking.pause();
    struct Resume {
      Thinking& t;
      ~Resume() { t.resume(); }
    } resume{thinking};
    // Keys pressed while the agent worked must not answer a question they never saw.
    Terminal::flush_pending_input();
    const std::string question = permission_question_text(path.string(), directory.string());
    std::fputs(question.c_str(), stdout);
    std::fflush(stdout);
    auto read = [] { return read_answer_line(); };
    const std::optional<std::string> line = co_await io.run(read);
    const PermissionAnswer choice = line ? parse_permission_answer(*line) : PermissionAnswer::refuse;
    if (!line) std::fputs("\n", stdout);  // end of input: the refusal starts on a line of its own
    std::fflush(stdout);
    if (choice == PermissionAnswer::refuse) co_return refused;
    Json approved = Json::object();
    approved["approved"] = true;
    approved["trust_type"] = choice == PermissionAnswer::always ? "permanent" : "once";
    co_return approved;
  };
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

awaitable<int> interactive(agent::AgentLoop& loop, bus::MessageBus& bus, const AgentCommandOptions& options,
                           Terminal& term, WorkerPool& reader, Thinking& thinking) {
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
    co_await turn(loop, bus, *line, options.session, options, thinking);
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
  // Strict mode holds here too: its questions are asked on this terminal.
  loop_options.permission_mode = cfg.tools.permission_mode;
  agent::AgentLoop loop(bus, provider, cfg.workspace_path(), loop_options);
  agent::mcp::McpManager mcp(cfg.tools.mcp_servers, cfg.workspace_path());
  mcp.attach(loop.tools());
  loop.permission_checker().set_mcp_lookup(mcp.lookup());
  if (live_text_wanted(options)) bus.add_delta_consumer();

  asio::io_context ctx;
  mcp.start(ctx.get_executor());
  // The first message should find the servers' tools: wait (bounded) for each to come up or fail.
  auto mcp_ready = [&]() -> awaitable<void> {
    if (!mcp.empty()) co_await mcp.wait_settled(Clock::now() + agent::mcp::McpServer::kHandshakeTimeout);
  };
  auto mcp_stop = [&]() -> awaitable<void> { co_await mcp.stop(Clock::now() + std::chrono::seconds(3)); };
  Terminal term;
  // Reads the terminal off the loop: typed lines, and answers to permission questions.
  WorkerPool terminal_io(1);
  Thinking thinking;
  thinking.shown = !options.logs;
  loop.permission_checker().set_question_handler("cli", terminal_questions(terminal_io, thinking));
  int status = 0;
  std::exception_ptr failure;
  // The coroutine bodies are named so they outlive the loop run (a temporary lambda's captures would
  // dangle once the statement that started it ends).
  // One message: the exit status says whether the turn ended in an error (the login prompt included).
  auto one_shot = [&]() -> awaitable<void> {
    co_await mcp_ready();
    const auto reply = co_await turn(loop, bus, *options.message, options.session, options, thinking);
    if (reply.is_error) status = 1;
    co_await mcp_stop();
  };
  auto chat = [&]() -> awaitable<void> {
    co_await mcp_ready();
    status = co_await interactive(loop, bus, options, term, terminal_io, thinking);
    co_await mcp_stop();
  };
  asio::signal_set signals(ctx, SIGINT, SIGTERM);
  if (options.message) {
    // An interrupt ends the turn as it would have ended the process anyway, but takes the
    // commands the agent started along.
    signals.async_wait([&](const boost::system::error_code& ec, int sig) {
      if (ec) return;
      thinking.pause();
      kill_descendants();
      std::signal(sig, SIG_DFL);
      std::raise(sig);
      _exit(128 + sig);
    });
    asio::co_spawn(ctx, detail::cancellable(one_shot()), [&](std::exception_ptr e) {
      failure = e;
      signals.cancel();
    });
    ctx.run();
  } else {
    term.enable_line_editing();
    signals.async_wait([&](const boost::system::error_code& ec, int) {
      if (!ec) {
        thinking.pause();
        print_goodbye_and_exit(term);
      }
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
