// Streamed model answers: the event-stream reader, the assembly of both protocols' events, and
// whole exchanges with the fake service in each of its stream modes, compared with the answer the
// same reply gives unstreamed.

#include <gtest/gtest.h>

#include "support/fake_service.hpp"
#include "support/temp_home.hpp"
#include "tavrel/config/settings.hpp"
#include "tavrel/core/log.hpp"
#include "tavrel/core/task.hpp"
#include "tavrel/net/http_client.hpp"
#include "tavrel/providers/auth.hpp"
#include "tavrel/providers/completion_provider.hpp"
#include "tavrel/providers/sse.hpp"

using namespace tavrel;
using namespace tavrel::providers;
using json::Json;
using tavrel::testing::FakeService;
using tavrel::testing::ScopedEnv;

namespace {

// The parser lives across all feeds of one body, so a line or an event cut between two pieces has
// to be carried over inside it. Events are copied out as they end.
std::vector<SseParser::Event> parse_in_pieces(std::string_view body, size_t piece) {
  SseParser parser;
  std::vector<SseParser::Event> out;
  // The last piece may be shorter, since substr clamps its length to what is left. A piece of 0
  // would never advance.
  for (size_t i = 0; i < body.size(); i += piece)
    parser.feed(body.substr(i, piece), [&](const SseParser::Event& e) { out.push_back(e); });
  return out;
}

}  // namespace

TEST(SseParser, EventsWhateverTheLineEndsAndWhereTheBytesAreCut) {
  struct Case {
    const char* name;
    std::string body;
  } cases[] = {
      {"LF", "data: {\"a\":1}\n\n: keep-alive\n\nevent: ping\ndata: x\ndata:  y\n\ndata: [DONE]\n\n"},
      {"CRLF", "data: {\"a\":1}\r\n\r\n: keep-alive\r\n\r\nevent: ping\r\ndata: x\r\ndata:  y\r\n\r\ndata: [DONE]\r\n\r\n"},
      {"CR", "data: {\"a\":1}\r\r: keep-alive\r\revent: ping\rdata: x\rdata:  y\r\rdata: [DONE]\r\r"},
  };
  for (const auto& c : cases) {
    // Size 1 cuts between every \r and \n. If the parser took such a \n for a line end of its own,
    // it would see a blank line and end the ping event before its data. The last size feeds the
    // whole body at once.
    for (size_t piece : {size_t{1}, size_t{2}, size_t{7}, c.body.size()}) {
      auto events = parse_in_pieces(c.body, piece);
      // Four blocks, three events: the one holding nothing but the keep-alive comment must not
      // produce an empty event.
      ASSERT_EQ(events.size(), 3u) << c.name << " piece " << piece;
      EXPECT_EQ(events[0].data, "{\"a\":1}");
      EXPECT_EQ(events[0].event, "");
      // This block has two data lines, which belong to one event and are joined by a newline: "x"
      // and " y" give "x\n y".
      EXPECT_EQ(events[1].event, "ping") << c.name;
      EXPECT_EQ(events[1].data, "x\n y") << c.name;  // one space after the colon is dropped, no more
      EXPECT_EQ(events[2].data, "[DONE]");
    }
  }
  // An event without its blank line has not ended.
  EXPECT_TRUE(parse_in_pieces("data: half", 3).empty());
}

