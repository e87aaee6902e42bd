// Request building and answer parsing of the model provider: a 200-message conversation with 14
// tool definitions, and a 20 kB answer with tool calls.

#include <benchmark/benchmark.h>

#include "tavrel/providers/completion_provider.hpp"

using namespace tavrel;
using namespace tavrel::providers;
using json::Json;

namespace {

// One system message and 199 others make 200, in rounds of three: question, tool call, tool
// result. The last index is 198, a multiple of 3, so the conversation ends with a user question
// and no call is left without its result.
Json conversation() {
  Json messages = Json::array();
  messages.push_back(Json{{"role", "system"}, {"content", std::string(6000, 'S')}});
  for (int i = 0; i < 199; ++i) {
    if (i % 3 == 0) {
      messages.push_back(Json{{"role", "user"}, {"content", "请帮我看看这个文件里写了什么 " + std::to_string(i)}});
    } else if (i % 3 == 1) {
      // The arguments are a string holding JSON, not a nested object, as the chat completions
      // format has them.
      messages.push_back(Json{{"role", "assistant"},
                              {"content", "好的，我来读取。"},
                              {"tool_calls", Json::array({Json{{"id", "call_" + std::to_string(i)},
                                                               {"type", "function"},
                                                               {"function",
                                                                {{"name", "read_file"},
                                                                 {"arguments", R"({"path": "notes.md"})"}}}}})}});
    } else {
      // The result names the call of the message before it: i = 2 answers "call_1". Changing the
      // order of the round would break this pairing.
      messages.push_back(Json{{"role", "tool"},
                              {"tool_call_id", "call_" + std::to_string(i - 1)},
                              {"name", "read_file"},
                              {"content", std::string(400, 'x')}});
    }
  }
  return messages;
}

// Fourteen definitions that differ in name alone, each with a 300-byte description and two string
// parameters, of which "path" is required.
Json tools() {
  Json out = Json::array();
  for (int i = 0; i < 14; ++i) {
    out.push_back(Json{{"type", "function"},
                       {"function",
                        {{"name", "tool_" + std::to_string(i)},
                         {"description", std::string(300, 'd')},
                         {"parameters",
                          {{"type", "object"},
                           {"properties",
                            {{"path", {{"type", "string"}, {"description", "A path"}}},
                             {"content", {{"type", "string"}, {"description", "Text"}}}}},
                           {"required", Json::array({"path"})}}}}}});
  }
  return out;
}

// Four calls with 3,000 bytes of file content each and 6,000 bytes of text make 18,000 bytes; the
// JSON around them adds the rest.
std::string answer_text() {
  Json calls = Json::array();
  for (int i = 0; i < 4; ++i) {
    // The arguments are serialised here and again with the whole answer, so their quotes arrive
    // escaped, and the parser has to undo that as with a real answer.
    calls.push_back(Json{{"id", "call_" + std::to_string(i)},
                         {"type", "function"},
                         {"function",
                          {{"name", "write_file"},
                           {"arguments", json::dumps(Json{{"path", "out.md"}, {"content", std::string(3000, 'w')}})}}}});
  }
  Json answer = {{"id", "chatcmpl-1"},
                 {"object", "chat.completion"},
                 {"choices", Json::array({Json{{"index", 0},
                                               {"message",
                                                {{"role", "assistant"},
                                                 {"content", std::string(6000, 'c')},
                                                 {"tool_calls", calls}}},
                                               {"finish_reason", "tool_calls"}}})},
                 {"usage", {{"prompt_tokens", 1000}, {"completion_tokens", 300}, {"total_tokens", 1300}}}};
  return json::dumps(answer);
}

void BM_BuildRequestAndParseAnswer(benchmark::State& state) {
  CompletionProvider provider;
  const Json messages = conversation();
  ChatOptions options;
  options.tools = tools();
  const std::string answer = answer_text();
  json::DumpOptions compact;
  compact.ensure_ascii = false;
  compact.item_separator = ",";
  compact.key_separator = ":";
  for (auto _ : state) {
    // The request is prepared anew in each iteration from the same messages and options. It must
    // come before build_body, as the route is chosen from the model and API base it holds.
    ChatRequest req = provider._prepare(messages, options);
    std::string body = json::dumps(build_body(req, route_request(req.model, req.api_base)), compact);
    benchmark::DoNotOptimize(body);
    // Starts from the text each time, so the JSON parsing is timed together with the reading of
    // the fields.
    LLMResponse r = parse_response(json::parse(answer));
    benchmark::DoNotOptimize(r);
  }
  state.counters["answer_bytes"] = static_cast<double>(answer.size());
}
BENCHMARK(BM_BuildRequestAndParseAnswer)->Unit(benchmark::kMicrosecond);

}  // namespace


