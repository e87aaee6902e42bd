// File tools: reading ranges and line ends, writing, exact-text editing, listing, the allowed
// directory and every result text.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "support/temp_home.hpp"
#include "tavrel/agent/tools/filesystem.hpp"
#include "tavrel/agent/tools/registry.hpp"

using namespace tavrel;
using namespace tavrel::agent::tools;
namespace stdfs = std::filesystem;

namespace {

// Runs the four file tools on real files in a temporary home and compares the whole result text,
// because that text is what a caller gets for success and failure alike. Most tests are tables:
// files are laid out with put, call runs a tool with a turn that says nothing about confinement,
// and get reads the bytes back where content matters. The fixture keeps the program's start
// directory and the process's current directory apart, so a tool that resolved a relative path
// against the wrong one would miss its file. Later tests cover confinement to a directory, special
// files and the registry.
void put(const stdfs::path& p, std::string_view bytes) {
  stdfs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << bytes;
}

// Binary mode keeps CR and LF as they are on disk. A missing file reads as an empty string, so
// tests that care about absence ask exists instead.
std::string get(const stdfs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Takes a half-open range: numbered(5, 8) is line5, line6, line7, with no separator at the end.
std::string numbered(int from, int to, std::string_view sep = "\n") {
  std::string out;
  for (int i = from; i < to; ++i) {
    if (i > from) out += sep;
    out += "line" + std::to_string(i);
  }
  return out;
}

// The turn leaves the confinement unset, so the tool falls back on what it was constructed with.
std::string call(Tool& tool, const Json& args) {
  const TurnContext no_turn;
  return run_sync(tool.execute(args, no_turn));
}

struct Case {
  std::string what;
  Json args;
  std::string result;
};

// A home with a workspace and a few files; the program started in the workspace (relative paths
// count from there), while the process's current directory has since moved elsewhere.
class FilesystemToolsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ws = home.path() / "ws";
    stdfs::create_directories(ws / "sub");
    // mkdtemp needs a writable string ending in six X and replaces them in place, so tmpl holds
    // the real name afterwards.
    std::string tmpl = (stdfs::temp_directory_path() / "tavrel-elsewhere-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    elsewhere = tmpl;
    // Relative paths must count from here, while the next line moves the process to another
    // directory.
    start.emplace(ws);
    cwd.emplace(elsewhere);
  }
  void TearDown() override {
    // Undone in reverse order, and before the directory is removed, so the process does not stay
    // in a deleted directory.
    cwd.reset();
    start.reset();
    std::error_code ec;
    // This overload reports a failure through ec rather than throwing during teardown.
    stdfs::remove_all(elsewhere, ec);
  }

  tavrel::testing::TempHome home;
  stdfs::path ws, elsewhere;
  // Optional because the guards can be set up only once SetUp has made the directories they point
  // to.
  std::optional<tavrel::testing::ScopedStartDir> start;
  std::optional<tavrel::testing::ScopedCwd> cwd;
};

// Starts from an explicit object, so that even a single pair becomes a member of an object. A key
// given twice keeps the last value.
Json args(std::initializer_list<std::pair<const std::string, Json>> members) {
  Json j = Json::object();
  for (const auto& [k, v] : members) j[k] = v;
  return j;
}

}  // namespace

