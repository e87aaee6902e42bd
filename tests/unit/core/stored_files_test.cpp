// Files tavrel keeps under ~/.tavrel: what reading refuses without waiting, the owner-only modes the
// writers give, the leftovers of interrupted writes, and relative paths that ignore chdir.

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/time.h>
#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>

#include "support/temp_home.hpp"
#include "tavrel/core/fs.hpp"
#include "tavrel/core/log.hpp"

using namespace tavrel;
using tavrel::testing::FifoGuard;
using tavrel::testing::TempHome;
namespace stdfs = std::filesystem;

// Every umask() call in this program comes here first, so the tests can tell whether tavrel makes any.
std::atomic<int> umask_calls{0};
extern "C" mode_t umask(mode_t mask) noexcept {
  ++umask_calls;
  return static_cast<mode_t>(::syscall(SYS_umask, mask));
}

namespace {

// lstat describes a link itself rather than its target. The struct starts zeroed, so a missing
// path reads as mode 0 and fails the comparisons below.
unsigned mode_of(const stdfs::path& p) {
  struct stat st {};
  ::lstat(p.c_str(), &st);
  return st.st_mode & 0777;
}

// Fixes the process's umask for a scope, so default modes are known (and has tavrel read it again,
// as it does once at start).
class ScopedUmask {
 public:
  explicit ScopedUmask(mode_t mask) : old_(::umask(mask)) { fs::capture_umask(); }
  ~ScopedUmask() {
    ::umask(old_);
    fs::capture_umask();
  }

 private:
  mode_t old_;
};

// Moves both the access and the modification time back, in whole seconds. lutimes changes a link
// itself, not the file it points to.
void age(const stdfs::path& p, std::chrono::minutes by) {
  const auto when = std::chrono::system_clock::now() - by;
  const timeval tv{std::chrono::system_clock::to_time_t(when), 0};
  const timeval times[2] = {tv, tv};
  ::lutimes(p.c_str(), times);
}

}  // namespace

TEST(StoredFiles, AnythingButARegularFileIsRefusedWithoutWaiting) {
  TempHome home;
  const stdfs::path dir = home.path();
  fs::write_file_atomic(dir / "real.json", "{}");
  stdfs::create_symlink(dir / "real.json", dir / "link.json");
  // Each link points to the other, so following either one never ends. A link can be created
  // before its target exists, which is what makes this order possible.
  stdfs::create_symlink(dir / "loop_b", dir / "loop_a");
  stdfs::create_symlink(dir / "loop_a", dir / "loop_b");
  stdfs::create_directories(dir / "a_dir");

  struct Case {
    const char* what;
    stdfs::path path;
    fs::Follow follow;
    std::optional<std::string> content;  // nullopt: must throw
  };
  const std::vector<Case> cases = {
      {"regular file", dir / "real.json", fs::Follow::no_links, "{}"},
      {"link to a regular file, followed", dir / "link.json", fs::Follow::links, "{}"},
      {"link refused where only tavrel writes", dir / "link.json", fs::Follow::no_links, std::nullopt},
      {"link loop", dir / "loop_a", fs::Follow::links, std::nullopt},
      {"directory", dir / "a_dir", fs::Follow::links, std::nullopt},
      {"device", "/dev/null", fs::Follow::links, std::nullopt},
  };
  for (const auto& c : cases) {
    if (c.content) {
      EXPECT_EQ(fs::read_file(c.path, c.follow), c.content) << c.what;
      // The same expected text serves both readers because "{}" has no line break and is shorter
      // than the bound of 100.
      EXPECT_EQ(fs::read_first_line(c.path, 100, c.follow), c.content) << c.what;
    } else {
      EXPECT_ANY_THROW(fs::read_file(c.path, c.follow)) << c.what;
      EXPECT_ANY_THROW(fs::read_first_line(c.path, 100, c.follow)) << c.what;
    }
  }
  // A missing file is an ordinary empty result, unlike the kinds above, which throw. Callers can
  // thus tell "not there yet" from "there but unusable".
  EXPECT_FALSE(fs::read_file(dir / "missing.json").has_value());
  // The entry counts even though following it leads nowhere, so the check must look at the link
  // itself.
  EXPECT_TRUE(fs::entry_exists(dir / "loop_a"));
  EXPECT_FALSE(fs::entry_exists(dir / "missing.json"));

  // A FIFO: reading, and appending (an archive day file), both refuse at once.
  FifoGuard fifo(dir / "fifo.jsonl");
  try {
    fs::read_file(dir / "fifo.jsonl");
    ADD_FAILURE() << "read a FIFO";
  } catch (const std::runtime_error& e) {
    // The whole message is compared, including the path, so a change of wording in read_file has
    // to be made here too.
    EXPECT_STREQ(e.what(), ("not a regular file: " + (dir / "fifo.jsonl").string()).c_str());
  }
  EXPECT_ANY_THROW(fs::append_file(dir / "fifo.jsonl", "{}\n"));
  // Checked after both the read and the append, so waiting in either one would show.
  EXPECT_FALSE(fifo.fired()) << "waited on the FIFO";
}

