// Clean-up of Markdown replies before they are read aloud.

#include <gtest/gtest.h>

#include <string>

#include "tavrel/speech/tts_manager.hpp"

namespace tavrel::speech {
namespace {

// One row of the table below. The name only labels a failure, while expected must equal the whole
// result, so stray spaces or line breaks at either end count too.
struct Case {
  const char* name;
  std::string input;
  std::string expected;
};

// Rows compare complete outputs, so rules that meet in one input are tested together. A symbol
// that turns into a space merges with its neighbours: in "5 * 3 = 15" the asterisk would leave
// three spaces in a row, which shrink to one, giving "5 3 15". Underscores go without leaving a
// space, so "my_var_name_here" becomes "myvarnamehere".
TEST(TtsTextTest, MarkdownBecomesReadableText) {
  const Case cases[] = {
      {"empty", "", ""},
      {"only whitespace", "  \n\t ", ""},
      {"bold word, link label, trailing emoji", "这是**重要**的内容，请看[官方文档](https://example.com/docs)🎉",
       "这是重要的内容，请看官方文档"},
      {"image with a label", "架构如下：![架构图](images/arch.png)", "架构如下：图片:架构图"},
      {"image without a label", "![](images/arch.png)", "图片:"},
      {"heading, blank line, bullets", "## 安装步骤\n\n- 下载程序\n- 运行安装\n", "安装步骤\n下载程序\n运行安装"},
      {"fenced code disappears with its fences", "运行以下命令：\n```bash\npip install x\n```\n完成。",
       "运行以下命令：\n\n完成。"},
      {"underscores vanish inside identifiers", "调用 snake_case_name 函数", "调用 snakecasename 函数"},
      {"odd underscore count", "my_var_name_here", "myvarnamehere"},
      {"currency and percent", "A price of $5 with 10% tax", "A price of 5 with 10 tax"},
      {"emoji and symbols only", "🎉🔥✅ ⭐ ➤ ‼️", ""},
      {"three blank lines become one", "第一段\n\n\n\n第二段", "第一段\n\n第二段"},
      {"one blank line stays", "第一段\n\n第二段", "第一段\n\n第二段"},
      {"blank lines holding spaces and tabs", "第一段\n  \n\t\n第二段", "第一段\n\n第二段"},
      {"numbered items", "步骤：\n1. 打开\n2. 关闭", "步骤：\n打开\n关闭"},
      {"quote marker", "> 引用的话\n正文", "引用的话\n正文"},
      {"horizontal rule between paragraphs", "上文\n\n---\n\n下文", "上文\n\n下文"},
      {"arrows and check marks", "输入 → 输出 ✓", "输入 输出"},
      {"spaced dash", "北京 - 上海", "北京 上海"},
      {"dash at line start without a space", "列表：\n-苹果", "列表：\n苹果"},
      {"symbols become spaces, closing brace stays", "a|b~c@d#e^f&g*h+i=j<k>l{m}n\\o`p",
       "a b c d e f g h i j k l m}n o p"},
      {"hash inside a line is not a heading", "C# 语言", "C 语言"},
      {"lone asterisk and equals sign", "5 * 3 = 15", "5 3 15"},
      {"inline code keeps its text", "使用 `pip install` 安装", "使用 pip install 安装"},
      {"emphasis of every kind", "***非常***重要，__粗体__，*斜体*，_下划线_", "非常重要，粗体，斜体，下划线"},
      // The single-asterisk rule runs before the bullet rule and pairs the two bullet markers.
      {"asterisk bullets pair up as emphasis first", "* 第一项\n* 第二项", "第一项\n 第二项"},
      {"unicode whitespace before a bullet", "\u3000- 项目", "项目"},
      {"no-break spaces around a dash", "a\u00a0-\u00a0b", "a b"},
      {"numbered list after a blank line takes the blank line along",
       "# 标题\n\n这是**加粗**和*斜体*文字。\n\n1. 第一步\n2. 第二步\n\n> 提示：使用 `ls` 命令\n\n---\n\n结束 😀",
       "标题\n\n这是加粗和斜体文字。\n第一步\n第二步\n\n提示：使用 ls 命令\n\n结束"},
      {"unclosed fence leaves its text", "```\ncode", "code"},
  };
  // EXPECT_EQ does not end the loop, so one run reports each failing row by name.
  for (const auto& c : cases) {
    EXPECT_EQ(format_text_for_tts(c.input), c.expected) << c.name;
  }
}

// The bytes 0xff and 0xfe cannot occur in UTF-8. Each gets its own U+FFFD, so two bad bytes give
// two marks.
TEST(TtsTextTest, InvalidUtf8IsReplacedNotPassedOn) {
  // The space after \xfe ends the escape; a hex digit there, such as the d of "done", would be
  // read as part of it.
  const std::string out = format_text_for_tts(std::string("ok \xff\xfe done"));
  EXPECT_EQ(out, "ok \uFFFD\uFFFD done");
}

}  // namespace
}  // namespace tavrel::speech