TEST_F(FilesystemToolsTest, ReadFileRangesLineEndsAndFailures) {
  // 1500 lines, to go past the default limit of 1000.
  put(ws / "long.txt", numbered(0, 1500) + "\n");
  put(ws / "eight.txt", numbered(0, 8) + "\n");
  put(ws / "crlf.txt", "a\r\nb\rc\r\n");
  // The literals are split because a hex escape swallows hex digits after it: "\x1cd" would be one
  // escape. Between the letters stand vertical tab, form feed, the file separator, then U+0085 and
  // U+2028 in UTF-8; the doubled LF gives an empty line.
  put(ws / "separators.txt", "a\vb\fc\x1c" "d\xc2\x85" "e\xe2\x80\xa8" "f\n\ng");
  put(ws / "bom.txt", "\xef\xbb\xbfhi\n");
  put(ws / "empty.txt", "");
  // Four ways to break UTF-8: a byte that cannot start a character, a three-byte sequence cut off
  // by the end of the file, and one interrupted after two bytes and after one. The message tells
  // them apart and gives the byte positions from zero.
  put(ws / "bad1.txt", "ab\xff");
  put(ws / "bad2.txt", "\xe4\xb8");
  put(ws / "bad3.txt", "\xe4\xb8x");
  put(ws / "bad4.txt", "x\xe4y");
  put(home.path() / "home.txt", "at home");
  put(home.path() / "outside" / "target.txt", "through a link");
  stdfs::create_symlink(home.path() / "outside" / "target.txt", ws / "link.txt");
  // Creating the link succeeds although its target does not exist; reading through it reports the
  // link's own name as not found.
  stdfs::create_symlink(ws / "gone.txt", ws / "dangling.txt");

  // Built without a directory, so the paths that lead out of the workspace are allowed here.
  ReadFileTool tool;
  // The range runs from offset to offset plus limit, and a negative bound counts from the end. On
  // eight lines, offset -3 with limit 2 gives -3 and -1, that is 5 and 7, so line5 and line6.
  // Bounds before the start become 0, and limit -1 means up to the end. The final line end is
  // dropped from the result. The name with a NUL passes its length, 15, or the string would stop
  // at "eight.txt" and read a real file.
  const std::vector<Case> cases = {
      {"default limit of 1000 lines, no note", args({{"path", "long.txt"}}), numbered(0, 1000)},
      {"limit -1 reads all", args({{"path", "long.txt"}, {"limit", -1}}), numbered(0, 1500)},
      {"range past the end", args({{"path", "eight.txt"}, {"offset", 5}, {"limit", 10}}), numbered(5, 8)},
      {"offset past the end", args({{"path", "eight.txt"}, {"offset", 20}}), ""},
      {"last three", args({{"path", "eight.txt"}, {"offset", -3}, {"limit", -1}}), numbered(5, 8)},
      {"negative limit other than -1 counts from the end", args({{"path", "eight.txt"}, {"limit", -2}}), numbered(0, 6)},
      {"offset before the start is clamped", args({{"path", "eight.txt"}, {"offset", -100}, {"limit", -1}}), numbered(0, 8)},
      {"both bounds before the start", args({{"path", "eight.txt"}, {"offset", -100}, {"limit", 2}}), ""},
      {"negative offset with a limit", args({{"path", "eight.txt"}, {"offset", -3}, {"limit", 2}}), numbered(5, 7)},
      {"zero limit", args({{"path", "eight.txt"}, {"limit", 0}}), ""},
      {"boolean offset counts as 1", args({{"path", "eight.txt"}, {"offset", true}, {"limit", 1}}), "line1"},
      {"huge values do not overflow", args({{"path", "eight.txt"}, {"offset", INT64_MAX}, {"limit", INT64_MAX}}), ""},
      {"CR LF and CR read as LF", args({{"path", "crlf.txt"}}), "a\nb\nc"},
      {"every line separator splits", args({{"path", "separators.txt"}}), "a\nb\nc\nd\ne\nf\n\ng"},
      {"byte-order mark kept", args({{"path", "bom.txt"}}), "\xef\xbb\xbfhi"},
      {"empty file", args({{"path", "empty.txt"}}), ""},
      {"invalid start byte", args({{"path", "bad1.txt"}}),
       "Error reading file: 'utf-8' codec can't decode byte 0xff in position 2: invalid start byte"},
      {"truncated sequence", args({{"path", "bad2.txt"}}),
       "Error reading file: 'utf-8' codec can't decode bytes in position 0-1: unexpected end of data"},
      {"bad continuation after two bytes", args({{"path", "bad3.txt"}}),
       "Error reading file: 'utf-8' codec can't decode bytes in position 0-1: invalid continuation byte"},
      {"bad continuation after one byte", args({{"path", "bad4.txt"}}),
       "Error reading file: 'utf-8' codec can't decode byte 0xe4 in position 1: invalid continuation byte"},
      {"missing", args({{"path", "nope.txt"}}), "Error: File not found: nope.txt"},
      {"missing parent", args({{"path", "no/such/dir.txt"}}), "Error: File not found: no/such/dir.txt"},
      {"directory", args({{"path", "sub"}}), "Error: Not a file: sub"},
      {"tilde is the home directory", args({{"path", "~/home.txt"}}), "at home"},
      {"absolute path", args({{"path", (home.path() / "home.txt").string()}}), "at home"},
      {"dot-dot against the current directory", args({{"path", "sub/../../home.txt"}}), "at home"},
      {"symbolic link is followed", args({{"path", "link.txt"}}), "through a link"},
      {"dangling link", args({{"path", "dangling.txt"}}), "Error: File not found: dangling.txt"},
      {"wrong type in a direct call", args({{"path", 5}}), "Error reading file: path should be string"},
      {"missing path in a direct call", Json::object(), "Error reading file: missing required path"},
      {"empty path is the current directory", args({{"path", ""}}), "Error: Not a file: "},
      {"NUL inside the name", args({{"path", std::string("eight.txt\0/../x", 15)}}), "Error reading file: embedded null byte"},
  };
  // The rows only read, so one set of files serves them all and their order is free.
  for (const auto& c : cases) EXPECT_EQ(call(tool, c.args), c.result) << c.what;
}

