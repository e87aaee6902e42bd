// Permission checker: which paths a call names, the three modes, questions on the bus and their
// answers, cancellation, and the trusted-paths file shared with the desktop settings.

#include <gtest/gtest.h>

#include "support/run_loop.hpp"

#include <fstream>

#include "support/temp_home.hpp"
#include "tavrel/agent/permissions/checker.hpp"
#include "tavrel/bus/queue.hpp"
#include "tavrel/core/log.hpp"
#include "tavrel/core/regex.hpp"
#include "tavrel/core/task.hpp"
#include "tavrel/core/time.hpp"

using namespace tavrel;
using namespace tavrel::agent::permissions;
using namespace std::chrono_literals;
using tavrel::testing::run_loop;
namespace stdfs = std::filesystem;

namespace {

// The default content serves tests where only the existence of the file matters.
void put(const stdfs::path& p, std::string_view bytes = "x") {
  stdfs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << bytes;
}

// Returns the raw bytes for exact comparison. A file that cannot be opened gives an empty string,
// so existence is checked separately where it matters.
std::string get(const stdfs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}


// Builds the object member by member, so nested braces cannot be taken for an array. A key given
// twice would keep its last value.
Json obj(std::initializer_list<std::pair<const std::string, Json>> members) {
  Json j = Json::object();
  for (const auto& [k, v] : members) j[k] = v;
  return j;
}

// home/ws is the workspace, home/skills the built-in skills, home/cwd the directory the program
// started in, home/outside untrusted. The process's current directory is home/elsewhere, as a
// Python snippet may have left it: relative paths must not count from there.
class PermissionCheckerTest : public ::testing::Test {
 protected:
  // The directories must exist before the two scoped guards point at them, and the checker is
  // built last, once both the start directory and the differing current directory are in place.
  void SetUp() override {
    home_dir = home.path();
    ws = home_dir / "ws";
    skills = home_dir / "skills";
    outside = home_dir / "outside";
    for (const auto& d : {ws, skills, outside, home_dir / "cwd", home_dir / "elsewhere"}) stdfs::create_directories(d);
    start.emplace(home_dir / "cwd");
    cwd.emplace(home_dir / "elsewhere");
    checker = std::make_unique<PermissionChecker>(ws, bus, skills);
  }
  // Undoes the set-up in reverse. The current directory is restored while the temporary home still
  // exists, because members are destroyed only after this returns.
  void TearDown() override {
    checker.reset();
    cwd.reset();
    start.reset();
  }

  // Runs one check to its end without anybody answering, so it suits only calls that need no
  // question on the bus. The default channel and chat are the pair that strict mode asks.
  PermissionDecision check(const std::string& tool, const Json& args, const std::string& channel = "main",
                           const std::string& chat = "desktop") {
    return run_sync(checker->check_tool_call(tool, args, channel, chat));
  }

  // Declared first and therefore destroyed last, after everything that lives under this directory.
  tavrel::testing::TempHome home;
  stdfs::path home_dir, ws, skills, outside;
  std::optional<tavrel::testing::ScopedStartDir> start;
  std::optional<tavrel::testing::ScopedCwd> cwd;
  // Must be declared before the checker, which is constructed with it and so has to be destroyed
  // first.
  bus::MessageBus bus;
  std::unique_ptr<PermissionChecker> checker;
};

}  // namespace

TEST(PermissionNames, ResultTextsAndTrustDirectory) {
  EXPECT_EQ(to_string(PermissionResult::ALLOW), "allow");
  EXPECT_EQ(to_string(PermissionResult::DENY), "deny");
  EXPECT_EQ(to_string(PermissionResult::ASK), "ask");
  // The answer depends on the name alone; none of these paths has to exist. A name with an
  // extension counts as a file and yields its parent, so /a/archive.tar.gz gives /a. A name
  // without one, a dot file such as .bashrc, or a name ending in a bare dot stands for itself.
  const std::vector<std::pair<const char*, const char*>> cases = {
      {"/a/notes.txt", "/a"},          {"/a/archive.tar.gz", "/a"}, {"/a/project", "/a/project"},
      {"/a/.bashrc", "/a/.bashrc"},    {"/a/trailing.", "/a/trailing."}, {"/", "/"},
  };
  for (const auto& [path, dir] : cases) EXPECT_EQ(trust_directory_for(path), stdfs::path(dir)) << path;
}

TEST(PermissionCommands, RawPathsOfShellCommands) {
  struct Case {
    const char* command;
    std::vector<std::string> raw;
  };
  // Commands are split at pipes, && and ; and each part is looked up by its base name in any
  // letter case, so /usr/bin/grep and GREP both count. Options are dropped. Quoted text comes
  // first without its quotes, then the words split at blanks with quotes kept: 'x y' gives "x y",
  // "'x" and "y'". Search patterns such as "needle" are candidates too, as nothing here tells them
  // from file names.
  const std::vector<Case> cases = {
      {"", {}},
      {"   ", {}},
      {"npm install left-pad", {}},
      {"ls -la", {}},
      {"cat a.txt | grep -n 'x y' b", {"a.txt", "x y", "'x", "y'", "b"}},
      {"cd /tmp&&ls", {"/tmp"}},
      {"grep a||cat b ; head c|wc -l", {"a", "b", "c"}},
      {"ls -la /var", {"/var"}},
      {"ls \"/var\"", {"/var", "\"/var\""}},
      {"/usr/bin/grep -r foo", {"foo"}},
      {"GREP needle hay", {"needle", "hay"}},
      {"git.exe status", {}},
      {"echo cat x", {}},
      {"tar -xzf 'a.tgz' -C out", {"a.tgz", "'a.tgz'", "out"}},
  };
  for (const auto& c : cases) EXPECT_EQ(PermissionChecker::command_path_candidates(c.command), c.raw) << c.command;
}

