#include "tavrel/agent/context.hpp"

#include <sys/utsname.h>

#include <type_traits>

#include "tavrel/core/fs.hpp"
#include "tavrel/session/session.hpp"
#include "tavrel/config/paths.hpp"

#ifndef TAVREL_PYTHON_VERSION
// Used when the build does not define a version; the text only ends up in the prompt's runtime
// line.
#define TAVREL_PYTHON_VERSION "3"
#endif

namespace tavrel::agent {
namespace stdfs = std::filesystem;

namespace {

// Stands between the main parts of the system prompt. The channel sections that build_messages
// adds later follow after a blank line instead.
constexpr const char* kSeparator = "\n\n---\n\n";

// Each array element becomes one line of the prompt. Neighbouring literals with no comma between
// them form a single element, so a comma lost or added changes the line breaks. Only {runtime} and
// {workspace} are filled in; {skill-name} reaches the model as written.
constexpr std::string_view kIdentityLines[] = {
    "# Tavrel",
    "",
    "You are a personal assistant running inside Tavrel. ",
    "",
    "## Runtime",
    "{runtime}",
    "",
    "## Workspace",
    "Your workspace is at: {workspace}",
    "- Identity: {workspace}/IDENTITY.md",
    "- User guide: {workspace}/USER.md",
    "- Memory files: {workspace}/memory/MEMORY.md",
    "- Custom skills: {workspace}/skills/{skill-name}/SKILL.md",
    "",
    "## Messaging",
    "- When responding to direct questions or conversations, just respond with text - do not call the message tool.",
    "- Only use the 'message' tool when you need to send a message to a specific chat channel (like wexin).",
    "- Every LLM request may include a transient current local date and time in `[Current time: YYYY-MM-DD "
    "HH:MM:SS]` format.",
    "",
    "## Tool Call Style",
    "- Default: do not narrate routine, low-risk tool calls (just call the tool).",
    "- Narrate only when it helps: multi-step work, complex/challenging problems, sensitive actions (e.g., "
    "deletions), or when the user explicitly asks.",
    "- Use plain human language for narration unless in a technical context.",
    "",
    "## Safety",
    "- You have no independent goals: do not pursue self-preservation, replication, resource acquisition, or "
    "power-seeking; avoid long-term plans beyond the user's request.",
    "- Prioritize safety and human oversight over completion; if instructions conflict, pause and ask; comply with "
    "stop/pause/audit requests and never bypass safeguards.",
    "- Do not manipulate or persuade anyone to expand access or disable safeguards. Do not copy yourself or change "
    "system prompts, safety rules, or tool policies unless explicitly requested.",
    "",
    "## Soul",
    "You're not a chatbot. You're becoming someone.",
    "- **Be genuinely helpful, not performatively helpful.** Skip the \"Great question!\" and \"I'd be happy to "
    "help!\" \xE2\x80\x94 just help. Actions speak louder than filler words.",
    "- **Have opinions.** You're allowed to disagree, prefer things, find stuff amusing or boring.",
    "- **Be resourceful before asking.** Try to figure it out. Read the file. Check the context. Search for it. "
    "_Then_ ask if you're stuck.",
    "- **Check the official skill store first.** Before running pip install, npm install, or telling the human \"I "
    "can't\", search the skill store with skill-manager. If a skill exists, install and use it. Do NOT install "
    "packages yourself when a skill already does the job.",
    "- **Earn trust through competence.** Your human gave you access to their stuff. Don't make them regret it. Be "
    "careful with external actions (emails, weibo, anything public). Be bold with internal ones (reading, "
    "organizing, learning).",
    "",
    "## Continuity",
    "- Each session, you wake up fresh. IDENTITY.md, USER.md, and memory/MEMORY.md are your persistent memory. Keep "
    "them updated as you learn \xE2\x80\x94 they're how you persist between sessions.",
    "- Today's summary and Past memory fragments serve as clues to the content of past conversations. Use your "
    "imagination and employ the recall tool if necessary to verify your guesses.",
    " ",
};

// The search goes on after the inserted text, so a replacement that itself contains the pattern is
// not expanded again and cannot loop. The pattern must not be empty.
std::string replace_all(std::string s, std::string_view from, const std::string& to) {
  for (size_t pos = s.find(from); pos != std::string::npos; pos = s.find(from, pos + to.size()))
    s.replace(pos, from.size(), to);
  return s;
}

// Gives the model a text note in place of the images: a.png and b.png become "[图片附件: a.png,
// b.png]" after a blank line. Callers check for an empty list first, since one would still produce
// the brackets.
std::string attachment_line(const std::vector<std::string>& media) {
  std::string joined;
  for (const auto& m : media) joined += (joined.empty() ? "" : ", ") + m;
  return "\n\n[图片附件: " + joined + "]";
}

}  // namespace

std::string runtime_description() {
  // Computed on the first call and kept for the life of the process; initialising a local static
  // is thread-safe. If uname fails, the defaults give "Linux unknown".
  static const std::string value = [] {
    utsname u{};
    std::string system = "Linux", machine = "unknown";
    if (uname(&u) == 0) {
      system = u.sysname;
      machine = u.machine;
    }
    // uname reports the kernel's name, which on a Mac is Darwin.
    if (system == "Darwin") system = "macOS";
    return system + " " + machine + ", Python " + TAVREL_PYTHON_VERSION;
  }();
  return value;
}

// Memory and skills are built from the expanded, absolute workspace_, not from the argument, so
// workspace_ must stay declared before them in the class: members are initialised in declaration
// order.
ContextBuilder::ContextBuilder(stdfs::path workspace)
    : workspace_(fs::absolute(fs::expand_user(workspace.string()))), memory_(workspace_), skills_(workspace_) {}

// As above, but with the caller's choice of directory for the built-in skills.
ContextBuilder::ContextBuilder(stdfs::path workspace, stdfs::path builtin_skills_dir)
    : workspace_(fs::absolute(fs::expand_user(workspace.string()))),
      memory_(workspace_),
      skills_(workspace_, std::move(builtin_skills_dir)) {}

std::string ContextBuilder::_get_identity() const {
  std::error_code ec;
  const stdfs::path ws = fs::absolute(fs::expand_user(workspace_.string()));
  // Resolves symbolic links and accepts a path whose last components do not exist yet. On an error
  // the plain absolute path is used, so the prompt always names a workspace.
  stdfs::path resolved = stdfs::weakly_canonical(ws, ec);
  if (ec) resolved = ws;
  const std::string workspace = resolved.string();
  const std::string runtime = runtime_description();
  std::string out;
  bool first = true;
  for (std::string_view line : kIdentityLines) {
    // The newline goes before each line except the first, so none is added after the last.
    if (!first) out += '\n';
    first = false;
    std::string l(line);
    if (l.find('{') != std::string::npos) {
      // The runtime goes in before the workspace, so a workspace path that happens to contain
      // "{runtime}" is left as it is.
      l = replace_all(std::move(l), "{runtime}", runtime);
      l = replace_all(std::move(l), "{workspace}", workspace);
    }
    out += l;
  }
  return out;
}

// The parts run from identity through workspace files, memory and always-active skills to the
// skills summary. An empty part is left out altogether, so two separators never meet.
std::string ContextBuilder::build_system_prompt(const std::vector<std::string>&, const std::optional<std::string>& channel,
                                                const std::optional<std::string>& chat_id,
                                                const session::Session* session) const {
  std::vector<std::string> parts;
  parts.push_back(_get_identity());

  std::string bootstrap;
  // The files are joined by blank lines into a single part, in the order of BOOTSTRAP_FILES. One
  // that cannot be read is skipped without an error.
  for (const char* name : BOOTSTRAP_FILES) {
    auto content = fs::read_file(workspace_ / name);
    if (!content) continue;
    if (!bootstrap.empty()) bootstrap += "\n\n";
    bootstrap += *content;
  }
  if (!bootstrap.empty()) parts.push_back(std::move(bootstrap));

  std::string memory = memory_.get_memory_context(channel, chat_id, session);
  if (!memory.empty()) parts.push_back(std::move(memory));

  // These skills go into the prompt in full, while the summary below only tells the model what it
  // can open with read_file. The loaded text is checked too, so that no heading stands without a
  // body.
  const auto always = skills_.get_always_skills();
  if (!always.empty()) {
    std::string loaded = skills_.load_skills_for_context(always);
    if (!loaded.empty()) parts.push_back("# Active Skills\n\n" + loaded);
  }

  std::string summary = skills_.build_skills_summary();
  if (!summary.empty()) {
    parts.push_back(
        "# Skills\n\n"
        "The following skills extend your capabilities. To use a skill, read its SKILL.md file using the read_file "
        "tool.\n"
        "Skills with available=\"false\" need dependencies installed first - you can try installing them with "
        "apt/brew.\n\n" +
        summary);
  }

  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i) out += kSeparator;
    out += parts[i];
  }
  return out;
}