TEST(ChatStream, OpenAIChunksMakeTheUnstreamedAnswer) {
  ChatStream s(Route::Protocol::openai, "OpenAIException - ");
  std::string text;
  // The event name stays empty, as these chunks carry no event line. Every call appends to the
  // same text, so it ends up holding all the content that was streamed.
  auto feed = [&](const char* data) { s.on_event(SseParser::Event{"", data}, text); };
  feed(R"({"id":"c1","model":"m","choices":[{"index":0,"delta":{"role":"assistant","content":""}}]})");
  feed(R"({"choices":[{"index":0,"delta":{"reasoning_content":"let me "}}]})");
  feed(R"({"choices":[{"index":0,"delta":{"reasoning_content":"think"}}]})");
  feed(R"({"choices":[{"index":0,"delta":{"content":"Lo"}}]})");
  feed(R"({"choices":[{"index":0,"delta":{"content":"oking."}}]})");
  // Two calls opened, then their arguments in fragments that alternate by index.
  feed(R"({"choices":[{"index":0,"delta":{"tool_calls":[{"index":0,"id":"a","type":"function","function":{"name":"read_file","arguments":""}}]}}]})");
  // The fragment ends inside a key: "{\"pa" here and "th\":\"d\"}" two chunks later make
  // {"path":"d"}. A single fragment is not valid JSON, so arguments can be parsed only once they
  // are joined.
  feed(R"({"choices":[{"index":0,"delta":{"tool_calls":[{"index":1,"id":"b","type":"function","function":{"name":"list_dir","arguments":"{\"pa"}}]}}]})");
  // Later fragments carry neither id nor name. The index inside tool_calls is the one thing that
  // ties them to their call.
  feed(R"({"choices":[{"index":0,"delta":{"tool_calls":[{"index":0,"function":{"arguments":"{\"path\":"}}]}}]})");
  feed(R"({"choices":[{"index":0,"delta":{"tool_calls":[{"index":1,"function":{"arguments":"th\":\"d\"}"}}]}}]})");
  feed(R"({"choices":[{"index":0,"delta":{"tool_calls":[{"index":0,"function":{"arguments":"\"x\"}"}}]}}]})");
  // All the arguments have come, yet the answer is not finished. The next check follows three more
  // events, so this test does not settle which of them finishes it.
  EXPECT_FALSE(s.finished());
  // The delta is empty and usage is null here; neither may disturb what has been gathered so far.
  feed(R"({"choices":[{"index":0,"delta":{},"finish_reason":"tool_calls"}],"usage":null})");
  // The usage chunk has an empty choices array, so the reader cannot count on a first choice being
  // there.
  feed(R"({"choices":[],"usage":{"prompt_tokens":12,"completion_tokens":5,"total_tokens":17}})");
  feed("[DONE]");
  EXPECT_TRUE(s.finished());
  EXPECT_EQ(text, "Looking.");  // content only: reasoning stays apart

  // The assembled answer goes through parse_response, so the checks below cover both the assembly
  // and its fit with what that function reads.
  LLMResponse r = parse_response(s.answer());
  EXPECT_EQ(r.content, "Looking.");
  EXPECT_EQ(r.reasoning_content, "let me think");
  EXPECT_EQ(r.finish_reason, "tool_calls");
  ASSERT_EQ(r.tool_calls.size(), 2u);
  EXPECT_EQ(r.tool_calls[0].id, "a");
  EXPECT_EQ(r.tool_calls[0].name, "read_file");
  EXPECT_EQ(r.tool_calls[0].arguments, (Json{{"path", "x"}}));
  EXPECT_EQ(r.tool_calls[1].id, "b");
  EXPECT_EQ(r.tool_calls[1].arguments, (Json{{"path", "d"}}));
  EXPECT_EQ(r.usage.at("total_tokens"), 17);  // from the last chunk

  // A failure reported inside the stream, and a chunk that is not JSON.
  ChatStream bad(Route::Protocol::openai, "OpenAIException - ");
  try {
    // The expected text shows how the message is built: a fixed class name, then the prefix given
    // to the constructor, then the message of the error object.
    bad.on_event(SseParser::Event{"", R"({"error":{"message":"upstream overloaded"}})"}, text);
    // Without this line the test would pass silently if on_event did not throw.
    ADD_FAILURE() << "no error";
  } catch (const ChatClientError& e) {
    EXPECT_EQ(std::string(e.what()), "tavrel_llm.APIError: OpenAIException - upstream overloaded");
  }
  EXPECT_THROW(bad.on_event(SseParser::Event{"", "{not json"}, text), ChatClientError);
}

