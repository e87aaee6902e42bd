#include "tavrel/channels/telegram/telegram_html.hpp"

#include <md4c.h>

#include <algorithm>
#include <optional>

#include "tavrel/core/text.hpp"

namespace tavrel::channels::telegram {

namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

void append_escaped(std::string& out, std::string_view text) {
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      default: out += c; break;
    }
  }
}

// An entity Telegram understands is kept; any other is shown as written.
void append_entity(std::string& out, std::string_view entity) {
  if (entity == "&amp;" || entity == "&lt;" || entity == "&gt;" || entity == "&quot;") {
    out += entity;
    return;
  }
  if (entity.size() > 3 && entity[1] == '#') {
    // Numeric: kept when it names a character Telegram can show.
    const bool hex = entity[2] == 'x' || entity[2] == 'X';
    const std::string_view digits = entity.substr(hex ? 3 : 2, entity.size() - (hex ? 4 : 3));
    unsigned long value = 0;
    bool ok = !digits.empty() && digits.size() <= 8;
    for (char c : digits) {
      int d = -1;
      if (c >= '0' && c <= '9') d = c - '0';
      else if (hex && c >= 'a' && c <= 'f') d = c - 'a' + 10;
      else if (hex && c >= 'A' && c <= 'F') d = c - 'A' + 10;
      if (d < 0) ok = false;
      else value = value * (hex ? 16 : 10) + static_cast<unsigned long>(d);
    }
    if (ok && value > 0 && value <= 0x10FFFF && !(value >= 0xD800 && value <= 0xDFFF)) {
      text::append_utf8(out, static_cast<char32_t>(value));
      return;
    }
  }
  append_escaped(out, entity);
}

std::string attribute(const MD_ATTRIBUTE& attr) {
  std::string raw;
  if (attr.text == nullptr || attr.size == 0) return raw;
  for (std::size_t i = 0; attr.substr_offsets[i] < attr.size; ++i) {
    const std::string_view piece(attr.text + attr.substr_offsets[i], attr.substr_offsets[i + 1] - attr.substr_offsets[i]);
    if (attr.substr_types[i] == MD_TEXT_NULLCHAR) {
      raw += kReplacement;
    } else if (attr.substr_types[i] == MD_TEXT_ENTITY) {
      std::string decoded;
      append_entity(decoded, piece);
      raw += html_to_text(decoded);
    } else {
      raw += piece;
    }
  }
  return raw;
}

struct ListLevel {
  bool ordered = false;
  unsigned next = 1;
};

class Writer {
 public:
  std::string out;

  void enter_block(MD_BLOCKTYPE type, void* detail) {
    switch (type) {
      case MD_BLOCK_DOC: break;
      case MD_BLOCK_QUOTE:
        flush();
        out += "<blockquote>";
        break;
      case MD_BLOCK_UL:
      case MD_BLOCK_OL: {
        ListLevel level;
        if (type == MD_BLOCK_OL) {
          level.ordered = true;
          level.next = static_cast<MD_BLOCK_OL_DETAIL*>(detail)->start;
        }
        if (!lists_.empty()) gap(1);
        lists_.push_back(level);
        break;
      }
      case MD_BLOCK_LI: {
        gap(1);
        flush();
        out.append(2 * (lists_.size() > 0 ? lists_.size() - 1 : 0), ' ');
        auto* li = static_cast<MD_BLOCK_LI_DETAIL*>(detail);
        if (li->is_task) {
          out += (li->task_mark == ' ') ? "☐ " : "☑ ";
        } else if (!lists_.empty() && lists_.back().ordered) {
          out += std::to_string(lists_.back().next++) + ". ";
        } else {
          out += "• ";
        }
        item_start_ = true;
        break;
      }
      case MD_BLOCK_HR:
        flush();
        out += "——————";
        break;
      case MD_BLOCK_H:
        flush();
        out += "<b>";
        break;
      case MD_BLOCK_CODE: {
        flush();
        const std::string lang = attribute(static_cast<MD_BLOCK_CODE_DETAIL*>(detail)->lang);
        if (lang.empty()) {
          out += "<pre>";
        } else {
          out += "<pre><code class=\"language-";
          append_escaped(out, lang);
          out += "\">";
        }
        code_lang_ = !lang.empty();
        in_code_block_ = true;
        break;
      }
      case MD_BLOCK_HTML:
      case MD_BLOCK_P:
        // The first paragraph of a list item goes on the marker's line.
        if (!item_start_) flush();
        break;
      case MD_BLOCK_TABLE:
        flush();
        rows_.clear();
        break;
      case MD_BLOCK_THEAD:
      case MD_BLOCK_TBODY: break;
      case MD_BLOCK_TR: rows_.emplace_back(); break;
      case MD_BLOCK_TH:
      case MD_BLOCK_TD:
        if (!rows_.empty()) rows_.back().emplace_back();
        cell_ = rows_.empty() ? nullptr : &rows_.back().back();
        break;
    }
  }

