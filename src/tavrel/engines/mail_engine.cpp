// The GMime work, in a module of its own (libtavrel_mail.so) opened on the first mail: GMime and the
// GLib, GObject and GIO libraries behind it are then not mapped at every start of the program. Plain
// C entry points; text comes back through a callback, and the caller (mime.cpp) does the rest (UTF-8
// clean-up, HTML to text, logging).

#include <gmime/gmime.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

// What the parse hands back, by field number (see mime.cpp).
enum Field { kSender = 0, kSubject = 1, kDate = 2, kMessageId = 3, kPlain = 4, kHtml = 5, kUnknownCharset = 6 };

using PutFn = void (*)(void* ctx, int field, const char* data, size_t size);

void ensure_gmime() {
  static std::once_flag once;
  std::call_once(once, [] { g_mime_init(); });
}

// Owns one GObject reference.
template <class T>
struct Ref {
  T* p = nullptr;
  explicit Ref(T* ptr) : p(ptr) {}
  ~Ref() {
    if (p) g_object_unref(p);
  }
  Ref(const Ref&) = delete;
  Ref& operator=(const Ref&) = delete;
  T* get() const { return p; }
};

std::string lower_ascii(const std::string& s) {
  std::string out = s;
  for (char& ch : out)
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
  return out;
}

std::string trim_ascii(const std::string& s) {
  size_t a = 0, b = s.size();
  while (a < b && (s[a] == ' ' || s[a] == '\t' || s[a] == '\r' || s[a] == '\n')) ++a;
  while (b > a && (s[b - 1] == ' ' || s[b - 1] == '\t' || s[b - 1] == '\r' || s[b - 1] == '\n')) --b;
  return s.substr(a, b - a);
}

// Bytes in `charset` as UTF-8 (undecodable bytes as U+FFFD); false when the charset is unknown (the
// bytes then come back unchanged).
bool to_utf8(const std::string& bytes, const std::string& charset, std::string& out) {
  std::string name = lower_ascii(trim_ascii(charset));
  if (name.empty() || name == "utf-8" || name == "utf8" || name == "us-ascii" || name == "ascii") {
    out = bytes;
    return true;
  }
  // Mail labelled GB2312 routinely holds GBK characters; GB18030 reads both.
  if (name == "gb2312" || name == "gbk" || name == "x-gbk" || name == "cp936" || name == "gb_2312-80" ||
      name == "euc-cn" || name == "x-euc-cn")
    name = "gb18030";
  iconv_t cd = g_mime_iconv_open("UTF-8", name.c_str());
  if (cd == reinterpret_cast<iconv_t>(-1)) {
    out = bytes;
    return false;
  }
  out.clear();
  out.reserve(bytes.size() * 2);
  char* in = const_cast<char*>(bytes.data());
  size_t in_left = bytes.size();
  std::vector<char> buf(65536);
  while (in_left > 0) {
    char* o = buf.data();
    size_t o_left = buf.size();
    const size_t rc = ::iconv(cd, &in, &in_left, &o, &o_left);
    out.append(buf.data(), buf.size() - o_left);
    if (rc == static_cast<size_t>(-1)) {
      if (errno == E2BIG) continue;
      // An undecodable or cut-off sequence: one replacement, then on with the next byte.
      out += "\xEF\xBF\xBD";
      ++in;
      --in_left;
      ::iconv(cd, nullptr, nullptr, nullptr, nullptr);
    }
  }
  g_mime_iconv_close(cd);
  return true;
}



// ---- Header words ------------------------------------------------------------------------------