// Compares whole lists, so the order of the paths and the absence of repeats are checked along
// with their values.
TEST_F(PermissionCheckerTest, PathsNamedByEachKindOfTool) {
  put(ws / "notes.txt");
  put(ws / "my file.txt");
  put(ws / "script.py");
  put(outside / "a.txt");
  put(outside / "notes.txt");
  // Same name as the file in the current directory below, so the result shows which directory a
  // relative path was counted from.
  put(home_dir / "cwd" / "local.txt");
  put(home_dir / "elsewhere" / "local.txt");  // where a consulted current directory would find it
  // A directory link inside the workspace whose target lies outside; paths through it must come
  // back as the target's.
  stdfs::create_symlink(outside, ws / "link");

  struct Case {
    std::string what;
    std::string tool;
    Json args;
    std::vector<stdfs::path> paths;
  };
  // File tools count relative paths from the start directory, exec and run_python from the
  // workspace or the given working directory, which is then listed as well. In "cat 'my file.txt'"
  // the candidate "my file.txt" exists and is kept, while "'my" and "file.txt'" do not exist and
  // both fall back to the workspace, listed once. In the sub-command case ../gone is missing
  // beside the workspace, so rm is judged by the home directory.
  const std::vector<Case> cases = {
      {"existing file", "read_file", obj({{"path", (ws / "notes.txt").string()}}), {ws / "notes.txt"}},
      {"relative to the process's directory", "read_file", obj({{"path", "local.txt"}}), {home_dir / "cwd" / "local.txt"}},
      {"new file: its directory", "write_file", obj({{"path", "new.txt"}, {"content", "x"}}), {home_dir / "cwd"}},
      {"parent missing: the nearest existing ancestor", "write_file", obj({{"path", "no/dir/new.txt"}}),
       {home_dir / "cwd"}},
      {"tilde", "edit_file", obj({{"path", "~/outside/a.txt"}}), {outside / "a.txt"}},
      {"blank", "list_dir", obj({{"path", "  "}}), {}},
      {"not text", "read_file", obj({{"path", 5}}), {}},
      {"link resolved", "read_file", obj({{"path", (ws / "link" / "a.txt").string()}}), {outside / "a.txt"}},
      {"dot-dot resolved", "list_dir", obj({{"path", (ws / ".." / "outside").string()}}), {outside}},
      {"other tools name no paths", "web_fetch", obj({{"path", (outside / "a.txt").string()}}), {}},
      {"command outside the list", "exec", obj({{"command", "npm install"}}), {}},
      {"absolute argument", "exec", obj({{"command", "ls -la " + outside.string()}}), {outside}},
      {"relative argument in the workspace", "exec", obj({{"command", "cat notes.txt"}}), {ws / "notes.txt"}},
      {"relative argument in the given working directory", "exec",
       obj({{"command", "cat notes.txt"}, {"working_dir", outside.string()}}), {outside / "notes.txt", outside}},
      {"quoted name with a blank, no repeats", "exec", obj({{"command", "cat 'my file.txt'"}}), {ws / "my file.txt", ws}},
      {"sub-commands", "exec", obj({{"command", "echo hi && cat ~/outside/a.txt | wc -l; rm -rf ../gone"}}),
       {outside / "a.txt", home_dir}},
      {"working directory only", "exec", obj({{"command", "make"}, {"working_dir", "~/outside"}}), {outside}},
      {"script in the workspace", "run_python", obj({{"file", "script.py"}}), {ws / "script.py"}},
      {"script and working directory", "run_python", obj({{"file", "a.txt"}, {"working_dir", outside.string()}}),
       {outside / "a.txt", outside}},
      {"inline code names nothing", "run_python", obj({{"code", "open('/etc/passwd')"}}), {}},
  };
  for (const auto& c : cases) EXPECT_EQ(checker->extract_paths(c.tool, c.args), c.paths) << c.what;
}