TEST(StoredFiles, FirstLineStopsAtTheLineOrTheBound) {
  TempHome home;
  const stdfs::path f = home.path() / "s.jsonl";
  fs::write_file_atomic(f, "{\"_type\": \"metadata\"}\n{\"role\": \"user\"}\n");
  // The line break is not part of the result, and the second line is not returned.
  EXPECT_EQ(fs::read_first_line(f, 1 << 20), "{\"_type\": \"metadata\"}");
  // The bound counts bytes: the first five are the brace, the quote, the underscore, t and y.
  EXPECT_EQ(fs::read_first_line(f, 5), "{\"_ty");
  fs::write_file_atomic(f, "");
  // An existing empty file gives an empty string, not the empty optional that stands for a missing
  // one.
  EXPECT_EQ(fs::read_first_line(f, 10), "");
}

TEST(StoredFiles, EverythingWrittenInTheDataDirectoryIsOwnerOnly) {
  TempHome home;
  // With mask 022, default modes would come out as 0644 for files and 0755 for directories. The
  // 0600 and 0700 expected below therefore have to come from the writers, not from the
  // environment.
  ScopedUmask mask(022);
  const stdfs::path data = fs::data_dir();

  // The call creates several levels at once, and each one must be private, not just the last.
  fs::ensure_dir(data / "sessions" / "history" / "main_desktop");
  const stdfs::path history = data / "sessions" / "history";
  for (const auto& d : {data, data / "sessions", history, history / "main_desktop"}) EXPECT_EQ(mode_of(d), 0700u) << d;

  // New files, whatever the access asked for; an existing file loses group and other bits but keeps
  // its owner's (an executable stays one).
  fs::write_file_atomic(data / "sessions" / "main_desktop.jsonl", "{}\n", fs::Access::keep, false);
  EXPECT_EQ(mode_of(data / "sessions" / "main_desktop.jsonl"), 0600u);
  ::chmod((data / "sessions" / "main_desktop.jsonl").c_str(), 0644);
  // Replacing keeps only the owner's bits of the old mode: 0644 becomes 0600 here, and 0755
  // becomes 0700 for the script below.
  fs::write_file_atomic(data / "sessions" / "main_desktop.jsonl", "{}\n");
  EXPECT_EQ(mode_of(data / "sessions" / "main_desktop.jsonl"), 0600u);
  fs::write_file_atomic(data / "tool.sh", "#!/bin/sh\n");
  ::chmod((data / "tool.sh").c_str(), 0755);
  fs::write_file_atomic(data / "tool.sh", "#!/bin/sh\n");
  EXPECT_EQ(mode_of(data / "tool.sh"), 0700u);

  const stdfs::path day = data / "sessions" / "history" / "main_desktop" / "2024-01-01.jsonl";
  fs::append_file(day, "{}\n");
  EXPECT_EQ(mode_of(day), 0600u);
  ::chmod(day.c_str(), 0644);
  // Appending must tighten a file that was opened up since, while leaving the earlier line in
  // place.
  fs::append_file(day, "{}\n");
  EXPECT_EQ(mode_of(day), 0600u);
  EXPECT_EQ(*fs::read_file(day), "{}\n{}\n");

  // Outside the data directory the usual modes stay.
  fs::ensure_dir(home.path() / "work" / "out");
  // 0777 without the bits of 022 is 0755, and 0666 without them is 0644, the modes expected for
  // the files below.
  EXPECT_EQ(mode_of(home.path() / "work" / "out"), 0755u);
  fs::write_file_atomic(home.path() / "work" / "report.txt", "x");
  EXPECT_EQ(mode_of(home.path() / "work" / "report.txt"), 0644u);
  fs::append_file(home.path() / "work" / "log.txt", "x");
  EXPECT_EQ(mode_of(home.path() / "work" / "log.txt"), 0644u);
}

TEST(StoredFiles, NewFilesFollowTheUmaskReadAtStartWithoutTouchingIt) {
  TempHome home;
  const stdfs::path work = fs::ensure_dir(home.path() / "work");
  for (const mode_t mask : {mode_t{077}, mode_t{022}, mode_t{027}}) {
    ScopedUmask scoped(mask);
    EXPECT_EQ(fs::process_umask(), mask);
    fs::write_file_atomic(work / "report.txt", "x");
    EXPECT_EQ(mode_of(work / "report.txt"), 0666u & ~mask) << std::oct << mask;
    stdfs::remove(work / "report.txt");
  }

  // Writing never asks umask() (which sets the mask: a file another thread created in that moment
  // would be 0666).
  ScopedUmask scoped(022);
  const int before = umask_calls.load();
  for (int i = 0; i < 3; ++i) fs::write_file_atomic(work / "often.txt", "x");
  fs::append_file(work / "log.txt", "x");
  EXPECT_EQ(umask_calls.load(), before);
  EXPECT_EQ(mode_of(work / "often.txt"), 0644u);
}

