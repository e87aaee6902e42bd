/*
 * Runs a blocking HTTP exchange in a child process instead of the caller's own.
 * request_blocking_in_helper spawns the helper, writes one JSON line and the raw body to its
 * standard input and closes that end; serve_http_helper reads to the end, calls HttpClient and
 * answers on standard output in frames of a tag byte, a four-byte length and a payload. Body (D)
 * and progress (P) frames come first, an error body (B) precedes its error (E), and a single R or
 * E ends the exchange. When the caller leaves early, by stop, sink or error, unwinding Helper
 * kills the child.
 */
#include "tavrel/net/http_helper.hpp"

#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <optional>
#include <system_error>

#include <fmt/format.h>

#include "tavrel/core/fs.hpp"
#include "tavrel/core/json.hpp"

extern char** environ;

namespace tavrel::net {

namespace {

using json::Json;

constexpr const char* HELPER_PROGRAM = "tavrel-core";
// The request's first line (everything but its body) and the body itself.
constexpr size_t kMaxRequestLine = size_t{1} << 20;
// Also bounds the error body that the caller collects from B frames.
constexpr size_t kMaxRequestBody = size_t{64} << 20;

// For failures found on this side. An E frame already carries the complete text of what(), so it
// is not passed through here again.
HttpError helper_error(HttpErrorKind kind, std::string_view cause) {
  return HttpError(kind, fmt::format("HTTP {} error: {}", to_string(kind), cause));
}

// The kind `other` is not in the list because it is the fallback: an unknown name still yields a
// valid kind.
HttpErrorKind kind_named(std::string_view name) {
  for (auto kind : {HttpErrorKind::timeout, HttpErrorKind::connect, HttpErrorKind::tls,
                    HttpErrorKind::too_many_redirects, HttpErrorKind::http_status, HttpErrorKind::cancelled,
                    HttpErrorKind::too_large})
    if (name == to_string(kind)) return kind;
  return HttpErrorKind::other;
}

// An array of pairs rather than an object, so that the order and repeated names such as Set-Cookie
// survive the trip.
Json headers_json(const Headers& headers) {
  Json out = Json::array();
  for (const auto& [name, value] : headers) out.push_back(Json::array({name, value}));
  return out;
}

Headers headers_from(const Json& j) {
  Headers out;
  for (const auto& pair : j) out.emplace_back(pair.at(0).get<std::string>(), pair.at(1).get<std::string>());
  return out;
}

// ---- the helper's side --------------------------------------------------------------------------

void write_all(int fd, const char* data, size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) ::_exit(3);  // the caller is gone: nobody wants the rest
    data += n;
    size -= static_cast<size_t>(n);
  }
}

// Splits the payload into frames of at most kHelperFrameBytes, the length written lowest byte
// first: 300 bytes give 2c 01 00 00 after the tag. The do-while makes an empty payload still send
// one frame, of length 0.
void send_frame(char tag, std::string_view payload) {
  do {
    const auto piece = static_cast<uint32_t>(std::min<size_t>(payload.size(), kHelperFrameBytes));
    const std::array<char, 5> head{tag, static_cast<char>(piece & 0xff), static_cast<char>((piece >> 8) & 0xff),
                                   static_cast<char>((piece >> 16) & 0xff), static_cast<char>(piece >> 24)};
    write_all(1, head.data(), head.size());
    write_all(1, payload.data(), piece);
    payload.remove_prefix(piece);
  } while (!payload.empty());
}

// Standard input up to its end, within `limit`; nullopt when it holds more.
std::optional<std::string> read_input(size_t limit) {
  std::string in;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(0, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return in;
    if (in.size() + static_cast<size_t>(n) > limit) return std::nullopt;
    in.append(buf, static_cast<size_t>(n));
  }
}

// ---- the caller's side --------------------------------------------------------------------------

