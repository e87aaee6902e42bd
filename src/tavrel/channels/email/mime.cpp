/*
 * Turns received mail into a ParsedMail and a reply into the text to send. The MIME work is done
 * by three C functions that engine() loads from a separate module; they return text through the
 * callbacks collect and keep, which copy it into an object of the caller. The results are then
 * cleaned as UTF-8, and HTML is reduced to text here with Gumbo.
 */
#include "tavrel/channels/email/mime.hpp"

#include <dlfcn.h>
#include <gumbo.h>
#include <unistd.h>

#include <mutex>
#include <vector>

#include "tavrel/core/fs.hpp"
#include "tavrel/core/ids.hpp"
#include "tavrel/core/log.hpp"
#include "tavrel/core/text.hpp"

namespace tavrel::channels::email {

namespace {

// The module's entry points (engines/mail_engine.cpp) and its field numbers.
using PutFn = void (*)(void* ctx, int field, const char* data, size_t size);
using ParseFn = int (*)(int fd, const char* data, size_t size, size_t max_text_part, PutFn put, void* ctx,
                        char* error, size_t error_len);
using DecodeFn = int (*)(const char* data, size_t size, const char* charset, PutFn put, void* ctx);
using ComposeFn = int (*)(const char* from, const char* to, const char* subject, const char* body,
                          const char* message_id, const char* in_reply_to, PutFn put, void* ctx, char* error,
                          size_t error_len);
// Fields cross the module boundary as bare ints, so these numbers must equal those in
// mime_engine.cpp; the compiler cannot notice a difference.
enum Field { kSender = 0, kSubject = 1, kDate = 2, kMessageId = 3, kPlain = 4, kHtml = 5, kUnknownCharset = 6 };

struct Engine {
  ParseFn parse = nullptr;
  DecodeFn decode = nullptr;
  ComposeFn compose = nullptr;
};

// The module lives beside the program (the test programs are built into the same directory) and is
// opened once, on the first mail.
const Engine& engine() {
  static std::once_flag once;
  static Engine e;
  static std::string failure;
  std::call_once(once, [] {
    const std::string name = "libtavrel_mail.so";
    const auto dir = fs::program_dir();
    const std::string path = dir ? (*dir / name).string() : name;
    // RTLD_NOW makes an unresolved function fail here, where it can be reported, instead of at a
    // later call. RTLD_LOCAL keeps the module's symbols out of the lookup of libraries loaded
    // afterwards.
    void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle) {
      e.parse = reinterpret_cast<ParseFn>(::dlsym(handle, "tavrel_mail_parse"));
      e.decode = reinterpret_cast<DecodeFn>(::dlsym(handle, "tavrel_mail_decode"));
      e.compose = reinterpret_cast<ComposeFn>(::dlsym(handle, "tavrel_mail_compose"));
    }
    // One missing entry point counts as a failed load. Clearing all three pointers lets the check
    // of parse alone, below, stand for the whole set.
    if (!e.parse || !e.decode || !e.compose) {
      const char* why = ::dlerror();
      failure = "Cannot load the mail support: " + std::string(why ? why : path);
      e = Engine{};
    }
  });
  // The load is not tried again: after a failure, later calls throw the same stored text until the
  // program restarts.
  if (!e.parse) throw std::runtime_error(failure);
  return e;
}

struct Collected {
  std::string sender, subject, date, message_id;
  std::vector<std::string> plain, html, unknown_charsets;
};

// The bytes are copied because the module's buffer need not outlive the call. Body parts and
// unknown charsets may arrive several times and are kept in order; for the other fields a later
// value replaces the earlier one.
void collect(void* ctx, int field, const char* data, size_t size) {
  auto& c = *static_cast<Collected*>(ctx);
  std::string value(data, size);
  switch (field) {
    case kSender: c.sender = std::move(value); break;
    case kSubject: c.subject = std::move(value); break;
    case kDate: c.date = std::move(value); break;
    case kMessageId: c.message_id = std::move(value); break;
    case kPlain: c.plain.push_back(std::move(value)); break;
    case kHtml: c.html.push_back(std::move(value)); break;
    case kUnknownCharset: c.unknown_charsets.push_back(std::move(value)); break;
    default: break;
  }
}

void keep(void* ctx, int, const char* data, size_t size) { static_cast<std::string*>(ctx)->assign(data, size); }

// Plain parts win over HTML: plain "a" and "b" give "a\n\nb", and HTML parts are then ignored.
// Cleaning comes before lowering, trimming and HTML parsing, so those steps see valid UTF-8.
ParsedMail finish(Collected& c) {
  for (const std::string& cs : c.unknown_charsets)
    log::warning("Email: unknown charset \"{}\" read as UTF-8", text::sanitize_utf8(cs));
  ParsedMail out;
  out.sender = text::lower(text::strip(text::sanitize_utf8(c.sender)));
  out.subject = text::sanitize_utf8(c.subject);
  out.date = text::sanitize_utf8(c.date);
  out.message_id = text::strip(text::sanitize_utf8(c.message_id));
  for (auto& p : c.plain) p = text::sanitize_utf8(p);
  for (auto& p : c.html) p = text::sanitize_utf8(p);
  if (!c.plain.empty())
    out.body = text::join(c.plain, "\n\n");
  else if (!c.html.empty())
    out.body = html_to_text(text::join(c.html, "\n\n"));
  out.body = text::strip(out.body);
  return out;
}

ParsedMail parse_with(int fd, std::string_view raw) {
  const Engine* e = nullptr;
  try {
    e = &engine();
  } catch (...) {
    // The module takes over the descriptor only once parse is called, so it must be closed here
    // when loading fails. After that call, closing it again would be a double close.
    if (fd >= 0) ::close(fd);
    throw;
  }
  Collected c;
  char error[512] = {0};
  const int rc = e->parse(fd, raw.data(), raw.size(), kMaxTextPartBytes, &collect, &c, error, sizeof error);
  if (rc != 0) throw MailParseError(error);
  return finish(c);
}

// ---- HTML ---------------------------------------------------------------------------------------

void append_text(const GumboNode* node, std::string& out) {
  if (node->type == GUMBO_NODE_TEXT || node->type == GUMBO_NODE_WHITESPACE || node->type == GUMBO_NODE_CDATA) {
    out += node->v.text.text;
    return;
  }
  // Comments and other node types add nothing; below this line only elements and the document
  // itself are left.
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
  // The break follows the paragraph's children, so "<p>a</p><p>b<br>c</p>" becomes "a\nb\nc\n".
  if (node->type == GUMBO_NODE_ELEMENT && node->v.element.tag == GUMBO_TAG_P) out += '\n';
}

}  // namespace

