// Skills: the two locations and their precedence, front-matter reading, requirements and visibility,
// the prompt fragments, and the built-in skill set shipped in skills/.

#include <gtest/gtest.h>

#include "support/fake_service.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <thread>

#include "support/temp_home.hpp"
#include "tavrel/agent/skills.hpp"
#include "tavrel/core/json.hpp"
#include "tavrel/config/paths.hpp"

namespace {

namespace stdfs = std::filesystem;
using tavrel::agent::SkillInfo;
using tavrel::agent::SkillMetadata;
using tavrel::agent::SkillsLoader;

// Missing parent directories are created and an existing file is truncated, so a second call for
// the same path replaces the skill. Binary mode keeps CR LF content byte for byte. The stream is a
// temporary that closes at the end of the statement, so the content is in the file before the next
// loader call.
void write_file(const stdfs::path& path, const std::string& content) {
  stdfs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << content;
}

// GoogleTest builds a new fixture for each test, so skills written by one test are not seen by the
// next.
class SkillsLoaderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    stdfs::create_directories(workspace());
    stdfs::create_directories(builtin());
  }

  stdfs::path workspace() const { return home_.path() / "ws"; }
  stdfs::path builtin() const { return home_.path() / "builtin"; }
  // A new loader on each call means that no state held in the object links two expectations. The
  // test about edits keeps a single loader for exactly that reason.
  SkillsLoader loader() const { return SkillsLoader(workspace(), builtin()); }

  // Workspace skills sit one level deeper than built-in ones: ws/skills/NAME/SKILL.md against
  // builtin/NAME/SKILL.md. The returned path is what listings and summaries are compared with.
  stdfs::path add_workspace_skill(const std::string& name, const std::string& content) {
    auto file = workspace() / "skills" / name / "SKILL.md";
    write_file(file, content);
    return file;
  }
  stdfs::path add_builtin_skill(const std::string& name, const std::string& content) {
    auto file = builtin() / name / "SKILL.md";
    write_file(file, content);
    return file;
  }

  tavrel::testing::TempHome home_;
  // A known state for the variables the skills look at, whatever the developer's shell holds.
  tavrel::testing::ScopedEnv bound_{"TAVREL_FEISHU_BOUND", "0"};
  tavrel::testing::ScopedEnv cli_{"TAVREL_LARK_CLI_PATH", ""};
};

// The settings must be the text of a JSON value and must stay on one line, because front matter is
// read line by line. The colons inside the JSON do no harm, since a line is split at its first
// colon only.
std::string with_metadata(const std::string& description, const std::string& tavrel_settings) {
  return "---\ndescription: " + description + "\nmetadata: {\"tavrel\": " + tavrel_settings + "}\n---\n# Body\n";
}

