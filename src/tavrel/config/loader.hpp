#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "tavrel/config/schema.hpp"
#include "tavrel/core/json.hpp"

namespace tavrel::config {

using json::Json;

// ~/.tavrel/config.json
std::filesystem::path get_config_path();
// ~/.tavrel, created with parents when missing.
std::filesystem::path get_data_dir();

// Never fails: a missing file gives the defaults (with environment overrides); a file that cannot be
// read, parsed or validated gives the same after two warning lines on standard output. The file is
// never modified. A file that loads takes its values from the file: each override it hides is logged
// once per process, naming the key the file sets. A secret given in the environment fills a secret
// key that the file leaves empty (secrets from the environment are never written to the file).
Config load_config(const std::filesystem::path& path = get_config_path());

// Writes every field, camelCase keys, indent 2, UTF-8; owner-only; replaced atomically. Throws on failure.
// A secret key whose value is the one the environment gives is written as the file had it (or
// empty): secrets kept in the environment never reach the disk.
void save_config(const Config& config, const std::filesystem::path& path = get_config_path());

// The defaults with the `TAVREL_...` environment overrides applied. Invalid override values are
// reported as warnings and skipped.
Config default_config_with_env();

// Reads a configuration from an object with snake_case keys; throws ConfigError naming the field.
struct ConfigError : std::runtime_error {
  using std::runtime_error::runtime_error;
};
Config config_from_json(const Json& snake_object);
Json config_to_json(const Config& config);  // snake_case keys, every field

std::string camel_to_snake(std::string_view name);
std::string snake_to_camel(std::string_view name);
Json convert_keys(const Json& value);      // every object key to snake_case, recursively
Json convert_to_camel(const Json& value);  // every object key to camelCase, recursively

}  // namespace tavrel::config
