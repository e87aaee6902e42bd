#include "tavrel/agent/tools/recall.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <deque>
#include <memory>

#include "tavrel/agent/tools/catalog.hpp"
#include "tavrel/agent/tools/cron.hpp"
#include "tavrel/core/fs.hpp"
#include "tavrel/core/log.hpp"
#include "tavrel/core/task.hpp"
#include "tavrel/core/text.hpp"
#include "tavrel/core/time.hpp"
#include "tavrel/core/worker_pool.hpp"
#include "tavrel/session/keys.hpp"

namespace tavrel::agent::tools {

namespace stdfs = std::filesystem;

namespace {

// Checked against the keywords as given, before blank ones are dropped.
constexpr size_t MAX_KEYWORDS = 10;
constexpr size_t SHOWN_CONTENT_CHARS = 200;
constexpr size_t FILES_IN_FLIGHT = 2;
constexpr size_t READ_CHUNK = 1u << 20;
// value() calls itself for each nested array or object, so this bounds the stack a hostile or
// damaged line can use; a deeper line is treated as unreadable.
constexpr int MAX_DEPTH = 512;

// ---------------------------------------------------------------------------------------------
// Byte classes for the string scanner: 0 plain ASCII, 1 quote, 2 backslash, 3 control, 4 non-ASCII.

constexpr std::array<uint8_t, 256> make_classes() {
  std::array<uint8_t, 256> t{};
  for (int c = 0; c < 256; ++c) t[c] = c < 0x20 ? 3 : c >= 0x80 ? 4 : 0;
  // Set after the loop, which has given both characters class 0; left so, the scanner would run
  // past closing quotes and escapes.
  t['"'] = 1;
  t['\\'] = 2;
  return t;
}
constexpr auto kClass = make_classes();

// Length of the valid UTF-8 sequence at p (lead byte >= 0x80), 0 when invalid. Surrogates and
// overlong forms are invalid, as a strict decoder has them.
inline size_t utf8_sequence(const unsigned char* p, const unsigned char* end) {
  const unsigned char c = p[0];
  auto cont = [&](size_t i, unsigned char lo = 0x80, unsigned char hi = 0xBF) {
    return p + i < end && p[i] >= lo && p[i] <= hi;
  };
  // C0 and C1 are missing because they could only spell code points below 0x80 in two bytes. The
  // narrowed second bytes below serve the same end: after E0 at least A0 and after F0 at least 90
  // rule out overlong forms, after ED at most 9F rules out surrogates, and after F4 at most 8F
  // keeps the value within U+10FFFF.
  if (c >= 0xC2 && c <= 0xDF) return cont(1) ? 2 : 0;
  if (c == 0xE0) return cont(1, 0xA0) && cont(2) ? 3 : 0;
  if ((c >= 0xE1 && c <= 0xEC) || c == 0xEE || c == 0xEF) return cont(1) && cont(2) ? 3 : 0;
  if (c == 0xED) return cont(1, 0x80, 0x9F) && cont(2) ? 3 : 0;
  if (c == 0xF0) return cont(1, 0x90) && cont(2) && cont(3) ? 4 : 0;
  if (c >= 0xF1 && c <= 0xF3) return cont(1) && cont(2) && cont(3) ? 4 : 0;
  if (c == 0xF4) return cont(1, 0x80, 0x8F) && cont(2) && cont(3) ? 4 : 0;
  return 0;
}

// Maps a byte to its hex digit value and everything else to -1, so that a single sign test tells a
// bad digit: 'A' and 'a' both give 10, 'g' gives -1.
constexpr std::array<int8_t, 256> make_hex() {
  std::array<int8_t, 256> t{};
  for (int c = 0; c < 256; ++c) {
    t[c] = c >= '0' && c <= '9'   ? static_cast<int8_t>(c - '0')
           : c >= 'a' && c <= 'f' ? static_cast<int8_t>(c - 'a' + 10)
           : c >= 'A' && c <= 'F' ? static_cast<int8_t>(c - 'A' + 10)
                                  : int8_t{-1};
  }
  return t;
}
constexpr auto kHex = make_hex();

inline int hex_value(unsigned char c) { return kHex[c]; }

// The raw bytes of a JSON string between its quotes, already validated by the skimmer.
struct StrSpan {
  // Both pointers lead into the line that was skimmed. A span is therefore good only as long as
  // that line's buffer is neither refilled nor freed.
  const unsigned char* begin = nullptr;
  const unsigned char* end = nullptr;
  bool plain = true;  // no escape and no byte above 0x7F
};

// Decodes a validated JSON string body into UTF-8 (for display; matching decodes while it checks).
// Lone surrogates become U+FFFD.
void decode_string(const StrSpan& s, std::string& out) {
  out.clear();
  const size_t n = static_cast<size_t>(s.end - s.begin);
  // Without escapes and non-ASCII bytes the raw text is already the decoded text.
  if (s.plain) {
    out.assign(reinterpret_cast<const char*>(s.begin), n);
    return;
  }
  out.reserve(n);
  const unsigned char* p = s.begin;
  while (p < s.end) {
    const unsigned char c = *p;
    if (c < 0x80 && c != '\\') {
      out.push_back(static_cast<char>(c));
      ++p;
      continue;
    }
    char32_t cp;
    if (c == '\\') {
      // Reading p[1], and the four digits after a 'u', needs no bounds check because the skimmer
      // has accepted this string.
      const unsigned char e = p[1];
      p += 2;
      switch (e) {
        case 'b': cp = '\b'; break;
        case 'f': cp = '\f'; break;
        case 'n': cp = '\n'; break;
        case 'r': cp = '\r'; break;
        case 't': cp = '\t'; break;
        case 'u': {
          cp = static_cast<char32_t>(hex_value(p[0]) << 12 | hex_value(p[1]) << 8 | hex_value(p[2]) << 4 |
                                     hex_value(p[3]));
          p += 4;
          if (cp >= 0xD800 && cp <= 0xDBFF && p + 6 <= s.end && p[0] == '\\' && p[1] == 'u') {
            const char32_t lo = static_cast<char32_t>(hex_value(p[2]) << 12 | hex_value(p[3]) << 8 |
                                                      hex_value(p[4]) << 4 | hex_value(p[5]));
            if (lo >= 0xDC00 && lo <= 0xDFFF) {
              cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
              p += 6;
            }
          }
          if (cp >= 0xD800 && cp <= 0xDFFF) cp = text::kReplacementChar;
          break;
        }
        default: cp = e; break;  // " \ /
      }
      if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
        continue;
      }
    } else {
      const auto d = text::decode(std::string_view(reinterpret_cast<const char*>(p), s.end - p), 0);
      cp = d.cp;
      p += d.size;
    }
    text::append_utf8(out, cp);
  }
}

// ---------------------------------------------------------------------------------------------
// Skimming one JSON line: full validation (structure, strings, escapes, UTF-8, numbers), but only
// the top-level members the search needs are located.

struct Record {
  bool has_role = false;
  StrSpan role;
  // Tells a missing member from an explicit null and from a value of another type. The spans are
  // meaningful only for `string`, the raw views only for the other present kinds.
  enum class Kind { absent, string, null, other } content_kind = Kind::absent;
  StrSpan content;
  // The decode buffer is usually larger than the text in it, so the length in bytes has to be
  // carried separately.
  size_t decoded_length = 0;  // of the decoded content, when decoding was asked for
  std::string_view content_raw;  // the raw value when it is not a string
  Kind ts_kind = Kind::absent;
  StrSpan ts;
  std::string_view ts_raw;
};

// A single forward pass over one line. It copies nothing except the decoded content, so the line
// must outlive the records filled from it. An instance serves one line, as the position is not
// reset.
class Skimmer {
 public:
  // With `decoded`, a string "content" member is also written there decoded.
  Skimmer(const char* b, const char* e, std::string* decoded = nullptr)
      : p_(reinterpret_cast<const unsigned char*>(b)), end_(reinterpret_cast<const unsigned char*>(e)), decoded_(decoded) {}

