#pragma once

// Turning the bytes of a web page or a mail part into UTF-8. Pages name their encoding in the
// Content-Type header or in a <meta> element; GBK/GB18030 and Big5 pages are as common for our users as
// UTF-8 ones, and a page that lies about its encoding must still come out as valid UTF-8.

#include <optional>
#include <string>
#include <string_view>

namespace tavrel::html {

// The "charset" parameter of a Content-Type value ("text/html; charset=GBK" -> "GBK"), quotes removed.
std::optional<std::string> charset_from_content_type(std::string_view content_type);

// The encoding a document declares in its first 4096 bytes: <meta charset="..."> or
// <meta http-equiv="Content-Type" content="...; charset=...">.
std::optional<std::string> sniff_meta_charset(std::string_view document);

// `bytes` decoded from `charset` to UTF-8. Sequences that are invalid in that encoding become U+FFFD
// each; an unknown encoding name is read as UTF-8. A byte-order mark at the start decides over the
// name, as browsers do, and is dropped. Common aliases browsers accept are mapped to what iconv knows
// (GB2312 and GBK are read as their superset GB18030, ISO-8859-1 as windows-1252).
std::string to_utf8(std::string_view bytes, std::string_view charset);

// The encoding a page's body is in: the header's charset, else the page's meta charset, else UTF-8.
std::string document_charset(std::string_view content_type, std::string_view document);

}  // namespace tavrel::html
