// Unpacking: entries land below the target, and an archive past its bounds (an archive bomb, too many
// entries) is refused with what it wrote taken back out.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>

#include "support/temp_home.hpp"
#include "tavrel/core/archive.hpp"
#include "tavrel/core/log.hpp"

using namespace tavrel;
using tavrel::testing::TempHome;
namespace stdfs = std::filesystem;

namespace {

// Runs a shell command line (archives are made with the system's tar); the test fails when it does.
void sh(const std::string& command) { ASSERT_EQ(std::system(command.c_str()), 0) << command; }

std::string quoted(const stdfs::path& p) { return "'" + p.string() + "'"; }

std::vector<std::string> names_below(const stdfs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : stdfs::recursive_directory_iterator(dir)) out.push_back(stdfs::relative(e.path(), dir).string());
  std::sort(out.begin(), out.end());
  return out;
}

// home/src holds what goes into archives; home/out is where they are unpacked.
class ArchiveTest : public ::testing::Test {
 protected:
  void SetUp() override {
    src = home.path() / "src";
    out = home.path() / "out";
    stdfs::create_directories(src);
  }
  // A tar.gz of `entries` (names below src), made with the system's tar.
  stdfs::path pack(const std::string& name, const std::string& entries) {
    const stdfs::path archive = home.path() / name;
    sh("tar -czf " + quoted(archive) + " -C " + quoted(src) + " " + entries);
    return archive;
  }

  TempHome home;
  stdfs::path src, out;
};

}  // namespace

TEST_F(ArchiveTest, UnpacksBelowTheTargetKeepingModes) {
  stdfs::create_directories(src / "model" / "am");
  std::ofstream(src / "model" / "am" / "final.mdl") << "weights";
  std::ofstream(src / "model" / "run.sh") << "#!/bin/sh\n";
  stdfs::permissions(src / "model" / "run.sh", stdfs::perms::owner_all);
  const stdfs::path archive = pack("model.tar.gz", "model");
  extract_archive(archive, out);
  EXPECT_EQ(names_below(out), (std::vector<std::string>{"model", "model/am", "model/am/final.mdl", "model/run.sh"}));
  EXPECT_TRUE((stdfs::status(out / "model" / "run.sh").permissions() & stdfs::perms::owner_exec) != stdfs::perms::none);
}

TEST_F(ArchiveTest, ArchivesPastTheirBoundsAreRefusedAndTakenBackOut) {
  // 8 MiB of zeros pack into a few KB: a small archive bomb.
  sh("head -c 8388608 /dev/zero > " + quoted(src / "zeros.bin"));
  std::ofstream(src / "small.txt") << "hello";
  const stdfs::path bomb = pack("bomb.tar.gz", "small.txt zeros.bin");
  stdfs::create_directories(src / "many");
  for (int i = 0; i < 30; ++i) std::ofstream(src / "many" / ("f" + std::to_string(i))) << i;
  const stdfs::path many = pack("many.tar.gz", "many");

  ExtractLimits by_size;
  by_size.max_total_bytes = 1 << 20;
  ExtractLimits by_ratio;  // the defaults' rule, with a floor small enough for the test
  by_ratio.ratio_floor = 1 << 20;
  ExtractLimits by_count;
  by_count.max_entries = 10;
  struct Case {
    const char* what;
    stdfs::path archive;
    ExtractLimits limits;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"total size", bomb, by_size, "Archive bomb.tar.gz unpacks to more than 1048576 bytes; refused"},
      {"expansion ratio", bomb, by_ratio, "Archive bomb.tar.gz unpacks to more than "},
      {"a bound around the expected size", bomb, ExtractLimits::around(1 << 20, 4),
       "Archive bomb.tar.gz unpacks to more than 4194304 bytes; refused"},
      {"entry count", many, by_count, "Archive many.tar.gz holds more than 10 entries; refused"},
  };
  for (const auto& c : cases) {
    // Into a fresh target: it goes entirely.
    try {
      extract_archive(c.archive, out / "fresh", c.limits);
      ADD_FAILURE() << c.what << ": not refused";
    } catch (const ArchiveError& e) {
      EXPECT_TRUE(std::string(e.what()).starts_with(c.error)) << c.what << ": " << e.what();
    }
    EXPECT_FALSE(stdfs::exists(out / "fresh")) << c.what;

    // Into a target that holds files already: those stay, everything unpacked goes.
    stdfs::create_directories(out / "kept" / "many");
    std::ofstream(out / "kept" / "mine.txt") << "mine";
    std::ofstream(out / "kept" / "many" / "old") << "old";
    EXPECT_THROW(extract_archive(c.archive, out / "kept", c.limits), ArchiveError) << c.what;
    EXPECT_EQ(names_below(out / "kept"), (std::vector<std::string>{"many", "many/old", "mine.txt"})) << c.what;
    stdfs::remove_all(out);
  }

  // Within its bounds the same archive unpacks.
  extract_archive(bomb, out, ExtractLimits::around(8 << 20, 2));
  EXPECT_EQ(stdfs::file_size(out / "zeros.bin"), 8u << 20);
}

