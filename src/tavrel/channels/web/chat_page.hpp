#pragma once

// The browser chat page: a few static files (web/ in the source tree) compiled into the program, so
// an installed gateway needs no data files beside it. Served on the desktop channel's port.

#include <optional>
#include <span>
#include <string_view>

#include "tavrel/net/websocket_server.hpp"

namespace tavrel::channels::web {

struct PageFile {
  std::string_view path;  // "/index.html", "/app.js", ...
  std::string_view body;
};

// The embedded files (generated at build time from web/).
std::span<const PageFile> chat_page_files();

// The response type of a page file by its extension.
std::string_view page_content_type(std::string_view path);

// Answers one plain HTTP request: GET or HEAD of an embedded file ("/" is the chat page), 404 for
// any other path, 405 for any other method. Every answer carries the page's security headers.
std::optional<net::PageResponse> serve_chat_page(const net::PageRequest& request);

}  // namespace tavrel::channels::web