ParsedMail parse_mail_file(int fd) { return parse_with(fd, {}); }

// A negative descriptor tells the module to read the memory buffer instead.
ParsedMail parse_mail(std::string_view raw) { return parse_with(-1, raw); }

std::string html_to_text(std::string_view html) {
  GumboOptions options = kGumboDefaultOptions;
  options.max_errors = 0;
  GumboOutput* doc = gumbo_parse_with_options(&options, html.data(), html.size());
  std::string out;
  if (doc) {
    append_text(doc->document, out);
    // The tree owns the node texts, so it is freed only after append_text has copied them.
    gumbo_destroy_output(&options, doc);
  }
  return text::sanitize_utf8(out);
}

std::string decode_text(std::string_view bytes, std::string_view charset, bool* known) {
  std::string out;
  // The view need not end in a NUL, which the C entry point expects, hence the copy.
  const std::string cs(charset);
  const int rc = engine().decode(bytes.data(), bytes.size(), cs.c_str(), &keep, &out);
  if (known) *known = rc == 0;
  return text::sanitize_utf8(out);
}

std::string compose_mail(const OutgoingMail& mail) {
  std::string domain = "localhost";
  if (const size_t at = mail.from.rfind('@'); at != std::string::npos && at + 1 < mail.from.size())
    domain = mail.from.substr(at + 1);
  if (!domain.empty() && domain.back() == '>') domain.pop_back();
  const std::string id = uuid4() + "@" + domain;
  const std::string subject = text::sanitize_utf8(mail.subject);
  const std::string body = text::sanitize_utf8(mail.body);
  std::string out;
  char error[512] = {0};
  if (engine().compose(mail.from.c_str(), mail.to.c_str(), subject.c_str(), body.c_str(), id.c_str(),
                       mail.in_reply_to.c_str(), &keep, &out, error, sizeof error) != 0)
    throw std::runtime_error(std::string("mail could not be composed: ") + error);
  return out;
}

}  // namespace tavrel::channels::email
