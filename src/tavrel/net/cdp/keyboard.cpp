/*
 * Turns a key name into the fields of a key event, trying a fixed table first and then working out
 * letters, digits and function keys by character arithmetic. Both ways use the key code of the
 * physical US key, so "!" from the table and "1" by rule share 49. Names are matched exactly and
 * with their case, and no state is kept; an unknown name gives nothing from the lookup and 0 from
 * the modifier test.
 */
#include "tavrel/net/cdp/keyboard.hpp"

#include <array>

namespace tavrel::net::cdp {
namespace {

// One table row, in the field order of KeyDef. Plain pointers to literals let the table be
// constexpr; find_key() copies them into strings.
struct Named {
  const char* key;
  const char* code;
  int key_code;
  const char* text;
  int location;
};

// Searched by `key` alone, so "-" is found and "Minus" is not. `location` is 1 for the left one of
// a pair and 3 for the numeric pad.
constexpr std::array kNamed = {
    Named{"Enter", "Enter", 13, "\r", 0},       Named{"Tab", "Tab", 9, "", 0},
    Named{"Backspace", "Backspace", 8, "", 0},  Named{"Escape", "Escape", 27, "", 0},
    Named{" ", "Space", 32, " ", 0},            Named{"Space", "Space", 32, " ", 0},
    Named{"PageUp", "PageUp", 33, "", 0},       Named{"PageDown", "PageDown", 34, "", 0},
    Named{"End", "End", 35, "", 0},             Named{"Home", "Home", 36, "", 0},
    Named{"ArrowLeft", "ArrowLeft", 37, "", 0}, Named{"ArrowUp", "ArrowUp", 38, "", 0},
    Named{"ArrowRight", "ArrowRight", 39, "", 0}, Named{"ArrowDown", "ArrowDown", 40, "", 0},
    Named{"Insert", "Insert", 45, "", 0},       Named{"Delete", "Delete", 46, "", 0},
    Named{"Shift", "ShiftLeft", 16, "", 1},     Named{"Control", "ControlLeft", 17, "", 1},
    Named{"Alt", "AltLeft", 18, "", 1},         Named{"Meta", "MetaLeft", 91, "", 1},
    Named{"CapsLock", "CapsLock", 20, "", 0},   Named{"NumpadEnter", "NumpadEnter", 13, "\r", 3},
    // Punctuation of the US layout, unshifted and shifted.
    Named{"-", "Minus", 189, "-", 0},           Named{"_", "Minus", 189, "_", 0},
    Named{"=", "Equal", 187, "=", 0},           Named{"+", "Equal", 187, "+", 0},
    Named{"[", "BracketLeft", 219, "[", 0},     Named{"{", "BracketLeft", 219, "{", 0},
    Named{"]", "BracketRight", 221, "]", 0},    Named{"}", "BracketRight", 221, "}", 0},
    Named{"\\", "Backslash", 220, "\\", 0},     Named{"|", "Backslash", 220, "|", 0},
    Named{";", "Semicolon", 186, ";", 0},       Named{":", "Semicolon", 186, ":", 0},
    Named{"'", "Quote", 222, "'", 0},           Named{"\"", "Quote", 222, "\"", 0},
    Named{",", "Comma", 188, ",", 0},           Named{"<", "Comma", 188, "<", 0},
    Named{".", "Period", 190, ".", 0},          Named{">", "Period", 190, ">", 0},
    Named{"/", "Slash", 191, "/", 0},           Named{"?", "Slash", 191, "?", 0},
    Named{"`", "Backquote", 192, "`", 0},       Named{"~", "Backquote", 192, "~", 0},
    Named{"!", "Digit1", 49, "!", 0},           Named{"@", "Digit2", 50, "@", 0},
    Named{"#", "Digit3", 51, "#", 0},           Named{"$", "Digit4", 52, "$", 0},
    Named{"%", "Digit5", 53, "%", 0},           Named{"^", "Digit6", 54, "^", 0},
    Named{"&", "Digit7", 55, "&", 0},           Named{"*", "Digit8", 56, "*", 0},
    Named{"(", "Digit9", 57, "(", 0},           Named{")", "Digit0", 48, ")", 0},
};

}  // namespace

std::optional<KeyDef> find_key(std::string_view name) {
  for (const Named& n : kNamed)
    if (name == n.key) return KeyDef{n.key, n.code, n.key_code, n.text, n.location};
  if (name.size() == 1) {
    const char c = name[0];
    // Lower-case ASCII letters lie 32 above upper case: "a" is 97, which gives "KeyA" and key code
    // 65, the same as for "A"; only key and text differ.
    if (c >= 'a' && c <= 'z')
      return KeyDef{std::string(1, c), std::string("Key") + char(c - 32), c - 32, std::string(1, c), 0};
    if (c >= 'A' && c <= 'Z') return KeyDef{std::string(1, c), std::string("Key") + c, c, std::string(1, c), 0};
    if (c >= '0' && c <= '9') return KeyDef{std::string(1, c), std::string("Digit") + c, c, std::string(1, c), 0};
  }
  // A code name stands for the unshifted key: "KeyA" types "a" with key code 65.
  if (name.size() == 4 && name.substr(0, 3) == "Key" && name[3] >= 'A' && name[3] <= 'Z')
    return KeyDef{std::string(1, char(name[3] + 32)), std::string(name), name[3], std::string(1, char(name[3] + 32)), 0};
  if (name.size() == 6 && name.substr(0, 5) == "Digit" && name[5] >= '0' && name[5] <= '9')
    return KeyDef{std::string(1, name[5]), std::string(name), name[5], std::string(1, name[5]), 0};
  // "F" alone was taken as a letter above. "F5" gives 111 + 5 = 116; "F13" passes the digit loop
  // but fails the range test.
  if (name.size() >= 2 && name.size() <= 3 && name[0] == 'F') {
    int n = 0;
    for (char c : name.substr(1)) {
      if (c < '0' || c > '9') return std::nullopt;
      n = n * 10 + (c - '0');
    }
    if (n >= 1 && n <= 12) return KeyDef{std::string(name), std::string(name), 111 + n, "", 0};
  }
  return std::nullopt;
}

// Each modifier has its own bit, so they can be combined: Control with Shift is 2 + 8 = 10. A code
// name such as "ShiftLeft" gives 0.
int modifier_bit(std::string_view key) {
  if (key == "Alt") return 1;
  if (key == "Control") return 2;
  if (key == "Meta") return 4;
  if (key == "Shift") return 8;
  return 0;
}

}  // namespace tavrel::net::cdp
