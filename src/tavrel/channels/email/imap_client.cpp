/*
 * Speaks IMAP directly over a connection that libcurl opens and logs in, then leaves for raw
 * sending and receiving. Each operation builds its commands, and Impl::command() sends them under
 * a fresh tag, passes untagged responses to the operation's callback and returns at the tagged
 * answer. Mail bodies are routed piece by piece to a file descriptor instead of being kept in
 * memory. Transport failures and oversized responses go through fail(), which bars further
 * commands. A mailbox must be selected before searching, fetching or storing.
 */
#include "tavrel/channels/email/imap_client.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <functional>
#include <string_view>

#include "tavrel/core/text.hpp"

namespace tavrel::channels::email {

namespace {

// IMAP keywords may come in either case. The casts matter because toupper() is undefined for
// negative char values, which bytes above 127 can be.
bool iequals_prefix(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i)
    if (std::toupper(static_cast<unsigned char>(s[i])) != std::toupper(static_cast<unsigned char>(prefix[i])))
      return false;
  return true;
}

// Case-insensitive find. An empty needle finds nothing, unlike std::string_view::find, so
// number_after() cannot loop on an empty key.
size_t ifind(std::string_view s, std::string_view needle, size_t from = 0) {
  if (needle.empty() || s.size() < needle.size()) return std::string_view::npos;
  for (size_t i = from; i + needle.size() <= s.size(); ++i)
    if (iequals_prefix(s.substr(i), needle)) return i;
  return std::string_view::npos;
}

// The number after `key ` in a response ("UID 12", "RFC822.SIZE 345"), at a word start.
std::optional<uint64_t> number_after(std::string_view text, std::string_view key) {
  size_t pos = 0;
  while ((pos = ifind(text, key, pos)) != std::string_view::npos) {
    // With key "UID", "(UID 12 RFC822.SIZE 345)" gives 12, while "UIDNEXT 9" is passed over
    // because no space follows the key. Parsing stops at 19 digits, the most that fit a uint64_t
    // whatever they are.
    const bool word_start = pos == 0 || text[pos - 1] == ' ' || text[pos - 1] == '(';
    size_t i = pos + key.size();
    if (word_start && i < text.size() && text[i] == ' ') {
      ++i;
      uint64_t v = 0;
      size_t digits = 0;
      while (i < text.size() && std::isdigit(static_cast<unsigned char>(text[i])) && digits < 19) {
        v = v * 10 + static_cast<uint64_t>(text[i] - '0');
        ++i;
        ++digits;
      }
      if (digits > 0) return v;
    }
    pos += key.size();
  }
  return std::nullopt;
}

// "{123}" (or "{123+}") at the end of a line: the size of the literal that follows.
std::optional<uint64_t> trailing_literal(std::string_view line) {
  if (line.empty() || line.back() != '}') return std::nullopt;
  const size_t open = line.rfind('{');
  if (open == std::string_view::npos) return std::nullopt;
  // The length leaves out both braces: in "BODY[] {12}" the line has 11 characters and `open` is
  // 7, so 11 - 7 - 2 = 2 characters remain.
  std::string_view digits = line.substr(open + 1, line.size() - open - 2);
  if (!digits.empty() && digits.back() == '+') digits.remove_suffix(1);
  if (digits.empty() || digits.size() > 19) return std::nullopt;
  uint64_t v = 0;
  for (char ch : digits) {
    if (!std::isdigit(static_cast<unsigned char>(ch))) return std::nullopt;
    v = v * 10 + static_cast<uint64_t>(ch - '0');
  }
  return v;
}

}  // namespace

// UIDs 4, 7 and 9 give "4,7,9". An empty list gives an empty string, which is no valid set; the
// batch loops below run zero times in that case.
std::string uid_set(const std::vector<uint32_t>& uids) {
  std::string out;
  for (uint32_t u : uids) {
    if (!out.empty()) out += ',';
    out += std::to_string(u);
  }
  return out;
}