  // False when the line is not one JSON object.
  bool record(Record& r) {
    // An empty object is accepted and leaves the record as it was; without a role it is later
    // passed over by searchable(). When a member occurs twice, the later one decides.
    ws();
    if (p_ == end_ || *p_ != '{') return false;
    ++p_;
    ws();
    if (p_ < end_ && *p_ == '}') {
      ++p_;
      return rest_is_blank();
    }
    for (;;) {
      ws();
      StrSpan key;
      if (p_ == end_ || *p_ != '"' || !string(key)) return false;
      ws();
      if (p_ == end_ || *p_ != ':') return false;
      ++p_;
      ws();
      if (p_ == end_) return false;
      const std::string_view k(reinterpret_cast<const char*>(key.begin), key.end - key.begin);
      // Member names with escapes are never the ones looked for (ours are written plainly).
      const int which = !key.plain ? 0 : k == "role" ? 1 : k == "content" ? 2 : k == "timestamp" ? 3 : 0;
      // Kept so that a value that is not a string can be handed on as raw text once value() has
      // found its end.
      const unsigned char* value_start = p_;
      if (*p_ == '"') {
        StrSpan v;
        // Only the top-level "content" is decoded here. A member of that name inside a nested
        // object goes through value() and is merely validated.
        if (!string(v, which == 2 ? decoded_ : nullptr)) return false;
        if (which == 1) {
          r.has_role = true;
          r.role = v;
        } else if (which == 2) {
          r.content_kind = Record::Kind::string;
          r.content = v;
          r.decoded_length = decoded_length_;
        } else if (which == 3) {
          r.ts_kind = Record::Kind::string;
          r.ts = v;
        }
      } else {
        if (!value(1)) return false;
        const std::string_view raw(reinterpret_cast<const char*>(value_start), p_ - value_start);
        if (which == 1) {
          r.has_role = false;  // a role that is not text is no role
        } else if (which == 2) {
          r.content_kind = raw == "null" ? Record::Kind::null : Record::Kind::other;
          r.content_raw = raw;
        } else if (which == 3) {
          r.ts_kind = raw == "null" ? Record::Kind::null : Record::Kind::other;
          r.ts_raw = raw;
        }
      }
      ws();
      if (p_ == end_) return false;
      // After a comma the loop insists on another quoted name, so a trailing comma as in {"a":1,}
      // makes the line invalid.
      if (*p_ == ',') {
        ++p_;
        continue;
      }
      if (*p_ == '}') {
        ++p_;
        return rest_is_blank();
      }
      return false;
    }
  }

 private:
  void ws() {
    while (p_ < end_ && (*p_ == ' ' || *p_ == '\t' || *p_ == '\n' || *p_ == '\r')) ++p_;
  }
  // Makes sure nothing but whitespace follows the object; two objects on one line are refused.
  bool rest_is_blank() {
    ws();
    return p_ == end_;
  }

