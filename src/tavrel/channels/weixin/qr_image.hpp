#pragma once

// Draws a QR code locally, so a login ticket never leaves the machine to be rendered.

#include <string>
#include <string_view>

namespace tavrel::channels::weixin {

// "data:image/png;base64,..." of a QR code (error correction M, 8 pixels a module, a 4-module quiet
// zone) encoding `text`. Throws std::runtime_error when the text cannot be encoded.
std::string qr_png_data_url(std::string_view text);

// The PNG bytes of the same image.
std::string qr_png(std::string_view text);

}  // namespace tavrel::channels::weixin