// RFC 2047 words, read as the widely used parsers read them: every word is decoded on its own (GMime
// runs the Base64 of adjacent words together and stops at the first word's padding), the bytes of
// adjacent words in one charset are joined before they are converted (a character may be split
// between words), and the white space between two encoded words is dropped.
std::string base64_bytes(std::string_view in) {
  std::string out;
  uint32_t acc = 0;
  int bits = 0;
  for (char ch : in) {
    int v;
    if (ch >= 'A' && ch <= 'Z') v = ch - 'A';
    else if (ch >= 'a' && ch <= 'z') v = ch - 'a' + 26;
    else if (ch >= '0' && ch <= '9') v = ch - '0' + 52;
    else if (ch == '+') v = 62;
    else if (ch == '/') v = 63;
    else continue;  // padding and stray characters
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xFF);
    }
  }
  return out;
}

int hex_value(char ch) {
  if (ch >= '0' && ch <= '9') return ch - '0';
  if (ch >= 'a' && ch <= 'f') return ch - 'a' + 10;
  if (ch >= 'A' && ch <= 'F') return ch - 'A' + 10;
  return -1;
}

std::string q_bytes(std::string_view in) {
  std::string out;
  for (size_t i = 0; i < in.size(); ++i) {
    if (in[i] == '_') {
      out += ' ';
    } else if (in[i] == '=' && i + 2 < in.size() + 0 && hex_value(in[i + 1]) >= 0 && hex_value(in[i + 2]) >= 0) {
      out += static_cast<char>(hex_value(in[i + 1]) * 16 + hex_value(in[i + 2]));
      i += 2;
    } else {
      out += in[i];
    }
  }
  return out;
}

// One encoded word at `at` ("=?charset?B|Q?text?="): its charset, its bytes and its end.
bool encoded_word(const std::string& s, size_t at, std::string& charset, std::string& bytes, size_t& end) {
  if (s.compare(at, 2, "=?") != 0) return false;
  const size_t q1 = s.find('?', at + 2);
  if (q1 == std::string::npos || q1 + 2 >= s.size() || s[q1 + 2] != '?') return false;
  const char enc = s[q1 + 1];
  const size_t close = s.find("?=", q1 + 3);
  if (close == std::string::npos) return false;
  const std::string_view text(s.data() + q1 + 3, close - q1 - 3);
  if (text.find_first_of(" \t") != std::string_view::npos) return false;
  charset = s.substr(at + 2, q1 - at - 2);
  if (const size_t star = charset.find('*'); star != std::string::npos) charset.resize(star);  // RFC 2231 language
  if (charset.empty()) return false;
  if (enc == 'B' || enc == 'b') bytes = base64_bytes(text);
  else if (enc == 'Q' || enc == 'q') bytes = q_bytes(text);
  else return false;
  end = close + 2;
  return true;
}

std::string decode_header_words(const std::string& raw) {
  // Unfold first: a line break before white space is no character.
  std::string s;
  for (char ch : raw)
    if (ch != '\r' && ch != '\n') s += ch;
  std::string out, pending, pending_charset, gap;
  bool after_word = false;
  auto flush = [&] {
    if (pending.empty()) return;
    std::string text;
    to_utf8(pending, pending_charset, text);
    out += text;
    pending.clear();
  };
  for (size_t i = 0; i < s.size();) {
    std::string charset, bytes;
    size_t end = 0;
    if (encoded_word(s, i, charset, bytes, end)) {
      if (!(after_word && lower_ascii(charset) == lower_ascii(pending_charset))) {
        flush();
        pending_charset = charset;
      }
      pending += bytes;
      gap.clear();
      after_word = true;
      i = end;
      continue;
    }
    if (after_word && (s[i] == ' ' || s[i] == '\t')) {
      gap += s[i++];  // kept only when plain text follows
      continue;
    }
    flush();
    out += gap;
    gap.clear();
    after_word = false;
    out += s[i++];
  }
  flush();
  out += gap;
  return trim_ascii(out);
}

// The raw value of the first header `name` of `obj`, or nullptr.
const char* raw_header(GMimeObject* obj, const char* name) {
  GMimeHeaderList* list = g_mime_object_get_header_list(obj);
  GMimeHeader* h = list ? g_mime_header_list_get_header(list, name) : nullptr;
  return h ? g_mime_header_get_raw_value(h) : nullptr;
}

