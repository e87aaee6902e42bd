#pragma once

// The configuration record. Every section and field has a default, so an empty file is a complete
// configuration. Each struct lists its fields once, in file order, through `visit`, which drives
// reading, writing and environment overrides generically.

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace tavrel::config {

using StringList = std::vector<std::string>;

struct HeartbeatConfig {
  bool enabled = true;
  std::string channel = "main";
  std::string chat_id = "desktop";
  int64_t every_minutes = 30;

  bool operator==(const HeartbeatConfig&) const = default;

  template <class V>
  void visit(V&& v) {
    v("enabled", enabled);
    v("channel", channel);
    v("chat_id", chat_id);
    v("every_minutes", every_minutes);
  }
};

struct AgentDefaults {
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

struct FeishuConfig {
  bool enabled = false;
  std::string app_id;
  std::string app_secret;
  std::string encrypt_key;
  std::string verification_token;
  StringList allow_from;

  bool operator==(const FeishuConfig&) const = default;

  template <class V>
  void visit(V&& v) {
    v("enabled", enabled);
    v("app_id", app_id);
    v("app_secret", app_secret);
    v("encrypt_key", encrypt_key);
    v("verification_token", verification_token);
    v("allow_from", allow_from);
  }
};

struct DingTalkConfig {
  bool enabled = false;
  std::string client_id;
  std::string client_secret;
  StringList allow_from;

  bool operator==(const DingTalkConfig&) const = default;

  template <class V>
  void visit(V&& v) {
    v("enabled", enabled);
    v("client_id", client_id);
    v("client_secret", client_secret);
    v("allow_from", allow_from);
  }
};

struct EmailConfig {
  bool enabled = false;
  bool consent_granted = false;
  std::string imap_host;
  int64_t imap_port = 993;
  std::string imap_username;
  std::string imap_password;
  std::string imap_mailbox = "INBOX";
  bool imap_use_ssl = true;
  std::string smtp_host;
  int64_t smtp_port = 587;
  std::string smtp_username;
  std::string smtp_password;
  bool smtp_use_tls = true;
  bool smtp_use_ssl = false;
  std::string from_address;
  bool auto_reply_enabled = true;
  int64_t poll_interval_seconds = 30;
  bool mark_seen = true;
  int64_t max_body_chars = 12000;
  std::string subject_prefix = "Re: ";
  StringList allow_from;

  bool operator==(const EmailConfig&) const = default;

  template <class V>
  void visit(V&& v) {
    v("enabled", enabled);
    v("consent_granted", consent_granted);
    v("imap_host", imap_host);
    v("imap_port", imap_port);
    v("imap_username", imap_username);
    v("imap_password", imap_password);
    v("imap_mailbox", imap_mailbox);
    v("imap_use_ssl", imap_use_ssl);
    v("smtp_host", smtp_host);
    v("smtp_port", smtp_port);
    v("smtp_username", smtp_username);
    v("smtp_password", smtp_password);
    v("smtp_use_tls", smtp_use_tls);
    v("smtp_use_ssl", smtp_use_ssl);
    v("from_address", from_address);
    v("auto_reply_enabled", auto_reply_enabled);
    v("poll_interval_seconds", poll_interval_seconds);
    v("mark_seen", mark_seen);
    v("max_body_chars", max_body_chars);
    v("subject_prefix", subject_prefix);
    v("allow_from", allow_from);
  }
};

struct QQConfig {
  bool enabled = false;
  std::string app_id;
  std::string secret;
  StringList allow_from;

  bool operator==(const QQConfig&) const = default;

  template <class V>
  void visit(V&& v) {
    v("enabled", enabled);
    v("app_id", app_id);
    v("secret", secret);
    v("allow_from", allow_from);
  }
};

struct WebConfig {
  bool enabled = true;
  std::string host = "127.0.0.1";
  int64_t port = 8765;
  StringList allow_from;
  bool tts_enabled = false;
  // Page origins (besides none and "file://") that may open the desktop WebSocket, compared exactly:
  // a desktop build that loads its interface from a custom scheme lists that scheme's origin here.
  StringList allowed_origins;
  // The browser chat page served on the same port (http://127.0.0.1:PORT/).
  bool chat_page = true;
  // Serve peers from other machines when `host` is not a loopback address (SSH forwarding is safer).
  bool allow_remote = false;

  bool operator==(const WebConfig&) const = default;

  template <class V>
  void visit(V&& v) {
    v("enabled", enabled);
    v("host", host);
    v("port", port);
    v("allow_from", allow_from);
    v("tts_enabled", tts_enabled);
    v("allowed_origins", allowed_origins);
    v("chat_page", chat_page);
    v("allow_remote", allow_remote);
  }
};

struct WeixinConfig {
  bool enabled = true;
  std::string api_base_url = "https://ilinkai.weixin.qq.com";
  std::string bot_token;
  StringList allow_from;

  bool operator==(const WeixinConfig&) const = default;

  template <class V>
  void visit(V&& v) {
    v("enabled", enabled);
    v("api_base_url", api_base_url);
    v("bot_token", bot_token);
    v("allow_from", allow_from);
  }
};

struct ChannelsConfig {
  FeishuConfig feishu;
  DingTalkConfig dingtalk;
  EmailConfig email;
  QQConfig qq;
  WebConfig web;
  WeixinConfig weixin;

  bool operator==(const ChannelsConfig&) const = default;

  template <class V>
  void visit(V&& v) {
    v("feishu", feishu);
    v("dingtalk", dingtalk);
    v("email", email);
    v("qq", qq);
    v("web", web);
    v("weixin", weixin);
  }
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
  McpServers mcp_servers;

  bool operator==(const ToolsConfig&) const = default;

  template <class V>
  void visit(V&& v) {
    v("exec", exec);
    v("web", web);
    v("vision", vision);
    v("restrict_to_workspace", restrict_to_workspace);
    v("permission_mode", permission_mode);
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