TEST_F(PermissionCheckerTest, ModesThatNeverAsk) {
  put(ws / "in.txt");
  put(skills / "demo" / "SKILL.md");
  put(outside / "a.txt");
  // Its path begins with the same characters as the workspace's, so a plain string prefix test
  // would let it through.
  put(home_dir / "ws-other" / "b.txt");
  stdfs::create_symlink(outside, ws / "escape");
  const std::string restricted = "工作目录限制已开启，禁止访问: ";

  struct Case {
    std::string what;
    std::string mode;
    // The restriction is a switch of its own beside the mode, which lets the table combine the
    // two.
    bool restrict;
    std::string channel, chat;
    std::string tool;
    Json args;
    PermissionDecision expected;
  };
  // Strict mode asks only the desktop chat on the main channel; the same outside file is allowed
  // without a question for weixin and for a team member. The restriction applies on every channel
  // tried and comes before the mode, so even under "strict" the sibling directory is refused
  // outright. "cat in.txt missing.txt" passes because the missing name falls back to the workspace
  // itself.
  const std::vector<Case> cases = {
      {"workspace file in strict mode", "strict", false, "main", "desktop", "read_file",
       obj({{"path", (ws / "in.txt").string()}}), {true, ""}},
      {"built-in skill in strict mode", "strict", false, "main", "desktop", "read_file",
       obj({{"path", (skills / "demo" / "SKILL.md").string()}}), {true, ""}},
      {"open mode", "open", false, "main", "desktop", "read_file", obj({{"path", (outside / "a.txt").string()}}), {true, ""}},
      {"unknown mode acts as open", "readonly", false, "main", "desktop", "read_file",
       obj({{"path", (outside / "a.txt").string()}}), {true, ""}},
      {"strict on another channel", "strict", false, "weixin", "wx-user", "read_file",
       obj({{"path", (outside / "a.txt").string()}}), {true, ""}},
      {"strict for a team member", "strict", false, "main", "team-42", "read_file",
       obj({{"path", (outside / "a.txt").string()}}), {true, ""}},
      {"no paths", "strict", false, "main", "desktop", "exec", obj({{"command", "npm install"}}), {true, ""}},
      {"restricted: outside", "open", true, "weixin", "u", "read_file", obj({{"path", (outside / "a.txt").string()}}),
       {false, restricted + (outside / "a.txt").string()}},
      {"restricted: sibling whose name begins like the workspace", "strict", true, "main", "desktop", "list_dir",
       obj({{"path", (home_dir / "ws-other").string()}}), {false, restricted + (home_dir / "ws-other").string()}},
      {"restricted: link out of the workspace", "open", true, "main", "desktop", "read_file",
       obj({{"path", (ws / "escape" / "a.txt").string()}}), {false, restricted + (outside / "a.txt").string()}},
      {"restricted: skills allowed", "open", true, "main", "desktop", "read_file",
       obj({{"path", (skills / "demo" / "SKILL.md").string()}}), {true, ""}},
      {"restricted: command in the workspace", "open", true, "main", "desktop", "exec",
       obj({{"command", "cat in.txt missing.txt"}}), {true, ""}},
      {"restricted: absolute argument outside", "open", true, "main", "desktop", "exec",
       obj({{"command", "cat in.txt " + (outside / "a.txt").string()}}), {false, restricted + (outside / "a.txt").string()}},
      {"restricted: working directory outside", "open", true, "main", "desktop", "exec",
       obj({{"command", "ls"}, {"working_dir", outside.string()}}), {false, restricted + outside.string()}},
  };
  // One checker serves the whole table, so both settings are set for each case and none carries
  // over to the next.
  for (const auto& c : cases) {
    checker->set_permission_mode(c.mode);
    checker->set_restrict_to_workspace(c.restrict);
    const PermissionDecision d = check(c.tool, c.args, c.channel, c.chat);
    EXPECT_EQ(d.allowed, c.expected.allowed) << c.what;
    EXPECT_EQ(d.reason, c.expected.reason) << c.what;
  }
  // No case may have posted a question; a refusal under the restriction is final and involves
  // nobody.
  EXPECT_EQ(bus.outbound_size(), 0u);
}

// g++ 12 flags the frame allocation of the next two tests' coroutines as a mismatched new/delete; it
// is not: Asio's frame allocator pairs its own aligned_alloc and free.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
TEST_F(PermissionCheckerTest, StrictModeAsksAndHonoursOnceAndRefusals) {
  put(outside / "a.txt");
  checker->set_permission_mode("strict");
  const Json read_a = obj({{"path", (outside / "a.txt").string()}});
  // The whole reason text is compared, including the resolved path it names.
  const std::string refused = "访问路径 " + (outside / "a.txt").string() + " 的权限被拒绝";

  run_loop([&]() -> awaitable<void> {
    // Approved once: allowed, and the next call asks again.
    auto first = co_await spawn(checker->check_tool_call("read_file", read_a, "main", "desktop"));
    // The check runs as a task of its own because it stays suspended until the test answers;
    // awaiting it directly would wait forever. The time limit turns a question that never comes
    // into a failed expectation.
    auto question = co_await bus.consume_outbound_for(1s);
    EXPECT_TRUE(question.has_value());
    // Leaves by hand, since the ASSERT macros use a plain return, which a coroutine does not
    // allow.
    if (!question) co_return;
    EXPECT_EQ(question->channel, "main");
    EXPECT_EQ(question->chat_id, "desktop");
    // The question has no visible text; all that a client needs is in the metadata.
    EXPECT_EQ(question->content, "");
    // This id is what ties an answer to its waiting check, so each test reads it from the question
    // before answering.
    const std::string id = question->metadata["event_data"]["request_id"].get<std::string>();
    EXPECT_TRUE(Regex("[0-9a-f]{8}").fullmatch(id)) << id;
    // The metadata is compared as a whole, so an added or renamed field fails the test as well as
    // a wrong value.
    Json expected = Json::object();
    expected["type"] = "permission_request";
    expected["event_data"] = obj({{"request_id", id}, {"path", (outside / "a.txt").string()}, {"directory", outside.string()}});
    EXPECT_EQ(question->metadata, expected);
    EXPECT_EQ(checker->pending_count(), 1u);
    // The path in the answer differs from the one asked about and still does not matter: the
    // question is found by its id. "once" lets this call through and leaves no trusted-paths file
    // behind.
    checker->handle_response(id, obj({{"approved", true}, {"trust_type", "once"}, {"path", "/elsewhere"}}));
    const PermissionDecision d1 = co_await first.wait();
    EXPECT_TRUE(d1.allowed);
    // The entry is gone by the time the decision is delivered, so finished questions do not pile
    // up.
    EXPECT_EQ(checker->pending_count(), 0u);
    EXPECT_FALSE(stdfs::exists(trusted_paths_file()));

    // Refusals: false, a missing flag, and a flag that is not the boolean true.
    const std::vector<Json> answers = {obj({{"approved", false}}), obj({{"trust_type", "permanent"}}),
                                       obj({{"approved", "true"}, {"trust_type", "permanent"}}), Json("yes")};
    // That a new question arrives in every round also shows that the earlier "once" was not
    // remembered. The string "true" does not count as consent, and the bare text "yes" is not even
    // an object.
    for (const Json& answer : answers) {
      auto again = co_await spawn(checker->check_tool_call("read_file", read_a, "main", "desktop"));
      auto q = co_await bus.consume_outbound_for(1s);
      EXPECT_TRUE(q.has_value());
      if (!q) co_return;
      checker->handle_response(q->metadata["event_data"]["request_id"].get<std::string>(), answer);
      const PermissionDecision d = co_await again.wait();
      EXPECT_FALSE(d.allowed) << json::dumps(answer);
      EXPECT_EQ(d.reason, refused);
    }
    // Two of the refused answers carried "permanent"; the trust type counts only together with a
    // real approval.
    EXPECT_FALSE(stdfs::exists(trusted_paths_file()));
  });
}