// CR and LF are dropped because they would end the command line early; quotes and backslashes get
// a backslash in front.
std::string imap_quote(const std::string& s) {
  std::string out = "\"";
  for (char ch : s) {
    if (ch == '\r' || ch == '\n') continue;
    if (ch == '"' || ch == '\\') out += '\\';
    out += ch;
  }
  return out + "\"";
}

// Encodes a name in IMAP's modified UTF-7. Printable ASCII stays as it is, and other characters
// are gathered as UTF-16BE and written in base64 between '&' and '-', with ',' in place of '/' and
// no '=' padding. U+00E9 is the bytes 00 E9, whose 6-bit groups 0, 14 and 36 give "&AOk-".
std::string imap_mailbox_name(const std::string& utf8) {
  static const char* kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+,";
  std::string out;
  std::vector<uint8_t> pending;  // UTF-16BE bytes of the current non-ASCII run
  auto flush = [&] {
    if (pending.empty()) return;
    out += '&';
    size_t i = 0;
    for (; i + 2 < pending.size(); i += 3) {
      const uint32_t v = (uint32_t{pending[i]} << 16) | (uint32_t{pending[i + 1]} << 8) | pending[i + 2];
      for (int k = 18; k >= 0; k -= 6) out += kAlphabet[(v >> k) & 63];
    }
    // Three bytes make four characters; a rest of one byte makes two and a rest of two makes
    // three, with the missing low bits as zeros.
    if (pending.size() - i == 1) {
      const uint32_t v = uint32_t{pending[i]} << 16;
      out += kAlphabet[(v >> 18) & 63];
      out += kAlphabet[(v >> 12) & 63];
    } else if (pending.size() - i == 2) {
      const uint32_t v = (uint32_t{pending[i]} << 16) | (uint32_t{pending[i + 1]} << 8);
      out += kAlphabet[(v >> 18) & 63];
      out += kAlphabet[(v >> 12) & 63];
      out += kAlphabet[(v >> 6) & 63];
    }
    out += '-';
    pending.clear();
  };
  for (char32_t cp : text::to_u32(utf8)) {
    if (cp >= 0x20 && cp <= 0x7e) {
      // Closes the open run before the plain character, which keeps the order. A literal '&'
      // becomes "&-", since '&' alone would start a run: "R&D" turns into "R&-D".
      flush();
      out += static_cast<char>(cp);
      if (cp == '&') out += '-';
      continue;
    }
    auto unit = [&](uint32_t u) {
      pending.push_back(static_cast<uint8_t>(u >> 8));
      pending.push_back(static_cast<uint8_t>(u & 0xff));
    };
    // Characters beyond 16 bits become a surrogate pair: U+1F600 less 0x10000 is 0xF600, which
    // gives D83D and DE00.
    if (cp >= 0x10000) {
      unit(0xD800 + ((cp - 0x10000) >> 10));
      unit(0xDC00 + ((cp - 0x10000) & 0x3ff));
    } else {
      unit(cp);
    }
  }
  flush();
  return out;
}

// One server response: the line's text with each literal cut out (the literal's "{n}" marker stays),
// the small literals in order, and whether a literal went to the caller's file.
struct Response {
  // A body of 5 bytes leaves "* 1 FETCH (UID 12 BODY[] {5})": the text after the literal is joined
  // right behind the marker. Data inside a literal therefore cannot be mistaken for response
  // fields.
  std::string text;
  // A literal sent to a sink leaves an empty entry, so positions still match the markers in
  // `text`.
  std::vector<std::string> literals;
};

