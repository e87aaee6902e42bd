#pragma once

// A blocking IMAP session for a worker thread. libcurl opens the connection (TLS from the start or
// STARTTLS, the certificate verified, the login with the mechanism the server offers); the commands
// after the login are ours, sent and read over that connection, because libcurl's own FETCH reads
// with BODY[] (which marks the mail read) and drops the literal data of custom commands.
//
// Every read is bounded: a response line, an in-memory literal, a message streamed to a file, and
// each wait for the server (a stop request ends a wait within a quarter of a second).

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <vector>

#include "tavrel/channels/email/mail_curl.hpp"

namespace tavrel::channels::email {

class ImapError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct ImapSettings {
  ServerEndpoint server;
  // TLS from the start; otherwise a plain connection, upgraded with STARTTLS whenever the server
  // offers it (and then verified like any other).
  bool use_ssl = true;
  // The longest the server may stay silent while an answer is due.
  std::chrono::milliseconds read_timeout{std::chrono::seconds(60)};
};

// What a cheap first look at a mail tells: its size and its From header as sent.
struct MailSummary {
  uint32_t uid = 0;
  uint64_t size = 0;
  std::string from_header;
};

class ImapClient {
 public:
  // Connects and logs in; throws ImapError (the text never holds the password).
  ImapClient(const ImapSettings& settings, std::stop_token stop);
  ~ImapClient();
  ImapClient(const ImapClient&) = delete;
  ImapClient& operator=(const ImapClient&) = delete;

  // SELECT; the mailbox's UIDVALIDITY (0 when the server names none), or nullopt when refused.
  std::optional<uint32_t> select(const std::string& mailbox);
  // UID SEARCH with the criteria as written; nullopt when refused. Ascending.
  std::optional<std::vector<uint32_t>> uid_search(const std::string& criteria);
  // Size and From header of each UID, read with BODY.PEEK (no flag changes). UIDs the server no
  // longer has are missing from the result.
  std::vector<MailSummary> summaries(const std::vector<uint32_t>& uids);
  // Streams the whole mail (BODY.PEEK[]) into the file `fd` from its current offset. False when the
  // server returned no message bytes; throws ImapError when the mail exceeds `max_bytes`.
  bool fetch_message(uint32_t uid, int fd, uint64_t max_bytes);
  // Sets \Seen on the UIDs; false when refused.
  bool store_seen(const std::vector<uint32_t>& uids);
  // LOGOUT, ignoring every error.
  void logout() noexcept;

  // Longest response line and in-memory literal accepted.
  static constexpr size_t kMaxLine = size_t{16} << 20;
  static constexpr size_t kMaxLiteral = size_t{1} << 20;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// A UID set for a command: "3,5,9".
std::string uid_set(const std::vector<uint32_t>& uids);
// An IMAP quoted string.
std::string imap_quote(const std::string& s);
// A mailbox name as IMAP writes it: modified UTF-7 ("Entwürfe" -> "Entw&APw-rfe").
std::string imap_mailbox_name(const std::string& utf8);

}  // namespace tavrel::channels::email
