/*
 * The slot is a function-local static, empty until the first set; readers get a copy, and no lock
 * guards it.
 */
#include "tavrel/agent/tools/turn_context.hpp"

namespace tavrel::agent::tools {
namespace {

std::optional<std::string>& token_slot() {
  static std::optional<std::string> slot;
  return slot;
}

}  // namespace

void set_current_message_token(std::optional<std::string> token) { token_slot() = std::move(token); }

std::optional<std::string> get_current_message_token() { return token_slot(); }

}  // namespace tavrel::agent::tools
