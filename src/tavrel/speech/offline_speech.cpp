#include "tavrel/speech/offline_speech.hpp"

#include <algorithm>
#include <charconv>
#include <optional>
#include <stdexcept>

#include "tavrel/core/subprocess.hpp"
#include "tavrel/core/text.hpp"

namespace tavrel::speech {

namespace {

// Child processes get this long; a reply of a few thousand characters takes a second or two.
constexpr auto kStepLimit = std::chrono::seconds(120);

bool is_cjk(char32_t c) {
  return (c >= 0x3400 && c <= 0x4DBF) || (c >= 0x4E00 && c <= 0x9FFF) || (c >= 0xF900 && c <= 0xFAFF) ||
         (c >= 0x20000 && c <= 0x2FA1F) || (c >= 0x3040 && c <= 0x30FF) || (c >= 0xAC00 && c <= 0xD7AF) ||
         (c >= 0x3000 && c <= 0x303F) || (c >= 0xFF00 && c <= 0xFFEF);
}

// "+10%" -> 10, "-20Hz" -> -20 (with unit "Hz"); nullopt when the form is not exactly that.
std::optional<int> signed_amount(std::string_view value, std::string_view unit) {
  if (value.size() < 2 + unit.size() || (value[0] != '+' && value[0] != '-') || !value.ends_with(unit))
    return std::nullopt;
  const std::string_view digits = value.substr(1, value.size() - 1 - unit.size());
  int n = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
  if (ec != std::errc() || end != digits.data() + digits.size() || digits.empty() || digits[0] == '+' ||
      digits[0] == '-')
    return std::nullopt;
  return value[0] == '-' ? -n : n;
}

std::string trimmed_error(const ProcessResult& r) {
  std::string err = text::strip(text::sanitize_utf8(r.err));
  if (err.size() > 300) err = text::prefix(err, 300) + "...";
  return err.empty() ? "exit code " + std::to_string(r.exit_code) : err;
}

void require_programs() {
  for (const char* program : {"espeak-ng", "lame"})
    if (!find_executable(program)) throw std::runtime_error(std::string(program) + " is not installed");
}

// WAV on stdin, MP3 on stdout: no file names on the command line at all.
std::vector<std::string> lame_command() { return {"lame", "--quiet", "-", "-"}; }

}  // namespace

std::string offline_voice_for(std::string_view text) {
  for (std::size_t pos = 0; pos < text.size();) {
    const auto d = text::decode(text, pos);
    if (d.valid && is_cjk(d.cp)) return "cmn";
    pos += d.size;
  }
  return "en";
}

std::vector<std::string> espeak_command(std::string_view text, const SpeechParams& params) {
  // espeak-ng's defaults: 175 words per minute, amplitude 100 (0-200), pitch 50 (0-99).
  const int rate = signed_amount(params.rate, "%").value_or(0);
  const int volume = signed_amount(params.volume, "%").value_or(0);
  const int pitch = signed_amount(params.pitch, "Hz").value_or(0);
  const int speed = std::clamp(175 * (100 + rate) / 100, 80, 450);
  const int amplitude = std::clamp(100 + volume, 0, 200);
  const int espeak_pitch = std::clamp(50 + pitch, 0, 99);
  return {"espeak-ng", "-v", offline_voice_for(text), "-s", std::to_string(speed), "-a", std::to_string(amplitude),
          "-p", std::to_string(espeak_pitch), "-b", "1", "--stdout", "--stdin"};
}

awaitable<std::string> synthesize_offline(std::string text, SpeechParams params) {
  require_programs();
  ProcessOptions speak;
  speak.input = text::sanitize_utf8(text);
  speak.timeout = kStepLimit;
  const ProcessResult wav = co_await run_process(espeak_command(text, params), speak);
  if (wav.timed_out) throw std::runtime_error("espeak-ng timed out");
  if (wav.exit_code != 0 || wav.out.size() <= 44) throw std::runtime_error("espeak-ng failed: " + trimmed_error(wav));

  ProcessOptions encode;
  encode.input = wav.out;
  encode.timeout = kStepLimit;
  const ProcessResult mp3 = co_await run_process(lame_command(), encode);
  if (mp3.timed_out) throw std::runtime_error("lame timed out");
  if (mp3.exit_code != 0 || mp3.out.empty()) throw std::runtime_error("lame failed: " + trimmed_error(mp3));
  co_return mp3.out;
}

}  // namespace tavrel::speech
