#pragma once

// HTTP exchanges in a helper process, for the gateway's resource downloads. The HTTP client is
// in-process and maps nothing new (Beast and the OpenSSL the program links), so the helper is not
// about libraries any more: it keeps what a long download churns through (TLS records, the
// decoder, the heap those grow) in a short-lived child whose memory goes back to the system when it
// exits, instead of in the long-lived gateway, whose freed heap glibc keeps. A download costs a
// fork and exec beside minutes of transfer; a gateway on a machine without a connection fails its
// downloads at once either way.
//
// The child reads the request from its standard input and writes frames to its standard output;
// its log lines go to the standard error it shares with us. Each frame is a tag byte, a 4-byte
// little-endian length and that many bytes (at most kHelperFrameBytes):
//   'D' body bytes, in order;
//   'P' progress, "received total" in decimal (total -1 when unknown);
//   'B' bytes of the error answer an http_status failure carries;
//   'R' the end: the response as JSON {"status", "headers", "url"};
//   'E' the end: a failure as JSON {"kind", "message", "status"}.

#include <cstdint>

#include "tavrel/net/http_client.hpp"

namespace tavrel::net {

inline constexpr uint32_t kHelperFrameBytes = 64 * 1024;

// HttpClient::request_blocking, run in the helper: same request fields, response and errors. The
// sink and progress callbacks run on the calling thread as the frames arrive; a stop request kills
// the helper within about 0.1 s (HttpErrorKind::cancelled), as does a sink that refuses more
// (`other`). A helper that cannot be started, or ends without an answer, fails as `other`.
HttpResponse request_blocking_in_helper(HttpRequest req);

// The helper's side (`tavrel-core http-helper`): serves one request from standard input. Returns
// the exit status.
int serve_http_helper();

}  // namespace tavrel::net
