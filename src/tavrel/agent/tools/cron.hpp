#pragma once

// Lets the model create, list and remove scheduled jobs. A job created here always delivers its
// later answer to the conversation the tool was called from.

#include <optional>
#include <string>

#include "tavrel/agent/tools/base.hpp"

namespace tavrel::cron {
class CronService;
}

namespace tavrel::agent::tools {

// An instant given as "YYYY-MM-DD", or that date, one separator character and "HH", "HH:MM",
// "HH:MM:SS" or "HH:MM:SS" with 3 or 6 fraction digits, then optionally "+HH:MM"/"-HH:MM". Without
// an offset it is local time. `shown` is the value as given, "YYYY-MM-DD HH:MM:SS".
struct IsoInstant {
  int64_t ms;
  std::string shown;
};
std::optional<IsoInstant> parse_iso_instant(std::string_view text);

class CronTool : public Tool {
 public:
  explicit CronTool(cron::CronService& service);

  std::string name() const override { return "cron"; }
  std::string description() const override;
  Json parameters() const override;
  awaitable<std::string> execute(Json args, const TurnContext& turn) override;

 private:
  std::string add(const Json& args, const TurnContext& turn);
  std::string list();
  std::string remove(const Json& args);

  cron::CronService& service_;
};

}  // namespace tavrel::agent::tools
