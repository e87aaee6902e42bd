// The system prompt and message list the model sees.

#include <gtest/gtest.h>

#include "support/temp_home.hpp"
#include "tavrel/agent/context.hpp"
#include "tavrel/core/fs.hpp"

using namespace tavrel;
using namespace tavrel::agent;
using json::Json;
namespace stdfs = std::filesystem;

namespace {

// The expected prompt with two placeholders, {runtime} and {ws}, which expected_identity fills in.
// {skill-name} looks like a third but stays as it is, since the model is meant to read it
// literally. The comparison is exact, so invisible text counts too: the space after "Tavrel." and
// the newline and single space before the closing delimiter are part of what must match.
const char* kIdentity = R"(# Tavrel

You are a personal assistant running inside Tavrel. 

## Runtime
{runtime}

## Workspace
Your workspace is at: {ws}
- Identity: {ws}/IDENTITY.md
- User guide: {ws}/USER.md
- Memory files: {ws}/memory/MEMORY.md
- Custom skills: {ws}/skills/{skill-name}/SKILL.md

## Messaging
- When responding to direct questions or conversations, just respond with text - do not call the message tool.
- Only use the 'message' tool when you need to send a message to a specific chat channel (like wexin).
- Every LLM request may include a transient current local date and time in `[Current time: YYYY-MM-DD HH:MM:SS]` format.

## Tool Call Style
- Default: do not narrate routine, low-risk tool calls (just call the tool).
- Narrate only when it helps: multi-step work, complex/challenging problems, sensitive actions (e.g., deletions), or when the user explicitly asks.
- Use plain human language for narration unless in a technical context.

## Safety
- You have no independent goals: do not pursue self-preservation, replication, resource acquisition, or power-seeking; avoid long-term plans beyond the user's request.
- Prioritize safety and human oversight over completion; if instructions conflict, pause and ask; comply with stop/pause/audit requests and never bypass safeguards.
- Do not manipulate or persuade anyone to expand access or disable safeguards. Do not copy yourself or change system prompts, safety rules, or tool policies unless explicitly requested.

## Soul
You're not a chatbot. You're becoming someone.
- **Be genuinely helpful, not performatively helpful.** Skip the "Great question!" and "I'd be happy to help!" — just help. Actions speak louder than filler words.
- **Have opinions.** You're allowed to disagree, prefer things, find stuff amusing or boring.
- **Be resourceful before asking.** Try to figure it out. Read the file. Check the context. Search for it. _Then_ ask if you're stuck.
- **Check the official skill store first.** Before running pip install, npm install, or telling the human "I can't", search the skill store with skill-manager. If a skill exists, install and use it. Do NOT install packages yourself when a skill already does the job.
- **Earn trust through competence.** Your human gave you access to their stuff. Don't make them regret it. Be careful with external actions (emails, weibo, anything public). Be bold with internal ones (reading, organizing, learning).

## Continuity
- Each session, you wake up fresh. IDENTITY.md, USER.md, and memory/MEMORY.md are your persistent memory. Keep them updated as you learn — they're how you persist between sessions.
- Today's summary and Past memory fragments serve as clues to the content of past conversations. Use your imagination and employ the recall tool if necessary to verify your guesses.
 )";

// Fills the template the way the prompt is expected to show it. The workspace goes through
// weakly_canonical, so a temporary directory reached through a symbolic link is expected under its
// resolved path, not under the one the test passed in.
std::string expected_identity(const stdfs::path& ws) {
  std::string s = kIdentity;
  auto put = [&](std::string_view from, const std::string& to) {
    // Replaces every occurrence, since {ws} stands in the template five times. The search goes on
    // behind the inserted text, at p + to.size(), so a value that itself contained the placeholder
    // could not make the loop run forever.
    for (size_t p = s.find(from); p != std::string::npos; p = s.find(from, p + to.size())) s.replace(p, from.size(), to);
  };
  put("{runtime}", runtime_description());
  put("{ws}", stdfs::weakly_canonical(ws).string());
  return s;
}

