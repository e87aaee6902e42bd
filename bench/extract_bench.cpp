// Main-content extraction of a large news page as web_fetch pays it: parsing, scoring, writing the
// content out, and the Markdown conversion of what was kept.
// Goal: a 500 kB news page extracted in under 1.5 ms (BM_ExtractNewsPage).

#include <benchmark/benchmark.h>

#include <string>

#include "tavrel/html/convert.hpp"
#include "tavrel/html/extractor.hpp"

namespace {

// A page shaped like a portal's article page: a heavy head (meta tags, style sheets, inline state
// and analytics scripts), a header with a mega-menu, the article (Chinese and English paragraphs,
// figures, a quote, a list), a sidebar of trending stories, a long comment thread and a link-laden
// footer. Deterministic, about `target` bytes.
std::string news_page(size_t target) {
  // Sizes are counted in bytes, and a Chinese character takes three in UTF-8, so the two passages
  // differ less in size than they look.
  static const char* kZh =
      "记者从市政府新闻发布会上获悉，今年前三季度全市经济运行总体平稳，稳中有进，主要指标好于预期，"
      "其中高技术制造业增加值同比增长百分之十二点三，社会消费品零售总额持续回升。";
  static const char* kEn =
      "Officials said the new measures, which take effect next month, would ease pressure on small "
      "businesses, cut approval times for permits, and expand credit to manufacturers in the region. ";
  std::string p;
  // The filling loops stop just past `target`, so the spare 4 kB covers the last item and the
  // closing tags without another allocation.
  p.reserve(target + 4096);
  p += "<!DOCTYPE html><html lang=\"zh-CN\"><head><meta charset=\"utf-8\">"
       "<title>前三季度经济运行总体平稳 - 新闻中心 - 示例网</title>";
  for (int i = 0; i < 40; ++i)
    p += "<meta name=\"keywords-" + std::to_string(i) + "\" content=\"经济,发布会,统计,news\">"
         "<link rel=\"preload\" href=\"/static/chunk-" + std::to_string(i) + ".js\" as=\"script\">";
  p += "<style>";
  for (int i = 0; i < 400; ++i)
    p += ".c" + std::to_string(i) + "{margin:0 auto;padding:4px 8px;color:#333;font:14px/1.6 sans-serif}";
  p += "</style><script>window.__INITIAL_STATE__={\"items\":[";
  // Every entry ends in a comma; the empty object appended after the loop closes the array
  // validly. The titles and URLs are text inside a script, not content of the page.
  for (int i = 0; i < 700; ++i)
    p += "{\"id\":" + std::to_string(i) + ",\"title\":\"推荐阅读第" + std::to_string(i) +
         "条\",\"url\":\"https://news.example.com/a/" + std::to_string(100000 + i) + ".html\"},";
  // The bare "<" and ">" in `a<b&&c>d` are script text: a parser that took them for tags would
  // lose its place here.
  p += "{}]};</script><script>(function(){var s=document.createElement('script');s.src='//a.example.com/t.js';"
       "document.head.appendChild(s);if(a<b&&c>d){track('pv')}})();</script></head><body>";
  p += "<header class=\"site-header\"><div class=\"logo\"><a href=\"/\">示例网</a></div>"
       "<nav class=\"main-nav\"><ul>";
  // 120 short items that are nothing but links, the opposite of the article's long paragraphs.
  for (int i = 0; i < 120; ++i)
    p += "<li class=\"nav-item\"><a href=\"/channel/" + std::to_string(i) + "\">频道" + std::to_string(i) +
         "</a></li>";
  p += "</ul></nav><div class=\"search-box\"><form action=\"/s\"><input name=\"q\"><button>搜索</button>"
       "</form></div></header>";
  p += "<div class=\"breadcrumb\"><a href=\"/\">首页</a> &gt; <a href=\"/news\">新闻</a> &gt; 正文</div>";
  p += "<div class=\"layout\"><div class=\"main-column\"><article class=\"article-content\" id=\"article\">"
       "<h1 class=\"article-title\">前三季度经济运行总体平稳</h1>"
       "<div class=\"article-meta\">2026-10-20 10:32 来源：<a href=\"/src\">示例日报</a></div>";
  // Each paragraph joins two passages, and the mix repeats every six: for i = 0 to 5 it is
  // Chinese+English, English+Chinese, Chinese+Chinese, English+English, Chinese+Chinese,
  // English+Chinese.
  for (int i = 0; i < 36; ++i) {
    p += "<p>";
    p += (i % 2 == 0) ? kZh : kEn;
    p += (i % 3 == 0) ? kEn : kZh;
    p += "</p>";
    // True for i = 4, 13, 22 and 31, so four figures are spread through the text.
    if (i % 9 == 4)
      p += "<figure><img src=\"/img/" + std::to_string(i) + ".jpg\" alt=\"现场图片\"><figcaption>图为发布会现场。"
           "</figcaption></figure>";
    if (i == 12) p += "<blockquote>“我们将继续优化营商环境，” 发言人表示。</blockquote>";
    if (i == 20) p += "<h2>下一步工作重点</h2><ul><li>扩大有效投资，稳住基本盘</li><li>促进消费回暖</li></ul>";
  }
  p += "<div class=\"share-bar\"><a href=\"#\">微信</a><a href=\"#\">微博</a><a href=\"#\">QQ空间</a></div>"
       "</article>";
  p += "<section class=\"comments\" id=\"comments\"><h3>网友评论</h3>";
  int c = 0;
  // Comments fill the page up to 70% of the target: for 512,000 bytes, up to 358,400. The size is
  // tested before each append, so the loop overshoots by less than one comment, and adds none if
  // the page is already that long.
  while (p.size() < target * 7 / 10) {
    // Each comment holds a real sentence between two links, so the thread has running text of its
    // own that competes with the article.
    p += "<div class=\"comment-item\"><span class=\"user\"><a href=\"/u/" + std::to_string(c) + "\">网友" +
         std::to_string(c) + "</a></span><p class=\"comment-text\">说得很好，希望政策尽快落地，"
         "小微企业确实需要支持。</p><span class=\"time\">10月20日</span><a class=\"reply\" href=\"#\">回复</a></div>";
    ++c;
  }
  p += "</section></div><aside class=\"sidebar\"><div class=\"hot-list\"><h3>热门排行</h3><ol>";
  int h = 0;
  // The sidebar takes the page from 70% to 85%, which is 435,200 of 512,000 bytes.
  while (p.size() < target * 85 / 100) {
    p += "<li><a href=\"/a/" + std::to_string(200000 + h) + ".html\">热门新闻标题第" + std::to_string(h) +
         "条：某地出台新政策支持产业发展</a></li>";
    ++h;
  }
  p += "</ol></div></aside></div><footer class=\"site-footer\"><div class=\"links\">";
  int f = 0;
  // The footer links take the remaining 15%. Being last, this loop sets the final size, and the
  // closing tags go on top of it.
  while (p.size() < target) {
    p += "<a href=\"/about/" + std::to_string(f) + "\">关于我们" + std::to_string(f) + "</a> | ";
    ++f;
  }
  p += "</div><p>Copyright © 2026 示例网 版权所有</p></footer></body></html>";
  return p;
}

void BM_ExtractNewsPage(benchmark::State& state) {
  // Built once, outside the timed loop. 500 * 1024 is 512,000 bytes, so page_kB comes out slightly
  // above 500.
  const std::string page = news_page(500 * 1024);
  size_t kept = 0;
  for (auto _ : state) {
    const auto content = tavrel::html::extract_main_content(page);
    // Overwritten each time; the input never changes, so the last value stands for the run. It
    // feeds the kept_kB counter, which shows how much of the page survived.
    kept = content.html.size();
    benchmark::DoNotOptimize(kept);
  }
  state.counters["page_kB"] = static_cast<double>(page.size()) / 1024;
  state.counters["kept_kB"] = static_cast<double>(kept) / 1024;
  // Throughput is measured on the input page, not on the smaller output.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * page.size()));
}
BENCHMARK(BM_ExtractNewsPage)->Unit(benchmark::kMillisecond);

// Times extraction and conversion together; subtract BM_ExtractNewsPage to get the cost of the
// Markdown step alone.
void BM_ExtractNewsPageToMarkdown(benchmark::State& state) {
  const std::string page = news_page(500 * 1024);
  for (auto _ : state) {
    const auto content = tavrel::html::extract_main_content(page);
    benchmark::DoNotOptimize(tavrel::html::html_to_markdown(content.html));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * page.size()));
}
BENCHMARK(BM_ExtractNewsPageToMarkdown)->Unit(benchmark::kMillisecond);