TEST_F(PermissionCheckerTest, QuestionsComeOneAtATimeAndTheFirstAnswerDecides) {
  put(outside / "one" / "a.txt");
  put(outside / "two" / "b.txt");
  checker->set_permission_mode("strict");
  // Capturing starts before the loop runs, so the message about the unknown id is recorded.
  log::Capture logs;

  run_loop([&]() -> awaitable<void> {
    // One command naming two outside files in different directories, so approving the first cannot
    // cover the second.
    const Json args =
        obj({{"command", "diff " + (outside / "one" / "a.txt").string() + " " + (outside / "two" / "b.txt").string()}});
    auto task = co_await spawn(checker->check_tool_call("exec", args, "main", "desktop"));
    auto q1 = co_await bus.consume_outbound_for(1s);
    EXPECT_TRUE(q1.has_value());
    if (!q1) co_return;
    EXPECT_EQ(q1->metadata["event_data"]["path"], (outside / "one" / "a.txt").string());
    // Gives the loop time to run the check further if it were able to; the queue must still be
    // empty afterwards.
    co_await sleep_for(10ms);
    EXPECT_EQ(bus.outbound_size(), 0u) << "second question before the first answer";

    const std::string id1 = q1->metadata["event_data"]["request_id"].get<std::string>();
    // Without a trust type the approval holds for this call only, as the missing file further down
    // confirms.
    checker->handle_response(id1, obj({{"approved", true}}));
    checker->handle_response(id1, obj({{"approved", false}}));  // the phone answering late
    // Both answers were handed in before the check could resume, so the arrival of a second
    // question proves that the first answer won.
    auto q2 = co_await bus.consume_outbound_for(1s);
    EXPECT_TRUE(q2.has_value());
    if (!q2) co_return;
    EXPECT_EQ(q2->metadata["event_data"]["path"], (outside / "two" / "b.txt").string());
    const std::string id2 = q2->metadata["event_data"]["request_id"].get<std::string>();
    checker->handle_response(id2, obj({{"approved", false}}));
    // A late approval must neither overturn the refusal nor write a permanent entry.
    checker->handle_response(id2, obj({{"approved", true}, {"trust_type", "permanent"}}));
    const PermissionDecision d = co_await task.wait();
    // One refused path denies the whole command, although the other path was approved; the reason
    // names the refused one.
    EXPECT_FALSE(d.allowed);
    EXPECT_EQ(d.reason, "访问路径 " + (outside / "two" / "b.txt").string() + " 的权限被拒绝");
    EXPECT_FALSE(stdfs::exists(trusted_paths_file()));

    // An id that no question ever had. It may not create trust, and it leaves a trace in the log.
    checker->handle_response("deadbeef", obj({{"approved", true}, {"trust_type", "permanent"}}));
    EXPECT_FALSE(stdfs::exists(trusted_paths_file()));
  });
  EXPECT_TRUE(logs.contains("deadbeef"));
}

// A file about to be created under directories that do not exist yet is judged where it will be
// created: by its nearest existing ancestor, links resolved. Strict mode therefore asks before
// write_file makes ~/.ssh/authorized_keys, and a refusal stops the call.
TEST_F(PermissionCheckerTest, MissingParentsAreJudgedByTheNearestExistingAncestor) {
  put(outside / "real" / "x.txt");
  // Lies in the start directory, so "to-real/new/deep.txt" is a relative path that goes through a
  // link before it reaches missing directories.
  stdfs::create_symlink(outside / "real", home_dir / "cwd" / "to-real");  // a link on the way
  // The link itself sits in the workspace, but writing through it would create a file outside.
  // Neither "gone" nor "deeper" exists, so the target's nearest existing ancestor is the outside
  // directory.
  stdfs::create_symlink(outside / "gone" / "deeper" / "f.txt", ws / "dangling");  // target missing
  checker->set_permission_mode("strict");

  struct Case {
    std::string what;
    std::string tool;
    Json args;
    stdfs::path asked;
  };
  // Each case climbs from the named file to the first directory that exists: for
  // ~/.ssh/authorized_keys, .ssh is missing, so home is asked about; for to-real/new/deep.txt,
  // "new" is missing and the link leads to outside/real. The exec case shows that a missing
  // working directory is judged in the same way.
  const std::vector<Case> cases = {
      {"write_file into a missing ~/.ssh", "write_file",
       obj({{"path", "~/.ssh/authorized_keys"}, {"content", "ssh-ed25519 AAAA attacker"}}), home_dir},
      {"edit_file two levels down", "edit_file", obj({{"path", (outside / "a" / "b" / "c.txt").string()}}), outside},
      {"relative, through a link", "write_file", obj({{"path", "to-real/new/deep.txt"}}), outside / "real"},
      {"dangling link in the workspace", "write_file", obj({{"path", (ws / "dangling").string()}}), outside},
      {"exec in a working directory still to come", "exec",
       obj({{"command", "touch x"}, {"working_dir", (outside / "made" / "later").string()}}), outside},
  };
  for (const auto& c : cases) {
    // Every case gets a loop run of its own, with its question answered before the run ends.
    run_loop([&]() -> awaitable<void> {
      auto task = co_await spawn(checker->check_tool_call(c.tool, c.args, "main", "desktop"));
      auto q = co_await bus.consume_outbound_for(1s);
      EXPECT_TRUE(q.has_value()) << c.what << ": no question";
      if (!q) co_return;
      // The question names the existing directory, not the file that was requested, and the
      // refusal below repeats that same path.
      EXPECT_EQ(q->metadata["event_data"]["path"], c.asked.string()) << c.what;
      checker->handle_response(q->metadata["event_data"]["request_id"].get<std::string>(), obj({{"approved", false}}));
      const PermissionDecision d = co_await task.wait();
      EXPECT_FALSE(d.allowed) << c.what;
      EXPECT_EQ(d.reason, "访问路径 " + c.asked.string() + " 的权限被拒绝") << c.what;
    });
  }
  // Inside the workspace a new subtree needs no question; under restriction one outside is refused.
  EXPECT_TRUE(check("write_file", obj({{"path", (ws / "new" / "tree" / "f.txt").string()}})).allowed);
  // The mode is still strict, but the restriction decides first, so the next check returns without
  // posting a question.
  checker->set_restrict_to_workspace(true);
  const PermissionDecision restricted = check("write_file", obj({{"path", "~/.ssh/authorized_keys"}}));
  EXPECT_FALSE(restricted.allowed);
  // The reason names the home directory, as this is the nearest existing ancestor of the missing
  // ~/.ssh.
  EXPECT_EQ(restricted.reason, "工作目录限制已开启，禁止访问: " + home_dir.string());
  EXPECT_EQ(bus.outbound_size(), 0u);
}
#pragma GCC diagnostic pop

