/*
 * Works out which encoding a page is in and converts its bytes to UTF-8. Both label readers, for
 * the header and for the markup, lower-case their input and share one parser, so the labels they
 * find come out in lower case. Decoding maps the label to an iconv name, lets a byte-order mark
 * override it, and then either cleans the bytes as UTF-8 or runs them through iconv. Nothing is
 * reported as an error: a bad sequence turns into a replacement character and an unusable name
 * falls back to UTF-8.
 */
#include "tavrel/html/charset.hpp"

#include <iconv.h>

#include <cerrno>

#include "tavrel/core/text.hpp"

namespace tavrel::html {
namespace {


bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }

std::string_view trim(std::string_view s) {
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return s;
}

// The value after "charset=" in `s` (already lower-cased), up to a quote, ';', space or '>'.
std::optional<std::string> charset_after(std::string_view s) {
  const size_t at = s.find("charset");
  if (at == std::string_view::npos) return std::nullopt;
  size_t i = at + 7;
  while (i < s.size() && is_space(s[i])) ++i;
  if (i >= s.size() || s[i] != '=') return std::nullopt;
  ++i;
  while (i < s.size() && is_space(s[i])) ++i;
  // Either quote also ends the value below, so `charset="gbk"` gives gbk; stopping at '/' makes
  // `<meta charset=gbk/>` give the same.
  if (i < s.size() && (s[i] == '"' || s[i] == '\'')) ++i;
  size_t end = i;
  while (end < s.size() && s[end] != '"' && s[end] != '\'' && s[end] != ';' && s[end] != '>' && s[end] != '/' &&
         !is_space(s[end]))
    ++end;
  // An empty value counts as no declaration, which lets the caller go on to its next source.
  if (end == i) return std::nullopt;
  return std::string(s.substr(i, end - i));
}

// What iconv should be asked for, given a label as pages write it.
std::string iconv_name(std::string label) {
  label = text::lower_ascii(trim(label));
  if (label == "gb2312" || label == "gbk" || label == "gb_2312-80" || label == "x-gbk" || label == "gb18030" ||
      label == "chinese" || label == "csgb2312" || label == "iso-ir-58")
    return "GB18030";
  if (label == "big5" || label == "big5-hkscs" || label == "x-x-big5" || label == "cn-big5") return "BIG5-HKSCS";
  // Browsers read every Latin-1 label as windows-1252.
  if (label == "iso-8859-1" || label == "latin1" || label == "iso8859-1" || label == "us-ascii" || label == "ascii" ||
      label == "l1" || label == "cp819")
    return "WINDOWS-1252";
  if (label == "shift_jis" || label == "sjis" || label == "x-sjis" || label == "ms_kanji" || label == "windows-31j")
    return "CP932";
  if (label == "euc-kr" || label == "ks_c_5601-1987" || label == "korean") return "CP949";
  // Unlisted labels pass through in lower case; iconv_open decides whether they exist.
  return label;
}

bool is_utf8_name(std::string_view name) { return name == "utf-8" || name == "utf8" || name == "unicode-1-1-utf-8"; }

std::string decode_with(iconv_t cd, std::string_view bytes) {
  std::string out;
  // Two-byte Chinese characters mostly become three bytes in UTF-8, so 1000 bytes of them need
  // about 1500.
  out.reserve(bytes.size() + bytes.size() / 2);
  char buffer[16384];
  char* in = const_cast<char*>(bytes.data());
  size_t in_left = bytes.size();
  while (true) {
    char* dst = buffer;
    size_t dst_left = sizeof buffer;
    const size_t rc = iconv(cd, in_left ? &in : nullptr, in_left ? &in_left : nullptr, &dst, &dst_left);
    // Must come before the result is checked: iconv may have written good output before it stopped
    // on an error.
    out.append(buffer, dst - buffer);
    if (rc != static_cast<size_t>(-1)) {
      if (in_left == 0) break;
      continue;
    }
    // Only the buffer was full; `in` has already moved past what was converted, so the next turn
    // resumes there.
    if (errno == E2BIG) continue;
    // An invalid or cut-off sequence: one replacement character for its first byte, then go on.
    text::append_utf8(out, text::kReplacementChar);
    if (errno == EINVAL) break;  // incomplete sequence at the very end
    // iconv leaves `in` at the start of the bad sequence. Skipping one byte guarantees progress
    // and retries the rest, and the call below returns a stateful decoder to its initial state.
    ++in;
    --in_left;
    iconv(cd, nullptr, nullptr, nullptr, nullptr);
    if (in_left == 0) break;
  }
  return out;
}

}  // namespace

std::optional<std::string> charset_from_content_type(std::string_view content_type) {
  const std::string lowered = text::lower_ascii(content_type);
  // Only the parameters, never a media type that happens to contain the word.
  const size_t semi = lowered.find(';');
  if (semi == std::string::npos) return std::nullopt;
  return charset_after(std::string_view(lowered).substr(semi));
}

std::optional<std::string> sniff_meta_charset(std::string_view document) {
  const std::string head = text::lower_ascii(document.substr(0, 4096));
  size_t pos = 0;
  while ((pos = head.find("<meta", pos)) != std::string::npos) {
    const size_t end = head.find('>', pos);
    // A tag cut off by the 4096-byte limit is still searched, up to the end of `head`.
    const std::string_view tag = std::string_view(head).substr(pos, end == std::string::npos ? end : end - pos + 1);
    if (auto found = charset_after(tag)) return found;
    if (end == std::string::npos) break;
    pos = end;
  }
  return std::nullopt;
}

std::string to_utf8(std::string_view bytes, std::string_view charset) {
  std::string name = iconv_name(std::string(charset));
  if (bytes.starts_with("\xEF\xBB\xBF")) {
    bytes.remove_prefix(3);
    name = "utf-8";
  } else if (bytes.starts_with("\xFF\xFE")) {
    bytes.remove_prefix(2);
    name = "UTF-16LE";
  } else if (bytes.starts_with("\xFE\xFF")) {
    bytes.remove_prefix(2);
    name = "UTF-16BE";
  }
  if (name.empty() || is_utf8_name(name)) return text::sanitize_utf8(bytes);
  // Any byte-order mark was handled above, so the byte order is unknown here and little-endian is
  // assumed.
  if (name == "utf-16") name = "UTF-16LE";
  iconv_t cd = iconv_open("UTF-8", name.c_str());
  if (cd == reinterpret_cast<iconv_t>(-1)) return text::sanitize_utf8(bytes);
  std::string out = decode_with(cd, bytes);
  iconv_close(cd);
  return out;
}

std::string document_charset(std::string_view content_type, std::string_view document) {
  if (auto declared = charset_from_content_type(content_type)) return *declared;
  // A page cannot be UTF-16 if its own markup could be read as ASCII to find the label.
  if (auto meta = sniff_meta_charset(document)) return meta->starts_with("utf-16") ? "utf-8" : *meta;
  return "utf-8";
}

}  // namespace tavrel::html