TEST_F(FilesystemToolsTest, WriteFileCreatesParentsAndCountsBytes) {
  // Longer than the text that replaces it, so a write that failed to truncate would leave a
  // visible tail.
  put(ws / "existing.txt", "old content that is longer");
  put(ws / "plain", "a file");
  WriteFileTool tool;
  struct WriteCase {
    std::string what;
    Json args;
    std::string result;
    stdfs::path file;  // checked to hold `content` when not empty
    std::string content;
  };
  // Sizes are in bytes: "héllo" has five characters but six bytes. Successes and system errors
  // name the path as the caller gave it, not the resolved one. Errno 21 and 20 are the Linux
  // numbers for "is a directory" and "not a directory".
  const std::vector<WriteCase> cases = {
      {"accented letter takes two bytes", args({{"path", "out.txt"}, {"content", "héllo"}}),
       "Successfully wrote 6 bytes to out.txt", ws / "out.txt", "héllo"},
      {"missing parents are created", args({{"path", "a/b/c.txt"}, {"content", "x\ny\n"}}),
       "Successfully wrote 4 bytes to a/b/c.txt", ws / "a/b/c.txt", "x\ny\n"},
      {"replaces, truncating", args({{"path", "existing.txt"}, {"content", "new"}}),
       "Successfully wrote 3 bytes to existing.txt", ws / "existing.txt", "new"},
      {"empty content", args({{"path", "~/blank.txt"}, {"content", ""}}),
       "Successfully wrote 0 bytes to ~/blank.txt", home.path() / "blank.txt", ""},
      {"line ends are kept as given", args({{"path", "crlf.txt"}, {"content", "a\r\nb"}}),
       "Successfully wrote 4 bytes to crlf.txt", ws / "crlf.txt", "a\r\nb"},
      {"a directory is not a file", args({{"path", "sub"}, {"content", "x"}}),
       "Error writing file: [Errno 21] Is a directory: 'sub'", {}, {}},
      {"a parent that is a file", args({{"path", "plain/inner.txt"}, {"content", "x"}}),
       "Error writing file: [Errno 20] Not a directory: 'plain/inner.txt'", {}, {}},
      {"missing content in a direct call", args({{"path", "never.txt"}}), "Error writing file: missing required content",
       {}, {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(call(tool, c.args), c.result) << c.what;
    // The rows that fail have no file to look at.
    if (!c.file.empty()) {
      EXPECT_EQ(get(c.file), c.content) << c.what;
    }
  }
  // The missing content is noticed before the file is opened, so not even an empty file appears.
  EXPECT_FALSE(stdfs::exists(ws / "never.txt"));
}

TEST_F(FilesystemToolsTest, EditFileReplacesExactText) {
  EditFileTool tool;
  struct EditCase {
    std::string what;
    std::string before;  // file content; "<none>" for no file
    Json args;           // "path" is set to "f.txt" unless given
    std::string result;
    std::string after;
  };
  // Marks rows where the file must keep its bytes; the loop then compares with `before`. This
  // matters for refused edits, since a rewrite would already change the line ends.
  const std::string same = "<unchanged>";
  // Matches are counted without overlap, so "aa" occurs twice in "aaaa". An empty old_text matches
  // before each character and at the end: six times in "héllo", three in "ab", which becomes
  // "-a-b-". Text is matched and written back with CR LF and CR turned into LF, so an edit of one
  // word changes line ends elsewhere in the file too.
  const std::vector<EditCase> cases = {
      {"single occurrence", "one two three", args({{"old_text", "two"}, {"new_text", "2"}}), "Successfully edited f.txt",
       "one 2 three"},
      {"three occurrences need replace_all", "x-x-x", args({{"old_text", "x"}, {"new_text", "y"}}),
       "Warning: old_text appears 3 times. Either provide more context to make it unique, or set replace_all=true to "
       "replace all occurrences.",
       same},
      {"replace_all reports the count", "x-x-x", args({{"old_text", "x"}, {"new_text", "yy"}, {"replace_all", true}}),
       "Successfully edited f.txt: replaced 3 occurrences", "yy-yy-yy"},
      {"replace_all with one occurrence", "a b", args({{"old_text", "a"}, {"new_text", "c"}, {"replace_all", true}}),
       "Successfully edited f.txt", "c b"},
      {"occurrences do not overlap", "aaaa", args({{"old_text", "aa"}, {"new_text", "b"}}),
       "Warning: old_text appears 2 times. Either provide more context to make it unique, or set replace_all=true to "
       "replace all occurrences.",
       same},
      {"not found", "abc", args({{"old_text", "zzz"}, {"new_text", "q"}}),
       "Error: old_text not found in file. Make sure it matches exactly.", same},
      {"empty old_text on an empty file", "", args({{"old_text", ""}, {"new_text", "fresh"}}), "Successfully edited f.txt",
       "fresh"},
      {"empty old_text counts characters plus one", "héllo", args({{"old_text", ""}, {"new_text", "-"}}),
       "Warning: old_text appears 6 times. Either provide more context to make it unique, or set replace_all=true to "
       "replace all occurrences.",
       same},
      {"empty old_text with replace_all", "ab", args({{"old_text", ""}, {"new_text", "-"}, {"replace_all", true}}),
       "Successfully edited f.txt: replaced 3 occurrences", "-a-b-"},
      {"the write normalises every line end", "a\r\nb\rc\r\n", args({{"old_text", "b"}, {"new_text", "B"}}),
       "Successfully edited f.txt", "a\nB\nc\n"},
      {"old_text matches across a normalised line end", "a\r\nb", args({{"old_text", "a\nb"}, {"new_text", "ab"}}),
       "Successfully edited f.txt", "ab"},
      {"missing file", "<none>", args({{"old_text", "a"}, {"new_text", "b"}}), "Error: File not found: f.txt", "<none>"},
      {"directory", "", args({{"path", "sub"}, {"old_text", "a"}, {"new_text", "b"}}),
       "Error editing file: [Errno 21] Is a directory: 'sub'", same},
      {"a device", "", args({{"path", "/dev/zero"}, {"old_text", "a"}, {"new_text", "b"}}),
       "Error editing file: Not a file: /dev/zero", same},
      {"not UTF-8", "ok\xff", args({{"old_text", "ok"}, {"new_text", "b"}}),
       "Error editing file: 'utf-8' codec can't decode byte 0xff in position 2: invalid start byte", same},
      {"wrong type in a direct call", "abc", args({{"old_text", "a"}, {"new_text", "b"}, {"replace_all", "yes"}}),
       "Error editing file: replace_all should be boolean", same},
  };
  // Copied, not referenced, because the path is filled in below and the table is const.
  for (auto c : cases) {
    stdfs::remove(ws / "f.txt");
    if (c.before != "<none>") put(ws / "f.txt", c.before);
    // Rows that name their own path, a directory or a device, still have f.txt beside it, and the
    // check below shows it was left alone. The device has to be refused before reading, as
    // /dev/zero has no end.
    if (!c.args.contains("path")) c.args["path"] = "f.txt";
    EXPECT_EQ(call(tool, c.args), c.result) << c.what;
    const std::string after = stdfs::exists(ws / "f.txt") ? get(ws / "f.txt") : "<none>";
    EXPECT_EQ(after, c.after == same ? c.before : c.after) << c.what;
  }
}

TEST_F(FilesystemToolsTest, ListDirSortsByCodePointAndMarksDirectories) {
  const stdfs::path d = ws / "listing";
  // Chosen to tell code point order from alphabetical order: the dot comes before the capitals,
  // "Z.md" before "b.txt", and "é" after "z".
  for (const char* f : {"b.txt", "A", ".hidden", "é.txt", "z", "Z.md"}) put(d / f, "");
  // "deeper" is missing from the expected entries: the listing goes one level down and no further.
  stdfs::create_directories(d / "sub" / "deeper");
  // The mark follows the link, so a link to a directory is shown as a directory. The broken link
  // below has nothing to follow and is listed as a file.
  stdfs::create_symlink(d / "sub", d / "link_to_sub");
  stdfs::create_symlink(d / "missing", d / "broken");
  stdfs::create_directories(ws / "empty");
  put(ws / "file.txt", "x");

  ListDirTool tool;
  const std::vector<Case> cases = {
      {"entries", args({{"path", "listing"}}),
       "📄 .hidden\n📄 A\n📄 Z.md\n📄 b.txt\n📄 broken\n📁 link_to_sub\n📁 sub\n📄 z\n📄 é.txt"},
      {"empty, named as given", args({{"path", "./empty/"}}), "Directory ./empty/ is empty"},
      {"missing", args({{"path", "nowhere"}}), "Error: Directory not found: nowhere"},
      {"a file", args({{"path", "file.txt"}}), "Error: Not a directory: file.txt"},
      {"tilde", args({{"path", "~"}}), "📁 ws"},
  };
  for (const auto& c : cases) EXPECT_EQ(call(tool, c.args), c.result) << c.what;
}

TEST_F(FilesystemToolsTest, AllowedDirectoryIsCheckedOnResolvedPaths) {
  put(ws / "inside.txt", "in");
  // Its path begins with the same characters as the workspace's, so a comparison of plain text
  // prefixes would let it through.
  put(home.path() / "ws-other" / "x.txt", "sibling");
  put(home.path() / "secret" / "s.txt", "secret");
  // A link inside the workspace that leads out of it; the path as written looks harmless until it
  // is resolved.
  stdfs::create_symlink(home.path() / "secret", ws / "escape");
  const std::string allowed = ws.string();
  // The message repeats the path as the caller wrote it, with the allowed directory in full.
  auto refused = [&](const std::string& given) {
    return "Error: Path " + given + " is outside allowed directory " + allowed;
  };

  ReadFileTool reader(ws);
  // The check works on the path after "..", "~" and links are resolved. In "gone/../escape/s.txt"
  // the first component does not exist, yet the link after it must still be followed, or the path
  // would pass as one inside. A path that stays inside but is missing gets the ordinary not-found
  // answer.
  const std::vector<Case> reads = {
      {"inside", args({{"path", "inside.txt"}}), "in"},
      {"inside through dot-dot", args({{"path", "sub/../inside.txt"}}), "in"},
      {"missing inside is still looked up", args({{"path", "nope.txt"}}), "Error: File not found: nope.txt"},
      {"sibling sharing the name's beginning", args({{"path", (home.path() / "ws-other" / "x.txt").string()}}),
       refused((home.path() / "ws-other" / "x.txt").string())},
      {"relative path leading out", args({{"path", "../ws-other/x.txt"}}), refused("../ws-other/x.txt")},
      {"link leading out", args({{"path", "escape/s.txt"}}), refused("escape/s.txt")},
      {"dot-dot after a missing component, then a link", args({{"path", "gone/../escape/s.txt"}}),
       refused("gone/../escape/s.txt")},
      {"tilde outside", args({{"path", "~/secret/s.txt"}}), refused("~/secret/s.txt")},
  };
  for (const auto& c : reads) EXPECT_EQ(call(reader, c.args), c.result) << c.what;

  WriteFileTool writer(ws);
  EXPECT_EQ(call(writer, args({{"path", "../ws-other/new.txt"}, {"content", "x"}})), refused("../ws-other/new.txt"));
  // The refusal comes before anything is created. The next call shows that missing parents inside
  // the directory are still made.
  EXPECT_FALSE(stdfs::exists(home.path() / "ws-other" / "new.txt"));
  EXPECT_EQ(call(writer, args({{"path", "new/deep.txt"}, {"content", "x"}})), "Successfully wrote 1 bytes to new/deep.txt");

  EditFileTool editor(ws);
  EXPECT_EQ(call(editor, args({{"path", "escape/s.txt"}, {"old_text", "secret"}, {"new_text", "x"}})), refused("escape/s.txt"));
  // The text says "secret" and the edit would have matched, so unchanged content means that the
  // refusal stopped it.
  EXPECT_EQ(get(home.path() / "secret" / "s.txt"), "secret");

  ListDirTool lister(ws);
  EXPECT_EQ(call(lister, args({{"path", ".."}})), refused(".."));
  EXPECT_NE(call(lister, args({{"path", "."}})).find("📄 inside.txt"), std::string::npos);
}

// The confinement of a call is the one its turn tells (the permission mode of the moment); a turn
// that tells none gets the one the tool was installed with.
TEST_F(FilesystemToolsTest, EachCallIsConfinedAsItsTurnSays) {
  put(home.path() / "secret" / "s.txt", "secret");
  const std::string outside = (home.path() / "secret" / "s.txt").string();
  const std::string refused = "Error: Path " + outside + " is outside allowed directory " + ws.string();
  // `installed` is the tool's own setting, `told` what the turn says, if it says anything, and
  // `confined` the outcome.
  struct Row {
    bool installed;
    std::optional<bool> told;
    bool confined;
  };
  // The turn wins in both directions: {true, false, false} is a confined tool set free for one
  // call, {false, true, true} the reverse. With nullopt the installed value decides.
  const Row rows[] = {{false, std::nullopt, false}, {true, std::nullopt, true}, {false, true, true},
                      {true, false, false},         {true, true, true},         {false, false, false}};
  for (const Row& row : rows) {
    // Printed when a row fails; -1 stands for a turn that tells nothing.
    SCOPED_TRACE(::testing::Message() << "installed " << row.installed << ", told " << (row.told ? *row.told : -1));
    TurnContext turn;
    turn.restrict_to_workspace = row.told;
    ReadFileTool reader(ws, row.installed);
    EXPECT_EQ(run_sync(reader.execute(args({{"path", outside}}), turn)), row.confined ? refused : "secret");
    WriteFileTool writer(ws, row.installed);
    const auto planted = home.path() / "secret" / "planted.txt";
    const std::string wrote = run_sync(writer.execute(args({{"path", planted.string()}, {"content", "x"}}), turn));
    // Looks at the disk rather than the text; the tool's answer is printed if the check fails.
    EXPECT_EQ(stdfs::exists(planted), !row.confined) << wrote;
    // Otherwise a file written in one row would still exist in the next and make a refused write
    // look like a success.
    stdfs::remove(planted);
  }
}

TEST_F(FilesystemToolsTest, AccessDeniedByTheSystemIsARefusal) {
  // Root may read the file in spite of its mode, so the refusal could not be provoked.
  if (::geteuid() == 0) GTEST_SKIP() << "root is never denied access";
  put(ws / "locked.txt", "x");
  ::chmod((ws / "locked.txt").c_str(), 0);
  ReadFileTool tool;
  // Starts with "Error: " and not "Error reading file: " like other failed reads, so a denied
  // access can be told apart.
  EXPECT_EQ(call(tool, args({{"path", "locked.txt"}})), "Error: [Errno 13] Permission denied: 'locked.txt'");
}

TEST_F(FilesystemToolsTest, FifoWithoutPeerNeverBlocks) {
  // A plain open of a FIFO waits for the other end, and there is none here. A tool that opened it
  // that way would hang the test.
  ASSERT_EQ(::mkfifo((ws / "pipe").c_str(), 0600), 0);
  ReadFileTool reader;
  EXPECT_EQ(call(reader, args({{"path", "pipe"}})), "Error: Not a file: pipe");
  WriteFileTool writer;
  // Errno 6 is what a non-blocking open for writing gives on a FIFO that nobody reads. The reader
  // and the editor turn the path down as not being a file.
  EXPECT_EQ(call(writer, args({{"path", "pipe"}, {"content", "x"}})), "Error writing file: [Errno 6] No such device or address: 'pipe'");
  EditFileTool editor;
  EXPECT_EQ(call(editor, args({{"path", "pipe"}, {"old_text", "a"}, {"new_text", "b"}})), "Error editing file: Not a file: pipe");
}

// run_python may chdir at any moment: where a relative path lands must not change with it.
TEST_F(FilesystemToolsTest, RelativePathsCountFromTheStartDirectoryWhateverTheCurrentOne) {
  // The same name exists in both directories with different content, so the text read tells which
  // one was used.
  put(ws / "notes.txt", "from the start directory");
  put(elsewhere / "notes.txt", "from the current directory");
  ReadFileTool reader;
  WriteFileTool writer;
  ListDirTool lister;
  EXPECT_EQ(call(reader, args({{"path", "notes.txt"}})), "from the start directory");
  EXPECT_EQ(call(writer, args({{"path", "made/new.txt"}, {"content", "x"}})),
            "Successfully wrote 1 bytes to made/new.txt");
  EXPECT_TRUE(stdfs::exists(ws / "made" / "new.txt"));
  // The parent directory is looked for as well, since creating parents is a separate step that
  // could go to the wrong place.
  EXPECT_FALSE(stdfs::exists(elsewhere / "made"));
  // Moves the process once more, after the tools were built and used, to show that they do not
  // pick up the current directory on the way.
  tavrel::testing::ScopedCwd moved_again("/");
  EXPECT_NE(call(lister, args({{"path", "."}})).find("📁 made"), std::string::npos);
  // Neither "sub/x" nor a link is there to find; resolving a path does not need the file to exist.
  EXPECT_EQ(resolve_path("sub/x"), ws / "sub" / "x");
}

TEST_F(FilesystemToolsTest, SymlinkCycleIsAnErrorNotAHang) {
  // The first link points at a name that does not exist yet, which is allowed; the second closes
  // the circle.
  stdfs::create_symlink(ws / "loop_b", ws / "loop_a");
  stdfs::create_symlink(ws / "loop_a", ws / "loop_b");
  ReadFileTool tool;
  const std::string result = call(tool, args({{"path", "loop_a/x"}}));
  // The message gives the absolute path with the rest that could not be reached, "/x", still
  // attached.
  EXPECT_EQ(result, "Error reading file: Symlink loop from '" + (ws / "loop_a").string() + "/x'");
}

TEST_F(FilesystemToolsTest, ThroughTheRegistryUndeclaredMembersAreIgnoredAndSchemasHoldDefaults) {
  put(ws / "f.txt", "a\nb\nc");
  agent::tools::ToolRegistry reg;
  reg.register_tool(std::make_shared<ReadFileTool>());
  reg.register_tool(std::make_shared<WriteFileTool>());
  reg.register_tool(std::make_shared<EditFileTool>());
  reg.register_tool(std::make_shared<ListDirTool>());
  // The registry drops "encoding", which the tool does not declare, and the call goes ahead with
  // limit 2.
  EXPECT_EQ(run_sync(reg.execute("read_file", args({{"path", "f.txt"}, {"limit", 2}, {"encoding", "latin-1"}}))), "a\nb");
  // The string "2" is refused and not converted. The wording is the registry's, so the tool itself
  // was not run; compare "Error reading file: path should be string" from a direct call.
  EXPECT_EQ(run_sync(reg.execute("read_file", args({{"path", "f.txt"}, {"limit", "2"}}))),
            "Error: Invalid parameters for tool 'read_file': limit should be integer");

  // The definitions come in the order of registration, which the indexes below rely on.
  const Json defs = reg.get_definitions();
  ASSERT_EQ(defs.size(), 4u);
  EXPECT_EQ(defs[0]["function"]["description"], "Read the contents of a file at the given path.");
  EXPECT_EQ(defs[0]["function"]["parameters"]["properties"]["offset"]["default"], 0);
  EXPECT_EQ(defs[0]["function"]["parameters"]["properties"]["limit"]["default"], 1000);
  // Offset and limit have defaults and are therefore not required. The same goes for replace_all
  // below.
  EXPECT_EQ(defs[0]["function"]["parameters"]["required"], Json::array({"path"}));
  EXPECT_EQ(defs[1]["function"]["description"], "Write content to a file at the given path. Creates parent directories if needed.");
  EXPECT_EQ(defs[1]["function"]["parameters"]["required"], Json::array({"path", "content"}));
  EXPECT_EQ(defs[2]["function"]["description"],
            "Edit a file by replacing old_text with new_text. The old_text must exist exactly in the file.");
  EXPECT_EQ(defs[2]["function"]["parameters"]["properties"]["replace_all"]["default"], false);
  EXPECT_EQ(defs[2]["function"]["parameters"]["required"], Json::array({"path", "old_text", "new_text"}));
  EXPECT_EQ(defs[3]["function"]["description"], "List the contents of a directory.");
  EXPECT_EQ(defs[3]["function"]["parameters"]["properties"]["path"]["description"], "The directory path to list");
}
