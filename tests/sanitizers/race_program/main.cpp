// sanitizer_races: a race of our own beside those the race suppressions
// leave aside (scripts/sanitizers/tsan.supp).
//
//   sanitizer_races FOLDER
//
// Renders a figure with text to FOLDER/figure.png, as the figure programs
// do (the text-rendering libraries race among their own threads there,
// which the suppressions cover), then writes two SVG surfaces at once from
// two threads through a cairo stream-write callback of our own that counts
// the bytes in a shared total without a lock (count_written_bytes): a race
// inside cairo's calls that must be reported, by any suppressions the build
// uses.
#include <cairo-svg.h>
#include <cairo.h>

#include <cstdio>
#include <string>
#include <thread>

#include "platform/plot/render.hpp"
#include "platform/plot/scene.hpp"

namespace {

unsigned long g_total_bytes = 0;  // shared by the writers without a lock: the race

cairo_status_t count_written_bytes(void*, const unsigned char*, unsigned int length) {
  g_total_bytes += length;
  return CAIRO_STATUS_SUCCESS;
}

void write_svg() {
  cairo_surface_t* surface = cairo_svg_surface_create_for_stream(&count_written_bytes, nullptr, 100, 100);
  cairo_t* cr = cairo_create(surface);
  cairo_rectangle(cr, 10, 10, 50, 50);
  cairo_fill(cr);
  cairo_destroy(cr);
  cairo_surface_finish(surface);
  cairo_surface_destroy(surface);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: sanitizer_races FOLDER\n");
    return 2;
  }
  {
    platform::plot::Figure figure(1, {});
    figure.add_subplot(111).set_title("Rabi of Q0");
    figure.suptitle("text drawn by the font machinery");
    platform::plot::render(figure, std::string(argv[1]) + "/figure.png");
  }
  std::thread first(write_svg);
  std::thread second(write_svg);
  first.join();
  second.join();
  std::printf("%lu\n", g_total_bytes);
  return 0;
}