// The helper process: killed and reaped unless it was reaped already.
class Helper {
 public:
  Helper(const std::filesystem::path& program, int child_in, int child_out) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The copies made by dup2 do not inherit close-on-exec, so they outlive the exec although the
    // socket pairs are marked with it. They have to be made before the closefrom action, which
    // closes the originals numbered 3 and up.
    posix_spawn_file_actions_adddup2(&actions, child_in, 0);
    posix_spawn_file_actions_adddup2(&actions, child_out, 1);
    // Nothing else of ours (the gateway's listening socket, its connections) goes with it.
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    const std::string path = program.string();
    char* argv[] = {const_cast<char*>(path.c_str()), const_cast<char*>("http-helper"), nullptr};
    // The helper gets this process's environment, so a setting such as SSL_CERT_FILE applies there
    // as well.
    const int rc = ::posix_spawn(&pid_, path.c_str(), &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) {
      pid_ = -1;
      throw helper_error(HttpErrorKind::other, fmt::format("cannot start {}: {}", path, std::strerror(rc)));
    }
  }
  Helper(const Helper&) = delete;
  Helper& operator=(const Helper&) = delete;
  ~Helper() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      reap();
    }
  }

  int pid() const { return pid_; }

  // The exit status (negative: the signal that ended it).
  int reap() {
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    // Once reaped, the number may be given to another process; -1 keeps the destructor from
    // signalling that one.
    pid_ = -1;
    // An exit with 2 gives 2, a death by SIGKILL gives -9.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
  }

 private:
  pid_t pid_ = -1;
};

// Owns one descriptor. close() may be called early and again by the destructor: fd is -1 by then,
// so a number reused elsewhere is not closed by mistake.
struct Socket {
  int fd = -1;
  ~Socket() { close(); }
  void close() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
};

}  // namespace

int serve_http_helper() {
  // Ends with the thread that started it; one whose caller is already gone has nothing to do.
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  const auto input = read_input(kMaxRequestLine + kMaxRequestBody);
  if (!input) return 2;
  const size_t eol = input->find('\n');
  if (eol == std::string::npos || eol > kMaxRequestLine) return 2;
  HttpRequest req;
  try {
    const Json j = json::parse(std::string_view(*input).substr(0, eol));
    // Must come after the prctl: a caller that ended before it raises no signal any more, but then
    // getppid() names the new parent. With a caller 4200 already gone it returns 1, say, and the
    // helper quits without sending anything.
    if (j.at("parent").get<int64_t>() != ::getppid()) return 2;
    req.method = j.at("method").get<std::string>();
    req.url = j.at("url").get<std::string>();
    req.headers = headers_from(j.at("headers"));
    req.body = input->substr(eol + 1);
    req.timeout = std::chrono::milliseconds(j.at("timeout_ms").get<int64_t>());
    req.connect_timeout = std::chrono::milliseconds(j.at("connect_timeout_ms").get<int64_t>());
    req.stall_timeout = std::chrono::milliseconds(j.at("stall_timeout_ms").get<int64_t>());
    req.max_redirects = j.at("max_redirects").get<int>();
    req.fail_on_http_error = j.at("fail_on_http_error").get<bool>();
    req.max_body_bytes = j.at("max_body_bytes").get<int64_t>();
    if (const Json& range = j.at("range"); !range.is_null()) {
      // [100, null] becomes first = 100 with no last, that is "bytes=100-".
      req.range.emplace(range.at(0).get<int64_t>(), std::nullopt);
      if (!range.at(1).is_null()) req.range->second = range.at(1).get<int64_t>();
    }
  } catch (const std::exception&) {
    return 2;
  }
  // The body always streams back; the caller keeps or bounds it as its request says.
  req.sink = [](std::string_view data) {
    // Never refuses a piece. When the caller has had enough it kills this process, or the write
    // fails and write_all exits.
    send_frame('D', data);
    return true;
  };
  req.progress = [](int64_t received, int64_t total) { send_frame('P', fmt::format("{} {}", received, total)); };
  try {
    const HttpResponse response = HttpClient::instance().request_blocking(std::move(req));
    Json end = Json::object();
    end["status"] = response.status;
    end["headers"] = headers_json(response.headers);
    end["url"] = response.effective_url;
    send_frame('R', json::dumps(end));
  } catch (const HttpError& e) {
    // Has to go before the E frame, since the caller stops reading at E and builds its HttpError
    // from what B has brought so far.
    if (!e.body().empty()) send_frame('B', e.body());
    send_frame('E', json::dumps(Json{{"kind", to_string(e.kind())}, {"message", e.what()}, {"status", e.status()}}));
  } catch (const std::exception& e) {
    send_frame('E', json::dumps(Json{{"kind", "other"}, {"message", e.what()}, {"status", 0}}));
  }
  // A reported failure counts as success here; 2 means that the request was rejected before any
  // frame was sent.
  return 0;
}