TEST_F(SkillsLoaderTest, FrontMatterIsReadLineByLine) {
  struct Case {
    const char* what;
    std::string content;
    // No value means that no front-matter block was recognised, while an empty map means a block
    // without pairs. The loader reports the two differently.
    std::optional<SkillMetadata> meta;
    // The body is trimmed only when a front-matter block was removed. In the cases where the text
    // is used whole, its final newline stays.
    std::string body;  // what the prompt gets after "### Skill: s\n\n"
  } cases[] = {
      {"value keeps everything after the first colon, quotes and blanks removed at both ends",
       "---\ndescription:  \"Fetch: weather, news: daily\" \nemoji: '🌤'\n---\n\nBody text\n",
       SkillMetadata{{"description", "Fetch: weather, news: daily"}, {"emoji", "🌤"}}, "Body text"},
      {"runs of quotes go, inner ones and inner blanks stay",
       "---\ndescription: \"'It's \"ok\"'\"\nk2:\"\" spaced \"\"\n---\nB\n",
       SkillMetadata{{"description", "It's \"ok"}, {"k2", " spaced "}}, "B"},
      {"later key wins, lines without a colon are ignored, keys are trimmed",
       "---\n  description : first\nnot a pair\ndescription: second\nalways:\n---\nB",
       SkillMetadata{{"always", ""}, {"description", "second"}}, "B"},
      {"CR LF and CR line ends read as LF",
       "---\r\ndescription: crlf\r\n---\r\nline 1\r\nline 2\rline 3\r\n",
       SkillMetadata{{"description", "crlf"}}, "line 1\nline 2\nline 3"},
      {"no closing line: no metadata, the whole text is used",
       "---\ndescription: open\n# Body\n", std::nullopt, "---\ndescription: open\n# Body\n"},
      {"front matter must be the first line", "# Title\n---\ndescription: late\n---\nB\n", std::nullopt,
       "# Title\n---\ndescription: late\n---\nB\n"},
      {"a closing line that only begins with --- ends the block but is not removed from the body",
       "---\ndescription: d\n--- end\nB\n", SkillMetadata{{"description", "d"}},
       "---\ndescription: d\n--- end\nB\n"},
      {"an empty block", "---\n---\n\nB\n", SkillMetadata{}, "B"},
      {"undecodable bytes read as U+FFFD", "---\ndescription: caf\xff\n---\nB\xfe\n",
       SkillMetadata{{"description", "caf\xEF\xBF\xBD"}}, "B\xEF\xBF\xBD"},
  };
  // Each round overwrites the same skill. In the case with runs of quotes, blanks at the ends go
  // first and then every quote of either kind at both ends, so the quote closing \"ok\" is lost
  // with the run after it, and the blanks around \"spaced\" survive because they were inside the
  // quotes.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    add_workspace_skill("s", c.content);
    EXPECT_EQ(loader().get_skill_metadata("s"), c.meta);
    EXPECT_EQ(loader().load_skills_for_context({"s"}), "### Skill: s\n\n" + c.body);
  }
}

TEST_F(SkillsLoaderTest, WorkspaceSkillsComeFirstAndHideBuiltInsOfTheSameName) {
  add_builtin_skill("weather", "---\ndescription: builtin weather\n---\nB\n");
  add_builtin_skill("alpha", "---\ndescription: builtin alpha\n---\nB\n");
  const auto ws_weather = add_workspace_skill("weather", "---\ndescription: my weather\n---\nW\n");
  const auto ws_zeta = add_workspace_skill("zeta", "Z\n");
  // None of the next three entries is a skill: a directory without SKILL.md, a SKILL.md lying
  // directly in the skills directory, and a directory holding only another file.
  stdfs::create_directories(workspace() / "skills" / "no-skill-file");
  write_file(workspace() / "skills" / "SKILL.md", "---\ndescription: loose file\n---\n");
  write_file(workspace() / "skills" / "notes" / "README.md", "not a skill");

  // Workspace entries precede built-in ones, so alpha comes after zeta although it sorts first by
  // name.
  const std::vector<SkillInfo> expected{
      {"weather", ws_weather.string(), "workspace"},
      {"zeta", ws_zeta.string(), "workspace"},
      {"alpha", (builtin() / "alpha" / "SKILL.md").string(), "builtin"},
  };
  EXPECT_EQ(loader().list_skills(), expected);
  EXPECT_EQ(loader().load_skill("weather"), "---\ndescription: my weather\n---\nW\n");
  // The extra parentheses keep the macro from splitting its arguments at the comma inside the
  // braces.
  EXPECT_EQ(loader().get_skill_metadata("weather"), (SkillMetadata{{"description", "my weather"}}));
  EXPECT_EQ(loader().load_skill("alpha"), "---\ndescription: builtin alpha\n---\nB\n");
  EXPECT_EQ(loader().load_skill("no-skill-file"), std::nullopt);
  EXPECT_EQ(loader().get_skill_metadata("nothing"), std::nullopt);
  // A skill that exists but has no front matter gives the same result as an unknown name.
  EXPECT_EQ(loader().get_skill_metadata("zeta"), std::nullopt);

  // The shadowing skill's own requirements decide; the built-in one does not come back.
  add_workspace_skill("weather", with_metadata("mine", R"({"requires": {"bins": ["tavrel-no-such-program"]}})"));
  // The default listing leaves out skills with unmet requirements, so weather drops out, and the
  // built-in weather stays hidden behind it. Passing false, as below, lists it again with its
  // workspace path.
  EXPECT_EQ(loader().list_skills(), std::vector<SkillInfo>(expected.begin() + 1, expected.end()));
  EXPECT_EQ(loader().list_skills(false), expected);
}