TEST_F(PermissionCheckerTest, CancelledQuestionIsARefusal) {
  put(outside / "a.txt");
  checker->set_permission_mode("strict");
  log::Capture logs;
  // Lives outside the coroutine because the log message checked after the loop contains it.
  std::string id;

  const Json read_a = obj({{"path", (outside / "a.txt").string()}});
  run_loop([&]() -> awaitable<void> {
    auto task = co_await spawn(checker->check_tool_call("read_file", read_a, "main", "desktop"));
    auto q = co_await bus.consume_outbound_for(1s);
    EXPECT_TRUE(q.has_value());
    if (!q) co_return;
    id = q->metadata["event_data"]["request_id"].get<std::string>();
    // Cancelled only once the question is out, so the check is waiting for its answer at this
    // point.
    task.cancel();
    // The wait yields an ordinary decision: the cancellation is turned into a refusal inside the
    // check and does not reach the caller as an exception.
    const PermissionDecision d = co_await task.wait();
    EXPECT_FALSE(d.allowed);
    EXPECT_EQ(d.reason, "访问路径 " + (outside / "a.txt").string() + " 的权限被拒绝");
    // The cancelled question is removed as well, otherwise its id would still accept an answer.
    EXPECT_EQ(checker->pending_count(), 0u);
    // A late answer finds nothing to wake and trusts nothing.
    checker->handle_response(id, obj({{"approved", true}, {"trust_type", "permanent"}}));
    EXPECT_FALSE(stdfs::exists(trusted_paths_file()));
  });
  EXPECT_TRUE(logs.contains("Permission request " + id + " cancelled by user interrupt"));
}

TEST_F(PermissionCheckerTest, PermanentApprovalWritesTheFileAndStopsAsking) {
  // A directory name outside ASCII, to see that it survives being written to the file and compared
  // later.
  const stdfs::path dir = outside / "项目";
  put(dir / "a.txt");
  // Never asked about itself; it serves to show that the approval covers the directory, not just
  // the file.
  put(dir / "b.txt");
  checker->set_permission_mode("strict");
  log::Capture logs;

  const Json read_a = obj({{"path", (dir / "a.txt").string()}});
  run_loop([&]() -> awaitable<void> {
    auto task = co_await spawn(checker->check_tool_call("read_file", read_a, "main", "desktop"));
    auto q = co_await bus.consume_outbound_for(1s);
    EXPECT_TRUE(q.has_value());
    if (!q) co_return;
    checker->handle_response(q->metadata["event_data"]["request_id"].get<std::string>(),
                             obj({{"approved", true}, {"trust_type", "permanent"}}));
    const PermissionDecision d = co_await task.wait();
    EXPECT_TRUE(d.allowed);
  });

  const Json data = json::parse(get(trusted_paths_file()));
  // A fatal check here, since the next line takes the first entry.
  ASSERT_EQ(data["trusted_directories"].size(), 1u);
  const Json& entry = data["trusted_directories"][0];
  // The time differs from run to run, so it is read back and built into the expected text instead
  // of being compared with a fixed value.
  const std::string added_at = entry["added_at"].get<std::string>();
  EXPECT_TRUE(time::parse_iso(added_at).has_value()) << added_at;
  // Fixes the bytes of the file that the desktop settings share: two-space indentation, this key
  // order, the directory name as plain UTF-8 and no newline at the end.
  EXPECT_EQ(get(trusted_paths_file()), "{\n  \"trusted_directories\": [\n    {\n      \"path\": \"" + dir.string() +
                                           "\",\n      \"added_at\": \"" + added_at +
                                           "\",\n      \"source\": \"user_approval\"\n    }\n  ]\n}");
  EXPECT_TRUE(logs.contains("Saved trusted path: " + dir.string()));

  // Another file of that directory no longer asks.
  EXPECT_TRUE(check("read_file", obj({{"path", (dir / "b.txt").string()}})).allowed);
  // A question would have been left in the queue here, as nobody consumes it any more.
  EXPECT_EQ(bus.outbound_size(), 0u);
}

