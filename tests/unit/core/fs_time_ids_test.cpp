// Files, time stamps and ids.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <regex>
#include <set>

#include "support/temp_home.hpp"
#include "tavrel/core/fs.hpp"
#include "tavrel/core/ids.hpp"
#include "tavrel/core/time.hpp"

using namespace tavrel;
using tavrel::testing::ScopedEnv;
using tavrel::testing::TempHome;

namespace {
// The struct is zeroed first, so a path that stat cannot read comes out as mode 0, which matches
// none of the modes expected here. The mask drops the file type and the setuid, setgid and sticky
// bits, leaving just the nine permission bits.
unsigned mode_of(const std::filesystem::path& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  return st.st_mode & 0777;
}
}  // namespace

TEST(Fs, AtomicWriteReplacesWholeFileAndKeepsOrSetsMode) {
  TempHome home;
  auto path = home.path() / "file.json";
  fs::write_file_atomic(path, "first", fs::Access::owner_only);
  EXPECT_EQ(mode_of(path), 0600u);
  fs::write_file_atomic(path, "second");  // keep: stays owner-only
  EXPECT_EQ(*fs::read_file(path), "second");
  EXPECT_EQ(mode_of(path), 0600u);
  ::chmod(path.c_str(), 0644);
  // The chmod above has widened an existing file, so owner_only must narrow it on replacement as
  // well as on creation.
  fs::write_file_atomic(path, "third", fs::Access::owner_only);
  EXPECT_EQ(mode_of(path), 0600u);
  // No temporary files are left behind.
  int entries = 0;
  // Counts whatever is in the directory, so file.json must be the one entry left after three
  // writes.
  for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator(home.path())) ++entries;
  EXPECT_EQ(entries, 1);
}

TEST(Fs, ReadMissingFileAndExpandUser) {
  TempHome home;
  EXPECT_FALSE(fs::read_file(home.path() / "missing").has_value());
  // HOME must already point at the temporary directory here. The tilde counts only at the start of
  // the path: "/abs/~x" below comes back unchanged.
  EXPECT_EQ(fs::expand_user("~"), home.path());
  EXPECT_EQ(fs::expand_user("~/a/b"), home.path() / "a" / "b");
  EXPECT_EQ(fs::expand_user("/abs/~x"), std::filesystem::path("/abs/~x"));
  // A missing parent directory is an error for the writer, which does not create it.
  EXPECT_THROW(fs::write_file_atomic(home.path() / "no-dir" / "f", "x"), std::system_error);
}

TEST(Fs, MoveAsideKeepsTheUnreadableFile) {
  TempHome home;
  auto path = home.path() / "jobs.json";
  fs::write_file_atomic(path, "{broken");
  // The returned path is the one place the old bytes can still be found, so the test reads them
  // back through it.
  auto aside = fs::move_aside_corrupt(path);
  EXPECT_FALSE(std::filesystem::exists(path));
  EXPECT_EQ(*fs::read_file(aside), "{broken");
  EXPECT_TRUE(aside.filename().string().starts_with("jobs.json.corrupt-"));
}

TEST(Time, IsoFormsAndParsing) {
  ScopedEnv tz("TZ", "UTC");
  // The C library keeps its zone settings until tzset reads TZ again. Epoch second 1700000000 is
  // 22:13:20 only in UTC, so the zone must be fixed before the first conversion.
  tzset();
  using namespace std::chrono;
  auto tp = time::SysClock::time_point(seconds(1700000000));
  EXPECT_EQ(time::to_iso(tp), "2023-11-14T22:13:20");  // no fraction when it is zero
  EXPECT_EQ(time::to_iso(tp + microseconds(5)), "2023-11-14T22:13:20.000005");
  EXPECT_EQ(time::to_date(tp), "2023-11-14");
  EXPECT_EQ(time::epoch_ms(tp + milliseconds(123)), 1700000000123);

  // An empty ms means the text must be refused. Dropping the seconds takes 20 s off 1700000000,
  // giving 1699999980; a bare date means midnight, 80000 s earlier, giving 1699920000. With +01:00
  // the hour is subtracted, so 23:13:20 lands on the same instant as 22:13:20Z.
  struct Case {
    const char* text;
    std::optional<int64_t> ms;
  } cases[] = {
      {"2023-11-14T22:13:20", 1700000000000},
      {"2023-11-14 22:13:20.5", 1700000000500},
      {"2023-11-14T22:13", 1699999980000},
      {"2023-11-14", 1699920000000},
      {"2023-11-14T23:13:20+01:00", 1700000000000},
      {"2023-11-14T22:13:20Z", 1700000000000},
      {"2023-13-01", std::nullopt},
      {"yesterday", std::nullopt},
      {"2023-11-14T22:13:20.1234567", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    auto parsed = time::parse_iso(c.text);
    // ASSERT leaves the test on a mismatch, so *c.ms below is not read when it is empty.
    ASSERT_EQ(parsed.has_value(), c.ms.has_value()) << c.text;
    if (parsed) {
      EXPECT_EQ(time::epoch_ms(*parsed), *c.ms) << c.text;
    }
  }
}

TEST(Ids, ShortIdsAreEightHexDigitsOfAVersion4Uuid) {
  const std::regex uuid_form("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    EXPECT_TRUE(std::regex_match(uuid4(), uuid_form));
    auto id = short_id();
    EXPECT_TRUE(std::regex_match(id, std::regex("[0-9a-f]{8}")));
    seen.insert(id);
  }
  // 200 draws from 2^32 values repeat with a chance of about 5 in a million; the bound still
  // tolerates four repeats.
  EXPECT_GT(seen.size(), 195u);
}
