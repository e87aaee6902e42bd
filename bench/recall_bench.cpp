// Speed of "recall" over years of chats: 200 MB of archive files (four conversations, 50 days each,
// compression blocks written ASCII-escaped and size-limit records written as UTF-8, with tool
// results between the messages) searched for two rare keywords, so every file is read to its end.
// Beside it, `grep -F -c` over the same files in the same run, case-sensitive and with -i, as the
// floor a plain byte search sets (grep does not decode the escapes, so its counts differ).
//
//   build/tavrel_bench --benchmark_filter=Recall

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>

#include "tavrel/agent/tools/recall.hpp"
#include "tavrel/core/json.hpp"
#include "tavrel/core/worker_pool.hpp"

#include "bench_home.hpp"

using namespace tavrel;
using json::Json;
namespace stdfs = std::filesystem;

namespace {

constexpr size_t kTargetBytes = 200u << 20;
constexpr int kSessions = 4;
constexpr int kDays = 50;

const char* const kPhrases[] = {
    "请帮我看看这个文件里的配置是否正确", "The settings file defines the port, the host and three feature flags",
    "我们明天下午三点在会议室讨论项目进度", "Please summarise the attached report in five bullet points",
    "这个函数的时间复杂度是多少？能不能优化一下", "Sure — here is a shorter version of the e-mail to the landlord",
    "天气预报说周末会下雨，记得带伞", "I booked the train to Hangzhou for Saturday morning, seat 12F",
    "把这段 Python 代码改成异步的版本", "The build failed because the linker could not find libfoo.so",
};

Json record(const std::string& role, std::string content, int day, int n) {
  Json m = Json::object();
  m["role"] = role;
  m["content"] = std::move(content);
  char ts[40];
  std::snprintf(ts, sizeof ts, "2025-%02d-%02dT%02d:%02d:00.123456", 1 + day / 28, 1 + day % 28, 8 + n % 12, n % 60);
  m["timestamp"] = ts;
  return m;
}

// The corpus, made once per process and removed at exit.
struct Corpus {
  bench::BenchHome home;
  stdfs::path sessions;
  size_t bytes = 0;
  size_t files = 0;

  Corpus() {
    sessions = home.path / ".tavrel" / "sessions";
    std::mt19937 rng(7);
    json::DumpOptions utf8;
    utf8.ensure_ascii = false;
    const size_t per_file = kTargetBytes / (kSessions * kDays);
    int planted = 0;
    for (int s = 0; s < kSessions; ++s) {
      for (int d = 0; d < kDays; ++d) {
        char name[32];
        std::snprintf(name, sizeof name, "2025-%02d-%02d.jsonl", 1 + d / 28, 1 + d % 28);
        const stdfs::path dir = sessions / "history" / ("main_chat" + std::to_string(s));
        stdfs::create_directories(dir);
        std::ofstream out(dir / name, std::ios::binary);
        const bool escaped = d % 2 == 0;  // compression blocks, else size-limit records
        std::string file;
        if (escaped) file += R"({"_type": "day_metadata", "date": "2025-01-01", "keywords": ["配置", "会议"], "message_count": 0})" "\n";
        int n = 0;
        while (file.size() < per_file) {
          std::string content;
          const int parts = 1 + static_cast<int>(rng() % 12);
          for (int p = 0; p < parts; ++p) {
            content += kPhrases[rng() % std::size(kPhrases)];
            content += p % 3 == 2 ? "\n" : "；";
          }
          // A few needles: well under the 200 matches that end a search early.
          if (++planted % 5000 == 0) content += planted % 10000 == 0 ? " 量子纠缠实验" : " Kubernetes cluster";
          const bool user = n % 3 == 0;
          const Json msg = record(user ? "user" : "assistant", content, d, n);
          file += escaped ? json::dumps(msg) : json::dumps(msg, utf8);
          file += '\n';
          if (n % 3 == 1) {
            Json tool = record("tool", std::string(300, 'x'), d, n);
            tool["tool_call_id"] = "call_" + std::to_string(n);
            tool["name"] = "read_file";
            file += json::dumps(tool);
            file += '\n';
          }
          ++n;
        }
        out << file;
        bytes += file.size();
        ++files;
      }
    }
  }
};

Corpus& corpus() {
  static Corpus c;
  return c;
}

void BM_RecallTwoKeywords200MB(benchmark::State& state) {
  Corpus& c = corpus();
  WorkerPool pool(4);  // as the gateway has
  WorkerPool::Install install(pool);
  agent::tools::RecallTool tool(c.sessions);
  const Json args = json::parse(R"({"keywords": ["量子纠缠", "kubernetes"]})");
  size_t length = 0;
  const agent::tools::TurnContext no_turn;
  for (auto _ : state) {
    const std::string out = run_sync(tool.execute(args, no_turn));
    length = out.size();
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * c.bytes));
  state.counters["files"] = static_cast<double>(c.files);
  state.counters["MB"] = static_cast<double>(c.bytes) / (1 << 20);
  state.counters["answer_bytes"] = static_cast<double>(length);
  pool.shutdown(std::chrono::steady_clock::now() + std::chrono::seconds(2));
}
BENCHMARK(BM_RecallTwoKeywords200MB)->Unit(benchmark::kMillisecond)->UseRealTime();

// The same search on one thread, file after file: the scanner's own speed.
void BM_RecallScanOneThread200MB(benchmark::State& state) {
  Corpus& c = corpus();
  agent::tools::RecallQuery q;
  q.keywords = {"量子纠缠", "kubernetes"};
  std::vector<stdfs::path> files;
  for (const auto& e : stdfs::recursive_directory_iterator(c.sessions / "history"))
    if (e.is_regular_file()) files.push_back(e.path());
  size_t matches = 0;
  for (auto _ : state) {
    matches = 0;
    for (const auto& f : files) matches += agent::tools::search_recall_file(f, q, std::stop_token{}).matches;
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * c.bytes));
  state.counters["matches"] = static_cast<double>(matches);
}
BENCHMARK(BM_RecallScanOneThread200MB)->Unit(benchmark::kMillisecond)->UseRealTime();

void grep_run(benchmark::State& state, const char* flags) {
  Corpus& c = corpus();
  const std::string cmd = std::string("grep ") + flags + " -r -e '量子纠缠' -e 'Kubernetes' '" +
                          (c.sessions / "history").string() + "' > /dev/null";
  for (auto _ : state) {
    if (std::system(cmd.c_str()) == -1) state.SkipWithError("grep did not run");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * c.bytes));
}

void BM_GrepFixedCount200MB(benchmark::State& state) { grep_run(state, "-F -c"); }
BENCHMARK(BM_GrepFixedCount200MB)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_GrepFixedCountIgnoreCase200MB(benchmark::State& state) { grep_run(state, "-F -c -i"); }
BENCHMARK(BM_GrepFixedCountIgnoreCase200MB)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
