/*
 * Turns unread mail into agent messages by polling an IMAP mailbox, and sends answers over SMTP.
 * start() spawns _poll_loop(), which repeats _poll_once(); blocking mail work runs in worker pool
 * jobs, and the coroutine applies their results to the channel's state. processed_ and refused_
 * keep a UID from being fetched again, and both hold only under one UIDVALIDITY. Mails are handed
 * on one at a time: awaited_uid_ names the one in progress until send() sees its uid in the
 * metadata or the wait runs out.
 */
#include "tavrel/channels/email/email_channel.hpp"
#include "tavrel/channels/email/email_config.hpp"
#include "tavrel/config/loader.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <utility>

#include "tavrel/channels/email/imap_client.hpp"
#include "tavrel/channels/email/mime.hpp"
#include "tavrel/channels/email/processed_uids.hpp"
#include "tavrel/channels/email/smtp_sender.hpp"
#include "tavrel/core/json_member.hpp"
#include "tavrel/core/log.hpp"
#include "tavrel/core/text.hpp"
#include "tavrel/core/worker_pool.hpp"
#include "tavrel/providers/auth.hpp"

namespace tavrel::channels::email {

namespace {

// The largest mail fetched (a 50 MB attachment is about 68 MB in base64). It is spooled to an
// unlinked temporary file, never held in memory.
constexpr uint64_t kMaxMailBytes = uint64_t{128} << 20;
constexpr auto kStopDeadline = std::chrono::seconds(5);

enum class Refusal { no_sender, not_allowed, too_large, unreadable };

struct Refused {
  uint32_t uid = 0;
  Refusal why = Refusal::unreadable;
  std::string detail;  // sender, size or parse error
};

// Input of one fetch job, used both by polling and by the date query. The date query leaves skip
// and allow unset, so it neither leaves out processed mail nor filters by sender.
struct FetchRequest {
  ImapSettings imap;
  std::string mailbox;
  std::string criteria;
  std::set<uint32_t> skip;  // UIDs not to fetch again
  uint32_t skip_validity = 0;
  int limit = 0;  // above 0: only the last that many found
  int64_t max_body_chars = 12000;
  const BaseChannel* allow = nullptr;  // when set, mail from senders it refuses is not fetched
};

// selected stays false when the mailbox couldn't be opened, and the UID fields then mean nothing.
// found lists the whole search result, including UIDs that were skipped, because _poll_once()
// prunes its own sets against it.
struct FetchResult {
  bool selected = false;
  uint32_t validity = 0;
  std::vector<uint32_t> found;
  std::vector<EmailItem> items;
  std::vector<Refused> refused;
  std::string error;  // a failure after some mails were read
};

// An unlinked temporary file for one mail (TMPDIR or /tmp; never the current directory).
int spool_file() {
  std::string dir = "/tmp";
  if (const char* t = std::getenv("TMPDIR"); t && *t == '/') dir = t;
  // mkostemp() replaces the six X characters in place, hence the writable path.data().
  std::string path = dir + "/tavrel-mail-XXXXXX";
  const int fd = ::mkostemp(path.data(), O_CLOEXEC);
  if (fd < 0) throw std::runtime_error(std::string("cannot create a spool file: ") + std::strerror(errno));
  ::unlink(path.c_str());
  // The name is already gone, so this descriptor is the only way to the file, and the system frees
  // the space once it is closed.
  return fd;
}

// Parses the lone From header as if it were a whole mail, with a line end appended to close it. A
// parse failure gives an empty string, which fetch_blocking() records as no_sender.
std::string sender_of(const std::string& from_header) {
  try {
    return parse_mail(from_header + "\r\n").sender;
  } catch (const std::exception&) {
    return {};
  }
}

// What a reply to a permission question answers: the first line of its body that is not blank
// (the quoted question follows below it).
std::string mail_permission_answer(const std::string& content) {
  // Relies on the layout built by make_item(), where the first blank line separates the header
  // lines from the body. A body of "\nyes\n> question" gives "yes".
  const size_t body = content.find("\n\n");
  if (body == std::string::npos) return "";
  for (const std::string& line : text::splitlines(content.substr(body + 2)))
    if (!text::strip(line).empty()) return line;
  return "";
}

// content is what the agent reads. The length limit applies to the body alone, not to the header
// lines put before it, and a negative limit counts as 0.
EmailItem make_item(uint32_t uid, ParsedMail mail, int64_t max_body_chars) {
  std::string body = mail.body.empty() ? std::string("(empty email body)") : std::move(mail.body);
  body = text::prefix(body, static_cast<size_t>(std::max<int64_t>(0, max_body_chars)));
  EmailItem item;
  item.uid = uid;
  item.sender = std::move(mail.sender);
  item.subject = std::move(mail.subject);
  item.date = std::move(mail.date);
  item.message_id = std::move(mail.message_id);
  item.content = "Email received.\nFrom: " + item.sender + "\nSubject: " + item.subject + "\nDate: " + item.date +
                 "\n\n" + body;
  return item;
}

// Runs one IMAP session from select to logout on a worker thread. Mails are filtered in stages,
// from UID to From header to size, so that the body is downloaded only for those that pass.
FetchResult fetch_blocking(const FetchRequest& req, std::stop_token stop) {
  FetchResult result;
  ImapClient imap(req.imap, stop);
  const std::optional<uint32_t> validity = imap.select(req.mailbox);
  if (!validity) {
    imap.logout();
    return result;
  }
  result.selected = true;
  result.validity = *validity;
  std::optional<std::vector<uint32_t>> found = imap.uid_search(req.criteria);
  if (!found || found->empty()) {
    imap.logout();
    return result;
  }
  result.found = *found;
  std::vector<uint32_t> todo;
  // UIDs are comparable only under the same UIDVALIDITY. If the skip set was recorded under 10 and
  // the mailbox now reports 11, nothing is skipped.
  const bool skip_valid = req.skip_validity == result.validity;
  for (uint32_t uid : *found)
    if (!skip_valid || !req.skip.count(uid)) todo.push_back(uid);
  // Drops from the front: with 30 UIDs and a limit of 20, the first 10 go and the last 20 stay.
  // Polling leaves the limit at 0 and takes them all.
  if (req.limit > 0 && todo.size() > static_cast<size_t>(req.limit))
    todo.erase(todo.begin(), todo.end() - req.limit);
  for (const MailSummary& s : imap.summaries(todo)) {
    const std::string sender = sender_of(s.from_header);
    if (sender.empty()) {
      result.refused.push_back({s.uid, Refusal::no_sender, {}});
      continue;
    }
    // This call happens inside the worker job, not on the channel's executor, so is_allowed() has
    // to be fit for that.
    if (req.allow && !req.allow->is_allowed(sender)) {
      result.refused.push_back({s.uid, Refusal::not_allowed, sender});
      continue;
    }
    // Checked against the announced size before downloading; fetch_message() gets the same cap for
    // the transfer itself.
    if (s.size > kMaxMailBytes) {
      result.refused.push_back({s.uid, Refusal::too_large, std::to_string(s.size)});
      continue;
    }
    try {
      const int fd = spool_file();
      bool got = false;
      // The inner try exists only to close the descriptor; the exception goes on to the outer
      // handlers, or out of the function if it is neither a parse nor an IMAP error.
      try {
        got = imap.fetch_message(s.uid, fd, kMaxMailBytes);
      } catch (...) {
        ::close(fd);
        throw;
      }
      // Recorded neither as an item nor as refused, so the next poll can try this mail again if it
      // is still unread.
      if (!got) {
        ::close(fd);
        continue;
      }
      ParsedMail mail = parse_mail_file(fd);
      // The full parse may find no sender even though the From header on its own gave one.
      if (mail.sender.empty()) {
        result.refused.push_back({s.uid, Refusal::no_sender, {}});
        continue;
      }
      result.items.push_back(make_item(s.uid, std::move(mail), req.max_body_chars));
    } catch (const MailParseError& e) {
      result.refused.push_back({s.uid, Refusal::unreadable, e.what()});
    } catch (const ImapError& e) {
      // The session is out of step: keep what was read and end this poll.
      result.error = e.what();
      break;
    }
  }
  imap.logout();
  return result;
}

// Opens a session of its own, as the fetching one is already closed. Each failure is thrown, and
// _poll_once() logs it.
void mark_seen_blocking(const ImapSettings& settings, const std::string& mailbox, uint32_t validity,
                        const std::vector<uint32_t>& uids, std::stop_token stop) {
  ImapClient imap(settings, stop);
  const std::optional<uint32_t> v = imap.select(mailbox);
  if (!v) throw ImapError("mailbox could not be selected");
  // Other UIDs than the ones read: leave them alone.
  if (*v != validity) throw ImapError("mailbox UIDVALIDITY changed");
  if (!imap.store_seen(uids)) throw ImapError("the server refused to mark mail read");
  imap.logout();
}

// Fixed English names, because IMAP dates require them whatever the locale.
const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

using json::truthy;

}  // namespace

std::string imap_date(std::chrono::year_month_day d) {
  char buf[32];
  // Adding 11 modulo 12 turns months 1 to 12 into indexes 0 to 11: March gives 14 % 12 = 2. 5
  // March 2024 becomes "05-Mar-2024".
  std::snprintf(buf, sizeof buf, "%02u-%s-%04d", static_cast<unsigned>(d.day()),
                kMonths[(static_cast<unsigned>(d.month()) + 11) % 12], static_cast<int>(d.year()));
  return buf;
}

json::Json EmailItem::metadata() const {
  json::Json m = json::Json::object();
  m["message_id"] = message_id;
  m["subject"] = subject;
  m["date"] = date;
  m["sender_email"] = sender;
  // Kept as text because send() compares it as a string with awaited_uid_; a uid of 0 becomes
  // empty and matches nothing.
  m["uid"] = uid ? std::to_string(uid) : std::string();
  return m;
}

// The base class reads allow_from before config is moved into the member.
EmailChannel::EmailChannel(EmailConfig config, bus::MessageBus& bus, std::filesystem::path state_dir)
    : BaseChannel("email", config.allow_from, bus), config_(std::move(config)) {
  // The key for the saved UIDs names user, host, port and mailbox, as a UID has meaning only
  // within one mailbox. The INBOX fallback has to match mailbox_of(), which picks the mailbox
  // actually polled.
  std::string mailbox = config_.imap_mailbox.empty() ? std::string("INBOX") : config_.imap_mailbox;
  processed_ = std::make_unique<ProcessedUids>(
      state_dir / "processed_uids.json",
      config_.imap_username + "@" + config_.imap_host + ":" + std::to_string(config_.imap_port) + "/" + mailbox);
}

EmailChannel::~EmailChannel() = default;

// Never below five seconds: a setting of 0 or a negative one gives 5, while 30 stays 30.
std::chrono::seconds EmailChannel::poll_interval() const {
  return std::chrono::seconds(std::max<int64_t>(5, config_.poll_interval_seconds));
}

namespace {

ImapSettings imap_settings(const EmailConfig& c) {
  ImapSettings s;
  s.server.host = c.imap_host;
  s.server.port = static_cast<long>(c.imap_port);
  s.server.username = c.imap_username;
  s.server.password = c.imap_password;
  s.use_ssl = c.imap_use_ssl;
  return s;
}

std::string mailbox_of(const EmailConfig& c) {
  return c.imap_mailbox.empty() ? std::string("INBOX") : c.imap_mailbox;
}

}  // namespace

// Consent is checked before the settings, and in either failing case no task group is created, so
// stop() then has nothing to wait for.
awaitable<void> EmailChannel::start() {
  if (!config_.consent_granted) {
    log::warning(
        "Email channel disabled: consentGranted is false. Set channels.email.consentGranted=true after explicit "
        "user permission.");
    co_return;
  }
  std::vector<std::string> missing;
  const std::pair<const char*, const std::string*> required[] = {
      {"imap_host", &config_.imap_host},         {"imap_username", &config_.imap_username},
      {"imap_password", &config_.imap_password}, {"smtp_host", &config_.smtp_host},
      {"smtp_username", &config_.smtp_username}, {"smtp_password", &config_.smtp_password}};
  for (const auto& [name, value] : required)
    if (value->empty()) missing.push_back(config::snake_to_camel(name));
  if (!missing.empty()) {
    log::error("Email channel not configured, missing: {}", text::join(missing, ", "));
    co_return;
  }
  running_ = true;
  log::info("Starting Email channel (IMAP polling mode)...");
  const Executor ex = co_await asio::this_coro::executor;
  tasks_.emplace(ex, "email channel");
  tasks_->spawn(_poll_loop(), "email polling");
}

awaitable<void> EmailChannel::stop() {
  running_ = false;
  if (tasks_) co_await tasks_->cancel_and_join(Clock::now() + kStopDeadline);
}

// The pause starts after a poll has finished, so polls don't overlap, however long one takes.
// _poll_once() logs ordinary exceptions itself, which keeps one failed poll from ending the loop.
awaitable<void> EmailChannel::_poll_loop() {
  while (running_) {
    co_await _poll_once();
    co_await sleep_for(poll_interval());
  }
}

// Fetches in a worker job, brings the UID sets up to date, hands on the mails in order and marks
// them read at the end. Only cancellation leaves as an exception.
awaitable<void> EmailChannel::_poll_once() {
  std::string failure;
  try {
    FetchRequest req;
    req.imap = imap_settings(config_);
    req.mailbox = mailbox_of(config_);
    req.criteria = "UNSEEN";
    req.skip = processed_->uids();
    // Refused UIDs are skipped as well, so a mail left unread isn't examined and logged again at
    // each poll.
    req.skip.insert(refused_.begin(), refused_.end());
    req.skip_validity = processed_->validity();
    req.max_body_chars = config_.max_body_chars;
    req.allow = this;
    auto job = [req = std::move(req)](std::stop_token stop) { return fetch_blocking(req, stop); };
    FetchResult result = co_await worker_pool().run_stoppable(std::move(job));
    if (!result.selected) log::warning("Email: mailbox \"{}\" could not be selected", mailbox_of(config_));
    if (result.selected) {
      // Compared before set_validity() replaces the old value. Under a new UIDVALIDITY the refused
      // numbers may belong to other mails.
      if (result.validity != processed_->validity()) refused_.clear();
      processed_->set_validity(result.validity);
      // UIDs that are no longer among the unread ones are forgotten, which keeps the stored set
      // from growing without end.
      processed_->keep_only(result.found);
      // The binary search needs result.found in ascending order. erase() returns the next valid
      // iterator, so the loop has no increment of its own.
      for (auto it = refused_.begin(); it != refused_.end();)
        it = std::binary_search(result.found.begin(), result.found.end(), *it) ? std::next(it) : refused_.erase(it);
    }
    for (const Refused& r : result.refused) {
      refused_.insert(r.uid);
      switch (r.why) {
        case Refusal::no_sender:
          log::warning("Email: mail UID {} has no sender address, left unread", r.uid);
          break;
        case Refusal::not_allowed:
          log::warning(
              "Access denied for sender {} on channel {}. Add them to allowFrom list in config to grant access.",
              r.detail, name_);
          break;
        case Refusal::too_large:
          log::warning("Email: mail UID {} of {} bytes is too large, left unread", r.uid, r.detail);
          break;
        case Refusal::unreadable:
          log::warning("Email: mail UID {} could not be read, left unread: {}", r.uid, r.detail);
          break;
      }
    }
    processed_->save();
    std::vector<uint32_t> handled;
    for (EmailItem& item : result.items) {
      // A reply to a permission question is taken before waiting for the answer of the mail that
      // asked: that answer waits on this reply.
      if (_take_permission_answer(item.sender, item.sender, mail_permission_answer(item.content))) {
        processed_->add(item.uid);
        processed_->save();
        handled.push_back(item.uid);
        continue;
      }
      // Holds this mail back until the previous one has been answered or its time is up.
      co_await _wait_for_answer();
      // Remembered per sender, for _reply_subject() and for threading messages the agent sends by
      // itself. An empty value doesn't replace an earlier one.
      if (!item.subject.empty()) last_subject_.put(item.sender, item.subject);
      if (!item.message_id.empty()) last_message_id_.put(item.sender, item.message_id);
      json::Json metadata = item.metadata();
      const std::optional<std::string> auth = providers::get_auth_token();
      metadata["auth_token"] = auth ? json::Json(*auth) : json::Json(nullptr);
      std::vector<std::string> no_media;
      // Set before the hand-over suspends, since the answer may reach send() before
      // _handle_message() returns and would otherwise find nothing to release.
      awaited_uid_ = item.uid;
      awaited_until_ = Clock::now() + answer_wait_;
      co_await _handle_message(item.sender, item.sender, item.content, std::move(no_media), std::move(metadata));
      // Saved at once: a stop before the end of this poll must not hand the mail on again.
      processed_->add(item.uid);
      processed_->save();
      handled.push_back(item.uid);
    }
    if (!result.error.empty()) log::error("Email polling error: {}", result.error);
    // Marked in one go after the loop. If this fails, the UIDs are already in processed_, so the
    // mails aren't handed on again though they still look unread.
    if (config_.mark_seen && !handled.empty()) {
      auto mark = [settings = imap_settings(config_), mailbox = mailbox_of(config_), validity = result.validity,
                   uids = handled](std::stop_token stop) { mark_seen_blocking(settings, mailbox, validity, uids, stop); };
      co_await worker_pool().run_stoppable(std::move(mark));
    }
  } catch (const Cancelled&) {
    throw;
  } catch (const std::exception& e) {
    failure = e.what();
  }
  if (!failure.empty()) log::error("Email polling error: {}", failure);
}

// The condition is tested again after each wake-up, so a notification that comes while the mail is
// still unanswered doesn't end the wait. With no mail awaited it returns at once.
awaitable<void> EmailChannel::_wait_for_answer() {
  while (awaited_uid_ != 0 && Clock::now() < awaited_until_) co_await answered_.wait_until(awaited_until_);
  if (awaited_uid_ != 0)
    log::warning("Email: no answer to mail UID {} in time, handing on the next mail", awaited_uid_);
  // Also cleared after a timeout, so a late answer to that mail no longer matches in send() and
  // can't release the next one early.
  awaited_uid_ = 0;
}

awaitable<std::vector<EmailItem>> EmailChannel::fetch_messages_between_dates(std::chrono::year_month_day start,
                                                                             std::chrono::year_month_day end) {
  return fetch_messages_between_dates(start, end, 20);
}

awaitable<std::vector<EmailItem>> EmailChannel::fetch_messages_between_dates(std::chrono::year_month_day start,
                                                                             std::chrono::year_month_day end,
                                                                             int limit) {
  // The end day is excluded, so equal dates describe an empty range and need no connection.
  if (std::chrono::sys_days(end) <= std::chrono::sys_days(start)) co_return std::vector<EmailItem>{};
  FetchRequest req;
  req.imap = imap_settings(config_);
  req.mailbox = mailbox_of(config_);
  // SINCE includes its day and BEFORE excludes it: from 1 March to 3 March finds mail of the 1st
  // and 2nd.
  req.criteria = "SINCE " + imap_date(start) + " BEFORE " + imap_date(end);
  // At least 1, because fetch_blocking() reads 0 as no limit.
  req.limit = std::max(1, limit);
  req.max_body_chars = config_.max_body_chars;
  auto job = [req = std::move(req)](std::stop_token stop) { return fetch_blocking(req, stop); };
  std::string failure;
  std::vector<EmailItem> items;
  try {
    FetchResult result = co_await worker_pool().run_stoppable(std::move(job));
    items = std::move(result.items);
    // A session that broke off midway still yields the mails read so far; the error is only
    // logged.
    if (!result.error.empty()) failure = result.error;
  } catch (const Cancelled&) {
    throw;
  } catch (const std::exception& e) {
    failure = e.what();
  }
  if (!failure.empty()) log::error("Email fetch error: {}", failure);
  co_return items;
}

// Builds on the last subject from this address. With no prefix configured, "Hello" becomes "Re:
// Hello", while "RE: Hello" stays as it is because the test ignores case.
std::string EmailChannel::_reply_subject(const std::string& recipient) const {
  const std::string* last = last_subject_.peek(recipient);
  std::string base = last ? *last : std::string("tavrel reply");
  base = text::strip(base);
  if (base.empty()) base = "tavrel reply";
  if (text::lower(text::prefix(base, 3)) == "re:") return base;
  const std::string prefix = config_.subject_prefix.empty() ? std::string("Re: ") : config_.subject_prefix;
  return prefix + base;
}

// The awaited mail is released before any check that may return early, so a suppressed or failed
// answer doesn't hold up the next mail. Unmet conditions are logged and return normally; a failed
// delivery throws.
awaitable<void> EmailChannel::send(const bus::OutboundMessage& msg) {
  const json::Json& meta = msg.metadata;
  // The answer to the mail handed on last (sent or not): the next mail may go.
  if (awaited_uid_ != 0 && meta.is_object() && meta.contains("uid") && meta["uid"].is_string() &&
      meta["uid"].get<std::string>() == std::to_string(awaited_uid_)) {
    awaited_uid_ = 0;
    answered_.notify_all();
  }
  if (!config_.consent_granted) {
    log::warning("Skip email send: consent_granted is false");
    co_return;
  }
  // force_send bypasses only the auto-reply switch; consent has been checked before and still
  // applies.
  const bool force = meta.is_object() && meta.contains("force_send") && truthy(meta["force_send"]);
  if (!config_.auto_reply_enabled && !force) {
    log::info("Skip automatic email reply: auto_reply_enabled is false");
    co_return;
  }
  if (config_.smtp_host.empty()) {
    log::warning("Email channel SMTP host not configured");
    co_return;
  }
  const std::string to = text::strip(msg.chat_id);
  if (to.empty()) {
    log::warning("Email channel missing recipient address");
    co_return;
  }
  std::string subject = _reply_subject(to);
  if (meta.is_object() && meta.contains("subject") && meta["subject"].is_string()) {
    const std::string given = text::strip(meta["subject"].get<std::string>());
    if (!given.empty()) subject = given;
  }
  // The answer threads to the mail it answers (its id comes back in the metadata); a message the
  // agent sends on its own follows the latest mail from that address.
  std::string in_reply_to;
  if (meta.is_object() && meta.contains("message_id") && meta["message_id"].is_string()) {
    // An answer to a mail without a Message-ID threads to nothing rather than to another mail.
    in_reply_to = text::strip(meta["message_id"].get<std::string>());
  } else {
    // Reached only when the metadata has no message_id string; an empty one takes the branch
    // above.
    if (const std::string* last = last_message_id_.peek(to)) in_reply_to = *last;
  }
  OutgoingMail mail;
  // The first non-empty of from_address, the SMTP user and the IMAP user.
  mail.from = !config_.from_address.empty()   ? config_.from_address
              : !config_.smtp_username.empty() ? config_.smtp_username
                                               : config_.imap_username;
  mail.to = to;
  mail.subject = subject;
  mail.body = msg.content;
  mail.in_reply_to = in_reply_to;
  SmtpSettings settings;
  settings.server.host = config_.smtp_host;
  settings.server.port = static_cast<long>(config_.smtp_port);
  settings.server.username = config_.smtp_username;
  settings.server.password = config_.smtp_password;
  settings.use_ssl = config_.smtp_use_ssl;
  settings.use_tls = config_.smtp_use_tls;
  // The job owns its settings and mail, so it depends on neither the channel nor msg while it
  // runs. Composing the mail happens on the worker as well.
  auto job = [settings = std::move(settings), mail = std::move(mail)](std::stop_token stop) {
    send_mail(settings, mail.from, mail.to, compose_mail(mail), stop);
  };
  std::string failure;
  try {
    co_await worker_pool().run_stoppable(std::move(job));
  } catch (const Cancelled&) {
    throw;
  } catch (const std::exception& e) {
    failure = e.what();
  }
  if (!failure.empty()) {
    log::error("Error sending email to {}: {}", to, failure);
    // Thrown again after logging so that the caller learns the mail didn't go out.
    throw std::runtime_error(failure);
  }
  log::info("Email sent to {}", to);
}

}  // namespace tavrel::channels::email
