/*
 * Turns the text deltas of a running model call into numbered frames for the windows that opted
 * in. on_hello and on_closed keep a window's stream flag, its entry in windows_ and its count as
 * delta consumer on the bus in step. send_delta fixes a stream's message id when its first frame
 * goes out, and end() hands that id over once, for the frame that closes the stream.
 */
#include "tavrel/channels/web/stream_frames.hpp"

#include "tavrel/bus/queue.hpp"
#include "tavrel/channels/web/web_channel.hpp"
#include "tavrel/core/log.hpp"
#include "tavrel/net/websocket_server.hpp"

namespace tavrel::channels::web {
namespace {

using json::Json;

constexpr size_t kOpenStreams = 16;
// A window with this many frames still queued gets its next deltas joined into one frame.
constexpr size_t kBackedUpFrames = 8;
// Joined text beyond this goes out anyway (the outgoing queue's bound then judges the window).
constexpr size_t kMaxHeldBytes = 256 * 1024;

bool names_stream(const Json& data) {
  auto it = data.find("capabilities");
  if (it == data.end() || !it->is_array()) return false;
  for (const auto& c : *it)
    if (c.is_string() && c.get_ref<const std::string&>() == "stream") return true;
  return false;
}

}  // namespace

StreamFrames::StreamFrames(bus::MessageBus& bus, std::function<std::string()> new_message_id)
    : bus_(bus), new_message_id_(std::move(new_message_id)) {}

// Windows leave through on_closed (the channel stops them all before it goes).
StreamFrames::~StreamFrames() = default;

void StreamFrames::on_hello(DesktopWindow& client, const Json& data) {
  const bool wanted = names_stream(data);
  if (wanted && !client.stream) {
    client.stream = true;
    windows_[client.client_id] = Window{};
    bus_.add_delta_consumer();
  } else if (!wanted && client.stream) {
    on_closed(client);
  }
  log::info("Client {} said hello (streaming: {})", client.client_id, wanted ? "on" : "off");
}

void StreamFrames::on_closed(DesktopWindow& client) {
  if (!client.stream) return;
  client.stream = false;
  // The check pairs each removal with the add in on_hello, so a window is counted off the bus
  // once.
  if (windows_.erase(client.client_id) > 0) bus_.remove_delta_consumer();
}

const std::string& StreamFrames::message_id_of(const std::string& stream_id) {
  for (auto& [stream, id] : streams_)
    if (stream == stream_id) return id;
  // A 17th open stream pushes out the oldest, so streams that never end cannot pile up.
  if (streams_.size() >= kOpenStreams) streams_.pop_front();
  streams_.emplace_back(stream_id, new_message_id_());
  return streams_.back().second;
}

std::optional<std::string> StreamFrames::end(const std::string& stream_id) {
  if (stream_id.empty()) return std::nullopt;
  for (auto it = streams_.begin(); it != streams_.end(); ++it) {
    if (it->first != stream_id) continue;
    // Moved out first, because the erase destroys the entry that holds it.
    std::string id = std::move(it->second);
    streams_.erase(it);
    // What a slow window still holds of this text is replaced by the ending frame.
    for (auto& [client, w] : windows_)
      if (w.stream_id == stream_id) w.held.clear();
    return id;
  }
  return std::nullopt;
}

void StreamFrames::send_delta(const bus::ToolProgressEvent& event,
                              const std::vector<std::shared_ptr<DesktopWindow>>& clients) {
  if (windows_.empty() || event.channel != "main") return;
  const std::string* message_id = nullptr;
  for (const auto& client : clients) {
    if (!client->stream || client->chat_id != event.chat_id) continue;
    auto found = windows_.find(client->client_id);
    if (found == windows_.end()) continue;
    Window& w = found->second;
    if (w.stream_id != event.stream_id || event.index == 0) {
      w.stream_id = event.stream_id;
      w.next = 0;
      w.held.clear();
    }
    w.held += event.content;
    net::WsConnection& ws = *client->websocket;
    if (!ws.is_open()) continue;
    // With 8 frames queued and 10 bytes held the text waits for a later delta; with 7 queued, or
    // 262144 bytes held, it goes out now.
    if (ws.queued_frames() >= kBackedUpFrames && w.held.size() < kMaxHeldBytes) continue;
    // Asked for when a first frame is due, so end() finds nothing for a stream no window was sent.
    if (!message_id) message_id = &message_id_of(event.stream_id);
    Json payload = Json::object();
    payload["type"] = "message_delta";
    payload["message_id"] = *message_id;
    payload["delta"] = std::move(w.held);
    // Counts frames, not deltas: three joined deltas take one index.
    payload["index"] = w.next++;
    // A moved-from string has no guaranteed content, so it is emptied before the next delta is
    // appended.
    w.held.clear();
    if (!ws.send(json::dumps(payload)))
      log::warning("Text delta not delivered to {}: {}", client->client_id,
                   ws.failure().empty() ? std::string("connection closed") : ws.failure());
  }
}

}  // namespace tavrel::channels::web