TEST(ChatStream, AnthropicEventsMakeTheUnstreamedAnswer) {
  ChatStream s(Route::Protocol::anthropic, "AnthropicException - ");
  std::string text;
  auto feed = [&](const char* type, const char* data) { s.on_event(SseParser::Event{type, data}, text); };
  // The token counts arrive in two places: 20 input tokens here, and the final output count in
  // message_delta. The output count of 1 given here is replaced by 9, not added to, so the total
  // below is 20 + 9 = 29.
  feed("message_start", R"({"type":"message_start","message":{"id":"m1","model":"claude","content":[],"usage":{"input_tokens":20,"output_tokens":1}}})");
  // Blocks are told apart by index: 0 is thinking, 1 is text, 2 is the tool call. Thinking goes to
  // the reasoning and must not show up in the streamed text.
  feed("content_block_start", R"({"type":"content_block_start","index":0,"content_block":{"type":"thinking","thinking":""}})");
  feed("content_block_delta", R"({"type":"content_block_delta","index":0,"delta":{"type":"thinking_delta","thinking":"hm"}})");
  feed("content_block_start", R"({"type":"content_block_start","index":1,"content_block":{"type":"text","text":""}})");
  feed("content_block_delta", R"({"type":"content_block_delta","index":1,"delta":{"type":"text_delta","text":"On "}})");
  feed("content_block_delta", R"({"type":"content_block_delta","index":1,"delta":{"type":"text_delta","text":"it."}})");
  feed("content_block_start", R"({"type":"content_block_start","index":2,"content_block":{"type":"tool_use","id":"t1","name":"list_dir","input":{}}})");
  // The two fragments join to {"path":"."}. The empty input object from the block's start must
  // give way to them, not be merged with their text.
  feed("content_block_delta", R"({"type":"content_block_delta","index":2,"delta":{"type":"input_json_delta","partial_json":"{\"path\""}})");
  feed("content_block_delta", R"({"type":"content_block_delta","index":2,"delta":{"type":"input_json_delta","partial_json":":\".\"}"}})");
  feed("message_delta", R"({"type":"message_delta","delta":{"stop_reason":"tool_use"},"usage":{"output_tokens":9}})");
  // A stop reason has come by now, but unlike message_stop it does not finish the stream.
  EXPECT_FALSE(s.finished());
  feed("message_stop", R"({"type":"message_stop"})");
  EXPECT_TRUE(s.finished());
  EXPECT_EQ(text, "On it.");
  LLMResponse r = parse_response(s.answer());
  EXPECT_EQ(r.content, "On it.");
  EXPECT_EQ(r.reasoning_content, "hm");
  // The protocol's stop reason "tool_use" is mapped to the name the OpenAI side uses, so callers
  // need not know which protocol answered.
  EXPECT_EQ(r.finish_reason, "tool_calls");
  ASSERT_EQ(r.tool_calls.size(), 1u);
  EXPECT_EQ(r.tool_calls[0].arguments, (Json{{"path", "."}}));
  EXPECT_EQ(r.usage.at("total_tokens"), 29);

  ChatStream failing(Route::Protocol::anthropic, "AnthropicException - ");
  try {
    failing.on_event(SseParser::Event{"error", R"({"type":"error","error":{"type":"overloaded_error","message":"Overloaded"}})"}, text);
    ADD_FAILURE() << "no error";
  } catch (const ChatClientError& e) {
    EXPECT_EQ(classify_error(e.what()), "server_error") << e.what();  // retried like a 529
  }
}

// ---- whole exchanges with the fake service ----