// The address in a From header that GMime could not read as a mailbox ("Big Bug bb@bug.com"): the
// last word that holds an "@" between other characters, as the widely used parsers take it.
std::string loose_address(const std::string& from) {
  std::string best, word;
  auto take = [&] {
    const size_t at = word.find('@');
    if (at != std::string::npos && at > 0 && at + 1 < word.size()) best = word;
    word.clear();
  };
  for (char ch : from) {
    if (ch == ' ' || ch == '\t' || ch == ',' || ch == ';' || ch == '<' || ch == '>' || ch == '"' || ch == '(' ||
        ch == ')' || ch == '[' || ch == ']' || ch == '\'')
      take();
    else
      word += ch;
  }
  take();
  return best;
}

// ---- Header blocks that run into their body -----------------------------------------------------
//
// GMime drops a line of a header block that is no header and reads on as headers up to the blank
// line, so a mail without that blank line, or a part whose headers run straight into its text, loses
// its body. The widely used parsers end the header block at the first line that is no header and read
// that line as the start of the body. This pass does the same before GMime parses: it reads the mail
// once, line by line, and where a header block (of the mail, or of a part after a boundary line of a
// multipart seen so far) ends without its blank line, it puts one in. It also settles two header
// faults on the way: of two Content-Type headers the multipart one with a boundary is kept (else the
// raw multipart source would reach the reader), and a bare "text" type reads as text/plain. Bodies
// are never copied: the result is a chain of ranges of the original stream and small rewritten header
// blocks.

constexpr size_t kMaxHeaderBlock = size_t{256} << 10;  // a longer block is left to GMime as it is
constexpr size_t kMaxBoundaries = 64;

bool is_header_line(const std::string& line) {
  size_t i = 0;
  while (i < line.size() && line[i] != ':') {
    const unsigned char ch = static_cast<unsigned char>(line[i]);
    if (ch <= 32 || ch >= 127) return false;
    ++i;
  }
  return i > 0 && i < line.size();
}

bool is_blank(const std::string& line) {
  for (char ch : line)
    if (ch != '\r' && ch != '\n' && ch != ' ' && ch != '\t') return false;
  return true;
}

std::string line_end_of(const std::string& line) {
  return line.size() >= 2 && line[line.size() - 2] == '\r' ? "\r\n" : "\n";
}

// The value of a header field (its lines joined), and its name in lower case.
std::string field_name(const std::string& field) { return lower_ascii(trim_ascii(field.substr(0, field.find(':')))); }
std::string field_value(const std::string& field) {
  std::string v;
  for (char ch : field.substr(field.find(':') + 1))
    if (ch != '\r' && ch != '\n') v += ch;
  return trim_ascii(v);
}

std::string boundary_of(const std::string& content_type) {
  const std::string low = lower_ascii(content_type);
  size_t at = 0;
  while ((at = low.find("boundary", at)) != std::string::npos) {
    size_t i = at + 8;
    while (i < low.size() && (low[i] == ' ' || low[i] == '\t')) ++i;
    if (i < low.size() && low[i] == '=') {
      ++i;
      while (i < low.size() && (low[i] == ' ' || low[i] == '\t')) ++i;
      std::string b;
      if (i < content_type.size() && content_type[i] == '"') {
        for (++i; i < content_type.size() && content_type[i] != '"'; ++i) b += content_type[i];
      } else {
        for (; i < content_type.size() && content_type[i] != ';' && content_type[i] != ' ' && content_type[i] != '\t';
             ++i)
          b += content_type[i];
      }
      return b;
    }
    at = i;
  }
  return {};
}

bool is_multipart(const std::string& content_type) {
  return lower_ascii(trim_ascii(content_type)).rfind("multipart/", 0) == 0 && !boundary_of(content_type).empty();
}