  // At the opening quote. With `into`, the decoded text is written there as well (its length in
  // decoded_length_), in the same pass that validates it.
  bool string(StrSpan& out, std::string* into = nullptr) {
    ++p_;
    out.begin = p_;
    out.plain = true;
    char* w = nullptr;
    if (into) {
      // Decoding never needs more bytes than the input: escapes shrink, the rest is copied.
      const size_t room = static_cast<size_t>(end_ - p_);
      // The buffer only grows, so one buffer shared by all lines of a file soon stops allocating.
      // Writing starts at its front again for each string, which also lets a repeated "content"
      // replace the first.
      if (into->size() < room + 8) into->resize(room + 8);
      w = into->data();
    }
    for (;;) {
      // The hot loops: runs of plain ASCII.
      if (w) {
        while (p_ < end_ && kClass[*p_] == 0) *w++ = static_cast<char>(*p_++);
      } else {
        while (p_ < end_ && kClass[*p_] == 0) ++p_;
      }
      // The line ended before the closing quote, as happens when a write was cut off.
      if (p_ == end_) return false;
      const unsigned char c = *p_;
      if (c == '"') {
        out.end = p_;
        ++p_;
        if (w) decoded_length_ = static_cast<size_t>(w - into->data());
        return true;
      }
      if (c < 0x20) return false;
      out.plain = false;
      if (c == '\\') {
        if (p_ + 1 >= end_) return false;
        const unsigned char e = p_[1];
        if (e == 'u') {
          // Six bytes are needed for a backslash, the 'u' and four digits. The digits are checked
          // even when nothing is decoded, so validity does not depend on whether a buffer was
          // given.
          if (end_ - p_ < 6) return false;
          int v = 0;
          for (int i = 2; i < 6; ++i) {
            const int h = hex_value(p_[i]);
            if (h < 0) return false;
            v = v << 4 | h;
          }
          p_ += 6;
          if (w) {
            char32_t cp = static_cast<char32_t>(v);
            // The second half of a pair is looked at ahead of its own validation. If it turns out
            // not to be a low surrogate, p_ stays in front of it and the main loop checks it as an
            // ordinary escape, which keeps the verdict the same as without decoding.
            if (cp >= 0xD800 && cp <= 0xDBFF && end_ - p_ >= 6 && p_[0] == '\\' && p_[1] == 'u') {
              int lo = 0;
              bool hex = true;
              for (int i = 2; i < 6 && hex; ++i) {
                const int h = hex_value(p_[i]);
                hex = h >= 0;
                lo = lo << 4 | h;
              }
              if (hex && lo >= 0xDC00 && lo <= 0xDFFF) {
                cp = 0x10000 + ((cp - 0xD800) << 10) + (static_cast<char32_t>(lo) - 0xDC00);
                p_ += 6;
              }
            }
            if (cp >= 0xD800 && cp <= 0xDFFF) cp = text::kReplacementChar;
            w = emit(w, cp);
          }
          continue;
        }
        char decoded;
        switch (e) {
          case '"': case '\\': case '/': decoded = static_cast<char>(e); break;
          case 'b': decoded = '\b'; break;
          case 'f': decoded = '\f'; break;
          case 'n': decoded = '\n'; break;
          case 'r': decoded = '\r'; break;
          case 't': decoded = '\t'; break;
          default: return false;
        }
        if (w) *w++ = decoded;
        p_ += 2;
        continue;
      }
      // Two continuation bytes suffice here because E0, with its overlong forms, and ED, with the
      // surrogates, lie outside this range of lead bytes.
      if (c >= 0xE3 && c <= 0xE9 && end_ - p_ >= 3 && (p_[1] & 0xC0) == 0x80 && (p_[2] & 0xC0) == 0x80) {
        // U+3000..U+9FFF (CJK, kana, ...), the bulk of Chinese text: always valid after these lead
        // bytes.
        if (w) {
          w[0] = static_cast<char>(c);
          w[1] = static_cast<char>(p_[1]);
          w[2] = static_cast<char>(p_[2]);
          w += 3;
        }
        p_ += 3;
        continue;
      }
      const size_t n = utf8_sequence(p_, end_);
      if (n == 0) return false;
      if (w) w = emit(w, text::decode(std::string_view(reinterpret_cast<const char*>(p_), n), 0).cp);
      p_ += n;
    }
  }

  // Writes one code point as UTF-8 and returns the position after it. The last continuation byte
  // is common to all longer forms and written at the end: U+00E9 gives 0xC0 | 3 = C3 and then 0x80
  // | 0x29 = A9. The caller provides the room.
  static char* emit(char* w, char32_t cp) {
    if (cp < 0x80) {
      *w++ = static_cast<char>(cp);
      return w;
    }
    if (cp < 0x800) {
      *w++ = static_cast<char>(0xC0 | (cp >> 6));
    } else if (cp < 0x10000) {
      *w++ = static_cast<char>(0xE0 | (cp >> 12));
      *w++ = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    } else {
      *w++ = static_cast<char>(0xF0 | (cp >> 18));
      *w++ = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
      *w++ = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    }
    *w++ = static_cast<char>(0x80 | (cp & 0x3F));
    return w;
  }

