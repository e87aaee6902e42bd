#pragma once

// Key names as the DevTools input domain wants them: the US layout's key, code, key code and the
// text a key produces.

#include <optional>
#include <string>
#include <string_view>

namespace tavrel::net::cdp {

struct KeyDef {
  std::string key;
  std::string code;
  int key_code = 0;
  std::string text;  // empty for keys that type nothing
  int location = 0;
};

// The definition of a key name ("Enter", "ArrowDown", "a", "A", "Digit1", "F5", " ") or nothing.
std::optional<KeyDef> find_key(std::string_view name);

// The modifier bit of "Alt", "Control", "Meta" or "Shift" (1, 2, 4, 8), else 0.
int modifier_bit(std::string_view key);

}  // namespace tavrel::net::cdp