class StreamingExchange : public ::testing::Test {
 protected:
  // The order matters: the service must run before its address is known, and the variable must be
  // set before the settings are reloaded. The token, the target model and the remembered refusals
  // are state outside the fixture; a refusal left by an earlier test would make requests here go
  // unstreamed.
  void SetUp() override {
    fake_ = std::make_unique<FakeService>("fake_llm.py");
    env_ = std::make_unique<ScopedEnv>("TAVREL_CLOUD_API_BASE", fake_->url());
    config::reload_settings();
    set_auth_token(std::nullopt);
    set_target_model(std::nullopt);
    forget_streaming_refusals();
  }
  // The variable's scope ends before the reload, so the settings are read again without the
  // address of this test's service, which goes away with the fixture.
  void TearDown() override {
    env_.reset();
    config::reload_settings();
    forget_streaming_refusals();
  }

  // The coroutine's captures live in the temporary lambda, which lasts until the end of the full
  // expression. That is long enough because run_sync finishes within it; starting the coroutine
  // here and awaiting it later would leave dangling references. EXPECT is used because the plain
  // return inside ASSERT is not allowed in a coroutine.
  void post(const std::string& path, const Json& body) {
    run_sync([&]() -> awaitable<void> {
      auto r = co_await net::HttpClient::instance().post_json(fake_->url() + path, body, {});
      EXPECT_EQ(r.status, 200) << r.body;
    }());
  }
  // Takes one reply or an array of them. Two calls in a row queue their replies, which the test of
  // the cut stream relies on.
  void script(const Json& replies) { post("/_control/script", replies); }
  // Modes used here: "normal" streams, "ignore" answers with a plain body, "refuse" rejects a
  // request that asks for streaming.
  void stream_mode(const char* mode) { post("/_control/config", Json{{"stream", mode}}); }
  Json requests() {
    return run_sync([&]() -> awaitable<Json> {
      auto r = co_await net::HttpClient::instance().get(fake_->url() + "/_control/requests", {});
      co_return r.json();
    }());
  }
  // Also empties the record of requests, so counts taken afterwards start from zero.
  void reset() { post("/_control/reset", Json::object()); }

  // The answer and the text pieces that came before it.
  struct Outcome {
    LLMResponse response;
    // Cleared on each restart, so it ends up holding the pieces of the last attempt alone.
    std::vector<std::string> pieces;
    int restarts = 0;
  };
  // Overwrites on_text and on_text_restart in the options it is given. Both callbacks refer to the
  // local out, which is sound because run_sync does not return before the chat has ended.
  Outcome chat(LLMProvider& p, const std::string& text, ChatOptions options = {}) {
    Outcome out;
    options.on_text = [&out](std::string_view piece) { out.pieces.emplace_back(piece); };
    options.on_text_restart = [&out] {
      ++out.restarts;
      out.pieces.clear();
    };
    out.response = run_sync(p.chat(Json::array({Json{{"role", "user"}, {"content", text}}}), std::move(options)));
    return out;
  }
  static std::string joined(const std::vector<std::string>& pieces) {
    std::string all;
    for (const auto& p : pieces) all += p;
    return all;
  }
  // Turns a response into JSON so that two of them compare in one step and a mismatch prints in
  // full. Missing content or reasoning becomes null, which stays distinct from an empty string.
  static Json shape(const LLMResponse& r) {
    Json calls = Json::array();
    for (const auto& c : r.tool_calls) calls.push_back(Json{{"id", c.id}, {"name", c.name}, {"arguments", c.arguments}});
    Json usage = Json::object();
    for (const auto& [k, v] : r.usage) usage[k] = v;
    return Json{{"content", r.content ? Json(*r.content) : Json()},
                {"reasoning", r.reasoning_content ? Json(*r.reasoning_content) : Json()},
                {"finish", r.finish_reason}, {"calls", calls}, {"usage", usage}, {"error", r.is_error}};
  }

  std::unique_ptr<FakeService> fake_;
  std::unique_ptr<ScopedEnv> env_;
};

