/*
 * Checks the arguments of a tool call against the tool's JSON Schema, reads them out one by one,
 * and compares and prints JSON values the way Python does. `validate_params` prepares the schema
 * and hands it to the recursive `validate`, which gathers error texts for bad arguments and throws
 * only when the schema itself is malformed. The `arg_` readers and `opt_string` repeat the type
 * check through `member` and `wrong_type`, so they also work on arguments nobody validated.
 * Nothing is kept between calls.
 */
#include "tavrel/agent/tools/base.hpp"

#include <utf8proc.h>

#include <fmt/format.h>

#include <limits>

#include "tavrel/core/text.hpp"

namespace tavrel::agent::tools {
namespace {

// The six type names validation knows; any other "type" leaves the value's type unchecked.
bool known_type(const Json& t) {
  // A list such as ["string", "null"] is not a string and so counts as unknown.
  if (!t.is_string()) return false;
  const auto& s = t.get_ref<const std::string&>();
  return s == "string" || s == "integer" || s == "number" || s == "boolean" || s == "array" || s == "object";
}

// Python's isinstance view of JSON values: bool is a subclass of int, so true and false count as
// whole numbers.
bool satisfies(const Json& v, std::string_view type) {
  if (type == "string") return v.is_string();
  // The library's integer test covers unsigned values too. 3.0 is stored as a float, so it fails
  // "integer" and passes "number".
  if (type == "integer") return v.is_number_integer() || v.is_boolean();
  if (type == "number") return v.is_number() || v.is_boolean();
  if (type == "boolean") return v.is_boolean();
  if (type == "array") return v.is_array();
  if (type == "object") return v.is_object();
  return true;
}

// Callers test this before `as_long_double`, whose last step throws on a value that is not a
// number.
bool numeric(const Json& v) { return v.is_number() || v.is_boolean(); }

// long double holds every int64, uint64 and double exactly on this platform, so comparisons between
// mixed integer and float values are exact, as Python's are.
long double as_long_double(const Json& v) {
  if (v.is_boolean()) return v.get<bool>() ? 1 : 0;
  // Unsigned goes before the general integer test, which also accepts it: 18446744073709551615
  // read as int64 would turn into -1.
  if (v.is_number_unsigned()) return static_cast<long double>(v.get<uint64_t>());
  if (v.is_number_integer()) return static_cast<long double>(v.get<int64_t>());
  return static_cast<long double>(v.get<double>());
}

// Python's == on decoded JSON: 1 == 1.0 == True, objects regardless of member order.
bool python_equal(const Json& a, const Json& b) {
  // Numbers are settled before the type tags are compared, because 1, 1.0 and true carry different
  // tags. An enum of [1] therefore accepts 1.0.
  if (numeric(a) && numeric(b)) return as_long_double(a) == as_long_double(b);
  if (a.type() != b.type()) return false;
  switch (a.type()) {
    case Json::value_t::null:
      return true;
    case Json::value_t::string:
      return a.get_ref<const std::string&>() == b.get_ref<const std::string&>();
    case Json::value_t::array:
      if (a.size() != b.size()) return false;
      for (size_t i = 0; i < a.size(); ++i)
        if (!python_equal(a[i], b[i])) return false;
      return true;
    case Json::value_t::object:
      // With equal sizes, finding every key of `a` in `b` proves that both have the same keys.
      if (a.size() != b.size()) return false;
      for (const auto& [k, v] : a.items()) {
        auto it = b.find(k);
        if (it == b.end() || !python_equal(v, *it)) return false;
      }
      return true;
    default:
      return a == b;
  }
}

// str() of a schema value inside an f-string.
std::string python_str(const Json& v) {
  // A string goes in bare, without the quotes `python_repr` would add.
  if (v.is_string()) return v.get<std::string>();
  return python_repr(v);
}

bool printable(char32_t c) {
  // ASCII has its own rule because the plain space is in category ZS and would be refused below,
  // while repr leaves it as it is.
  if (c < 0x80) return c >= 0x20 && c < 0x7F;
  switch (utf8proc_category(static_cast<utf8proc_int32_t>(c))) {
    case UTF8PROC_CATEGORY_CC:
    case UTF8PROC_CATEGORY_CF:
    case UTF8PROC_CATEGORY_CS:
    case UTF8PROC_CATEGORY_CO:
    case UTF8PROC_CATEGORY_CN:
    case UTF8PROC_CATEGORY_ZL:
    case UTF8PROC_CATEGORY_ZP:
    case UTF8PROC_CATEGORY_ZS:
      return false;
    default:
      return true;
  }
}

// Works on code points rather than bytes, so that one escape stands for one whole character.
std::string repr_string(std::string_view s) {
  const std::u32string u = text::to_u32(s);
  const bool has_single = u.find(U'\'') != std::u32string::npos;
  const bool has_double = u.find(U'"') != std::u32string::npos;
  // Double quotes are used only when they save escaping: it's becomes "it's", but a text holding
  // both kinds stays in single quotes and has its single quotes escaped.
  const char quote = has_single && !has_double ? '"' : '\'';
  std::string out(1, quote);
  for (char32_t c : u) {
    if (c == static_cast<char32_t>(quote) || c == U'\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c == U'\t') {
      out += "\\t";
    } else if (c == U'\n') {
      out += "\\n";
    } else if (c == U'\r') {
      out += "\\r";
    } else if (printable(c)) {
      text::append_utf8(out, c);
    } else if (c < 0x100) {
      out += fmt::format("\\x{:02x}", static_cast<unsigned>(c));
    } else if (c < 0x10000) {
      out += fmt::format("\\u{:04x}", static_cast<unsigned>(c));
    } else {
      out += fmt::format("\\U{:08x}", static_cast<unsigned>(c));
    }
  }
  out += quote;
  return out;
}

// A missing keyword and one set to null look the same to callers, which test `is_null`. The result
// is a reference into `schema` or to the static null, so it must not outlive `schema`.
const Json& schema_member(const Json& schema, const char* key) {
  static const Json absent;
  auto it = schema.find(key);
  return it == schema.end() ? absent : *it;
}

// A bad schema is the tool's fault and not the caller's, so it is thrown instead of joining the
// error texts.
void require_object_schema(const Json& node, std::string_view what) {
  if (!node.is_object()) throw std::invalid_argument(fmt::format("{} must be a schema object", what));
}

// Top-level members have no leading dot: "a", then "a.b", or "a[0].b" below an array.
std::string child_path(const std::string& path, std::string_view name) {
  return path.empty() ? std::string(name) : fmt::format("{}.{}", path, name);
}

// Bounds are inclusive: with a minimum of 1, the value 1 passes and 0 gives "count must be >= 1".
// The type check has already shown `value` to be numeric.
void check_bound(const Json& value, const Json& schema, const char* key, bool lower, const std::string& label,
                 std::vector<std::string>& errors) {
  const Json& bound = schema_member(schema, key);
  if (bound.is_null()) return;
  if (!numeric(bound)) throw std::invalid_argument(fmt::format("{} must be a number", key));
  // In double, 9007199254740993 would round to 9007199254740992 and slip past a maximum of that
  // size.
  const long double v = as_long_double(value), b = as_long_double(bound);
  if (lower ? v < b : v > b)
    errors.push_back(fmt::format("{} must be {} {}", label, lower ? ">=" : "<=", python_str(bound)));
}

void check_length(size_t length, const Json& schema, const char* key, bool lower, const std::string& label,
                  std::vector<std::string>& errors) {
  const Json& bound = schema_member(schema, key);
  if (bound.is_null()) return;
  if (!numeric(bound)) throw std::invalid_argument(fmt::format("{} must be a number", key));
  // Converting both sides avoids a signed and unsigned mix: a minLength of -1 stays below every
  // length instead of wrapping to a huge one.
  const long double n = static_cast<long double>(length), b = as_long_double(bound);
  if (lower ? n < b : n > b)
    errors.push_back(fmt::format("{} must be {} {} chars", label, lower ? "at least" : "at most", python_str(bound)));
}

// Goes depth first and collects all errors instead of stopping at the first. `path` is empty at
// the top and grows with each level.
std::vector<std::string> validate(const Json& value, const Json& schema, const std::string& path) {
  require_object_schema(schema, path.empty() ? "parameters" : path);
  const Json& type_node = schema_member(schema, "type");
  // An empty `type` switches off every block below that depends on a type; only the enum check
  // still applies.
  const std::string type = known_type(type_node) ? type_node.get<std::string>() : std::string();
  const std::string label = path.empty() ? "parameter" : path;

  // A wrong type ends this node with a single error, because the blocks below read the value as
  // the declared type and would throw on another.
  if (!type.empty() && !satisfies(value, type)) return {fmt::format("{} should be {}", label, type)};

  std::vector<std::string> errors;
  if (const Json& choices = schema_member(schema, "enum"); !choices.is_null()) {
    if (!choices.is_array()) throw std::invalid_argument("enum must be a list");
    bool found = false;
    for (const Json& c : choices) found = found || python_equal(value, c);
    if (!found) errors.push_back(fmt::format("{} must be one of {}", label, python_repr(choices)));
  }
  if (type == "integer" || type == "number") {
    check_bound(value, schema, "minimum", true, label, errors);
    check_bound(value, schema, "maximum", false, label, errors);
  }
  if (type == "string") {
    const size_t n = text::length(value.get_ref<const std::string&>());
    check_length(n, schema, "minLength", true, label, errors);
    check_length(n, schema, "maxLength", false, label, errors);
  }
  if (type == "object") {
    const Json& required = schema_member(schema, "required");
    if (!required.is_null()) {
      if (!required.is_array()) throw std::invalid_argument("required must be a list");
      for (const Json& name : required) {
        if (!name.is_string()) throw std::invalid_argument("required must list member names");
        const auto& key = name.get_ref<const std::string&>();
        // Only presence counts here. A null member satisfies `required` and is left to the type
        // check of its own schema.
        if (!value.contains(key)) errors.push_back("missing required " + child_path(path, key));
      }
    }
    const Json& properties = schema_member(schema, "properties");
    if (!properties.is_null()) {
      if (!properties.is_object()) throw std::invalid_argument("properties must be an object");
      // Walking the value's members, not the schema's, passes over undeclared ones and leaves
      // absent optional ones alone.
      for (const auto& [key, member] : value.items()) {
        auto it = properties.find(key);
        if (it == properties.end()) continue;
        auto sub = validate(member, *it, child_path(path, key));
        errors.insert(errors.end(), std::make_move_iterator(sub.begin()), std::make_move_iterator(sub.end()));
      }
    }
  }
  if (type == "array") {
    const Json& items = schema_member(schema, "items");
    if (!items.is_null()) {
      for (size_t i = 0; i < value.size(); ++i) {
        // With string items, ["a", 2] under "tags" gives "tags[1] should be string".
        auto sub = validate(value[i], items, fmt::format("{}[{}]", path, i));
        errors.insert(errors.end(), std::make_move_iterator(sub.begin()), std::make_move_iterator(sub.end()));
      }
    }
  }
  return errors;
}

// nullptr means absent. A member set to null is returned and then fails the reader's type check.
// The pointer leads into `args` and is valid only while that lives unchanged.
const Json* member(const Json& args, std::string_view name) {
  if (!args.is_object()) throw ArgumentError("parameter should be object");
  auto it = args.find(name);
  return it == args.end() ? nullptr : &*it;
}

[[noreturn]] void wrong_type(std::string_view name, std::string_view type) {
  throw ArgumentError(fmt::format("{} should be {}", name, type));
}

}  // namespace

std::vector<std::string> Tool::validate_params(const Json& params) const {
  Json schema = parameters();
  // A tool with null parameters accepts any object.
  if (schema.is_null()) schema = Json::object();
  if (!schema.is_object()) throw std::invalid_argument("parameters must be a schema object");
  if (auto it = schema.find("type"); it != schema.end() && !(it->is_string() && it->get_ref<const std::string&>() == "object"))
    throw std::invalid_argument("Schema must be object type, got " + python_repr(*it));
  // Set on the local copy, so that `validate` also rejects arguments that are not an object, such
  // as a list.
  schema["type"] = "object";
  return validate(params, schema, "");
}

Json Tool::to_schema() const {
  Json function = Json::object();
  function["name"] = name();
  function["description"] = description();
  function["parameters"] = parameters();
  Json def = Json::object();
  def["type"] = "function";
  def["function"] = std::move(function);
  return def;
}

std::string arg_string(const Json& args, std::string_view name) {
  const Json* v = member(args, name);
  if (!v) throw ArgumentError(fmt::format("missing required {}", name));
  if (!v->is_string()) wrong_type(name, "string");
  return v->get<std::string>();
}

std::string arg_string(const Json& args, std::string_view name, std::string_view fallback) {
  const Json* v = member(args, name);
  if (!v) return std::string(fallback);
  if (!v->is_string()) wrong_type(name, "string");
  return v->get<std::string>();
}

// nullopt means absent only. An empty string comes back as such, so callers that treat both alike
// must test for both.
std::optional<std::string> opt_string(const Json& args, std::string_view name) {
  const Json* v = member(args, name);
  if (!v) return std::nullopt;
  if (!v->is_string()) wrong_type(name, "string");
  return v->get<std::string>();
}

// A float is refused even when whole: 2.0 throws "should be integer".
int64_t arg_int(const Json& args, std::string_view name, int64_t fallback) {
  const Json* v = member(args, name);
  if (!v) return fallback;
  if (v->is_boolean()) return v->get<bool>() ? 1 : 0;
  if (v->is_number_unsigned()) {
    const uint64_t u = v->get<uint64_t>();
    return u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) ? std::numeric_limits<int64_t>::max()
                                                                          : static_cast<int64_t>(u);
  }
  if (v->is_number_integer()) return v->get<int64_t>();
  wrong_type(name, "integer");
}