TEST_F(SkillsLoaderTest, EditsAndRemovalsCountOnTheNextCall) {
  // The call needs this-> because the new variable already hides the member function of the same
  // name inside its own initializer.
  const auto loader = this->loader();  // one loader for the whole test, as the context builder holds one
  add_workspace_skill("s", "---\ndescription: version A\n---\n");
  add_workspace_skill("gone", "---\ndescription: soon removed\n---\n");
  EXPECT_NE(loader.build_skills_summary().find("version A"), std::string::npos);
  // Once the files are a little older, an unchanged file is not read again; a rewrite of the same
  // size must still be noticed.
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  // This call falls after the wait and before the rewrite, so the loader has met the older,
  // unchanged file once more by the time it is replaced.
  EXPECT_NE(loader.build_skills_summary().find("version A"), std::string::npos);
  // Both versions have the same number of bytes, so a comparison by size alone would miss the
  // change.
  add_workspace_skill("s", "---\ndescription: version B\n---\n");
  stdfs::remove_all(workspace() / "skills" / "gone");
  add_builtin_skill("new", "---\ndescription: just added\n---\n");
  const auto summary = loader.build_skills_summary();
  EXPECT_NE(summary.find("version B"), std::string::npos) << summary;
  EXPECT_EQ(summary.find("version A"), std::string::npos) << summary;
  EXPECT_EQ(summary.find("soon removed"), std::string::npos) << summary;
  EXPECT_NE(summary.find("just added"), std::string::npos) << summary;
}

TEST_F(SkillsLoaderTest, NamesThatWalkOutOfTheSkillsDirectoryNameNoSkill) {
  // The file really exists where ../private and ok/../../private lead from the skills directory.
  // An empty result therefore comes from the name being refused, not from a missing file.
  write_file(workspace() / "private" / "SKILL.md", "secret");
  add_workspace_skill("ok", "fine");
  for (const char* name : {"../private", "..", ".", "", "ok/../../private", "/etc"}) {
    EXPECT_EQ(loader().load_skill(name), std::nullopt) << name;
    EXPECT_EQ(loader().get_skill_metadata(name), std::nullopt) << name;
  }
  EXPECT_EQ(loader().load_skill("ok"), "fine");
}