  // Takes the longest number at this position and leaves what follows to the caller. For "012" it
  // stops after the 0, and the caller then refuses the 1, since it expects a comma or a closing
  // bracket. A point or an exponent needs at least one digit after it.
  bool number() {
    if (p_ < end_ && *p_ == '-') ++p_;
    if (p_ == end_) return false;
    if (*p_ == '0') {
      ++p_;
    } else if (*p_ >= '1' && *p_ <= '9') {
      while (p_ < end_ && *p_ >= '0' && *p_ <= '9') ++p_;
    } else {
      return literal("Infinity");  // Python's reader takes -Infinity too
    }
    if (p_ < end_ && *p_ == '.') {
      ++p_;
      const auto* digits = p_;
      while (p_ < end_ && *p_ >= '0' && *p_ <= '9') ++p_;
      if (p_ == digits) return false;
    }
    if (p_ < end_ && (*p_ == 'e' || *p_ == 'E')) {
      ++p_;
      if (p_ < end_ && (*p_ == '+' || *p_ == '-')) ++p_;
      const auto* digits = p_;
      while (p_ < end_ && *p_ >= '0' && *p_ <= '9') ++p_;
      if (p_ == digits) return false;
    }
    return true;
  }

  // Compares only the word's own bytes; in "nullx" the leftover x is refused by the caller.
  bool literal(std::string_view word) {
    if (static_cast<size_t>(end_ - p_) < word.size() || std::memcmp(p_, word.data(), word.size()) != 0) return false;
    p_ += word.size();
    return true;
  }

  // Validates one value of any type and moves past it, keeping nothing. The caller has skipped the
  // whitespace in front, and an empty rest is invalid. Members of the top-level object start at
  // depth 1.
  bool value(int depth) {
    if (depth > MAX_DEPTH || p_ == end_) return false;
    switch (*p_) {
      case '"': {
        StrSpan ignored;
        return string(ignored);
      }
      case '{': {
        ++p_;
        ws();
        if (p_ < end_ && *p_ == '}') {
          ++p_;
          return true;
        }
        for (;;) {
          ws();
          StrSpan key;
          if (p_ == end_ || *p_ != '"' || !string(key)) return false;
          ws();
          if (p_ == end_ || *p_ != ':') return false;
          ++p_;
          ws();
          if (!value(depth + 1)) return false;
          ws();
          if (p_ == end_) return false;
          if (*p_ == ',') {
            ++p_;
            continue;
          }
          if (*p_ == '}') {
            ++p_;
            return true;
          }
          return false;
        }
      }
      case '[': {
        ++p_;
        ws();
        if (p_ < end_ && *p_ == ']') {
          ++p_;
          return true;
        }
        for (;;) {
          ws();
          if (!value(depth + 1)) return false;
          ws();
          if (p_ == end_) return false;
          if (*p_ == ',') {
            ++p_;
            continue;
          }
          if (*p_ == ']') {
            ++p_;
            return true;
          }
          return false;
        }
      }
      case 't': return literal("true");
      case 'f': return literal("false");
      case 'n': return literal("null");
      // NaN and Infinity are not standard JSON, but Python's json module writes them by default,
      // so lines holding them stay readable.
      case 'N': return literal("NaN");
      case 'I': return literal("Infinity");
      default: return number();
    }
  }

  const unsigned char* p_;
  const unsigned char* end_;
  std::string* decoded_;
  size_t decoded_length_ = 0;
};

bool searchable(const Record& r) {
  if (!r.has_role) return false;
  const std::string_view role(reinterpret_cast<const char*>(r.role.begin), r.role.end - r.role.begin);
  if (r.role.plain) return role == "user" || role == "assistant";
  std::string decoded;
  decode_string(r.role, decoded);
  return decoded == "user" || decoded == "assistant";
}

// Compares bytes, so case matters. Reaching the end means that no keyword was missing in the AND
// case and that none was found in the OR case, which is just what require_all says. An empty list
// would match everything under AND; the tool refuses such a call beforehand.
bool matches(std::string_view content, const RecallQuery& q) {
  for (const auto& kw : q.keywords) {
    const bool found = memmem(content.data(), content.size(), kw.data(), kw.size()) != nullptr;
    if (q.require_all && !found) return false;
    if (!q.require_all && found) return true;
  }
  return q.require_all;
}

// ---------------------------------------------------------------------------------------------
// Reading

struct Fd {
  // Closing in the destructor covers the many early returns of the search.
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// Streams the lines of a file: each comes with the offset of its first byte. Lines longer than the
// limit are reported as overlong and never held whole.
class LineReader {
 public:
  LineReader(int fd, size_t limit) : fd_(fd), limit_(limit), buf_(READ_CHUNK) {}

  enum class Got { line, overlong, end };

  // The returned view points into the buffer and is valid only until the next call, which may move
  // or overwrite it.
  Got next(std::string_view& line, uint64_t& offset) {
    for (;;) {
      if (const void* nl = std::memchr(buf_.data() + scan_, '\n', filled_ - scan_)) {
        const size_t at = static_cast<const char*>(nl) - buf_.data();
        return take(at, at + 1, line, offset);
      }
      // The bytes up to here hold no line feed, so after the next read the search continues behind
      // them instead of starting the line anew.
      scan_ = filled_;
      if (eof_) {
        // A file ending in a line feed yields no extra empty line, while a last line without one
        // is still delivered. If its beginning was dropped for length, it is reported as overlong
        // even when nothing of it is left in the buffer.
        if (begin_ == filled_ && !skipping_) return Got::end;
        return take(filled_, filled_, line, offset);
      }
      // Has to come before the read: with a full buffer read() would be asked for zero bytes,
      // return 0 and look like the end of the file.
      make_room();
      const ssize_t n = ::read(fd_, buf_.data() + filled_, buf_.size() - filled_);
      if (n < 0) {
        if (errno == EINTR) continue;
        eof_ = true;  // a read error ends the file where it stands
      } else if (n == 0) {
        eof_ = true;
      } else {
        filled_ += static_cast<size_t>(n);
      }
    }
  }

