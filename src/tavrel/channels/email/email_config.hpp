/*
 * Holds the e-mail channel's settings as plain values with their defaults, and hands them one by
 * one, with their keys, to a visitor. Code that walks the section needs no key list of its own.
 */
#pragma once

// The e-mail channel's section of the configuration (`channels.email`).

#include <cstdint>
#include <string>

#include "tavrel/config/schema.hpp"

namespace tavrel::channels::email {

using config::StringList;

struct EmailConfig {
  bool enabled = false;
  bool consent_granted = false;
  std::string imap_host;
  // 993 is the standard port for IMAP with TLS from the start, so this default belongs with
  // imap_use_ssl = true; change the two together.
  int64_t imap_port = 993;
  std::string imap_username;
  std::string imap_password;
  std::string imap_mailbox = "INBOX";
  bool imap_use_ssl = true;
  std::string smtp_host;
  // 587 is the standard submission port, where TLS starts by STARTTLS. This matches smtp_use_tls
  // on and smtp_use_ssl off.
  int64_t smtp_port = 587;
  std::string smtp_username;
  std::string smtp_password;
  bool smtp_use_tls = true;
  bool smtp_use_ssl = false;
  std::string from_address;
  bool auto_reply_enabled = true;
  int64_t poll_interval_seconds = 30;
  bool mark_seen = true;
  int64_t max_body_chars = 12000;
  std::string subject_prefix = "Re: ";
  StringList allow_from;

  bool operator==(const EmailConfig&) const = default;

  // Fields go out as non-const references, so a visitor can fill them as well as read them. A new
  // field needs a line here too, or visitors never see it, although the defaulted comparison
  // already counts it.
  template <class V>
  void visit(V&& v) {
    v("enabled", enabled);
    v("consent_granted", consent_granted);
    v("imap_host", imap_host);
    v("imap_port", imap_port);
    v("imap_username", imap_username);
    v("imap_password", imap_password);
    v("imap_mailbox", imap_mailbox);
    v("imap_use_ssl", imap_use_ssl);
    v("smtp_host", smtp_host);
    v("smtp_port", smtp_port);
    v("smtp_username", smtp_username);
    v("smtp_password", smtp_password);
    v("smtp_use_tls", smtp_use_tls);
    v("smtp_use_ssl", smtp_use_ssl);
    v("from_address", from_address);
    v("auto_reply_enabled", auto_reply_enabled);
    v("poll_interval_seconds", poll_interval_seconds);
    v("mark_seen", mark_seen);
    v("max_body_chars", max_body_chars);
    v("subject_prefix", subject_prefix);
    v("allow_from", allow_from);
  }
};

}  // namespace tavrel::channels::email
