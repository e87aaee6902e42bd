// Reading, validating, overriding and writing the configuration file.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <functional>
#include <optional>

#include "support/temp_home.hpp"
#include "tavrel/config/loader.hpp"
#include "tavrel/channels/feishu/feishu_config.hpp"
#include "tavrel/channels/qq/qq_config.hpp"
#include "tavrel/channels/web/web_config.hpp"
#include "tavrel/channels/weixin/weixin_config.hpp"
#include "tavrel/channels/email/email_config.hpp"
#include "tavrel/config/settings.hpp"
#include "tavrel/core/fs.hpp"
#include "tavrel/core/log.hpp"

using namespace tavrel;
using namespace tavrel::config;
using tavrel::testing::ScopedEnv;
using tavrel::testing::TempHome;

namespace {

// With an unusable file load_config still returns a Config and does not throw, so the captured
// stdout is what tells a fallback from a clean load. Tests need both halves.
struct Loaded {
  Config config;
  std::string output;
};

// Writes the file before the capture starts, so the output holds only what load_config prints. The
// name matters too: the YAML test passes "config.yaml" to get a different answer. GoogleTest
// allows one stdout capture at a time, so do not call this while another is open.
Loaded load_text(const TempHome& home, const std::string& text, const char* name = "config.json") {
  auto path = home.path() / name;
  fs::write_file_atomic(path, text);
  ::testing::internal::CaptureStdout();
  Config c = load_config(path);
  return {c, ::testing::internal::GetCapturedStdout()};
}

}  // namespace

// The table holds names that survive both directions; the checks after the loop are one-way cases.
TEST(ConfigKeys, CaseConversionOfSingleKeys) {
  struct Case {
    const char* camel;
    const char* snake;
  } cases[] = {{"allowFrom", "allow_from"}, {"imapUseSsl", "imap_use_ssl"}, {"enabled", "enabled"},
               {"maxToolIterations", "max_tool_iterations"}};
  for (const auto& c : cases) {
    EXPECT_EQ(camel_to_snake(c.camel), c.snake);
    EXPECT_EQ(snake_to_camel(c.snake), c.camel);
  }
  // So "imapUseSSL" does not give imap_use_ssl, the name that "imapUseSsl" gives.
  EXPECT_EQ(camel_to_snake("imapUseSSL"), "imap_use_s_s_l");  // capitals split letter by letter
  // Names without capitals pass through, which lets one file mix both spellings.
  EXPECT_EQ(camel_to_snake("already_snake"), "already_snake");
  // The first part is kept as it is; each later part gets one capital and the rest in lower case,
  // so "USE" becomes "Use" and "tls" becomes "Tls".
  EXPECT_EQ(snake_to_camel("smtp_USE_tls"), "smtpUseTls");
}

TEST(ConfigKeys, ConvertKeysWalksObjectsInsideListsButNotValues) {
  Json v = json::parse(R"({"outerKey": [{"innerKey": "keepThisValue"}, "camelText"], "x": {"deepKey": 1}})");
  // "keepThisValue" and "camelText" look like keys but are values, so they must come through
  // unchanged. Comparing the dumped text also pins the order of the keys.
  EXPECT_EQ(json::dumps(convert_keys(v)),
            R"({"outer_key": [{"inner_key": "keepThisValue"}, "camelText"], "x": {"deep_key": 1}})");
  EXPECT_EQ(convert_to_camel(convert_keys(v)), v);
}

