// Clean-up of a long Markdown reply before it is read aloud (goal: a 20 kB reply in under 2 ms).

#include <benchmark/benchmark.h>

#include <string>

#include "tavrel/speech/tts_manager.hpp"

namespace {

// About 1 kB of the kind of reply the assistant writes: headings, lists, emphasis, links, code,
// a table, emoji, Chinese and English.
std::string section(int n) {
  return "## 第" + std::to_string(n) +
         "部分：安装与配置 🚀\n\n"
         "下面是**重要**的步骤，请按顺序执行 ✅：\n\n"
         "1. 打开终端，运行 `pip install tavrel_client`\n"
         "2. 编辑配置文件 `~/.config/app.json`，把 *timeout* 改为 __30__ 秒\n"
         "3. 参考[官方文档](https://example.com/docs/install_guide)和![架构图](images/arch_v2.png)\n\n"
         "> 提示：价格是 $5，税率 10% → 总价约 $5.5 💡\n\n"
         "```python\nimport os\nprint(os.environ['HOME'])\n```\n\n"
         "- Use the *fast* path when possible - it avoids extra copies\n"
         "- Keep snake_case_names for variables & functions\n"
         "* Remember: a | b | c <=> {x} ~ y @ z #tag ^ 2 + 3 = 5\n\n"
         "| 列 | 值 |\n|---|---|\n| a | 1 |\n\n"
         "---\n\n\n\n"
         "总结：一切正常 🎉🔥⭐ It works well, really well. The end of this section.\n\n";
}

std::string reply_of(std::size_t bytes) {
  std::string s;
  for (int i = 0; s.size() < bytes; ++i) s += section(i);
  return s;
}

void BM_FormatTextForTts(benchmark::State& state) {
  const std::string reply = reply_of(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    auto out = tavrel::speech::format_text_for_tts(reply);
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(reply.size()));
  state.counters["bytes"] = static_cast<double>(reply.size());
}
BENCHMARK(BM_FormatTextForTts)->Arg(20 * 1024)->Arg(2 * 1024)->Unit(benchmark::kMicrosecond);

}  // namespace
