#pragma once

// Moving the older part of a long session out of the live list: the model turns today's part into an
// updated daily summary of the chat and extracts keywords per day from the rest; the moved messages
// go to the dated archive with those keywords, and the session's keyword index is updated. Only then
// does the live list shrink, so a failure leaves the conversation as it was.

#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "tavrel/core/json.hpp"
#include "tavrel/core/loop.hpp"
#include "tavrel/session/session.hpp"

namespace tavrel::providers {
class LLMProvider;
}

namespace tavrel::session {

struct CompressionError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// The model's checked answer. `today_summary` is null when the model was not asked for one.
struct CompressionResult {
  Json today_summary;
  Json keywords = Json::object();  // day -> list of at most 10 keywords
};

class Compressor {
 public:
  static awaitable<void> compress(Session& session, std::optional<std::filesystem::path> workspace,
                                  providers::LLMProvider* provider);

  // Asks the model (three attempts) and writes today's summary file; without a provider returns an
  // empty result. Throws CompressionError after the last failed attempt.
  static awaitable<CompressionResult> call_model(std::string key, std::vector<Json> messages,
                                                 std::optional<std::filesystem::path> workspace,
                                                 providers::LLMProvider* provider);
};

// "[role] timestamp", the content and an empty line per message, joined by line feeds.
std::string format_messages_for_prompt(const std::vector<Json>& messages);

// The text inserted into the prompts on attempts after the first.
std::string compression_retry_hint();

// Prompt with today's summary task (when `today_text` is given) or keywords only.
std::string compression_prompt(const std::optional<std::string>& today_text, std::string_view existing_summary,
                               std::string_view history_text, int attempt);

// The JSON object in a model answer: fences and text around the outermost braces are dropped.
// Throws CompressionError "Failed to parse JSON: ..." (logging the error and the start of the text).
Json extract_compression_json(std::string_view answer);

// Checks the shape and cuts each day's list to 10; throws CompressionError
// "Invalid compression result format".
CompressionResult validate_compression_result(Json parsed, bool with_today);

}  // namespace tavrel::session