 private:
  // `end` is where the line's text stops and `next` where the following line begins; they differ
  // by the line feed and are equal for an unterminated last line.
  Got take(size_t end, size_t next, std::string_view& line, uint64_t& offset) {
    line = std::string_view(buf_.data() + begin_, end - begin_);
    offset = base_ + begin_;
    begin_ = scan_ = next;
    // Both tests are needed: the buffer may be larger than the limit and hold a too long line
    // whole, and after a drop the remaining tail may look short.
    const bool overlong = skipping_ || line.size() > limit_;
    skipping_ = false;
    return overlong ? Got::overlong : Got::line;
  }

  void make_room() {
    if (filled_ < buf_.size()) return;
    if (begin_ > 0) {
      // Move the partial line to the front.
      std::memmove(buf_.data(), buf_.data() + begin_, filled_ - begin_);
      // Keeps base_ + begin_ equal to the file offset: with base_ 0 and begin_ 700, the move makes
      // them 700 and 0. The second pass reads by these offsets.
      base_ += begin_;
      filled_ -= begin_;
      scan_ -= begin_;
      begin_ = 0;
      if (filled_ < buf_.size()) return;
    }
    if (filled_ > limit_) {
      // Already over the limit: drop what is held and skip to the line's end.
      skipping_ = true;
      base_ += filled_;
      begin_ = scan_ = filled_ = 0;
      return;
    }
    // Growing is reached only while the held part is within the limit. The cap lies one chunk
    // above the limit, so there is always new room and a line that exceeds the limit can be
    // noticed.
    buf_.resize(std::min(buf_.size() * 2, limit_ + READ_CHUNK));
  }

