#pragma once

// The persisted messages of a session, held compactly: every record as the line its live file holds
// (ASCII-escaped JSON, ended by "\n") in one text, plus the parsed records while the session is in use.
// A parsed record takes about sixteen times the bytes of its line, so an idle session keeps only the
// text (`drop_parsed`) and parses it again on its next use.
//
// Reads look like a std::vector<Json>; the records are immutable in place (change them through
// `assign`, `push_back`, `erase`, `clear`), so the lines always equal the records. The text is
// shared, not copied, with whoever takes it (`shared_text`: a history snapshot read on a worker): a
// change while another holder has it writes a copy. The list remembers
// how many leading records stayed unchanged since `mark_stable`: the store appends what follows them
// to the live file instead of rewriting it.

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "tavrel/core/json.hpp"

namespace tavrel::session {

using json::Json;

class MessageList {
 public:
  using value_type = Json;
  using const_iterator = std::vector<Json>::const_iterator;
  using iterator = const_iterator;
  using size_type = size_t;

  MessageList() = default;
  MessageList(std::vector<Json> records);  // NOLINT: a list of records converts implicitly
  MessageList(std::initializer_list<Json> records) : MessageList(std::vector<Json>(records)) {}
  // From the live file's message lines (each already the canonical dump of `records[i]`).
  MessageList(std::string text, std::vector<size_t> ends, std::vector<Json> records);

  MessageList& operator=(std::vector<Json> records);
  MessageList& operator=(std::initializer_list<Json> records) { return *this = std::vector<Json>(records); }

  size_t size() const { return ends_.size(); }
  bool empty() const { return ends_.empty(); }

  const Json& operator[](size_t i) const { return parsed()[i]; }
  const Json& front() const { return parsed().front(); }
  const Json& back() const { return parsed().back(); }
  const_iterator begin() const { return parsed().begin(); }
  const_iterator end() const { return parsed().end(); }
  operator std::vector<Json>() const { return parsed(); }  // NOLINT: copies, as a vector would

  // A copy of record i, parsing only its line when the records are not held parsed.
  Json record(size_t i) const { return parsed_valid_ ? parsed_[i] : json::parse(line(i)); }
  // Record i's line without its "\n", and the lines of records [from, size) with theirs.
  std::string_view line(size_t i) const;
  std::string_view text_from(size_t from) const;
  const std::string& text() const;
  // The lines of all records, shared: this list never changes the string while another holds it.
  std::shared_ptr<const std::string> shared_text() const { return text_; }

  void push_back(const Json& record);
  void assign(std::vector<Json> records) { *this = std::move(records); }
  void clear();
  // Removes [first, last); only whole prefixes are cheap, any range works.
  void erase(const_iterator first, const_iterator last);
  void erase_front(size_t count);

  // Records [0, stable()) are unchanged since the last mark_stable(); `version` counts the changes
  // other than appends.
  size_t stable() const { return stable_; }
  void mark_stable() { stable_ = size(); }
  void mark_stable(size_t count) { stable_ = count < size() ? count : size(); }
  std::uint64_t version() const { return version_; }

  // Frees the parsed records (and spare capacity); the next read parses the lines again.
  // Returns the freed records so that the caller may destroy them elsewhere.
  std::vector<Json> drop_parsed();
  // The same for a list still in use: the text keeps its spare capacity for the appends to come.
  std::vector<Json> release_parsed();
  bool is_parsed() const { return parsed_valid_; }

  // Heap bytes held: the text and offsets, plus an estimate for the parsed records.
  size_t memory_bytes() const;

  friend bool operator==(const MessageList& a, const MessageList& b) { return a.text() == b.text(); }
  friend bool operator==(const MessageList& a, const std::vector<Json>& b);

 private:
  const std::vector<Json>& parsed() const;
  void append_line(const Json& record);
  // The text to change: a copy first when another holder shares it.
  std::string& writable();

  std::shared_ptr<std::string> text_;  // null while empty
  std::vector<size_t> ends_;  // offset just past each record's "\n"
  mutable std::vector<Json> parsed_;
  mutable bool parsed_valid_ = true;
  size_t stable_ = 0;
  std::uint64_t version_ = 0;
};

// The line a record takes in the live file (without its "\n").
std::string record_line(const Json& record);

}  // namespace tavrel::session
