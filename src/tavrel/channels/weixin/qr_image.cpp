/*
 * Draws text as a QR code and returns it as a greyscale PNG held in memory, or as a data URL of
 * that PNG. libqrencode supplies the grid of modules, each pixel row is computed from it, and
 * libpng hands its output to a callback that appends to a string. Errors of either library surface
 * as exceptions.
 */
#include "tavrel/channels/weixin/qr_image.hpp"

#include <memory>
#include <stdexcept>
#include <vector>

#include <png.h>
#include <qrencode.h>

#include "tavrel/core/base64.hpp"

namespace tavrel::channels::weixin {
namespace {

constexpr int kScale = 8;
// The light margin, in modules, that scanners need around the code. A 21-module code gives (21 +
// 8) * 8 = 232 pixels a side.
constexpr int kBorder = 4;

void append_to_string(png_structp png, png_bytep data, png_size_t length) {
  auto* out = static_cast<std::string*>(png_get_io_ptr(png));
  out->append(reinterpret_cast<const char*>(data), length);
}

// libpng requires that its error handler not return; throwing leads to the cleanup in qr_png.
[[noreturn]] void png_fail(png_structp, png_const_charp message) { throw std::runtime_error(message); }

void png_warn(png_structp, png_const_charp) {}

}  // namespace

std::string qr_png(std::string_view text) {
  const std::string data(text);
  std::unique_ptr<QRcode, decltype(&QRcode_free)> code(QRcode_encodeString8bit(data.c_str(), 0, QR_ECLEVEL_M),
                                                       QRcode_free);
  if (!code) throw std::runtime_error("QR code cannot hold " + std::to_string(text.size()) + " bytes");
  const int modules = code->width;
  const int side = (modules + 2 * kBorder) * kScale;

  // One byte a pixel, grey: 0 black, 255 white.
  std::vector<png_byte> row(static_cast<size_t>(side));
  std::string out;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, png_fail, png_warn);
  if (!png) throw std::runtime_error("PNG writer unavailable");
  png_infop info = png_create_info_struct(png);
  try {
    if (!info) throw std::runtime_error("PNG writer unavailable");
    png_set_write_fn(png, &out, append_to_string, nullptr);
    png_set_IHDR(png, info, static_cast<png_uint_32>(side), static_cast<png_uint_32>(side), 8, PNG_COLOR_TYPE_GRAY,
                 PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_write_info(png, info);
    for (int y = 0; y < side; ++y) {
      // Rows 0 to 31 map to -4 to -1, the margin; row 32 is module 0.
      const int my = y / kScale - kBorder;
      for (int x = 0; x < side; ++x) {
        const int mx = x / kScale - kBorder;
        // The range checks come first so that margin pixels never index the grid. Bit 0 marks a
        // dark module.
        const bool dark = mx >= 0 && my >= 0 && mx < modules && my < modules &&
                          (code->data[static_cast<size_t>(my) * static_cast<size_t>(modules) + static_cast<size_t>(mx)] & 1);
        row[static_cast<size_t>(x)] = dark ? 0 : 255;
      }
      png_write_row(png, row.data());
    }
    png_write_end(png, nullptr);
  } catch (...) {
    png_destroy_write_struct(&png, &info);
    throw;
  }
  png_destroy_write_struct(&png, &info);
  return out;
}

std::string qr_png_data_url(std::string_view text) { return "data:image/png;base64," + base64::encode(qr_png(text)); }

}  // namespace tavrel::channels::weixin
