/*
 * Turns a five-field schedule into bit sets and searches them for the next matching instant in a
 * time zone. The search has two layers. The inner one works on plain wall-clock seconds and skips
 * whole months, days and hours that cannot match. The outer one converts between UTC and wall
 * time, one stretch of constant offset at a time, and decides what becomes of minutes that a clock
 * change skips or repeats.
 */
#include "tavrel/cron/cron_expr.hpp"

#include <array>
#include <chrono>
#include <vector>

namespace tavrel::cron {
namespace {

namespace chr = std::chrono;

constexpr int64_t kMinute = 60;
constexpr int64_t kHour = 3600;
constexpr int64_t kDay = 86400;
// Long enough for any satisfiable expression: a date falls on a given weekday again within 28 years
// (a little more across a century year that is not leap), and February 29th recurs within 8.
constexpr int64_t kHorizon = 40 * 366 * kDay;
// Instants beyond about ±3000 years are not scheduled (and keep the calendar arithmetic in range).
constexpr int64_t kMaxAbsSeconds = 32503680000;

// Rounds toward negative infinity, where C++ division truncates toward zero. Instants before 1970
// need this: second -1 belongs to day -1, but -1 / 86400 is 0.
int64_t floor_div(int64_t a, int64_t b) {
  int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

int64_t ceil_to_minute(int64_t s) { return floor_div(s + kMinute - 1, kMinute) * kMinute; }

bool is_digit(char c) { return c >= '0' && c <= '9'; }

char upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

constexpr std::array<std::string_view, 12> kMonthNames = {"JAN", "FEB", "MAR", "APR", "MAY", "JUN",
                                                          "JUL", "AUG", "SEP", "OCT", "NOV", "DEC"};
constexpr std::array<std::string_view, 7> kDayNames = {"SUN", "MON", "TUE", "WED", "THU", "FRI", "SAT"};

struct FieldLimits {
  int min;
  int max;       // highest value accepted in the text
  int star_max;  // end of "*" and of "a/n"
  const std::string_view* names;  // names[i] is min + i
  size_t name_count;
};

constexpr FieldLimits kMinuteField{0, 59, 59, nullptr, 0};
constexpr FieldLimits kHourField{0, 23, 23, nullptr, 0};
constexpr FieldLimits kDayOfMonthField{1, 31, 31, nullptr, 0};
constexpr FieldLimits kMonthField{1, 12, 12, kMonthNames.data(), kMonthNames.size()};
// 7 is accepted as Sunday, but "*" and "a/n" cover one week only.
constexpr FieldLimits kDayOfWeekField{0, 7, 6, kDayNames.data(), kDayNames.size()};

std::optional<int> parse_value(std::string_view s, const FieldLimits& limits) {
  if (s.empty()) return std::nullopt;
  if (is_digit(s.front())) {
    // The length cap keeps v far from int overflow before the range check runs.
    if (s.size() > 4) return std::nullopt;
    int v = 0;
    for (char c : s) {
      if (!is_digit(c)) return std::nullopt;
      v = v * 10 + (c - '0');
    }
    if (v < limits.min || v > limits.max) return std::nullopt;
    return v;
  }
  if (s.size() != 3) return std::nullopt;
  for (size_t i = 0; i < limits.name_count; ++i) {
    const std::string_view name = limits.names[i];
    if (upper(s[0]) == name[0] && upper(s[1]) == name[1] && upper(s[2]) == name[2]) return limits.min + static_cast<int>(i);
  }
  return std::nullopt;
}

// Sets the bits of the field's values (bit = value); false when the text is not valid.
bool parse_field(std::string_view field, const FieldLimits& limits, std::vector<bool>& bits) {
  bits.assign(limits.max + 1, false);
  size_t start = 0;
  while (true) {
    size_t comma = field.find(',', start);
    const std::string_view item = field.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
    if (item.empty()) return false;

    std::string_view range = item;
    int step = 1;
    bool stepped = false;
    if (size_t slash = item.find('/'); slash != std::string_view::npos) {
      range = item.substr(0, slash);
      const std::string_view step_text = item.substr(slash + 1);
      if (step_text.empty() || step_text.size() > 4) return false;
      step = 0;
      for (char c : step_text) {
        if (!is_digit(c)) return false;
        step = step * 10 + (c - '0');
      }
      if (step < 1) return false;
      stepped = true;
    }

    int lo, hi;
    if (range == "*") {
      lo = limits.min;
      hi = limits.star_max;
    } else if (size_t dash = range.find('-'); dash != std::string_view::npos) {
      auto a = parse_value(range.substr(0, dash), limits);
      auto b = parse_value(range.substr(dash + 1), limits);
      // Ranges do not wrap around: "FRI-MON" is 5-1 and is refused, while "FRI-7" reaches Sunday.
      if (!a || !b || *a > *b) return false;
      lo = *a;
      hi = *b;
    } else {
      auto a = parse_value(range, limits);
      if (!a) return false;
      lo = *a;
      // With a step, a single value runs to the end of the field: "5/20" as minutes gives 5, 25,
      // 45. The max matters for weekday "7/2", whose start lies beyond star_max 6; without it no
      // bit would be set.
      hi = stepped ? std::max(*a, limits.star_max) : *a;
    }
    for (int v = lo; v <= hi; v += step) bits[v] = true;

    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return true;
}

template <size_t N>
std::bitset<N> to_bitset(const std::vector<bool>& bits, int offset_from) {
  std::bitset<N> out;
  for (size_t v = 0; v < bits.size(); ++v)
    if (bits[v] && v >= static_cast<size_t>(offset_from)) out.set(v);
  return out;
}

template <size_t N>
std::optional<int> next_set(const std::bitset<N>& bits, int from) {
  for (int i = from; i < static_cast<int>(N); ++i)
    if (bits.test(static_cast<size_t>(i))) return i;
  return std::nullopt;
}

}  // namespace

std::optional<CronExpr> CronExpr::parse(std::string_view text) {
  std::vector<std::string_view> fields;
  size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
    if (i >= text.size()) break;
    size_t start = i;
    while (i < text.size() && text[i] != ' ' && text[i] != '\t') ++i;
    fields.push_back(text.substr(start, i - start));
  }
  if (fields.size() != 5) return std::nullopt;

  CronExpr e;
  std::vector<bool> bits;
  if (!parse_field(fields[0], kMinuteField, bits)) return std::nullopt;
  e.minutes_ = to_bitset<60>(bits, 0);
  if (!parse_field(fields[1], kHourField, bits)) return std::nullopt;
  e.hours_ = to_bitset<24>(bits, 0);
  if (!parse_field(fields[2], kDayOfMonthField, bits)) return std::nullopt;
  e.days_ = to_bitset<32>(bits, 1);
  if (!parse_field(fields[3], kMonthField, bits)) return std::nullopt;
  e.months_ = to_bitset<13>(bits, 1);
  if (!parse_field(fields[4], kDayOfWeekField, bits)) return std::nullopt;
  for (int d = 0; d < 7; ++d)
    if (bits[d]) e.weekdays_.set(d);
  // Sunday written as 7 folds onto bit 0, the number that c_encoding() gives Sunday in
  // day_matches().
  if (bits[7]) e.weekdays_.set(0);

  e.dom_star_ = fields[2].front() == '*';
  e.dow_star_ = fields[4].front() == '*';
  e.fixed_time_ = fields[0].front() != '*' && fields[1].front() != '*';
  return e;
}

bool CronExpr::day_matches(int64_t day_number) const {
  const chr::sys_days d{chr::days{day_number}};
  const chr::year_month_day ymd(d);
  const bool dom = days_.test(static_cast<unsigned>(ymd.day()));
  const bool dow = weekdays_.test(chr::weekday(d).c_encoding());
  return (dom_star_ || dow_star_) ? (dom && dow) : (dom || dow);
}

// Tests month, day, hour and minute in that order; a miss moves w forward to the start of the next
// candidate unit and the tests begin again, so an impossible date such as February 30th ends at
// `to`. For 9:30 daily from 10:15, hour 10 fails with no later hour, w becomes the next midnight,
// then 9:00, then 9:30.
std::optional<int64_t> CronExpr::first_match(int64_t from, int64_t to) const {
  int64_t w = ceil_to_minute(from);
  while (w <= to) {
    const int64_t day = floor_div(w, kDay);
    const chr::year_month_day ymd{chr::sys_days{chr::days{day}}};
    const unsigned month = static_cast<unsigned>(ymd.month());
    if (!months_.test(month)) {
      // Going through the 1st keeps the date valid: January 31st plus one month would be February
      // 31st.
      const chr::year_month_day first = (ymd.year() / ymd.month() / 1);
      w = chr::sys_days(first + chr::months{1}).time_since_epoch().count() * kDay;
      continue;
    }
    if (!day_matches(day)) {
      w = (day + 1) * kDay;
      continue;
    }
    const int64_t in_day = w - day * kDay;
    const int hour = static_cast<int>(in_day / kHour);
    const int minute = static_cast<int>((in_day % kHour) / kMinute);
    if (!hours_.test(hour)) {
      auto h = next_set(hours_, hour + 1);
      w = h ? day * kDay + *h * kHour : (day + 1) * kDay;
      continue;
    }
    auto m = next_set(minutes_, minute);
    if (!m) {
      // After hour 23 this is the next midnight, so month and day are tested afresh.
      w = day * kDay + (hour + 1) * kHour;
      continue;
    }
    w = day * kDay + hour * kHour + *m * kMinute;
    if (w > to) break;
    return w;
  }
  return std::nullopt;
}

// True when the wall-clock minute `wall`, reached at `utc`, already occurred before it because the
// clock was set back in between.
bool CronExpr::is_repeat(int64_t wall, int64_t utc, int32_t offset, const tz::TimeZone& zone) const {
  // Takes the latest offset change in the two days up to `utc` and, if it set the clock back,
  // converts the wall time with the old offset. When the offset drops from 7200 to 3600 at 01:00
  // UTC, wall 02:30 maps to 00:30 UTC, before the change, and is a repeat; wall 03:00 maps to
  // 01:00 UTC itself and is not.
  std::optional<int64_t> last_change;
  for (int64_t t = utc - 2 * kDay;;) {
    auto c = zone.next_change(t, utc);
    if (!c) break;
    last_change = c;
    t = *c;
  }
  if (!last_change) return false;
  const int32_t before = zone.offset_at(*last_change - 1);
  if (before <= offset) return false;
  const int64_t earlier = wall - before;
  return earlier < *last_change && zone.offset_at(earlier) == before;
}

// In each stretch of constant offset, the first matching wall minute is converted with that
// stretch's offset. If the offset changes before the resulting instant, the conversion does not
// hold, and the search goes on from the change with the new offset.
std::optional<int64_t> CronExpr::next_after(int64_t after_ms, const tz::TimeZone& zone) const {
  // Adding 1 after rounding down makes the result strictly later: 59999 gives 60, so second 60 can
  // match, while 60000 gives 61 and rules it out.
  int64_t lo = floor_div(after_ms, 1000) + 1;  // candidates are whole seconds after `after_ms`
  if (lo > kMaxAbsSeconds || lo < -kMaxAbsSeconds) return std::nullopt;
  const int64_t end = lo + kHorizon;

  // Walls in [known_lo, known_hi) are known not to match: when a search runs into the next offset
  // segment, the next segment resumes after them instead of scanning them again.
  int64_t known_lo = 0, known_hi = 0;
  bool entering = true;
  int32_t offset = 0;
  int64_t wall_from = 0;
  for (int guard = 0; guard < 100000 && lo <= end; ++guard) {
    if (entering) {
      entering = false;
      offset = zone.offset_at(lo);
      if (fixed_time_) {
        // `lo` may be the moment the clock jumps forward: fixed-time minutes skipped by the jump run now.
        const int32_t before = zone.offset_at(lo - 1);
        // When the offset rises from 3600 to 7200 at 01:00 UTC, walls 02:00:00 to 02:59:59 do not
        // occur. A job at 2:30 matches inside that gap and gets the change itself, shown by the
        // clock as 03:00.
        if (before < offset && first_match(lo + before, lo + offset - 1)) return lo * 1000;
      }
      wall_from = ceil_to_minute(lo + offset);
    }
    if (wall_from >= known_lo && wall_from < known_hi) wall_from = known_hi;
    auto wall = first_match(wall_from, end + offset);
    if (!wall) return std::nullopt;
    const int64_t utc = *wall - offset;
    if (auto change = zone.next_change(lo, utc)) {
      known_lo = wall_from;
      known_hi = *wall;
      lo = *change;
      entering = true;
      continue;
    }
    if (fixed_time_ && is_repeat(*wall, utc, offset, zone)) {
      wall_from = *wall + kMinute;
      continue;
    }
    return utc * 1000;
  }
  return std::nullopt;
}

std::optional<int64_t> next_after(std::string_view expr, int64_t after_ms, std::string_view tz) {
  auto parsed = CronExpr::parse(expr);
  if (!parsed) return std::nullopt;
  // The zone is looked up after parsing, so an invalid expression gives nullopt whatever the zone
  // name.
  auto zone = tz::get_zone(tz);
  return parsed->next_after(after_ms, *zone);
}

}  // namespace tavrel::cron
