#include "tavrel/session/keys.hpp"

#include "tavrel/utils/helpers.hpp"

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
  std::string name = utils::safe_filename(key);  // turns ':' into '_' along with the other unsafe characters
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

}  // namespace tavrel::session