TEST_F(StreamingExchange, StreamedAnswersEqualUnstreamedOnesInBothProtocols) {
  // The first reply combines reasoning, a non-ASCII path and arguments that are not JSON; the
  // second is multi-byte text sent in pieces; the third has null content and a call without
  // arguments.
  const Json replies[] = {
      json::parse(R"({"content": "Looking it up for you, one moment.", "reasoning_content": "the user wants notes",
        "pieces": 12, "interleave": true,
        "tool_calls": [{"id": "c0", "name": "read_file", "arguments": {"path": "notes/今天.md"}},
                       {"id": "c1", "name": "list_dir", "arguments": {"path": "docs", "depth": 2}},
                       {"id": "c2", "name": "exec", "arguments_raw": "not json"}],
        "usage": {"prompt_tokens": 300, "completion_tokens": 40}})"),
      json::parse(R"({"content": "一个很长的回答，" , "pieces": 5})"),
      json::parse(R"({"content": null, "tool_calls": [{"id": "c9", "name": "list_dir", "arguments": {}}]})"),
  };
  // Inside this test the local struct hides providers::Route.
  struct Route {
    const char* model;
    const char* base_suffix;
  } routes[] = {{"gpt-4o", "/v1"}, {"claude-3-5-sonnet", ""}};
  for (const auto& route : routes) {
    CompletionProvider mine(Json{{"model", route.model}, {"api_base", fake_->url() + route.base_suffix}, {"api_key", "k"}});
    for (const Json& reply : replies) {
      // The plain answer is the reference for the streamed one. The reply is scripted twice
      // because each chat uses one up.
      stream_mode("ignore");
      script(reply);
      Outcome plain = chat(mine, "hi");
      stream_mode("normal");
      script(reply);
      Outcome streamed = chat(mine, "hi");
      EXPECT_EQ(shape(streamed.response), shape(plain.response)) << route.model << " " << reply.dump();
      EXPECT_TRUE(plain.pieces.empty());  // a plain body has nothing to stream
      // For the reply with null content this expects that no text was passed on at all.
      EXPECT_EQ(joined(streamed.pieces), streamed.response.content.value_or("")) << route.model;
    }
    Json reqs = requests();
    ASSERT_FALSE(reqs.empty());
    // The last request recorded is the streamed one, since the loop ends with the "normal" mode.
    const Json& body = reqs.back()["body"];
    EXPECT_EQ(body["stream"], true);
    // Usage in the last chunk where the protocol offers it.
    EXPECT_EQ(body.contains("stream_options"), std::string(route.model) == "gpt-4o") << body.dump();
    reset();
  }
}

TEST_F(StreamingExchange, ARefusalOfStreamingIsAskedAgainUnstreamedAndRemembered) {
  stream_mode("refuse");
  CompletionProvider cloud;
  // Two replies serve three requests: the refused one does not use up a scripted reply.
  script(json::parse(R"([{"content": "first"}, {"content": "second"}])"));
  // Has to start before the first chat, which is when the refusal is logged.
  log::Capture logs;
  Outcome one = chat(cloud, "hi");
  EXPECT_FALSE(one.response.is_error) << one.response.content.value_or("");
  EXPECT_EQ(one.response.content, "first");
  Outcome two = chat(cloud, "hi");
  EXPECT_EQ(two.response.content, "second");
  Json reqs = requests();
  ASSERT_EQ(reqs.size(), 3u);  // refused, asked again, then unstreamed straight away
  EXPECT_EQ(reqs[0]["body"]["stream"], true);
  EXPECT_FALSE(reqs[1]["body"].contains("stream"));
  EXPECT_FALSE(reqs[2]["body"].contains("stream"));
  EXPECT_TRUE(logs.contains("its requests go unstreamed from now on"));

  // Other client errors are not taken for a refusal: one request, the usual error.
  forget_streaming_refusals();
  // In "refuse" mode the streamed request would be turned away before the scripted 400 was
  // reached.
  stream_mode("normal");
  reset();
  script(json::parse(R"({"status": 400, "error": {"message": "plain failure"}})"));
  // The caller gets the general message for users, not the service's "plain failure".
  EXPECT_EQ(chat(cloud, "hi").response.content, "请求失败，请稍后再试");
  EXPECT_EQ(requests().size(), 1u);
}

