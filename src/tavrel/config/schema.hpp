#pragma once

// The configuration record. Every section and field has a default, so an empty file is a complete
// configuration. Each struct lists its fields once, in file order, through `visit`, which drives
// reading, writing and environment overrides generically.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <map>
#include <string>
#include <typeinfo>
#include <variant>
#include <vector>

namespace tavrel::config {

using StringList = std::vector<std::string>;

// Field types here are limited to those the loader can convert: bool, int64_t, double,
// std::string, StringList or another visited struct. A plain int would not compile.
struct HeartbeatConfig {
  bool enabled = true;
  std::string channel = "main";
  std::string chat_id = "desktop";
  // Conversion applies no range limit, so zero and negative values are stored as given.
  int64_t every_minutes = 30;

  bool operator==(const HeartbeatConfig&) const = default;

  template <class V>
  void visit(V&& v) {
    // Keys must be lower case, because override names are lowered before they are compared, and
    // must not contain a double underscore, which separates levels. An underscore followed by a
    // digit would not survive the trip through camelCase.
    v("enabled", enabled);
    v("channel", channel);
    v("chat_id", chat_id);
    v("every_minutes", every_minutes);
  }
};

// Reached as agents.defaults, so the nested interval is set by
// TAVREL_AGENTS__DEFAULTS__HEARTBEAT__EVERY_MINUTES.
struct AgentDefaults {
  // The tilde is kept as written, also when saved; Config::workspace_path expands it at each call.
  std::string workspace = "~/.tavrel/workspace";
  int64_t max_tokens = 8192;
  double temperature = 0.3;
  int64_t max_tool_iterations = 0;
  HeartbeatConfig heartbeat;

  bool operator==(const AgentDefaults&) const = default;

  template <class V>
  void visit(V&& v) {
    v("workspace", workspace);
    v("max_tokens", max_tokens);
    v("temperature", temperature);
    v("max_tool_iterations", max_tool_iterations);
    v("heartbeat", heartbeat);
  }
};

struct AgentsConfig {
  AgentDefaults defaults;

  bool operator==(const AgentsConfig&) const = default;

  template <class V>
  void visit(V&& v) {
    v("defaults", defaults);
  }
};

// The channels' sections. Each channel folder declares its own section struct (fields listed through
// `visit` like the rest) and registers it with its channel; this record holds one value of every
// registered section, in the order the file writes them. A value is reached by its type:
// `config.channels.get<channels::qq::QQConfig>()`.

// One field of a channel section, as the generic reading, writing and override code sees it.
using FieldRef = std::variant<bool*, int64_t*, double*, std::string*, StringList*>;

// What the configuration needs to know of a section type; built by `section_type<T>`.
struct ChannelSectionType {
  std::string name;  // the key under "channels" (snake_case): "feishu", "web"
  // Where the section sits among the others in the file (ascending); new channels go last.
  int file_position = 0;
  // Field names (snake_case) that hold secrets: never logged, never written to the file from the
  // environment.
  std::vector<std::string> secret_keys;
  const std::type_info* type = nullptr;
  std::shared_ptr<void> (*make)() = nullptr;
  std::shared_ptr<void> (*clone)(const void*) = nullptr;
  bool (*equals)(const void*, const void*) = nullptr;
  void (*fields)(void*, const std::function<void(const char*, FieldRef)>&) = nullptr;
};

template <class T>
ChannelSectionType section_type(std::string name, int file_position, std::vector<std::string> secret_keys) {
  ChannelSectionType t;
  t.name = std::move(name);
  t.file_position = file_position;
  t.secret_keys = std::move(secret_keys);
  t.type = &typeid(T);
  t.make = [] { return std::shared_ptr<void>(std::make_shared<T>()); };
  t.clone = [](const void* p) { return std::shared_ptr<void>(std::make_shared<T>(*static_cast<const T*>(p))); };
  t.equals = [](const void* a, const void* b) { return *static_cast<const T*>(a) == *static_cast<const T*>(b); };
  t.fields = [](void* p, const std::function<void(const char*, FieldRef)>& f) {
    static_cast<T*>(p)->visit([&](const char* key, auto& field) { f(key, FieldRef(&field)); });
  };
  return t;
}

// Every channel's section type in file order (the list is channels/sections.cpp, which holds no
// more than the sections: a program that only reads the configuration links none of the channels).
const std::vector<const ChannelSectionType*>& channel_section_types();
// The section type of `T` in that list; a type not listed is a programming error (logic_error).
const ChannelSectionType& channel_section_type(const std::type_info& type);

// One section's value, deep-copied with the record.
class ChannelSection {
 public:
  explicit ChannelSection(const ChannelSectionType& type) : type_(&type), value_(type.make()) {}
  ChannelSection(const ChannelSection& o) : type_(o.type_), value_(o.type_->clone(o.value_.get())) {}
  ChannelSection& operator=(const ChannelSection& o) {
    if (this != &o) {
      type_ = o.type_;
      value_ = o.type_->clone(o.value_.get());
    }
    return *this;
  }
  ChannelSection(ChannelSection&&) noexcept = default;
  ChannelSection& operator=(ChannelSection&&) noexcept = default;

  bool operator==(const ChannelSection& o) const {
    return type_ == o.type_ && type_->equals(value_.get(), o.value_.get());
  }

  template <class V>
  void visit(V&& v) {
    type_->fields(value_.get(), [&](const char* key, FieldRef field) {
      std::visit([&](auto* p) { v(key, *p); }, field);
    });
  }

  const ChannelSectionType& type() const { return *type_; }
  void* get() const { return value_.get(); }

 private:
  const ChannelSectionType* type_;
  std::shared_ptr<void> value_;
};

struct ChannelsConfig {
  ChannelsConfig();

