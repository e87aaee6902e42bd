/*
 * Keeps two optional strings behind one mutex; setters move the new value in, and getters hand out
 * a copy, so a caller's value is unaffected by a later set.
 */
#include "tavrel/providers/auth.hpp"

#include <mutex>

namespace tavrel::providers {
namespace {

struct State {
  std::mutex mu;
  std::optional<std::string> token;
  std::optional<std::string> target_model;
};

State& state() {
  static State* s = new State;  // never destroyed: read by threads that may outlive static destruction
  return *s;
}

}  // namespace

// nullopt clears the token.
void set_auth_token(std::optional<std::string> token) {
  std::lock_guard lock(state().mu);
  state().token = std::move(token);
}

std::optional<std::string> get_auth_token() {
  std::lock_guard lock(state().mu);
  // The copy is made before `lock` is released.
  return state().token;
}

void set_target_model(std::optional<std::string> model) {
  std::lock_guard lock(state().mu);
  state().target_model = std::move(model);
}

std::optional<std::string> get_target_model() {
  std::lock_guard lock(state().mu);
  return state().target_model;
}

}  // namespace tavrel::providers
