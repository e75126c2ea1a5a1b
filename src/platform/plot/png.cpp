// PNG writing tuned for plots: RGB rows (the page is opaque), the "up"
// filter and run-length deflate at level 1. Plots are mostly flat colour,
// so this is several times faster than the default settings and the files
// stay small.
#include <png.h>
#include <zlib.h>

#include <cairo.h>

#include <csetjmp>
#include <cstdint>
#include <vector>

#include "platform/plot/render_detail.hpp"

namespace platform::plot::detail {

namespace {

void on_png_error(png_structp png, png_const_charp message) {
  auto* error = static_cast<std::string*>(png_get_error_ptr(png));
  if (error->empty()) *error = message ? message : "unknown error";
  png_longjmp(png, 1);
}

void on_png_warning(png_structp, png_const_charp) {}

}  // namespace

bool write_png(cairo_surface_t* surface, std::FILE* file, std::string& error) {
  const int width = cairo_image_surface_get_width(surface);
  const int height = cairo_image_surface_get_height(surface);
  const int stride = cairo_image_surface_get_stride(surface);
  const unsigned char* data = cairo_image_surface_get_data(surface);
  std::vector<unsigned char> row(static_cast<std::size_t>(width) * 3);
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, &error, on_png_error, on_png_warning);
  if (!png) {
    error = "cannot start the PNG writer";
    return false;
  }
  png_infop info = png_create_info_struct(png);
  // Nothing with a destructor lives between here and the writer's calls:
  // a failure returns here through longjmp.
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    return false;
  }
  if (!info) png_error(png, "cannot start the PNG writer");
  png_init_io(png, file);
  png_set_compression_level(png, 1);
  png_set_compression_strategy(png, Z_RLE);
  png_set_filter(png, PNG_FILTER_TYPE_BASE, PNG_FILTER_UP);
  png_set_IHDR(png, info, static_cast<png_uint_32>(width), static_cast<png_uint_32>(height), 8, PNG_COLOR_TYPE_RGB,
               PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  for (int y = 0; y < height; ++y) {
    const auto* in = reinterpret_cast<const std::uint32_t*>(data + static_cast<std::ptrdiff_t>(y) * stride);
    unsigned char* out = row.data();
    for (int x = 0; x < width; ++x) {
      const std::uint32_t px = in[x];
      out[3 * x] = static_cast<unsigned char>(px >> 16);
      out[3 * x + 1] = static_cast<unsigned char>(px >> 8);
      out[3 * x + 2] = static_cast<unsigned char>(px);
    }
    png_write_row(png, row.data());
  }
  png_write_end(png, info);
  png_destroy_write_struct(&png, &info);
  return true;
}

}  // namespace platform::plot::detail