TEST(ConfigLoad, ValidFilesAndTheirConversions) {
  TempHome home;
  struct Case {
    const char* name;
    const char* text;
    // A function per row, because the rows look at fields of different types.
    std::function<void(const Config&)> check;
  } cases[] = {
      {"empty object is the defaults", "{}", [](const Config& c) { EXPECT_EQ(c, Config{}); }},
      {"old key migrates", R"({"tools": {"exec": {"restrictToWorkspace": true}}})",
       [](const Config& c) {
         // The old key sat under tools.exec; its value moves up one level, to tools.
         EXPECT_TRUE(c.tools.restrict_to_workspace);
         // The file gave an exec object without a timeout, so the default fills the gap.
         EXPECT_EQ(c.tools.exec.timeout, 120);
         // The dump shows that no trace of the old key is left under exec. Keys are still
         // snake_case at this stage; the saved file has them in camelCase.
         EXPECT_EQ(json::dumps(config_to_json(c)["tools"]["exec"]),
                   R"({"timeout": 120, "sandbox": "auto", "max_processes": 512, "max_file_size_mb": 1024, )"
                   R"("max_memory_mb": 8192, "max_open_files": 4096})");
       }},
      {"migration never overwrites",
       R"({"tools": {"restrictToWorkspace": false, "exec": {"restrictToWorkspace": true}}})",
       [](const Config& c) { EXPECT_FALSE(c.tools.restrict_to_workspace); }},
      {"snake_case keys load unchanged", R"({"agents": {"defaults": {"max_tokens": 100, "maxToolIterations": 5}}})",
       [](const Config& c) {
         // Both spellings stand side by side in the same object, and both reach their fields.
         EXPECT_EQ(c.agents.defaults.max_tokens, 100);
         EXPECT_EQ(c.agents.defaults.max_tool_iterations, 5);
       }},
      {"lossless conversions",
       R"({"agents": {"defaults": {"maxTokens": "4096", "temperature": 1, "heartbeat": {"enabled": "no"}}},
           "channels": {"web": {"port": 9000.0, "allowFrom": ["a", 12]}, "qq": {"appId": 1234567}}})",
       [](const Config& c) {
         // The file has the string "4096"; a string that reads fully as an integer is accepted,
         // while "lots" in the bad-files test is not.
         EXPECT_EQ(c.agents.defaults.max_tokens, 4096);
         EXPECT_EQ(c.agents.defaults.temperature, 1.0);
         EXPECT_FALSE(c.agents.defaults.heartbeat.enabled);
         // 9000.0 has no fraction, so it fits an integer field without loss; 1.5 would make the
         // whole file fall back.
         EXPECT_EQ(c.channels.get<tavrel::channels::web::WebConfig>().port, 9000);
         // The number 12 in the list becomes the string "12", as the numeric appId does below.
         EXPECT_EQ(c.channels.get<tavrel::channels::web::WebConfig>().allow_from, (StringList{"a", "12"}));
         EXPECT_EQ(c.channels.get<tavrel::channels::qq::QQConfig>().app_id, "1234567");
       }},
      {"nested unknown keys are ignored", R"({"channels": {"slack": {"token": "x"}, "web": {"colour": 1}}})",
       [](const Config& c) { EXPECT_EQ(c, Config{}); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto loaded = load_text(home, c.text);
    // Silence is what proves that the file was accepted. Two rows expect plain defaults, and a
    // rejected file would give those as well, so without this check they could pass for the wrong
    // reason.
    EXPECT_EQ(loaded.output, "");
    c.check(loaded.config);
  }
}

TEST(ConfigLoad, BadFilesFallBackWithTwoLinesAndStayUntouched) {
  TempHome home;
  ScopedEnv env("TAVREL_TOOLS__PERMISSION_MODE", "strict");  // the fallback is built with overrides
  // Each text is bad in its own way, from broken bytes to a wrong type deep inside. One bad value
  // rejects the whole file; nothing is loaded in part.
  const char* bad[] = {
      R"({"providers": {}})",                                   // unknown top-level key
      R"({"agents": {"defaults": {"maxTokens": 1.5}}})",        // not an integer
      R"({"agents": {"defaults": {"maxTokens": "lots"}}})",     //
      R"({"channels": {"web": {"allowFrom": "everyone"}}})",    // not a list
      R"({"channels": {"web": {"enabled": "maybe"}}})",         // not a boolean
      R"({"agents": null})",                                    // section not an object
      R"([1, 2])",                                              // top level not an object
      "{not json",                                              //
      "",                                                       // empty file
      "{\"agents\": {\"defaults\": {\"workspace\": \"\xff\"}}}",  // not UTF-8
  };
  for (const char* text : bad) {
    SCOPED_TRACE(text);
    auto loaded = load_text(home, text);
    const std::string path = (home.path() / "config.json").string();
    // Only the start and the end of the output are fixed; the reason in between differs from row
    // to row.
    EXPECT_TRUE(loaded.output.starts_with("Warning: Failed to load config from " + path + ": ")) << loaded.output;
    EXPECT_TRUE(loaded.output.ends_with("\nUsing default configuration.\n")) << loaded.output;
    // Two newlines in total means that the reason itself has to stay on one line.
    EXPECT_EQ(std::count(loaded.output.begin(), loaded.output.end(), '\n'), 2);
    // The plain default is "open", so "strict" can only come from the environment variable set
    // above.
    EXPECT_EQ(loaded.config.tools.permission_mode, "strict");
    // The user's broken file must survive byte for byte, so that it can still be repaired by hand.
    EXPECT_EQ(*fs::read_file(home.path() / "config.json"), text);
  }
}

