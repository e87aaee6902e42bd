#include "tavrel/channels/web/registration.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "tavrel/channels/web/web_channel.hpp"
#include "tavrel/config/loader.hpp"
#include "tavrel/core/fs.hpp"

namespace tavrel::channels::web {

namespace {

std::string ws_address(const WebConfig& c) { return "ws://" + c.host + ":" + std::to_string(c.port); }
std::string page_address(const WebConfig& c) { return "http://" + c.host + ":" + std::to_string(c.port) + "/"; }

// 0 when `host:port` can be bound now, else the errno of the attempt.
int bind_error(const std::string& host, int64_t port) {
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV | AI_PASSIVE;
  addrinfo* found = nullptr;
  if (::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found) != 0 || !found) return EADDRNOTAVAIL;
  int error = 0;
  const int fd = ::socket(found->ai_family, found->ai_socktype | SOCK_CLOEXEC, found->ai_protocol);
  if (fd < 0) {
    error = errno;
  } else {
    const int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);  // as the server binds
    if (::bind(fd, found->ai_addr, found->ai_addrlen) != 0) error = errno;
    ::close(fd);
  }
  ::freeaddrinfo(found);
  return error;
}

// The process id written in the gateway's lock file while a gateway holds it; 0 when none does.
// A shared lock taken for an instant does not write to the file.
long gateway_holding_lock() {
  const auto path = config::get_data_dir() / "gateway.lock";
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return 0;
  long holder = 0;
  if (::flock(fd, LOCK_SH | LOCK_NB) != 0 && errno == EWOULDBLOCK) {
    char buf[32] = {};
    const ssize_t n = ::pread(fd, buf, sizeof buf - 1, 0);
    holder = n > 0 ? std::strtol(buf, nullptr, 10) : -1;
    if (holder == 0) holder = -1;
  } else {
    ::flock(fd, LOCK_UN);
  }
  ::close(fd);
  return holder;
}

awaitable<CheckResult> check(const config::Config& cfg) {
  const WebConfig& c = cfg.channels.get<WebConfig>();
  const int error = bind_error(c.host, c.port);
  if (error == 0) co_return CheckResult{true, ws_address(c) + " is free", ""};
  if (error == EADDRINUSE) {
    if (const long pid = gateway_holding_lock(); pid != 0)
      co_return CheckResult{true,
                            ws_address(c) + " is served by the running tavrel gateway" +
                                (pid > 0 ? " (pid " + std::to_string(pid) + ")" : std::string()),
                            ""};
    co_return CheckResult{false, ws_address(c) + " is in use by another program",
                          "stop the program that listens on port " + std::to_string(c.port) +
                              ", or set another channels.web.port"};
  }
  co_return CheckResult{false, ws_address(c) + " cannot be listened on: " + std::strerror(error),
                        "set channels.web.host to an address of this machine (127.0.0.1) and channels.web.port to a "
                        "port from 1024 to 65535"};
}

}  // namespace

ChannelRegistration registration() {
  ChannelRegistration row = registration_for<WebConfig>("main", "Main channel (web)");
  row.factory = [](const config::Config& c, bus::MessageBus& bus, session::SessionManager* sessions) {
    return std::unique_ptr<BaseChannel>(std::make_unique<WebChannel>(c.channels.get<WebConfig>(), bus, sessions));
  };
  row.attach = [](BaseChannel& channel, const GatewayServices& services) {
    if (auto* web = dynamic_cast<WebChannel*>(&channel)) web->set_permission_checker(services.permissions);
  };
  row.status = [](const config::Config& cfg) {
    const WebConfig& c = cfg.channels.get<WebConfig>();
    std::string conf = ws_address(c);
    if (c.tts_enabled) conf += ", speech on";
    if (c.chat_page) conf += ", chat page " + page_address(c);
    return StatusRow{"Main (desktop)", c.enabled, true, conf};
  };
  row.summary = [](const config::Config& cfg) {
    const WebConfig& c = cfg.channels.get<WebConfig>();
    std::vector<std::string> lines;
    if (c.chat_page) lines.push_back("Chat page: " + page_address(c));
    return lines;
  };
  row.failure_note = [](const config::Config& cfg) { return " (" + ws_address(cfg.channels.get<WebConfig>()) + ")"; };
  row.check = check;
  return row;
}

}  // namespace tavrel::channels::web
