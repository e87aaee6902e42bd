// Reading a streamed answer as it arrives: a 2,000-fragment OpenAI-compatible event stream
// (the shape the fake service and the common servers send) cut into events and assembled.

#include <benchmark/benchmark.h>

#include "tavrel/providers/sse.hpp"

using namespace tavrel;
using namespace tavrel::providers;

namespace {

std::string event_stream(int fragments) {
  std::string body;
  const std::string head =
      R"({"id": "chatcmpl-fake1", "object": "chat.completion.chunk", "created": 1767400000, "model": "tavrel", )"
      R"("system_fingerprint": "fp_fake", "choices": [{"index": 0, "delta": {"content": ")";
  for (int i = 0; i < fragments; ++i)
    body += "data: " + head + "tok " + R"("}, "logprobs": null, "finish_reason": null}], "usage": null})" + "\n\n";
  body += "data: " + std::string(R"({"id": "chatcmpl-fake1", "choices": [{"index": 0, "delta": {}, "finish_reason": "stop"}]})") +
          "\n\ndata: [DONE]\n\n";
  return body;
}

void StreamedAnswer2000Fragments(benchmark::State& state) {
  const std::string body = event_stream(2000);
  for (auto _ : state) {
    SseParser parser;
    ChatStream stream(Route::Protocol::openai, "OpenAIException - ");
    std::string text;
    // As curl hands it over: a few kB at a time.
    for (size_t i = 0; i < body.size(); i += 4096)
      parser.feed(std::string_view(body).substr(i, 4096), [&](const SseParser::Event& e) { stream.on_event(e, text); });
    benchmark::DoNotOptimize(stream.answer());
  }
}
BENCHMARK(StreamedAnswer2000Fragments)->Unit(benchmark::kMillisecond);

}  // namespace
