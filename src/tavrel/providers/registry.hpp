#pragma once

// The fixed, ordered table of model providers: routing of a model name to a chat-completion
// protocol, per-model parameter overrides, and recognition by name, key or API base. Row order
// decides which provider wins when several match; gateways come first.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tavrel/core/json.hpp"

namespace tavrel::providers {

struct ProviderSpec {
  std::string name;
  std::vector<std::string> keywords;
  std::string env_key;
  std::string display_name;
  std::string route_prefix;
  std::vector<std::string> skip_prefixes;
  std::vector<std::pair<std::string, std::string>> env_extras;  // variable, template with {api_key}/{api_base}
  bool is_gateway = false;
  bool is_local = false;
  std::string detect_by_key_prefix;
  std::string detect_by_base_keyword;
  std::string default_api_base;
  bool strip_model_prefix = false;
  std::vector<std::pair<std::string, json::Json>> model_overrides;  // pattern, parameters to replace

  // `display_name`, or `name` with a capital first letter.
  std::string label() const;
};

const std::vector<ProviderSpec>& PROVIDERS();

// First standard (not gateway, not local) provider one of whose keywords occurs in the lower-cased name.
const ProviderSpec* find_by_model(std::string_view model);

// A gateway or local provider recognised by its name, or by the key prefix / base keyword.
const ProviderSpec* find_gateway(std::optional<std::string_view> provider_name, std::optional<std::string_view> api_key,
                                 std::optional<std::string_view> api_base);

const ProviderSpec* find_by_name(std::string_view name);

// ~/.tavrel/active_provider.json, the desktop application's model choice (cloud or custom API).
std::filesystem::path active_provider_file();
// Its content, or null when it is missing. Anything unusable there (not a regular file, a symbolic
// link, unparsable) is logged as a warning and read as null: no choice, the cloud default.
json::Json read_active_provider();
// Replaces it whole, readable by the owner only (it holds an API key).
void write_active_provider(const json::Json& provider);

}  // namespace tavrel::providers