class HeaderRepair {
 public:
  explicit HeaderRepair(GMimeStream* source) : source_(source) {}

  // The repaired stream (a new reference), or nullptr when the mail needs no repair.
  GMimeStream* run() {
    g_mime_stream_reset(source_);
    in_headers_ = true;
    std::string line;
    gint64 line_start = 0;
    while (read_line(line, line_start)) on_line(line, line_start);
    if (in_headers_) end_block(-1, "");
    if (!changed_) return nullptr;
    flush_original(offset_);
    GMimeStream* cat = g_mime_stream_cat_new();
    for (auto& piece : pieces_) {
      GMimeStream* s = piece.text.empty() ? g_mime_stream_substream(source_, piece.start, piece.end)
                                          : g_mime_stream_mem_new_with_buffer(piece.text.data(), piece.text.size());
      g_mime_stream_cat_add_source(GMIME_STREAM_CAT(cat), s);
      g_object_unref(s);
    }
    return cat;
  }

 private:
  struct Piece {
    gint64 start = 0, end = 0;  // a range of the source, when `text` is empty
    std::string text;
  };

  // One line with its end; long lines are kept only as far as a header block may grow.
  bool read_line(std::string& line, gint64& start) {
    line.clear();
    start = offset_;
    for (;;) {
      if (at_ == len_) {
        const ssize_t n = g_mime_stream_read(source_, buf_, sizeof buf_);
        if (n <= 0) return !line.empty() || offset_ > start;
        at_ = 0;
        len_ = static_cast<size_t>(n);
      }
      const char* nl = static_cast<const char*>(std::memchr(buf_ + at_, '\n', len_ - at_));
      const size_t take = nl ? static_cast<size_t>(nl - (buf_ + at_)) + 1 : len_ - at_;
      if (line.size() < kMaxHeaderBlock + 2) line.append(buf_ + at_, std::min(take, kMaxHeaderBlock + 2 - line.size()));
      at_ += take;
      offset_ += static_cast<gint64>(take);
      if (nl) return true;
    }
  }

  void on_line(const std::string& line, gint64 start) {
    if (!in_headers_) {
      if (line.size() > 2 && line[0] == '-' && line[1] == '-') {
        for (const std::string& b : boundaries_) {
          if (line.compare(2, b.size(), b) != 0) continue;
          // A closing boundary is followed by text between parts, an opening one by part headers.
          const bool closing = line.compare(2 + b.size(), 2, "--") == 0;
          if (!closing) {
            in_headers_ = true;
            block_start_ = offset_;
            fields_.clear();
            block_bytes_ = 0;
            given_up_ = false;
          }
          break;
        }
      }
      return;
    }
    if (given_up_) {
      if (is_blank(line)) in_headers_ = false;
      return;
    }
    const bool continuation = !line.empty() && (line[0] == ' ' || line[0] == '\t') && !fields_.empty() && !is_blank(line);
    if (continuation || is_header_line(line)) {
      block_bytes_ += line.size();
      if (block_bytes_ > kMaxHeaderBlock) {
        given_up_ = true;
        fields_.clear();
        return;
      }
      if (continuation) fields_.back() += line;
      else fields_.push_back(line);
      return;
    }
    end_block(start, is_blank(line) ? "" : line_end_of(line));
    // The line that ended the block may itself be a boundary line.
    if (!is_blank(line)) on_line(line, start);
  }