TEST_F(StreamingExchange, AStreamCutMidwayFailsLikeACutBody) {
  // Custom mode: the same user message as an unstreamed body cut short.
  CompletionProvider mine(Json{{"model", "gpt-4o"}, {"api_base", fake_->url() + "/v1"}, {"api_key", "k"}});
  // The same cut is scripted for the plain body and for the stream, so the two failures can be
  // compared directly.
  const Json cut = json::parse(R"({"content": "a long answer that never ends", "pieces": 10, "drop": "mid_body"})");
  stream_mode("ignore");
  script(cut);
  Outcome plain = chat(mine, "hi");
  stream_mode("normal");
  script(cut);
  Outcome streamed = chat(mine, "hi");
  EXPECT_TRUE(streamed.response.is_error);
  EXPECT_EQ(streamed.response.content, plain.response.content);
  EXPECT_EQ(streamed.response.content, "无法连接到模型服务，请检查 API Base 地址");
  EXPECT_FALSE(streamed.pieces.empty());  // some text had come

  // Cloud mode: retried as a server error; the retry's text starts afresh.
  CompletionProvider cloud;
  // Shrinks the wait before a retry to a hundredth, to keep the test quick.
  cloud.retry_delay_scale = 0.01;
  script(cut);
  script(json::parse(R"({"content": "whole answer", "pieces": 4})"));
  Outcome retried = chat(cloud, "hi");
  EXPECT_FALSE(retried.response.is_error);
  // The first attempt had already passed on text. Without the restart signal the caller would show
  // that beginning followed by the whole second answer.
  EXPECT_EQ(retried.restarts, 1);
  EXPECT_EQ(joined(retried.pieces), "whole answer");
}

TEST_F(StreamingExchange, AStreamLongerThanTheBodyBoundFailsAsTooLarge) {
  // The content of 6000 characters is spread over 60 pieces, so the bound of 4000 bytes is passed
  // partway through the stream and not by a single large piece.
  const Json big = Json{{"content", std::string(6000, 'x')}, {"pieces", 60}};
  // Calls complete directly, without a provider, to compare the exception's own text. If nothing
  // is thrown the result is empty and the search below fails.
  auto failure = [&](const char* mode) {
    stream_mode(mode);
    script(big);
    ChatRequest req;
    req.model = "openai/gpt-4o";
    req.api_base = fake_->url() + "/v1";
    req.messages = Json::array({Json{{"role", "user"}, {"content", "hi"}}});
    req.max_body_bytes = 4000;
    std::string text;
    try {
      run_sync(complete(req));
    } catch (const ChatClientError& e) {
      text = e.what();
    }
    return text;
  };
  const std::string streamed = failure("normal");
  EXPECT_NE(streamed.find("HTTP too_large error: response body exceeds 4000 bytes"), std::string::npos) << streamed;
  EXPECT_EQ(streamed, failure("ignore"));  // the same failure as a plain body over the bound
}