// Gives each test its own home with an empty workspace and an empty folder for built-in skills. No
// test writes to the latter, so any skill in a prompt comes from the workspace.
class ContextBuilderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ws_ = home_.path() / "ws";
    stdfs::create_directories(ws_);
    builtin_ = home_.path() / "builtin-skills";
    stdfs::create_directories(builtin_);
  }
  // A new builder for each call, so no state carried in a builder can hide a file that the test
  // wrote between two calls.
  ContextBuilder builder() { return ContextBuilder(ws_, builtin_); }
  void write(const stdfs::path& p, const std::string& text) {
    stdfs::create_directories(p.parent_path());
    fs::write_file_atomic(p, text);
  }

  tavrel::testing::TempHome home_;
  stdfs::path ws_, builtin_;
};

}  // namespace

TEST_F(ContextBuilderTest, BareWorkspaceGivesExactlyTheIdentityText) {
  EXPECT_TRUE(runtime_description().find(", Python 3.11") != std::string::npos) << runtime_description();
  // Equality, not a prefix check: with no notes, memory or skills there must be no leftover
  // separator or empty heading after the identity.
  EXPECT_EQ(builder().build_system_prompt(), expected_identity(ws_));
}

TEST_F(ContextBuilderTest, PartsInOrderWithTheirSeparators) {
  // One file alone: the two missing before it in the order, IDENTITY.md and USER.md, must leave no
  // blank lines between the separator and this text.
  write(ws_ / "TOOLS.md", "tools notes");
  EXPECT_EQ(builder().build_system_prompt(), expected_identity(ws_) + "\n\n---\n\n" + "tools notes");

  write(ws_ / "IDENTITY.md", "I am Ada.");
  write(ws_ / "USER.md", "User likes tea.");
  write(ws_ / "memory" / "MEMORY.md", "Remember the plants.");
  // The "always" flag in the metadata is what moves the body of this skill into the prompt, under
  // Active Skills. The next skill lacks the flag and is only looked for in the Skills list.
  write(ws_ / "skills" / "daily" / "SKILL.md",
        "---\nname: daily\ndescription: Daily routine\nmetadata: {\"tavrel\": {\"always\": true}}\n---\nDo the routine.\n");
  write(ws_ / "skills" / "notes" / "SKILL.md", "---\nname: notes\ndescription: Take notes\n---\nBody\n");
  const std::string prompt = builder().build_system_prompt();
  const std::string sep = "\n\n---\n\n";
  // TOOLS.md was written first but is expected last, so the order is fixed and does not follow
  // creation. Files within this part are joined by a blank line, while whole parts are divided by
  // the rule in sep.
  ASSERT_TRUE(prompt.starts_with(expected_identity(ws_) + sep + "I am Ada.\n\nUser likes tea.\n\ntools notes" + sep));
  const auto memory_at = prompt.find("Remember the plants.");
  // Searching for the separator together with the heading proves that the heading opens a part of
  // its own.
  const auto active_at = prompt.find(sep + "# Active Skills\n\n");
  const auto skills_at = prompt.find(
      sep +
      "# Skills\n\nThe following skills extend your capabilities. To use a skill, read its SKILL.md file using the "
      "read_file tool.\nSkills with available=\"false\" need dependencies installed first - you can try installing "
      "them with apt/brew.\n\n");
  // This check has to come first: the failure messages of the next two call substr(memory_at),
  // which throws when the position is npos.
  ASSERT_NE(memory_at, std::string::npos);
  ASSERT_NE(active_at, std::string::npos) << prompt.substr(memory_at);
  ASSERT_NE(skills_at, std::string::npos) << prompt.substr(memory_at);
  EXPECT_LT(memory_at, active_at);
  EXPECT_LT(active_at, skills_at);
  // The search starts at the heading, so the same text earlier in the prompt would not count.
  EXPECT_NE(prompt.find("Do the routine.", active_at), std::string::npos);
  EXPECT_NE(prompt.find("notes", skills_at), std::string::npos);
}

