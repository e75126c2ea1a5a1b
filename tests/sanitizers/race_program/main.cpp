// sanitizer_races: a race of our own beside those the race suppressions
// leave aside (scripts/sanitizers/tsan.supp).
//
//   sanitizer_races FOLDER
//
// Renders a figure with text to FOLDER/figure.png, as the figure programs
// do (the text-rendering libraries race among their own threads there,
// which the suppressions cover), then finishes an SVG surface on a thread:
// cairo writes the document through a stream-write callback of our own that
// counts the bytes in a total (count_written_bytes), which the main thread
// adds to meanwhile without a lock. That race, with cairo's calls on one of
// its stacks, must be reported by any suppressions the build uses. Only one
// thread uses cairo at a time: cairo shares its own caches between threads
// in ways the race detector cannot see, and reports them when two threads
// draw at once.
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

cairo_surface_t* drawn_svg() {
  cairo_surface_t* surface = cairo_svg_surface_create_for_stream(&count_written_bytes, nullptr, 100, 100);
  cairo_t* cr = cairo_create(surface);
  cairo_rectangle(cr, 10, 10, 50, 50);
  cairo_fill(cr);
  cairo_destroy(cr);
  return surface;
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
  cairo_surface_t* surface = drawn_svg();
  std::thread finish(cairo_surface_finish, surface);
  count_written_bytes(nullptr, nullptr, 1);  // a byte of the main thread's own
  finish.join();
  cairo_surface_destroy(surface);
  std::printf("%lu\n", g_total_bytes);
  return 0;
}
