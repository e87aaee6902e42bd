// Main-content extraction on pages shaped like real sites, and on hostile markup.

#include <gtest/gtest.h>

#include <cctype>
#include <cstdio>
#include <fstream>
#include <map>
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
  const std::vector<PageCase> cases = {
      {"news_article.html",
       "城市轨道交通四号线今日开通",
       {"经过五年建设", "沿途经过火车站", "全自动运行系统", "同站换乘", "每天能多睡半个小时", "## 换乘更加便捷"},
       {"首页", "财经", "相关新闻", "三号线延伸段", "网友评论", "末班车", "热点排行", "冬季供暖", "版权所有",
        "SCRIPT_TEXT", "分享到", "display:inline-block", "登录"}},
      {"blog_post.html",
       "Why We Moved Our Build to a Single Machine",
       {"a fleet of twelve small virtual machines", "coordination cost grew", "### What we measured",
        "- Median build: 41 minutes", "[unstable cache keys](https://example.org/cache-keys)",
        "make -j64 all && make test", "brought the median down to 14 minutes"},
       {"Skip to content", "Archive", "remote execution", "single point of failure", "Recent Posts",
        "Profiling allocation", "Proudly powered", "Previous post", "BlogPosting"}},
      {"docs_page.html",
       "Configuring the Scheduler",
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
    ASSERT_FALSE(page.empty());
    const html::MainContent content = html::extract_main_content(page);
    EXPECT_EQ(content.title, c.title);
    // As web_fetch writes it: the title as a heading (the article's own heading that repeats it is
    // not in the content), then the content.
    const std::string md = "# " + content.title + "\n\n" + html::html_to_markdown(content.html);
    EXPECT_EQ(md.find("# " + c.title, 1), std::string::npos) << "the title twice\n---\n" << md;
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
  const std::string sentence = "A sentence long enough to count as a paragraph, with commas, in it.";
  auto repeat = [](const std::string& s, int n) {
    std::string out;
    out.reserve(s.size() * n);
    for (int i = 0; i < n; ++i) out += s;
    return out;
  };
  struct Case {
    std::string name;
    std::string page;
  };
  const std::vector<Case> cases = {
      {"divs nested 100000 deep, closed", repeat("<div>", 100000) + "<p>" + sentence + "</p>" + repeat("</div>", 100000)},
      {"divs nested 100000 deep, never closed", "<body>" + repeat("<div><span>", 100000) + "<p>" + sentence},
      {"formatting elements nested 100000 deep", repeat("<b><i><u>", 100000) + "<p>" + sentence},
      {"stray end tags between openings", repeat("<section></p></b>", 100000) + "<p>" + sentence},
      {"tables nested 30000 deep", repeat("<table><tr><td>", 30000) + "<p>" + sentence},
      {"a tag that never ends", "<p>" + sentence + "</p><div class=\"" + std::string(200000, 'x')},
      {"invalid UTF-8", "<p>" + sentence + "\xff\xfe\xc3(\xe2\x82</p>"},
      {"a header that is never closed", "<body><header><a href=\"/\">Home</a><p>" + sentence + "</p></body>"},
      {"article-like boxes named like sidebars, nested 200 deep",
       repeat("<div class=\"x-sidebar\"><h1>T</h1><p>a</p><p>b</p><p>c</p>", 200) + "<p>" + sentence},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const html::MainContent content = html::extract_main_content(c.page);
    EXPECT_NE(html::strip_tags(content.html).find("A sentence long enough"), std::string::npos)
        << content.html.substr(0, 500);
  }
}

}  // namespace

// ---- A corpus of pages, one per way extraction has gone wrong, scored as token F1 --------------
//
// tests/unit/html/pages/corpus/<name>.html with <name>.txt: the expected title on the first line,
// an empty line, then the article's text. The score compares the words of the Markdown that
// web_fetch returns (the title as a heading, then the content, link addresses included) with the
// words of the expected text, which holds the headline once.

namespace {

// Words: runs of ASCII letters and digits (lower-cased), and every other letter on its own (CJK
// text has no spaces). Punctuation and Markdown syntax are no words.
std::vector<std::string> words(const std::string& s) {
  std::vector<std::string> out;
  std::string word;
  auto flush = [&] {
    if (!word.empty()) out.push_back(word);
    word.clear();
  };
  for (size_t i = 0; i < s.size();) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      if (std::isalnum(c)) word += static_cast<char>(std::tolower(c));
      else flush();
      ++i;
      continue;
    }
    flush();
    const size_t len = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : 2;
    const std::string ch = s.substr(i, len);
    i += len;
    // CJK punctuation and full-width spaces are no words.
    if (ch.rfind("\xE3\x80", 0) == 0 || ch.rfind("\xEF\xBC", 0) == 0 || ch.rfind("\xE2\x80", 0) == 0) continue;
    out.push_back(ch);
  }
  flush();
  return out;
}

double token_f1(const std::string& got, const std::string& want) {
  std::map<std::string, int> counts;
  const auto g = words(got), w = words(want);
  for (const auto& t : w) ++counts[t];
  int common = 0;
  for (const auto& t : g)
    if (auto it = counts.find(t); it != counts.end() && it->second > 0) {
      --it->second;
      ++common;
    }
  if (g.empty() || w.empty()) return g.empty() && w.empty() ? 1.0 : 0.0;
  const double precision = static_cast<double>(common) / static_cast<double>(g.size());
  const double recall = static_cast<double>(common) / static_cast<double>(w.size());
  return common ? 2 * precision * recall / (precision + recall) : 0.0;
}

}  // namespace

TEST(MainContent, CorpusScoresEveryPageAndTitle) {
  const char* pages[] = {"plain_news",     "plain_blog",        "plain_zh",         "hint_inside_name",
                         "br_text",        "split_sections",    "step_boxes",       "broken_by_figures",
                         "hidden_and_math", "title_site_prefix", "og_title",         "title_wiki_suffix",
                         "long_link_addresses", "wrapper_named_like_boilerplate"};
  double sum = 0;
  int n = 0;
  for (const char* name : pages) {
    SCOPED_TRACE(name);
    const std::string page = read_page(std::string("corpus/") + name + ".html");
    const std::string expected = read_page(std::string("corpus/") + name + ".txt");
    ASSERT_FALSE(page.empty());
    const size_t cut = expected.find("\n\n");
    ASSERT_NE(cut, std::string::npos);
    const html::MainContent content = html::extract_main_content(page);
    // As web_fetch writes it: the title as a heading, then the content.
    std::string md = html::html_to_markdown(content.html);
    if (!content.title.empty()) md = "# " + content.title + "\n\n" + md;
    const double f1 = token_f1(md, expected.substr(cut + 2));
    std::printf("  %-22s F1 %.3f  title \"%s\"\n", name, f1, content.title.c_str());
    EXPECT_EQ(content.title, expected.substr(0, cut));
    EXPECT_GE(f1, 0.9) << md;
    sum += f1;
    ++n;
  }
  EXPECT_GE(sum / n, 0.97);
}