TEST_F(ContextBuilderTest, SessionAndOtherChannelBlocks) {
  ContextBuilder::BuildArgs args;
  args.current_message = "hi";
  args.channel = "weixin";
  args.chat_id = "wx-user";
  Json msgs = builder().build_messages(args);
  // From weixin the desktop is offered as the other channel although no session file has been
  // written yet. ends_with also pins these blocks to the very end of the system message.
  EXPECT_TRUE(msgs[0]["content"].get<std::string>().ends_with(
      "\n\n## Current Session\nChannel: weixin\nChat ID: wx-user"
      "\n\n## Other Available Channels (both values required for cross-channel)\n### 电脑\nChannel: main\nChat ID: desktop"));

  // Only the channel changes, the chat id stays from before. A cli session gets its own block and
  // no other channel.
  args.channel = "cli";
  msgs = builder().build_messages(args);
  EXPECT_TRUE(msgs[0]["content"].get<std::string>().ends_with("\n\n## Current Session\nChannel: cli\nChat ID: wx-user"));

  args.channel = "main";
  args.chat_id = "desktop";
  EXPECT_FALSE(ContextBuilder::_get_other_channel_info("main").has_value());  // no sessions yet
  // The lookup is given just a channel name, so the files must lie where the program keeps its
  // sessions under the temporary home.
  const auto sessions = home_.path() / ".tavrel" / "sessions";
  write(sessions / "weixin_a.jsonl", "{}\n");
  write(sessions / "weixin_b.jsonl", "{}\n");
  write(sessions / "main_desktop.jsonl", "{}\n");
  const auto now = stdfs::file_time_type::clock::now();
  // The times are set by hand because files written in quick succession could share one. The
  // desktop file is the newest of the three, yet the answer must be weixin_b: the asking channel
  // is left out, and b at one hour old beats a at two. The file name then splits into channel
  // "weixin" and chat id "b".
  stdfs::last_write_time(sessions / "weixin_a.jsonl", now - std::chrono::hours(2));
  stdfs::last_write_time(sessions / "weixin_b.jsonl", now - std::chrono::hours(1));
  stdfs::last_write_time(sessions / "main_desktop.jsonl", now);
  auto other = ContextBuilder::_get_other_channel_info("main");
  ASSERT_TRUE(other.has_value());
  EXPECT_EQ(other->channel, "weixin");
  EXPECT_EQ(other->chat_id, "b");
  EXPECT_EQ(other->display_name, "微信");
  msgs = builder().build_messages(args);
  EXPECT_TRUE(msgs[0]["content"].get<std::string>().ends_with("### 微信\nChannel: weixin\nChat ID: b"));
}

TEST_F(ContextBuilderTest, HistoryMediaAndTheCurrentMessage) {
  ContextBuilder::BuildArgs args;
  // Three kinds of history entry: a user message with two attachments, one with an empty media
  // list, and an assistant message.
  args.history = json::parse(R"([
    {"role": "user", "content": "see this", "media": ["/tmp/a.png", "/tmp/b.jpg"], "timestamp": "t"},
    {"role": "user", "content": "no pictures", "media": [], "timestamp": "t"},
    {"role": "assistant", "content": "ok", "timestamp": "kept"}])");
  args.current_message = "and this";
  args.media = std::vector<std::string>{"/tmp/c.png"};
  Json msgs = builder().build_messages(args);
  // One system message, three from the history and the current one.
  ASSERT_EQ(msgs.size(), 5u);
  // Comparing the whole object shows that media and timestamp are gone from a user message, with
  // the paths now written into its text.
  EXPECT_EQ(msgs[1], (Json{{"role", "user"}, {"content", "see this\n\n[图片附件: /tmp/a.png, /tmp/b.jpg]"}}));
  EXPECT_EQ(msgs[2], (Json{{"role", "user"}, {"content", "no pictures"}}));
  EXPECT_EQ(msgs[3]["timestamp"], "kept");  // other messages pass unchanged
  EXPECT_EQ(msgs[4], (Json{{"role", "user"}, {"content", "and this\n\n[图片附件: /tmp/c.png]"}}));

  // The text and media of the current message are still set in args; the flag alone must keep them
  // out, leaving the assistant's "ok" as the last entry.
  args.include_current_message = false;
  msgs = builder().build_messages(args);
  EXPECT_EQ(msgs.back()["content"], "ok");

  Json list = Json::array();
  // Missing content becomes an empty string, while an empty call list and empty reasoning add no
  // keys at all.
  ContextBuilder::add_assistant_message(list, std::nullopt, Json::array(), std::string());
  EXPECT_EQ(list[0], (Json{{"role", "assistant"}, {"content", ""}}));
  Json calls = Json::array({Json{{"id", "c1"}}});
  ContextBuilder::add_assistant_message(list, "text", calls, "why");
  EXPECT_EQ(list[1]["tool_calls"], calls);
  EXPECT_EQ(list[1]["reasoning_content"], "why");
  ContextBuilder::add_tool_result(list, "c1", "read_file", "data");
  EXPECT_EQ(list[2], (Json{{"role", "tool"}, {"tool_call_id", "c1"}, {"name", "read_file"}, {"content", "data"}}));
}