// Owns the curl handle and the receive buffer. libcurl is given pointers to `stop` and
// `error_buffer`, so the object lives on the heap at a fixed address, and the handle is cleaned up
// in the destructor body, before those members go.
struct ImapClient::Impl {
  const net::CurlApi& c = mail_curl();
  CURL* easy = nullptr;
  curl_socket_t sock = CURL_SOCKET_BAD;
  std::stop_token stop;
  std::chrono::milliseconds read_timeout;
  char error_buffer[CURL_ERROR_SIZE];
  std::string buffer;  // received, not yet consumed
  // Unread bytes start here in `buffer`; what lies before has been dealt with and is dropped by
  // fill().
  size_t consumed = 0;
  unsigned next_tag = 1;
  bool broken = false;  // the stream is out of step: no further commands

  ~Impl() {
    // libcurl's own LOGOUT at clean-up must not wait on a server that has stopped answering.
    if (sock != CURL_SOCKET_BAD) ::shutdown(sock, SHUT_RDWR);
    if (easy) c.easy_cleanup(easy);
  }

  // Sets `broken` before throwing, because part of a response may still be on the wire and the
  // next command would read it as its own answer.
  [[noreturn]] void fail(const std::string& why) {
    broken = true;
    throw ImapError(why);
  }

  // Polls in slices of 250 ms so that a stop request is noticed without socket traffic. The
  // deadline starts anew with each call, so read_timeout bounds one silence, not a whole exchange.
  // Hang-ups also count as ready; the send or receive that follows reports them.
  void wait_socket(short events) {
    const auto deadline = std::chrono::steady_clock::now() + read_timeout;
    for (;;) {
      if (stop.stop_requested()) fail("IMAP exchange stopped");
      if (std::chrono::steady_clock::now() >= deadline) fail("IMAP server did not answer in time");
      pollfd p{sock, events, 0};
      const int rc = ::poll(&p, 1, 250);
      if (rc > 0) return;
      if (rc < 0 && errno != EINTR) fail(std::string("IMAP connection failed: ") + std::strerror(errno));
    }
  }

  // libcurl may take just part of the data, so the sent bytes are cut off and the rest goes round
  // again.
  void send_all(std::string_view data) {
    while (!data.empty()) {
      size_t n = 0;
      const CURLcode rc = c.easy_send(easy, data.data(), data.size(), &n);
      if (rc == CURLE_AGAIN) {
        wait_socket(POLLOUT);
        continue;
      }
      if (rc != CURLE_OK) fail(curl_failure("IMAP send failed", rc, nullptr));
      data.remove_prefix(n);
    }
  }

  // Reads more bytes into the buffer (at least one).
  void fill() {
    // An empty buffer is reset at no cost. Otherwise the consumed part is cut away once it exceeds
    // 1 MiB, because erasing moves all the unread bytes and would be slow on every call.
    if (consumed > 0 && consumed == buffer.size()) {
      buffer.clear();
      consumed = 0;
    } else if (consumed > (size_t{1} << 20)) {
      buffer.erase(0, consumed);
      consumed = 0;
    }
    char chunk[65536];
    for (;;) {
      size_t n = 0;
      const CURLcode rc = c.easy_recv(easy, chunk, sizeof chunk, &n);
      if (rc == CURLE_AGAIN) {
        wait_socket(POLLIN);
        continue;
      }
      if (rc != CURLE_OK) fail(curl_failure("IMAP receive failed", rc, nullptr));
      if (n == 0) fail("IMAP server closed the connection");
      buffer.append(chunk, n);
      return;
    }
  }

  // One line without its CRLF.
  std::string read_line() {
    size_t scanned = 0;  // bytes after `consumed` known to hold no LF (fill() may move the buffer)
    for (;;) {
      const size_t lf = buffer.find('\n', consumed + scanned);
      if (lf != std::string::npos) {
        std::string line = buffer.substr(consumed, lf - consumed);
        consumed = lf + 1;
        if (!line.empty() && line.back() == '\r') line.pop_back();
        return line;
      }
      // Remembers how far the search got, so a long line arriving in chunks is not scanned from
      // its start each time. It is counted from `consumed` because fill() may shift the buffer.
      scanned = buffer.size() - consumed;
      if (scanned > kMaxLine) fail("IMAP response line too long");
      fill();
    }
  }