  // The header block ends at the line starting at `at` (-1: at the end of the mail). `missing_blank`
  // is the blank line to put in before a line that is no header, empty when the block ended right.
  void end_block(gint64 at, const std::string& missing_blank) {
    in_headers_ = false;
    if (given_up_) return;
    int content_types = 0, multipart_at = -1;
    for (size_t i = 0; i < fields_.size(); ++i) {
      if (field_name(fields_[i]) != "content-type") continue;
      ++content_types;
      const std::string value = field_value(fields_[i]);
      if (is_multipart(value)) {
        if (multipart_at < 0) multipart_at = static_cast<int>(i);
        if (boundaries_.size() < kMaxBoundaries) boundaries_.push_back(boundary_of(value));
      }
    }
    bool rewrite = !missing_blank.empty();
    std::vector<std::string> kept;
    for (size_t i = 0; i < fields_.size(); ++i) {
      std::string f = fields_[i];
      if (field_name(f) == "content-type") {
        if (content_types > 1 && multipart_at >= 0 && static_cast<int>(i) != multipart_at) {
          rewrite = true;
          continue;
        }
        const std::string value = field_value(f);
        const std::string type = lower_ascii(trim_ascii(value.substr(0, value.find(';'))));
        if (type == "text") {
          f = "Content-Type: text/plain" + value.substr(std::min(value.size(), value.find(';'))) + line_end_of(f);
          rewrite = true;
        }
      }
      kept.push_back(std::move(f));
    }
    if (!rewrite) return;
    const gint64 end = at < 0 ? offset_ : at;
    flush_original(block_start_);
    Piece p;
    for (const std::string& f : kept) p.text += f;
    // A field cut off at the end of the mail still needs its line end before the blank line.
    if (!p.text.empty() && p.text.back() != '\n') p.text += '\n';
    p.text += missing_blank.empty() ? std::string() : missing_blank;
    if (p.text.empty()) p.text = missing_blank;
    if (!p.text.empty()) pieces_.push_back(std::move(p));
    copied_to_ = end;
    changed_ = true;
  }

  void flush_original(gint64 upto) {
    if (upto > copied_to_) pieces_.push_back(Piece{copied_to_, upto, {}});
    copied_to_ = std::max(copied_to_, upto);
  }

  GMimeStream* source_;
  char buf_[65536];
  size_t at_ = 0, len_ = 0;
  gint64 offset_ = 0;
  bool in_headers_ = true, given_up_ = false, changed_ = false;
  gint64 block_start_ = 0, copied_to_ = 0;
  size_t block_bytes_ = 0;
  std::vector<std::string> fields_;
  std::vector<std::string> boundaries_;
  std::vector<Piece> pieces_;
};

// The transfer-decoded bytes of a leaf part, at most `limit` of them.
std::string decoded_content(GMimePart* part, size_t limit) {
  GMimeDataWrapper* content = g_mime_part_get_content(part);
  if (!content) return {};
  GMimeStream* raw = g_mime_data_wrapper_get_stream(content);
  if (!raw) return {};
  g_mime_stream_reset(raw);
  Ref<GMimeStream> filtered(g_mime_stream_filter_new(raw));
  const GMimeContentEncoding enc = g_mime_data_wrapper_get_encoding(content);
  if (enc == GMIME_CONTENT_ENCODING_BASE64 || enc == GMIME_CONTENT_ENCODING_QUOTEDPRINTABLE ||
      enc == GMIME_CONTENT_ENCODING_UUENCODE) {
    Ref<GMimeFilter> decoder(g_mime_filter_basic_new(enc, FALSE));
    g_mime_stream_filter_add(GMIME_STREAM_FILTER(filtered.get()), decoder.get());
  }
  std::string out;
  char buf[65536];
  while (out.size() < limit) {
    const ssize_t n = g_mime_stream_read(filtered.get(), buf, sizeof buf);
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  if (out.size() > limit) out.resize(limit);
  return out;
}

struct Walk {
  PutFn put;
  void* ctx;
  size_t budget;  // text bytes still to be decoded, over all parts together
};

void put_text(const Walk& w, int field, const std::string& s) { w.put(w.ctx, field, s.data(), s.size()); }

void collect_part(GMimeObject*, GMimeObject* part, gpointer data) {
  Walk& w = *static_cast<Walk*>(data);
  if (!GMIME_IS_PART(part) || w.budget == 0) return;
  GMimeContentDisposition* disp = g_mime_object_get_content_disposition(part);
  if (disp && g_mime_content_disposition_is_attachment(disp)) return;
  GMimeContentType* type = g_mime_object_get_content_type(part);
  const bool plain = type && g_mime_content_type_is_type(type, "text", "plain");
  const bool html = type && g_mime_content_type_is_type(type, "text", "html");
  if (!plain && !html) return;
  const char* charset = g_mime_object_get_content_type_parameter(part, "charset");
  std::string text;
  const std::string bytes = decoded_content(GMIME_PART(part), w.budget);
  w.budget -= bytes.size();
  if (!to_utf8(bytes, charset ? charset : "", text))
    put_text(w, kUnknownCharset, charset ? charset : "");
  put_text(w, plain ? kPlain : kHtml, text);
}

void report(char* error, size_t error_len, const char* what) {
  if (error_len > 0) std::snprintf(error, error_len, "%s", what);
}

std::string no_line_breaks(const char* s) {
  std::string out;
  for (; s && *s; ++s)
    if (*s != '\r' && *s != '\n') out += *s;
  return out;
}

// "Name <a@b>" or a bare address, as the header's list.
void add_addresses(GMimeMessage* msg, GMimeAddressType type, const std::string& text) {
  InternetAddressList* parsed = internet_address_list_parse(nullptr, text.c_str());
  if (parsed && internet_address_list_length(parsed) > 0) {
    internet_address_list_append(g_mime_message_get_addresses(msg, type), parsed);
  } else {
    g_mime_message_add_mailbox(msg, type, nullptr, text.c_str());
  }
  if (parsed) g_object_unref(parsed);
}

}  // namespace