  int fd_;
  size_t limit_;
  std::vector<char> buf_;
  size_t begin_ = 0;   // start of the current line
  size_t scan_ = 0;    // where the search for a line feed goes on
  size_t filled_ = 0;
  uint64_t base_ = 0;  // file offset of buf_[0]
  bool eof_ = false;
  bool skipping_ = false;
};

// Reads exactly `length` bytes or fails. pread() may deliver less than asked, hence the loop; an
// end of file before that, as when the file was shortened between the passes, counts as failure.
bool read_at(int fd, uint64_t offset, size_t length, std::string& out) {
  out.resize(length);
  size_t got = 0;
  while (got < length) {
    const ssize_t n = ::pread(fd, out.data() + got, length - got, static_cast<off_t>(offset + got));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    got += static_cast<size_t>(n);
  }
  return true;
}

std::string shown_time(const Record& r) {
  if (r.ts_kind == Record::Kind::absent || r.ts_kind == Record::Kind::null) return {};
  // A numeric or otherwise odd timestamp is shown as it stands in the file, and so is a text that
  // does not parse as a time.
  if (r.ts_kind == Record::Kind::other) return std::string(r.ts_raw);
  std::string ts;
  decode_string(r.ts, ts);
  if (auto parsed = parse_iso_instant(ts)) return parsed->shown;
  return ts;
}

std::string shown_content(const Record& r) {
  std::string content;
  switch (r.content_kind) {
    case Record::Kind::string: decode_string(r.content, content); break;
    case Record::Kind::other:
      // Content that is not text is shown in Python's notation; if the parser refuses it, the raw
      // JSON is shown instead, so the row is never lost.
      try {
        content = python_repr(json::parse(r.content_raw));
      } catch (const std::exception&) {
        content = std::string(r.content_raw);
      }
      break;
    default: break;
  }
  if (text::length(content) > SHOWN_CONTENT_CHARS) content = text::prefix(content, SHOWN_CONTENT_CHARS) + "...";
  return content;
}

std::string render_row(const std::string& line, bool hit) {
  // The line is skimmed again because the first pass kept only its offset and length. Should the
  // bytes no longer form a valid record, the row still appears, with the role "unknown" unless one
  // can be read.
  Record r;
  Skimmer skim(line.data(), line.data() + line.size());
  std::string role = "unknown";
  if (skim.record(r) && r.has_role) decode_string(r.role, role);
  std::string out = hit ? "🔍 " : "   ";
  out += "[" + shown_time(r) + "] " + role + ": " + shown_content(r);
  return out;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Dates

int64_t days_from_civil(int y, int m, int d) {
  // Counts days from 1970-01-01. January and February are moved to the end of the previous year,
  // so the leap day comes last and does not disturb the month formula. For 1970-01-01 the year
  // becomes 1969, era 4, yoe 369, doy 306 and doe 135080, and 4 * 146097 + 135080 - 719468 = 0.
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

std::optional<int64_t> parse_day(std::string_view s) {
  int y, m, d;
  // The length is tested first, which makes the fixed positions valid to read. Only the padded
  // form passes: "2024-3-05" is refused.
  if (s.size() != 10 || s[4] != '-' || s[7] != '-' || !time::read_digits(s, 0, 4, y) ||
      !time::read_digits(s, 5, 2, m) || !time::read_digits(s, 8, 2, d))
    return std::nullopt;
  static const int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  // The month is checked before it indexes the table. 2024-02-29 passes and 2023-02-29 does not.
  if (y < 1 || m < 1 || m > 12 || d < 1 || d > (m == 2 && leap ? 29 : days[m - 1])) return std::nullopt;
  return days_from_civil(y, m, d);
}

RecallDateRange parse_recall_date(std::string_view value, int64_t today) {
  const std::string v = text::strip(value);
  // Blank text gives a range open at both ends, and so does text that cannot be understood: a
  // mistyped date widens the search to all days instead of failing.
  if (v.empty()) return {};
  if (v[0] == '-') {
    std::string_view digits = std::string_view(v).substr(1);
    int64_t unit = 1;
    if (!digits.empty() && (digits.back() == 'd' || digits.back() == 'm')) {
      // A month counts as 30 days. With today as day 20000, "-7d" gives 19993 to 20000 and "-1m"
      // gives 19970 to 20000, both ends included; a bare "-7" means days.
      unit = digits.back() == 'm' ? 30 : 1;
      digits.remove_suffix(1);
    }
    // Eighteen digits always fit into 64 bits, so the conversion below cannot go out of range.
    if (digits.empty() || digits.size() > 18 ||
        !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
      return {};
    const int64_t n = std::stoll(std::string(digits));
    // Year 1 is where calendar dates begin; reaching further back means "from the beginning".
    static const int64_t first_day = days_from_civil(1, 1, 1);
    RecallDateRange range;
    range.end = today;
    // Dividing instead of multiplying avoids overflow for a huge count: n * unit is computed only
    // once it is known to stay within the calendar. Otherwise the start stays open.
    if (n <= (today - first_day) / unit) range.start = today - n * unit;
    return range;
  }
  if (const auto colon = v.find(':'); colon != std::string::npos) {
    const auto a = parse_day(std::string_view(v).substr(0, colon));
    const auto b = parse_day(std::string_view(v).substr(colon + 1));
    // If one half is bad, the other is not used either.
    if (!a || !b) return {};
    return {a, b};
  }
  if (const auto d = parse_day(v)) return {d, d};
  return {};
}

// ---------------------------------------------------------------------------------------------
// One file

RecallFileResult search_recall_file(const stdfs::path& path, const RecallQuery& query, std::stop_token stop) {
  RecallFileResult result;
  Fd file;
  // O_NONBLOCK keeps the open from hanging on a named pipe that nobody writes to; the check on the
  // open descriptor then turns away everything but regular files.
  file.fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (file.fd < 0) return result;
  struct stat st {};
  if (::fstat(file.fd, &st) != 0 || !S_ISREG(st.st_mode)) return result;

  // Pass 1: where every searchable message starts, and which ones match.
  std::vector<uint64_t> offsets;
  // Runs parallel to `offsets`: entry i of both describes the i-th searchable message, and `hits`
  // holds such indexes in ascending order.
  std::vector<uint32_t> lengths;
  std::vector<size_t> hits;
  std::string decoded;
  LineReader reader(file.fd, query.max_line_bytes);
  std::string_view line;
  uint64_t offset = 0;
  size_t lines = 0;
  for (;;) {
    const auto got = reader.next(line, offset);
    if (got == LineReader::Got::end) break;
    // The stop token is looked at once every 1024 lines, which keeps its cost out of the loop. A
    // stopped search returns without matches.
    if ((++lines & 1023) == 0 && stop.stop_requested()) return result;
    if (got == LineReader::Got::overlong) {
      ++result.skipped_lines;
      continue;
    }
    Record r;
    Skimmer skim(line.data(), line.data() + line.size(), &decoded);
    if (!skim.record(r)) {
      // Blank lines are harmless and not counted as unreadable.
      if (line.find_first_not_of(" \t\r") != std::string_view::npos) ++result.skipped_lines;
      continue;
    }
    if (!searchable(r)) continue;
    // Positions count searchable messages, not lines, so a context of 3 means three messages of
    // the conversation even with tool output between them.
    const size_t pos = offsets.size();
    offsets.push_back(offset);
    lengths.push_back(static_cast<uint32_t>(line.size()));
    // A message with empty or non-text content cannot match but keeps its position, so it can
    // still appear as context.
    if (r.content_kind != Record::Kind::string || r.content.begin == r.content.end) continue;
    if (matches(std::string_view(decoded.data(), r.decoded_length), query)) hits.push_back(pos);
  }
  result.messages = offsets.size();
  result.matches = hits.size();
  if (hits.empty()) return result;

  // Merge into records.
  const size_t n = offsets.size();
  const size_t c = query.context_lines;
  std::vector<RecallInterval> kept;
  RecallInterval current;
  bool open = false;
  auto close_current = [&] {
    if (!open) return;
    // All records are counted, though only the first max_results are kept; the heading can then
    // tell how many there were.
    ++result.intervals;
    if (kept.size() < query.max_results) kept.push_back(std::move(current));
    current = RecallInterval{};
    open = false;
  };
  for (size_t pos : hits) {
    // The test prevents the unsigned subtraction from wrapping round for a match near the start.
    const size_t start = pos >= c ? pos - c : 0;
    // The end is exclusive and context after a match counts the match itself, so a record always
    // holds its match, also without context.
    const size_t end = std::min(std::max(pos + c, pos + 1), n);
    // Overlapping and touching records become one. With context 3, a match at 5 covers 2 up to 8
    // exclusive; a match at 11 starts at 8 and joins it, giving 2 to 14, while one at 12 starts at
    // 9 and opens a new record. This relies on ascending hits.
    if (open && start <= current.end) {
      current.end = std::max(current.end, end);
      // Once enough records are kept, the current one will only be counted, so its matches need
      // not be stored.
      if (kept.size() < query.max_results) current.matches.push_back(pos);
      continue;
    }
    close_current();
    current.start = start;
    current.end = end;
    current.matches.push_back(pos);
    open = true;
  }
  // The last record has no following match to close it.
  close_current();

  // Pass 2: render the kept records, within the budget.
  size_t budget_used = 0;
  std::string raw;
  for (auto& interval : kept) {
    if (stop.stop_requested()) break;
    for (size_t i = interval.start; i < interval.end; ++i) {
      // Tested before each row, so the row that crosses the budget is still whole. Records after
      // that point get no rows and are marked as cut.
      if (budget_used > RECALL_RENDER_BUDGET) {
        interval.rows_cut = true;
        break;
      }
      // Binary search works because matches were appended in ascending order.
      const bool hit = std::binary_search(interval.matches.begin(), interval.matches.end(), i);
      if (!read_at(file.fd, offsets[i], lengths[i], raw)) {
        interval.rows_cut = true;
        break;
      }
      interval.rows.push_back(render_row(raw, hit));
      budget_used += text::length(interval.rows.back());
    }
  }
  result.shown = std::move(kept);
  return result;
}

// ---------------------------------------------------------------------------------------------
// Collecting files

std::vector<stdfs::path> collect_recall_files(const stdfs::path& sessions_dir, const RecallDateRange& range,
                                              int64_t today, const std::optional<std::string>& session_key) {
  std::vector<stdfs::path> files;
  std::error_code ec;
  const stdfs::path root = sessions_dir / "history";
  auto in_range = [&](int64_t day) {
    return (!range.start || day >= *range.start) && (!range.end || day <= *range.end);
  };
  // With error codes a missing or unreadable directory just ends the iteration; a failure inside
  // one subdirectory does not stop the others.
  for (stdfs::directory_iterator dir(root, ec), end; !ec && dir != end; dir.increment(ec)) {
    std::error_code kind_ec;
    if (!dir->is_directory(kind_ec)) continue;
    std::error_code inner_ec;
    for (stdfs::directory_iterator f(dir->path(), inner_ec), fend; !inner_ec && f != fend; f.increment(inner_ec)) {
      const std::string name = f->path().filename().string();
      // Ten characters of date and six of ".jsonl": "2024-03-05.jsonl" passes, and names of
      // another shape are ignored.
      if (name.size() != 16 || !name.ends_with(".jsonl")) continue;
      const auto day = parse_day(std::string_view(name).substr(0, 10));
      if (!day || !in_range(*day)) continue;
      std::error_code file_ec;
      if (f->is_regular_file(file_ec)) files.push_back(f->path());
    }
  }
  // The file of the running session is added only when the range ends exactly today and a session
  // is known; an open range, as without a date, covers the history alone.
  if (range.end && *range.end == today && session_key) {
    const stdfs::path live = sessions_dir / (session::session_file_key(*session_key) + ".jsonl");
    std::error_code live_ec;
    if (stdfs::is_regular_file(live, live_ec)) files.push_back(live);
  }
  // Directory order is unspecified. Sorting makes the result repeatable, and within one directory
  // the names sort by date.
  std::sort(files.begin(), files.end());
  return files;
}

// ---------------------------------------------------------------------------------------------
// The tool

namespace {

struct Search {
  std::vector<std::string> keywords;  // as given, for the texts
  bool date_given = false;
  RecallDateRange range;
  // Shared because jobs on the pool may still read the query after the calling coroutine has been
  // cancelled.
  std::shared_ptr<const RecallQuery> query;
};

awaitable<RecallFileResult> search_on_pool(stdfs::path file, std::shared_ptr<const RecallQuery> query) {
  // The job owns its path and a share of the query, so it refers to nothing in this coroutine's
  // frame.
  auto job = [file = std::move(file), query](std::stop_token stop) { return search_recall_file(file, *query, stop); };
  co_return co_await worker_pool().run_stoppable(std::move(job));
}

std::string no_result_text(const Search& s) {
  std::string out = "没有回忆起关于\"" + text::join(s.keywords, "、") + "\"的对话\n\n建议：\n";
  if (s.date_given) {
    out += "- 扩大时间范围（如从\"-7d\"改为\"-30d\"）\n- 检查关键词是否正确\n";
  } else {
    out += "- 指定时间范围\n";
  }
  if (s.keywords.size() > 1) out += "- 减少关键词数量\n- 使用 AND 模式（require_all=True）\n";
  return out;
}

std::string format_results(const Search& s, size_t found, const std::vector<const RecallInterval*>& shown) {
  const size_t max = s.query->max_results;
  std::vector<std::string> lines;
  // `found` counts every record, `shown` holds at most max_results of them, so the note about
  // narrowing the search appears only when some were left out.
  if (found > max) {
    lines.push_back("## 回忆起 " + std::to_string(found) + " 条相关对话（显示前 " + std::to_string(max) + " 条）");
    lines.emplace_back();
    lines.push_back("**提示**: 结果过多，只显示前" + std::to_string(max) + "条。建议：");
    lines.emplace_back("- 缩小时间范围");
    lines.emplace_back("- 使用更具体的关键词");
    lines.emplace_back();
  } else {
    lines.push_back("## 回忆起 " + std::to_string(found) + " 条相关对话");
  }
  lines.push_back("**关键词**: " + text::join(s.keywords, "、"));
  lines.emplace_back();
  size_t used = 0;
  size_t number = 0;
  for (const RecallInterval* interval : shown) {
    // Each file has kept its own rows within the budget; this check bounds the sum over all files.
    // It is made between records, so a record that was begun is listed with all the rows it has.
    if (used > RECALL_RENDER_BUDGET) break;
    lines.push_back("### 记录 " + std::to_string(++number));
    lines.emplace_back();
    for (const auto& row : interval->rows) {
      lines.push_back(row);
      used += text::length(row);
    }
    // A cut record ends the text, as what follows it would leave a gap unseen by the reader.
    if (interval->rows_cut) break;
    lines.emplace_back();
    lines.emplace_back("---");
    lines.emplace_back();
  }
  return text::join(lines, "\n");
}

}  // namespace

RecallTool::RecallTool(stdfs::path sessions_dir) : sessions_dir_(std::move(sessions_dir)) {}

std::string RecallTool::description() const {
  return "回忆历史对话，通过关键词搜索。支持日期过滤（-7d, -1m, YYYY-MM-DD）、上下文行数、OR/AND匹配。";
}

// The defaults named here are repeated in execute(), which applies them; the two have to be
// changed together.
Json RecallTool::parameters() const {
  Json props = Json::object();
  props["keywords"] = {{"type", "array"}, {"items", {{"type", "string"}}}, {"description", "关键词列表（至少提供一个）"}};
  props["require_all"] = {{"type", "boolean"},
                          {"description", "False=OR（包含任一关键词），True=AND（同时包含所有关键词）"},
                          {"default", false}};
  props["date"] = {{"type", "string"},
                   {"description", "日期格式：单个日期、范围（起:止）、相对天数（-7d）、相对月数（-1m），或不指定回忆所有"}};
  props["context_lines"] = {{"type", "integer"}, {"description", "上下文行数（包含匹配行前后的对话，默认3）"}, {"default", 3}};
  props["max_results"] = {{"type", "integer"}, {"description", "最大结果数（默认100）"}, {"default", 100}};
  Json schema = Json::object();
  schema["type"] = "object";
  schema["properties"] = std::move(props);
  schema["required"] = Json::array({"keywords"});
  return schema;
}

awaitable<std::string> RecallTool::execute(Json args, const TurnContext& turn) {
  Search s;
  std::vector<stdfs::path> files;
  try {
    std::vector<std::string> given;
    if (args.is_object()) {
      auto it = args.find("keywords");
      if (it != args.end() && it->is_array()) {
        for (const auto& k : *it) {
          if (!k.is_string()) throw ArgumentError("keywords should be array of strings");
          given.push_back(k.get<std::string>());
        }
      } else if (it != args.end() && !it->is_null()) {
        throw ArgumentError("keywords should be array");
      }
    }
    if (given.size() > MAX_KEYWORDS) co_return "错误：关键词过多（最多10个）";
    // A blank keyword is in every message: it would turn the search into a dump of everything.
    auto query = std::make_shared<RecallQuery>();
    for (auto& k : given) {
      if (text::strip(k).empty()) continue;
      query->keywords.push_back(k);
      s.keywords.push_back(std::move(k));
    }
    if (s.keywords.empty()) co_return "错误：至少需要一个关键词";
    query->require_all = arg_bool(args, "require_all", false);
    query->context_lines = static_cast<size_t>(std::clamp<int64_t>(arg_int(args, "context_lines", 3), 0, 1000000));
    query->max_results = static_cast<size_t>(std::clamp<int64_t>(arg_int(args, "max_results", 100), 1, 100000));
    const std::string date = arg_string(args, "date", "");
    s.date_given = !date.empty();
    const int64_t today = parse_day(time::today_date()).value_or(0);
    s.range = parse_recall_date(date, today);
    s.query = std::move(query);

    auto collect = [dir = sessions_dir_, range = s.range, today, key = turn.session_key] {
      return collect_recall_files(dir, range, today, key);
    };
    files = co_await worker_pool().run(std::move(collect));
  } catch (const ArgumentError& e) {
    co_return std::string("Error: ") + e.what();
  }
  if (files.empty()) co_return "未找到指定时间范围内的记录";

  const auto ex = co_await asio::this_coro::executor;
  std::deque<Task<RecallFileResult>> in_flight;
  std::vector<RecallFileResult> taken;
  size_t next = 0;
  size_t gathered = 0;
  const size_t enough = 2 * s.query->max_results;
  bool cancelled = false;
  try {
    while (!in_flight.empty() || (next < files.size() && gathered < enough)) {
      while (gathered < enough && next < files.size() && in_flight.size() < FILES_IN_FLIGHT)
        in_flight.push_back(Task<RecallFileResult>::spawn(ex, search_on_pool(files[next++], s.query)));
      RecallFileResult r = co_await in_flight.front().wait();
      in_flight.pop_front();
      if (gathered >= enough) continue;  // read ahead, not taken
      gathered += r.matches;
      if (r.skipped_lines) log::debug("recall: skipped {} unreadable lines", r.skipped_lines);
      taken.push_back(std::move(r));
    }
  } catch (const Cancelled&) {
    cancelled = true;
  }
  if (cancelled) {
    // The jobs stop at their next look at the stop token; nothing they use belongs to this frame.
    for (auto& t : in_flight) t.cancel();
    co_await reset_cancellation();
    for (auto& t : in_flight) co_await t.wait_until(Clock::now() + std::chrono::seconds(2));
    throw Cancelled();
  }

  size_t found = 0;
  std::vector<const RecallInterval*> shown;
  for (const auto& r : taken) {
    found += r.intervals;
    for (const auto& interval : r.shown)
      if (shown.size() < s.query->max_results) shown.push_back(&interval);
  }
  if (found == 0) co_return no_result_text(s);
  co_return format_results(s, found, shown);
}

// An empty directory in the setup means the "sessions" folder of the data directory.
void install_recall_tool(ToolRegistry& registry, const ToolSetup& setup) {
  const stdfs::path dir = setup.sessions_dir.empty() ? fs::data_dir() / "sessions" : setup.sessions_dir;
  registry.register_tool(std::make_shared<RecallTool>(dir));
}

}  // namespace tavrel::agent::tools