TEST_F(SkillsLoaderTest, SummaryMarksUnmetRequirementsAndEscapesTextButNotTheLocation) {
  tavrel::testing::ScopedEnv set("TAVREL_SKILL_TEST_SET", "yes");
  // A variable that is set but empty counts as unmet, just like one that was never set.
  tavrel::testing::ScopedEnv empty("TAVREL_SKILL_TEST_EMPTY", "");
  const auto amp = add_workspace_skill("a&b", "---\ndescription: <Tom> & \"Jerry\" show\n---\n");
  // With an empty description the summary falls back to the skill's name.
  const auto ready = add_workspace_skill(
      "ready", with_metadata("", R"({"requires": {"bins": ["sh"], "env": ["TAVREL_SKILL_TEST_SET"]}})"));
  // Unmet items are reported as programs, then variables, then states, each group in its declared
  // order. Items that are met, here sh and TAVREL_SKILL_TEST_SET, are left out. The state
  // feishu_bound is unmet because the fixture sets its variable to 0.
  const auto needy = add_builtin_skill(
      "needy", with_metadata("Needs things",
                             R"({"requires": {"bins": ["sh", "tavrel-no-such-program", "<odd>"], )"
                             R"("env": ["TAVREL_SKILL_TEST_EMPTY", "TAVREL_SKILL_TEST_SET", "TAVREL_SKILL_TEST_NEVER_SET"], )"
                             R"("state": ["feishu_bound", "no_such_state"]}})"));

  // The location keeps its raw ampersand, so it remains a path that can be opened as written. In
  // names and descriptions &, < and > are escaped, but double quotes are not.
  const std::string expected =
      "<skills>\n"
      "  <skill available=\"true\">\n"
      "    <name>a&amp;b</name>\n"
      "    <description>&lt;Tom&gt; &amp; \"Jerry\" show</description>\n"
      "    <location>" + amp.string() + "</location>\n"
      "  </skill>\n"
      "  <skill available=\"true\">\n"
      "    <name>ready</name>\n"
      "    <description>ready</description>\n"
      "    <location>" + ready.string() + "</location>\n"
      "  </skill>\n"
      "  <skill available=\"false\">\n"
      "    <name>needy</name>\n"
      "    <description>Needs things</description>\n"
      "    <location>" + needy.string() + "</location>\n"
      "    <requires>CLI: tavrel-no-such-program, CLI: &lt;odd&gt;, ENV: TAVREL_SKILL_TEST_EMPTY, "
      "ENV: TAVREL_SKILL_TEST_NEVER_SET, STATE: feishu_bound, STATE: no_such_state</requires>\n"
      "  </skill>\n"
      "</skills>";
  EXPECT_EQ(loader().build_skills_summary(), expected);
  EXPECT_EQ(loader().list_skills().size(), 2u);
  EXPECT_EQ(loader().list_skills(false).size(), 3u);
}

TEST_F(SkillsLoaderTest, NoSkillsGiveEmptyFragments) {
  // Neither directory exists, which counts as having no skills rather than as an error. The
  // summary is then an empty string, without the enclosing skills tags.
  SkillsLoader bare(home_.path() / "no-workspace", home_.path() / "no-builtin");
  EXPECT_EQ(bare.build_skills_summary(), "");
  EXPECT_TRUE(bare.list_skills(false).empty());
  EXPECT_TRUE(bare.get_always_skills().empty());
  EXPECT_EQ(bare.load_skills_for_context({"x"}), "");
}

TEST_F(SkillsLoaderTest, VisibilityStatesHideSkillsEverywhere) {
  // Visibility is stricter than a requirement: a skill with an unmet requirement still appears in
  // list_skills(false) and in the summary, whereas a hidden one appears in neither.
  add_workspace_skill("feishu-docs", with_metadata("Docs", R"({"visibility": {"state": ["feishu_bound"]}})"));
  add_workspace_skill("plain", "plain\n");
  struct Case {
    const char* bound;
    bool visible;
  } cases[] = {{"1", true}, {"0", false}, {"", false}, {"true", false}, {"1 ", false}};
  // Only the exact text 1 makes the skill visible; \"true\" and a 1 followed by a blank do not.
  for (const auto& c : cases) {
    tavrel::testing::ScopedEnv env("TAVREL_FEISHU_BOUND", c.bound);
    SCOPED_TRACE(std::string("TAVREL_FEISHU_BOUND=") + c.bound);
    EXPECT_EQ(loader().list_skills(false).size(), c.visible ? 2u : 1u);
    EXPECT_EQ(loader().build_skills_summary().find("feishu-docs") != std::string::npos, c.visible);
    // Reading the file by name is not a listing.
    EXPECT_TRUE(loader().load_skill("feishu-docs").has_value());
  }
}