  // Hands `size` bytes of literal to `sink` piece by piece.
  void read_literal(uint64_t size, const std::function<void(std::string_view)>& sink) {
    while (size > 0) {
      if (consumed == buffer.size()) fill();
      const size_t take = static_cast<size_t>(std::min<uint64_t>(size, buffer.size() - consumed));
      sink(std::string_view(buffer).substr(consumed, take));
      consumed += take;
      size -= take;
    }
  }

  // Reads one whole response. `route` chooses, from the text so far, a sink for a literal; without
  // one the literal is kept in memory (its first kMaxLiteral bytes).
  using Route = std::function<std::function<void(std::string_view)>(const std::string& text, uint64_t size)>;
  Response read_response(const Route& route) {
    Response r;
    for (;;) {
      std::string line = read_line();
      r.text += line;
      if (r.text.size() > kMaxLine) fail("IMAP response too long");
      // Tests the new line, not r.text: if nothing followed a literal on its line, r.text would
      // still end in the old marker and the same literal would be read twice.
      const std::optional<uint64_t> lit = trailing_literal(line);
      if (!lit) return r;
      std::function<void(std::string_view)> sink;
      if (route) sink = route(r.text, *lit);
      if (sink) {
        read_literal(*lit, sink);
        r.literals.emplace_back();
      } else {
        std::string kept;
        read_literal(*lit, [&](std::string_view piece) {
          // Bytes beyond kMaxLiteral are dropped but still read, since the stream must move past
          // the whole literal to stay in step.
          if (kept.size() < kMaxLiteral) kept.append(piece.substr(0, kMaxLiteral - kept.size()));
        });
        r.literals.push_back(std::move(kept));
      }
    }
  }

  // Sends a command and reads until its tagged answer. True for OK.
  bool command(const std::string& cmd, const std::function<void(Response&)>& on_untagged, const Route& route) {
    if (broken) throw ImapError("IMAP connection is out of step");
    const std::string tag = "t" + std::to_string(next_tag++);
    send_all(tag + " " + cmd + "\r\n");
    for (;;) {
      Response r = read_response(route);
      // The space after the tag keeps "t1" from matching an answer to "t12".
      if (r.text.rfind(tag + " ", 0) == 0) {
        const std::string_view rest = std::string_view(r.text).substr(tag.size() + 1);
        return iequals_prefix(rest, "OK");
      }
      if (r.text.rfind("* ", 0) == 0) {
        // Holds for LOGOUT too, where the server says BYE before its tagged OK: the exception ends
        // that exchange, and logout() swallows it.
        if (iequals_prefix(std::string_view(r.text).substr(2), "BYE")) fail("IMAP server ended the session: " + r.text);
        if (on_untagged) on_untagged(r);
      }
      // Continuation requests ("+ ") are never asked for by our commands: ignored.
    }
  }
};