// The other extreme: a page that is nearly all article (a long report or encyclopedia entry), so that
// nothing can be left out before parsing.
std::string long_article(size_t target) {
  // A single container without header, sidebar or footer, so almost every byte belongs to the
  // text.
  std::string p = "<!DOCTYPE html><html><head><meta charset=\"utf-8\"><title>A long report</title></head><body>"
                  "<div id=\"content\"><h1>A long report</h1>";
  int i = 0;
  while (p.size() < target) {
    // A heading before every twelfth paragraph: i = 0 gives "Section 0", i = 12 gives "Section 1".
    if (i % 12 == 0) p += "<h2>Section " + std::to_string(i / 12) + "</h2>";
    // One link per paragraph with its own number, so link handling is exercised while the text
    // still far outweighs the links.
    p += "<p>The committee, having reviewed the submissions of <a href=\"/ref/" + std::to_string(i) +
         "\">the regional offices</a>, found that the measures introduced last year had reduced waiting times, "
         "although the effect varied widely between districts, and recommended a further review.</p>";
    ++i;
  }
  p += "</div></body></html>";
  return p;
}

void BM_ExtractLongArticle(benchmark::State& state) {
  const std::string page = long_article(500 * 1024);
  // The result is a temporary, so freeing it is part of the measured time too.
  for (auto _ : state) benchmark::DoNotOptimize(tavrel::html::extract_main_content(page));
  state.counters["page_kB"] = static_cast<double>(page.size()) / 1024;
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * page.size()));
}
BENCHMARK(BM_ExtractLongArticle)->Unit(benchmark::kMillisecond);

}  // namespace