  void leave_block(MD_BLOCKTYPE type) {
    switch (type) {
      case MD_BLOCK_DOC: break;
      case MD_BLOCK_QUOTE:
        out += "</blockquote>";
        pending_ = 0;
        gap(2);
        break;
      case MD_BLOCK_UL:
      case MD_BLOCK_OL:
        if (!lists_.empty()) lists_.pop_back();
        gap(lists_.empty() ? 2 : 1);
        break;
      case MD_BLOCK_LI:
        item_start_ = false;
        gap(1);
        break;
      case MD_BLOCK_HR: gap(2); break;
      case MD_BLOCK_H:
        out += "</b>";
        gap(2);
        break;
      case MD_BLOCK_CODE:
        if (out.ends_with('\n')) out.pop_back();
        out += code_lang_ ? "</code></pre>" : "</pre>";
        in_code_block_ = false;
        gap(2);
        break;
      case MD_BLOCK_HTML:
      case MD_BLOCK_P:
        item_start_ = false;
        gap(lists_.empty() ? 2 : 1);
        break;
      case MD_BLOCK_TABLE: {
        out += "<pre>";
        for (std::size_t r = 0; r < rows_.size(); ++r) {
          if (r > 0) out += '\n';
          for (std::size_t c = 0; c < rows_[r].size(); ++c) {
            if (c > 0) out += " | ";
            out += rows_[r][c];
          }
        }
        out += "</pre>";
        rows_.clear();
        gap(2);
        break;
      }
      case MD_BLOCK_THEAD:
      case MD_BLOCK_TBODY:
      case MD_BLOCK_TR: break;
      case MD_BLOCK_TH:
      case MD_BLOCK_TD: cell_ = nullptr; break;
    }
  }

  void enter_span(MD_SPANTYPE type, void* detail) {
    if (cell_) return;  // table cells are plain text
    switch (type) {
      case MD_SPAN_EM: open("<i>"); break;
      case MD_SPAN_STRONG: open("<b>"); break;
      case MD_SPAN_U: open("<u>"); break;
      case MD_SPAN_DEL: open("<s>"); break;
      case MD_SPAN_CODE: open("<code>"); break;
      case MD_SPAN_A:
      case MD_SPAN_IMG: {
        const std::string href = type == MD_SPAN_A ? attribute(static_cast<MD_SPAN_A_DETAIL*>(detail)->href)
                                                   : attribute(static_cast<MD_SPAN_IMG_DETAIL*>(detail)->src);
        // Inside a link Telegram allows no second link.
        if (link_depth_++ > 0 || href.empty()) {
          link_open_.push_back(false);
          break;
        }
        std::string tag = "<a href=\"";
        append_escaped(tag, href);
        tag += "\">";
        open(tag);
        link_open_.push_back(true);
        break;
      }
      default: break;
    }
  }