HttpResponse request_blocking_in_helper(HttpRequest req) {
  // Checked before anything is created, so a request that is already stopped starts no process.
  if (req.stop.stop_requested()) throw helper_error(HttpErrorKind::cancelled, "the transfer was stopped");
  const auto dir = fs::program_dir();
  if (!dir) throw helper_error(HttpErrorKind::other, "cannot find the HTTP helper: /proc/self/exe is unreadable");

  // Sockets rather than pipes: a helper that is gone makes a write fail here instead of raising
  // SIGPIPE in this process.
  int in_pair[2], out_pair[2];
  // Close-on-exec matters beyond this helper: a child spawned meanwhile by another thread would
  // otherwise hold a copy of to_child, and the helper would not see the end of its input.
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, in_pair) != 0)
    throw helper_error(HttpErrorKind::other, std::string("cannot start the HTTP helper: ") + std::strerror(errno));
  Socket to_child{in_pair[0]}, child_in{in_pair[1]};
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, out_pair) != 0)
    throw helper_error(HttpErrorKind::other, std::string("cannot start the HTTP helper: ") + std::strerror(errno));
  Socket from_child{out_pair[0]}, child_out{out_pair[1]};

  // Declared after the sockets and so destroyed before them: on every throw below, the child is
  // killed and reaped first.
  Helper helper(*dir / HELPER_PROGRAM, child_in.fd, child_out.fd);
  // While a copy of the helper's ends stayed open here, the death of the helper would neither end
  // the read below nor make the send fail.
  child_in.close();
  child_out.close();

  Json head = Json::object();
  head["parent"] = static_cast<int64_t>(::getpid());
  head["method"] = req.method;
  head["url"] = req.url;
  head["headers"] = headers_json(req.headers);
  head["timeout_ms"] = static_cast<int64_t>(req.timeout.count());
  head["connect_timeout_ms"] = static_cast<int64_t>(req.connect_timeout.count());
  head["stall_timeout_ms"] = static_cast<int64_t>(req.stall_timeout.count());
  head["max_redirects"] = req.max_redirects;
  head["fail_on_http_error"] = req.fail_on_http_error;
  head["max_body_bytes"] = req.max_body_bytes;
  head["range"] = req.range ? Json::array({req.range->first, req.range->second ? Json(*req.range->second) : Json()})
                            : Json();
  // The helper splits at the first newline, so the JSON has to stay on one line, while the body
  // may hold newlines of its own.
  std::string request = json::dumps(head) + "\n" + req.body;
  if (request.size() > kMaxRequestLine + kMaxRequestBody)
    throw helper_error(HttpErrorKind::too_large, "the request is too large for the HTTP helper");
  // The helper reads all of its input before it answers, so this cannot wait on us.
  for (std::string_view rest = request; !rest.empty();) {
    const ssize_t n = ::send(to_child.fd, rest.data(), rest.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;  // gone already: told below by the missing answer
    rest.remove_prefix(static_cast<size_t>(n));
  }
  // This is what ends the helper's read_input; without it both sides would wait for each other.
  to_child.close();

  HttpResponse response;
  std::string error_body;
  std::string pending;
  std::vector<char> buf(kHelperFrameBytes + 5);
  for (;;) {
    if (req.stop.stop_requested()) throw helper_error(HttpErrorKind::cancelled, "the transfer was stopped");
    pollfd p{from_child.fd, POLLIN, 0};
    // Wakes at least every 100 ms, so that a stop request is noticed even while the helper is
    // silent.
    const int ready = ::poll(&p, 1, 100);
    if (ready < 0 && errno != EINTR)
      throw helper_error(HttpErrorKind::other, std::string("HTTP helper: ") + std::strerror(errno));
    if (ready <= 0) continue;
    const ssize_t n = ::read(from_child.fd, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    // The end of the stream before an R or E frame. Reaping here supplies the status for the
    // message, e.g. 2 for a rejected request.
    if (n <= 0) {
      const int status = helper.reap();
      throw helper_error(HttpErrorKind::other, fmt::format("the HTTP helper ended without an answer (status {})", status));
    }
    pending.append(buf.data(), static_cast<size_t>(n));
    size_t at = 0;
    while (pending.size() - at >= 5) {
      const auto* h = reinterpret_cast<const unsigned char*>(pending.data() + at);
      // The top byte is widened to unsigned first, because 255 << 24 does not fit an int.
      const uint32_t len = h[1] | (h[2] << 8) | (h[3] << 16) | (uint32_t{h[4]} << 24);
      if (len > kHelperFrameBytes) throw helper_error(HttpErrorKind::other, "the HTTP helper sent a malformed frame");
      // Only part of the frame has arrived; it stays in pending until a later read completes it.
      if (pending.size() - at - 5 < len) break;
      const char tag = pending[at];
      const std::string_view payload(pending.data() + at + 5, len);
      at += 5 + len;
      switch (tag) {
        case 'D':
          if (req.sink) {
            if (!req.sink(payload)) throw helper_error(HttpErrorKind::other, "the body sink stopped the transfer");
          } else {
            // Tested before appending, so the body never grows past the limit: 67108000 bytes held
            // plus 1000 new ones exceed 67108864. A limit of 0 or less means none here.
            if (req.max_body_bytes > 0 && static_cast<int64_t>(response.body.size() + payload.size()) > req.max_body_bytes)
              throw helper_error(HttpErrorKind::too_large,
                                 fmt::format("response body exceeds {} bytes", req.max_body_bytes));
            response.body.append(payload);
          }
          break;
        case 'P':
          if (req.progress) {
            int64_t received = 0, total = -1;
            const auto space = payload.find(' ');
            // "1024 -1" gives received 1024 and an unknown total. Without a space the whole
            // payload is read as received and total stays -1.
            std::from_chars(payload.data(), payload.data() + std::min(space, payload.size()), received);
            if (space != std::string_view::npos)
              std::from_chars(payload.data() + space + 1, payload.data() + payload.size(), total);
            req.progress(received, total);
          }
          break;
        case 'B':
          if (error_body.size() + payload.size() > kMaxRequestBody)
            throw helper_error(HttpErrorKind::other, "the HTTP helper sent a malformed frame");
          error_body.append(payload);
          break;
        case 'R':
        case 'E': {
          // Kept aside and thrown after the try block, whose handler would otherwise catch it,
          // HttpError being a std::exception, and report a malformed answer.
          std::optional<HttpError> failure;
          try {
            const Json end = json::parse(payload);
            if (tag == 'E') {
              failure.emplace(kind_named(end.at("kind").get<std::string>()), end.at("message").get<std::string>(),
                              end.at("status").get<int>(), std::move(error_body));
            } else {
              response.status = end.at("status").get<int>();
              response.headers = headers_from(end.at("headers"));
              response.effective_url = end.at("url").get<std::string>();
            }
          } catch (const std::exception&) {
            throw helper_error(HttpErrorKind::other, "the HTTP helper sent a malformed answer");
          }
          // The helper exits by itself after its last frame, so this waits for a normal end and
          // leaves the destructor nothing to kill.
          helper.reap();
          if (failure) throw std::move(*failure);
          return response;
        }
        default:
          throw helper_error(HttpErrorKind::other, "the HTTP helper sent a malformed frame");
      }
    }
    // Done once per read, after the loop, because the payload views point into pending. What
    // remains is the start of an unfinished frame.
    pending.erase(0, at);
  }
}

}  // namespace tavrel::net
