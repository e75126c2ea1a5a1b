/*
 * Keeps one process-wide list of open figures and a current figure behind a single mutex. figure,
 * gcf and subplots add to that list, and the close calls take figures off it and mark them closed.
 * show writes each figure as a PNG through Figure::savefig into the show folder without holding
 * the registry lock; show() works on a copied list, so other threads may make or close figures
 * meanwhile.
 */
#include "platform/plot/registry.hpp"

#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <cstdlib>
#include <mutex>

#include "base/errors.hpp"
#include "base/text.hpp"

namespace platform::plot {

namespace {

struct Registry {
  std::mutex mu;
  std::vector<std::shared_ptr<Figure>> open;  // in the order made; the current one is `current`
  std::shared_ptr<Figure> current;
};

Registry& registry() {
  static Registry r;
  return r;
}

std::shared_ptr<spdlog::logger> logger() {
  // This mutex makes the look-up and the creation one step, so two threads cannot both try to
  // create and register a logger named "plot".
  static std::mutex mu;
  std::lock_guard lock(mu);
  if (auto existing = spdlog::get("plot")) return existing;
  auto made = spdlog::stderr_logger_mt("plot");
  made->set_level(spdlog::level::info);
  return made;
}

// Under the registry's lock.
std::shared_ptr<Figure> make_figure(Registry& r, const FigureOptions& options) {
  // Numbers come from the open figures only: with 1 and 3 open the new figure is 4, and after
  // close_all numbering starts again at 1.
  int number = 0;
  for (const auto& f : r.open) number = std::max(number, f->number());
  auto fig = std::make_shared<Figure>(number + 1, options);
  r.open.push_back(fig);
  r.current = fig;
  return fig;
}

// Under the registry's lock.
void remove(Registry& r, Figure& fig) {
  // The figure is marked closed even when it is not in the list; the current figure then falls
  // back to the newest one still open, or to none.
  fig.mark_closed();
  std::erase_if(r.open, [&](const auto& f) { return f.get() == &fig; });
  if (r.current.get() == &fig) r.current = r.open.empty() ? nullptr : r.open.back();
}

}  // namespace

std::shared_ptr<Figure> figure(const FigureOptions& options) {
  Registry& r = registry();
  std::lock_guard lock(r.mu);
  return make_figure(r, options);
}

std::pair<std::shared_ptr<Figure>, AxesGrid> subplots(int rows, int cols, const FigureOptions& options) {
  if (rows < 1 || cols < 1) {
    throw base::ValueError("subplots: rows and columns must be at least 1, not " + std::to_string(rows) + " and " +
                           std::to_string(cols));
  }
  auto fig = figure(options);
  AxesGrid grid = fig->add_grid(rows, cols);
  return {std::move(fig), std::move(grid)};
}

std::shared_ptr<Figure> gcf() {
  Registry& r = registry();
  std::lock_guard lock(r.mu);
  if (r.current) return r.current;
  return make_figure(r, {});
}

std::vector<std::shared_ptr<Figure>> open_figures() {
  Registry& r = registry();
  std::lock_guard lock(r.mu);
  return r.open;
}

void close() {
  Registry& r = registry();
  std::lock_guard lock(r.mu);
  if (r.current) remove(r, *r.current);
}

void close(Figure& fig) {
  Registry& r = registry();
  std::lock_guard lock(r.mu);
  remove(r, fig);
}

void close_all() {
  Registry& r = registry();
  std::lock_guard lock(r.mu);
  for (const auto& f : r.open) f->mark_closed();
  r.open.clear();
  r.current = nullptr;
}

std::filesystem::path show_dir() {
  const char* env = std::getenv("KORVENDAL_SHOW_DIR");
  if (env && *env) return std::filesystem::path(env);
  return std::filesystem::current_path() / "figures";
}

std::string show_file_name(int number, std::string_view title) {
  std::string clean;
  for (char c : title) {
    // For example, "a b__c!" gives a, "_" for the space, b, one "_" for both underscores, c, and
    // "_" for "!", and is trimmed to "a_b_c"; a leading dropped character adds nothing while clean
    // is still empty.
    const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (keep && c != '_') {
      clean += c;
    } else if (!clean.empty() && clean.back() != '_') {
      clean += '_';
    }
  }
  // The cut to 60 happens before trailing underscores are trimmed, so the kept part may end up
  // shorter than 60.
  if (clean.size() > 60) clean.resize(60);
  while (!clean.empty() && clean.back() == '_') clean.pop_back();
  std::string name = "figure-" + std::to_string(number);
  if (!clean.empty()) name += "-" + clean;
  return name + ".png";
}

std::filesystem::path show(Figure& fig) {
  const std::filesystem::path folder = show_dir();
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (ec) throw base::OSError("show: cannot make the folder " + base::repr_text(folder.string()) + ": " + ec.message());
  const std::filesystem::path path = folder / show_file_name(fig.number(), fig.title());
  // savefig runs before mark_shown, so a figure whose save throws stays unshown and a later show()
  // tries it again.
  fig.savefig(path);
  fig.mark_shown();
  logger()->info("figure {} shown: {}", fig.number(), path.string());
  return path;
}

std::vector<std::filesystem::path> show() {
  std::vector<std::filesystem::path> written;
  for (const auto& fig : open_figures()) {
    // An exception from one figure stops the loop; figures written before it stay marked shown,
    // but their paths are not returned.
    if (!fig->shown()) written.push_back(show(*fig));
  }
  return written;
}

void savefig(const std::filesystem::path& path, std::optional<double> dpi) { gcf()->savefig(path, dpi); }

}  // namespace platform::plot
