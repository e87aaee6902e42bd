// Building the system prompt and message list: a workspace with identity files, memory and 20
// skills, and a 200-message history.

#include <benchmark/benchmark.h>

#include <cstdlib>

#include "tavrel/agent/context.hpp"
#include "tavrel/core/fs.hpp"

#include "bench_home.hpp"

using namespace tavrel;
namespace stdfs = std::filesystem;

namespace {

// The files the prompt is built from. Member order matters: root is initialised from home.path, so
// home must stay above it, and the directory lasts as long as this object.
struct Workspace {
  bench::BenchHome home;
  stdfs::path root = home.path;
  Workspace() {
    auto ws = root / "ws";
    stdfs::create_directories(ws / "memory");
    fs::write_file_atomic(ws / "IDENTITY.md", "# IDENTITY.md\n\n- Name: Ada\n- Vibe: calm\n");
    fs::write_file_atomic(ws / "USER.md", std::string(1500, 'u'));
    fs::write_file_atomic(ws / "memory" / "MEMORY.md", std::string(3000, 'm'));
    // Each skill has a short front matter with its name and description, then a 2,000-byte body.
    for (int i = 0; i < 20; ++i) {
      auto dir = ws / "skills" / ("skill-" + std::to_string(i));
      stdfs::create_directories(dir);
      fs::write_file_atomic(dir / "SKILL.md", "---\nname: skill-" + std::to_string(i) +
                                                  "\ndescription: Does useful thing number " + std::to_string(i) +
                                                  "\n---\n" + std::string(2000, 's'));
    }
  }
};

void BM_BuildMessages200(benchmark::State& state) {
  Workspace w;
  // The directory "no-builtin" is never created, so the skills come from the workspace alone.
  agent::ContextBuilder builder(w.root / "ws", w.root / "no-builtin");
  json::Json history = json::Json::array();
  for (int i = 0; i < 200; ++i) {
    // Even numbers are the user and odd ones the assistant, so message 199 is an answer and the
    // current message follows it as the next question.
    history.push_back(json::Json{{"role", i % 2 ? "assistant" : "user"},
                                 {"content", "message number " + std::to_string(i) + std::string(200, 'x')}});
  }
  agent::ContextBuilder::BuildArgs args;
  args.history = history;
  args.current_message = "what's next?";
  args.channel = "main";
  args.chat_id = "desktop";
  // The arguments are filled once above; each iteration times build_messages and the release of
  // its result.
  for (auto _ : state) {
    json::Json messages = builder.build_messages(args);
    benchmark::DoNotOptimize(messages);
  }
}
BENCHMARK(BM_BuildMessages200)->Unit(benchmark::kMicrosecond);

}  // namespace