TEST(ChatStream, ChunksOfEveryShapeReadAlike) {
  // Escapes, nesting, members nobody reads, other choices, nulls: the text and the answer come out
  // as the document says, whichever way a chunk is read.
  struct Case {
    // In the second chunk the index follows the delta, so a reader going left to right meets the
    // text before it knows the choice. In the third, choice 0 comes second in the array and is
    // still the one that counts. In the last, logprobs has a "content" of its own that must not be
    // taken for text.
    const char* chunk;
    const char* text;  // what the chunk adds to the content
  } cases[] = {
      {R"({"choices":[{"index":0,"delta":{"content":"a\"b\\c\/d\n\t\u00e9\ud83d\ude00"}}]})", "a\"b\\c/d\n\té😀"},
      {R"( { "id" : "x", "choices" : [ { "delta" : { "content" : "sp" } , "index" : 0 } ] } )", "sp"},
      {R"({"choices":[{"index":1,"delta":{"content":"other choice"}},{"index":0,"delta":{"content":"mine"}}]})", "mine"},
      {R"({"choices":[{"index":0,"delta":{"content":null,"role":"assistant","x":{"y":[1,2.5e3,true,false,null,"z"]}}}]})", ""},
      {R"({"choices":null,"usage":null,"system_fingerprint":"fp_\u0041"})", ""},
      {R"({"choices":[{"index":0,"delta":{"content":"中文"},"logprobs":{"content":[{"token":"中","bytes":[228]}]}}]})", "中文"},
  };
  // One stream takes all the chunks, so the joined content is checked at the end as well as each
  // piece on its own.
  std::string expected;
  ChatStream s(Route::Protocol::openai, "OpenAIException - ");
  std::string text;
  for (const auto& c : cases) {
    std::string piece;
    s.on_event(SseParser::Event{"", c.chunk}, piece);
    EXPECT_EQ(piece, c.text) << c.chunk;
    expected += c.text;
    text += piece;
  }
  s.on_event(SseParser::Event{"", R"({"choices":[{"index":0,"delta":{},"finish_reason":"stop"}],"usage":{"prompt_tokens":1,"completion_tokens":2,"total_tokens":3}})"}, text);
  LLMResponse r = parse_response(s.answer());
  EXPECT_EQ(r.content, expected);
  EXPECT_EQ(r.usage.at("total_tokens"), 3);

  // What the JSON grammar refuses is refused, however the chunk is read.
  for (const char* bad : {R"({"choices":[{"index":0,"delta":{"content":"\ud800"}}]})",
                          "{\"choices\":[{\"index\":0,\"delta\":{\"content\":\"\xff\"}}]}",
                          R"({"choices":[{"index":0,"delta":{"content":"a"}}]} trailing)",
                          R"({"choices":[{"index":0,"delta":{"content":"a)"}) {
    // A fresh stream for each bad chunk, so none profits from an earlier failure. The four are a
    // lone surrogate, a byte that is not UTF-8, text after the closing brace and an end inside a
    // string. The second is an ordinary literal because a raw one would keep \xff as four
    // characters.
    ChatStream t(Route::Protocol::openai, "OpenAIException - ");
    std::string ignored;
    EXPECT_THROW(t.on_event(SseParser::Event{"", bad}, ignored), ChatClientError) << bad;
  }
}

TEST_F(StreamingExchange, TextComesWhileTheAnswerIsWrittenAndFastPiecesAreJoined) {
  CompletionProvider mine(Json{{"model", "gpt-4o"}, {"api_base", fake_->url() + "/v1"}, {"api_key", "k"}});
  // Slow pieces: each one reaches the caller long before the answer is complete.
  script(json::parse(R"({"content": "one two three four five ", "pieces": 5, "chunk_delay": 0.1})"));
  // Five pieces 0.1 s apart take about 0.4 s from first to last. The bounds below leave room for a
  // slow machine: four pieces seen, and 300 ms between the first piece and the end.
  std::vector<Clock::time_point> seen;
  ChatOptions options;
  options.on_text = [&](std::string_view) { seen.push_back(Clock::now()); };
  run_sync(mine.chat(Json::array({Json{{"role", "user"}, {"content", "hi"}}}), options));
  const auto done = Clock::now();
  ASSERT_GE(seen.size(), 4u);
  EXPECT_GT(done - seen.front(), std::chrono::milliseconds(300));

  // Pieces written faster than they can be shown arrive joined, all of them, in order.
  std::string content;
  // The numbers run from 0 to 399 with commas, so a lost, repeated or swapped piece changes the
  // joined text.
  for (int i = 0; i < 400; ++i) content += std::to_string(i) + ",";
  script(Json{{"content", content}, {"pieces", 400}});
  Outcome fast = chat(mine, "hi");
  EXPECT_EQ(joined(fast.pieces), content);
  // Fewer than 100 calls for 400 written pieces means that at least four were joined on average.
  EXPECT_LT(fast.pieces.size(), 100u);
}
