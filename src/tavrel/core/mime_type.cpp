/*
 * Picks the type by a linear scan of a fixed extension table, working from the name alone and
 * never opening the file.
 */
#include "tavrel/core/mime_type.hpp"

#include <utility>

#include "tavrel/core/text.hpp"

namespace tavrel {

std::string guess_mime_type(const std::filesystem::path& path) {
  static const std::pair<const char*, const char*> kTypes[] = {
      {".png", "image/png"},        {".jpg", "image/jpeg"},       {".jpeg", "image/jpeg"},
      {".jpe", "image/jpeg"},       {".gif", "image/gif"},        {".webp", "image/webp"},
      {".bmp", "image/bmp"},        {".svg", "image/svg+xml"},    {".ico", "image/vnd.microsoft.icon"},
      {".tif", "image/tiff"},       {".tiff", "image/tiff"},      {".avif", "image/avif"},
      {".heic", "image/heic"},      {".heif", "image/heif"},      {".pdf", "application/pdf"},
      {".txt", "text/plain"},       {".md", "text/markdown"},     {".json", "application/json"},
      {".zip", "application/zip"},  {".mp3", "audio/mpeg"},       {".wav", "audio/x-wav"},
      {".mp4", "video/mp4"},        {".html", "text/html"},       {".csv", "text/csv"},
  };
  // Only the last suffix counts, with its dot: "a.tar.ZIP" is looked up as ".zip". A bare ".png"
  // has no extension by std::filesystem's rules, so it falls through to the empty result.
  const std::string ext = text::lower(path.extension().string());
  for (const auto& [e, type] : kTypes)
    if (ext == e) return type;
  return {};
}

}  // namespace tavrel