TEST(ConfigLoad, ErrorTextNamesTheFieldAsWritten) {
  TempHome home;
  // The field is imap_port in snake_case, but the message has to give the full dotted path in the
  // spelling the user typed.
  auto loaded = load_text(home, R"({"channels": {"email": {"imapPort": "imaps"}}})");
  EXPECT_NE(loaded.output.find("channels.email.imapPort"), std::string::npos) << loaded.output;
}

TEST(ConfigLoad, YamlIsAnsweredWithTheDefaults) {
  TempHome home;
  // The content is harmless YAML that sets nothing, so the answer checked here is about the format
  // and not about a bad value.
  auto loaded = load_text(home, "agents:\n  defaults: {}\n", "config.yaml");
  EXPECT_NE(loaded.output.find("YAML"), std::string::npos);
  EXPECT_EQ(loaded.config, Config{});
}

TEST(ConfigLoad, EnvironmentOverridesApplyOnlyToDefaults) {
  TempHome home;
  // A double underscore steps down one level and a single one belongs to the key:
  // TOOLS__PERMISSION_MODE is tools.permission_mode.
  ScopedEnv a("TAVREL_TOOLS__PERMISSION_MODE", "strict");
  ScopedEnv b("tavrel_agents__defaults__max_tokens", "4096");  // any letter case
  // Lists are given as JSON text.
  ScopedEnv c("TAVREL_CHANNELS__WEB__ALLOW_FROM", R"(["me"])");
  // A variable may also name a whole section, with a JSON object as its value.
  ScopedEnv d("TAVREL_CHANNELS__QQ", R"({"enabled": true, "app_id": "q1"})");
  ScopedEnv e("TAVREL_CLOUD_API_BASE", "http://127.0.0.1:1");  // a service setting, not a key
  ScopedEnv f("TAVREL_AGENTS__DEFAULTS__TEMPERATURE", "warm");  // invalid: warned about and skipped

  ::testing::internal::CaptureStdout();
  Config from_defaults = load_config(home.path() / "missing.json");
  // The invalid temperature is warned about as well, but that warning must not reach stdout.
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");  // a missing file is silent
  EXPECT_EQ(from_defaults.tools.permission_mode, "strict");
  EXPECT_EQ(from_defaults.agents.defaults.max_tokens, 4096);
  EXPECT_EQ(from_defaults.channels.get<tavrel::channels::web::WebConfig>().allow_from, StringList{"me"});
  EXPECT_TRUE(from_defaults.channels.get<tavrel::channels::qq::QQConfig>().enabled);
  EXPECT_EQ(from_defaults.channels.get<tavrel::channels::qq::QQConfig>().app_id, "q1");
  // The default stays, and the overrides checked above still apply: one invalid variable costs
  // only itself.
  EXPECT_EQ(from_defaults.agents.defaults.temperature, 0.3);
  EXPECT_EQ(read_settings().cloud_api_base, "http://127.0.0.1:1");

  // All the variables are still set. The file sets no key, yet its mere existence switches these
  // overrides off. Secrets are the exception, tested further down.
  auto from_file = load_text(home, "{}");
  EXPECT_EQ(from_file.config, Config{});
}