double arg_number(const Json& args, std::string_view name, double fallback) {
  const Json* v = member(args, name);
  if (!v) return fallback;
  if (v->is_boolean()) return v->get<bool>() ? 1.0 : 0.0;
  if (v->is_number()) return v->get<double>();
  wrong_type(name, "number");
}

// Stricter than the number readers: 0 and 1 are refused, although true and false count as numbers
// there.
bool arg_bool(const Json& args, std::string_view name, bool fallback) {
  const Json* v = member(args, name);
  if (!v) return fallback;
  if (!v->is_boolean()) wrong_type(name, "boolean");
  return v->get<bool>();
}

// Recurses through lists and objects, members in the order the JSON type iterates them: {"a": [1,
// null]} gives {'a': [1, None]}.
std::string python_repr(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null:
      return "None";
    case Json::value_t::boolean:
      return text::py_bool(value.get<bool>());
    case Json::value_t::number_integer:
      return std::to_string(value.get<int64_t>());
    case Json::value_t::number_unsigned:
      return std::to_string(value.get<uint64_t>());
    case Json::value_t::number_float:
      return json::float_repr(value.get<double>());
    case Json::value_t::string:
      return repr_string(value.get_ref<const std::string&>());
    case Json::value_t::array: {
      std::string out = "[";
      bool first = true;
      for (const Json& item : value) {
        if (!first) out += ", ";
        first = false;
        out += python_repr(item);
      }
      return out + "]";
    }
    case Json::value_t::object: {
      std::string out = "{";
      bool first = true;
      for (const auto& [k, v] : value.items()) {
        if (!first) out += ", ";
        first = false;
        out += repr_string(k) + ": " + python_repr(v);
      }
      return out + "}";
    }
    default:
      return "<binary>";
  }
}

}  // namespace tavrel::agent::tools