// Parses the mail in `fd` (taken over and closed; read from its start) or, with fd < 0, in
// data/size. 0: parsed; 1: not a mail; 2: another failure (text in `error`).
extern "C" __attribute__((visibility("default"))) int tavrel_mail_parse(int fd, const char* data, size_t size,
                                                                        size_t max_text_part, PutFn put, void* ctx,
                                                                        char* error, size_t error_len) {
  try {
    ensure_gmime();
    GMimeStream* stream_ptr = nullptr;
    if (fd >= 0) {
      if (::lseek(fd, 0, SEEK_SET) < 0) {
        ::close(fd);
        report(error, error_len, std::strerror(errno));
        return 2;
      }
      stream_ptr = g_mime_stream_fs_new(fd);
    } else {
      stream_ptr = g_mime_stream_mem_new_with_buffer(data, size);
    }
    Ref<GMimeStream> original(stream_ptr);
    GMimeStream* repaired = HeaderRepair(original.get()).run();
    if (!repaired) {
      g_mime_stream_reset(original.get());
      g_object_ref(original.get());
    }
    Ref<GMimeStream> stream(repaired ? repaired : original.get());
    Ref<GMimeParser> parser(g_mime_parser_new_with_stream(stream.get()));
    // Parts stay in the stream (a file): an attachment of any size is never read into memory.
    g_mime_parser_set_persist_stream(parser.get(), TRUE);
    Ref<GMimeMessage> msg(g_mime_parser_construct_message(parser.get(), nullptr));
    if (!msg.get()) {
      report(error, error_len, "not a mail message");
      return 1;
    }
    GMimeObject* obj = GMIME_OBJECT(msg.get());
    Walk w{put, ctx, max_text_part};
    std::string sender;
    if (InternetAddressList* from = g_mime_message_get_from(msg.get())) {
      const int n = internet_address_list_length(from);
      for (int i = 0; i < n; ++i) {
        InternetAddress* a = internet_address_list_get_address(from, i);
        if (!INTERNET_ADDRESS_IS_MAILBOX(a)) continue;
        const char* addr = internet_address_mailbox_get_addr(INTERNET_ADDRESS_MAILBOX(a));
        if (addr && *addr && !std::strpbrk(addr, " \t")) {
          sender = addr;
          break;
        }
      }
    }
    if (sender.empty())
      if (const char* from = raw_header(obj, "From")) sender = loose_address(decode_header_words(from));
    if (!sender.empty()) put_text(w, kSender, sender);
    // Encoded words are decoded by our own reading; a subject without any keeps GMime's (which also
    // guesses the charset of raw 8-bit text).
    if (const char* subject = raw_header(obj, "Subject")) {
      if (std::strstr(subject, "=?")) {
        put_text(w, kSubject, decode_header_words(subject));
      } else if (const char* plain = g_mime_message_get_subject(msg.get())) {
        put_text(w, kSubject, plain);
      }
    }
    if (const char* date = g_mime_object_get_header(obj, "Date")) put_text(w, kDate, date);
    if (const char* id = g_mime_object_get_header(obj, "Message-ID")) put_text(w, kMessageId, id);
    g_mime_message_foreach(msg.get(), &collect_part, &w);
    return 0;
  } catch (const std::exception& e) {
    report(error, error_len, e.what());
    return 2;
  }
}