TEST_F(PermissionCheckerTest, AddingCoveredAndCoveringDirectories) {
  const stdfs::path parent = outside / "data";
  // "deep" comes after "projects", inside which it lies, to give a directory already covered by a
  // trusted one.
  for (const char* sub : {"projects", "tmp", "projects/deep"}) stdfs::create_directories(parent / sub);
  put(parent / "projects" / "deep" / "f.txt");
  stdfs::create_directories(home_dir / "unrelated");
  Json list = Json::array();
  // The unrelated entry stands between the two that will be covered, so removing both neighbours
  // tests that it survives.
  for (const auto& p : {parent / "projects", home_dir / "unrelated", parent / "tmp"})
    list.push_back(obj({{"path", p.string()}, {"added_at", "2024-01-01T00:00:00"}, {"source", "manual"}}));
  write_trusted_paths(obj({{"trusted_directories", list}}));
  // Taken after the seeding write, so a mere rewrite in another format would show up as a change.
  const std::string before = get(trusted_paths_file());

  // A file inside an already trusted directory: nothing changes.
  checker->add_trusted_path(parent / "projects" / "deep" / "f.txt");
  // f.txt has an extension, so its directory projects/deep is what would be trusted, and that
  // already lies under projects.
  EXPECT_EQ(get(trusted_paths_file()), before);

  // Their common parent replaces both and keeps the unrelated entry in its place.
  checker->add_trusted_path(parent);
  const Json data = json::parse(get(trusted_paths_file()));
  // Three entries become two: projects and tmp lie under data and are dropped, unrelated stays,
  // and data is appended at the end.
  ASSERT_EQ(data["trusted_directories"].size(), 2u);
  EXPECT_EQ(data["trusted_directories"][0]["path"], (home_dir / "unrelated").string());
  // The surviving entry keeps its own source; only the new one is marked as a user approval.
  EXPECT_EQ(data["trusted_directories"][0]["source"], "manual");
  EXPECT_EQ(data["trusted_directories"][1]["path"], parent.string());
  EXPECT_EQ(data["trusted_directories"][1]["source"], "user_approval");
}

TEST_F(PermissionCheckerTest, UnreadableFileIsKeptAsideWhenAdding) {
  stdfs::create_directories(trusted_paths_file().parent_path());
  // Not valid JSON, so the existing list cannot be read when the new entry is to be added.
  put(trusted_paths_file(), "{not json");
  put(outside / "a.txt");
  checker->add_trusted_path(outside / "a.txt");

  const Json data = json::parse(get(trusted_paths_file()));
  // The new file starts afresh with the added directory alone, while the bytes that could not be
  // read are kept under another name.
  ASSERT_EQ(data["trusted_directories"].size(), 1u);
  EXPECT_EQ(data["trusted_directories"][0]["path"], outside.string());
  int aside = 0;
  for (const auto& e : stdfs::directory_iterator(trusted_paths_file().parent_path())) {
    // Only the start of the name is compared, as what follows the hyphen is not fixed by this
    // test.
    if (e.path().filename().string().starts_with("trusted_paths.json.corrupt-")) {
      ++aside;
      EXPECT_EQ(get(e.path()), "{not json");
    }
  }
  // Exactly one copy; adding a single path must not set the file aside twice.
  EXPECT_EQ(aside, 1);
}

TEST_F(PermissionCheckerTest, CacheFollowsChangesByOtherWriters) {
  put(outside / "a.txt");
  checker->set_permission_mode("strict");
  const Json read_a = obj({{"path", (outside / "a.txt").string()}});
  // Makes entries as another writer would store them, with a fixed time and a source other than
  // the checker's own.
  auto entry = [](const stdfs::path& p) { return obj({{"path", p.string()}, {"added_at", "2024-01-01T00:00:00"}, {"source", "manual"}}); };

  // This read comes before any file exists. If the empty result were kept without looking at the
  // file again, the write below would go unnoticed.
  EXPECT_TRUE(checker->trusted_directories().empty());
  Json list = Json::array();
  list.push_back(entry(outside));
  // Written past the checker, as the settings would do it; the checker is not told about the
  // change.
  write_trusted_paths(obj({{"trusted_directories", list}}));
  EXPECT_TRUE(check("read_file", read_a).allowed);
  EXPECT_EQ(bus.outbound_size(), 0u);

  // Removed by the settings: the next check asks again.
  write_trusted_paths(obj({{"trusted_directories", Json::array()}}));
  // The same file that was allowed a moment ago is asked about again, so removing an entry takes
  // effect without a restart.
  run_loop([&]() -> awaitable<void> {
    auto task = co_await spawn(checker->check_tool_call("read_file", read_a, "main", "desktop"));
    auto q = co_await bus.consume_outbound_for(1s);
    EXPECT_TRUE(q.has_value());
    if (!q) co_return;
    checker->handle_response(q->metadata["event_data"]["request_id"].get<std::string>(), obj({{"approved", false}}));
    const PermissionDecision d = co_await task.wait();
    EXPECT_FALSE(d.allowed);
  });

  // A bad entry stops reading; the entries before it still count.
  stdfs::create_directories(home_dir / "first");
  Json mixed = Json::array();
  mixed.push_back(entry(home_dir / "first"));
  // An entry without a path. It stands in the middle so that the entry before it and the one after
  // it can be told apart in the result.
  mixed.push_back(obj({{"added_at", "2024-01-01T00:00:00"}}));
  mixed.push_back(entry(outside));
  {
    log::Capture logs;
    write_trusted_paths(obj({{"trusted_directories", mixed}}));
    // "first" was read before the bad entry and counts; the outside directory comes after it and
    // is not trusted, though its own entry is well formed.
    EXPECT_EQ(checker->trusted_directories(), std::vector<stdfs::path>{home_dir / "first"});
    EXPECT_TRUE(logs.contains("Failed to load trusted paths: "));
  }

  // A deleted file trusts nothing.
  stdfs::remove(trusted_paths_file());
  // The entry that was trusted before must not live on in memory once the file is gone.
  EXPECT_TRUE(checker->trusted_directories().empty());

  // A FIFO in its place is an unreadable file, not a wait for a writer that never comes.
  {
    // The path is free for the FIFO because the file was just removed. Opening a FIFO for reading
    // normally blocks until a writer opens it, so the kind of file has to be checked first.
    tavrel::testing::FifoGuard fifo(trusted_paths_file());
    log::Capture logs;
    EXPECT_TRUE(checker->trusted_directories().empty());
    EXPECT_TRUE(logs.contains("Failed to load trusted paths: not a regular file"));
    // Checked apart from the log message, as a read that waited and then failed would also give an
    // empty list.
    EXPECT_FALSE(fifo.fired()) << "waited on the FIFO";
  }
}

