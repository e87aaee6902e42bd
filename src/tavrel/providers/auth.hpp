#pragma once

// The process-wide login token and cloud target model, shared by every provider and agent loop.
// Guarded: the activity reporter's thread reads the token too.

#include <optional>
#include <string>

namespace tavrel::providers {

void set_auth_token(std::optional<std::string> token);
std::optional<std::string> get_auth_token();

void set_target_model(std::optional<std::string> model);
std::optional<std::string> get_target_model();

}  // namespace tavrel::providers