// Bytes in `charset` as UTF-8 through `put` (field 0). 0: known charset; 1: unknown (bytes unchanged).
extern "C" __attribute__((visibility("default"))) int tavrel_mail_decode(const char* data, size_t size,
                                                                         const char* charset, PutFn put, void* ctx) {
  ensure_gmime();
  std::string out;
  const bool known = to_utf8(std::string(data, size), charset ? charset : "", out);
  put(ctx, 0, out.data(), out.size());
  return known ? 0 : 1;
}

// A plain-text mail with CRLF line ends through `put` (field 0). 0 on success.
extern "C" __attribute__((visibility("default"))) int tavrel_mail_compose(const char* from, const char* to,
                                                                          const char* subject, const char* body,
                                                                          const char* message_id,
                                                                          const char* in_reply_to, PutFn put,
                                                                          void* ctx, char* error, size_t error_len) {
  try {
    ensure_gmime();
    Ref<GMimeMessage> msg(g_mime_message_new(TRUE));
    add_addresses(msg.get(), GMIME_ADDRESS_TYPE_FROM, no_line_breaks(from));
    add_addresses(msg.get(), GMIME_ADDRESS_TYPE_TO, no_line_breaks(to));
    g_mime_message_set_subject(msg.get(), no_line_breaks(subject).c_str(), "utf-8");
    GDateTime* now = g_date_time_new_now_local();
    g_mime_message_set_date(msg.get(), now);
    g_date_time_unref(now);
    g_mime_message_set_message_id(msg.get(), no_line_breaks(message_id).c_str());
    const std::string reply_to = trim_ascii(no_line_breaks(in_reply_to));
    if (!reply_to.empty()) {
      g_mime_object_set_header(GMIME_OBJECT(msg.get()), "In-Reply-To", reply_to.c_str(), nullptr);
      g_mime_object_set_header(GMIME_OBJECT(msg.get()), "References", reply_to.c_str(), nullptr);
    }
    Ref<GMimeTextPart> part(g_mime_text_part_new_with_subtype("plain"));
    g_mime_text_part_set_text(part.get(), body ? body : "");
    g_mime_object_encode(GMIME_OBJECT(part.get()), GMIME_ENCODING_CONSTRAINT_7BIT);
    g_mime_message_set_mime_part(msg.get(), GMIME_OBJECT(part.get()));
    GMimeFormatOptions* options = g_mime_format_options_new();
    g_mime_format_options_set_newline_format(options, GMIME_NEWLINE_FORMAT_DOS);
    char* written = g_mime_object_to_string(GMIME_OBJECT(msg.get()), options);
    g_mime_format_options_free(options);
    if (!written) {
      report(error, error_len, "the mail could not be written");
      return 1;
    }
    put(ctx, 0, written, std::strlen(written));
    g_free(written);
    return 0;
  } catch (const std::exception& e) {
    report(error, error_len, e.what());
    return 1;
  }
}