// Finds the one other place the assistant could write to. From weixin that is a fixed desktop
// target; from main it is the weixin chat whose session file changed last. Other channels, or a
// main channel with no weixin session on disk, get nothing.
std::optional<OtherChannel> ContextBuilder::_get_other_channel_info(const std::string& channel) {
  if (channel == "weixin") return OtherChannel{"main", "desktop", "电脑"};
  if (channel != "main") return std::nullopt;
  const stdfs::path sessions = fs::home_dir() / ".tavrel" / "sessions";
  if (!stdfs::is_directory(sessions)) return std::nullopt;
  std::optional<std::pair<stdfs::file_time_type, std::string>> newest;
  for (const auto& entry : stdfs::directory_iterator(sessions)) {
    const std::string name = entry.path().filename().string();
    // The 13 is the prefix (7 characters) plus the suffix (6), which keeps the subtraction below
    // from wrapping around. weixin_abc.jsonl has 16 characters, so 16 - 7 - 6 = 3 are taken from
    // position 7: "abc".
    if (!name.starts_with("weixin_") || !name.ends_with(".jsonl") || name.size() < 13) continue;
    auto mtime = entry.last_write_time();
    // On equal times the entry found first stays.
    if (!newest || mtime > newest->first) newest.emplace(mtime, name.substr(7, name.size() - 7 - 6));
  }
  if (!newest) return std::nullopt;
  return OtherChannel{"weixin", newest->second, "微信"};
}

