#include "tavrel/providers/chat_client.hpp"

#include "tavrel/core/text.hpp"
#include "tavrel/core/worker_pool.hpp"
#include "tavrel/net/http_client.hpp"
#include "tavrel/providers/registry.hpp"

namespace tavrel::providers {
namespace {

using json::Json;

struct KnownPrefix {
  const char* prefix;
  const char* default_base;
  Route::Protocol protocol;
  const char* provider;
};

constexpr KnownPrefix kPrefixes[] = {
    {"openai", "https://api.openai.com/v1", Route::Protocol::openai, "OpenAI"},
    {"openrouter", "https://openrouter.ai/api/v1", Route::Protocol::openai, "Openrouter"},
    {"anthropic", "https://api.anthropic.com", Route::Protocol::anthropic, "Anthropic"},
    {"deepseek", "https://api.deepseek.com", Route::Protocol::openai, "Deepseek"},
    {"gemini", "https://generativelanguage.googleapis.com/v1beta/openai", Route::Protocol::openai, "Gemini"},
    {"zai", "https://api.z.ai/api/paas/v4", Route::Protocol::openai, "Zai"},
    {"dashscope", "https://dashscope-intl.aliyuncs.com/compatible-mode/v1", Route::Protocol::openai, "Dashscope"},
    {"moonshot", "https://api.moonshot.ai/v1", Route::Protocol::openai, "Moonshot"},
    {"minimax", "https://api.minimax.io/v1", Route::Protocol::openai, "Minimax"},
    {"hosted_vllm", "", Route::Protocol::openai, "Hosted_vllm"},
    {"groq", "https://api.groq.com/openai/v1", Route::Protocol::openai, "Groq"},
};

const KnownPrefix* find_prefix(std::string_view prefix) {
  for (const auto& p : kPrefixes)
    if (prefix == p.prefix) return &p;
  return nullptr;
}

[[noreturn]] void not_provided(const std::string& model, const std::string& why) {
  throw ChatClientError(std::string(CHAT_CLIENT_PREFIX) +
                        "BadRequestError: LLM Provider NOT provided. " + why +
                        " Name the provider as a prefix of the model (for example openai/" + model +
                        ") or set an API base. You passed model=" + model);
}

std::string endpoint(std::string base, Route::Protocol protocol) {
  while (!base.empty() && base.back() == '/') base.pop_back();
  if (protocol == Route::Protocol::anthropic) return base.ends_with("/v1") ? base + "/messages" : base + "/v1/messages";
  return base + "/chat/completions";
}

Route make_route(const KnownPrefix& known, std::string wire_model, const std::string& api_base,
                 const std::string& model) {
  Route r;
  r.protocol = known.protocol;
  r.provider = known.provider;
  r.wire_model = std::move(wire_model);
  const std::string base = api_base.empty() ? known.default_base : api_base;
  if (base.empty()) not_provided(model, std::string("The provider ") + known.prefix + " needs an API base.");
  r.url = endpoint(base, known.protocol);
  return r;
}

const char* class_of_status(int status) {
  switch (status) {
    case 400: case 413: return "BadRequestError";
    case 401: return "AuthenticationError";
    case 402: return "PaymentRequiredError";
    case 403: return "PermissionDeniedError";
    case 404: return "NotFoundError";
    case 408: return "Timeout";
    case 422: return "UnprocessableEntityError";
    case 429: return "RateLimitError";
    case 500: return "InternalServerError";
    case 502: return "BadGatewayError";
    case 503: case 529: return "ServiceUnavailableError";
    case 504: return "GatewayTimeoutError";
    default: return "APIError";
  }
}

// The service's own words from an error body, whatever its shape.
std::string service_message(const std::string& body, int status) {
  if (auto parsed = json::try_parse(body); parsed && parsed->is_object()) {
    const Json& v = *parsed;
    if (auto it = v.find("error"); it != v.end()) {
      if (it->is_object()) {
        if (auto m = it->find("message"); m != it->end() && m->is_string()) return m->get<std::string>();
        return json::dumps(*it);
      }
      if (it->is_string()) return it->get<std::string>();
    }
    for (const char* key : {"message", "detail", "msg"})
      if (auto m = v.find(key); m != v.end() && m->is_string()) return m->get<std::string>();
    return json::dumps(v);
  }
  std::string trimmed = text::strip(text::prefix(text::sanitize_utf8(body), 500));
  return trimmed.empty() ? "HTTP " + std::to_string(status) : trimmed;
}

std::string message_text(const Json& content) {
  if (content.is_string()) return content.get<std::string>();
  std::string out;
  if (content.is_array())
    for (const auto& part : content)
      if (part.is_object() && part.value("type", "") == "text" && part.contains("text") && part["text"].is_string())
        out += part["text"].get<std::string>();
  return out;
}

// OpenAI user content (text or parts) as Anthropic content.
Json anthropic_user_content(const Json& content) {
  if (content.is_string()) return Json::array({Json{{"type", "text"}, {"text", content}}});
  Json blocks = Json::array();
  if (!content.is_array()) return blocks;
  for (const auto& part : content) {
    if (!part.is_object()) continue;
    const std::string type = part.value("type", "");
    if (type == "text") {
      blocks.push_back(Json{{"type", "text"}, {"text", part.value("text", "")}});
    } else if (type == "image_url") {
      std::string url = part.contains("image_url") && part["image_url"].is_object()
                            ? part["image_url"].value("url", "")
                            : part.value("image_url", "");
      if (url.starts_with("data:")) {
        auto semi = url.find(';'), comma = url.find(',');
        if (semi != std::string::npos && comma != std::string::npos && semi < comma) {
          blocks.push_back(Json{{"type", "image"},
                                {"source",
                                 {{"type", "base64"},
                                  {"media_type", url.substr(5, semi - 5)},
                                  {"data", url.substr(comma + 1)}}}});
        }
      } else if (!url.empty()) {
        blocks.push_back(Json{{"type", "image"}, {"source", {{"type", "url"}, {"url", url}}}});
      }
    }
  }
  return blocks;
}

Json build_anthropic_body(const ChatRequest& req, const Route& route) {
  std::string system;
  Json messages = Json::array();
  auto append = [&](const std::string& role, Json blocks) {
    if (blocks.empty()) return;
    if (!messages.empty() && messages.back()["role"] == role) {
      for (auto& b : blocks) messages.back()["content"].push_back(std::move(b));
    } else {
      messages.push_back(Json{{"role", role}, {"content", std::move(blocks)}});
    }
  };
  for (const auto& m : req.messages) {
    if (!m.is_object()) continue;
    const std::string role = m.value("role", "");
    const Json content = m.contains("content") ? m["content"] : Json();
    if (role == "system") {
      if (!system.empty()) system += "\n\n";
      system += message_text(content);
    } else if (role == "user") {
      append("user", anthropic_user_content(content));
    } else if (role == "assistant") {
      Json blocks = Json::array();
      std::string t = text::rstrip(message_text(content));
      if (!t.empty()) blocks.push_back(Json{{"type", "text"}, {"text", t}});
      if (m.contains("tool_calls") && m["tool_calls"].is_array()) {
        for (const auto& call : m["tool_calls"]) {
          Json fn = call.value("function", Json::object());
          Json input = Json::object();
          if (fn.contains("arguments")) {
            if (fn["arguments"].is_string()) {
              auto parsed = json::try_parse(fn["arguments"].get<std::string>());
              if (parsed && parsed->is_object()) input = *parsed;
            } else if (fn["arguments"].is_object()) {
              input = fn["arguments"];
            }
          }
          blocks.push_back(Json{{"type", "tool_use"},
                                {"id", call.value("id", "")},
                                {"name", fn.value("name", "")},
                                {"input", input}});
        }
      }
      append("assistant", std::move(blocks));
    } else if (role == "tool") {
      Json block = {{"type", "tool_result"}, {"tool_use_id", m.value("tool_call_id", "")},
                    {"content", message_text(content)}};
      // Tool results lead the user turn they join.
      if (!messages.empty() && messages.back()["role"] == "user") {
        auto& blocks = messages.back()["content"];
        auto pos = blocks.begin();
        while (pos != blocks.end() && (*pos).value("type", "") == "tool_result") ++pos;
        blocks.insert(pos, block);
      } else {
        append("user", Json::array({block}));
      }
    }
  }
  Json body = {{"model", route.wire_model}, {"max_tokens", req.max_tokens}, {"messages", messages}};
  if (!system.empty()) body["system"] = system;
  body["temperature"] = req.temperature;
  if (req.tools && req.tools->is_array() && !req.tools->empty()) {
    Json tools = Json::array();
    for (const auto& t : *req.tools) {
      Json fn = t.value("function", Json::object());
      tools.push_back(Json{{"name", fn.value("name", "")},
                           {"description", fn.value("description", "")},
                           {"input_schema", fn.value("parameters", Json{{"type", "object"}})}});
    }
    body["tools"] = tools;
    const std::string choice = req.tool_choice.value_or("auto");
    body["tool_choice"] = Json{{"type", choice == "required" ? "any" : choice}};
  }
  for (auto it = req.extra_body.begin(); it != req.extra_body.end(); ++it) body[it.key()] = it.value();
  return body;
}

}  // namespace

Route route_request(const std::string& model, const std::string& api_base) {
  if (auto slash = model.find('/'); slash != std::string::npos) {
    if (const KnownPrefix* known = find_prefix(std::string_view(model).substr(0, slash)))
      return make_route(*known, model.substr(slash + 1), api_base, model);
  }
  // No routing prefix: recognise the vendor by the name, else speak OpenAI's protocol to the given base.
  const std::string lowered = text::lower(model);
  if (lowered.find("claude") != std::string::npos) return make_route(*find_prefix("anthropic"), model, api_base, model);
  if (const ProviderSpec* row = find_by_model(model)) {
    const KnownPrefix* known = find_prefix(row->route_prefix.empty() ? row->name : row->route_prefix);
    if (known) return make_route(*known, model, api_base, model);
  }
  if (!api_base.empty()) return make_route(*find_prefix("openai"), model, api_base, model);
  not_provided(model, "The provider of this model is unknown.");
}

Json build_body(const ChatRequest& req, const Route& route) {
  if (route.protocol == Route::Protocol::anthropic) return build_anthropic_body(req, route);
  Json body = {{"model", route.wire_model},
               {"messages", req.messages},
               {"max_tokens", req.max_tokens},
               {"temperature", req.temperature}};
  if (req.tools && req.tools->is_array() && !req.tools->empty()) {
    body["tools"] = *req.tools;
    body["tool_choice"] = req.tool_choice.value_or("auto");
  }
  for (auto it = req.extra_body.begin(); it != req.extra_body.end(); ++it) body[it.key()] = it.value();
  return body;
}

Json anthropic_to_openai(const Json& answer) {
  std::string content;
  bool has_text = false;
  Json tool_calls = Json::array();
  std::string reasoning;
  if (answer.contains("content") && answer["content"].is_array()) {
    for (const auto& block : answer["content"]) {
      const std::string type = block.value("type", "");
      if (type == "text") {
        content += block.value("text", "");
        has_text = true;
      } else if (type == "thinking") {
        reasoning += block.value("thinking", "");
      } else if (type == "tool_use") {
        json::DumpOptions compact;
        compact.ensure_ascii = false;
        tool_calls.push_back(Json{{"id", block.value("id", "")},
                                  {"type", "function"},
                                  {"function",
                                   {{"name", block.value("name", "")},
                                    {"arguments", json::dumps(block.value("input", Json::object()), compact)}}}});
      }
    }
  }
  const std::string stop = answer.value("stop_reason", "end_turn");
  std::string finish = stop == "max_tokens" ? "length" : stop == "tool_use" ? "tool_calls" : "stop";
  Json message = {{"role", "assistant"}, {"content", has_text ? Json(content) : Json()}};
  if (!tool_calls.empty()) message["tool_calls"] = tool_calls;
  if (!reasoning.empty()) message["reasoning_content"] = reasoning;
  Json out = {{"id", answer.value("id", "")},
              {"object", "chat.completion"},
              {"model", answer.value("model", "")},
              {"choices", Json::array({Json{{"index", 0}, {"message", message}, {"finish_reason", finish}}})}};
  if (answer.contains("usage") && answer["usage"].is_object()) {
    const auto& u = answer["usage"];
    auto tokens = [&u](const char* key) -> int64_t {
      return u.contains(key) ? json::to_int(u[key], 0, int64_t{1} << 50).value_or(0) : 0;
    };
    int64_t in = tokens("input_tokens") + tokens("cache_creation_input_tokens") + tokens("cache_read_input_tokens");
    int64_t outn = tokens("output_tokens");
    out["usage"] = Json{{"prompt_tokens", in}, {"completion_tokens", outn}, {"total_tokens", in + outn}};
  }
  return out;
}

std::string request_body(const ChatRequest& request, const Route& route) {
  json::DumpOptions compact;
  compact.ensure_ascii = false;
  compact.item_separator = ",";
  compact.key_separator = ":";
  return json::dumps(build_body(request, route), compact);
}

awaitable<Json> complete(ChatRequest request) {
  Json answer = co_await complete(std::make_shared<const ChatRequest>(std::move(request)));
  co_return answer;
}

awaitable<Json> complete(std::shared_ptr<const ChatRequest> shared) {
  const ChatRequest& request = *shared;
  const Route route = route_request(request.model, request.api_base);
  const std::string where = route.provider + "Exception - ";
  net::HttpRequest http;
  http.method = "POST";
  http.url = route.url;
  http.timeout = request.timeout;
  http.headers.emplace_back("Content-Type", "application/json");
  if (route.protocol == Route::Protocol::anthropic) {
    http.headers.emplace_back("x-api-key", request.api_key);
    http.headers.emplace_back("anthropic-version", "2023-06-01");
  } else {
    http.headers.emplace_back("Authorization", "Bearer " + request.api_key);
  }
  for (const auto& h : request.extra_headers) http.headers.push_back(h);
  auto write = [shared, route]() mutable {
    std::shared_ptr<const ChatRequest> mine = std::move(shared);  // dropped here, on the worker
    return request_body(*mine, route);
  };
  http.body = co_await worker_pool().run(std::move(write));

  std::optional<net::HttpResponse> response;
  std::string failure;
  try {
    response = co_await net::HttpClient::instance().request(std::move(http));
  } catch (const net::HttpError& e) {
    if (e.kind() == net::HttpErrorKind::timeout) {
      char secs[32];
      std::snprintf(secs, sizeof secs, "%.1f", request.timeout.count() / 1000.0);
      failure = std::string(CHAT_CLIENT_PREFIX) + "Timeout: " + where + "Read timed out. (timeout=" + secs + ")";
    } else {
      failure = std::string(CHAT_CLIENT_PREFIX) + "APIConnectionError: " + where + "Connection error: " + e.what();
    }
  }
  if (!response) throw ChatClientError(failure);

  if (response->status >= 400) {
    throw ChatClientError(std::string(CHAT_CLIENT_PREFIX) + class_of_status(response->status) +
                          ": status_code: " + std::to_string(response->status) + ", " + where +
                          service_message(response->body, response->status));
  }
  auto parsed = json::try_parse(response->body);
  if (!parsed || !parsed->is_object()) {
    throw ChatClientError(std::string(CHAT_CLIENT_PREFIX) + "APIError: " + where + "Invalid response body: " +
                          text::prefix(text::sanitize_utf8(response->body), 200));
  }
  if (route.protocol == Route::Protocol::anthropic) co_return anthropic_to_openai(*parsed);
  // Some gateways report failures inside a 200 answer.
  if (!parsed->contains("choices") && parsed->contains("error")) {
    throw ChatClientError(std::string(CHAT_CLIENT_PREFIX) + "APIError: " + where +
                          service_message(response->body, response->status));
  }
  co_return std::move(*parsed);
}

}  // namespace tavrel::providers