// Symbolic links that point outside are left out with a warning; the rest of the archive unpacks.
TEST_F(ArchiveTest, LinksPointingOutsideAreDropped) {
  stdfs::create_directories(src / "res" / "am");
  stdfs::create_directories(src / "res" / "d1" / "d2");
  stdfs::create_directories(src / "other");
  std::ofstream(src / "res" / "am" / "final.mdl") << "weights";
  std::ofstream(src / "other" / "x") << "x";
  struct Link {
    const char* name;
    const char* to;
    bool kept;                  // within the target
    bool kept_within_top_dir;   // within its own top directory (a downloaded resource)
  };
  const std::vector<Link> links = {
      {"res/model", "am/final.mdl", true, true},
      {"res/am/self", "../am", true, true},
      {"res/absolute", "/etc/passwd", false, false},
      {"res/climbs", "../../outside", false, false},
      {"res/sibling", "../other/x", true, false},
      {"res/sub", "d1/d2", true, true},
      // Inside when read as text, but d1/up is itself a link to the target's top: on disk this
      // leads out of the target. (Within its top directory d1/up goes, and this then stays inside.)
      {"res/d1/up", "../..", true, false},
      {"res/through", "d1/up/../escaped", false, true},
      {"res/d1/d2/deep", "../../../other", true, false},
  };
  for (const auto& l : links) stdfs::create_symlink(l.to, src / l.name);
  // A hard link to a link moves it: "deep" at the top climbs out.
  sh("ln -P " + quoted(src / "res" / "d1" / "d2" / "deep") + " " + quoted(src / "hard"));
  const stdfs::path archive = pack("links.tar.gz", "res other hard");

  for (const bool within_top : {false, true}) {
    log::Capture logs;
    ExtractLimits limits;
    limits.outside_links = within_top ? ExtractLimits::OutsideLinks::drop_outside_top_dir
                                      : ExtractLimits::OutsideLinks::drop_outside_target;
    const auto dropped = extract_archive(archive, out, limits);
    std::vector<std::string> dropped_names;
    for (const auto& d : dropped) dropped_names.push_back(d.name);
    for (const auto& l : links) {
      const bool kept = within_top ? l.kept_within_top_dir : l.kept;
      EXPECT_EQ(stdfs::is_symlink(stdfs::symlink_status(out / l.name)), kept) << l.name << " within_top=" << within_top;
      EXPECT_EQ(std::count(dropped_names.begin(), dropped_names.end(), l.name), kept ? 0 : 1) << l.name;
      if (!kept) EXPECT_TRUE(logs.contains(std::string("Dropped symbolic link ") + l.name + " -> " + l.to)) << l.name;
    }
    EXPECT_FALSE(stdfs::exists(stdfs::symlink_status(out / "hard"))) << within_top;
    EXPECT_EQ(stdfs::read_symlink(out / "res" / "model"), "am/final.mdl");
    EXPECT_EQ(std::count(dropped_names.begin(), dropped_names.end(), "hard"), 1);
    EXPECT_TRUE(stdfs::is_regular_file(out / "res" / "am" / "final.mdl"));
    EXPECT_TRUE(stdfs::is_regular_file(out / "other" / "x"));
    // Whatever is kept resolves inside.
    const stdfs::path root = stdfs::canonical(out);
    for (const auto& e : stdfs::recursive_directory_iterator(out)) {
      if (!e.is_symlink()) continue;
      const auto resolved = stdfs::weakly_canonical(e.path()).string();
      EXPECT_TRUE(resolved == root.string() || resolved.starts_with(root.string() + "/"))
          << e.path() << " -> " << resolved;
    }
    stdfs::remove_all(out);
  }

  const stdfs::path archive_with_link_out = home.path() / "link-out.tar";
  sh("tar -cf " + quoted(archive_with_link_out) + " -C " + quoted(src) + " res/absolute");

  // An entry below a link that is left out is refused with the whole archive, as an entry through
  // any link is.
  stdfs::remove_all(src);
  stdfs::create_directories(src / "res");
  stdfs::create_symlink("/tmp", src / "res" / "out");
  const stdfs::path through = home.path() / "through.tar";
  // The link first, then a file below the same name (appended from another tree).
  stdfs::create_directories(src / "x" / "res" / "out");
  std::ofstream(src / "x" / "res" / "out" / "f") << "x";
  sh("tar -cf " + quoted(through) + " -C " + quoted(src) + " res/out && tar -rf " + quoted(through) + " -C " +
     quoted(src / "x") + " res/out/f");
  ExtractLimits dropping;
  dropping.outside_links = ExtractLimits::OutsideLinks::drop_outside_target;
  EXPECT_THROW(extract_archive(through, out, dropping), ArchiveError);
  EXPECT_FALSE(stdfs::exists(out));

  // Kept as they are unless asked (callers that refuse every link check the tree themselves).
  extract_archive(archive_with_link_out, out);
  EXPECT_EQ(stdfs::read_symlink(out / "res" / "absolute"), "/etc/passwd");
}
