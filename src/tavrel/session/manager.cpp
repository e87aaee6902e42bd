#include "tavrel/session/manager.hpp"

#include <algorithm>
#include <set>
#include <stdexcept>
#include <unordered_map>

#include "tavrel/core/fs.hpp"
#include "tavrel/core/heap.hpp"
#include "tavrel/core/log.hpp"
#include "tavrel/core/lru_cache.hpp"
#include "tavrel/core/notifier.hpp"
#include "tavrel/core/text.hpp"
#include "tavrel/core/worker_pool.hpp"
#include "tavrel/session/keys.hpp"
#include "tavrel/session/live_file.hpp"
#include "tavrel/config/paths.hpp"

namespace tavrel::session {
namespace {

// list_sessions reads no further into a file than this when looking for its metadata line.
constexpr size_t MAX_METADATA_LINE = size_t{4} << 20;

// The metadata line is patched in place only when the changed bytes lie inside one page: a write
// that a killed process leaves half done then still changes either all of them or none.
constexpr size_t PATCH_PAGE = 4096;

// Parsed records of more messages than this are destroyed on a worker thread, not on the loop.
constexpr size_t DISPOSE_OFF_LOOP = 512;

std::string metadata_line(const Session& session) {
  Json head = Json::object();
  head["_type"] = "metadata";
  head["created_at"] = time::to_iso(session.created_at);
  head["updated_at"] = time::to_iso(session.updated_at);
  head["metadata"] = session.metadata;
  return json::dumps(head);
}

// What of a session besides its records must match its file for the session to be forgotten safely
// (`updated_at` is left out: a loaded session reads it as the time of loading).
std::string identity(const Session& session) { return time::to_iso(session.created_at) + json::dumps(session.metadata); }

template <class T>
void dispose(T value, size_t messages) {
  if (messages >= DISPOSE_OFF_LOOP) release_on_worker(std::move(value));
}

}  // namespace

struct SavePlan {
  std::shared_ptr<SaveJob> job;
  std::string file_key;
  size_t count = 0;            // records the live file holds once the job is done
  std::uint64_t version = 0;   // the message list's version when planned
  std::string meta_line;
  std::string identity;
};

struct SessionManager::Impl {
  struct Loading {
    Notifier signal;
    bool done = false;
  };
  struct Busy {
    Notifier idle;
    bool busy = false;
  };

  explicit Impl(size_t limit)
      : cache(
            limit, [](const std::string&, const std::shared_ptr<Session>& s) { return s->memory_bytes(); },
            [this](const std::string&, const std::shared_ptr<Session>& s) { return s.use_count() == 1 && clean(*s); }) {
    cache.on_evict = [this](const std::string& key, std::shared_ptr<Session>& s) {
      const std::string fk = session_file_key(key);
      if (auto it = files.find(fk); it != files.end() && it->second.owner == s->id_) files.erase(it);
      if (auto it = gates.find(fk); it != gates.end() && it->second.use_count() == 1) gates.erase(it);
      log::debug("Session {}: evicted from the cache ({} messages)", key, s->messages.size());
      const size_t n = s->messages.size();
      dispose(std::move(s), n);
    };
    // Before whole sessions go, idle ones give up their parsed records (the lines stay).
    cache.shrink = [](const std::string&, std::shared_ptr<Session>& s) {
      if (s.use_count() > 1 || !s->messages.is_parsed() || s->messages.empty()) return false;
      const size_t n = s->messages.size();
      dispose(s->drop_parsed(), n);
      return true;
    };
  }

  // Nothing would be lost by forgetting the session: its file holds all of it.
  bool clean(const Session& s) const {
    if (!s.pending_archive_.empty()) return false;
    auto it = files.find(session_file_key(s.key));
    if (it == files.end()) return s.messages.empty() && (s.metadata.is_null() || s.metadata.empty());
    const LiveFileState& st = it->second;
    return st.owner == s.id_ && st.count == s.messages.size() && s.messages.stable() >= st.count &&
           st.identity == identity(s);
  }

  std::shared_ptr<FileGate> gate(const std::string& file_key) {
    auto& g = gates[file_key];
    if (!g) g = std::make_shared<FileGate>();
    return g;
  }

