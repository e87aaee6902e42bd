// Speed of the session store's hot paths: loading and saving a 200-message live file, the model's
// history view, and a compression's own work (split, archive, keyword index) with an instant model.

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <optional>

#include "tavrel/core/log.hpp"
#include "tavrel/core/time.hpp"
#include "tavrel/providers/base.hpp"
#include "tavrel/session/day.hpp"
#include "tavrel/session/manager.hpp"

#include "bench_home.hpp"

using namespace tavrel;
using namespace tavrel::session;
using json::Json;
namespace stdfs = std::filesystem;

namespace {

// Works on the local calendar date, not UTC. Going through sys_days makes the day arithmetic cross
// month and year ends correctly: -3 on the 2nd of a month gives a day of the month before.
std::string day_offset(int days) {
  return format_day(Day(std::chrono::sys_days(local_today()) + std::chrono::days(days)));
}

// A turn as the agent loop stores it: the user's question, a tool call with its (shortened) result,
// and the answer.
void add_turn(std::vector<Json>& out, int n, const std::string& day) {
  // The four messages of a turn share one timestamp. The minute is padded to two digits and wraps
  // after an hour: n = 7 gives T10:07, and n = 60 gives T10:00 again.
  const std::string ts = day + "T10:" + (n % 60 < 10 ? "0" : "") + std::to_string(n % 60) + ":00.123456";
  Json user = Json::object();
  user["role"] = "user";
  user["content"] = "请帮我看看这个文件里的配置是否正确，第" + std::to_string(n) + "次 please check the config file";
  user["timestamp"] = ts;
  Json call = Json::object();
  call["role"] = "assistant";
  call["content"] = "";
  call["timestamp"] = ts;
  Json fn = Json::object();
  fn["name"] = "read_file";
  fn["arguments"] = "{\"path\": \"/home/user/project/config/settings-" + std::to_string(n) + ".json\"}";
  Json tc = Json::object();
  tc["id"] = "call_" + std::to_string(n);
  tc["type"] = "function";
  tc["function"] = fn;
  call["tool_calls"] = Json::array({tc});
  Json result = Json::object();
  result["role"] = "tool";
  result["content"] = std::string(100, 'x') + "...";
  result["timestamp"] = ts;
  result["tool_call_id"] = "call_" + std::to_string(n);
  result["name"] = "read_file";
  Json answer = Json::object();
  answer["role"] = "assistant";
  answer["content"] = "配置看起来没有问题。The settings file defines the port, the host and three feature flags; "
                      "all of them have sensible values, and the JSON is well formed.";
  answer["timestamp"] = ts;
  out.insert(out.end(), {user, call, result, answer});
}

// Splits the messages over two days, so that a compression has an older day to separate from
// today. For count 200 the test is n * 4 < 100, so turns 0 to 24 (100 messages) are dated three
// days ago and the other 25 turns today. For 300 the limit is 150, which puts 38 turns (152
// messages) on the old day and 37 on today.
std::vector<Json> conversation(size_t count) {
  std::vector<Json> out;
  // Whole turns are added until count is reached, so the list can overshoot by up to three
  // messages; the resize below cuts it back. Counts of 200 and 300 are multiples of four and lose
  // nothing.
  for (int n = 0; out.size() < count; ++n) add_turn(out, n, day_offset(n * 4 < static_cast<int>(count) / 2 ? -3 : 0));
  out.resize(count);
  return out;
}

// Returns the same session object it saved, so a caller can go on saving it or drop it and read
// the stored copy.
std::shared_ptr<Session> saved_session(SessionManager& manager, const std::string& key, size_t count) {
  auto s = std::make_shared<Session>(key);
  s->append_messages(conversation(count));
  manager.save(s);
  return s;
}

// Gives the same text to every request, whatever the prompt, without waiting on anything, so the
// model adds next to nothing to a timed run.
class ScriptedInstant : public providers::LLMProvider {
 public:
  awaitable<providers::LLMResponse> chat(Json, providers::ChatOptions) override {
    providers::LLMResponse r;
    r.content = answer;
    co_return r;
  }
  std::string get_default_model() const override { return "instant"; }
  // Set this before the first chat call; until then the reply is empty.
  std::string answer;
};

}  // namespace

static void BM_SessionLoad200(benchmark::State& state) {
  bench::BenchHome home;
  {
    // The writer lives only in this block. Each timed round then builds its own manager, which
    // cannot hand back a session that an earlier one still held in memory.
    SessionManager writer(home.path);
    saved_session(writer, "bench:load", 200);
  }
  for (auto _ : state) {
    auto manager = std::make_unique<SessionManager>(home.path);
    auto s = manager->get_or_create("bench:load");
    benchmark::DoNotOptimize(s->messages.size());
    state.PauseTiming();  // freeing the session is not part of loading it
    s.reset();
    manager.reset();
    state.ResumeTiming();
  }
  // The colon of the session key appears as an underscore in the file name.
  state.counters["file_bytes"] = static_cast<double>(stdfs::file_size(home.path / ".tavrel/sessions/bench_load.jsonl"));
}
BENCHMARK(BM_SessionLoad200)->Unit(benchmark::kMicrosecond);

static void BM_SessionSave200(benchmark::State& state) {
  bench::BenchHome home;
  SessionManager manager(home.path);
  // The first save happens here, outside the timing; the loop then saves the same 200 messages
  // under the same key.
  auto s = saved_session(manager, "bench:save", 200);
  for (auto _ : state) manager.save(s);
}
BENCHMARK(BM_SessionSave200)->Unit(benchmark::kMicrosecond);

static void BM_SessionGetHistory200(benchmark::State& state) {
  // Built in memory with no manager, so no file access enters the figure.
  Session s("bench:history");
  s.append_messages(conversation(200));
  for (auto _ : state) benchmark::DoNotOptimize(s.get_history());
}
BENCHMARK(BM_SessionGetHistory200)->Unit(benchmark::kMicrosecond);

static void BM_SessionCompressionOwnWork300(benchmark::State& state) {
  bench::BenchHome home;
  const auto messages = conversation(300);
  ScriptedInstant provider;
  // The keyword days must be the two that conversation() uses, hence the same offsets, -3 and 0.
  provider.answer = "{\"today_summary\": \"今天检查了配置文件。\", \"keywords\": {\"" + day_offset(-3) +
                    "\": [\"配置\", \"settings\", \"port\", \"host\"], \"" + day_offset(0) + "\": [\"配置\"]}}";
  const stdfs::path workspace = home.path / "ws";
  int round = 0;
  for (auto _ : state) {
    state.PauseTiming();
    // A fresh session key each round, so the archive files do not grow from round to round.
    auto s = std::make_shared<Session>("bench:compress" + std::to_string(round++));
    // The prepared list is const and is given to a new session each time, so every round
    // compresses the same 300 messages.
    s->append_messages(messages);
    state.ResumeTiming();
    run_sync(s->compress_session(workspace, &provider));
    benchmark::DoNotOptimize(s->messages.size());
  }
}
BENCHMARK(BM_SessionCompressionOwnWork300)->Unit(benchmark::kMicrosecond);
