// Routing model names to providers and recognising gateways.

#include <gtest/gtest.h>

#include "tavrel/providers/registry.hpp"

using namespace tavrel::providers;

// The first standard row that matches wins, upper and lower case are treated alike, and the
// keyword may stand anywhere in the name: "my-gpt-clone" still finds openai.
TEST(ProviderRegistry, FindByModelWalksStandardRowsInOrder) {
  struct Case {
    const char* model;
    const char* provider;  // nullptr: none
  } cases[] = {
      {"openrouter/anthropic/claude-3", "anthropic"},  // gateways are never matched by name
      {"Kimi-K2.5-Preview", "moonshot"},
      {"llama-3", nullptr},
      {"gpt-4o", "openai"},
      {"my-gpt-clone", "openai"},
      {"glm-4-qwen-mix", "zhipu"},  // zhipu's row comes before dashscope's
      {"qwen-max", "dashscope"},
      {"deepseek-chat", "deepseek"},
      {"hosted_vllm/llama", nullptr},  // local rows are skipped
      {"", nullptr},
  };
  for (const auto& c : cases) {
    const ProviderSpec* row = find_by_model(c.model);
    if (c.provider) {
      // ASSERT leaves the test on a null row, so the next line never dereferences it.
      ASSERT_NE(row, nullptr) << c.model;
      EXPECT_EQ(row->name, c.provider) << c.model;
    } else {
      EXPECT_EQ(row, nullptr) << c.model;
    }
  }
}

TEST(ProviderRegistry, FindGatewayByNameKeyOrBase) {
  // Turns a null result into readable text, so that hits and misses can be compared in the same
  // way.
  auto name_of = [](const ProviderSpec* s) { return s ? s->name : std::string("<none>"); };
  EXPECT_EQ(name_of(find_gateway(std::nullopt, std::nullopt, "https://aihubmix.com/v1")), "aihubmix");
  EXPECT_EQ(name_of(find_gateway("vllm", std::nullopt, std::nullopt)), "vllm");
  // A name counts only if its row is a gateway or a local server; "deepseek" is in the table but
  // is neither. Likewise, its name inside a proxy's address does not make that a gateway.
  EXPECT_EQ(name_of(find_gateway("deepseek", std::nullopt, std::nullopt)), "<none>");
  EXPECT_EQ(name_of(find_gateway(std::nullopt, "sk-or-v1-abc", std::nullopt)), "openrouter");
  EXPECT_EQ(name_of(find_gateway(std::nullopt, "sk-plain", "https://proxy.example/deepseek")), "<none>");
}

TEST(ProviderRegistry, TableShapeAndLabels) {
  const auto& rows = PROVIDERS();
  std::vector<std::string> names;
  for (const auto& r : rows) names.push_back(r.name);
  // The order is checked as well as the names, since find_by_model depends on it.
  EXPECT_EQ(names, (std::vector<std::string>{"openrouter", "aihubmix", "anthropic", "openai", "deepseek", "gemini",
                                             "zhipu", "dashscope", "moonshot", "minimax", "vllm", "groq"}));
  EXPECT_EQ(find_by_name("zhipu")->label(), "Zhipu AI");
  // With only a name set, the label falls back to that name with a capital first letter.
  ProviderSpec bare;
  bare.name = "example";
  EXPECT_EQ(bare.label(), "Example");
  const auto* moonshot = find_by_name("moonshot");
  ASSERT_EQ(moonshot->model_overrides.size(), 1u);
  EXPECT_EQ(moonshot->model_overrides[0].first, "kimi-k2.5");
  EXPECT_EQ(moonshot->model_overrides[0].second["temperature"], 1.0);
  EXPECT_EQ(find_by_name("nope"), nullptr);
}
