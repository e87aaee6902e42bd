/*
 * Reads requests from one connection in a loop until an upgrade passes the policy, then hands that
 * request back unanswered for the caller to complete the handshake. Plain requests are answered in
 * place and the loop reads again from the same stream and buffer; other outcomes end in nullopt.
 * The context holds references, so what they name must outlive the coroutine, and the closing flag
 * is looked at after a failed read so that a shutdown begun meanwhile is seen.
 */
#include "tavrel/net/websocket_prelude.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket/rfc6455.hpp>

#include "tavrel/core/log.hpp"
#include "tavrel/core/task.hpp"

namespace tavrel::net {

using asio::use_awaitable;
using tcp = asio::ip::tcp;
namespace websocket = beast::websocket;

namespace {

// Ends the connection whatever becomes of the answer: as_tuple turns a failed write into a
// discarded value instead of an exception, so the shutdown and close below still run.
awaitable<void> refuse(beast::tcp_stream& stream, unsigned version) {
  http::response<http::string_body> refusal{http::status::forbidden, version};
  refusal.set(http::field::content_type, "text/plain");
  refusal.keep_alive(false);
  refusal.body() = "Forbidden\n";
  // Derives Content-Length from the body, so it has to follow the assignment above.
  refusal.prepare_payload();
  // Replaces the longer deadline left from reading: a refused peer that does not take its answer
  // holds the socket for five seconds at most.
  stream.expires_after(std::chrono::seconds(5));
  co_await http::async_write(stream, refusal, asio::as_tuple(use_awaitable));
  beast::error_code ignored;
  stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
  stream.close();
}

http::response<http::string_body> answer_page(const WsServerOptions& options, const http::request<http::string_body>& request) {
  PageRequest page;
  page.method = std::string(request.method_string());
  page.target = std::string(request.target());
  // A field sent twice gives two entries, so the handler sees repeats as they came.
  for (const auto& field : request) page.headers.emplace_back(field.name_string(), field.value());
  std::optional<PageResponse> answer;
  try {
    // A std::exception from the handler becomes a 500 whose cause goes to the log only, not to the
    // client.
    answer = options.page_handler(page);
  } catch (const std::exception& e) {
    log::error("Page handler failed for {}: {}", log_safe(page.target), e.what());
    answer = PageResponse{500, "text/plain; charset=utf-8", {}, "Internal Server Error\n"};
  }
  if (!answer) answer = PageResponse{404, "text/plain; charset=utf-8", {}, "Not Found\n"};
  http::response<http::string_body> reply{static_cast<http::status>(answer->status), request.version()};
  reply.set(http::field::server, "tavrel");
  if (!answer->content_type.empty()) reply.set(http::field::content_type, answer->content_type);
  // insert adds where set would replace, so a handler can send the same header name twice, such as
  // two cookies.
  for (const auto& [name, value] : answer->headers) reply.insert(name, value);
  // Taken before the body is moved out and set for HEAD as well: a 1200-byte page answers HEAD
  // with a length of 1200 and no body.
  reply.content_length(answer->body.size());
  if (request.method() != http::verb::head) reply.body() = std::move(answer->body);
  return reply;
}

}  // namespace

awaitable<std::optional<http::request<http::string_body>>> read_upgrade_request(beast::tcp_stream& stream,
                                                                                PreludeContext context) {
  const auto& policy = context.policy;
  const auto& options = context.options;
  auto& refusals = context.refusals;
  const std::string& remote = context.remote;
  // Outlives the single request because a read may take in bytes of the next one, which the
  // following round then parses.
  beast::flat_buffer buffer;
  for (int served = 0;; ++served) {
    stream.expires_after(std::chrono::seconds(30));
    // A parser handles one message, so each round needs a new one; the limits are set before
    // reading starts.
    http::request_parser<http::string_body> parser;
    parser.header_limit(16 * 1024);
    parser.body_limit(64 * 1024);
    auto [rec, read_bytes] = co_await http::async_read(stream, buffer, parser, asio::as_tuple(use_awaitable));
    if (rec) {
      // Cancellation shows up as a read error too; it must unwind the task before the error is
      // taken for a bad request and answered.
      co_await throw_if_cancelled();
      if (context.closing || rec == http::error::end_of_stream || rec == asio::error::eof ||
          rec == beast::error::timeout || rec == asio::error::connection_reset) {
        // Later rounds end quietly, since a client leaving after its pages were served is no
        // failed handshake.
        if (served == 0) log::debug("WebSocket handshake failed: {}", rec.message());
        co_return std::nullopt;
      }
      // A request the parser refuses (control bytes in a header, oversized headers) is refused like
      // any other that is not allowed.
      if (context.refused.empty()) {
        if (auto held = refusals.admit())
          log::warning("Refused malformed WebSocket upgrade ({}): {}{}", remote, rec.message(),
                       LogLimiter::note(*held));
      }
      // No parsed request supplies a version here; 11 is how Beast writes HTTP/1.1.
      co_await refuse(stream, 11);
      co_return std::nullopt;
    }
    http::request<http::string_body> request = parser.release();
    if (!context.refused.empty()) {
      co_await refuse(stream, request.version());
      co_return std::nullopt;
    }
    // Every value is collected, not just the first, so the policy judges repeated headers too. The
    // views point into request and are valid only while it is unchanged.
    std::vector<std::string_view> origins, hosts;
    for (auto [it, end] = request.equal_range(http::field::origin); it != end; ++it) origins.push_back(it->value());
    for (auto [it, end] = request.equal_range(http::field::host); it != end; ++it) hosts.push_back(it->value());
    if (websocket::is_upgrade(request)) {
      const UpgradeVerdict verdict = judge_upgrade(policy, origins, hosts);
      if (verdict.accepted()) co_return request;
      if (auto held = refusals.admit())
        log::warning("Refused WebSocket upgrade {} ({}){}", verdict.reason, remote, LogLimiter::note(*held));
      co_await refuse(stream, request.version());
      co_return std::nullopt;
    }
    // A plain request: only the Host matters (a page of another site may link to ours, but a name
    // it controls pointed at this machine must not read our answers).
    const std::vector<std::string_view> no_origin;
    const UpgradeVerdict verdict = judge_upgrade(policy, no_origin, hosts);
    if (!options.page_handler || !verdict.accepted()) {
      // With no page handler every plain request is refused, whatever the verdict, so only
      // refusals made by the verdict are logged.
      if (options.page_handler) {
        if (auto held = refusals.admit())
          log::warning("Refused HTTP request {} ({}){}", verdict.reason, remote, LogLimiter::note(*held));
      }
      co_await refuse(stream, request.version());
      co_return std::nullopt;
    }
    auto reply = answer_page(options, request);
    // Bounded reuse: a client may fetch a page's files over one connection, not hold it forever.
    reply.keep_alive(request.keep_alive() && served + 1 < 100);
    const bool keep = reply.keep_alive();
    // Gives the write its own 30 seconds, not what the read and the handler left over.
    stream.expires_after(std::chrono::seconds(30));
    auto [wec, written] = co_await http::async_write(stream, reply, asio::as_tuple(use_awaitable));
    if (wec || !keep) {
      co_await throw_if_cancelled();
      beast::error_code ignored;
      stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
      stream.close();
      co_return std::nullopt;
    }
  }
}

}  // namespace tavrel::net
