/*
 * Holds the provider table and the lookups over it, and stores the active model choice on disk.
 * The table is built on first use and is constant afterwards, so the row pointers the lookups
 * return stay valid and must not be freed; nullptr means no match. Lookups walk the rows in order
 * and stop at the first hit, which makes the row order part of the behaviour. The stored choice is
 * independent of the table: it is passed through as JSON without being checked against the rows.
 */
#include "tavrel/providers/registry.hpp"

#include <cctype>

#include "tavrel/core/fs.hpp"
#include "tavrel/core/log.hpp"
#include "tavrel/core/text.hpp"

namespace tavrel::providers {
namespace {

// Move or insert rows with care: "openai/deepseek-chat" contains keywords of two rows and goes to
// OpenAI because that row stands earlier. Keywords and override patterns must be lower case, since
// they are searched for in lowered names.
std::vector<ProviderSpec> build_table() {
  std::vector<ProviderSpec> rows;
  auto add = [&](ProviderSpec row) { rows.push_back(std::move(row)); };
  {
    ProviderSpec p;
    p.name = "openrouter";
    p.display_name = "OpenRouter";
    p.keywords = {"openrouter"};
    p.env_key = "OPENROUTER_API_KEY";
    p.route_prefix = "openrouter";
    p.is_gateway = true;
    // A key starting with this identifies the row even when no API base is given.
    p.detect_by_key_prefix = "sk-or-";
    p.detect_by_base_keyword = "openrouter";
    p.default_api_base = "https://openrouter.ai/api/v1";
    add(p);
  }
  {
    ProviderSpec p;
    p.name = "aihubmix";
    p.display_name = "AiHubMix";
    p.keywords = {"aihubmix"};
    p.env_key = "OPENAI_API_KEY";
    p.route_prefix = "openai";
    p.is_gateway = true;
    p.detect_by_base_keyword = "aihubmix";
    p.default_api_base = "https://aihubmix.com/v1";
    p.strip_model_prefix = true;
    add(p);
  }
  {
    ProviderSpec p;
    p.name = "anthropic";
    p.display_name = "Anthropic";
    p.keywords = {"anthropic", "claude"};
    p.env_key = "ANTHROPIC_API_KEY";
    // With no route prefix set, a name matched by this row, such as "claude-3", is left as it is
    // by _resolve_model; the OpenAI row works the same way.
    add(p);
  }
  {
    ProviderSpec p;
    p.name = "openai";
    p.display_name = "OpenAI";
    p.keywords = {"openai", "gpt"};
    p.env_key = "OPENAI_API_KEY";
    add(p);
  }
  {
    ProviderSpec p;
    p.name = "deepseek";
    p.display_name = "DeepSeek";
    p.keywords = {"deepseek"};
    p.env_key = "DEEPSEEK_API_KEY";
    p.route_prefix = "deepseek";
    p.skip_prefixes = {"deepseek/"};
    add(p);
  }
  {
    ProviderSpec p;
    p.name = "gemini";
    p.display_name = "Gemini";
    p.keywords = {"gemini"};
    p.env_key = "GEMINI_API_KEY";
    p.route_prefix = "gemini";
    p.skip_prefixes = {"gemini/"};
    add(p);
  }
  {
    ProviderSpec p;
    p.name = "zhipu";
    p.display_name = "Zhipu AI";
    p.keywords = {"zhipu", "glm", "zai"};
    p.env_key = "ZAI_API_KEY";
    p.route_prefix = "zai";
    // The keywords are broader than the route: "glm-4" becomes "zai/glm-4". "openrouter/glm-4"
    // also matches this row by keyword, and its skip prefix keeps it from being routed away from
    // the gateway.
    p.skip_prefixes = {"zhipu/", "zai/", "openrouter/", "hosted_vllm/"};
    p.env_extras = {{"ZHIPUAI_API_KEY", "{api_key}"}};
    add(p);
  }
  {
    ProviderSpec p;
    p.name = "dashscope";
    p.display_name = "DashScope";
    p.keywords = {"qwen", "dashscope"};
    p.env_key = "DASHSCOPE_API_KEY";
    p.route_prefix = "dashscope";
    p.skip_prefixes = {"dashscope/", "openrouter/"};
    add(p);
  }
  {
    ProviderSpec p;
    p.name = "moonshot";
    p.display_name = "Moonshot";
    p.keywords = {"moonshot", "kimi"};
    p.env_key = "MOONSHOT_API_KEY";
    p.route_prefix = "moonshot";
    p.skip_prefixes = {"moonshot/", "openrouter/"};
    p.env_extras = {{"MOONSHOT_API_BASE", "{api_base}"}};
    p.default_api_base = "https://api.moonshot.ai/v1";
    // Applies to each name containing the pattern and replaces the caller's temperature.
    p.model_overrides = {{"kimi-k2.5", json::Json{{"temperature", 1.0}}}};
    add(p);
  }
  {
    ProviderSpec p;
    p.name = "minimax";
    p.display_name = "MiniMax";
    p.keywords = {"minimax"};
    p.env_key = "MINIMAX_API_KEY";
    p.route_prefix = "minimax";
    p.skip_prefixes = {"minimax/", "openrouter/"};
    p.default_api_base = "https://api.minimax.io/v1";
    add(p);
  }
  {
    ProviderSpec p;
    p.name = "vllm";
    p.display_name = "vLLM/Local";
    p.keywords = {"vllm"};
    p.env_key = "HOSTED_VLLM_API_KEY";
    p.route_prefix = "hosted_vllm";
    // Keeps the row out of find_by_model. As it has no key prefix or base keyword either,
    // find_gateway finds it only by name.
    p.is_local = true;
    add(p);
  }
  {
    ProviderSpec p;
    p.name = "groq";
    p.display_name = "Groq";
    p.keywords = {"groq"};
    p.env_key = "GROQ_API_KEY";
    p.route_prefix = "groq";
    p.skip_prefixes = {"groq/"};
    add(p);
  }
  return rows;
}

}  // namespace

// The cast to unsigned char is needed because toupper is undefined for negative values, which a
// plain char can hold for non-ASCII bytes.
std::string ProviderSpec::label() const {
  if (!display_name.empty()) return display_name;
  std::string out = name;
  if (!out.empty()) out[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(out[0])));
  return out;
}