TEST_F(SkillsLoaderTest, FeishuCliStateFollowsTheProgramLookup) {
  // PATH names a directory that does not exist, so a copy installed on the machine cannot satisfy
  // the lookup.
  tavrel::testing::ScopedEnv path("PATH", (home_.path() / "empty-bin").string());
  EXPECT_FALSE(SkillsLoader::is_state_available("feishu_cli"));
  const auto program = home_.path() / "lark" / "lark-cli";
  // The file is created without execute permission, and the state still becomes available once the
  // variable points to it.
  write_file(program, "#!/bin/sh\n");
  tavrel::testing::ScopedEnv cli("TAVREL_LARK_CLI_PATH", program.string());
  EXPECT_TRUE(SkillsLoader::is_state_available("feishu_cli"));
  // An unknown state name is unavailable, so a skill that requires one is never listed as ready.
  EXPECT_FALSE(SkillsLoader::is_state_available("something_else"));

  add_workspace_skill("lark", with_metadata("Lark", R"({"requires": {"state": ["feishu_cli"]}})"));
  EXPECT_EQ(loader().list_skills().size(), 1u);
}

TEST_F(SkillsLoaderTest, AlwaysOnSkillsAreTheAvailableOnesMarkedEitherWay) {
  add_workspace_skill("a-front", "---\ndescription: A\nalways: true\n---\n\nAlways A\n");
  add_workspace_skill("b-setting", with_metadata("B", R"({"always": true})"));
  add_workspace_skill("c-word-false", "---\nalways: false\n---\nC\n");  // any non-empty text counts
  add_workspace_skill("d-empty", "---\nalways:\n---\nD\n");
  // Inside the JSON settings the string \"yes\" does not count, unlike in the plain front-matter
  // key, where any non-empty text does.
  add_workspace_skill("e-string-setting", with_metadata("E", R"({"always": "yes"})"));
  add_workspace_skill("f-needs-bin",
                      with_metadata("F", R"({"always": true, "requires": {"bins": ["tavrel-no-such-program"]}})"));
  add_workspace_skill("g-hidden", with_metadata("G", R"({"always": true, "visibility": {"state": ["feishu_bound"]}})"));
  add_builtin_skill("h-builtin", "---\nalways: 1\n---\nH\n");
  // One closing brace is missing, so the whole metadata value is unreadable and its always setting
  // has no effect.
  add_workspace_skill("i-bad-json", "---\ndescription: I\nmetadata: {\"tavrel\": {\"always\": true}\n---\nI\n");

  // The order is that of the listing, with the built-in skill last. Skills with unmet requirements
  // or unmet visibility states are left out even though they are marked.
  const std::vector<std::string> expected{"a-front", "b-setting", "c-word-false", "h-builtin"};
  EXPECT_EQ(loader().get_always_skills(), expected);
  EXPECT_EQ(loader().load_skills_for_context(expected),
            "### Skill: a-front\n\nAlways A\n\n---\n\n"
            "### Skill: b-setting\n\n# Body\n\n---\n\n"
            "### Skill: c-word-false\n\nC\n\n---\n\n"
            "### Skill: h-builtin\n\nH");
}

TEST_F(SkillsLoaderTest, SettingsOfUnreadableMetadataAreEmpty) {
  struct Case {
    const char* metadata;
    const char* settings;
  } cases[] = {
      {R"({"tavrel": {"emoji": "🌤", "source": "store"}})", R"({"emoji": "🌤", "source": "store"})"},
      {R"({"tavrel": {"requires": {"bins": ["tavrel-no-such-program"]})", "{}"},  // unbalanced
      {R"(["tavrel"])", "{}"},
      {R"({"tavrel": ["always"]})", "{}"},
      {R"({"other": {"always": true}})", "{}"},
      {"", "{}"},
  };
  for (const auto& c : cases) {
    add_workspace_skill("s", std::string("---\nmetadata: ") + c.metadata + "\n---\n");
    EXPECT_EQ(tavrel::json::dumps(loader().get_skill_settings("s"), {.ensure_ascii = false}), c.settings) << c.metadata;
    // No settings means no requirements: the skill is available.
    EXPECT_EQ(loader().list_skills().size(), 1u) << c.metadata;
  }
  EXPECT_EQ(tavrel::json::dumps(loader().get_skill_settings("missing")), "{}");
}

