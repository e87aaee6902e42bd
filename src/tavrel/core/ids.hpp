#pragma once

#include <string>

namespace tavrel {

// A random version-4 UUID in its canonical 36-character form.
std::string uuid4();

// The first 8 hex digits of a random version-4 UUID: ids of jobs, sub-agent tasks, permission requests.
std::string short_id();

}  // namespace tavrel