TEST(ConfigSave, WritesEveryKeyInCamelCaseOwnerOnlyAndRoundTrips) {
  TempHome home;
  Config c;
  // Non-ASCII text, to show below that it is written as UTF-8 and not as escapes.
  c.channels.get<tavrel::channels::email::EmailConfig>().subject_prefix = "回复: ";
  c.channels.get<tavrel::channels::feishu::FeishuConfig>().allow_from = {"ou_1", "ou_2"};
  // "sub" does not exist yet; save_config has to create it.
  auto path = home.path() / "sub" / "config.json";
  save_config(c, path);

  struct stat st {};
  ::stat(path.c_str(), &st);
  // The mask drops the file type bits. The file can hold secrets, so group and others get no
  // access.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  const std::string text = *fs::read_file(path);
  // Pins the order of the keys and the two-space indent. The workspace is stored with its "~"
  // unexpanded.
  EXPECT_TRUE(text.starts_with("{\n  \"agents\": {\n    \"defaults\": {\n      \"workspace\": \"~/.tavrel/workspace\",\n"
                               "      \"maxTokens\": 8192,\n      \"temperature\": 0.3,\n"))
      << text;
  EXPECT_NE(text.find("\"subjectPrefix\": \"回复: \""), std::string::npos);
  EXPECT_NE(text.find("\"imapUseSsl\": true"), std::string::npos);
  EXPECT_NE(text.find("\"allowFrom\": [\n        \"ou_1\",\n        \"ou_2\"\n      ]"), std::string::npos);
  // An empty list stays on one line, unlike the filled one above.
  EXPECT_NE(text.find("\"allowFrom\": []"), std::string::npos);
  // Values still at their defaults, even 0 and the empty string, are written too, so the user
  // finds each of these keys in the file.
  EXPECT_NE(text.find("\"permissionMode\": \"open\",\n    \"permissionTimeout\": 0\n  },\n  \"cloud\": {\n    \"activityReport\": true\n  },\n"
                      "  \"log\": {\n    \"file\": \"\",\n    \"maxBytes\": 10485760\n  }\n}"),
            std::string::npos)
      << text;

  ::testing::internal::CaptureStdout();
  EXPECT_EQ(load_config(path), c);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
  // The "~" is expanded when the path is asked for, not when the file is saved or loaded.
  EXPECT_EQ(Config{}.workspace_path(), home.path() / ".tavrel" / "workspace");
}

// Something else in the file's place is an unusable file: the two warning lines and the defaults,
// never a wait (a FIFO) or an exception (a link loop). A link to a real file is followed.
TEST(ConfigLoad, WhatStandsInTheFilesPlace) {
  TempHome home;
  const std::filesystem::path dir = home.path();
  const std::string path = (dir / "config.json").string();
  // Like load_text but without the write, since this test puts things other than a plain file at
  // the path.
  auto load = [&] {
    ::testing::internal::CaptureStdout();
    Config c = load_config(dir / "config.json");
    return Loaded{c, ::testing::internal::GetCapturedStdout()};
  };
  auto expect_fallback = [&](const char* what) {
    const Loaded loaded = load();
    EXPECT_TRUE(loaded.output.starts_with("Warning: Failed to load config from " + path + ": "))
        << what << loaded.output;
    EXPECT_TRUE(loaded.output.ends_with("\nUsing default configuration.\n")) << what << loaded.output;
    EXPECT_EQ(loaded.config, Config{}) << what;
  };
  {
    // The inner block ends the guard before the next step. The name config.json has to be free by
    // then, because create_symlink throws when it exists.
    tavrel::testing::FifoGuard fifo(dir / "config.json");
    expect_fallback("FIFO");
    // Opening a FIFO for reading normally blocks until a writer comes, so the loader must look at
    // the file's type first or open it without blocking.
    EXPECT_FALSE(fifo.fired()) << "waited on the FIFO";
  }
  // The two links point at each other, so following either one never reaches a file. A link may be
  // created before its target exists.
  std::filesystem::create_symlink(dir / "loop", dir / "config.json");
  std::filesystem::create_symlink(dir / "config.json", dir / "loop");
  expect_fallback("symbolic-link loop");
  // remove deletes the link itself and does not follow it.
  std::filesystem::remove(dir / "config.json");
  std::filesystem::create_directory(dir / "config.json");
  expect_fallback("directory");
  std::filesystem::remove(dir / "config.json");

  // The user's own file elsewhere, linked in.
  fs::write_file_atomic(dir / "dotfiles.json", R"({"tools": {"permissionMode": "strict"}})");
  std::filesystem::create_symlink(dir / "dotfiles.json", dir / "config.json");
  const Loaded linked = load();
  EXPECT_EQ(linked.output, "");
  EXPECT_EQ(linked.config.tools.permission_mode, "strict");
}

