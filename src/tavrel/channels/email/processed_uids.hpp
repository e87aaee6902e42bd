#pragma once

// The UIDs of mails already handed to the agent, kept in a file so that a restart answers none of
// them again even when mails are left unread. Tied to one account and mailbox and to the mailbox's
// UIDVALIDITY (a new validity means the old UIDs name other mails). Only UIDs that are still unread
// are worth keeping, so the set is cut down to the unread ones at every poll; it never holds more
// than kMaxEntries (the oldest go first).

#include <cstdint>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

namespace tavrel::channels::email {

class ProcessedUids {
 public:
  static constexpr size_t kMaxEntries = 100000;

  // Reads `file` when it belongs to `account`; a missing or unreadable file starts empty.
  ProcessedUids(std::filesystem::path file, std::string account);

  uint32_t validity() const { return validity_; }
  // A different validity than the one the UIDs were taken under empties the set.
  void set_validity(uint32_t validity);
  bool contains(uint32_t uid) const { return uids_.count(uid) > 0; }
  void add(uint32_t uid);
  // Forgets every UID that is not in `still_unread` (ascending).
  void keep_only(const std::vector<uint32_t>& still_unread);
  const std::set<uint32_t>& uids() const { return uids_; }

  // Writes the file (owner-only, replaced atomically) when something changed; failures are logged.
  void save();

 private:
  std::filesystem::path file_;
  std::string account_;
  uint32_t validity_ = 0;
  std::set<uint32_t> uids_;
  bool dirty_ = false;
};

}  // namespace tavrel::channels::email
