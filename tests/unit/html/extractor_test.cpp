// Main-content extraction on pages shaped like real sites, and on hostile markup.

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "support/fake_service.hpp"
#include "tavrel/html/charset.hpp"
#include "tavrel/html/convert.hpp"
#include "tavrel/html/extractor.hpp"

using namespace tavrel;

namespace {

// Runs the main-content extractor over saved pages and generated markup, then converts its HTML to
// Markdown or plain text and searches that for phrases. Saved pages are read in binary mode, so
// their original bytes reach the charset code unchanged. A file that cannot be opened yields an
// empty string, which is why the tests assert that a page is not empty before using it.
std::string read_page(const std::string& name) {
  std::ifstream in(tavrel::testing::source_root() / "tests" / "unit" / "html" / "pages" / name, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The phrases are looked up in the converted Markdown, not in the HTML. An entry such as "## Job
// fields" therefore checks that the heading level survived along with the words.
struct PageCase {
  std::string file;
  std::string title;
  std::vector<std::string> kept;     // article text that must survive
  std::vector<std::string> dropped;  // boilerplate that must not
};

TEST(MainContent, KeepsTheArticleAndDropsTheBoilerplate) {
  // Several dropped phrases are not visible page text, such as SCRIPT_TEXT and
  // display:inline-block, so scripts and styles are covered as well as menus and footers. The last
  // page lists nothing to drop: it only checks that an article within a sidebar layout is not
  // lost.
  const std::vector<PageCase> cases = {
      {"news_article.html",
       "城市轨道交通四号线今日开通 - 社会新闻 - 示例新闻网",
       {"经过五年建设", "沿途经过火车站", "全自动运行系统", "同站换乘", "每天能多睡半个小时", "## 换乘更加便捷"},
       {"首页", "财经", "相关新闻", "三号线延伸段", "网友评论", "末班车", "热点排行", "冬季供暖", "版权所有",
        "SCRIPT_TEXT", "分享到", "display:inline-block", "登录"}},
      {"blog_post.html",
       "Why We Moved Our Build to a Single Machine \u2013 The Engineering Notebook",
       {"a fleet of twelve small virtual machines", "coordination cost grew", "### What we measured",
        "- Median build: 41 minutes", "[unstable cache keys](https://example.org/cache-keys)",
        "make -j64 all && make test", "brought the median down to 14 minutes"},
       {"Skip to content", "Archive", "remote execution", "single point of failure", "Recent Posts",
        "Profiling allocation", "Proudly powered", "Previous post", "BlogPosting"}},
      {"docs_page.html",
       "Configuring the Scheduler | Project Docs",
       {"# Configuring the Scheduler", "## Job fields", "rewritten whole on every change",
        "\"expr\": \"0 9 * * *\"", "Five fields, evaluated", "Reload the scheduler"},
       {"API reference", "FAQ", "Previous", "Copyright"}},
      {"webforms_notice.html",
       "关于开展冬季消防安全检查的通知_通知公告_某某区人民政府",
       {"开展冬季消防安全检查", "建立台账，限期整改", "联系电话"},
       {"网站首页", "工作动态", "主办单位", "dDwtMTI3"}},
      {"wrapped_in_sidebar_layout.html",
       "Notes on Tea",
       {"Green tea is not fermented", "Black tea, by contrast", "Oolong sits in between"},
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    const std::string page = read_page(c.file);
    // A failed ASSERT leaves the whole test, so the remaining pages are not tried after a missing
    // one.
    ASSERT_FALSE(page.empty());
    const html::MainContent content = html::extract_main_content(page);
    // The title must match exactly, site name and separators included, whereas the body is only
    // searched for phrases.
    EXPECT_EQ(content.title, c.title);
    const std::string md = html::html_to_markdown(content.html);
    for (const auto& want : c.kept) EXPECT_NE(md.find(want), std::string::npos) << want << "\n---\n" << md;
    for (const auto& unwanted : c.dropped)
      EXPECT_EQ(md.find(unwanted), std::string::npos) << unwanted << "\n---\n" << md;
  }
}

TEST(MainContent, GbkPageDecodedByItsMetaCharset) {
  const std::string bytes = read_page("gbk_notice.html");
  ASSERT_FALSE(bytes.empty());
  // The content type names no charset, so the label has to come from the page bytes. Decoding must
  // happen before extraction, because the expected title and phrases are UTF-8.
  const std::string charset = html::document_charset("text/html", bytes);
  const html::MainContent content = html::extract_main_content(html::to_utf8(bytes, charset));
  EXPECT_EQ(content.title, "县志办公室关于征集地方史料的通知");
  const std::string text = html::strip_tags(content.html);
  EXPECT_NE(text.find("征集范围包括文字资料"), std::string::npos) << text;
  EXPECT_NE(text.find("联系电话"), std::string::npos) << text;
  // This section label is page furniture around the notice and must be gone, while the contact
  // line checked above belongs to the notice and stays.
  EXPECT_EQ(text.find("通知公告"), std::string::npos) << text;
}

// Markup no browser would show sensibly still yields its text, without using stack in proportion to
// the nesting.
TEST(MainContent, HostileMarkupIsBounded) {
  // The same sentence is planted in every page below. Its length and commas make it look like real
  // prose, so losing it points to the markup around it.
  const std::string sentence = "A sentence long enough to count as a paragraph, with commas, in it.";
  auto repeat = [](const std::string& s, int n) {
    std::string out;
    // Reserving the full size first avoids repeated regrowth: 100000 copies of "<div>" already
    // take 500000 bytes.
    out.reserve(s.size() * n);
    for (int i = 0; i < n; ++i) out += s;
    return out;
  };
  struct Case {
    std::string name;
    std::string page;
  };
  // The rows vary how the nesting goes wrong: closed, never closed, or mixed with end tags that
  // match nothing. In the unfinished tag row the sentence comes first and must survive the 200000
  // characters after it. In the last row the open header swallows the article, so discarding the
  // header whole would lose the text.
  const std::vector<Case> cases = {
      {"divs nested 100000 deep, closed", repeat("<div>", 100000) + "<p>" + sentence + "</p>" + repeat("</div>", 100000)},
      {"divs nested 100000 deep, never closed", "<body>" + repeat("<div><span>", 100000) + "<p>" + sentence},
      {"formatting elements nested 100000 deep", repeat("<b><i><u>", 100000) + "<p>" + sentence},
      {"stray end tags between openings", repeat("<section></p></b>", 100000) + "<p>" + sentence},
      {"tables nested 30000 deep", repeat("<table><tr><td>", 30000) + "<p>" + sentence},
      {"a tag that never ends", "<p>" + sentence + "</p><div class=\"" + std::string(200000, 'x')},
      {"invalid UTF-8", "<p>" + sentence + "\xff\xfe\xc3(\xe2\x82</p>"},
      {"a header that is never closed", "<body><header><a href=\"/\">Home</a><p>" + sentence + "</p></body>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The page goes in without to_utf8, so the extractor itself has to cope with the invalid bytes
    // of one row.
    const html::MainContent content = html::extract_main_content(c.page);
    // Only the start of the sentence is searched for, so what happens to the bad bytes at its end
    // does not matter. The failure message is cut to 500 bytes because these results can be huge.
    EXPECT_NE(html::strip_tags(content.html).find("A sentence long enough"), std::string::npos)
        << content.html.substr(0, 500);
  }
}

}  // namespace
