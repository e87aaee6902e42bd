/*
 * Answers which UTC offset holds at an instant and when it next changes, from a POSIX rule, a
 * compiled zone file or the C library. get_zone chooses the source: the empty name gives
 * LocalZone, while another name is checked, read from the zone directory and parsed by TzifReader
 * into a TzifZone. That zone answers from its transition table and, past the last entry, from a
 * PosixRule that RuleParser built out of the file's footer. Both parsers move a single cursor
 * forward and throw TimeZoneError on malformed input. Loaded zones are kept in a per-thread cache.
 */
#include "tavrel/core/timezone.hpp"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <map>
#include <vector>

#include "tavrel/core/fs.hpp"

namespace tavrel::tz {
namespace {

namespace chr = std::chrono;

constexpr int64_t kDay = 86400;

// Rounds toward negative infinity, where plain division rounds toward zero. Second -1 must fall on
// day -1 (31 December 1969), not on day 0.
int64_t floor_div(int64_t a, int64_t b) {
  int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

int64_t days_of(const chr::year_month_day& ymd) {
  return chr::sys_days(ymd).time_since_epoch().count();
}

// Expects seconds already shifted by the zone's offset, so that the year is that of the local
// calendar near New Year.
int year_of(int64_t local_seconds) {
  const chr::sys_days d{chr::days{floor_div(local_seconds, kDay)}};
  return static_cast<int>(chr::year_month_day(d).year());
}

// ---------------------------------------------------------------------------------------------
// POSIX TZ rules

struct DateRule {
  // The kind decides how `day` is read; `week` and `month` count only for month_week_day.
  enum Kind { julian_no_leap, zero_based, month_week_day } kind = month_week_day;
  int day = 0;    // Jn: 1..365; n: 0..365; M: weekday 0..6
  int week = 0;   // M: 1..5 (5 = last)
  int month = 0;  // M: 1..12
  int32_t time = 7200;  // local seconds after midnight, may be negative or above a day

  // Day number (days since the epoch) of the rule's date in `year`.
  int64_t day_in(int year) const {
    const chr::year y{year};
    switch (kind) {
      case julian_no_leap: {
        int64_t d = days_of(y / chr::January / 1) + day - 1;
        // Day 60 is March 1st in every year: in a leap year January 1st plus 59 lands on February
        // 29th, so one more day is added.
        if (y.is_leap() && day >= 60) ++d;  // Jn never names February 29th
        return d;
      }
      case zero_based:
        // This form does count February 29th: day 59 is that date in a leap year and March 1st
        // otherwise.
        return days_of(y / chr::January / 1) + day;
      case month_week_day: {
        const chr::month m{static_cast<unsigned>(month)};
        const chr::weekday wd{static_cast<unsigned>(day)};
        // Week 5 cannot be used as an index, because many months have only four of a given
        // weekday. M3.5.0 in 2024 is Sunday, March 31st.
        if (week == 5) return chr::sys_days(y / m / wd[chr::last]).time_since_epoch().count();
        return chr::sys_days(y / m / wd[static_cast<unsigned>(week)]).time_since_epoch().count();
      }
    }
    return 0;
  }
};

class PosixRule final : public TimeZone {
 public:
  int32_t std_offset = 0;
  bool has_dst = false;
  int32_t dst_offset = 0;
  DateRule start, end;

  int32_t offset_at(int64_t utc) const override {
    if (!has_dst) return std_offset;
    // Standard time picks the year for both changes, whichever offset turns out to be in force.
    const int year = year_of(utc + std_offset);
    const int64_t s = start_utc(year);
    const int64_t e = end_utc(year);
    // When the start comes first, daylight time is the span [s, e) within the year. When the end
    // comes first, as in southern zones, it is everything outside [e, s), so it runs across New
    // Year. A change instant itself already has the new offset.
    const bool dst = s < e ? (s <= utc && utc < e) : !(e <= utc && utc < s);
    return dst ? dst_offset : std_offset;
  }

  std::optional<int64_t> next_change(int64_t after, int64_t limit) const override {
    if (!has_dst) return std::nullopt;
    const int32_t current = offset_at(after);
    // Offsets only change at the rule's two instants of each year; walk them in order.
    for (int year = year_of(after + std_offset) - 1;; ++year) {
      int64_t candidates[2] = {start_utc(year), end_utc(year)};
      std::sort(std::begin(candidates), std::end(candidates));
      // This ends the walk when no candidate changes the offset, for example when standard and
      // daylight offsets are equal.
      if (candidates[0] > limit) return std::nullopt;
      for (int64_t c : candidates) {
        if (c <= after) continue;
        if (c > limit) return std::nullopt;
        if (offset_at(c) != current) return c;
      }
    }
  }

 private:
  // Change times are given in the wall time in force just before the change.
  int64_t start_utc(int year) const { return start.day_in(year) * kDay + start.time - std_offset; }
  // The end is read on daylight time and the start on standard time. For
  // "CET-1CEST,M3.5.0,M10.5.0/3" the end is 03:00 minus 2 hours and the start 02:00 minus 1 hour,
  // both 01:00 UTC.
  int64_t end_utc(int year) const { return end.day_in(year) * kDay + end.time - dst_offset; }
};

// Each parsing method starts at pos_ and leaves it just behind what it consumed, so the order of
// calls in parse() is the grammar. The text is only viewed and must outlive the parser.
class RuleParser {
 public:
  explicit RuleParser(std::string_view s) : s_(s) {}

  std::shared_ptr<PosixRule> parse() {
    auto rule = std::make_shared<PosixRule>();
    name();
    // The written sign is turned round to get seconds east: "CET-1" reads as -3600 and is stored
    // as 3600.
    rule->std_offset = -offset(24);  // POSIX counts hours west of Greenwich
    if (at_end()) return rule;
    rule->has_dst = true;
    name();
    // Daylight time is one hour ahead of standard time unless the rule writes its own offset.
    rule->dst_offset = rule->std_offset + 3600;
    if (!at_end() && peek() != ',') rule->dst_offset = -offset(24);
    if (at_end()) {
      // The C library's choice when a rule names daylight time without dates.
      rule->start = DateRule{DateRule::month_week_day, 0, 2, 3, 7200};
      rule->end = DateRule{DateRule::month_week_day, 0, 1, 11, 7200};
      return rule;
    }
    expect(',');
    rule->start = date();
    expect(',');
    rule->end = date();
    if (!at_end()) fail();
    return rule;
  }

 private:
  [[noreturn]] void fail() const { throw TimeZoneError("invalid time zone rule '" + std::string(s_) + "'"); }
  bool at_end() const { return pos_ >= s_.size(); }
  // The NUL returned at the end matches no letter, digit or separator, so callers can test
  // characters without a bounds check.
  char peek() const { return at_end() ? '\0' : s_[pos_]; }
  void expect(char c) {
    if (peek() != c) fail();
    ++pos_;
  }
  static bool is_alpha(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
  static bool is_digit(char c) { return c >= '0' && c <= '9'; }

  void name() {
    // The bracketed form is what allows digits and signs in a name, as in "<+0545>"; without
    // brackets a digit or sign would begin the offset.
    if (peek() == '<') {
      ++pos_;
      size_t start = pos_;
      while (!at_end() && peek() != '>') {
        const char c = peek();
        if (!is_alpha(c) && !is_digit(c) && c != '+' && c != '-') fail();
        ++pos_;
      }
      if (pos_ - start < 3) fail();
      expect('>');
      return;
    }
    size_t start = pos_;
    while (is_alpha(peek())) ++pos_;
    if (pos_ - start < 3) fail();
  }

  int number(int max) {
    if (!is_digit(peek())) fail();
    int v = 0;
    while (is_digit(peek())) {
      v = v * 10 + (peek() - '0');
      // Checking after each digit stops a long run of digits before it can overflow the int.
      if (v > max) fail();
      ++pos_;
    }
    return v;
  }

  // [+-]hh[:mm[:ss]] in seconds, sign as written.
  int32_t offset(int max_hours) {
    int sign = 1;
    if (peek() == '+' || peek() == '-') {
      if (peek() == '-') sign = -1;
      ++pos_;
    }
    int32_t v = number(max_hours) * 3600;
    if (peek() == ':') {
      ++pos_;
      v += number(59) * 60;
      if (peek() == ':') {
        ++pos_;
        v += number(59);
      }
    }
    // The sign is applied to the whole sum, so "-5:45" is -(18000 + 2700) = -20700.
    return sign * v;
  }

  DateRule date() {
    DateRule r;
    if (peek() == 'J') {
      ++pos_;
      r.kind = DateRule::julian_no_leap;
      r.day = number(365);
      if (r.day < 1) fail();
    } else if (peek() == 'M') {
      ++pos_;
      r.kind = DateRule::month_week_day;
      r.month = number(12);
      expect('.');
      r.week = number(5);
      expect('.');
      r.day = number(6);
      // number() checks only the upper bound, so zero has to be refused here; weekday 0 is valid.
      if (r.month < 1 || r.week < 1) fail();
    } else {
      r.kind = DateRule::zero_based;
      r.day = number(365);
    }
    if (peek() == '/') {
      ++pos_;
      r.time = offset(167);
    }
    return r;
  }

  std::string_view s_;
  size_t pos_ = 0;
};

// ---------------------------------------------------------------------------------------------
// TZif files

class TzifZone final : public TimeZone {
 public:
  // Strictly ascending, which the binary searches need. Entry i of type_of names the type in force
  // from transitions[i] on.
  std::vector<int64_t> transitions;
  std::vector<uint8_t> type_of;      // per transition
  // Has at least one entry, since the reader refuses a type count of zero; type_offset[0] can
  // therefore be read without a check.
  std::vector<int32_t> type_offset;  // per local time type
  std::shared_ptr<PosixRule> footer;

  int32_t offset_at(int64_t utc) const override {
    if (transitions.empty()) return footer ? footer->offset_at(utc) : type_offset[0];
    // Before the first listed change the first type applies.
    if (utc < transitions.front()) return type_offset[0];
    // upper_bound finds the first change later than `utc`, so one less is the change in force. The
    // test above keeps this from going below zero.
    const size_t i = static_cast<size_t>(std::upper_bound(transitions.begin(), transitions.end(), utc) -
                                         transitions.begin()) - 1;
    // From the last change on, the footer rule decides; without a footer, the last type stays in
    // force.
    if (i + 1 == transitions.size() && footer) return footer->offset_at(utc);
    return type_offset[type_of[i]];
  }

  std::optional<int64_t> next_change(int64_t after, int64_t limit) const override {
    const int32_t current = offset_at(after);
    auto it = std::upper_bound(transitions.begin(), transitions.end(), after);
    for (; it != transitions.end(); ++it) {
      if (*it > limit) return std::nullopt;
      // A listed change that keeps the offset, such as one of abbreviation only, is passed over.
      if (offset_at(*it) != current) return *it;
    }
    if (!footer) return std::nullopt;
    // The rule must not be asked about the time before the last listed change, where the table
    // holds. Having passed that change without returning, the offset there equals `current`, so
    // the rule compares against the right value.
    const int64_t from = transitions.empty() ? after : std::max(after, transitions.back());
    return footer->next_change(from, limit);
  }
};

class TzifReader {
 public:
  explicit TzifReader(std::string_view d) : d_(d) {}

  std::shared_ptr<TzifZone> read() {
    Header h1 = header();
    // Version 0 has a single block with 4-byte times and no footer.
    if (h1.version == 0) return block(h1, 4);
    // Later versions repeat the data: the 4-byte block is passed over, and a second header with
    // its own counts describes the 8-byte one.
    skip(h1.block_size(4));
    Header h2 = header();
    auto zone = block(h2, 8);
    // Footer: "\n<rule>\n"; an empty rule means nothing is known after the last change.
    if (byte() != '\n') fail("missing footer");
    const size_t start = pos_;
    while (pos_ < d_.size() && d_[pos_] != '\n') ++pos_;
    if (pos_ >= d_.size()) fail("unterminated footer");
    const std::string_view rule = d_.substr(start, pos_ - start);
    if (!rule.empty()) zone->footer = RuleParser(rule).parse();
    return zone;
  }

 private:
  struct Header {
    int version = 0;
    uint64_t isutcnt = 0, isstdcnt = 0, leapcnt = 0, timecnt = 0, typecnt = 0, charcnt = 0;
    uint64_t block_size(int time_size) const {
      // One time and one index byte per change, and 6 bytes per type. The counts come from 4-byte
      // fields, so the sum cannot overflow 64 bits.
      return timecnt * time_size + timecnt + typecnt * 6 + charcnt + leapcnt * (time_size + 4) + isstdcnt + isutcnt;
    }
  };

  [[noreturn]] static void fail(const std::string& what) { throw TimeZoneError("invalid zone data: " + what); }

  void need(uint64_t n) const {
    // Compares with what is left instead of adding to pos_, which could wrap for a huge n; pos_
    // never passes the end, so the subtraction cannot.
    if (n > d_.size() - pos_) fail("truncated");
  }
  void skip(uint64_t n) {
    need(n);
    pos_ += n;
  }
  uint8_t byte() {
    need(1);
    return static_cast<uint8_t>(d_[pos_++]);
  }
  uint64_t be(int size) {
    need(size);
    uint64_t v = 0;
    for (int i = 0; i < size; ++i) v = (v << 8) | static_cast<uint8_t>(d_[pos_++]);
    return v;
  }
  int64_t signed_be(int size) {
    const uint64_t v = be(size);
    // Narrowing to 32 bits first restores the sign: bytes FF FF FF FF become -1, not 4294967295.
    if (size == 4) return static_cast<int32_t>(static_cast<uint32_t>(v));
    return static_cast<int64_t>(v);
  }

  Header header() {
    // 4 bytes of magic, 1 of version, 15 skipped and six 4-byte counts make 44.
    need(44);
    if (d_.substr(pos_, 4) != "TZif") fail("not a zone file");
    pos_ += 4;
    const uint8_t v = byte();
    Header h;
    if (v == 0) {
      h.version = 0;
    } else if (v >= '2' && v <= '9') {
      h.version = v - '0';
    } else {
      fail("unknown version");
    }
    skip(15);
    h.isutcnt = be(4);
    h.isstdcnt = be(4);
    h.leapcnt = be(4);
    h.timecnt = be(4);
    h.typecnt = be(4);
    h.charcnt = be(4);
    // Types are indexed by one byte, so more than 256 could not be addressed.
    if (h.typecnt == 0 || h.typecnt > 256) fail("bad number of local time types");
    if ((h.isutcnt != 0 && h.isutcnt != h.typecnt) || (h.isstdcnt != 0 && h.isstdcnt != h.typecnt))
      fail("bad indicator counts");
    return h;
  }

  std::shared_ptr<TzifZone> block(const Header& h, int time_size) {
    // Checking the whole block first also keeps the reserve below bounded by the size of the data,
    // whatever the header claims.
    need(h.block_size(time_size));
    auto zone = std::make_shared<TzifZone>();
    zone->transitions.reserve(h.timecnt);
    for (uint64_t i = 0; i < h.timecnt; ++i) {
      const int64_t t = signed_be(time_size);
      if (!zone->transitions.empty() && t <= zone->transitions.back()) fail("transitions out of order");
      zone->transitions.push_back(t);
    }
    for (uint64_t i = 0; i < h.timecnt; ++i) {
      const uint8_t idx = byte();
      // Lets offset_at index type_offset through type_of without a check.
      if (idx >= h.typecnt) fail("bad local time type index");
      zone->type_of.push_back(idx);
    }
    for (uint64_t i = 0; i < h.typecnt; ++i) {
      const int64_t off = signed_be(4);
      if (off == INT32_MIN || off < -25 * 3600 || off > 26 * 3600) fail("bad offset");
      zone->type_offset.push_back(static_cast<int32_t>(off));
      skip(2);  // isdst, abbreviation index
    }
    // Leaves the cursor exactly behind the block, where read() expects the second header or the
    // footer.
    skip(h.charcnt + h.leapcnt * (time_size + 4) + h.isstdcnt + h.isutcnt);
    return zone;
  }

  std::string_view d_;
  size_t pos_ = 0;
};

// ---------------------------------------------------------------------------------------------
// The process's local zone, through the C library

class LocalZone final : public TimeZone {
 public:
  int32_t offset_at(int64_t utc) const override {
    const std::time_t t = static_cast<std::time_t>(utc);
    std::tm tm{};
    // A time the C library cannot convert counts as UTC.
    if (!localtime_r(&t, &tm)) return 0;
    return static_cast<int32_t>(tm.tm_gmtoff);
  }

  // The C library does not list its changes, so probe: offsets never change twice within the probe
  // step in any zone in use, and a change found between two probes is narrowed to the second.
  std::optional<int64_t> next_change(int64_t after, int64_t limit) const override {
    constexpr int64_t kStep = 6 * 3600;
    const int32_t current = offset_at(after);
    int64_t lo = after;
    while (lo < limit) {
      // Clamping to `limit` keeps a change beyond it from being reported.
      const int64_t hi = std::min(limit, lo + kStep);
      if (offset_at(hi) != current) {
        int64_t a = lo, b = hi;  // offset(a) == current, offset(b) != current
        // Halving keeps the change between a and b. A full step of 21600 seconds takes at most 15
        // rounds, and b ends as the first second with the new offset.
        while (b - a > 1) {
          const int64_t mid = a + (b - a) / 2;
          if (offset_at(mid) == current) a = mid;
          else b = mid;
        }
        return b;
      }
      lo = hi;
    }
    return std::nullopt;
  }
};

// The name is appended to the zone directory, so a leading '/' or a ".." part would lead out of
// it. Refusing parts that begin with '.' covers the latter.
bool valid_zone_name(std::string_view name) {
  if (name.empty() || name.front() == '/' || name.size() > 255) return false;
  size_t start = 0;
  // The `<=` gives a trailing slash one more round, in which "Europe/" yields an empty part and is
  // refused.
  while (start <= name.size()) {
    size_t slash = name.find('/', start);
    if (slash == std::string_view::npos) slash = name.size();
    const std::string_view part = name.substr(start, slash - start);
    if (part.empty() || part.front() == '.' || part.front() == '-') return false;
    for (char c : part) {
      const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
                      c == '-' || c == '+' || c == '.';
      if (!ok) return false;
    }
    start = slash + 1;
  }
  return true;
}

std::filesystem::path zone_dir() {
  // An empty TZDIR counts as unset.
  if (const char* dir = std::getenv("TZDIR"); dir && *dir) return dir;
  return "/usr/share/zoneinfo";
}

}  // namespace

std::shared_ptr<const TimeZone> parse_tzif(std::string_view data) { return TzifReader(data).read(); }

std::shared_ptr<const TimeZone> parse_posix_rule(std::string_view rule) { return RuleParser(rule).parse(); }

std::shared_ptr<const TimeZone> get_zone(std::string_view name) {
  if (name.empty()) {
    // LocalZone has no fields, so one object can serve all threads.
    static const auto local = std::make_shared<const LocalZone>();
    return local;
  }
  // Per thread, so that no lock is needed; zones are small and few.
  thread_local std::map<std::string, std::shared_ptr<const TimeZone>, std::less<>> cache;
  if (auto it = cache.find(name); it != cache.end()) return it->second;

  const std::string quoted = "'" + std::string(name) + "'";
  if (!valid_zone_name(name)) throw TimeZoneError("unknown time zone " + quoted);
  const std::filesystem::path path = zone_dir() / std::string(name);
  std::error_code ec;
  // The error_code form does not throw; a missing file and a directory such as "America" both end
  // as an unknown zone.
  if (!std::filesystem::is_regular_file(path, ec)) throw TimeZoneError("unknown time zone " + quoted);
  std::optional<std::string> data;
  try {
    data = fs::read_file(path);
  } catch (const std::exception& e) {
    throw TimeZoneError("cannot read time zone " + quoted + ": " + e.what());
  }
  if (!data) throw TimeZoneError("unknown time zone " + quoted);
  std::shared_ptr<const TimeZone> zone;
  try {
    zone = parse_tzif(*data);
  } catch (const TimeZoneError& e) {
    throw TimeZoneError("time zone " + quoted + ": " + e.what());
  }
  // Only a zone that loaded is kept, so a failed name is tried again on the next call.
  cache.emplace(std::string(name), zone);
  return zone;
}

}  // namespace tavrel::tz
