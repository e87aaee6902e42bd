/*
 * Splits a reply into an ordered list of card elements and serializes them as one card. A regular
 * expression finds the Markdown tables; the text between two matches becomes a Markdown element
 * and each match goes through the table parser. A match the parser declines is kept as Markdown,
 * so its text still reaches the reader.
 */
#include "tavrel/channels/feishu/card.hpp"

#include <vector>

#include "tavrel/core/regex.hpp"
#include "tavrel/core/text.hpp"

namespace tavrel::channels::feishu {
namespace {

using json::Json;

// Matches a header row, a separator row and at least one body row. The last newline is optional,
// so a table that ends the reply is found too. The expression is compiled once, on first use.
const Regex& table_pattern() {
  static const Regex re(R"(((?:^[ \t]*\|.+\|[ \t]*\n)(?:^[ \t]*\|[-:\s|]+\|[ \t]*\n)(?:^[ \t]*\|.+\|[ \t]*\n?)+))",
                        Regex::MULTILINE);
  return re;
}

// The outer bars go first, as they would otherwise yield empty cells at both ends: `| a | b |`
// gives `a` and `b`.
std::vector<std::string> cells(const std::string& line) {
  std::vector<std::string> out;
  for (const std::string& c : text::split(text::strip(line, "|"), "|")) out.push_back(text::strip(c));
  return out;
}

Json markdown(std::string_view content) {
  Json el = Json::object();
  el["tag"] = "markdown";
  el["content"] = std::string(content);
  return el;
}

}  // namespace

std::optional<Json> parse_md_table(std::string_view table_text) {
  std::vector<std::string> lines;
  for (const std::string& l : text::split(text::strip(table_text), "\n")) {
    std::string t = text::strip(l);
    if (!t.empty()) lines.push_back(std::move(t));
  }
  if (lines.size() < 3) return std::nullopt;
  const std::vector<std::string> headers = cells(lines[0]);
  Json columns = Json::array();
  for (size_t i = 0; i < headers.size(); ++i) {
    Json col = Json::object();
    col["tag"] = "column";
    // Rows refer to columns by these generated names, so two headers with the same text stay
    // apart.
    col["name"] = "c" + std::to_string(i);
    col["display_name"] = headers[i];
    col["width"] = "auto";
    columns.push_back(std::move(col));
  }
  Json rows = Json::array();
  for (size_t r = 2; r < lines.size(); ++r) {
    const std::vector<std::string> row = cells(lines[r]);
    Json obj = Json::object();
    // The header sets the width: with three headers, a two-cell row gets an empty third cell and a
    // fourth cell is dropped.
    for (size_t i = 0; i < headers.size(); ++i) obj["c" + std::to_string(i)] = i < row.size() ? row[i] : std::string();
    rows.push_back(std::move(obj));
  }
  Json table = Json::object();
  table["tag"] = "table";
  // One more than the row count, so the rows fit on a single page.
  table["page_size"] = rows.size() + 1;
  table["columns"] = std::move(columns);
  table["rows"] = std::move(rows);
  return table;
}

Json build_card_elements(std::string_view content) {
  Json elements = Json::array();
  size_t last = 0;
  for (const Regex::Match& m : table_pattern().finditer(content)) {
    const std::string before = text::strip(content.substr(last, m.start() - last));
    if (!before.empty()) elements.push_back(markdown(before));
    if (auto table = parse_md_table(m.group(1)))
      elements.push_back(std::move(*table));
    else
      elements.push_back(markdown(m.group(1)));
    last = m.end();
  }
  const std::string after = text::strip(content.substr(last));
  if (!after.empty()) elements.push_back(markdown(after));
  // Reached when the reply is empty or blank; the unchanged text then serves as the one element.
  if (elements.empty()) elements.push_back(markdown(content));
  return elements;
}

std::string build_card(std::string_view content) {
  Json card = Json::object();
  Json config = Json::object();
  config["wide_screen_mode"] = true;
  card["config"] = std::move(config);
  card["elements"] = build_card_elements(content);
  json::DumpOptions opt;
  opt.ensure_ascii = false;
  return json::dumps(card, opt);
}

}  // namespace tavrel::channels::feishu
