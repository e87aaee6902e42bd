#include "tavrel/channels/email/processed_uids.hpp"

#include <algorithm>
#include <exception>

#include "tavrel/core/fs.hpp"
#include "tavrel/core/json.hpp"
#include "tavrel/core/log.hpp"

namespace tavrel::channels::email {

ProcessedUids::ProcessedUids(std::filesystem::path file, std::string account)
    : file_(std::move(file)), account_(std::move(account)) {
  try {
    const auto raw = fs::read_file(file_);
    if (!raw) return;
    const json::Json data = json::parse(*raw);
    if (!data.is_object() || data.value("account", std::string()) != account_) return;
    validity_ = data.value("uidvalidity", uint32_t{0});
    for (const auto& u : data.value("uids", json::Json::array()))
      if (u.is_number_unsigned() && u.get<uint64_t>() > 0 && u.get<uint64_t>() <= UINT32_MAX)
        uids_.insert(u.get<uint32_t>());
  } catch (const std::exception& e) {
    log::warning("Email: processed mail list {} unreadable, starting empty: {}", file_.string(), e.what());
    validity_ = 0;
    uids_.clear();
  }
}

void ProcessedUids::set_validity(uint32_t validity) {
  if (validity == validity_) return;
  if (!uids_.empty()) log::info("Email: mailbox UIDVALIDITY changed, forgetting {} processed UID(s)", uids_.size());
  validity_ = validity;
  uids_.clear();
  dirty_ = true;
}

void ProcessedUids::add(uint32_t uid) {
  // A known UID causes no rewrite. The trim below takes the smallest UID first, as the set is
  // ordered.
  if (!uids_.insert(uid).second) return;
  dirty_ = true;
  while (uids_.size() > kMaxEntries) uids_.erase(uids_.begin());
}

void ProcessedUids::keep_only(const std::vector<uint32_t>& still_unread) {
  for (auto it = uids_.begin(); it != uids_.end();) {
    if (!std::binary_search(still_unread.begin(), still_unread.end(), *it)) {
      it = uids_.erase(it);
      dirty_ = true;
    } else {
      ++it;
    }
  }
}

void ProcessedUids::save() {
  if (!dirty_) return;
  json::Json data = json::Json::object();
  data["account"] = account_;
  data["uidvalidity"] = validity_;
  json::Json list = json::Json::array();
  for (uint32_t u : uids_) list.push_back(u);
  data["uids"] = std::move(list);
  try {
    fs::ensure_dir(file_.parent_path());
    fs::write_file_atomic(file_, json::dumps(data), fs::Access::owner_only);
    // Cleared after a successful write, so a failed one is tried again at the next save().
    dirty_ = false;
  } catch (const std::exception& e) {
    log::error("Email: could not save the processed mail list {}: {}", file_.string(), e.what());
  }
}

}  // namespace tavrel::channels::email
