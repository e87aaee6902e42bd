// Tool framework: argument validation with its exact texts, the model-facing definition, and the
// registry's ordering and error net.

#include <gtest/gtest.h>

#include "support/run_loop.hpp"

#include <functional>

#include "tavrel/agent/tools/base.hpp"
#include "tavrel/agent/tools/registry.hpp"
#include "tavrel/core/task.hpp"

using namespace tavrel;
using namespace tavrel::agent::tools;
using namespace std::chrono_literals;
using tavrel::testing::run_loop;

namespace {

// Lets the tables keep their JSON as text, which the failure messages can then print as written.
Json J(std::string_view text) { return json::parse(text); }

class ScriptedTool : public Tool {
 public:
  using Body = std::function<awaitable<std::string>(Json)>;

  // With no body the tool answers "ran " and its name, which is enough for tests that look only at
  // validation or registration.
  ScriptedTool(std::string name, Json params, Body body = nullptr, std::string description = "A scripted tool.")
      : name_(std::move(name)), description_(std::move(description)), params_(std::move(params)), body_(std::move(body)) {}

  std::string name() const override { return name_; }
  std::string description() const override { return description_; }
  Json parameters() const override { return params_; }
  awaitable<std::string> execute(Json args, const TurnContext& turn) override {
    ++calls;
    last_args = args;
    last_turn = &turn;
    if (body_) {
      std::string out = co_await body_(std::move(args));
      co_return out;
    }
    co_return "ran " + name_;
  }

  int calls = 0;
  Json last_args;
  const TurnContext* last_turn = nullptr;  // what the latest call was told, valid while it runs

 private:
  std::string name_, description_;
  Json params_;
  Body body_;
};


// One schema serves the whole table, with each member carrying its own kind of constraint. "mode"
// occurs both at the top and inside "options" with different values, so a message must name the
// full path to be clear.
const char* kSchema = R"({
  "type": "object",
  "properties": {
    "path": {"type": "string", "description": "where"},
    "mode": {"type": "string", "enum": ["markdown", "text"]},
    "count": {"type": "integer", "minimum": 1, "maximum": 10},
    "ratio": {"type": "number", "minimum": 0, "maximum": 0.5},
    "name": {"type": "string", "minLength": 2, "maxLength": 3},
    "flag": {"type": "boolean"},
    "level": {"type": "integer", "enum": [1, 2]},
    "items": {"type": "array", "items": {"type": "integer"}},
    "options": {
      "type": "object",
      "properties": {"mode": {"type": "string", "enum": ["a", "b"]}, "depth": {"type": "integer"}},
      "required": ["mode", "depth"]
    },
    "matrix": {"type": "array", "items": {"type": "array", "items": {"type": "string"}}},
    "anything": {"description": "no type: never type-checked"},
    "quoted": {"type": "string", "enum": ["it's", "a\\b"]}
  },
  "required": ["path", "mode"]
})";

}  // namespace

