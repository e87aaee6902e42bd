/*
 * Turns a tool offered by an MCP server into one of the agent's own tools. McpTool fixes the
 * exposed name, the description and the reduced parameter schema when it is built, and its execute
 * only forwards the arguments to the server. Results are rendered by render_result: render_parts
 * turns the content items into lines of text and collects decoded media in memory, save_media
 * writes the files through the worker pool, and finish_text joins the lines and marks errors.
 */
#include "tavrel/agent/mcp/tool_adapter.hpp"

#include <fmt/format.h>

#include "tavrel/agent/mcp/server.hpp"
#include "tavrel/core/base64.hpp"
#include "tavrel/core/fs.hpp"
#include "tavrel/core/log.hpp"
#include "tavrel/core/text.hpp"
#include "tavrel/core/time.hpp"
#include "tavrel/core/worker_pool.hpp"

namespace tavrel::agent::mcp {
namespace {

constexpr size_t kMaxNameLength = 64;
// Counted from 0 at the root and raised by one for each property, item, branch or definition
// entered; a node at depth 25 becomes {}.
constexpr int kMaxSchemaDepth = 24;
// A schema larger than this (as JSON text) is offered without its detail.
constexpr size_t kMaxSchemaBytes = size_t{64} << 10;

// Works byte by byte, so a character of several UTF-8 bytes gives as many underscores: "é" becomes
// "__".
std::string safe_chars(std::string_view s) {
  std::string out;
  for (char c : s) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    out += ok ? c : '_';
  }
  return out;
}

bool is_number(const Json& v) { return v.is_number() && !v.is_boolean(); }

// Rebuilds a schema node keyword by keyword, recursing into the subschemas it knows. Keywords not
// named here are copied as they are. A node that is not an object, such as the boolean schema
// true, becomes {}, which accepts anything.
Json reduce_node(const Json& node, int depth) {
  if (!node.is_object()) return Json::object();
  if (depth > kMaxSchemaDepth) return Json::object();
  Json out = Json::object();
  for (auto it = node.begin(); it != node.end(); ++it) {
    const std::string& key = it.key();
    const Json& v = it.value();
    if (key == "$schema" || key == "$id" || key == "$comment") continue;
    if (key == "properties") {
      if (!v.is_object()) continue;
      Json props = Json::object();
      for (auto p = v.begin(); p != v.end(); ++p) props[p.key()] = reduce_node(p.value(), depth + 1);
      out[key] = std::move(props);
    } else if (key == "items") {
      // A tuple form ("items": [...]) is not understood everywhere: any element then.
      out[key] = v.is_object() ? reduce_node(v, depth + 1) : Json::object();
    } else if (key == "required") {
      if (!v.is_array()) continue;
      // Entries that are not strings are left out one by one, so ["a", 3] becomes ["a"] and the
      // rest of the list survives.
      Json names = Json::array();
      for (const Json& n : v)
        if (n.is_string()) names.push_back(n);
      out[key] = std::move(names);
    } else if (key == "enum") {
      if (v.is_array()) out[key] = v;
    } else if (key == "minimum" || key == "maximum" || key == "minLength" || key == "maxLength") {
      if (is_number(v)) out[key] = v;
    } else if (key == "anyOf" || key == "oneOf" || key == "allOf") {
      if (!v.is_array()) continue;
      Json branches = Json::array();
      for (const Json& b : v) branches.push_back(reduce_node(b, depth + 1));
      out[key] = std::move(branches);
    } else if (key == "additionalProperties" && v.is_object()) {
      // Only the object form is a schema to reduce; a boolean falls through to the last branch and
      // is copied.
      out[key] = reduce_node(v, depth + 1);
    } else if (key == "$defs" || key == "definitions") {
      if (!v.is_object()) continue;
      Json defs = Json::object();
      for (auto d = v.begin(); d != v.end(); ++d) defs[d.key()] = reduce_node(d.value(), depth + 1);
      out[key] = std::move(defs);
    } else {
      out[key] = v;
    }
  }
  return out;
}

// The properties of an object schema's branches, merged, for a top level given as a combinator.
void merge_branches(const Json& node, Json& properties) {
  // The first definition of a name wins: members already in properties, then those of anyOf, oneOf
  // and allOf in that order.
  for (const char* key : {"anyOf", "oneOf", "allOf"}) {
    auto it = node.find(key);
    if (it == node.end() || !it->is_array()) continue;
    for (const Json& branch : *it) {
      if (!branch.is_object()) continue;
      if (auto p = branch.find("properties"); p != branch.end() && p->is_object())
        for (auto m = p->begin(); m != p->end(); ++m)
          if (!properties.contains(m.key())) properties[m.key()] = m.value();
      // Branches may hold combinators of their own. The recursion is bounded because reduce_node
      // has already cut the nesting.
      merge_branches(branch, properties);
    }
  }
}

// The match is exact, so a type with parameters such as "audio/ogg; codecs=opus" gets "bin".
std::string extension_for(const std::string& mime) {
  static const std::pair<const char*, const char*> kTable[] = {
      {"image/png", "png"},   {"image/jpeg", "jpg"}, {"image/gif", "gif"},  {"image/webp", "webp"},
      {"image/svg+xml", "svg"}, {"audio/wav", "wav"}, {"audio/x-wav", "wav"}, {"audio/mpeg", "mp3"},
      {"audio/ogg", "ogg"},   {"audio/webm", "webm"}, {"application/pdf", "pdf"}};
  for (const auto& [m, e] : kTable)
    if (mime == m) return e;
  return "bin";
}

// A missing key and a value that is not a string both read as empty.
std::string member(const Json& v, const char* key) {
  auto it = v.find(key);
  return it != v.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

std::string exposed_tool_name(const std::string& server, const std::string& tool) {
  std::string name = "mcp__" + safe_chars(server) + "__" + safe_chars(tool);
  if (name.size() <= kMaxNameLength) return name;
  // FNV-1a of the full name: stable across runs, so a long name keeps its spelling.
  uint64_t h = 1469598103934665603ull;
  // The zero byte keeps the two names apart: "ab" with "c" and "a" with "bc" feed different bytes
  // to the hash. The original spellings are hashed, not the ones safe_chars made.
  for (unsigned char c : server + '\0' + tool) h = (h ^ c) * 1099511628211ull;
  const std::string digest = fmt::format("{:08x}", static_cast<uint32_t>(h ^ (h >> 32)));
  // 55 characters of the name, the underscore and eight hex digits make exactly 64.
  return name.substr(0, kMaxNameLength - 9) + "_" + digest;
}

Json reduce_schema(const Json& schema) {
  Json out = reduce_node(schema, 0);
  const bool object_typed = out.contains("type") && out["type"] == "object";
  if (!object_typed) {
    // Providers want an object schema at the top; a combinator there becomes its merged members.
    Json properties = out.contains("properties") && out["properties"].is_object() ? out["properties"] : Json::object();
    // Has to run before the combinators are erased below.
    merge_branches(out, properties);
    for (const char* key : {"anyOf", "oneOf", "allOf", "type", "not", "if", "then", "else"}) out.erase(key);
    out["type"] = "object";
    out["properties"] = std::move(properties);
    // A member required by one branch may be absent from another, so after the merge none can be
    // demanded.
    out.erase("required");
  }
  if (!out.contains("properties")) out["properties"] = Json::object();
  // Measured after the reduction, so dropped keywords do not count towards the limit.
  if (json::dumps(out).size() > kMaxSchemaBytes) {
    Json small = Json::object();
    small["type"] = "object";
    small["properties"] = Json::object();
    return small;
  }
  return out;
}

namespace {

struct Media {
  std::filesystem::path path;
  std::string bytes;
};

// Everything but the saving, in a plain function: temporaries of ?: and the like are not safe in
// g++ 12 coroutines.
std::vector<std::string> render_parts(const Json& result, const ResultContext& context, std::vector<Media>& media) {
  std::vector<std::string> parts;
  static const Json kNone = Json::array();
  const Json& content = result.contains("content") && result["content"].is_array() ? result["content"] : kNone;
  // Set by text items and by embedded resources with text; either one suppresses the structured
  // JSON at the end.
  bool has_text = false;
  for (const Json& item : content) {
    if (!item.is_object()) continue;
    const std::string type = member(item, "type");
    if (type == "text") {
      parts.push_back(member(item, "text"));
      has_text = true;
    } else if (type == "image" || type == "audio") {
      const std::string mime = member(item, "mimeType");
      std::string bytes;
      try {
        // An item that cannot be decoded becomes a line of its own, and the remaining items are
        // still rendered.
        bytes = base64::decode(member(item, "data"));
      } catch (const std::exception&) {
        parts.push_back(fmt::format("[{} from {} could not be decoded]", type, context.tool));
        continue;
      }
      // The number is the position among the decoded media, so two PNG images handled in the same
      // millisecond still differ, ending in "-1.png" and "-2.png".
      const std::string file = fmt::format("{}-{}-{}-{}.{}", safe_chars(context.server), safe_chars(context.tool),
                                           time::now_ms(), media.size() + 1, extension_for(mime));
      const auto path = context.media_dir / file;
      const std::string kind = mime.empty() ? std::string("unknown type") : mime;
      // Written before the file exists; render_result adds a line if saving fails. The size has to
      // be taken here, before the bytes are moved away.
      parts.push_back(fmt::format("[{} saved: {} ({}, {} bytes)]", type, path.string(), kind, bytes.size()));
      media.push_back(Media{path, std::move(bytes)});
    } else if (type == "resource_link") {
      const std::string name = member(item, "name");
      const std::string label = name.empty() ? std::string() : name + " ";
      parts.push_back(fmt::format("[resource: {}{}]", label, member(item, "uri")));
    } else if (type == "resource") {
      // Static, so that the reference below has a lasting object to bind to when the resource is
      // missing or not an object.
      static const Json kEmpty = Json::object();
      const Json& res = item.contains("resource") && item["resource"].is_object() ? item["resource"] : kEmpty;
      if (res.contains("text") && res["text"].is_string()) {
        parts.push_back(fmt::format("[resource {}]\n{}", member(res, "uri"), res["text"].get<std::string>()));
        has_text = true;
      } else {
        parts.push_back(fmt::format("[resource {} ({}, binary, not shown)]", member(res, "uri"), member(res, "mimeType")));
      }
    }
  }
  // Servers are asked to repeat structured output as text for clients like us; the JSON is given
  // only when they did not, so the model does not read everything twice.
  if (auto sc = result.find("structuredContent"); sc != result.end() && !sc->is_null() && !has_text) {
    json::DumpOptions options;
    options.ensure_ascii = false;
    parts.push_back(json::dumps(*sc, options));
  }
  return parts;
}

// The first write that throws ends the loop, leaving the later files unwritten.
void save_media(const std::filesystem::path& dir, const std::vector<Media>& media) {
  fs::ensure_dir(dir);
  for (const Media& m : media) fs::write_file_atomic(m.path, m.bytes, fs::Access::owner_only);
}

// The placeholder comes before the error mark, so a failed call without content reads "Error: (no
// output)". Only the JSON value true counts as the flag.
std::string finish_text(const Json& result, const std::vector<std::string>& parts) {
  std::string text = text::join(parts, "\n");
  if (text.empty()) text = "(no output)";
  if (result.contains("isError") && result["isError"] == true) return "Error: " + text;
  return text;
}

}  // namespace

awaitable<std::string> render_result(Json result, ResultContext context) {
  std::vector<Media> media;
  std::vector<std::string> parts = render_parts(result, context, media);
  if (!media.empty()) {
    // Files of up to a message's size: written off the loop.
    std::filesystem::path dir = context.media_dir;
    // The closure owns its directory and bytes, as it runs outside this coroutine. Moving the
    // media is possible because render_parts has already put their names and sizes into the text.
    auto write = [dir, media = std::move(media)]() { save_media(dir, media); };
    std::optional<std::string> failure;
    try {
      co_await worker_pool().run(std::move(write));
    } catch (const Cancelled&) {
      // A cancellation must end the call; swallowed here, it would turn into a remark about
      // unsaved media.
      throw;
    } catch (const std::exception& e) {
      failure = e.what();
    }
    // A failed save does not fail the call: the text is still returned, with the reason at its
    // end.
    if (failure) parts.push_back(fmt::format("[the media could not be saved: {}]", *failure));
  }
  std::string text = finish_text(result, parts);
  co_return text;
}

// name_ is built from the members, because the parameters have been moved from by then. That
// relies on server_ and info_ being declared before name_ in the class.
McpTool::McpTool(std::shared_ptr<McpServer> server, ToolInfo info)
    : server_(std::move(server)), info_(std::move(info)), name_(exposed_tool_name(server_->name(), info_.name)) {
  description_ = info_.description.empty() ? fmt::format("Tool '{}' of the MCP server '{}'.", info_.name, server_->name())
                                           : info_.description;
  parameters_ = reduce_schema(info_.input_schema);
}

const std::string& McpTool::server_name() const { return server_->name(); }

// Calls the tool by the server's own name for it, since the exposed one carries a prefix and may
// be altered or shortened.
awaitable<std::string> McpTool::execute(tools::Json args, const tools::TurnContext&) {
  co_return co_await server_->call_tool(info_.name, std::move(args));
}

}  // namespace tavrel::agent::mcp