  bool operator==(const ChannelsConfig&) const = default;

  template <class T>
  T& get() {
    return *static_cast<T*>(find(typeid(T)));
  }
  template <class T>
  const T& get() const {
    return *static_cast<const T*>(find(typeid(T)));
  }

  template <class V>
  void visit(V&& v) {
    for (auto& s : sections_) v(s.type().name.c_str(), s);
  }

 private:
  // Throws std::logic_error for a type no channel registered.
  void* find(const std::type_info& type) const;

  std::vector<ChannelSection> sections_;
};

struct ExecToolConfig {
  int64_t timeout = 120;
  // Kernel sandbox of commands and Python: "off", "workspace", "strict", or "auto" ("workspace"
  // when tools are confined to the workspace, else "off").
  std::string sandbox = "auto";
  // Limits of a sandboxed child (0: none). Processes count beyond those the user already runs.
  int64_t max_processes = 512;
  int64_t max_file_size_mb = 1024;
  int64_t max_memory_mb = 8192;
  int64_t max_open_files = 4096;

  bool operator==(const ExecToolConfig&) const = default;

  template <class V>
  void visit(V&& v) {
    v("timeout", timeout);
    v("sandbox", sandbox);
    v("max_processes", max_processes);
    v("max_file_size_mb", max_file_size_mb);
    v("max_memory_mb", max_memory_mb);
    v("max_open_files", max_open_files);
  }
};

// Where "web_search" looks things up: "cloud" (the maker's service, with the user's login),
// "searxng" (a SearXNG instance's JSON API at `base_url`) or "brave" (the Brave Search API at
// `base_url`, its public address when empty, with `api_key`).
struct WebSearchConfig {
  std::string provider = "cloud";
  std::string base_url;
  std::string api_key;

  bool operator==(const WebSearchConfig&) const = default;

  template <class V>
  void visit(V&& v) {
    v("provider", provider);
    v("base_url", base_url);
    v("api_key", api_key);
  }
};

struct WebToolsConfig {
  WebSearchConfig search;

  bool operator==(const WebToolsConfig&) const = default;

  template <class V>
  void visit(V&& v) {
    v("search", search);
  }
};

// Which model "vision" asks: "auto" (the user's own API while one is chosen, else the maker's
// cloud) or "cloud" (always the cloud).
struct VisionToolConfig {
  std::string provider = "auto";

  bool operator==(const VisionToolConfig&) const = default;

  template <class V>
  void visit(V&& v) {
    v("provider", provider);
  }
};

// One MCP server whose tools the agent may use, in the shape other MCP clients read: a program
// started with `command` and `args` (stdio), or a remote endpoint at `url` (Streamable HTTP, or the
// older HTTP+SSE transport when the server answers that way). `env` and `headers` often hold keys
// and tokens: they are secrets and never logged. `tool_timeout` is in seconds. Only the tools of
// `trusted` servers run while the agent is restricted to its workspace.
struct McpServerConfig {
  std::string command;
  StringList args;
  std::map<std::string, std::string> env;
  std::string cwd;
  std::string url;
  std::map<std::string, std::string> headers;
  bool enabled = true;
  double tool_timeout = 60;
  bool trusted = false;

  bool operator==(const McpServerConfig&) const = default;
};
// `tools.mcpServers`: server name -> server. Its names and the keys of `env` and `headers` are kept
// exactly as written (they are not configuration keys).
using McpServers = std::map<std::string, McpServerConfig>;

struct ToolsConfig {
  ExecToolConfig exec;
  WebToolsConfig web;
  VisionToolConfig vision;
  bool restrict_to_workspace = false;
  std::string permission_mode = "open";
  // Seconds a permission question may wait for its answer before it is refused; 0: no limit.
  int64_t permission_timeout = 0;
  McpServers mcp_servers;

  bool operator==(const ToolsConfig&) const = default;

  template <class V>
  void visit(V&& v) {
    v("exec", exec);
    v("web", web);
    v("vision", vision);
    v("restrict_to_workspace", restrict_to_workspace);
    v("permission_mode", permission_mode);
    v("permission_timeout", permission_timeout);
    v("mcp_servers", mcp_servers);
  }
};

// What goes to the maker's cloud service besides the requests the user makes of it.
struct CloudConfig {
  // The daily count of requests sent to a custom API, reported to the cloud for a logged-in user.
  bool activity_report = true;

  bool operator==(const CloudConfig&) const = default;

  template <class V>
  void visit(V&& v) {
    v("activity_report", activity_report);
  }
};

// Where the gateway writes its log: standard error, or a file of bounded size ("~" is expanded).
struct LogConfig {
  std::string file;
  int64_t max_bytes = int64_t{10} << 20;

  bool operator==(const LogConfig&) const = default;

  template <class V>
  void visit(V&& v) {
    v("file", file);
    v("max_bytes", max_bytes);
  }
};

struct SessionsConfig {
  int64_t cache_bytes = int64_t{64} << 20;  // the session store's in-memory cache

  bool operator==(const SessionsConfig&) const = default;

  template <class V>
  void visit(V&& v) {
    v("cache_bytes", cache_bytes);
  }
};

struct Config {
  AgentsConfig agents;
  ChannelsConfig channels;
  ToolsConfig tools;
  CloudConfig cloud;
  LogConfig log;
  SessionsConfig sessions;

  bool operator==(const Config&) const = default;

  template <class V>
  void visit(V&& v) {
    v("agents", agents);
    v("channels", channels);
    v("sessions", sessions);
    v("tools", tools);
    v("cloud", cloud);
    v("log", log);
  }

  // `agents.defaults.workspace` with "~" expanded; not created here.
  std::filesystem::path workspace_path() const;
};

}  // namespace tavrel::config