TEST(ToolValidation, TableOfArgumentsAndTheirErrors) {
  ScriptedTool tool("t", J(kSchema));
  struct Case {
    const char* args;
    // Empty means the arguments are accepted.
    std::vector<std::string> errors;
  };
  // Booleans count as the numbers 1 and 0: true meets the minimum of "count" and equals 1 in the
  // enum of "level", false falls below the minimum, and true exceeds the 0.5 of "ratio". A float
  // is no integer even when whole, as 3.0 shows. Inside "options" the missing member is again
  // reported before the faulty one, and each level adds ".name" or "[index]" to the path.
  const std::vector<Case> cases = {
      {R"({"path": "a", "mode": "text"})", {}},
      {R"([1, 2])", {"parameter should be object"}},
      {R"("text")", {"parameter should be object"}},
      {R"({})", {"missing required path", "missing required mode"}},
      {R"({"mode": "text"})", {"missing required path"}},
      // Undeclared members pass.
      {R"({"path": "a", "mode": "text", "extra": [1, {"x": null}]})", {}},
      {R"({"path": "a", "mode": "html"})", {"mode must be one of ['markdown', 'text']"}},
      // A wrong type reports only the type error for that member, and other members are still checked.
      {R"({"path": 5, "mode": 7, "count": 0})", {"path should be string", "mode should be string", "count must be >= 1"}},
      {R"({"path": null, "mode": "text"})", {"path should be string"}},
      {R"({"path": "a", "mode": "text", "count": 11})", {"count must be <= 10"}},
      {R"({"path": "a", "mode": "text", "count": true})", {}},
      {R"({"path": "a", "mode": "text", "count": false})", {"count must be >= 1"}},
      {R"({"path": "a", "mode": "text", "count": 1.5})", {"count should be integer"}},
      {R"({"path": "a", "mode": "text", "count": 3.0})", {"count should be integer"}},
      {R"({"path": "a", "mode": "text", "count": "3"})", {"count should be integer"}},
      {R"({"path": "a", "mode": "text", "ratio": 0})", {}},
      {R"({"path": "a", "mode": "text", "ratio": true})", {"ratio must be <= 0.5"}},
      {R"({"path": "a", "mode": "text", "ratio": -0.25})", {"ratio must be >= 0"}},
      {R"({"path": "a", "mode": "text", "ratio": 0.5})", {}},
      {R"({"path": "a", "mode": "text", "name": "x"})", {"name must be at least 2 chars"}},
      {R"({"path": "a", "mode": "text", "name": "abcd"})", {"name must be at most 3 chars"}},
      // Lengths count characters, not bytes.
      {R"({"path": "a", "mode": "text", "name": "名字呀"})", {}},
      {R"({"path": "a", "mode": "text", "flag": 1})", {"flag should be boolean"}},
      {R"({"path": "a", "mode": "text", "level": 2.0})", {"level should be integer"}},
      {R"({"path": "a", "mode": "text", "level": true})", {}},
      {R"({"path": "a", "mode": "text", "level": 3})", {"level must be one of [1, 2]"}},
      {R"({"path": "a", "mode": "text", "items": [1, 2, "x", 4.5]})", {"items[2] should be integer", "items[3] should be integer"}},
      {R"({"path": "a", "mode": "text", "items": {"0": 1}})", {"items should be array"}},
      {R"({"path": "a", "mode": "text", "options": {"mode": "c"}})", {"missing required options.depth", "options.mode must be one of ['a', 'b']"}},
      {R"({"path": "a", "mode": "text", "options": {"depth": "deep", "mode": "a"}})", {"options.depth should be integer"}},
      {R"({"path": "a", "mode": "text", "matrix": [["x"], ["y", 3]]})", {"matrix[1][1] should be string"}},
      {R"({"path": "a", "mode": "text", "anything": null})", {}},
      {R"({"path": "a", "mode": "text", "quoted": "no"})", {R"(quoted must be one of ["it's", 'a\\b'])"}},
      // Errors of the top-level required list come before the members', which follow the members' order.
      {R"({"count": 20, "path": "a"})", {"missing required mode", "count must be <= 10"}},
  };
  // Comparing the vectors fixes the number and order of the errors as well as their words.
  for (const auto& c : cases) EXPECT_EQ(tool.validate_params(J(c.args)), c.errors) << c.args;
}

TEST(ToolValidation, TopLevelArrayElementsAndAbsentSchema) {
  // A schema without "type" is validated as an object; no "parameters" at all counts as {}.
  ScriptedTool typeless("t", J(R"({"properties": {"xs": {"type": "array", "items": {"type": "number"}}}})"));
  // Indexes in paths start at 0, so the second element is xs[1].
  EXPECT_EQ(typeless.validate_params(J(R"({"xs": [1, "2"]})")), std::vector<std::string>{"xs[1] should be number"});
  // An array is refused although the schema names no type, which shows that an object is assumed.
  EXPECT_EQ(typeless.validate_params(J("[]")), std::vector<std::string>{"parameter should be object"});

  // A null Json stands for a tool that declares no parameters at all; any member then passes as
  // undeclared.
  ScriptedTool none("t", Json());
  EXPECT_TRUE(none.validate_params(J(R"({"a": 1})")).empty());
}

// A bad schema is the tool's own error, not the caller's, so it is thrown as std::invalid_argument
// and does not join the list of argument errors.
TEST(ToolValidation, SchemaOfAnotherTypeIsRefusedWithItsValueQuoted) {
  struct Case {
    const char* schema;
    const char* message;
  };
  // The value is quoted in Python's notation: null becomes None, and a list keeps its brackets. A
  // list is refused even if "object" is among its entries.
  const std::vector<Case> cases = {
      {R"({"type": "array"})", "Schema must be object type, got 'array'"},
      {R"({"type": ["object", "null"]})", "Schema must be object type, got ['object', 'null']"},
      {R"({"type": null})", "Schema must be object type, got None"},
  };
  for (const auto& c : cases) {
    ScriptedTool tool("t", J(c.schema));
    try {
      // The arguments are a valid empty object, so only the schema can cause the exception.
      tool.validate_params(J("{}"));
      // Without this line a call that did not throw would let the test pass unnoticed.
      ADD_FAILURE() << "no error for " << c.schema;
    } catch (const std::invalid_argument& e) {
      EXPECT_EQ(std::string(e.what()), c.message);
    }
  }
}

TEST(ToolValidation, PythonReprOfValues) {
  // Single quotes are the default. A text with ' but no " gets double quotes, and one with both
  // keeps single quotes and escapes the '. Control characters and invisible ones such as U+200B
  // are escaped, while printable characters beyond ASCII stay as they are. Floats stay
  // recognisable as floats: 3.0 keeps its point and 1e16 gains a sign, 1e+16.
  const std::vector<std::pair<Json, std::string>> cases = {
      {Json("plain"), "'plain'"},
      {Json("it's"), "\"it's\""},
      {Json("both ' and \""), "'both \\' and \"'"},
      {Json("tab\there\nnl\\"), "'tab\\there\\nnl\\\\'"},
      {Json(std::string("\x01\x7f", 2)), "'\\x01\\x7f'"},
      {Json("é中😀"), "'é中😀'"},
      {Json("zero\u200bwidth\u00a0nbsp\u2028"), "'zero\\u200bwidth\\xa0nbsp\\u2028'"},
      {J("[true, false, null, 1, -2, 0.5, 1e-05, 1e16, 3.0]"), "[True, False, None, 1, -2, 0.5, 1e-05, 1e+16, 3.0]"},
      {J(R"({"k": [1], "b": {}})"), "{'k': [1], 'b': {}}"},
      {J("[]"), "[]"},
  };
  for (const auto& [value, repr] : cases) EXPECT_EQ(python_repr(value), repr) << json::dumps(value);
}

TEST(ToolSchema, DefinitionCarriesParametersUnchanged) {
  // "default" is a keyword the validation tests never use; it must still reach the definition.
  ScriptedTool tool("greet", J(R"({"type": "object", "properties": {"who": {"type": "string", "default": "you"}}})"),
                    nullptr, "Says hello.");
  // Compared as text, so a change in key order would also fail.
  EXPECT_EQ(json::dumps(tool.to_schema()),
            R"({"type": "function", "function": {"name": "greet", "description": "Says hello.", )"
            R"("parameters": {"type": "object", "properties": {"who": {"type": "string", "default": "you"}}}}})");
}

TEST(ToolArguments, ReadersReportWrongTypesInValidationWords) {
  // "big" is 2^64 - 1, more than int64_t can hold, and "n" is present but null, which is not the
  // same as absent.
  const Json args = J(R"({"s": "x", "i": 7, "b": true, "f": 2.5, "n": null, "big": 18446744073709551615})");
  EXPECT_EQ(arg_string(args, "s"), "x");
  // The fallback is used only for an absent member; a member of the wrong type is an error, as the
  // checks further down show.
  EXPECT_EQ(arg_string(args, "missing", "dflt"), "dflt");
  // Absence is an ordinary result here, with no error.
  EXPECT_EQ(opt_string(args, "missing"), std::nullopt);
  EXPECT_EQ(arg_int(args, "i", 0), 7);
  // A boolean reads as an integer, in line with validation. The reverse does not hold: arg_bool
  // refuses the integer 7 below.
  EXPECT_EQ(arg_int(args, "b", 0), 1);
  EXPECT_EQ(arg_int(args, "missing", -1), -1);
  // Too large a value is held at the maximum; a plain conversion would wrap round to -1.
  EXPECT_EQ(arg_int(args, "big", 0), std::numeric_limits<int64_t>::max());
  EXPECT_DOUBLE_EQ(arg_number(args, "f", 0), 2.5);
  EXPECT_TRUE(arg_bool(args, "b", false));

  // Turns the outcome into text so that each case fits on one line. Only ArgumentError is caught:
  // any other exception leaves the lambda and fails the test.
  auto message = [](auto fn) -> std::string {
    try {
      fn();
    } catch (const ArgumentError& e) {
      return e.what();
    }
    return "(no error)";
  };
  // Without a fallback argument the member counts as required.
  EXPECT_EQ(message([&] { arg_string(args, "missing"); }), "missing required missing");
  EXPECT_EQ(message([&] { arg_string(args, "i"); }), "i should be string");
  // An explicit null does not count as absent, even for an optional member.
  EXPECT_EQ(message([&] { opt_string(args, "n"); }), "n should be string");
  EXPECT_EQ(message([&] { arg_int(args, "f", 0); }), "f should be integer");
  EXPECT_EQ(message([&] { arg_bool(args, "i", false); }), "i should be boolean");
  // Arguments that are no object are refused before the member is looked up, so the fallback 0 is
  // not returned.
  EXPECT_EQ(message([&] { arg_int(J("[1]"), "i", 0); }), "parameter should be object");
}

TEST(ToolRegistry, OrderIsFirstRegistrationAndReplacementKeepsThePlace) {
  ToolRegistry reg;
  auto a = std::make_shared<ScriptedTool>("alpha", J(R"({"type": "object"})"));
  auto b = std::make_shared<ScriptedTool>("beta", J(R"({"type": "object"})"));
  auto c = std::make_shared<ScriptedTool>("gamma", J(R"({"type": "object"})"));
  reg.register_tool(a);
  reg.register_tool(b);
  reg.register_tool(c);
  // Same name as b with another description, which is how the definitions below reveal which of
  // the two is in use.
  auto b2 = std::make_shared<ScriptedTool>("beta", J(R"({"type": "object"})"), nullptr, "Second beta.");
  reg.register_tool(b2);

  EXPECT_EQ(reg.tool_names(), (std::vector<std::string>{"alpha", "beta", "gamma"}));
  EXPECT_EQ(reg.size(), 3u);
  // Compares pointers: the registry must hand out the very object that was registered last under
  // this name.
  EXPECT_EQ(reg.get("beta"), b2);
  const Json defs = reg.get_definitions();
  ASSERT_EQ(defs.size(), 3u);
  // Index 1 is the place the first "beta" took, between "alpha" and "gamma".
  EXPECT_EQ(defs[1]["function"]["description"], "Second beta.");
  EXPECT_EQ(defs[2]["function"]["name"], "gamma");

  // Removing an unknown name must neither throw nor change anything.
  reg.unregister("nope");
  EXPECT_EQ(reg.size(), 3u);
  reg.unregister("alpha");
  EXPECT_FALSE(reg.has("alpha"));
  EXPECT_FALSE(reg.contains("alpha"));
  // An unknown name yields a null pointer, so callers have to check before using the result.
  EXPECT_EQ(reg.get("alpha"), nullptr);
  EXPECT_TRUE(reg.contains("gamma"));
  // The rest close up in their old order, the replaced "beta" still ahead of "gamma".
  EXPECT_EQ(reg.tool_names(), (std::vector<std::string>{"beta", "gamma"}));
}

TEST(ToolRegistry, ExecuteTurnsEveryOrdinaryFailureIntoText) {
  ToolRegistry reg;
  // Reads "text" without checking it, relying on the registry to validate before it calls the
  // tool.
  auto echo = std::make_shared<ScriptedTool>(
      "echo", J(R"({"type": "object", "properties": {"text": {"type": "string"}, "n": {"type": "integer"}}, "required": ["text", "n"]})"),
      [](Json args) -> awaitable<std::string> { co_return args["text"].get<std::string>(); });
  auto failing = std::make_shared<ScriptedTool>("fail", J(R"({"type": "object"})"), [](Json) -> awaitable<std::string> {
    // Suspends first, so the exception is thrown from a resumed coroutine and not during the
    // initial call.
    co_await sleep_for(1ms);
    throw std::runtime_error("disk on fire");
  });
  auto odd = std::make_shared<ScriptedTool>("odd", J(R"({"type": "object"})"), [](Json) -> awaitable<std::string> {
    // An int is not a std::exception and carries no message, hence "unknown error" in the table.
    // The co_return after it is never reached, but it is what makes the lambda a coroutine, so
    // that the throw happens when the result is awaited.
    throw 42;
    co_return "";
  });
  // The schema is at fault here, so validation throws. The registry reports that as "Error
  // executing", not as "Invalid parameters".
  auto arrayish = std::make_shared<ScriptedTool>("arrayish", J(R"({"type": "array"})"));
  reg.register_tool(echo);
  reg.register_tool(failing);
  reg.register_tool(odd);
  reg.register_tool(arrayish);

  struct Case {
    const char* name;
    const char* params;
    const char* result;
  };
  // Several validation errors are joined with "; " into one line. Each row expects ordinary text,
  // whatever went wrong.
  const std::vector<Case> cases = {
      {"echo", R"({"text": "hi", "n": 1, "ignored": true})", "hi"},
      {"missing", R"({})", "Error: Tool 'missing' not found"},
      {"echo", R"({})", "Error: Invalid parameters for tool 'echo': missing required text; missing required n"},
      {"echo", R"(["text"])", "Error: Invalid parameters for tool 'echo': parameter should be object"},
      {"echo", R"({"text": "hi", "n": 1.5})", "Error: Invalid parameters for tool 'echo': n should be integer"},
      {"fail", R"({})", "Error executing fail: disk on fire"},
      {"odd", R"({})", "Error executing odd: unknown error"},
      {"arrayish", R"({})", "Error executing arrayish: Schema must be object type, got 'array'"},
  };
  for (const auto& c : cases) {
    // Runs each call to its end before the next one starts. An exception that escaped the registry
    // would surface here and fail the test.
    const std::string result = run_sync(reg.execute(c.name, J(c.params)));
    EXPECT_EQ(result, c.result) << c.name << " " << c.params;
  }
  // Invalid calls never reach the tool; the valid one did, with its members as sent.
  EXPECT_EQ(echo->calls, 1);
  // The undeclared member "ignored" is still there: validation neither removes nor rewrites
  // members.
  EXPECT_EQ(echo->last_args, J(R"({"text": "hi", "n": 1, "ignored": true})"));
  // The broken schema stopped the call before execute() was entered.
  EXPECT_EQ(arrayish->calls, 0);
}

TEST(ToolRegistry, CancellationPassesThroughUnchanged) {
  ToolRegistry reg;
  // Captured by reference in the tool's body, and set only if the long sleep runs out.
  bool reached_end = false;
  reg.register_tool(std::make_shared<ScriptedTool>("slow", J(R"({"type": "object"})"), [&](Json) -> awaitable<std::string> {
    co_await sleep_for(10s);
    reached_end = true;
    co_return "done";
  }));
  // Throws the cancellation from inside the tool, with nobody cancelling the task. The unreachable
  // co_return again makes the lambda a coroutine.
  reg.register_tool(std::make_shared<ScriptedTool>("self_cancel", J(R"({"type": "object"})"), [](Json) -> awaitable<std::string> {
    throw Cancelled();
    co_return "";
  }));

  run_loop([&]() -> awaitable<void> {
    // Started as a task of its own because a handle is needed to cancel it while it is still
    // sleeping.
    auto task = co_await spawn(reg.execute("slow", Json::object()));
    // Lets the task start and reach its 10 s sleep, so the cancellation hits a tool that is
    // already running.
    co_await sleep_for(5ms);
    task.cancel();
    bool cancelled = false;
    try {
      // If the registry turned the cancellation into an error text, this would return normally and
      // the flag would stay false.
      co_await task.wait();
    } catch (const Cancelled&) {
      cancelled = true;
    }
    EXPECT_TRUE(cancelled);
    // Shows that the body was cut off in its sleep and did not run on to the end.
    EXPECT_FALSE(reached_end);

    bool passed = false;
    try {
      // Awaited directly, without a task in between. The result must be the exception itself, not
      // a text such as those the "fail" and "odd" tools produce, or a caller could not tell a
      // stopped call from a failed one.
      co_await reg.execute("self_cancel", Json::object());
    } catch (const Cancelled&) {
      passed = true;
    }
    EXPECT_TRUE(passed);
  });
}

// The registry hands each call its turn and keeps the call's own copy: a caller may reuse (or drop)
// its context while the call runs.
TEST(ToolRegistry, EachCallKeepsTheTurnItWasGiven) {
  ToolRegistry reg;
  bool release = false;
  std::vector<std::string> seen;
  std::shared_ptr<ScriptedTool> tool;
  tool = std::make_shared<ScriptedTool>("probe", J(R"({"type": "object"})"), [&](Json) -> awaitable<std::string> {
    const TurnContext& turn = *tool->last_turn;
    while (!release) co_await sleep_for(1ms);
    seen.push_back(turn.channel + ":" + turn.chat_id + " " + turn.auth_token.value_or("-") + " " +
                   turn.session_key.value_or("-") + " " + turn.model + " " + turn.origin);
    co_return "ok";
  });
  reg.register_tool(tool);

  run_loop([&]() -> awaitable<void> {
    TurnContext turn;
    turn.channel = "main";
    turn.chat_id = "a";
    turn.auth_token = "tok-A";
    turn.session_key = "main:a";
    turn.model = "m";
    auto first = co_await spawn(reg.execute("probe", Json::object(), turn));
    turn.chat_id = "b";
    turn.auth_token = "tok-B";
    turn.session_key.reset();
    turn.origin = "cron:j1";
    auto second = co_await spawn(reg.execute("probe", Json::object(), turn));
    turn = {};
    release = true;
    EXPECT_EQ(co_await first.wait(), "ok");
    EXPECT_EQ(co_await second.wait(), "ok");
  });
  EXPECT_EQ(seen, (std::vector<std::string>{"main:a tok-A main:a m ", "main:b tok-B - m cron:j1"}));
}
