#pragma once

// Speech without the network: espeak-ng speaks the text as WAV and LAME turns it into MP3. Used
// when the online read-aloud service cannot be reached, so that spoken replies keep working.

#include <string>
#include <string_view>
#include <vector>

#include "tavrel/speech/read_aloud_client.hpp"
#include "tavrel/core/loop.hpp"

namespace tavrel::speech {

// espeak-ng voice for the text: "cmn" when it holds CJK characters, else "en".
std::string offline_voice_for(std::string_view text);

// espeak-ng's command line for the text's voice and the service-style parameters (rate and volume
// as "+N%", pitch as "+NHz", mapped roughly onto espeak-ng's scales; malformed ones fall back to
// espeak-ng's defaults). The text itself is never an argument: it goes through stdin.
std::vector<std::string> espeak_command(std::string_view text, const SpeechParams& params);

// MP3 bytes of the spoken text. Throws std::runtime_error naming the missing program or the step
// that failed; `Cancelled` when cancelled (the children are killed).
awaitable<std::string> synthesize_offline(std::string text, SpeechParams params);

}  // namespace tavrel::speech
