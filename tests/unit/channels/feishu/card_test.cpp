// Replies as cards: text and Markdown tables split into Markdown and native table elements.

#include "tavrel/channels/feishu/card.hpp"

#include <gtest/gtest.h>

namespace tavrel::channels::feishu {
namespace {

using json::Json;

Json md(const char* content) { return Json{{"tag", "markdown"}, {"content", content}}; }

TEST(FeishuCardTest, SplitsTextAndTablesIntoElements) {
  struct Case {
    const char* what;
    std::string content;
    Json want;
  };
  // The expected page_size is the number of data rows plus one: one row gives 2 here, and the two
  // rows of the ragged table below give 3. Columns are keyed by position (c0, c1), so two headers
  // with the same text could not collide; the header text appears only in display_name.
  const Json table_1 = Json::parse(R"({"tag":"table","page_size":2,
      "columns":[{"tag":"column","name":"c0","display_name":"Name","width":"auto"},
                 {"tag":"column","name":"c1","display_name":"Qty","width":"auto"}],
      "rows":[{"c0":"apple","c1":"3"}]})");
  // The row "|1|" has one cell for three columns, so c1 and c2 are filled with empty strings. The
  // row with four cells keeps c0 to c2 and gets no c3.
  const Json ragged = Json::parse(R"({"tag":"table","page_size":3,
      "columns":[{"tag":"column","name":"c0","display_name":"a","width":"auto"},
                 {"tag":"column","name":"c1","display_name":"b","width":"auto"},
                 {"tag":"column","name":"c2","display_name":"c","width":"auto"}],
      "rows":[{"c0":"1","c1":"","c2":""},{"c0":"x","c1":"y","c2":"z"}]})");
  // Text around a table loses its outer whitespace, but content that is blank throughout comes
  // back unchanged as a single element, so a card always gets at least one.
  const std::vector<Case> cases = {
      {"text, table, text", "Here you go:\n\n| Name | Qty |\n|---|:-:|\n| apple | 3 |\nThat's all.",
       Json::array({md("Here you go:"), table_1, md("That's all.")})},
      {"table alone, indented, last line without newline", "  | Name | Qty |\n  | --- | --- |\n  | apple | 3 |",
       Json::array({table_1})},
      {"short rows padded, extra cells dropped", "|a|b|c|\n|-|-|-|\n|1|\n|x|y|z|extra|\n",
       Json::array({ragged})},
      {"no table", "  just text \n", Json::array({md("just text")})},
      {"a separator-less table stays text", "| a | b |\n| 1 | 2 |\n", Json::array({md("| a | b |\n| 1 | 2 |")})},
      {"empty content", "", Json::array({md("")})},
      {"blank content", "  \n", Json::array({md("  \n")})},
  };
  for (const Case& c : cases) EXPECT_EQ(build_card_elements(c.content), c.want) << c.what;
}

TEST(FeishuCardTest, TwoTablesAndTheTextBetween) {
  const Json els = build_card_elements("|h|\n|-|\n|1|\n\nmiddle\n|k|\n|-|\n|2|\n|3|\nend");
  ASSERT_EQ(els.size(), 4u);
  EXPECT_EQ(els[0]["tag"], "table");
  EXPECT_EQ(els[0]["rows"], Json::parse(R"([{"c0":"1"}])"));
  EXPECT_EQ(els[1], md("middle"));
  // Two data rows, "2" and "3", plus one.
  EXPECT_EQ(els[2]["page_size"], 3);
  EXPECT_EQ(els[3], md("end"));
}

TEST(FeishuCardTest, ParsesOnlyTablesOfThreeLinesOrMore) {
  EXPECT_EQ(parse_md_table("| a |\n|---|\n"), std::nullopt);
  // Blank lines are dropped before the lines are counted, which leaves header, separator and one
  // row: the minimum of three.
  EXPECT_EQ(parse_md_table("\n\n| a |\n\n|---|\n| 1 |\n")->at("rows"), Json::parse(R"([{"c0":"1"}])"));
}

TEST(FeishuCardTest, CardKeepsNonAsciiText) {
  const std::string card = build_card("你好\n| 名称 |\n|---|\n| 苹果 |");
  EXPECT_NE(card.find("你好"), std::string::npos);
  EXPECT_NE(card.find("苹果"), std::string::npos);
  const Json parsed = Json::parse(card);
  EXPECT_EQ(parsed["config"], Json::parse(R"({"wide_screen_mode":true})"));
  // Element 0 is the greeting, so the table is element 1.
  EXPECT_EQ(parsed["elements"][1]["columns"][0]["display_name"], "名称");
}

}  // namespace
}  // namespace tavrel::channels::feishu