// A function-local static is initialised once even when several threads make the first call
// together.
const std::vector<ProviderSpec>& PROVIDERS() {
  static const std::vector<ProviderSpec> table = build_table();
  return table;
}

// A keyword may occur anywhere in the name, not just at its start. A name without a known keyword,
// such as "llama-3", gives nullptr.
const ProviderSpec* find_by_model(std::string_view model) {
  const std::string lowered = text::lower(model);
  for (const auto& row : PROVIDERS()) {
    if (row.is_gateway || row.is_local) continue;
    for (const auto& keyword : row.keywords)
      if (lowered.find(keyword) != std::string::npos) return &row;
  }
  return nullptr;
}

const ProviderSpec* find_gateway(std::optional<std::string_view> provider_name, std::optional<std::string_view> api_key,
                                 std::optional<std::string_view> api_base) {
  // An explicit name wins over detection. The name of a standard provider, such as "deepseek",
  // does not end the search: key and base are still tried.
  if (provider_name) {
    if (const ProviderSpec* row = find_by_name(*provider_name); row && (row->is_gateway || row->is_local))
      return row;
  }
  for (const auto& row : PROVIDERS()) {
    // The emptiness checks matter because each string starts with and contains the empty string,
    // so a row without detection data would match everything. Both tests run row by row: an
    // "sk-or-" key with an aihubmix base gives OpenRouter, the earlier row.
    if (!row.detect_by_key_prefix.empty() && api_key && api_key->starts_with(row.detect_by_key_prefix)) return &row;
    if (!row.detect_by_base_keyword.empty() && api_base &&
        api_base->find(row.detect_by_base_keyword) != std::string_view::npos)
      return &row;
  }
  return nullptr;
}

const ProviderSpec* find_by_name(std::string_view name) {
  for (const auto& row : PROVIDERS())
    if (row.name == name) return &row;
  return nullptr;
}

std::filesystem::path active_provider_file() { return fs::data_dir() / "active_provider.json"; }

json::Json read_active_provider() {
  const auto path = active_provider_file();
  try {
    // Only tavrel writes it: a FIFO or a link in its place must not hang or redirect a turn.
    auto content = fs::read_file(path, fs::Follow::no_links);
    // A missing file is the normal state before a choice is made, so it gives null without a
    // warning.
    if (!content) return nullptr;
    auto parsed = json::try_parse(*content);
    // Thrown to the handler just below, so that bad JSON is logged and read as null in the same
    // way as a failed read.
    if (!parsed) throw std::runtime_error("not valid JSON");
    return *parsed;
  } catch (const std::exception& e) {
    log::warning("Failed to read model choice {}: {}", path.string(), e.what());
    return nullptr;
  }
}

// The directory is created first because it may not exist yet. Unlike reading, failures are not
// caught here, so the caller learns that the choice was not saved.
void write_active_provider(const json::Json& provider) {
  fs::ensure_dir(fs::data_dir());
  json::DumpOptions options;
  options.ensure_ascii = false;
  fs::write_file_atomic(active_provider_file(), json::dumps(provider, options), fs::Access::owner_only);
}

}  // namespace tavrel::providers