TEST(PermissionUrls, FileUrlsAndTheirLocalPaths) {
  // No value means the URL names no local file, which includes a bare path without a scheme. The
  // scheme may be in any case; tabs and newlines inside it vanish, and backslashes count as
  // slashes. Query and fragment are cut and escapes decoded, so %70asswd?x=1#top becomes passwd,
  // while the malformed %zz stays as it is. Repeated view-source prefixes are all removed, and an
  // empty file URL means the root.
  const std::vector<std::pair<const char*, std::optional<std::string>>> cases = {
      {"https://example.com/etc/passwd", std::nullopt},
      {"about:blank", std::nullopt},
      {"/etc/passwd", std::nullopt},
      {"file:///etc/passwd", "/etc/passwd"},
      {"FILE:///etc/passwd", "/etc/passwd"},
      {"  file:///etc/passwd  ", "/etc/passwd"},
      {"fi\tle:///etc/pa\nsswd", "/etc/passwd"},
      {"file://localhost/etc/passwd", "/etc/passwd"},
      {"file:/etc/passwd", "/etc/passwd"},
      {"file:etc/passwd", "/etc/passwd"},
      {"file:\\\\\\etc\\passwd", "/etc/passwd"},
      {"file:///etc/%70asswd?x=1#top", "/etc/passwd"},
      {"file:///my%20dir/a%zz", "/my dir/a%zz"},
      {"view-source:file:///etc/passwd", "/etc/passwd"},
      {"View-Source: view-source:file:///etc", "/etc"},
      {"file://", "/"},
  };
  for (const auto& [url, path] : cases) EXPECT_EQ(PermissionChecker::file_url_path(url), path) << url;
}

// Every tool argument that names a file the tool reads or writes, in each mode: open allows it,
// restrict refuses it, strict asks about it (and a refusal stops the call). Each call also names a
// workspace file where the tool allows several, which is never the one asked about.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
TEST_F(PermissionCheckerTest, PathArgumentsOfBrowserMessageAndVisionInEveryMode) {
  put(ws / "in.png");
  put(outside / "a.png");
  put(outside / "a.txt");
  // Kept as text because it is joined into URLs and into a list of files as well as into paths.
  const std::string out = outside.string();
  struct Case {
    std::string what;
    std::string tool;
    Json args;
    stdfs::path judged;  // the outside path a check names
  };
  // The upload path is a list split at the semicolon, with the blanks around each name trimmed. In
  // the odd URL, %2E is a dot and #x is dropped, so it names outside/a.txt. Files that do not
  // exist yet, such as new/dir/page.pdf, are judged by the outside directory.
  const std::vector<Case> cases = {
      {"screenshot written to a new file", "browser", obj({{"action", "screenshot"}, {"path", out + "/shot.png"}}), outside},
      {"pdf under missing directories", "browser", obj({{"action", "pdf"}, {"path", out + "/new/dir/page.pdf"}}), outside},
      {"upload of several files", "browser",
       obj({{"action", "upload"}, {"selector", "#f"}, {"path", (ws / "in.png").string() + " ; " + out + "/a.txt"}}),
       outside / "a.txt"},
      {"open of a file URL", "browser", obj({{"action", "open"}, {"url", "file://" + out + "/a.txt"}}), outside / "a.txt"},
      {"navigate to an odd spelling of a file URL", "browser",
       obj({{"action", "navigate"}, {"url", " view-source:FILE://localhost" + out + "/a%2Etxt#x"}}), outside / "a.txt"},
      {"message images", "message", obj({{"images", Json::array({(ws / "in.png").string(), out + "/a.png"})}}),
       outside / "a.png"},
      {"message files", "message", obj({{"content", "hi"}, {"files", Json::array({out + "/a.txt"})}}), outside / "a.txt"},
      {"vision image", "vision", obj({{"image", out + "/a.png"}, {"prompt", "what is it"}}), outside / "a.png"},
  };

  for (const auto& c : cases) {
    // The outside path comes last in every case, after the workspace file where there is one. The
    // emptiness test comes first because back() on an empty vector is undefined.
    const std::vector<stdfs::path> named = checker->extract_paths(c.tool, c.args);
    EXPECT_TRUE(!named.empty() && named.back() == c.judged) << c.what;

    checker->set_permission_mode("open");
    // Reset explicitly, as the checker is shared by all the cases.
    checker->set_restrict_to_workspace(false);
    EXPECT_TRUE(check(c.tool, c.args).allowed) << c.what;

    checker->set_restrict_to_workspace(true);
    // The mode is still open and the channel is one that strict mode never asks, so the refusal
    // comes from the restriction alone.
    const PermissionDecision restricted = check(c.tool, c.args, "weixin", "u");
    EXPECT_FALSE(restricted.allowed) << c.what;
    EXPECT_EQ(restricted.reason, "工作目录限制已开启，禁止访问: " + c.judged.string()) << c.what;

    // The restriction has to be lifted first, or the strict check would be refused without ever
    // posting its question.
    checker->set_restrict_to_workspace(false);
    checker->set_permission_mode("strict");
    run_loop([&]() -> awaitable<void> {
      auto task = co_await spawn(checker->check_tool_call(c.tool, c.args, "main", "desktop"));
      auto q = co_await bus.consume_outbound_for(1s);
      EXPECT_TRUE(q.has_value()) << c.what;
      if (!q) {
        // Cancels before waiting, since a check still suspended on an answer would never finish.
        task.cancel();
        co_await task.wait();
        co_return;
      }
      EXPECT_EQ(q->metadata["event_data"]["path"], c.judged.string()) << c.what;
      checker->handle_response(q->metadata["event_data"]["request_id"].get<std::string>(), obj({{"approved", false}}));
      const PermissionDecision d = co_await task.wait();
      EXPECT_FALSE(d.allowed) << c.what;
      EXPECT_EQ(d.reason, "访问路径 " + c.judged.string() + " 的权限被拒绝") << c.what;
    });
    // The single refusal ended the call, and the workspace file named beside the outside one
    // caused no question of its own.
    EXPECT_EQ(bus.outbound_size(), 0u) << c.what;
  }

  // What these tools touch inside the workspace, or outside of any file, is never asked about.
  checker->set_permission_mode("strict");
  // A "path" counts only for the browser actions that use one, so "click" with an outside path
  // names nothing. An https URL that merely contains the path of a local file is not a file URL,
  // and a new screenshot in the workspace is judged by the workspace.
  const std::vector<std::pair<std::string, Json>> quiet = {
      {"browser", obj({{"action", "screenshot"}})},
      {"browser", obj({{"action", "open"}, {"url", "https://example.com" + out + "/a.txt"}})},
      {"browser", obj({{"action", "click"}, {"selector", "a"}, {"path", out + "/a.txt"}})},
      {"browser", obj({{"action", "screenshot"}, {"path", (ws / "shot.png").string()}})},
      {"message", obj({{"content", "hi"}, {"images", Json::array({(ws / "in.png").string()})}})},
      {"vision", obj({{"image", (ws / "in.png").string()}, {"prompt", "x"}})},
  };
  for (const auto& [tool, args] : quiet) EXPECT_TRUE(check(tool, args).allowed) << json::dumps(args);
  EXPECT_EQ(bus.outbound_size(), 0u);
}
#pragma GCC diagnostic pop