TEST(StoredFiles, AnOpenDataDirectoryIsClosedOnceWithOneLogLine) {
  TempHome home;
  const stdfs::path data = fs::data_dir();
  stdfs::create_directories(data);
  ::chmod(data.c_str(), 0755);
  {
    // The capture must exist before the first call, or its log line would be missed.
    log::Capture logs;
    fs::secure_data_dir();
    EXPECT_EQ(mode_of(data), 0700u);
    // By now the mode is already 0700, so this call has nothing to change and must not log again.
    fs::secure_data_dir();
    ASSERT_EQ(logs.lines().size(), 1u);
    EXPECT_TRUE(logs.contains("made it private (700)"));
  }
}

TEST(StoredFiles, StaleLeftoversOfInterruptedWritesAreRemovedOnTheNextWrite) {
  TempHome home;
  const stdfs::path dir = fs::ensure_dir(fs::data_dir() / "cron");
  // `age` is how far back the file's times are set, and `stays` is whether it must survive the
  // write below.
  struct Entry {
    const char* name;
    std::chrono::minutes age;
    bool stays;
  };
  // Both the name and the age must fit before a file is removed. The name needs a leading dot, the
  // target's name, ".tmp" and six letters or digits. Of those with a fitting name, one 11 minutes
  // old goes and one 1 minute old stays, so a write still in progress keeps its file.
  const std::vector<Entry> entries = {
      {".jobs.json.tmpAb12Cd", std::chrono::minutes(60), false},       // a crash long ago
      {".other.json.tmpZZ9zz9", std::chrono::minutes(11), false},      // any target of ours
      {".jobs.json.tmpQw34Er", std::chrono::minutes(1), true},         // a writer at work right now
      {"jobs.json.tmpAb12Cd", std::chrono::minutes(60), true},         // not our naming: no dot
      {".jobs.json.tmpAb12", std::chrono::minutes(60), true},          // not our naming: short
      {".jobs.json.tmp-b12Cd", std::chrono::minutes(60), true},        // not mkstemp's letters
      {".notes.txt", std::chrono::minutes(60), true},
  };
  for (const auto& e : entries) {
    // Appending creates the file under exactly this name; write_file_atomic would run the removal
    // under test while the entries are still being set up.
    fs::append_file(dir / e.name, "partial");
    // Has to follow the append, since writing sets the modification time to now.
    age(dir / e.name, e.age);
  }
  // Writing jobs.json also clears the leftover of other.json, so the removal covers the directory
  // rather than just this target.
  fs::write_file_atomic(dir / "jobs.json", "{}");
  for (const auto& e : entries) EXPECT_EQ(stdfs::exists(dir / e.name), e.stays) << e.name;
  EXPECT_EQ(*fs::read_file(dir / "jobs.json"), "{}");
}

TEST(StoredFiles, RelativePathsCountFromTheStartDirectory) {
  TempHome home;
  stdfs::create_directories(home.path() / "started" / "sub");
  stdfs::create_directories(home.path() / "moved");
  tavrel::testing::ScopedStartDir start(home.path() / "started");
  // The process really stands in "moved" while the start directory is "started", so a path
  // resolved against the wrong one ends up in a visibly different place.
  tavrel::testing::ScopedCwd cwd(home.path() / "moved");

  EXPECT_EQ(fs::absolute("sub/f.txt"), home.path() / "started" / "sub" / "f.txt");
  EXPECT_EQ(fs::absolute("/abs/f.txt"), stdfs::path("/abs/f.txt"));
  // An explicit base takes the place of the start directory.
  EXPECT_EQ(fs::absolute("f.txt", "/base"), stdfs::path("/base/f.txt"));
  fs::write_file_atomic("sub/f.txt", "here");
  fs::append_file("sub/g.txt", "too");
  // The returned path is the absolute one, so it stays valid whatever the current directory
  // becomes.
  EXPECT_EQ(fs::ensure_dir("new/dir"), home.path() / "started" / "new" / "dir");
  EXPECT_EQ(*fs::read_file("sub/f.txt"), "here");
  EXPECT_TRUE(stdfs::exists(home.path() / "started" / "sub" / "g.txt"));
  // Catches a writer that resolved its path, or placed a temporary file, in the current directory.
  EXPECT_TRUE(stdfs::is_empty(home.path() / "moved"));
}

TEST(StoredFiles, ALockFileIsHeldByOneOwnerAtATime) {
  TempHome home;
  const stdfs::path path = fs::ensure_dir(fs::data_dir()) / "gateway.lock";
  {
    auto first = fs::FileLock::try_acquire(path);
    ASSERT_TRUE(first.has_value());
    EXPECT_EQ(mode_of(path), 0600u);
    EXPECT_EQ(*fs::read_file(path), std::to_string(::getpid()) + "\n");
    long holder = -1;
    EXPECT_FALSE(fs::FileLock::try_acquire(path, &holder).has_value());
    EXPECT_EQ(holder, ::getpid());
    // Moving the lock keeps it held.
    fs::FileLock moved = std::move(*first);
    EXPECT_FALSE(fs::FileLock::try_acquire(path).has_value());
  }
  // Released with its owner; the stale id left in the file does not matter.
  EXPECT_TRUE(fs::FileLock::try_acquire(path).has_value());
}