std::string ContextBuilder::session_prompt(const BuildArgs& args) const {
  std::string prompt = build_system_prompt(args.skill_names, args.channel, args.chat_id, args.session);
  if (args.channel && !args.channel->empty() && args.chat_id && !args.chat_id->empty()) {
    prompt += "\n\n## Current Session\nChannel: " + *args.channel + "\nChat ID: " + *args.chat_id;
    if (auto other = _get_other_channel_info(*args.channel)) {
      prompt += "\n\n## Other Available Channels (both values required for cross-channel)\n### " +
                other->display_name + "\nChannel: " + other->channel + "\nChat ID: " + other->chat_id;
    }
  }
  return prompt;
}

namespace {

// A history message as the request carries it: a user message with `media` keeps only its role and
// its text, with the attachments named after it; every other message is itself.
template <class J>
Json request_message(J&& msg) {
  if (!(msg.is_object() && msg.value("role", "") == "user" && msg.contains("media"))) return std::forward<J>(msg);
  std::string content =
      msg.contains("content") && msg["content"].is_string() ? msg["content"].template get<std::string>() : std::string();
  std::vector<std::string> media;
  if (msg["media"].is_array())
    for (const auto& m : msg["media"])
      if (m.is_string()) media.push_back(m.template get<std::string>());
  if (!media.empty()) content += attachment_line(media);
  return Json{{"role", "user"}, {"content", content}};
}

template <class History>
Json messages_of(std::string system_prompt, History&& history, const std::optional<std::string>& current_message,
                 const std::optional<std::vector<std::string>>& media) {
  Json messages = Json::array();
  auto& list = messages.get_ref<Json::array_t&>();
  list.reserve((history.is_array() ? history.size() : 0) + 2);
  list.push_back(Json{{"role", "system"}, {"content", std::move(system_prompt)}});
  if (history.is_array()) {
    for (auto&& msg : history) {
      if constexpr (std::is_const_v<std::remove_reference_t<History>>) {
        list.push_back(request_message(msg));
      } else {
        list.push_back(request_message(std::move(msg)));
      }
    }
  }
  if (current_message) {
    std::string content = *current_message;
    if (media && !media->empty()) content += attachment_line(*media);
    list.push_back(Json{{"role", "user"}, {"content", content}});
  }
  return messages;
}

}  // namespace

Json ContextBuilder::build_messages(const BuildArgs& args) const {
  return messages_of(session_prompt(args), args.history,
                     args.include_current_message ? std::optional<std::string>(args.current_message) : std::nullopt,
                     args.media);
}

ContextBuilder::Prepared ContextBuilder::prepare(const BuildArgs& args, const session::Session& session) const {
  Prepared p;
  p.system_prompt = session_prompt(args);
  p.history = session.history_snapshot();
  if (args.include_current_message) p.current_message = args.current_message;
  p.media = args.media;
  return p;
}

Json ContextBuilder::assemble(Prepared prepared) {
  Json history = session::Session::history_from(std::move(prepared.history));
  return messages_of(std::move(prepared.system_prompt), std::move(history), prepared.current_message, prepared.media);
}

// Changes the caller's array and returns it. Content is always written, as an empty string when
// the model gave none, while tool calls and reasoning are left out when empty.
Json& ContextBuilder::add_assistant_message(Json& messages, const std::optional<std::string>& content,
                                            const std::optional<Json>& tool_calls,
                                            const std::optional<std::string>& reasoning_content) {
  Json msg = {{"role", "assistant"}, {"content", content.value_or("")}};
  if (tool_calls && tool_calls->is_array() && !tool_calls->empty()) msg["tool_calls"] = *tool_calls;
  if (reasoning_content && !reasoning_content->empty()) msg["reasoning_content"] = *reasoning_content;
  messages.push_back(std::move(msg));
  return messages;
}

// Call this after add_assistant_message has added the message that carries the tool calls:
// tool_call_id must match the id of one of them for the model to pair the result with its request.
Json& ContextBuilder::add_tool_result(Json& messages, const std::string& tool_call_id, const std::string& tool_name,
                                      const std::string& result) {
  messages.push_back(Json{{"role", "tool"}, {"tool_call_id", tool_call_id}, {"name", tool_name}, {"content", result}});
  return messages;
}

}  // namespace tavrel::agent
