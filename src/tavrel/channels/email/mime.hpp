#pragma once

// Mail as text: reading a received mail (sender, decoded subject, date, message id, body text) and
// writing a plain-text reply. GMime does the MIME work (transfer encodings, RFC 2047 words,
// multipart structure); the HTML of an HTML-only mail is read with Gumbo. Only this file's source
// sees GMime's and GLib's headers.

#include <cstddef>
#include <stdexcept>
#include <string>
#include <string_view>

namespace tavrel::channels::email {

class MailParseError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct ParsedMail {
  std::string sender;      // the address part of From, trimmed, lower case; empty when there is none
  std::string subject;     // decoded
  std::string date;        // the Date header as sent
  std::string message_id;  // the Message-ID header, trimmed
  std::string body;        // the body text (not yet cut), trimmed; may be empty
};

// The most text decoded from one mail, all its parts together: the rest is not read (the body is cut
// to a few thousand characters anyway).
inline constexpr size_t kMaxTextPartBytes = size_t{4} << 20;

// Reads the mail in the file `fd` (taken over and closed) from its start. Attachments are never
// read: the parser refers to them in the file. Throws MailParseError when it holds no mail.
ParsedMail parse_mail_file(int fd);
// The same for a mail in memory.
ParsedMail parse_mail(std::string_view raw);

// Line breaks at <br> and at the end of each paragraph, every other tag dropped (with the contents
// of script and style), character references decoded.
std::string html_to_text(std::string_view html);

// Bytes in `charset` as UTF-8; an unknown charset reads as UTF-8. Undecodable bytes become U+FFFD.
// `known` (when given) tells whether the charset was known.
std::string decode_text(std::string_view bytes, std::string_view charset, bool* known = nullptr);

struct OutgoingMail {
  std::string from;
  std::string to;
  std::string subject;
  std::string body;
  std::string in_reply_to;  // also written as References; empty: neither header
};

// The mail as sent over SMTP: CRLF line ends, headers encoded as needed, a fresh Message-ID and Date.
std::string compose_mail(const OutgoingMail& mail);

}  // namespace tavrel::channels::email
