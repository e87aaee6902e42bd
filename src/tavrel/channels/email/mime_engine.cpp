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
    Ref<GMimeStream> stream(stream_ptr);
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
    if (InternetAddressList* from = g_mime_message_get_from(msg.get())) {
      const int n = internet_address_list_length(from);
      for (int i = 0; i < n; ++i) {
        InternetAddress* a = internet_address_list_get_address(from, i);
        if (!INTERNET_ADDRESS_IS_MAILBOX(a)) continue;
        const char* addr = internet_address_mailbox_get_addr(INTERNET_ADDRESS_MAILBOX(a));
        if (addr && *addr) {
          put_text(w, kSender, addr);
          break;
        }
      }
    }
    if (const char* subject = g_mime_message_get_subject(msg.get())) put_text(w, kSubject, subject);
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
