// HTML fragments to Markdown and to plain text; page bytes to UTF-8.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tavrel/html/charset.hpp"
#include "tavrel/html/convert.hpp"

using namespace tavrel;

namespace {

// Compares the HTML helpers' whole output with literal text, so blank lines, trimming and
// undecoded references all count. A Conversion pairs a fragment with its exact Markdown. The
// charset rows chain two calls: document_charset chooses a label from the header and the page
// bytes, and to_utf8 decodes the same bytes with it.
struct Conversion {
  std::string html;
  std::string markdown;
};

TEST(HtmlToMarkdown, RulesApplyInOrder) {
  // Tags inside headings and links are stripped, so the bold "two" arrives plain. References are
  // decoded once: "&amp;amp;" becomes "&amp;" and not "&". A known name works without its
  // semicolon, as "&ampx" gives "&x", while unknown names stay as written.
  const std::vector<Conversion> cases = {
      {"<h3>Step <b>two</b></h3><p>Go on.</p>", "### Step two\nGo on."},
      {"<H2 class=\"x\">Up</H2>", "## Up"},
      {"<h1>Open</h2> text", "Open text"},  // levels must match: no heading
      {"see <a class=\"l\" href='https://e.example/a?b=1'>the <i>docs</i></a>.", "see [the docs](https://e.example/a?b=1)."},
      {"<A HREF=\"/x\">X</A>", "[X](/x)"},
      {"<a name=\"top\">anchor</a>", "anchor"},  // no href: only stripped
      {"<ul><li>one</li><li><a href=\"/t\">two</a></li></ul>", "- one\n- [two](/t)"},
      {"<div>a</div><section>b</section><article>c</article>", "a\n\nb\n\nc"},
      {"x<br>y<br/>z<hr />w", "x\ny\nz\nw"},
      {"<p>a  \t b</p>\n\n\n\n<p>c</p>", "a b\n\nc"},
      {"<script>var a = '<p>no</p>';</script><STYLE>p{}</STYLE><p>yes</p>", "yes"},
      {"<p>&lt;tag&gt; &amp;amp; &copy; &#169; &#xA9; &eacute;&nbsp;&unknown; AT&T &ampx</p>",
       "<tag> &amp; \u00a9 \u00a9 \u00a9 \u00e9\u00a0&unknown; AT&T &x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.html);
    EXPECT_EQ(html::html_to_markdown(c.html), c.markdown);
  }
}

TEST(StripTags, KeepsLineStructureAndDecodesReferences) {
  // A script goes together with its contents, and the line break between the paragraphs stays
  // single.
  EXPECT_EQ(html::strip_tags("  <p>One</p>\n<p>Two &gt; one</p>\n<script>\nx()\n</script>  "), "One\nTwo > one");
  EXPECT_EQ(html::normalize_whitespace(" a \t\t b\n\n\n\nc "), "a b\n\nc");
  // Zero, values above 0x10FFFF and surrogates become U+FFFD. 128 and 0x80 follow the HTML rule
  // that maps them through windows-1252 to the euro sign, and a missing semicolon is tolerated.
  EXPECT_EQ(html::decode_entities("&#0;&#x110000;&#128;&#x80;&#xD800;&#65"), "\uFFFD\uFFFD\u20ac\u20ac\uFFFDA");
}

TEST(Charset, PagesDecodeToUtf8) {
  // These two bytes are not valid UTF-8, so a row that ignored its GBK label would fail.
  const std::string gbk_tea = "\xb2\xe8";  // 茶 in GBK
  struct Case {
    std::string name;
    std::string content_type;
    std::string bytes;
    std::string expected;
  };
  // A byte order mark beats the header, the header beats the meta tag, and UTF-8 is used when no
  // usable label is found. Bad bytes are replaced singly: in the GBK row 0x80 becomes U+FFFD and
  // the "b" after it survives. Some literals are split because a hex escape would otherwise
  // swallow the following "b".
  const std::vector<Case> cases = {
      {"header charset", "text/html; charset=GBK", gbk_tea, "茶"},
      {"quoted header charset", "text/html;charset=\"gb2312\"", gbk_tea, "茶"},
      {"meta charset", "text/html", "<meta charset=gbk>" + gbk_tea, "<meta charset=gbk>茶"},
      {"http-equiv meta", "text/html", "<META http-equiv=\"Content-Type\" content=\"text/html; charset=GB18030\">" + gbk_tea,
       "<META http-equiv=\"Content-Type\" content=\"text/html; charset=GB18030\">茶"},
      {"header over meta", "text/html; charset=utf-8", "<meta charset=gbk>茶", "<meta charset=gbk>茶"},
      {"windows-1252 for latin-1", "text/plain; charset=iso-8859-1", "caf\xe9 \x93q\x94", "café “q”"},
      {"BOM over the label", "text/html; charset=gbk", "\xef\xbb\xbf茶", "茶"},
      {"invalid UTF-8", "text/plain", "a\xff" "b\xc3", "a\uFFFDb\uFFFD"},
      {"invalid GBK byte", "text/html; charset=gbk", "a\x80" "b" + gbk_tea, "a\uFFFDb茶"},
      {"unknown label", "text/html; charset=x-nonsense", "ok \xe8\x8c\xb6", "ok 茶"},
      {"meta claiming UTF-16", "text/html", "<meta charset=utf-16>ok", "<meta charset=utf-16>ok"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(html::to_utf8(c.bytes, html::document_charset(c.content_type, c.bytes)), c.expected);
  }
  // The word "charset" inside a longer token is not a parameter, so no label is found.
  EXPECT_EQ(html::charset_from_content_type("text/charset-lover"), std::nullopt);
}

}  // namespace