TEST_F(SkillsLoaderTest, LoadingForContextSkipsMissingAndEmptyFiles) {
  add_workspace_skill("one", "---\ndescription: x\n---\n\n  One  \n\n");
  add_workspace_skill("empty", "");
  add_builtin_skill("two", "Two\n");
  // Skipped names leave neither a heading nor a separator behind. Two keeps its final newline
  // because it has no front matter, while One is trimmed along with the removal of its block.
  EXPECT_EQ(loader().load_skills_for_context({"missing", "one", "empty", "two"}),
            "### Skill: one\n\nOne\n\n---\n\n### Skill: two\n\nTwo\n");
  EXPECT_EQ(loader().load_skills_for_context({}), "");
}

TEST_F(SkillsLoaderTest, UnreadableFilesReachTheCaller) {
  // Permission bits do not stop root from reading, so the expected exception would not occur.
  if (::geteuid() == 0) GTEST_SKIP() << "root reads every file";
  const auto file = add_workspace_skill("locked", "---\ndescription: d\n---\n");
  ::chmod(file.c_str(), 0);
  // A file that exists but cannot be read raises an error instead of being treated as a missing
  // skill.
  EXPECT_THROW(loader().build_skills_summary(), std::system_error);
  ::chmod(file.c_str(), 0644);
}

// The skills shipped with the program, in the source tree.
stdfs::path shipped_skills() { return tavrel::testing::source_root() / "skills"; }

TEST_F(SkillsLoaderTest, ShippedSkillsAreWellFormed) {
  SkillsLoader shipped(workspace(), shipped_skills());
  // Passing false makes the check independent of the programs and variables present on the
  // machine. Skills hidden by their visibility states are still not in this list.
  const auto skills = shipped.list_skills(false);
  // Without this check an empty directory would let the loop below pass without testing anything.
  ASSERT_FALSE(skills.empty());
  for (const auto& skill : skills) {
    SCOPED_TRACE(skill.name);
    EXPECT_EQ(skill.source, "builtin");
    const auto meta = shipped.get_skill_metadata(skill.name);
    ASSERT_TRUE(meta.has_value());
    ASSERT_TRUE(meta->count("description"));
    // The size is counted in bytes, not characters.
    EXPECT_GE(meta->at("description").size(), 40u) << "the model picks skills by their description";
    if (meta->count("metadata")) {
      const auto parsed = tavrel::json::try_parse(meta->at("metadata"));
      // The order of the conditions matters: the value is dereferenced only after parsing
      // succeeded, and the key is looked up only in an object.
      ASSERT_TRUE(parsed && parsed->is_object() && parsed->contains("tavrel") && (*parsed)["tavrel"].is_object())
          << meta->at("metadata");
    }
    const auto body = SkillsLoader::strip_frontmatter(*shipped.load_skill(skill.name));
    EXPECT_GE(body.size(), 200u);
    // A block whose closing line is not exactly --- is left in the text, and the body would then
    // still begin with the opening line.
    EXPECT_FALSE(body.starts_with("---"));
  }
}

TEST_F(SkillsLoaderTest, ShippedFeishuSkillShowsOnlyWhileBound) {
  SkillsLoader shipped(workspace(), shipped_skills());
  // The listing is taken anew on each call. The same loader serves both calls, so the change of
  // the variable between them must take effect without building another one.
  auto names = [&] {
    std::vector<std::string> out;
    for (const auto& s : shipped.list_skills(false)) out.push_back(s.name);
    return out;
  };
  const auto hidden = names();
  EXPECT_EQ(std::count(hidden.begin(), hidden.end(), "feishu"), 0);
  tavrel::testing::ScopedEnv bound("TAVREL_FEISHU_BOUND", "1");
  const auto visible = names();
  EXPECT_EQ(std::count(visible.begin(), visible.end(), "feishu"), 1);
}

}  // namespace