TEST(ConfigLoad, RelativeWorkspaceCountsFromTheStartDirectory) {
  TempHome home;
  tavrel::testing::ScopedStartDir start(home.path());
  Config c;
  // A relative path is joined to the start directory, which the guard above sets to the temporary
  // home.
  c.agents.defaults.workspace = "my-ws";
  EXPECT_EQ(c.workspace_path(), home.path() / "my-ws");
  // "~/w" is expanded and not taken as relative; otherwise the result would contain a directory
  // named "~".
  c.agents.defaults.workspace = "~/w";
  EXPECT_EQ(c.workspace_path(), home.path() / "w");
}

TEST(SecretSettings, WhichVariablesAreSecret) {
  struct Case {
    // The field decides, not the section: under feishu, APP_SECRET is secret and APP_ID is not. A
    // secret-sounding ending is not enough either, as TAVREL_SECRET and OTHER__SECRET show.
    const char* name;
    bool secret;
  } cases[] = {
      {"TAVREL_TTS_CLIENT_TOKEN", true},
      {"TAVREL_AUTH_TOKEN", true},
      {"TAVREL_CHANNELS__FEISHU__APP_SECRET", true},
      {"tavrel_channels__email__imap_password", true},  // overrides are read in any letter case
      {"TAVREL_CHANNELS__QQ__SECRET", true},
      {"TAVREL_CHANNELS__WEIXIN__BOT_TOKEN", true},
      {"TAVREL_CHANNELS__DINGTALK__CLIENT_SECRET", true},
      {"TAVREL_CHANNELS__FEISHU__VERIFICATION_TOKEN", true},
      {"TAVREL_CHANNELS__FEISHU__APP_ID", false},
      {"TAVREL_CLOUD_API_BASE", false},
      {"TAVREL_TTS_URL", false},
      {"TAVREL_SECRET", false},  // names no configuration key
      {"OTHER__SECRET", false},
      {"TAVREL_FEISHU_BOUND", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_secret_setting(c.name), c.secret) << c.name;
}

// Secrets given in the environment are used, never stored: every save writes a secret key as the
// file had it (or empty) when the value in memory is the environment's.
TEST(ConfigSave, SecretsFromTheEnvironmentStayOutOfTheFile) {
  struct Case {
    const char* what;
    std::optional<std::string> file;  // the file before the save; nullopt: none (first start)
    std::function<void(Config&)> change;
    // The expected values never include one from the environment; an empty string means that the
    // key is written but left empty.
    std::string app_secret, bot_token, qq_secret;  // as written
  };
  // In the second row the file's own secrets win over the variables, and the number 12345 comes
  // back as a string. In the last row the login replaces the environment's token in memory, so the
  // value no longer matches the variable and is saved.
  const std::vector<Case> cases = {
      {"first start", std::nullopt, nullptr, "", "", ""},
      {"later save keeps the file's values",
       R"({"channels": {"feishu": {"appSecret": "file-secret"}, "weixin": {"botToken": 12345}}})",
       [](Config& c) { c.tools.permission_mode = "strict"; }, "file-secret", "12345", ""},
      {"a key the file lacks stays empty", R"({"channels": {"qq": {"appId": "q1"}}})", nullptr, "", "", ""},
      {"a value the program set since is written", std::nullopt,
       [](Config& c) { c.channels.get<tavrel::channels::weixin::WeixinConfig>().bot_token = "from-login"; }, "", "from-login", ""},
  };
  for (const auto& c : cases) {
    // A fresh home for each row, so that no file from the row before turns a first start into a
    // later one.
    TempHome home;
    // The three secrets arrive by different routes: an upper-case name, a lower-case name, and a
    // field inside a JSON object for a whole section.
    ScopedEnv a("TAVREL_CHANNELS__FEISHU__APP_SECRET", "env-app-secret");
    ScopedEnv b("tavrel_channels__weixin__bot_token", "env-bot-token");
    ScopedEnv q("TAVREL_CHANNELS__QQ", R"({"enabled": true, "secret": "env-qq-secret"})");
    ScopedEnv d("TAVREL_AGENTS__DEFAULTS__MAX_TOKENS", "4096");
    const auto path = home.path() / ".tavrel" / "config.json";
    Config config;
    if (c.file) {
      fs::ensure_dir(path.parent_path());
      fs::write_file_atomic(path, *c.file);
      ::testing::internal::CaptureStdout();
      config = load_config(path);
      ::testing::internal::GetCapturedStdout();
    } else {
      config = default_config_with_env();
      // The environment's values are in use.
      EXPECT_EQ(config.channels.get<tavrel::channels::feishu::FeishuConfig>().app_secret, "env-app-secret") << c.what;
      EXPECT_EQ(config.channels.get<tavrel::channels::qq::QQConfig>().secret, "env-qq-secret") << c.what;
    }
    // A row with nullptr holds an empty std::function, and calling that would throw.
    if (c.change) c.change(config);
    save_config(config, path);

    const std::string text = *fs::read_file(path);
    // Searches the whole text, so a secret would be found under whatever key it landed.
    for (const char* secret : {"env-app-secret", "env-bot-token", "env-qq-secret"})
      EXPECT_EQ(text.find(secret), std::string::npos) << c.what << ": " << secret;
    const Json saved = json::parse(text);
    EXPECT_EQ(saved["channels"]["feishu"]["appSecret"], c.app_secret) << c.what;
    EXPECT_EQ(saved["channels"]["weixin"]["botToken"], c.bot_token) << c.what;
    EXPECT_EQ(saved["channels"]["qq"]["secret"], c.qq_secret) << c.what;
    // Other overrides are settings like any other and are written on a first start.
    if (!c.file) {
      EXPECT_EQ(saved["agents"]["defaults"]["maxTokens"], 4096) << c.what;
      // "enabled" came in the same JSON object as the QQ secret, so only the secret field is held
      // back and not the whole override.
      EXPECT_EQ(saved["channels"]["qq"]["enabled"], true) << c.what;
    }
  }
}

// An override that a configuration file hides is named once, with the key the file sets.
TEST(ConfigLoad, AnOverrideTheFileHidesIsLoggedOnce) {
  TempHome home;
  ScopedEnv port("TAVREL_CHANNELS__WEB__PORT", "9999");
  ScopedEnv secret("TAVREL_CHANNELS__DINGTALK__CLIENT_SECRET", "env-dingtalk-secret");
  ScopedEnv unset("tavrel_channels__email__imap_host", "imap.example.org");
  ScopedEnv service("TAVREL_TTS_URL", "ws://127.0.0.1:9/tts");  // a service setting: not a key
  log::Capture logs;
  const auto path = home.path() / "config.json";
  fs::write_file_atomic(path, R"({"channels": {"web": {"port": 8800}, "dingtalk": {"clientSecret": "file-secret"}}})");
  // Each load builds a new Config, so what was already reported has to be remembered outside it.
  for (int i = 0; i < 3; ++i) {
    const Config c = load_config(path);
    EXPECT_EQ(c.channels.get<tavrel::channels::web::WebConfig>().port, 8800);
    // imap_host is not a secret, so the variable does not fill the gap and the default stays.
    EXPECT_EQ(c.channels.get<tavrel::channels::email::EmailConfig>().imap_host, "");
  }
  const auto lines = logs.lines();
  // One line each for the port, the client secret and the IMAP host; repeating them on every load
  // would give nine.
  EXPECT_EQ(lines.size(), 3u) << ::testing::PrintToString(lines);
  EXPECT_TRUE(logs.contains("warning|Environment variable TAVREL_CHANNELS__WEB__PORT is ignored because " +
                            path.string() + " sets channels.web.port"));
  EXPECT_TRUE(logs.contains("TAVREL_CHANNELS__DINGTALK__CLIENT_SECRET is ignored because " + path.string() +
                            " sets channels.dingtalk.clientSecret"));
  // The file does not set this key, so the message differs: it says where to put the value
  // instead.
  EXPECT_TRUE(logs.contains("tavrel_channels__email__imap_host is ignored because " + path.string() +
                            " exists (the file's values are used alone); set channels.email.imapHost there instead"));
  // The message names the variable but must not show its value.
  EXPECT_FALSE(logs.contains("env-dingtalk-secret"));
  EXPECT_FALSE(logs.contains("TAVREL_TTS_URL"));
}

// Secrets kept in the environment are used although the file exists: the file holds them empty (a
// save never writes them), and a value the file does set wins. An override the first start wrote
// into the file hides nothing and is not reported.
TEST(ConfigLoad, SecretsFromTheEnvironmentFillWhatTheFileLeavesEmpty) {
  TempHome home;
  ScopedEnv a("TAVREL_CHANNELS__FEISHU__APP_SECRET", "env-feishu-secret");
  ScopedEnv b("TAVREL_CHANNELS__EMAIL__IMAP_PASSWORD", "env-imap-password");
  ScopedEnv c("TAVREL_CHANNELS__QQ__SECRET", "env-qq-secret");
  ScopedEnv d("TAVREL_CHANNELS__FEISHU__APP_ID", "env-app-id");
  ScopedEnv e("TAVREL_CHANNELS__WEIXIN__API_BASE_URL", "http://127.0.0.1:9/ilink");
  const auto path = home.path() / ".tavrel" / "config.json";
  // Writes the app ID and the base URL from the environment into the file, but leaves the secrets
  // empty.
  save_config(default_config_with_env(), path);  // the first start
  Json file = json::parse(*fs::read_file(path));
  // The edits give the three secrets three states: feishu's is present but empty, email's is
  // missing, and qq's has a value of its own.
  file["channels"]["email"].erase("imapPassword");
  file["channels"]["qq"]["secret"] = "file-qq-secret";
  fs::write_file_atomic(path, json::dumps(file));

  log::Capture logs;
  const Config config = load_config(path);
  EXPECT_EQ(config.channels.get<tavrel::channels::feishu::FeishuConfig>().app_secret, "env-feishu-secret");  // empty in the file
  EXPECT_EQ(config.channels.get<tavrel::channels::email::EmailConfig>().imap_password, "env-imap-password");  // missing from the file
  EXPECT_EQ(config.channels.get<tavrel::channels::qq::QQConfig>().secret, "file-qq-secret");               // the file's value wins
  EXPECT_EQ(config.channels.get<tavrel::channels::feishu::FeishuConfig>().app_id, "env-app-id");               // written by the first start
  // Compares the full list, so nothing else may be logged. The app ID and the base URL are in the
  // file with the same values as their variables, so nothing is hidden there.
  EXPECT_EQ(logs.lines(), (std::vector<std::string>{"warning|Environment variable TAVREL_CHANNELS__QQ__SECRET is "
                                                    "ignored because " + path.string() + " sets channels.qq.secret"}));
  // And a later save still keeps them out.
  save_config(config, path);
  // The config in memory now holds two secrets from the environment, filled in by the load, and
  // the save has to tell them from the file's own qq secret.
  const std::string text = *fs::read_file(path);
  EXPECT_EQ(text.find("env-feishu-secret"), std::string::npos);
  EXPECT_EQ(text.find("env-imap-password"), std::string::npos);
  EXPECT_NE(text.find("file-qq-secret"), std::string::npos);
}
