#include "tavrel/session/keys.hpp"

#include <stdexcept>

#include "tavrel/config/paths.hpp"

namespace tavrel::session {
namespace {

// "", "." and ".." would name the parent directory itself (or its parent) once joined.
std::string single_component(std::string name) {
  if (name.find_first_not_of('.') == std::string::npos) {
    for (char& c : name) c = '_';
    if (name.empty()) name = "_";
  }
  return name;
}

}  // namespace

std::string session_file_key(std::string_view key) {
  std::string name = config::safe_filename(key);  // turns ':' into '_' along with the other unsafe characters
  for (char& c : name)
    if (c == '\0') c = '_';
  return single_component(std::move(name));
}

std::string summary_dir_name(std::string_view key) {
  std::string name(key);
  for (char& c : name)
    if (c == ':' || c == '/' || c == '\\' || c == '\0') c = '_';
  return single_component(std::move(name));
}

std::pair<std::string, std::string> parse_session_key(std::string_view key) {
  const auto colon = key.find(':');
  if (colon == std::string_view::npos) throw std::invalid_argument("Invalid session key: " + std::string(key));
  return {std::string(key.substr(0, colon)), std::string(key.substr(colon + 1))};
}

}  // namespace tavrel::session