// Returns with a logged-in session but no mailbox selected. When it throws, impl_ is already built
// and its destructor frees the handle.
ImapClient::ImapClient(const ImapSettings& settings, std::stop_token stop) : impl_(std::make_unique<Impl>()) {
  Impl& s = *impl_;
  s.stop = std::move(stop);
  s.read_timeout = settings.read_timeout;
  s.easy = s.c.easy_init();
  if (!s.easy) throw ImapError("IMAP connection could not be set up");
  const std::string url = std::string(settings.use_ssl ? "imaps://" : "imap://") + settings.server.host + ":" +
                          std::to_string(settings.server.port) + "/";
  s.c.easy_setopt(s.easy, CURLOPT_URL, url.c_str());
  s.c.easy_setopt(s.easy, CURLOPT_PROTOCOLS_STR, "imap,imaps");
  set_common_options(s.easy, settings.server, &s.stop, s.error_buffer);
  if (!settings.use_ssl) s.c.easy_setopt(s.easy, CURLOPT_USE_SSL, static_cast<long>(CURLUSESSL_TRY));
  // Connect, TLS or STARTTLS, and log in; then hand the connection over.
  s.c.easy_setopt(s.easy, CURLOPT_CONNECT_ONLY, 1L);
  // Covers connecting and logging in; the raw exchanges afterwards are bounded by read_timeout in
  // wait_socket().
  s.c.easy_setopt(s.easy, CURLOPT_TIMEOUT, 60L);
  const CURLcode rc = s.c.easy_perform(s.easy);
  if (rc != CURLE_OK) throw ImapError(curl_failure("IMAP connection failed", rc, s.error_buffer));
  // Nothing more may reach the progress callback from here on.
  s.c.easy_setopt(s.easy, CURLOPT_NOPROGRESS, 1L);
  // wait_socket() polls this descriptor directly, so a session without one is of no use.
  if (s.c.easy_getinfo(s.easy, CURLINFO_ACTIVESOCKET, &s.sock) != CURLE_OK || s.sock == CURL_SOCKET_BAD)
    throw ImapError("IMAP connection has no socket");
}

ImapClient::~ImapClient() = default;

// Returns nothing if the server refuses the mailbox, and 0 if it accepts but names no UIDVALIDITY.
std::optional<uint32_t> ImapClient::select(const std::string& mailbox) {
  uint32_t validity = 0;
  const auto on_untagged = [&](Response& r) {
    if (auto v = number_after(r.text, "[UIDVALIDITY")) validity = static_cast<uint32_t>(*v);
  };
  if (!impl_->command("SELECT " + imap_quote(imap_mailbox_name(mailbox)), on_untagged, nullptr)) return std::nullopt;
  return validity;
}

std::optional<std::vector<uint32_t>> ImapClient::uid_search(const std::string& criteria) {
  std::vector<uint32_t> uids;
  const auto on_untagged = [&](Response& r) {
    std::string_view t = r.text;
    if (!iequals_prefix(t.substr(2), "SEARCH")) return;
    // Cuts off the 8 characters of "* SEARCH"; "* SEARCH 9 4 7" then yields 4, 7 and 9 after
    // sorting. The substr(2) above cannot throw, because command() passes on only text that begins
    // with "* ".
    t.remove_prefix(std::min(t.size(), size_t{8}));
    size_t i = 0;
    while (i < t.size()) {
      while (i < t.size() && t[i] == ' ') ++i;
      uint64_t v = 0;
      size_t digits = 0;
      // Ten digits are enough for the largest UID, 4294967295, and cannot overflow the 64-bit
      // value before the range check.
      while (i < t.size() && std::isdigit(static_cast<unsigned char>(t[i])) && digits < 10) {
        v = v * 10 + static_cast<uint64_t>(t[i] - '0');
        ++i;
        ++digits;
      }
      if (digits > 0 && v > 0 && v <= UINT32_MAX) uids.push_back(static_cast<uint32_t>(v));
      while (i < t.size() && t[i] != ' ') ++i;
    }
  };
  if (!impl_->command("UID SEARCH " + criteria, on_untagged, nullptr)) return std::nullopt;
  // Callers depend on this order: fetch_blocking() takes the tail as the newest mails, and the
  // poll runs a binary search on the list.
  std::sort(uids.begin(), uids.end());
  uids.erase(std::unique(uids.begin(), uids.end()), uids.end());
  return uids;
}

