#include "tavrel/channels/web/chat_page.hpp"

#include <string>

namespace tavrel::channels::web {
namespace {

// Scripts and styles only from the page's own files: nothing inline, nothing from elsewhere, so
// text a model wrote can never run as script. Images may also be data: and blob: URLs, which is
// how pictures travel in the protocol (Base64) and how a picture to upload is previewed.
constexpr std::string_view CSP = "default-src 'self'; img-src 'self' data: blob:; frame-ancestors 'none'";

void secure(net::PageResponse& r) {
  r.headers.emplace_back("Content-Security-Policy", std::string(CSP));
  r.headers.emplace_back("X-Content-Type-Options", "nosniff");
  r.headers.emplace_back("Referrer-Policy", "no-referrer");
  r.headers.emplace_back("Cache-Control", "no-cache");
}

net::PageResponse plain(int status, std::string_view text) {
  net::PageResponse r;
  r.status = status;
  r.content_type = "text/plain; charset=utf-8";
  r.body = std::string(text) + "\n";
  secure(r);
  return r;
}

}  // namespace

std::string_view page_content_type(std::string_view path) {
  static constexpr std::pair<std::string_view, std::string_view> kTypes[] = {
      {".html", "text/html; charset=utf-8"},        {".css", "text/css; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},    {".svg", "image/svg+xml"},
      {".png", "image/png"},                        {".ico", "image/vnd.microsoft.icon"},
      {".json", "application/json"},
  };
  for (const auto& [ext, type] : kTypes)
    if (path.ends_with(ext)) return type;
  return "application/octet-stream";
}

std::optional<net::PageResponse> serve_chat_page(const net::PageRequest& request) {
  if (request.method != "GET" && request.method != "HEAD") {
    net::PageResponse r = plain(405, "Method Not Allowed");
    r.headers.emplace_back("Allow", "GET, HEAD");
    return r;
  }
  std::string_view path = request.target;
  path = path.substr(0, path.find_first_of("?#"));
  if (path == "/") path = "/index.html";
  for (const PageFile& file : chat_page_files()) {
    if (file.path != path) continue;
    net::PageResponse r;
    r.content_type = std::string(page_content_type(file.path));
    r.body = std::string(file.body);
    secure(r);
    return r;
  }
  return plain(404, "Not Found");
}

}  // namespace tavrel::channels::web
