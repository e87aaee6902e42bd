// Markdown to Telegram HTML, and the cut into messages of at most 4096 characters that each close
// the tags they open.

#include "tavrel/channels/telegram/telegram_html.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tavrel/core/text.hpp"

namespace tavrel::channels::telegram {
namespace {

// Two steps are checked one after the other, as a reply passes through them: Markdown is turned
// into HTML by a table of exact results, then long HTML is split into pieces. The pieces are
// judged by rules rather than by exact text: each stays within the limit, is well formed by
// itself, and together they give back the words of the whole. A small tag checker written here
// decides on well-formedness, so that this does not rest on the splitter.
TEST(TelegramHtml, MarkdownBecomesOnlyTheTagsTelegramKnowsWithTextEscaped) {
  struct Case {
    const char* markdown;
    const char* html;
  };
  // Raw HTML in the input counts as text and is escaped. In the entity row &#169; becomes its
  // character, while &copy; is left undecoded and only has its ampersand escaped. A byte that is
  // not UTF-8 turns into the replacement character.
  const std::vector<Case> cases = {
      {"**bold** and *it* and ~~gone~~", "<b>bold</b> and <i>it</i> and <s>gone</s>"},
      {"a < b && c > d", "a &lt; b &amp;&amp; c &gt; d"},
      {"<script>x</script> <b>raw</b>", "&lt;script&gt;x&lt;/script&gt; &lt;b&gt;raw&lt;/b&gt;"},
      {"use `a<b>` here", "use <code>a&lt;b&gt;</code> here"},
      {"```python\nif a < 1:\n    pass\n```", "<pre><code class=\"language-python\">if a &lt; 1:\n    pass</code></pre>"},
      {"```\nplain\n```", "<pre>plain</pre>"},
      {"[site](https://x.org/?a=1&b=\"2\")", "<a href=\"https://x.org/?a=1&amp;b=&quot;2&quot;\">site</a>"},
      {"![chart](https://x.org/c.png)", "<a href=\"https://x.org/c.png\">chart</a>"},
      {"# Title\n\nbody", "<b>Title</b>\n\nbody"},
      {"- one\n- two\n  - deep\n\nafter", "• one\n• two\n  • deep\n\nafter"},
      {"3. three\n4. four", "3. three\n4. four"},
      {"> quoted\n\nnext", "<blockquote>quoted</blockquote>\n\nnext"},
      {"| a | b |\n|---|---|\n| 1 | **2** |", "<pre>a | b\n1 | 2</pre>"},
      {"Tom &amp; Jerry &copy; &#169;", "Tom &amp; Jerry &amp;copy; ©"},
      {"line one\nline two", "line one\nline two"},
      {"bad \xff byte", "bad \xEF\xBF\xBD byte"},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(markdown_to_html(c.markdown), c.html) << c.markdown;
}

// Every piece is well formed: the tags it opens are closed in order.
bool balanced(const std::string& html) {
  std::vector<std::string> stack;
  for (size_t i = 0; i < html.size(); ++i) {
    // Text has its angle brackets escaped, so a bare < can only open a tag.
    if (html[i] != '<') continue;
    const size_t end = html.find('>', i);
    if (end == std::string::npos) return false;
    std::string tag = html.substr(i + 1, end - i - 1);
    const bool closing = tag.starts_with('/');
    // Cuts the name out of the tag, without slash or attributes: code class="language-c" gives
    // code, and so does /code, which lets the two match on the stack.
    std::string name = tag.substr(closing ? 1 : 0, tag.find(' ') == std::string::npos ? std::string::npos : tag.find(' ') - (closing ? 1 : 0));
    if (closing) {
      if (stack.empty() || stack.back() != name) return false;
      stack.pop_back();
    } else {
      stack.push_back(name);
    }
    i = end;
  }
  return stack.empty();
}

TEST(TelegramHtml, LongTextIsCutAtLineBreaksIntoBalancedPiecesThatLoseNothing) {
  struct Case {
    std::string html;
    size_t limit;
    // Zero means that the number of pieces is not checked.
    size_t pieces;
  };
  std::string lines;
  for (int i = 0; i < 300; ++i) lines += "line " + std::to_string(i) + " 中文字符\n";
  std::string code = "<pre><code class=\"language-c\">";
  for (int i = 0; i < 200; ++i) code += "x = a &lt; b;\n";
  code += "</code></pre>";
  // With no line break to cut at, the run is cut at the limit itself: 4096 + 4096 + 808
  // characters, three pieces.
  const std::string bold = "<b>" + std::string(9000, 'w') + "</b>";
  const std::vector<Case> cases = {
      {lines, 1000, 0},
      {code, 500, 0},
      {bold, MESSAGE_LIMIT, 3},
      {"short <i>one</i>", MESSAGE_LIMIT, 1},
  };
  for (const Case& c : cases) {
    const std::vector<std::string> pieces = split_html(c.html, c.limit);
    if (c.pieces) {
      EXPECT_EQ(pieces.size(), c.pieces);
    }
    std::string joined;
    for (const std::string& p : pieces) {
      EXPECT_LE(visible_length(p), c.limit);
      EXPECT_TRUE(balanced(p)) << p.substr(0, 200);
      joined += html_to_text(p);
    }
    std::string whole = html_to_text(c.html);
    // Nothing lost but the line breaks at the cuts.
    EXPECT_EQ(text::replace_all(joined, "\n", ""), text::replace_all(whole, "\n", "")) << c.html.substr(0, 80);
  }
  // Cut at a line break, so no line is split in two.
  for (const std::string& p : split_html(lines, 1000)) EXPECT_TRUE(p.ends_with("中文字符\n") || p.ends_with("中文字符")) << p;
  // A reopened tag carries its attributes.
  const std::vector<std::string> code_pieces = split_html(code, 500);
  ASSERT_GE(code_pieces.size(), 2u);
  EXPECT_TRUE(code_pieces[1].starts_with("<pre><code class=\"language-c\">x = a &lt; b;"));
  // Characters are code points, not bytes.
  std::string sixty;
  for (int i = 0; i < 60; ++i) sixty += "line " + std::to_string(i) + " 中文字符\n";
  // Guards the premise of the next check. The text has 3001 + 1250 = 4251 bytes but only 3001 +
  // 770 = 3771 characters, so it fits one message only if characters are counted.
  ASSERT_GT(3001 + sixty.size(), MESSAGE_LIMIT);
  EXPECT_EQ(split_html(std::string(3000, 'a') + "\n" + sixty, MESSAGE_LIMIT).size(), 1u);
  // Text of nothing but white space gives no piece at all, so there is no blank message to send.
  EXPECT_TRUE(split_html("  \n ").empty());
}

}  // namespace
}  // namespace tavrel::channels::telegram
