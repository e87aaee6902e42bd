#pragma once

// The e-mail channel: with the user's consent it polls an IMAP mailbox for unread mail, hands each
// mail from an allowed sender to the agent (sender address = chat), and sends the answers back over
// SMTP as replies in the mail's thread.
//
// Mail is read with BODY.PEEK and marked read only once it has been handed on, so a mail that is
// refused (a sender outside the allow list, no sender, too large, unreadable) stays unread. The UIDs
// handed on are kept in a file (see ProcessedUids), so a restart answers nothing twice. Every IMAP
// and SMTP exchange runs on the worker pool, bounded in time and stoppable.
//
// Mails are handed on one at a time: the next waits until the previous one has been answered (or
// kAnswerWait has passed). The agent cancels a running turn as soon as another message waits, so
// handing on a whole poll at once would leave all but the last mail of a batch unanswered.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "tavrel/channels/base.hpp"
#include "tavrel/channels/email/email_config.hpp"
#include "tavrel/config/schema.hpp"
#include "tavrel/core/json.hpp"
#include "tavrel/core/lru_cache.hpp"
#include "tavrel/core/notifier.hpp"
#include "tavrel/core/task_group.hpp"

namespace tavrel::channels::email {

// Senders whose last subject and Message-ID are kept for replies.
inline constexpr std::size_t REMEMBERED_SENDERS = 5000;

class ProcessedUids;

// One mail as it reaches the agent.
struct EmailItem {
  uint32_t uid = 0;
  std::string sender;
  std::string subject;
  std::string date;
  std::string message_id;
  std::string content;  // "Email received.\nFrom: ...\nSubject: ...\nDate: ...\n\n<body>"

  json::Json metadata() const;
};

class EmailChannel : public BaseChannel {
 public:
  // The processed-UID file lives in `state_dir` (normally ~/.tavrel/email).
  EmailChannel(EmailConfig config, bus::MessageBus& bus, std::filesystem::path state_dir);
  ~EmailChannel() override;

  awaitable<void> start() override;
  awaitable<void> stop() override;
  // Raises when the SMTP exchange fails (after logging it).
  awaitable<void> send(const bus::OutboundMessage& msg) override;

  // Mails dated from `start` up to (not including) `end`, the newest max(1, limit); nothing is
  // marked or remembered. Empty when `end` is not after `start` or the mailbox cannot be read.
  awaitable<std::vector<EmailItem>> fetch_messages_between_dates(std::chrono::year_month_day start,
                                                                 std::chrono::year_month_day end, int limit);
  awaitable<std::vector<EmailItem>> fetch_messages_between_dates(std::chrono::year_month_day start,
                                                                 std::chrono::year_month_day end);

  // One poll: fetches new mail and hands it on. Never throws (except on cancellation).
  awaitable<void> _poll_once();

  // The subject of a reply to `recipient` without a subject of its own.
  std::string _reply_subject(const std::string& recipient) const;
  std::chrono::seconds poll_interval() const;

  static constexpr std::chrono::minutes kAnswerWait{5};
  // For tests: how long a mail's answer is waited for before the next mail is handed on.
  void set_answer_wait(Clock::duration d) { answer_wait_ = d; }

 private:
  awaitable<void> _poll_loop();
  // Returns once the last mail handed on has been answered, or its wait has run out.
  awaitable<void> _wait_for_answer();

  EmailConfig config_;
  std::optional<TaskGroup> tasks_;
  std::unique_ptr<ProcessedUids> processed_;
  // Mails refused in this run (their refusal is logged once, and they are not fetched again).
  std::set<uint32_t> refused_;
  uint32_t refused_validity_ = 0;
  // Per sender, the senders heard from least recently forgotten first.
  LruCache<std::string, std::string> last_subject_{REMEMBERED_SENDERS};
  LruCache<std::string, std::string> last_message_id_{REMEMBERED_SENDERS};
  uint32_t awaited_uid_ = 0;  // the mail handed on last, until its answer is sent
  Clock::time_point awaited_until_;
  Clock::duration answer_wait_ = kAnswerWait;
  Notifier answered_;
};

// "07-Mar-2026": the date form of IMAP searches, month names in English whatever the locale.
std::string imap_date(std::chrono::year_month_day d);

}  // namespace tavrel::channels::email
