/*
 * Gathers the parts of a split message under its id and joins them by index once the last is in.
 * add() expires old entries, checks the part, finds or creates its entry, makes room and stores
 * it. Every removal goes through drop(), which keeps bytes_ equal to the sum over the pending
 * entries. The caller supplies the time, and it must not run backwards, since expire() looks only
 * at the front of the list.
 */
#include "tavrel/channels/feishu/split_messages.hpp"

#include <algorithm>
#include <utility>

namespace tavrel::channels::feishu {

void SplitMessages::drop(std::list<Pending>::iterator it) {
  bytes_ -= it->bytes;
  pending_.erase(it);
}

std::size_t SplitMessages::expire(Clock::time_point now) {
  std::size_t dropped = 0;
  while (!pending_.empty() && now - pending_.front().first_seen >= limits_.ttl) {
    drop(pending_.begin());
    ++dropped;
  }
  return dropped;
}

SplitMessages::Result SplitMessages::add(const std::string& message_id, std::size_t sum, std::size_t seq,
                                         std::string payload, Clock::time_point now) {
  expire(now);
  if (sum == 0 || sum > limits_.max_parts)
    return {Outcome::refused, "part count " + std::to_string(sum) + " outside 1.." + std::to_string(limits_.max_parts)};
  if (seq >= sum) return {Outcome::refused, "part " + std::to_string(seq) + " of " + std::to_string(sum)};
  // A message in one part never enters the buffer, so max_bytes does not apply to it.
  if (sum == 1) return {Outcome::complete, std::move(payload)};
  if (payload.size() > limits_.max_bytes) return {Outcome::refused, "part larger than the reassembly buffer"};

  auto it = std::find_if(pending_.begin(), pending_.end(), [&](const Pending& p) { return p.id == message_id; });
  // The slots were sized by the first part's count, so a larger count could let seq index past
  // them.
  if (it != pending_.end() && it->parts.size() != sum) {
    drop(it);
    return {Outcome::refused, "part count changed between parts"};
  }
  if (it == pending_.end()) {
    if (pending_.size() >= limits_.max_pending) drop(pending_.begin());
    Pending p;
    p.id = message_id;
    p.first_seen = now;
    p.parts.resize(sum);
    pending_.push_back(std::move(p));
    it = std::prev(pending_.end());
  }
  // Make room by dropping older incomplete messages, never the one this part belongs to.
  std::size_t old_size = it->parts[seq] ? it->parts[seq]->size() : 0;
  while (bytes_ - old_size + payload.size() > limits_.max_bytes && pending_.begin() != it) drop(pending_.begin());
  // Every older entry is gone by now. What still does not fit is this message together with newer
  // ones, so this one is given up.
  if (bytes_ - old_size + payload.size() > limits_.max_bytes) {
    drop(it);
    return {Outcome::refused, "message larger than the reassembly buffer"};
  }
  // A resent part replaces the earlier copy without counting twice: part 0 of 2 arriving again
  // leaves received at 1.
  if (!it->parts[seq]) ++it->received;
  bytes_ = bytes_ - old_size + payload.size();
  it->bytes = it->bytes - old_size + payload.size();
  it->parts[seq] = std::move(payload);
  if (it->received < sum) return {Outcome::waiting, {}};

  std::string whole;
  whole.reserve(it->bytes);
  for (const auto& part : it->parts) whole += *part;
  drop(it);
  return {Outcome::complete, std::move(whole)};
}

}  // namespace tavrel::channels::feishu