  void leave_span(MD_SPANTYPE type) {
    if (cell_) return;
    switch (type) {
      case MD_SPAN_EM: out += "</i>"; break;
      case MD_SPAN_STRONG: out += "</b>"; break;
      case MD_SPAN_U: out += "</u>"; break;
      case MD_SPAN_DEL: out += "</s>"; break;
      case MD_SPAN_CODE: out += "</code>"; break;
      case MD_SPAN_A:
      case MD_SPAN_IMG:
        --link_depth_;
        if (!link_open_.empty()) {
          if (link_open_.back()) out += "</a>";
          link_open_.pop_back();
        }
        break;
      default: break;
    }
  }

  void text(MD_TEXTTYPE type, std::string_view piece) {
    std::string& sink = cell_ ? *cell_ : out;
    if (!cell_) flush();
    switch (type) {
      case MD_TEXT_NULLCHAR: sink += kReplacement; break;
      case MD_TEXT_BR:
      case MD_TEXT_SOFTBR:
        if (cell_) {
          sink += ' ';
        } else {
          sink += '\n';
          // A line break inside a list item keeps the item's indentation.
          if (!lists_.empty() && !in_code_block_) sink.append(2 * lists_.size(), ' ');
        }
        break;
      case MD_TEXT_ENTITY: append_entity(sink, piece); break;
      default: append_escaped(sink, piece); break;
    }
  }

 private:
  // Line breaks owed before the next content: written lazily, so that no block ends in them.
  void gap(int n) { pending_ = std::max(pending_, n); }
  void flush() {
    if (pending_ > 0 && !out.empty() && !out.ends_with("<blockquote>")) out.append(static_cast<std::size_t>(pending_), '\n');
    pending_ = 0;
  }
  void open(std::string_view tag) {
    flush();
    out += tag;
  }

  int pending_ = 0;
  std::vector<ListLevel> lists_;
  bool item_start_ = false;
  bool in_code_block_ = false;
  bool code_lang_ = false;
  int link_depth_ = 0;
  std::vector<bool> link_open_;
  std::vector<std::vector<std::string>> rows_;
  std::string* cell_ = nullptr;
};

Writer& writer(void* ud) { return *static_cast<Writer*>(ud); }

// One unit of HTML as this file writes it: a tag, an entity, or one character.
struct Token {
  enum Kind { open, close, text } kind;
  std::string_view bytes;
  std::string_view name;  // tags only
};

std::vector<Token> tokenize(std::string_view html) {
  std::vector<Token> tokens;
  std::size_t i = 0;
  while (i < html.size()) {
    if (html[i] == '<') {
      const std::size_t end = html.find('>', i);
      if (end != std::string_view::npos) {
        const std::string_view tag = html.substr(i, end + 1 - i);
        const bool closing = tag.size() > 1 && tag[1] == '/';
        std::size_t name_start = closing ? 2 : 1;
        std::size_t name_end = name_start;
        while (name_end < tag.size() && tag[name_end] != ' ' && tag[name_end] != '>') ++name_end;
        tokens.push_back({closing ? Token::close : Token::open, tag, tag.substr(name_start, name_end - name_start)});
        i = end + 1;
        continue;
      }
    }
    if (html[i] == '&') {
      const std::size_t end = html.find(';', i);
      if (end != std::string_view::npos && end - i <= 12) {
        tokens.push_back({Token::text, html.substr(i, end + 1 - i), {}});
        i = end + 1;
        continue;
      }
    }
    const std::size_t len = std::max<std::size_t>(1, text::decode(html, i).size);
    tokens.push_back({Token::text, html.substr(i, std::min(len, html.size() - i)), {}});
    i += len;
  }
  return tokens;
}

bool only_blank(std::string_view html) {
  const std::string shown = html_to_text(html);
  return text::strip(shown).empty();
}

}  // namespace

std::string escape_html(std::string_view text) {
  std::string out;
  append_escaped(out, text::sanitize_utf8(text));
  return out;
}

