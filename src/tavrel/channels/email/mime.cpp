#include "tavrel/channels/email/mime.hpp"

#include <gmime/gmime.h>
#include <gumbo.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <vector>

#include "tavrel/core/ids.hpp"
#include "tavrel/core/log.hpp"
#include "tavrel/core/text.hpp"

namespace tavrel::channels::email {

namespace {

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

std::string lower_ascii(std::string_view s) {
  std::string out(s);
  for (char& ch : out)
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
  return out;
}

std::string no_line_breaks(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char ch : s)
    if (ch != '\r' && ch != '\n') out += ch;
  return out;
}

std::string header(GMimeObject* obj, const char* name) {
  const char* v = g_mime_object_get_header(obj, name);
  return v ? text::sanitize_utf8(v) : std::string();
}

// The transfer-decoded bytes of a leaf part, at most kMaxTextPartBytes of them.
std::string decoded_content(GMimePart* part) {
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
  while (out.size() < kMaxTextPartBytes) {
    const ssize_t n = g_mime_stream_read(filtered.get(), buf, sizeof buf);
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  if (out.size() > kMaxTextPartBytes) out.resize(kMaxTextPartBytes);
  return out;
}

struct BodyParts {
  std::vector<std::string> plain;
  std::vector<std::string> html;
};

void collect_part(GMimeObject* parent, GMimeObject* part, gpointer data) {
  (void)parent;
  if (!GMIME_IS_PART(part)) return;
  GMimeContentDisposition* disp = g_mime_object_get_content_disposition(part);
  if (disp && g_mime_content_disposition_is_attachment(disp)) return;
  GMimeContentType* type = g_mime_object_get_content_type(part);
  const bool plain = type && g_mime_content_type_is_type(type, "text", "plain");
  const bool html = type && g_mime_content_type_is_type(type, "text", "html");
  if (!plain && !html) return;
  const char* charset = g_mime_object_get_content_type_parameter(part, "charset");
  bool known = true;
  std::string text = decode_text(decoded_content(GMIME_PART(part)), charset ? charset : "", &known);
  if (!known) log::warning("Email: unknown charset \"{}\" read as UTF-8", text::sanitize_utf8(charset ? charset : ""));
  auto* parts = static_cast<BodyParts*>(data);
  (plain ? parts->plain : parts->html).push_back(std::move(text));
}

std::string join_parts(const std::vector<std::string>& parts) { return text::join(parts, "\n\n"); }

ParsedMail read_message(GMimeStream* stream) {
  ensure_gmime();
  Ref<GMimeParser> parser(g_mime_parser_new_with_stream(stream));
  // Parts stay in the stream (a file): an attachment of any size is never read into memory.
  g_mime_parser_set_persist_stream(parser.get(), TRUE);
  Ref<GMimeMessage> msg(g_mime_parser_construct_message(parser.get(), nullptr));
  if (!msg.get()) throw MailParseError("not a mail message");
  GMimeObject* obj = GMIME_OBJECT(msg.get());
  ParsedMail out;
  if (InternetAddressList* from = g_mime_message_get_from(msg.get())) {
    const int n = internet_address_list_length(from);
    for (int i = 0; i < n && out.sender.empty(); ++i) {
      InternetAddress* a = internet_address_list_get_address(from, i);
      if (INTERNET_ADDRESS_IS_MAILBOX(a)) {
        const char* addr = internet_address_mailbox_get_addr(INTERNET_ADDRESS_MAILBOX(a));
        if (addr) out.sender = text::lower(text::strip(text::sanitize_utf8(addr)));
      }
    }
  }
  if (const char* subject = g_mime_message_get_subject(msg.get())) out.subject = text::sanitize_utf8(subject);
  out.date = header(obj, "Date");
  out.message_id = text::strip(header(obj, "Message-ID"));
  BodyParts parts;
  g_mime_message_foreach(msg.get(), &collect_part, &parts);
  if (!parts.plain.empty())
    out.body = join_parts(parts.plain);
  else if (!parts.html.empty())
    out.body = html_to_text(join_parts(parts.html));
  out.body = text::strip(out.body);
  return out;
}

// ---- HTML ---------------------------------------------------------------------------------------

void append_text(const GumboNode* node, std::string& out) {
  if (node->type == GUMBO_NODE_TEXT || node->type == GUMBO_NODE_WHITESPACE || node->type == GUMBO_NODE_CDATA) {
    out += node->v.text.text;
    return;
  }
  if (node->type != GUMBO_NODE_ELEMENT && node->type != GUMBO_NODE_DOCUMENT) return;
  if (node->type == GUMBO_NODE_ELEMENT) {
    const GumboTag tag = node->v.element.tag;
    if (tag == GUMBO_TAG_SCRIPT || tag == GUMBO_TAG_STYLE || tag == GUMBO_TAG_TEMPLATE) return;
    if (tag == GUMBO_TAG_BR) {
      out += '\n';
      return;
    }
  }
  const GumboVector& children =
      node->type == GUMBO_NODE_DOCUMENT ? node->v.document.children : node->v.element.children;
  for (unsigned i = 0; i < children.length; ++i) append_text(static_cast<const GumboNode*>(children.data[i]), out);
  if (node->type == GUMBO_NODE_ELEMENT && node->v.element.tag == GUMBO_TAG_P) out += '\n';
}

}  // namespace

ParsedMail parse_mail_file(int fd) {
  ensure_gmime();
  if (::lseek(fd, 0, SEEK_SET) < 0) {
    ::close(fd);
    throw MailParseError(std::string("spooled mail cannot be read: ") + std::strerror(errno));
  }
  Ref<GMimeStream> stream(g_mime_stream_fs_new(fd));
  return read_message(stream.get());
}

ParsedMail parse_mail(std::string_view raw) {
  ensure_gmime();
  Ref<GMimeStream> stream(
      g_mime_stream_mem_new_with_buffer(raw.data(), raw.size()));
  return read_message(stream.get());
}

std::string html_to_text(std::string_view html) {
  GumboOptions options = kGumboDefaultOptions;
  options.max_errors = 0;
  GumboOutput* doc = gumbo_parse_with_options(&options, html.data(), html.size());
  std::string out;
  if (doc) {
    append_text(doc->document, out);
    gumbo_destroy_output(&options, doc);
  }
  return out;
}

std::string decode_text(std::string_view bytes, std::string_view charset, bool* known) {
  if (known) *known = true;
  std::string name = lower_ascii(text::strip(charset));
  if (name.empty() || name == "utf-8" || name == "utf8" || name == "us-ascii" || name == "ascii")
    return text::sanitize_utf8(bytes);
  // Mail labelled GB2312 routinely holds GBK characters; GB18030 reads both.
  if (name == "gb2312" || name == "gbk" || name == "x-gbk" || name == "cp936" || name == "gb_2312-80" ||
      name == "euc-cn" || name == "x-euc-cn")
    name = "gb18030";
  ensure_gmime();
  iconv_t cd = g_mime_iconv_open("UTF-8", name.c_str());
  if (cd == reinterpret_cast<iconv_t>(-1)) {
    if (known) *known = false;
    return text::sanitize_utf8(bytes);
  }
  std::string out;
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
      text::append_utf8(out, text::kReplacementChar);
      ++in;
      --in_left;
      ::iconv(cd, nullptr, nullptr, nullptr, nullptr);
    }
  }
  g_mime_iconv_close(cd);
  return text::sanitize_utf8(out);
}

