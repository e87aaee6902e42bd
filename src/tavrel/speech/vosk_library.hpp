#pragma once

// Vosk's C library opened at run time. The project ships no Vosk header: the few functions we call
// are declared in the source beside this file.

#include <memory>
#include <string>

#include "tavrel/speech/stt_manager.hpp"

namespace tavrel::speech {

// Opens `file` (a path, or a bare name looked up on the library search path) as the Vosk library.
// Null, with the reason in `error`, when it cannot be opened or lacks one of the functions we call.
// A library once opened stays loaded for the life of the process.
std::shared_ptr<SpeechEngine> open_vosk_library(const std::string& file, std::string* error);

}  // namespace tavrel::speech
