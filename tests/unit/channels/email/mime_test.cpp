// Reading received mail and writing replies: a table of sample mails covering the structures,
// transfer encodings, charsets and header encodings seen in practice, and broken ones that must
// come out as something (never a crash).

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "tavrel/channels/email/mime.hpp"

namespace tavrel::channels::email {
namespace {

// Feeds sample mails to the parser and composed mails back through it, checking sender, subject,
// body, date and message id. The samples are written with bare LF line ends, and this helper
// derives the CRLF form, so one table covers both. Each form is parsed from memory and from a file
// descriptor and must give the same result. Further tests cover size limits, bytes that are no
// mail, HTML conversion on its own, and replies, which are composed and then parsed again to show
// that nothing was lost.
std::string crlf(std::string s) {
  std::string out;
  for (char ch : s) {
    // The CR goes in ahead of the LF, so "a\nb" becomes "a\r\nb". The input must hold bare LFs,
    // since an existing CRLF would come out as CR CR LF.
    if (ch == '\n') out += '\r';
    out += ch;
  }
  return out;
}

// Filled by position in the table, so a new field belongs at the end with a default, as
// lines_as_sent has; otherwise the existing rows would shift. An empty sender or body is an
// expected result, not a skipped comparison.
struct MailCase {
  const char* name;
  std::string raw;
  std::string sender;
  std::string subject;
  std::string body;
  bool lines_as_sent = false;  // the body keeps the mail's line ends (CRLF in the CRLF form)
};

TEST(MailParsing, SampleMailsGiveSenderSubjectAndBodyText) {
  const std::string big_text(20000, 'x');
  // Some rules that several rows share: text parts are joined with a blank line
  // ("first\n\nsecond"); white space between two adjacent encoded words disappears, while the
  // space before an ordinary word stays ("周报第二周 done"); with two Content-Type headers the
  // multipart one wins in either order; and a byte that cannot be decoded turns into U+FFFD while
  // its neighbours survive, so C4 E3 FF in GB2312 gives "你" and one replacement character.
  const std::vector<MailCase> cases = {
      {"plain, address lower-cased",
       "From: Alice Example <Alice@Example.COM>\nTo: bot@example.test\nSubject: hello\n"
       "Date: Tue, 15 Dec 2026 10:00:00 +0000\nMessage-ID: <m1@example.com>\n\n  Hi there.\n\n",
       "alice@example.com", "hello", "Hi there."},
      {"text and HTML alternatives: the text part",
       "From: a@b.c\nSubject: alt\nMIME-Version: 1.0\nContent-Type: multipart/alternative; boundary=XX\n\n"
       "--XX\nContent-Type: text/plain; charset=utf-8\n\nplain words\n--XX\nContent-Type: text/html\n\n"
       "<p>html words</p>\n--XX--\n",
       "a@b.c", "alt", "plain words"},
      {"HTML only: breaks at br and paragraph ends, references decoded, script dropped",
       "From: a@b.c\nSubject: html\nContent-Type: text/html; charset=utf-8\n\n"
       "<html><head><style>p{color:red}</style><script>var x=1;</script></head><body>"
       "<p>Hello&nbsp;<b>world</b> &amp; co</p><p>line<BR >two<br/>three</p></body></html>\n",
       "a@b.c", "html", "Hello\u00a0world & co\nline\ntwo\nthree"},
      {"attachments skipped, both text parts joined",
       "From: a@b.c\nSubject: files\nContent-Type: multipart/mixed; boundary=\"b1\"\n\n--b1\n"
       "Content-Type: text/plain\n\nfirst\n--b1\nContent-Type: application/pdf\n"
       "Content-Disposition: attachment; filename=x.pdf\nContent-Transfer-Encoding: base64\n\nJVBERi0xLjQK\n--b1\n"
       "Content-Type: text/plain\nContent-Disposition: attachment; filename=notes.txt\n\nattached notes\n--b1\n"
       "Content-Type: text/plain\n\nsecond\n--b1--\n",
       "a@b.c", "files", "first\n\nsecond"},
      {"quoted-printable UTF-8 with a soft break",
       "From: a@b.c\nSubject: qp\nContent-Type: text/plain; charset=UTF-8\nContent-Transfer-Encoding: quoted-printable\n\n"
       "caf=C3=A9 au =\nlait\n",
       "a@b.c", "qp", "café au lait"},
      {"GB2312 base64 body, RFC 2047 GB2312 subject",
       "From: =?GB2312?B?1vfM4qO6suLK1A==?= <wang@example.cn>\nSubject: =?GB2312?B?xOO6w6OsysC95w==?=\n"
       "Content-Type: text/plain; charset=gb2312\nContent-Transfer-Encoding: base64\n\n1f3OxMTayN0=\n",
       "wang@example.cn", "你好，世界", "正文内容"},
      {"GBK quoted-printable subject and a UTF-8 subject word beside it",
       "From: li@example.cn\nSubject: =?GBK?Q?=BB=E1=D2=E9?= =?UTF-8?B?5pel5pys6Kqe?=\n"
       "Content-Type: text/plain; charset=GBK\nContent-Transfer-Encoding: base64\n\n1f3OxMTayN0=\n",
       "li@example.cn", "会议日本語", "正文内容"},
      {"only an attachment: no body text",
       "From: a@b.c\nSubject: scan\nContent-Type: application/pdf\nContent-Disposition: attachment; filename=s.pdf\n"
       "Content-Transfer-Encoding: base64\n\nJVBERi0xLjQK\n",
       "a@b.c", "scan", ""},
      {"unknown charset read as UTF-8, bad bytes replaced",
       "From: a@b.c\nSubject: odd\nContent-Type: text/plain; charset=x-no-such-charset\n\nok \xff\xfe end\n",
       "a@b.c", "odd", "ok \uFFFD\uFFFD end"},
      {"declared charset with undecodable bytes",
       "From: a@b.c\nSubject: gb\nContent-Type: text/plain; charset=gb2312\n\n\xc4\xe3\xff\n",
       "a@b.c", "gb", "你\uFFFD"},
      {"multipart whose closing boundary never comes",
       "From: a@b.c\nSubject: cut\nContent-Type: multipart/mixed; boundary=zz\n\n--zz\nContent-Type: text/plain\n\n"
       "still here\n",
       "a@b.c", "cut", "still here"},
      {"no From header: no sender", "Subject: anonymous\n\nbody\n", "", "anonymous", "body"},
      {"adjacent encoded words, the first ending in padding",
       "From: a@b.c\nSubject: =?gb2312?B?1tyxqA==?= =?gb2312?B?tdq2/tbc?=\n\nx\n", "a@b.c", "周报第二周", "x"},
      {"adjacent encoded words split inside a character, folded",
       "From: a@b.c\nSubject: =?UTF-8?B?5ZGo5oql56ys?=\n =?UTF-8?B?5LqM5ZGo?= done\n\nx\n", "a@b.c", "周报第二周 done",
       "x"},
      {"raw UTF-8 subject",
       "From: a@b.c\nSubject: 你好 world\n\nx\n", "a@b.c", "你好 world", "x"},
      {"Content-Type text without a subtype reads as text/plain",
       "From: a@b.c\nSubject: t\nContent-Type: text\n\nplain body\n", "a@b.c", "t", "plain body"},
      {"no blank line after the headers",
       "From: a@b.c\nSubject: s\nHello there\nSecond line\n", "a@b.c", "s", "Hello there\nSecond line", true},
      {"a stray line in the header block starts the body",
       "From: a@b.c\nSubject: s\nthis is stray\n\nbody\nmore body\n", "a@b.c", "s",
       "this is stray\n\nbody\nmore body", true},
      {"a part whose headers run into its body",
       "From: a@b.c\nSubject: p\nContent-Type: multipart/mixed; boundary=XX\n\n--XX\nContent-Type: text/plain\n"
       "body text\nline two\n--XX--\n",
       "a@b.c", "p", "body text\nline two", true},
      {"two Content-Type headers, multipart second: the parts, never the raw source",
       "From: a@b.c\nSubject: two\nContent-Type: text/plain\nContent-Type: multipart/alternative; boundary=XX\n\n"
       "--XX\nContent-Type: text/plain\n\nplain\n--XX\nContent-Type: text/html\n\n<p>h</p>\n--XX--\n",
       "a@b.c", "two", "plain"},
      {"two Content-Type headers, multipart first",
       "From: a@b.c\nSubject: two\nContent-Type: multipart/alternative; boundary=\"XX\"\nContent-Type: text/html\n\n"
       "--XX\nContent-Type: text/html\n\n<p>only html</p>\n--XX--\n",
       "a@b.c", "two", "only html"},
      {"From without angle brackets", "From: Big Bug bb@bug.com\nSubject: s\n\nhi\n", "bb@bug.com", "s", "hi"},
      {"From: bare address with a quoted name and no brackets",
       "From: \"Big Bug\" BB@Bug.com\nSubject: s\n\nhi\n", "bb@bug.com", "s", "hi"},
      {"long body kept whole here (the channel cuts it)", "From: a@b.c\nSubject: long\n\n" + big_text + "\n",
       "a@b.c", "long", big_text},
  };
  for (const MailCase& c : cases) {
    SCOPED_TRACE(c.name);
    // The first pass uses the mail as written in the table, the second its CRLF form.
    for (const std::string& raw : {c.raw, crlf(c.raw)}) {
      // In memory, and from a file as the channel reads fetched mail.
      const int fd = ::memfd_create("mail", 0);
      ASSERT_GE(fd, 0);
      // The write leaves the file offset at the end of the data and nothing here rewinds it, so
      // parse_mail_file must not count on being handed a descriptor positioned at the start. A
      // short write fails the assertion rather than testing a truncated mail.
      ASSERT_EQ(::write(fd, raw.data(), raw.size()), static_cast<ssize_t>(raw.size()));
      for (const ParsedMail& m : {parse_mail(raw), parse_mail_file(fd)}) {
        EXPECT_EQ(m.sender, c.sender);
        EXPECT_EQ(m.subject, c.subject);
        // The inequality holds only in the CRLF pass, since every sample contains a newline. There
        // a lines_as_sent body is expected with CRLF too: "Hello there\nSecond line" becomes
        // "Hello there\r\nSecond line". For the other rows both passes expect the same LF text.
        EXPECT_EQ(m.body, c.lines_as_sent && raw != c.raw ? crlf(c.body) : c.body);
      }
    }
  }
}

TEST(MailParsing, DateAndMessageIdComeAsSent) {
  const ParsedMail m = parse_mail(
      "From: a@b.c\r\nDate: Tue, 15 Dec 2026 10:00:00 +0800\r\nMessage-ID:   <abc.123@b.c>  \r\nSubject: s\r\n\r\nx\r\n");
  // The date stays the header's own text: the +0800 offset is neither converted nor reformatted.
  EXPECT_EQ(m.date, "Tue, 15 Dec 2026 10:00:00 +0800");
  // The three spaces before the id and the two after it are trimmed, but the angle brackets are
  // kept.
  EXPECT_EQ(m.message_id, "<abc.123@b.c>");
}

TEST(MailParsing, EndlessHeaderAndGarbageNeverCrash) {
  // A header that never ends (no blank line, megabytes long) and bytes that are no mail at all.
  const std::string endless = "From: a@b.c\r\nX-Long: " + std::string(3 << 20, 'h');
  const ParsedMail m = parse_mail(endless);
  // The From line comes before the 3 MiB header, so it must still be found although the header
  // block has no end.
  EXPECT_EQ(m.sender, "a@b.c");
  EXPECT_EQ(m.body, "");
  std::string garbage;
  // 7919 leaves 239 modulo 256, which is odd, so every run of 256 steps yields each byte value
  // once, NUL, CR and LF included. The sequence is the same on every run, and the largest product,
  // 4095 * 7919, still fits in an int.
  for (int i = 0; i < 4096; ++i) garbage += static_cast<char>((i * 7919) % 256);
  // Two outcomes pass: a mail without a sender, or MailParseError. Any other exception escapes the
  // handler and fails the test.
  try {
    const ParsedMail g = parse_mail(garbage);
    EXPECT_EQ(g.sender, "");  // skipped by the channel
  } catch (const MailParseError&) {
  }
}

TEST(MailParsing, TextDecodedFromOneMailIsBoundedOverAllParts) {
  const std::string part(3 << 20, 'p');
  std::string raw = "From: a@b.c\r\nContent-Type: multipart/mixed; boundary=q\r\n\r\n";
  // Five parts of 3 MiB make 15 MiB of text, so a limit applied to each part separately would let
  // far too much through.
  for (int i = 0; i < 5; ++i) raw += "--q\r\nContent-Type: text/plain\r\n\r\n" + part + "\r\n";
  raw += "--q--\r\n";
  const ParsedMail m = parse_mail(raw);
  // The limit must not cost the first part anything: at least one whole 3 MiB part has to come
  // through.
  EXPECT_GE(m.body.size(), part.size());
  // The two extra bytes match the length of one blank-line separator between joined parts.
  EXPECT_LE(m.body.size(), kMaxTextPartBytes + 2);
}

TEST(MailParsing, HtmlToTextTable) {
  // Here the newline after the last paragraph stays ("one\ntwo\n"), whereas the paragraph sample
  // in the mail table ends without one. References must be decoded without the result being read
  // as markup again: "&lt;y&gt;" has to survive as "<y>" and not vanish as a tag. Decimal 20320 is
  // hexadecimal 4F60, the character 你.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"a<br>b<BR/>c<br   />d", "a\nb\nc\nd"},
      {"<p>one</p><p>two</p>", "one\ntwo\n"},
      {"<div>x &lt;y&gt; &#20320;&#x597D;</div>", "x <y> 你好"},
      {"<style>.a{}</style>text<script>alert(1)</script>", "text"},
      {"", ""},
  };
  for (const auto& [html, want] : cases) EXPECT_EQ(html_to_text(html), want) << html;
}

TEST(MailComposing, ReplyCarriesThreadingHeadersAndEncodedSubject) {
  OutgoingMail out;
  out.from = "bot@example.test";
  out.to = "alice@example.com";
  // The embedded CRLF would start a new header line if it were copied into the mail as it is.
  out.subject = "Re: 你好\r\nBcc: evil@x.y";
  // The lone dot matters because such a line marks the end of the message in SMTP; it must come
  // back from the round trip as ordinary text.
  out.body = "line one\nline two 世界\n.\nend";
  out.in_reply_to = "<m1@example.com>";
  const std::string raw = compose_mail(out);
  // Every line ends in CRLF.
  for (size_t i = raw.find('\n'); i != std::string::npos; i = raw.find('\n', i + 1)) ASSERT_EQ(raw[i - 1], '\r');
  EXPECT_NE(raw.find("In-Reply-To: <m1@example.com>\r\n"), std::string::npos) << raw;
  EXPECT_NE(raw.find("References: <m1@example.com>\r\n"), std::string::npos) << raw;
  // The search includes the preceding CRLF because the characters "Bcc:" may legitimately remain
  // inside the subject; they just must not begin a line.
  EXPECT_EQ(raw.find("\r\nBcc:"), std::string::npos) << raw;
  // No id was set on the outgoing mail, so compose_mail has to supply one itself.
  EXPECT_NE(raw.find("Message-Id: <"), std::string::npos) << raw;
  const ParsedMail back = parse_mail(raw);
  EXPECT_EQ(back.sender, "bot@example.test");
  // Only the line break is removed, so the words on either side of it run together.
  EXPECT_EQ(back.subject, "Re: 你好Bcc: evil@x.y");
  // The composed mail has CRLF throughout, yet the body comes back with LF, unlike the
  // lines_as_sent samples.
  EXPECT_EQ(back.body, "line one\nline two 世界\n.\nend");

  // Both threading headers depend on this one field, so clearing it must drop the two together.
  out.in_reply_to.clear();
  const std::string fresh = compose_mail(out);
  EXPECT_EQ(fresh.find("In-Reply-To:"), std::string::npos);
  EXPECT_EQ(fresh.find("References:"), std::string::npos);
}

}  // namespace
}  // namespace tavrel::channels::email