std::string markdown_to_html(std::string_view markdown) {
  const std::string source = text::sanitize_utf8(markdown);
  Writer w;
  MD_PARSER parser{};
  parser.abi_version = 0;
  parser.flags = MD_FLAG_STRIKETHROUGH | MD_FLAG_TABLES | MD_FLAG_TASKLISTS | MD_FLAG_NOHTML;
  parser.enter_block = [](MD_BLOCKTYPE type, void* detail, void* ud) {
    writer(ud).enter_block(type, detail);
    return 0;
  };
  parser.leave_block = [](MD_BLOCKTYPE type, void*, void* ud) {
    writer(ud).leave_block(type);
    return 0;
  };
  parser.enter_span = [](MD_SPANTYPE type, void* detail, void* ud) {
    writer(ud).enter_span(type, detail);
    return 0;
  };
  parser.leave_span = [](MD_SPANTYPE type, void*, void* ud) {
    writer(ud).leave_span(type);
    return 0;
  };
  parser.text = [](MD_TEXTTYPE type, const MD_CHAR* t, MD_SIZE size, void* ud) {
    writer(ud).text(type, std::string_view(t, size));
    return 0;
  };
  if (md_parse(source.data(), static_cast<MD_SIZE>(source.size()), &parser, &w) != 0) return escape_html(source);
  std::string out = std::move(w.out);
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  return out;
}

std::string html_to_text(std::string_view html) {
  std::string out;
  for (const Token& t : tokenize(html)) {
    if (t.kind != Token::text) continue;
    if (t.bytes == "&amp;") out += '&';
    else if (t.bytes == "&lt;") out += '<';
    else if (t.bytes == "&gt;") out += '>';
    else if (t.bytes == "&quot;") out += '"';
    else out += t.bytes;
  }
  return out;
}

std::size_t visible_length(std::string_view html) {
  std::size_t n = 0;
  for (const Token& t : tokenize(html))
    if (t.kind == Token::text) n += t.bytes.starts_with('&') ? 1 : text::length(t.bytes);
  return n;
}

std::vector<std::string> split_html(std::string_view html, std::size_t limit) {
  std::vector<std::string> pieces;
  if (limit == 0) limit = 1;
  const std::vector<Token> tokens = tokenize(html);
  // The tags open before token i, as (opening tag, name).
  std::vector<const Token*> open;
  std::size_t start = 0;
  while (start < tokens.size()) {
    std::string piece;
    for (const Token* t : open) piece += t->bytes;
    std::vector<const Token*> stack = open;
    // Walk as far as the limit allows, remembering the last places a cut reads well.
    std::size_t count = 0;
    std::size_t i = start;
    std::optional<std::size_t> at_newline, at_blank;
    std::vector<const Token*> stack_newline, stack_blank;
    while (i < tokens.size()) {
      const Token& t = tokens[i];
      if (t.kind == Token::text) {
        if (count == limit) break;
        ++count;
        if (count * 2 >= limit) {
          if (t.bytes == "\n") {
            at_newline = i + 1;
            stack_newline = stack;
          } else if (t.bytes == " ") {
            at_blank = i + 1;
            stack_blank = stack;
          }
        }
      } else if (t.kind == Token::open) {
        stack.push_back(&t);
      } else if (!stack.empty()) {
        stack.pop_back();
      }
      ++i;
    }
    std::size_t end = i;
    if (i < tokens.size()) {
      if (at_newline) {
        end = *at_newline;
        stack = stack_newline;
      } else if (at_blank) {
        end = *at_blank;
        stack = stack_blank;
      }
      // Closing tags right at the cut stay with the text they close.
      while (end < tokens.size() && tokens[end].kind == Token::close && !stack.empty()) {
        stack.pop_back();
        ++end;
      }
    }
    for (std::size_t k = start; k < end; ++k) piece += tokens[k].bytes;
    for (auto it = stack.rbegin(); it != stack.rend(); ++it) {
      piece += "</";
      piece += (*it)->name;
      piece += ">";
    }
    if (!only_blank(piece)) pieces.push_back(std::move(piece));
    open = std::move(stack);
    start = end;
  }
  return pieces;
}

}  // namespace tavrel::channels::telegram
