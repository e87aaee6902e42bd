#pragma once

// HTTP exchanges in a helper process. libcurl and the TLS, Kerberos, LDAP and SSH libraries behind
// it take about 8 MB once loaded, and a loaded library stays for the life of the process (OpenSSL
// cannot be unloaded). A long-lived process that only needs HTTP now and then (the gateway's
// resource downloads at start, which on a machine without a connection fail at once) runs those
// exchanges in `tavrel-core http-helper`, a child started beside this program, and so never maps
// libcurl for them.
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
