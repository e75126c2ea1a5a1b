// The process-wide registry of open figures and the current figure, as
// plotting code expects of a plotting facility: `figure` makes a new current
// figure, `gcf` returns the current one (making one if none is open),
// `close` closes it, `show` writes it out for the user, `savefig` saves it.
// Every call takes the registry's lock, so threads may call them at once
// (each thread then best keeps and uses its own figure handles: the current
// figure is one for the whole process).
//
// `show` never blocks: it writes a PNG of each open figure not shown yet
// into the show folder (KORVENDAL_SHOW_DIR, by default "figures" under the
// working directory, made if missing), named "figure-<number>" plus "-" and
// the figure's sanitised title (see `show_file_name`), logs the path on
// standard error (logger "plot") and marks the figure shown. Errors: those
// of `render`, and OSError naming the show folder when it cannot be made.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/plot/scene.hpp"

namespace platform::plot {

// A new figure, numbered one above the highest open number (1 when none),
// made the current figure.
std::shared_ptr<Figure> figure(const FigureOptions& options = {});
// A new current figure holding a rows x cols grid of axes.
std::pair<std::shared_ptr<Figure>, AxesGrid> subplots(int rows = 1, int cols = 1, const FigureOptions& options = {});
// The current figure; a new one if no figure is open.
std::shared_ptr<Figure> gcf();
// The open figures in the order they were made.
std::vector<std::shared_ptr<Figure>> open_figures();

// Closes the current figure (the one made before it becomes current), a
// given figure, or every figure. Closed figures keep their content and
// their closed mark; closing twice does nothing.
void close();
void close(Figure& fig);
void close_all();

// Shows every open figure that was not shown yet; returns the files written.
std::vector<std::filesystem::path> show();
// Shows one figure (again, if it was shown before); returns the file.
std::filesystem::path show(Figure& fig);

// Saves the current figure (see Figure::savefig).
void savefig(const std::filesystem::path& path, std::optional<double> dpi = {});

// The show folder: KORVENDAL_SHOW_DIR, else "figures" under the working directory.
std::filesystem::path show_dir();
// "figure-<number>" and, for a title, "-" plus the title with every run of
// characters other than ASCII letters, digits, "-" and "_" made one "_"
// (leading and trailing "_" dropped, at most 60 characters kept), ".png".
// The name never holds a path separator or "..", so it stays in the folder.
std::string show_file_name(int number, std::string_view title);

}  // namespace platform::plot
