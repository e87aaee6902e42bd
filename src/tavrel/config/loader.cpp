#include "tavrel/config/loader.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <set>
#include <type_traits>

#include "tavrel/config/settings.hpp"
#include "tavrel/core/fs.hpp"
#include "tavrel/core/log.hpp"
#include "tavrel/core/text.hpp"


namespace tavrel::config {
namespace {

// Tells nested records from leaf fields at compile time: a type with a generic visit is walked
// recursively, while a type without one, such as StringList, needs a convert overload.
template <class T>
concept Section = requires(T& t) { t.visit([](const char*, auto&) {}); };

// Renders a value for an error message, cut to at most 60 bytes: 57 of text plus three dots.
std::string describe(const Json& v) {
  std::string text = json::dumps(v);
  if (text.size() > 60) text = text.substr(0, 57) + "...";
  return text;
}


std::string trim_ascii(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return std::string(s);
}

// Lossless conversions into the declared field types; anything else is an error naming the field.
void convert(const Json& v, bool& out, const std::string& where) {
  if (v.is_boolean()) {
    out = v.get<bool>();
    return;
  }
  if (v.is_number()) {
    double d = v.get<double>();
    if (d == 0 || d == 1) {
      out = d == 1;
      return;
    }
  }
  if (v.is_string()) {
    std::string s = text::lower_ascii(trim_ascii(v.get<std::string>()));
    static const char* yes[] = {"1", "on", "t", "true", "y", "yes"};
    static const char* no[] = {"0", "off", "f", "false", "n", "no"};
    for (const char* w : yes)
      if (s == w) {
        out = true;
        return;
      }
    for (const char* w : no)
      if (s == w) {
        out = false;
        return;
      }
  }
  throw ConfigError(where + ": Input should be a valid boolean, got " + describe(v));
}

void convert(const Json& v, int64_t& out, const std::string& where) {
  if (v.is_number_integer()) {
    // An unsigned value above INT64_MAX would turn negative in the conversion below, so it is
    // refused first.
    if (v.is_number_unsigned() && v.get<uint64_t>() > static_cast<uint64_t>(INT64_MAX))
      throw ConfigError(where + ": Input is too large, got " + describe(v));
    out = v.get<int64_t>();
    return;
  }
  if (v.is_boolean()) {
    out = v.get<bool>() ? 1 : 0;
    return;
  }
  if (v.is_number_float()) {
    double d = v.get<double>();
    // Accepts 5.0 as 5 and refuses 5.5. The 9.2e18 bound stays below 2^63 (about 9.223e18),
    // because casting a double outside the int64_t range is undefined.
    if (std::isfinite(d) && d == std::trunc(d) && std::fabs(d) < 9.2e18) {
      out = static_cast<int64_t>(d);
      return;
    }
  }
  if (v.is_string()) {
    std::string s = trim_ascii(v.get<std::string>());
    int64_t n = 0;
    // std::from_chars does not accept a leading plus sign, so it is stepped over: "+5" gives 5.
    const char* begin = s.data() + (s.starts_with("+") ? 1 : 0);
    auto [end, ec] = std::from_chars(begin, s.data() + s.size(), n);
    // The whole text must be consumed, so "12abc" fails, and a number too large for int64_t fails
    // through ec.
    if (!s.empty() && ec == std::errc() && end == s.data() + s.size()) {
      out = n;
      return;
    }
  }
  throw ConfigError(where + ": Input should be a valid integer, got " + describe(v));
}

void convert(const Json& v, double& out, const std::string& where) {
  if (v.is_number()) {
    out = v.get<double>();
    return;
  }
  if (v.is_boolean()) {
    out = v.get<bool>() ? 1.0 : 0.0;
    return;
  }
  if (v.is_string()) {
    std::string s = trim_ascii(v.get<std::string>());
    char* end = nullptr;
    double d = s.empty() ? 0 : std::strtod(s.c_str(), &end);
    // The end pointer is null when the text was empty, so emptiness is tested first; "1.5x" fails
    // because strtod stops at the x.
    if (!s.empty() && end == s.c_str() + s.size()) {
      out = d;
      return;
    }
  }
  throw ConfigError(where + ": Input should be a valid number, got " + describe(v));
}

void convert(const Json& v, std::string& out, const std::string& where) {
  if (v.is_string()) {
    out = v.get<std::string>();
    return;
  }
  if (v.is_number_integer()) {  // an id or password written without quotes keeps its digits
    out = json::dumps(v);
    return;
  }
  throw ConfigError(where + ": Input should be a valid string, got " + describe(v));
}

void convert(const Json& v, StringList& out, const std::string& where) {
  if (!v.is_array()) throw ConfigError(where + ": Input should be a valid list, got " + describe(v));
  // Items are gathered in a separate list, so a bad one leaves the field untouched. Its index
  // joins the name in the error, as in "channels.email.allowFrom.2".
  StringList items;
  for (size_t i = 0; i < v.size(); ++i) {
    std::string item;
    convert(v[i], item, where + "." + std::to_string(i));
    items.push_back(std::move(item));
  }
  out = std::move(items);
}

// --- tools.mcpServers: a map of objects whose names and env/header keys are the user's own --------

void convert(const Json& v, std::map<std::string, std::string>& out, const std::string& where) {
  if (!v.is_object()) throw ConfigError(where + ": Input should be a valid object, got " + describe(v));
  std::map<std::string, std::string> items;
  for (auto it = v.begin(); it != v.end(); ++it) {
    // The value may be a secret: the error names only the key.
    if (!it->is_string() && !it->is_number())
      throw ConfigError(where + "." + it.key() + ": Input should be a valid string");
    convert(*it, items[it.key()], where + "." + it.key());
  }
  out = std::move(items);
}

void convert(const Json& v, McpServerConfig& out, const std::string& where) {
  if (!v.is_object()) throw ConfigError(where + ": Input should be a valid object, got " + describe(v));
  McpServerConfig server;
  for (auto it = v.begin(); it != v.end(); ++it) {
    const std::string key = camel_to_snake(it.key());
    const std::string at = where + "." + it.key();
    if (key == "command") convert(*it, server.command, at);
    else if (key == "args") convert(*it, server.args, at);
    else if (key == "env") convert(*it, server.env, at);
    else if (key == "cwd") convert(*it, server.cwd, at);
    else if (key == "url") convert(*it, server.url, at);
    else if (key == "headers") convert(*it, server.headers, at);
    else if (key == "enabled") convert(*it, server.enabled, at);
    else if (key == "tool_timeout") convert(*it, server.tool_timeout, at);
    else if (key == "trusted") convert(*it, server.trusted, at);
    // Other clients' keys ("type", "disabled", "description", ...) are left alone.
  }
  if (server.tool_timeout <= 0) throw ConfigError(where + ".toolTimeout: Input should be greater than 0");
  out = std::move(server);
}

void convert(const Json& v, McpServers& out, const std::string& where) {
  // An environment override gives the whole map as JSON text.
  if (v.is_string()) {
    auto parsed = json::try_parse(v.get<std::string>());
    if (!parsed) throw ConfigError(where + ": Input should be a JSON object");
    convert(*parsed, out, where);
    return;
  }
  if (!v.is_object()) throw ConfigError(where + ": Input should be a valid object, got " + describe(v));
  McpServers servers;
  for (auto it = v.begin(); it != v.end(); ++it) convert(*it, servers[it.key()], where + "." + it.key());
  out = std::move(servers);
}

Json mcp_servers_to_json(const McpServers& servers) {
  Json out = Json::object();
  for (const auto& [name, s] : servers) {
    Json entry = Json::object();
    if (!s.command.empty()) {
      entry["command"] = s.command;
      entry["args"] = s.args;
      if (!s.env.empty()) entry["env"] = s.env;
      if (!s.cwd.empty()) entry["cwd"] = s.cwd;
    }
    if (!s.url.empty()) {
      entry["url"] = s.url;
      if (!s.headers.empty()) entry["headers"] = s.headers;
    }
    entry["enabled"] = s.enabled;
    entry["toolTimeout"] = s.tool_timeout;
    entry["trusted"] = s.trusted;
    out[name] = std::move(entry);
  }
  return out;
}

// Turns an internal path into the spelling used in the file, for error messages:
// "channels.feishu.app_id" becomes "channels.feishu.appId".
std::string file_key_path(const std::string& snake_path) {
  std::string out;
  size_t start = 0;
  while (start <= snake_path.size()) {
    size_t dot = snake_path.find('.', start);
    std::string part = snake_path.substr(start, dot == std::string::npos ? std::string::npos : dot - start);
    if (!out.empty()) out += '.';
    out += snake_to_camel(part);
    if (dot == std::string::npos) break;
    start = dot + 1;
  }
  return out;
}

// Overwrites just the fields present in the object; the others keep their current value. An
// explicit null is present, so it is passed on and fails conversion. Keys that match no field are
// ignored here. An exception can leave the section partly updated, so callers work on a Config
// they can discard.
template <Section S>
void read_section(S& section, const Json& object, const std::string& where) {
  if (!object.is_object())
    throw ConfigError(file_key_path(where) + ": Input should be a valid object, got " + describe(object));
  section.visit([&](const char* key, auto& field) {
    auto it = object.find(key);
    if (it == object.end()) return;
    // The path stays in snake_case during the recursion and is converted where an error may name
    // it.
    const std::string path = where.empty() ? key : where + "." + key;
    using F = std::decay_t<decltype(field)>;
    if constexpr (Section<F>) {
      read_section(field, *it, path);
    } else {
      convert(*it, field, file_key_path(path));
    }
  });
}

template <Section S>
Json write_section(S& section) {
  Json out = Json::object();
  section.visit([&](const char* key, auto& field) {
    using F = std::decay_t<decltype(field)>;
    if constexpr (Section<F>) {
      out[key] = write_section(field);
    } else if constexpr (std::is_same_v<F, McpServers>) {
      // Written only once servers are configured: most files never have any.
      if (!field.empty()) out[key] = mcp_servers_to_json(field);
    } else {
      out[key] = field;
    }
  });
  return out;
}

// Applies one override, `path` being the lower-case field names below the section. Returns false
// when the path names no field.
template <Section S>
bool apply_override(S& section, std::vector<std::string>::const_iterator first,
                    std::vector<std::string>::const_iterator last, const std::string& raw,
                    const std::string& where) {
  // The dereference of first below needs at least one remaining name.
  if (first == last) return false;
  bool found = false;
  section.visit([&](const char* key, auto& field) {
    // The visitor cannot stop early, so once a key has matched, the remaining calls return at
    // once.
    if (found || *first != key) return;
    found = true;
    const std::string path = where.empty() ? key : where + "." + key;
    using F = std::decay_t<decltype(field)>;
    if constexpr (Section<F>) {
      if (first + 1 == last) {
        // A whole section is given as a JSON object.
        auto parsed = json::try_parse(raw);
        if (!parsed) throw ConfigError(path + ": Input should be a JSON object, got " + raw);
        // Keys inside the object are looked up in snake_case, and fields it leaves out keep their
        // current value.
        read_section(field, *parsed, path);
      } else {
        found = apply_override(field, first + 1, last, raw, path);
      }
    } else {
      // Names left over after a leaf field, as in agents.defaults.workspace.x, mean that the path
      // names no field.
      if (first + 1 != last) {
        found = false;
        return;
      }
      if constexpr (std::is_same_v<F, StringList>) {
        auto parsed = json::try_parse(raw);
        if (!parsed) throw ConfigError(path + ": Input should be a JSON list, got " + raw);
        convert(*parsed, field, path);
      } else {
        // The raw text is wrapped as a JSON string, so "4096" reaches an int64_t field through the
        // string branch of convert, and a string field keeps the text "4096" unchanged.
        convert(Json(raw), field, path);
      }
    }
  });
  return found;
}

void print_line(const std::string& line) {
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

}  // namespace

ChannelsConfig::ChannelsConfig() {
  for (const ChannelSectionType* type : channel_section_types()) sections_.emplace_back(*type);
}

void* ChannelsConfig::find(const std::type_info& type) const {
  for (const auto& s : sections_)
    if (*s.type().type == type) return s.get();
  throw std::logic_error(std::string("no channel registered a configuration section of type ") + type.name());
}

// A relative workspace counts from the directory the program was started in.
std::filesystem::path Config::workspace_path() const {
  // The tilde has to be expanded first; otherwise "~/x" would count as relative and land below the
  // current directory.
  return fs::absolute(fs::expand_user(agents.defaults.workspace));
}

std::filesystem::path get_config_path() { return fs::data_dir() / "config.json"; }

std::filesystem::path get_data_dir() { return fs::ensure_dir(fs::data_dir()); }

// Puts an underscore before each upper-case letter except a leading one: "maxTokens" gives
// "max_tokens", but "appID" gives "app_i_d". Names already in snake_case pass through unchanged.
std::string camel_to_snake(std::string_view name) {
  std::string out;
  for (size_t i = 0; i < name.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(name[i]);
    if (std::isupper(c) && i > 0) out += '_';
    out += static_cast<char>(std::tolower(c));
  }
  return out;
}

// The first piece is copied as it stands and each later one is capitalised: "max_tool_iterations"
// gives "maxToolIterations". Empty pieces from doubled or trailing underscores disappear.
std::string snake_to_camel(std::string_view name) {
  std::string out;
  size_t start = 0;
  bool first = true;
  while (true) {
    size_t us = name.find('_', start);
    std::string_view piece = name.substr(start, us == std::string_view::npos ? std::string_view::npos : us - start);
    if (first) {
      out += piece;
      first = false;
    } else if (!piece.empty()) {
      out += static_cast<char>(std::toupper(static_cast<unsigned char>(piece[0])));
      for (char c : piece.substr(1)) out += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    if (us == std::string_view::npos) break;
    start = us + 1;
  }
  return out;
}

namespace {
Json convert_keys_with(const Json& value, std::string (*fn)(std::string_view)) {
  if (value.is_object()) {
    Json out = Json::object();
    for (auto it = value.begin(); it != value.end(); ++it) {
      // The MCP server map is the user's own naming (server names, env and header keys): verbatim.
      const bool verbatim = it.key() == "mcpServers" || it.key() == "mcp_servers";
      out[fn(it.key())] = verbatim ? it.value() : convert_keys_with(it.value(), fn);
    }
    return out;
  }
  if (value.is_array()) {
    Json out = Json::array();
    for (const auto& item : value) out.push_back(convert_keys_with(item, fn));
    return out;
  }
  return value;
}
}  // namespace

Json convert_keys(const Json& value) { return convert_keys_with(value, camel_to_snake); }
Json convert_to_camel(const Json& value) { return convert_keys_with(value, snake_to_camel); }

Config config_from_json(const Json& object) {
  if (!object.is_object()) throw ConfigError("Input should be a valid object, got " + describe(object));
  Config config;
  std::vector<std::string> sections;
  config.visit([&](const char* name, auto&) { sections.emplace_back(name); });
  for (auto it = object.begin(); it != object.end(); ++it) {
    if (std::find(sections.begin(), sections.end(), it.key()) == sections.end())
      throw ConfigError(snake_to_camel(it.key()) + ": Extra inputs are not permitted");
  }
  read_section(config, object, "");
  return config;
}

// visit is not const because reading assigns through it; write_section only copies the fields out,
// so the cast changes nothing.
Json config_to_json(const Config& config) { return write_section(const_cast<Config&>(config)); }

namespace {

// One TAVREL_ variable read as a configuration override: `path` holds the lower-case levels.
struct Override {
  std::string name;
  std::vector<std::string> path;
  std::string value;
};

std::vector<Override> environment_overrides() {
  std::vector<Override> overrides;
  // Secret overrides were withdrawn from the environment at start; tavrel_variables still has them.
  for (auto& [name, value] : tavrel_variables()) {
    std::string lowered = text::lower_ascii(name);
    if (!lowered.starts_with("tavrel_") || lowered.size() == 7) continue;
    Override o{name, {}, std::move(value)};
    std::string rest = lowered.substr(7);
    size_t start = 0;
    while (true) {
      size_t sep = rest.find("__", start);
      o.path.push_back(rest.substr(start, sep == std::string::npos ? std::string::npos : sep - start));
      if (sep == std::string::npos) break;
      start = sep + 2;
    }
    overrides.push_back(std::move(o));
  }
  // Whole sections first, so that deeper variables refine them.
  std::stable_sort(overrides.begin(), overrides.end(),
                   [](const Override& a, const Override& b) { return a.path.size() < b.path.size(); });
  return overrides;
}

Config with_environment(bool warn) {
  Config config;
  for (const auto& o : environment_overrides()) {
    Config attempt = config;
    try {
      if (apply_override(attempt, o.path.begin(), o.path.end(), o.value, "")) config = std::move(attempt);
    } catch (const ConfigError& e) {
      if (warn) log::warning("Ignoring environment variable {}: {}", o.name, e.what());
    }
  }
  return config;
}

bool is_secret_key(std::string_view key) { return is_secret_config_key(key); }

// Every text field whose key holds a secret, as (snake_case dotted path, value), in field order.
template <Section S>
void collect_secrets(S& section, const std::string& where, std::vector<std::pair<std::string, std::string>>& out) {
  section.visit([&](const char* key, auto& field) {
    const std::string path = where.empty() ? key : where + "." + key;
    using F = std::decay_t<decltype(field)>;
    if constexpr (Section<F>) {
      collect_secrets(field, path, out);
    } else if constexpr (std::is_same_v<F, std::string>) {
      if (is_secret_key(key)) out.emplace_back(path, field);
    }
  });
}

std::vector<std::pair<std::string, std::string>> secrets_of(const Config& config) {
  std::vector<std::pair<std::string, std::string>> out;
  collect_secrets(const_cast<Config&>(config), "", out);
  return out;
}

std::vector<std::string> split_path(const std::string& dotted) {
  std::vector<std::string> parts;
  size_t start = 0;
  while (true) {
    const size_t dot = dotted.find('.', start);
    parts.push_back(dotted.substr(start, dot == std::string::npos ? std::string::npos : dot - start));
    if (dot == std::string::npos) break;
    start = dot + 1;
  }
  return parts;
}

// The member at `path` (snake_case levels) of a snake_case object, or nullptr.
const Json* find_path(const Json& object, const std::vector<std::string>& path) {
  const Json* at = &object;
  for (const auto& part : path) {
    if (!at->is_object()) return nullptr;
    auto it = at->find(part);
    if (it == at->end()) return nullptr;
    at = &*it;
  }
  return at;
}

// The file at `path` as snake_case keys; nullopt when it is missing or unusable.
std::optional<Json> read_snake(const std::filesystem::path& path) {
  try {
    auto text = fs::read_file(path);
    if (!text) return std::nullopt;
    auto data = json::try_parse(*text);
    if (!data || !data->is_object()) return std::nullopt;
    return convert_keys(*data);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// The environment beside a configuration file that loaded. The file's values win, with two
// refinements: an override that the file's value hides is reported once per process (not at every
// load), and one that changes nothing (the first start wrote it into the file) is not; a secret
// given in the environment fills a secret key the file leaves empty, since such secrets are never
// written to the file (save_config).
void apply_environment_beside_file(Config& config, const Json& snake_data, const std::filesystem::path& path) {
  static std::mutex mu;
  static std::set<std::string>* reported = new std::set<std::string>;  // loads may run on other threads
  for (const auto& o : environment_overrides()) {
    Config attempt = config;
    bool valid = true;
    try {
      if (!apply_override(attempt, o.path.begin(), o.path.end(), o.value, "")) continue;  // names no key
    } catch (const ConfigError&) {
      valid = false;
    }
    if (valid && attempt == config) continue;
    const Json* in_file = find_path(snake_data, o.path);
    if (valid && is_secret_setting(o.name) && o.path.size() > 1 &&
        (!in_file || (in_file->is_string() && in_file->get<std::string>().empty()))) {
      config = std::move(attempt);
      continue;
    }
    {
      std::lock_guard lock(mu);
      if (!reported->insert(o.name).second) continue;
    }
    std::string dotted;
    for (const auto& part : o.path) dotted += (dotted.empty() ? "" : ".") + part;
    const std::string key = file_key_path(dotted);
    if (in_file) {
      log::warning("Environment variable {} is ignored because {} sets {}", o.name, path.string(), key);
    } else {
      log::warning("Environment variable {} is ignored because {} exists (the file's values are used alone); "
                   "set {} there instead",
                   o.name, path.string(), key);
    }
  }
}

}  // namespace

Config default_config_with_env() { return with_environment(true); }

namespace {

// The file's settings (without the environment) and its keys in snake case; nullopt when the file
// went away meanwhile. Throws when the file cannot be used.
std::optional<std::pair<Config, Json>> read_config_file(const std::filesystem::path& path) {
  std::string ext = text::lower_ascii(path.extension().string());
  if (ext == ".yaml" || ext == ".yml") throw ConfigError("YAML configuration files are not supported; use JSON");
  // Followed through symbolic links: users keep their configuration elsewhere and link it here.
  auto text = fs::read_file(path);
  if (!text) return std::nullopt;
  Json data = json::parse(*text);
  if (!data.is_object()) throw ConfigError("the configuration must be a JSON object");
  // Older files kept restrictToWorkspace under tools.exec.
  if (auto tools = data.find("tools"); tools != data.end() && tools->is_object()) {
    if (auto exec = tools->find("exec"); exec != tools->end() && exec->is_object()) {
      if (exec->contains("restrictToWorkspace") && !tools->contains("restrictToWorkspace")) {
        Json moved = (*exec)["restrictToWorkspace"];
        exec->erase("restrictToWorkspace");
        (*tools)["restrictToWorkspace"] = std::move(moved);
      }
    }
  }
  Json snake = convert_keys(data);
  Config config = config_from_json(snake);
  return std::make_pair(std::move(config), std::move(snake));
}

}  // namespace

Config load_config(const std::filesystem::path& path) {
  // Only a missing file is silent. Anything else in its place (a FIFO, a directory, a symbolic-link
  // loop) is an unusable file: warned about, and the defaults are used.
  if (!fs::entry_exists(path)) return default_config_with_env();
  try {
    auto file = read_config_file(path);
    if (!file) return default_config_with_env();
    auto& [config, snake] = *file;
    apply_environment_beside_file(config, snake, path);
    return std::move(config);
  } catch (const std::exception& e) {
    print_line("Warning: Failed to load config from " + path.string() + ": " + e.what());
    print_line("Using default configuration.");
    return default_config_with_env();
  }
}

void save_config(const Config& config, const std::filesystem::path& given) {
  const std::filesystem::path path = fs::absolute(given);
  fs::ensure_dir(path.parent_path());
  // A file that does not load (cut, not JSON, a wrong value) was read as the defaults: writing them
  // over it would lose every setting and key the user had there. It is kept aside first; when it
  // cannot be moved, nothing is written.
  if (fs::entry_exists(path)) {
    std::string why;
    try {
      (void)read_config_file(path);
    } catch (const std::exception& e) {
      why = e.what();
    }
    if (!why.empty()) {
      const std::filesystem::path aside = fs::move_aside_corrupt(path);
      log::warning("Unreadable config {} ({}) kept as {}", path.string(), text::prefix(why, 200), aside.string());
    }
  }
  Json out = config_to_json(config);
  // A secret that came from the environment stays there: the file keeps what it had (or nothing).
  // A value the program set since (a new login) differs from the environment's and is written.
  const auto from_env = secrets_of(with_environment(false));
  const auto defaults = secrets_of(Config{});
  const auto current = secrets_of(config);
  std::optional<std::optional<Json>> existing;
  for (size_t i = 0; i < current.size(); ++i) {
    const auto& [dotted, value] = current[i];
    if (from_env[i].second == defaults[i].second || value != from_env[i].second) continue;
    if (!existing) existing = read_snake(path);
    std::string kept;
    const auto parts = split_path(dotted);
    if (*existing) {
      if (const Json* in_file = find_path(**existing, parts)) {
        try {
          convert(*in_file, kept, dotted);
        } catch (const ConfigError&) {
          kept.clear();
        }
      }
    }
    Json* slot = &out;
    for (const auto& part : parts) slot = &(*slot)[part];
    *slot = kept;
  }
  json::DumpOptions options;
  options.indent = 2;
  options.ensure_ascii = false;
  fs::write_file_atomic(path, json::dumps(convert_to_camel(out), options), fs::Access::owner_only);
}

}  // namespace tavrel::config