// Questions of the channel a handler serves go to it (the terminal chat); the desktop keeps its
// questions on the bus; a check that may not ask refuses without asking anyone.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
TEST_F(PermissionCheckerTest, QuestionHandlerServesItsChannelOnly) {
  put(outside / "a.txt");
  checker->set_permission_mode("strict");
  // Records each call of the handler, which tells a refusal by its answer from one made without
  // asking.
  std::vector<std::pair<stdfs::path, stdfs::path>> asked;
  // The handler reads this variable by reference at each call, so assigning it later changes the
  // following answers. The checker is a fixture member and outlives both locals, so no check may
  // use the handler after this body ends.
  Json next_answer = obj({{"approved", false}});
  checker->set_question_handler("cli", [&](stdfs::path path, stdfs::path directory) -> awaitable<Json> {
    // Both parameters are taken by value, so they belong to the coroutine and remain valid if it
    // is suspended.
    asked.emplace_back(path, directory);
    co_return next_answer;
  });
  const Json read_a = obj({{"path", (outside / "a.txt").string()}});
  const std::string refused = "访问路径 " + (outside / "a.txt").string() + " 的权限被拒绝";

  // The plain helper is enough here: the handler gives the answer itself, so nothing has to be
  // taken from the bus.
  EXPECT_EQ(check("read_file", read_a, "cli", "direct").reason, refused);
  ASSERT_EQ(asked.size(), 1u);
  // The handler receives the file and the directory that a permanent approval would trust.
  EXPECT_EQ(asked[0], std::make_pair(outside / "a.txt", outside));

  // Nobody watching: refused without asking the handler or the desktop.
  const PermissionDecision unattended =
      run_sync(checker->check_tool_call("read_file", read_a, "cli", "direct", Questions::refuse));
  EXPECT_EQ(unattended.reason, refused);
  const PermissionDecision background =
      run_sync(checker->check_tool_call("read_file", read_a, "main", "desktop", Questions::refuse));
  // The unattended refusal holds for the desktop as well, which would otherwise get a question on
  // the bus.
  EXPECT_EQ(background.reason, refused);
  // Still the one call from before, so neither unattended check reached the handler.
  EXPECT_EQ(asked.size(), 1u);
  EXPECT_EQ(bus.outbound_size(), 0u);

  // Other channels are as before: the desktop asks on the bus, WeChat is never asked.
  EXPECT_TRUE(check("read_file", read_a, "weixin", "u").allowed);
  run_loop([&]() -> awaitable<void> {
    auto task = co_await spawn(checker->check_tool_call("read_file", read_a, "main", "desktop"));
    auto q = co_await bus.consume_outbound_for(1s);
    EXPECT_TRUE(q.has_value());
    if (!q) co_return;
    // Approved without a trust type, so nothing is stored and the terminal is asked again further
    // down.
    checker->handle_response(q->metadata["event_data"]["request_id"].get<std::string>(), obj({{"approved", true}}));
    EXPECT_TRUE((co_await task.wait()).allowed);
  });
  // The desktop's question went over the bus and the weixin check asked nobody, so the handler's
  // count is unchanged.
  EXPECT_EQ(asked.size(), 1u);

  // "always" on the terminal trusts the directory like the desktop's permanent approval.
  next_answer = obj({{"approved", true}, {"trust_type", "permanent"}});
  // This call asks and stores the directory; the one after it finds the directory trusted. The
  // count therefore goes from 1 to 2, not to 3.
  EXPECT_TRUE(check("read_file", read_a, "cli", "direct").allowed);
  EXPECT_TRUE(check("read_file", read_a, "cli", "direct").allowed);
  EXPECT_EQ(asked.size(), 2u);
  // The outside directory is trusted as a whole, though only a.txt in it was asked about.
  EXPECT_EQ(checker->trusted_directories(), std::vector<stdfs::path>{outside});
}
#pragma GCC diagnostic pop
