#pragma once

// `tavrel doctor`: one table of checks of the set-up, each with what to do when it fails.

#include <functional>
#include <string>
#include <vector>

#include "tavrel/config/schema.hpp"
#include "tavrel/core/json.hpp"
#include "tavrel/core/loop.hpp"

namespace tavrel::cli {

struct DoctorCheck {
  enum class Status { pass, warn, fail };
  std::string name;    // "Configuration file", "Channel feishu", ...
  Status status = Status::pass;
  std::string detail;  // what was found
  std::string fix;     // what to do, when it did not pass
};

// A check that needs the network or the event loop (a login, a channel's credentials).
using DoctorProbe = std::function<awaitable<DoctorCheck>(const config::Config&)>;

// More checks from other parts of the program (the channels, the sandbox), run after the built-in
// ones in the order added.
void add_doctor_probe(DoctorProbe probe);

// Every check, in table order.
std::vector<DoctorCheck> run_doctor_checks();

// Exit status 0 when nothing failed, 1 otherwise. `json` prints [{"name", "status", "detail",
// "fix"}] instead of the table.
int cmd_doctor(bool json);

// Keys of a configuration file (camelCase) that no setting has, as dotted paths; sections whose
// members are free-form (maps) are not looked into.
std::vector<std::string> unknown_config_keys(const json::Json& file);

}  // namespace tavrel::cli
