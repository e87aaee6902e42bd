// What the desktop socket pays to judge a connection from the owner's own client: the owner lookup
// (one netlink round trip) and the search for a process the gateway started that holds the peer's
// socket, with no descendants and with a few dozen (as a gateway with commands, a browser and MCP
// servers running has).
// Goal: the whole judgement of the owner's own client in under 300 µs with 32 descendants.

#include <benchmark/benchmark.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "tavrel/net/peer_credentials.hpp"

namespace {

namespace ip = boost::asio::ip;
using tcp = ip::tcp;

void BM_JudgeOwnersOwnClient(benchmark::State& state) {
  std::vector<pid_t> children;
  for (int64_t i = 0; i < state.range(0); ++i) {
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::pause();
      ::_exit(0);
    }
    children.push_back(pid);
  }
  boost::asio::io_context ctx;
  tcp::acceptor acceptor(ctx, tcp::endpoint(ip::make_address("127.0.0.1"), 0));
  tcp::socket client(ctx), server(ctx);
  client.connect(acceptor.local_endpoint());
  acceptor.accept(server);
  tavrel::net::PeerRules rules;
  rules.owner_uid = ::geteuid();
  for (auto _ : state) {
    const auto owner = tavrel::net::loopback_peer_owner(server.remote_endpoint(), server.local_endpoint());
    const auto verdict = tavrel::net::judge_peer(rules, server.remote_endpoint().address(), owner);
    if (!verdict.accepted) state.SkipWithError(verdict.reason.c_str());
    benchmark::DoNotOptimize(verdict);
  }
  for (pid_t pid : children) ::kill(pid, SIGKILL);
  for (pid_t pid : children) ::waitpid(pid, nullptr, 0);
}
BENCHMARK(BM_JudgeOwnersOwnClient)->Arg(0)->Arg(32)->Unit(benchmark::kMicrosecond);

// The search alone, for comparison with the lookup that came before it.
void BM_OwnerLookupOnly(benchmark::State& state) {
  boost::asio::io_context ctx;
  tcp::acceptor acceptor(ctx, tcp::endpoint(ip::make_address("127.0.0.1"), 0));
  tcp::socket client(ctx), server(ctx);
  client.connect(acceptor.local_endpoint());
  acceptor.accept(server);
  for (auto _ : state)
    benchmark::DoNotOptimize(tavrel::net::loopback_peer_owner(server.remote_endpoint(), server.local_endpoint()));
}
BENCHMARK(BM_OwnerLookupOnly)->Unit(benchmark::kMicrosecond);

}  // namespace