// UIDs the server does not answer for, or whose batch it refuses, are missing from the result
// without an error. 450 UIDs go out as batches of 200, 200 and 50.
std::vector<MailSummary> ImapClient::summaries(const std::vector<uint32_t>& uids) {
  std::vector<MailSummary> out;
  // A few hundred UIDs per command keep the command line short.
  for (size_t start = 0; start < uids.size(); start += 200) {
    const std::vector<uint32_t> batch(uids.begin() + static_cast<std::ptrdiff_t>(start),
                                      uids.begin() + static_cast<std::ptrdiff_t>(std::min(uids.size(), start + 200)));
    const auto on_untagged = [&](Response& r) {
      // Only answers to this command: an unsolicited flag update also names a UID.
      if (ifind(r.text, " FETCH ") == std::string::npos || ifind(r.text, "RFC822.SIZE") == std::string::npos) return;
      const auto uid = number_after(r.text, "UID");
      if (!uid || *uid == 0 || *uid > UINT32_MAX) return;
      // Guards against answers for mails outside this batch; the loop after it keeps the first
      // answer for a UID if the server repeats one.
      if (std::find(batch.begin(), batch.end(), static_cast<uint32_t>(*uid)) == batch.end()) return;
      for (const MailSummary& seen : out)
        if (seen.uid == *uid) return;
      MailSummary m;
      m.uid = static_cast<uint32_t>(*uid);
      m.size = number_after(r.text, "RFC822.SIZE").value_or(0);
      if (!r.literals.empty()) m.from_header = r.literals.back();
      out.push_back(std::move(m));
    };
    impl_->command("UID FETCH " + uid_set(batch) + " (UID RFC822.SIZE BODY.PEEK[HEADER.FIELDS (FROM)])",
                   on_untagged, nullptr);
  }
  // A server may answer in an order of its own, so the caller's ascending order is restored here.
  std::sort(out.begin(), out.end(), [](const MailSummary& a, const MailSummary& b) { return a.uid < b.uid; });
  return out;
}

// Writes the mail to `fd`, which stays open and belongs to the caller. False means no body
// arrived, for instance because the UID is gone; the tagged result itself is not looked at.
bool ImapClient::fetch_message(uint32_t uid, int fd, uint64_t max_bytes) {
  bool got = false;
  const Impl::Route route = [&](const std::string& text,
                                uint64_t size) -> std::function<void(std::string_view)> {
    const size_t body = ifind(text, "BODY[]");
    if (body == std::string::npos || got) return {};
    // Checked before a byte of the body is read. Throwing here leaves the literal on the wire, so
    // the session is finished as well.
    if (size > max_bytes)
      impl_->fail("mail of " + std::to_string(size) + " bytes exceeds the bound of " + std::to_string(max_bytes));
    got = true;
    return [fd, this](std::string_view piece) {
      while (!piece.empty()) {
        // A write may take fewer bytes than offered, so the loop goes on with the rest; an
        // interrupted one is repeated.
        const ssize_t n = ::write(fd, piece.data(), piece.size());
        if (n < 0) {
          if (errno == EINTR) continue;
          impl_->fail(std::string("could not spool the mail: ") + std::strerror(errno));
        }
        piece.remove_prefix(static_cast<size_t>(n));
      }
    };
  };
  impl_->command("UID FETCH " + std::to_string(uid) + " (UID BODY.PEEK[])", nullptr, route);
  return got;
}

bool ImapClient::store_seen(const std::vector<uint32_t>& uids) {
  bool ok = true;
  for (size_t start = 0; start < uids.size(); start += 200) {
    const std::vector<uint32_t> batch(uids.begin() + static_cast<std::ptrdiff_t>(start),
                                      uids.begin() + static_cast<std::ptrdiff_t>(std::min(uids.size(), start + 200)));
    // The command stands before `&& ok`, so later batches are still sent after one was refused.
    // With no UIDs nothing is sent and the result is true.
    ok = impl_->command("UID STORE " + uid_set(batch) + " +FLAGS.SILENT (\\Seen)", nullptr, nullptr) && ok;
  }
  return ok;
}

// Ends the session as a courtesy to the server and ignores failures. `broken` is set in any case,
// so a second call does nothing and any other command throws.
void ImapClient::logout() noexcept {
  try {
    if (!impl_->broken) impl_->command("LOGOUT", nullptr, nullptr);
  } catch (...) {
  }
  impl_->broken = true;
}

}  // namespace tavrel::channels::email
