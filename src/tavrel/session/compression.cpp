/*
 * Shrinks a long session by moving its older messages into dated archive files, with a language
 * model supplying a summary and keywords. `Compressor::compress` picks the split point,
 * `call_model` builds the prompt, checks the answer and writes today's summary file, and a worker
 * then appends the archive and updates the keyword index. Only after that are the session's
 * metadata and message list changed, so an exception on the way leaves both as they were. The free
 * functions for prompt, extraction and validation hold no state, and they must agree on the JSON
 * keys `today_summary` and `keywords`.
 */
#include "tavrel/session/compression.hpp"

#include <fmt/format.h>

#include "tavrel/core/cancelled.hpp"
#include "tavrel/core/fs.hpp"
#include "tavrel/core/log.hpp"
#include "tavrel/core/text.hpp"
#include "tavrel/core/worker_pool.hpp"
#include "tavrel/providers/base.hpp"
#include "tavrel/session/archive.hpp"
#include "tavrel/session/day.hpp"
#include "tavrel/session/keys.hpp"
#include "tavrel/session/keyword_index.hpp"

namespace tavrel::session {
namespace {

// Counts the first try too, so the retry log line runs "1/2", then "2/2".
constexpr int kAttempts = 3;
// The prompts ask for this limit in words; validation enforces it whatever the model returns.
constexpr std::size_t kMaxKeywordsPerDay = 10;

// Python's truth value, which decides whether the model's summary counts as given.
bool truthy(const Json& v) {
  // Numbers count when non-zero; text, lists and objects count when non-empty. A list such as
  // ["a"] is therefore true here and is turned down later, when the summary has to be text.
  switch (v.type()) {
    case Json::value_t::null: return false;
    case Json::value_t::boolean: return v.get<bool>();
    case Json::value_t::number_integer: return v.get<std::int64_t>() != 0;
    case Json::value_t::number_unsigned: return v.get<std::uint64_t>() != 0;
    case Json::value_t::number_float: return v.get<double>() != 0.0;
    case Json::value_t::string: return !v.get_ref<const std::string&>().empty();
    default: return !v.empty();
  }
}

// Absent or null content becomes an empty string. Structured content, such as a list of parts, is
// given as JSON with non-ASCII characters left readable for the model.
std::string content_text(const Json& msg) {
  if (!msg.is_object()) return {};
  auto it = msg.find("content");
  if (it == msg.end() || it->is_null()) return {};
  if (it->is_string()) return it->get<std::string>();
  return json::dumps(*it, json::DumpOptions{.ensure_ascii = false});
}

// Runs on a worker thread, so it works on plain values and never touches the session.
void archive_compressed(const std::string& key, const std::filesystem::path& archive_dir, const std::vector<Json>& messages,
                        const Json& keywords) {
  const auto dir = fs::ensure_dir(archive_dir);
  // Messages without a readable timestamp are filed under today, although `call_model` counts them
  // as history.
  const auto groups = group_by_day(messages, time::today_date());
  for (const auto& [day, list] : groups) {
    Json header = Json::object();
    header["_type"] = "day_metadata";
    header["date"] = day;
    // A day the model gave no keywords for still gets its header, with an empty list. Today is
    // usually such a day, since the prompts ask for keywords of the history text only.
    auto kw = keywords.find(day);
    header["keywords"] = kw != keywords.end() && kw->is_array() ? *kw : Json::array();
    header["message_count"] = list.size();
    std::string block = json::dumps(header);
    block += '\n';
    for (const Json& msg : list) {
      block += json::dumps(msg);
      block += '\n';
    }
    // Header and messages go out as one block in one append, so the header stands directly before
    // the messages it counts.
    append_to_file(dir / (day + ".jsonl"), block);
    log::debug("Appended archive for {}: {} messages", day, list.size());
  }
  log::info("Session {}: archived {} messages across {} dates", key, messages.size(), groups.size());
}

}  // namespace

// Three entries per message: heading, content and an empty one that becomes the separating blank
// line. No messages give an empty string.
std::string format_messages_for_prompt(const std::vector<Json>& messages) {
  std::vector<std::string> lines;
  lines.reserve(messages.size() * 3);
  for (const Json& msg : messages) {
    std::string_view role = str_member(msg, "role");
    // "unknown" stands in only when the role is absent. A role that is present but empty or not a
    // string prints as "[]".
    lines.push_back(fmt::format("[{}] {}", role.empty() && !(msg.is_object() && msg.contains("role")) ? "unknown" : role,
                                str_member(msg, "timestamp")));
    lines.push_back(content_text(msg));
    lines.emplace_back();
  }
  return text::join(lines, "\n");
}

std::string compression_retry_hint() {
  return "\n\n"
         "**重要提示（第N次重试）：**\n"
         "- 请严格按照JSON格式输出\n"
         "- 不要包含任何JSON以外的文字说明\n"
         "- 不要使用代码块标记（```json）\n"
         "- 直接输出JSON对象\n";
}

// `today_text` alone chooses the variant: with it the answer must hold both keys, without it only
// `keywords`. Renaming a key in either template means changing `validate_compression_result` as
// well.
std::string compression_prompt(const std::optional<std::string>& today_text, std::string_view existing_summary,
                               std::string_view history_text, int attempt) {
  // On attempt 0 the hint is empty and merely leaves a blank line in the prompt.
  const std::string hint = attempt > 0 ? compression_retry_hint() : std::string();
  std::vector<std::string> lines;
  if (today_text) {
    lines = {
        "你是一个对话整理助手。请完成以下两个任务：",
        "",
        "## 任务1：更新今日摘要",
        "",
        "今天的对话内容：",
        *today_text,
        "",
        "现有今日摘要（如果有）：",
        std::string(existing_summary),
        "",
        "请将今天的对话内容补充/更新到摘要中，保留重要信息、决策、结论。",
        "如果有现有摘要，请在其中补充新内容，而不是完全替换。",
        "",
        "## 任务2：提取历史关键词",
        "",
        "需要提取关键词的对话：",
        std::string(history_text),
        "",
        "请按天提取关键词（最多10个/天），并按重要性排序。",
        hint,
        "",
        "请输出JSON格式：",
        "{",
        "  \"today_summary\": \"更新后的今日摘要内容\",",
        "  \"keywords\": {",
        "    \"2026-03-20\": [\"关键词1\", \"关键词2\", ...],",
        "    \"2026-03-19\": [\"关键词1\", \"关键词2\", ...]",
        "  }",
        "}",
        "",
        "要求：",
        "1. today_summary：简洁但完整，保留关键信息、决策、结论",
        "2. keywords：每个日期最多10个关键词，按重要性排序",
        "3. 关键词要具体、有意义（技术词、人名、事件等）",
        "4. 严格按照JSON格式输出，不要有其他文字",
    };
  } else {
    lines = {
        "你是一个对话整理助手。请完成以下任务：",
        "",
        "## 任务：提取历史关键词",
        "",
        "需要提取关键词的对话：",
        std::string(history_text),
        "",
        "请按天提取关键词（最多10个/天），并按重要性排序。",
        hint,
        "",
        "请输出JSON格式：",
        "{",
        "  \"keywords\": {",
        "    \"2026-03-20\": [\"关键词1\", \"关键词2\", ...],",
        "    \"2026-03-19\": [\"关键词1\", \"关键词2\", ...]",
        "  }",
        "}",
        "",
        "要求：",
        "1. 每个日期最多10个关键词，按重要性排序",
        "2. 关键词要具体、有意义（技术词、人名、事件等）",
        "3. 严格按照JSON格式输出，不要有其他文字",
    };
  }
  return text::join(lines, "\n") + "\n";
}

// Narrows the text step by step before parsing. An answer of a "```json" line, {"keywords":{}} and
// a closing fence loses the first line, then the last three backticks, and leaves just the object.
Json extract_compression_json(std::string_view answer) {
  std::string t = text::strip(answer);
  if (t.starts_with("```")) {
    // A fenced answer: the opening line carries the fence and its language tag.
    if (size_t nl = t.find('\n'); nl != std::string::npos) t.erase(0, nl + 1);
    if (t.ends_with("```")) t.resize(t.size() - 3);
    t = text::strip(t);
  }
  // Handles prose around the object: `Result: {"a":1} done` becomes `{"a":1}`. Text without braces
  // passes through unchanged and fails in the parser.
  if (size_t open = t.find('{'); open != std::string::npos && open > 0) t.erase(0, open);
  if (size_t close = t.rfind('}'); close != std::string::npos) t.resize(close + 1);
  try {
    return json::parse(text::sanitize_utf8(t));
  } catch (const json::ParseError& e) {
    log::error("JSON parse error: {}", e.what());
    log::error("Content: {}", text::prefix(t, 500));
    throw CompressionError(fmt::format("Failed to parse JSON: {}", e.what()));
  }
}

// One day whose value is not a list rejects the whole answer, while a list that is too long is
// only cut: of 13 keywords the first 10 stay, the most important ones if the model ranked them as
// asked. Day names, the entries in the lists and the type of `today_summary` are not checked here.
CompressionResult validate_compression_result(Json parsed, bool with_today) {
  const CompressionError invalid("Invalid compression result format");
  if (!parsed.is_object() || !parsed.contains("keywords") || (with_today && !parsed.contains("today_summary")))
    throw invalid;
  Json& keywords = parsed["keywords"];
  if (!keywords.is_object()) throw invalid;
  for (auto& [day, list] : keywords.items()) {
    if (!list.is_array()) throw invalid;
    if (list.size() > kMaxKeywordsPerDay)
      list.erase(list.begin() + static_cast<std::ptrdiff_t>(kMaxKeywordsPerDay), list.end());
  }
  CompressionResult result;
  // A summary the model volunteers without being asked is dropped, and the field stays null.
  if (with_today) result.today_summary = std::move(parsed["today_summary"]);
  result.keywords = std::move(keywords);
  return result;
}

// Key, messages and workspace are taken by value because the coroutine outlives the call
// expression across its suspensions. `provider` is a bare pointer and must stay alive until the
// coroutine finishes.
awaitable<CompressionResult> Compressor::call_model(std::string key, std::vector<Json> messages,
                                                    std::optional<std::filesystem::path> workspace,
                                                    providers::LLMProvider* provider) {
  // An empty result is not a failure: `compress` goes on to archive the messages with empty
  // keyword lists and shortens the session.
  if (!provider) {
    log::warning("No provider provided, skipping compression");
    co_return CompressionResult{};
  }
  // Read once, so that the split into today and history and the summary's file name agree even
  // when midnight passes during the model call.
  const std::string today = time::today_date();
  std::vector<Json> today_messages;
  std::vector<Json> history_messages;
  for (Json& msg : messages) {
    // The day is read before the message is moved from. Moving leaves the vector's length alone,
    // so `messages.size()` still gives the full count in the log below.
    auto day = message_day(msg);
    (day && *day == today ? today_messages : history_messages).push_back(std::move(msg));
  }
  log::info("Compressing {} messages: {} from today, {} from history", messages.size(), today_messages.size(),
            history_messages.size());
  const bool with_today = !today_messages.empty();

  std::filesystem::path summary_file;
  std::string existing;
  if (with_today && workspace) {
    summary_file = *workspace / "memory" / summary_dir_name(key) / (today + ".md");
    auto read = [summary_file] { return fs::read_file(summary_file); };
    // When nothing could be read, `existing` stays empty and the prompt shows a blank under the
    // heading for the current summary.
    if (auto content = co_await worker_pool().run(std::move(read))) {
      existing = text::sanitize_utf8(*content);
      log::info("Found existing today's summary: {} characters", text::length(existing));
    }
  }
  std::optional<std::string> today_text;
  if (with_today) today_text = format_messages_for_prompt(today_messages);
  const std::string history_text = format_messages_for_prompt(history_messages);

  std::optional<CompressionResult> result;
  std::string last_error;
  // Provider exceptions, error responses, empty answers and malformed JSON all use up an attempt,
  // and the next one starts without a pause. The request is rebuilt each time because it is moved
  // into the call.
  for (int attempt = 0; attempt < kAttempts && !result; ++attempt) {
    Json request = Json::array();
    Json user = Json::object();
    user["role"] = "user";
    user["content"] = compression_prompt(today_text, existing, history_text, attempt);
    request.push_back(std::move(user));
    providers::ChatOptions options;
    options.max_tokens = 4096;
    options.temperature = 0.3;

    std::optional<std::string> failure;
    providers::LLMResponse response;
    try {
      response = co_await provider->chat(std::move(request), std::move(options));
    } catch (const Cancelled&) {
      // Must come before the general handlers, which would count a cancellation as a failed
      // attempt and ask the model again.
      throw;
    } catch (const std::exception& e) {
      failure = e.what();
    } catch (...) {
      failure = "unknown error";
    }
    if (!failure) {
      if (response.is_error) {
        failure = response.content.value_or("provider error");
      } else if (!response.content || response.content->empty()) {
        failure = "Empty response from LLM";
      } else {
        try {
          result = validate_compression_result(extract_compression_json(*response.content), with_today);
        } catch (const std::exception& e) {
          failure = e.what();
        }
      }
    }
    if (failure) {
      last_error = *failure;
      log::warning("LLM compression attempt {} failed: {}", attempt + 1, last_error);
      if (attempt + 1 < kAttempts) log::info("Retrying... ({}/{})", attempt + 1, kAttempts - 1);
    }
  }
  if (!result) {
    log::error("LLM compression failed after {} attempts", kAttempts);
    throw CompressionError(fmt::format("LLM compression failed after {} attempts: {}", kAttempts, last_error));
  }

  if (with_today) {
    const Json& summary = result->today_summary;
    // Characters for text, elements for a list or object, 0 for anything else; used for the log
    // only.
    const size_t length = summary.is_string() ? text::length(summary.get_ref<const std::string&>())
                          : summary.is_array() || summary.is_object() ? summary.size()
                                                                      : 0;
    log::info("LLM compression successful: today_summary={} chars, keywords={} days", length, result->keywords.size());
  } else {
    log::info("LLM compression successful: keywords={} days (no today messages)", result->keywords.size());
  }

  // An empty or null summary leaves the existing file as it is rather than blanking it.
  if (with_today && workspace && truthy(result->today_summary)) {
    // Reached after the retry loop, so a non-text summary is not asked for again: the exception
    // ends the compression before anything is archived.
    if (!result->today_summary.is_string()) throw CompressionError("today_summary is not text");
    auto write = [summary_file, summary = result->today_summary.get<std::string>()] {
      fs::ensure_dir(summary_file.parent_path());
      fs::write_file_atomic(summary_file, summary);
    };
    // Awaited before returning, so the summary is on disk before `compress` starts archiving.
    co_await worker_pool().run(std::move(write));
    log::info("Updated today's summary for {}: {}", key, summary_file.string());
  }
  co_return std::move(*result);
}

// The session is held by reference across suspensions, so it must outlive the coroutine. Meanwhile
// messages may be added at the end, but nothing may be removed from the front, because the final
// erase goes by the count fixed here.
awaitable<void> Compressor::compress(Session& session, std::optional<std::filesystem::path> workspace,
                                     providers::LLMProvider* provider) {
  const size_t count = session.messages.size();
  const size_t keep = Session::SESSION_KEEP_MESSAGES;
  if (count <= keep) {
    log::debug("Session {}: only {} messages, no compression needed", session.key, count);
    co_return;
  }
  log::info("Session {}: compressing {} messages, keeping {}", session.key, count, keep);

  // Never separate tool results from the assistant message that called them.
  size_t split = count - keep;
  // record(i) parses one line without making the list hold its parsed form again.
  while (split > 0 && str_member(session.messages.record(split), "role") == "tool") --split;
  // Example: with 50 messages and 20 to keep, the split starts at 30. If records 30 and 29 are
  // tool results it moves back to 28, so 28 messages are compressed and 22 stay. Reaching 0 means
  // there is nothing left to move.
  if (split == 0) {
    log::info("Session {}: every older message belongs to the kept tool calls, nothing to compress", session.key);
    co_return;
  }
  log::info("Session {}: compressing {} messages, keeping {} messages", session.key, split, count - split);

  const std::string key = session.key;
  std::vector<Json> compressed;
  compressed.reserve(split);
  for (size_t i = 0; i < split; ++i) compressed.push_back(session.messages.record(i));
  try {
    // `compressed` is passed as a copy, since `call_model` moves its messages out and the archive
    // step below still needs them.
    CompressionResult result = co_await call_model(key, compressed, workspace, provider);
    // Archiving and the keyword index read and write files: a worker does both, on a copy of the
    // metadata that replaces the session's once they are done.
    auto archive = [key, dir = session.archive_dir(), compressed, keywords = result.keywords, metadata = session.metadata]() mutable {
      // The archive has to be written first: the index rebuilds its months from the keyword blocks
      // in those files, this compression's included.
      archive_compressed(key, dir, compressed, keywords);
      KeywordIndex(metadata, dir).update(keywords);
      // `metadata` is a captured member, not a local variable, so without the move it would be
      // copied; the lambda is `mutable` for the same reason.
      return std::move(metadata);
    };
    Json metadata = co_await worker_pool().run(std::move(archive));
    // From here on the session itself changes. This replaces its metadata wholesale, so anything
    // written there while the worker ran would be lost.
    session.metadata = std::move(metadata);
    session.messages.erase_front(split);
    session.trim_rich_tail_();
    log::info("Session {}: compression completed, session now has {} messages", key, session.messages.size());
  } catch (const Cancelled&) {
    // Passed on separately so that a cancellation is not logged as a failed compression.
    throw;
  } catch (const std::exception& e) {
    log::error("Session {}: compression failed, keeping original messages: {}", key, e.what());
    throw;
  }
}

// Not a coroutine itself: it hands on the awaitable, which refers to this session, so the session
// must live until that has finished.
awaitable<void> Session::compress_session(std::optional<std::filesystem::path> workspace,
                                          providers::LLMProvider* provider) {
  return Compressor::compress(*this, std::move(workspace), provider);
}

}  // namespace tavrel::session
