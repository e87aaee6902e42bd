#pragma once

// What every capability offered to the model has in common: a name, a description, a JSON-Schema
// for its arguments and an asynchronous `execute` that always yields a text. Failures are texts the
// model can read, never exceptions that escape to the agent loop; only cancellation passes through.

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "tavrel/agent/tools/turn_context.hpp"
#include "tavrel/core/json.hpp"
#include "tavrel/core/loop.hpp"

namespace tavrel::agent::tools {

using json::Json;

class Tool {
 public:
  virtual ~Tool() = default;

  // The name the model calls the tool by; unique within a registry.
  virtual std::string name() const = 0;
  // One paragraph for the model.
  virtual std::string description() const = 0;
  // A JSON-Schema object for the named arguments. Keys validation does not know ("description",
  // "default", ...) are only passed on to the model.
  virtual Json parameters() const = 0;

  // Runs one call. `args` is the call's argument object; members the tool does not declare are
  // ignored, declared optional members that are absent take the tool's defaults. `turn` is the
  // context of the turn making the call; the caller keeps it alive until the call has ended, and
  // the tool keeps nothing of it afterwards. The tool reports its own failures in the result text;
  // `Cancelled` passes through.
  virtual awaitable<std::string> execute(Json args, const TurnContext& turn) = 0;

  // The error texts for `params` checked against `parameters()`, in the order found; empty when
  // valid. Throws std::invalid_argument when the schema itself is not usable ("Schema must be
  // object type, got ..." for a top level that is not an object schema, or a malformed keyword).
  std::vector<std::string> validate_params(const Json& params) const;

  // {"type": "function", "function": {"name", "description", "parameters"}}
  Json to_schema() const;
};

// Readers for declared members of an argument object, for tools called directly as well as through
// the registry. A member of the wrong type (null included) throws ArgumentError with the same
// wording validation uses ("{name} should be string"); a missing required member throws
// "missing required {name}". Tools catch ArgumentError together with their other failures.
struct ArgumentError : std::invalid_argument {
  using std::invalid_argument::invalid_argument;
};

std::string arg_string(const Json& args, std::string_view name);
std::string arg_string(const Json& args, std::string_view name, std::string_view fallback);
std::optional<std::string> opt_string(const Json& args, std::string_view name);
// Booleans count as 0 and 1, as they do for "integer" in validation; unsigned values above the
// int64 range saturate.
int64_t arg_int(const Json& args, std::string_view name, int64_t fallback);
double arg_number(const Json& args, std::string_view name, double fallback);
bool arg_bool(const Json& args, std::string_view name, bool fallback);

// A value written the way Python's repr() writes the decoded JSON value ('text', True, None,
// [1, 'a'], {'k': 2}); error texts that quote a value use it.
std::string python_repr(const Json& value);

}  // namespace tavrel::agent::tools