  LruCache<std::string, std::shared_ptr<Session>> cache;
  std::unordered_map<std::string, LiveFileState> files;               // by file key
  std::unordered_map<std::string, std::shared_ptr<FileGate>> gates;   // by file key
  std::set<std::string> unreadable;  // file keys whose live file failed to load and is still on disk
  std::unordered_map<std::string, std::shared_ptr<Loading>> loading;  // by session key
  std::unordered_map<std::string, std::shared_ptr<Busy>> saving;      // by file key
  std::uint64_t seq = 0;
};

SessionManager::SessionManager(std::filesystem::path workspace, size_t cache_bytes)
    : workspace_(std::move(workspace)),
      sessions_dir_(config::get_sessions_path()),
      history_dir_(fs::ensure_dir(sessions_dir_ / "history")),
      impl_(std::make_unique<Impl>(cache_bytes)) {}

SessionManager::~SessionManager() = default;

std::filesystem::path SessionManager::session_path(const std::string& key) const {
  return sessions_dir_ / (session_file_key(key) + ".jsonl");
}

size_t SessionManager::cached_sessions() const { return impl_->cache.size(); }
size_t SessionManager::cached_bytes() const { return impl_->cache.total_cost(); }
size_t SessionManager::cache_limit() const { return impl_->cache.capacity(); }

// ---------------------------------------------------------------------------------------------
// Loading

std::shared_ptr<Session> SessionManager::get_or_create(const std::string& key) {
  if (auto* s = impl_->cache.get(key)) return *s;
  return adopt_(key, load_live_file(session_path(key), key));
}

awaitable<std::shared_ptr<Session>> SessionManager::async_get_or_create(std::string key) {
  // One read per key at a time: a second caller waits for the first and shares its session.
  for (;;) {
    if (auto* s = impl_->cache.get(key)) co_return *s;
    auto it = impl_->loading.find(key);
    if (it == impl_->loading.end()) break;
    auto waiting = it->second;
    while (!waiting->done) co_await waiting->signal.wait();
  }
  auto loading = std::make_shared<Impl::Loading>();
  impl_->loading[key] = loading;
  struct Done {
    Impl& impl;
    const std::string& key;
    std::shared_ptr<Impl::Loading> loading;
    ~Done() {
      loading->done = true;
      if (auto it = impl.loading.find(key); it != impl.loading.end() && it->second == loading) impl.loading.erase(it);
      loading->signal.notify_all();
    }
  } done{*impl_, key, loading};

  auto job = [path = session_path(key), key] {
    LoadedFile file = load_live_file(path, key);
    // Cuts a long conversation's lines into the pieces its requests share, here rather than on the
    // loop at its first turn.
    if (file.session) file.session->history_snapshot();
    return file;
  };
  LoadedFile loaded = co_await worker_pool().run(std::move(job));
  // A save may have cached a session of this key while the file was read: that one is newer.
  if (auto* s = impl_->cache.get(key)) co_return *s;
  co_return adopt_(key, std::move(loaded));
}

std::shared_ptr<Session> SessionManager::adopt_(const std::string& key, LoadedFile loaded) {
  const std::string fk = session_file_key(key);
  if (loaded.error) {
    log::warning("Failed to load session {}: {}", key, *loaded.error);
    impl_->unreadable.insert(fk);
  }
  if (loaded.dropped_unfinished_line)
    log::warning("Session {}: dropped an unfinished last line of its live file (the process ended while writing it)", key);
  std::shared_ptr<Session> session = loaded.session ? std::move(loaded.session) : std::make_shared<Session>(key);
  if (loaded.state) {
    loaded.state->owner = session->id_;
    loaded.state->identity = identity(*session);
    session->messages.mark_stable(loaded.state->count);
    impl_->files[fk] = std::move(*loaded.state);
  } else {
    impl_->files.erase(fk);
  }
  cache_(session);
  return session;
}

void SessionManager::cache_(const std::shared_ptr<Session>& session) {
  impl_->cache.put(session->key, session);
}

// ---------------------------------------------------------------------------------------------
// Saving

std::string SessionManager::serialize(const Session& session) {
  std::string out = metadata_line(session);
  out += '\n';
  out += session.messages.text();
  return out;
}

SavePlan SessionManager::plan_save_(Session& s, bool force_rewrite) {
  SavePlan plan;
  plan.file_key = session_file_key(s.key);
  plan.count = s.messages.size();
  plan.version = s.messages.version();
  plan.meta_line = metadata_line(s);
  plan.identity = identity(s);
  auto job = std::make_shared<SaveJob>();
  job->gate = impl_->gate(plan.file_key);
  job->seq = ++impl_->seq;
  job->path = session_path(s.key);
  job->archive_dir = history_dir_ / plan.file_key;
  job->archive = s.pending_archive_;
  job->move_aside = impl_->unreadable.count(plan.file_key) != 0;

  bool planned = false;
  auto known = impl_->files.find(plan.file_key);
  if (!force_rewrite && known != impl_->files.end()) {
    const LiveFileState& st = known->second;
    const std::string& old_meta = st.meta_line;
    const std::string& new_meta = plan.meta_line;
    if (st.owner == s.id_ && st.count <= plan.count && s.messages.stable() >= st.count && old_meta.size() == new_meta.size()) {
      size_t first = 0;
      while (first < new_meta.size() && old_meta[first] == new_meta[first]) ++first;
      size_t last = new_meta.size();
      while (last > first && old_meta[last - 1] == new_meta[last - 1]) --last;
      if (first == last || first / PATCH_PAGE == (last - 1) / PATCH_PAGE) {
        job->kind = first == last && st.count == plan.count ? SaveJob::Kind::none : SaveJob::Kind::patch;
        job->expected_size = st.size;
        job->appended = std::string(s.messages.text_from(st.count));
        job->meta_offset = first;
        job->meta_bytes = new_meta.substr(first, last - first);
        planned = true;
      }
    }
  }
  if (!planned) job->kind = SaveJob::Kind::rewrite;
  if (job->kind == SaveJob::Kind::rewrite) {
    job->whole.reserve(plan.meta_line.size() + 1 + s.messages.text().size());
    job->whole = plan.meta_line;
    job->whole += '\n';
    job->whole += s.messages.text();
  }
  // Until the job reports back the file's state is unknown (a cancelled wait leaves it so).
  if (job->kind != SaveJob::Kind::none) impl_->files.erase(plan.file_key);
  plan.job = std::move(job);
  return plan;
}

bool SessionManager::finish_save_(const std::shared_ptr<Session>& session, const SavePlan& plan, SaveOutcome& outcome) {
  Session& s = *session;
  const SaveJob& job = *plan.job;
  // Each day leaves the pending map as soon as it is written, so a failure on a later day does not
  // append the earlier ones twice when the save is retried.
  for (size_t i = 0; i < outcome.days_written; ++i) {
    const auto& [day, list] = job.archive[i];
    auto pending = std::find_if(s.pending_archive_.begin(), s.pending_archive_.end(), [&](const auto& p) { return p.first == day; });
    if (pending != s.pending_archive_.end()) {
      const size_t n = std::min(list.size(), pending->second.size());
      pending->second.erase(pending->second.begin(), pending->second.begin() + static_cast<std::ptrdiff_t>(n));
      if (pending->second.empty()) s.pending_archive_.erase(pending);
    }
    log::info("Archived {} messages to {}", list.size(), day + ".jsonl");
  }
  if (!job.archive.empty() && outcome.days_written == job.archive.size())
    log::info("Session {}: archived {} days of messages", s.key, job.archive.size());
  if (outcome.error) std::rethrow_exception(outcome.error);
  if (outcome.superseded) {
    cache_(session);
    return true;
  }
  if (job.move_aside) {
    if (outcome.moved_aside) log::warning("Session {}: kept the unreadable session file as {}", s.key, outcome.moved_aside->string());
    impl_->unreadable.erase(plan.file_key);
  }
  if (outcome.stale) return false;
  impl_->files[plan.file_key] = LiveFileState{s.id_, plan.count, plan.meta_line, outcome.size, plan.identity};
  if (s.messages.version() == plan.version) s.messages.mark_stable(plan.count);
  // Once saved, the records stay only as their lines: the parsed form takes about sixteen times
  // their bytes and a turn reads none of it (its requests parse a snapshot of the lines on a worker,
  // appends add lines). A reader parses them again. The rich tail (at most 30 records) stays.
  const size_t n = s.messages.size();
  dispose(s.messages.release_parsed(), n);
  cache_(session);
  // A save ends each step of a turn, whose request and reply were freed just before.
  heap::trim_soon();
  return true;
}

void SessionManager::save(const std::shared_ptr<Session>& session) {
  for (bool rewrite = false;; rewrite = true) {
    SavePlan plan = plan_save_(*session, rewrite);
    SaveOutcome outcome = run_save_job(*plan.job);
    if (finish_save_(session, plan, outcome)) return;
  }
}

awaitable<void> SessionManager::async_save(std::shared_ptr<Session> session) {
  // One save of a file at a time, in the order they were asked for.
  const std::string fk = session_file_key(session->key);
  auto& slot = impl_->saving[fk];
  if (!slot) slot = std::make_shared<Impl::Busy>();
  auto busy = slot;
  while (busy->busy) co_await busy->idle.wait();
  busy->busy = true;
  struct Release {
    Impl& impl;
    const std::string& fk;
    std::shared_ptr<Impl::Busy> busy;
    ~Release() {
      busy->busy = false;
      if (busy->idle.waiters() > 0) {
        busy->idle.notify_one();
      } else if (auto it = impl.saving.find(fk); it != impl.saving.end() && it->second == busy) {
        impl.saving.erase(it);
      }
    }
  } release{*impl_, fk, busy};

  for (bool rewrite = false;; rewrite = true) {
    SavePlan plan = plan_save_(*session, rewrite);
    auto job = plan.job;
    auto work = [job] { return run_save_job(*job); };
    SaveOutcome outcome = co_await worker_pool().run(std::move(work));
    if (finish_save_(session, plan, outcome)) co_return;
  }
}

// ---------------------------------------------------------------------------------------------

bool SessionManager::delete_session(const std::string& key) {
  impl_->cache.erase(key);
  const auto path = session_path(key);
  const std::string fk = session_file_key(key);
  impl_->unreadable.erase(fk);
  impl_->files.erase(fk);
  std::error_code ec;
  if (std::filesystem::symlink_status(path, ec).type() == std::filesystem::file_type::not_found) return false;
  return std::filesystem::remove(path);
}

std::vector<SessionInfo> SessionManager::list_sessions() const {
  std::vector<SessionInfo> out;
  std::error_code ec;
  for (std::filesystem::directory_iterator it(sessions_dir_, ec), end; !ec && it != end; it.increment(ec)) {
    const auto& path = it->path();
    const std::string name = path.filename().string();
    if (name.starts_with('.') || path.extension() != ".jsonl") continue;
    std::error_code fec;
    if (!it->is_regular_file(fec)) continue;
    try {
      auto line = fs::read_first_line(path, MAX_METADATA_LINE, fs::Follow::no_links);
      if (!line || !text::is_valid_utf8(*line)) continue;
      const std::string first = text::strip(*line);
      if (first.empty()) continue;
      auto value = json::try_parse(first);
      if (!value || !value->is_object()) continue;
      auto type = value->find("_type");
      if (type == value->end() || *type != "metadata") continue;
      auto as_text = [&](const char* member) {
        auto m = value->find(member);
        return m != value->end() && m->is_string() ? m->get<std::string>() : std::string();
      };
      std::string key = path.stem().string();
      std::replace(key.begin(), key.end(), '_', ':');
      out.push_back(SessionInfo{std::move(key), as_text("created_at"), as_text("updated_at"), path});
    } catch (const std::exception&) {
      continue;
    }
  }
  std::stable_sort(out.begin(), out.end(), [](const SessionInfo& a, const SessionInfo& b) { return a.updated_at > b.updated_at; });
  return out;
}

}  // namespace tavrel::session
