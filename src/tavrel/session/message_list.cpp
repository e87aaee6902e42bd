/*
 * Keeps the record lines and the parsed records of a list in step. An added record is dumped into
 * the text and its end offset noted, and the lines are parsed back only when a read needs records
 * that were released. Offsets alone delimit the lines, so a change to the text must update them
 * too. Changes other than appends reset the stable count and raise the version, which steers the
 * store between appending to a live file and rewriting it.
 */
#include "tavrel/session/message_list.hpp"

#include <algorithm>
#include <atomic>

namespace tavrel::session {
namespace {

// A parsed record costs about this many times its line (objects, member strings, their headers).
constexpr size_t PARSED_BYTES_PER_LINE_BYTE = 16;

}  // namespace

std::string record_line(const Json& record) { return json::dumps(record); }

MessageList::MessageList(std::vector<Json> records) { *this = std::move(records); }

// `ends` and `records` must match one to one, as nothing here checks them. The stable count starts
// at 0 until the caller marks it.
MessageList::MessageList(std::string text, std::vector<size_t> ends, std::vector<Json> records)
    : text_(text.empty() ? nullptr : std::make_shared<std::string>(std::move(text))),
      ends_(std::move(ends)),
      parsed_(std::move(records)),
      parsed_valid_(true) {}

const std::string& MessageList::text() const {
  static const std::string empty;
  return text_ ? *text_ : empty;
}

std::string& MessageList::writable() {
  if (!text_) {
    text_ = std::make_shared<std::string>();
  } else if (text_.use_count() > 1) {
    text_ = std::make_shared<std::string>(*text_);
  } else {
    // The only holder: whoever held it last released it (an acq_rel decrement) after its reads,
    // which this fence orders before the writes to come.
    std::atomic_thread_fence(std::memory_order_acquire);
  }
  return *text_;
}

MessageList& MessageList::operator=(std::vector<Json> records) {
  text_.reset();
  ends_.clear();
  ends_.reserve(records.size());
  parsed_ = std::move(records);
  parsed_valid_ = true;
  for (const Json& r : parsed_) append_line(r);
  // With no stable records a save cannot patch a file that already holds some. The new version
  // stops a save still running from marking the replaced list stable when it finishes.
  stable_ = 0;
  ++version_;
  return *this;
}

void MessageList::append_line(const Json& record) {
  std::string& text = writable();
  const std::string line = record_line(record);
  const size_t need = text.size() + line.size() + 1;
  if (need > text.capacity()) {
    // Grown by an eighth, not doubled (a long conversation's text would otherwise keep up to its
    // own size again spare). A string reserved from empty gets exactly what it asks for.
    std::string grown;
    // For a need of 80,100 bytes this reserves 90,112; below 32,768 the 4096 floor decides the
    // spare room.
    grown.reserve(need + std::max<size_t>(need / 8, 4096));
    grown.append(text);
    text.swap(grown);
  }
  text += line;
  text += '\n';
  ends_.push_back(text.size());
}

const std::vector<Json>& MessageList::parsed() const {
  if (!parsed_valid_) {
    parsed_.clear();
    parsed_.reserve(ends_.size());
    for (size_t i = 0; i < ends_.size(); ++i) parsed_.push_back(json::parse(line(i)));
    // Set last, so an exception from a parse leaves the list unparsed and the next read starts
    // over.
    parsed_valid_ = true;
  }
  return parsed_;
}

std::string_view MessageList::line(size_t i) const {
  const size_t begin = i == 0 ? 0 : ends_[i - 1];
  return std::string_view(text()).substr(begin, ends_[i] - begin - 1);
}

std::string_view MessageList::text_from(size_t from) const {
  if (from >= ends_.size()) return {};
  return std::string_view(text()).substr(from == 0 ? 0 : ends_[from - 1]);
}

void MessageList::push_back(const Json& record) {
  append_line(record);
  if (parsed_valid_) parsed_.push_back(record);
}

void MessageList::clear() {
  text_.reset();
  ends_.clear();
  parsed_.clear();
  parsed_valid_ = true;
  stable_ = 0;
  ++version_;
}

void MessageList::erase(const_iterator first, const_iterator last) {
  const auto& all = parsed();
  const auto from = static_cast<size_t>(first - all.begin());
  const auto to = static_cast<size_t>(last - all.begin());
  if (from == 0) return erase_front(to);
  // A range past the front is rebuilt from copies, which dumps every kept record again.
  std::vector<Json> kept;
  kept.reserve(all.size() - (to - from));
  kept.insert(kept.end(), all.begin(), first);
  kept.insert(kept.end(), last, all.end());
  *this = std::move(kept);
}

void MessageList::erase_front(size_t count) {
  count = std::min(count, ends_.size());
  if (count == 0) return;
  const size_t cut = ends_[count - 1];
  if (count == ends_.size()) {
    text_.reset();
  } else if (text_.use_count() > 1) {
    // Copies just the tail; going through `writable()` would first copy the bytes about to be cut.
    text_ = std::make_shared<std::string>(text_->substr(cut));
  } else {
    writable().erase(0, cut);
  }
  ends_.erase(ends_.begin(), ends_.begin() + static_cast<std::ptrdiff_t>(count));
  // Offsets stay relative to the new start: {10, 25, 40} less one record becomes {15, 30}.
  for (size_t& e : ends_) e -= cut;
  if (parsed_valid_) parsed_.erase(parsed_.begin(), parsed_.begin() + static_cast<std::ptrdiff_t>(count));
  stable_ = 0;
  ++version_;
}

std::vector<Json> MessageList::release_parsed() {
  std::vector<Json> freed;
  // An empty list stays marked as parsed, having nothing to parse again.
  if (parsed_valid_ && !ends_.empty()) {
    freed.swap(parsed_);
    parsed_valid_ = false;
  }
  return freed;
}

std::vector<Json> MessageList::drop_parsed() {
  std::vector<Json> freed = release_parsed();
  // A shared text is left alone, since `writable()` would copy it and free nothing.
  if (text_ && text_.use_count() == 1) writable().shrink_to_fit();
  ends_.shrink_to_fit();
  return freed;
}

size_t MessageList::memory_bytes() const {
  size_t bytes = (text_ ? text_->capacity() : 0) + ends_.capacity() * sizeof(size_t);
  if (parsed_valid_) bytes += text().size() * PARSED_BYTES_PER_LINE_BYTE + parsed_.capacity() * sizeof(Json);
  return bytes;
}

bool operator==(const MessageList& a, const std::vector<Json>& b) {
  // Settles unequal lengths without parsing, and keeps `std::equal` from running past the end of
  // `b`.
  if (a.size() != b.size()) return false;
  const auto& all = a.parsed();
  return std::equal(all.begin(), all.end(), b.begin());
}

}  // namespace tavrel::session