std::string compose_mail(const OutgoingMail& mail) {
  ensure_gmime();
  Ref<GMimeMessage> msg(g_mime_message_new(TRUE));
  g_mime_message_add_mailbox(msg.get(), GMIME_ADDRESS_TYPE_FROM, nullptr, no_line_breaks(mail.from).c_str());
  g_mime_message_add_mailbox(msg.get(), GMIME_ADDRESS_TYPE_TO, nullptr, no_line_breaks(mail.to).c_str());
  g_mime_message_set_subject(msg.get(), no_line_breaks(text::sanitize_utf8(mail.subject)).c_str(), "utf-8");
  GDateTime* now = g_date_time_new_now_local();
  g_mime_message_set_date(msg.get(), now);
  g_date_time_unref(now);
  std::string domain = "localhost";
  if (const size_t at = mail.from.rfind('@'); at != std::string::npos && at + 1 < mail.from.size())
    domain = no_line_breaks(mail.from.substr(at + 1));
  const std::string id = uuid4() + "@" + domain;
  g_mime_message_set_message_id(msg.get(), id.c_str());
  const std::string reply_to = no_line_breaks(text::strip(mail.in_reply_to));
  if (!reply_to.empty()) {
    g_mime_object_set_header(GMIME_OBJECT(msg.get()), "In-Reply-To", reply_to.c_str(), nullptr);
    g_mime_object_set_header(GMIME_OBJECT(msg.get()), "References", reply_to.c_str(), nullptr);
  }
  Ref<GMimeTextPart> part(g_mime_text_part_new_with_subtype("plain"));
  g_mime_text_part_set_text(part.get(), text::sanitize_utf8(mail.body).c_str());
  g_mime_object_encode(GMIME_OBJECT(part.get()), GMIME_ENCODING_CONSTRAINT_7BIT);
  g_mime_message_set_mime_part(msg.get(), GMIME_OBJECT(part.get()));
  GMimeFormatOptions* options = g_mime_format_options_new();
  g_mime_format_options_set_newline_format(options, GMIME_NEWLINE_FORMAT_DOS);
  char* written = g_mime_object_to_string(GMIME_OBJECT(msg.get()), options);
  g_mime_format_options_free(options);
  std::string out = written ? written : "";
  g_free(written);
  return out;
}

}  // namespace tavrel::channels::email