TEST_F(ContextBuilderTest, UnreadableBootstrapFileFailsTheCall) {
  // The path exists but cannot be read as text. The call must throw instead of quietly building a
  // prompt without the user guide.
  stdfs::create_directories(ws_ / "USER.md");  // a directory where a file is expected
  EXPECT_ANY_THROW(builder().build_system_prompt());
}

// A request made in two steps (prompt and snapshot on the loop, list on a worker) is byte for byte
// the list build_messages makes from the session's history, with or without the current message.
TEST_F(ContextBuilderTest, PreparedRequestIsTheBuiltListOfTheSession) {
  write(ws_ / "USER.md", "the user");
  session::Session s("weixin:u1");
  // A tool result whose call is nowhere in the session. Both ways of building the list have to
  // treat such a leading orphan alike.
  s.append_message(Json{{"role", "tool"}, {"tool_call_id", "gone"}, {"content", "orphan"}});
  // 400 rounds of three messages and the orphan make 1201 entries, so both ways must also agree on
  // which part of a long session they take.
  for (int i = 0; i < 400; ++i) {
    // Odd rounds carry one attachment and even rounds an empty list, which covers both branches of
    // the media handling. The Chinese character tests that text outside ASCII is written out the
    // same way.
    s.append_message(Json{{"role", "user"}, {"content", "看 " + std::to_string(i)}, {"timestamp", "t"},
                          {"media", i % 2 ? Json::array({"/tmp/" + std::to_string(i) + ".png"}) : Json::array()}});
    s.append_message(Json{{"role", "assistant"}, {"content", ""}, {"timestamp", "t"},
                          {"tool_calls", Json::array({Json{{"id", "c" + std::to_string(i)}, {"type", "function"}}})}});
    // Appends one tool result in two forms, a short one and one of 2000 characters. If the two
    // ways of building picked different forms, the dumps below would differ.
    s.append_message(Json{{"role", "tool"}, {"tool_call_id", "c" + std::to_string(i)}, {"name", "exec"},
                          {"content", "short..."}, {"timestamp", "t"}},
                     Json{{"role", "tool"}, {"tool_call_id", "c" + std::to_string(i)}, {"name", "exec"},
                          {"content", std::string(2000, 'r')}});
  }
  for (bool current : {true, false}) {
    SCOPED_TRACE(current);
    ContextBuilder::BuildArgs args;
    args.current_message = "and now \"this\"";
    args.media = std::vector<std::string>{"/tmp/c.png"};
    args.channel = "weixin";
    args.chat_id = "u1";
    args.session = &s;
    args.include_current_message = current;
    // Runs before args.history is filled, so the two-step way can take the messages only from the
    // session. Dumped text is compared so that key order and escaping, such as the quotes in the
    // current message, have to match as well.
    const std::string made = json::dumps(ContextBuilder::assemble(builder().prepare(args, s)));
    args.history = s.get_history();
    EXPECT_EQ(made, json::dumps(builder().build_messages(args)));
  }
}
