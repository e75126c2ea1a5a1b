/*
 * Builds a figure's contents: it checks the size and dpi, creates axes from subplot specs and
 * grids, and records a suptitle and colour bars. Layout goes to tight_params and output goes to
 * render. axes_ owns every axes through a unique_ptr and numbers each one by its position there.
 * The objects therefore never move, so returned references and the raw pointers in an AxesGrid
 * stay valid as more axes are added. AxesGrid is a row-major view of axes the figure owns, and
 * block cuts a smaller view from it that shares the same axes.
 */
#include <cmath>

#include "base/errors.hpp"
#include "base/text.hpp"
#include "platform/plot/render.hpp"
#include "platform/plot/scene.hpp"

namespace platform::plot {

namespace {

std::string figure_name(int number) { return "figure " + std::to_string(number); }

}  // namespace

Figure::Figure(int number, const FigureOptions& options)
    : number_(number), width_(options.width), height_(options.height), dpi_(options.dpi) {
  // The test is written as !(x > 0) so that NaN fails it along with zero and negatives, and
  // isfinite then rejects infinity.
  if (!(width_ > 0) || !(height_ > 0) || !std::isfinite(width_) || !std::isfinite(height_)) {
    throw base::ValueError(figure_name(number) + ": size must be finite and positive, not " + base::repr_real(width_) +
                           " x " + base::repr_real(height_) + " inches");
  }
  if (!(dpi_ > 0) || !std::isfinite(dpi_)) {
    throw base::ValueError(figure_name(number) + ": dpi must be finite and positive, not " + base::repr_real(dpi_));
  }
}

Axes& Figure::add_axes(const SubplotSpec& spec) {
  // The new axes gets the current count as its index, and the layout later uses that index to find
  // its frame and its colour bars.
  axes_.push_back(std::unique_ptr<Axes>(new Axes(this, spec, axes_.size())));
  return *axes_.back();
}

Axes& Figure::add_subplot(int code) {
  // This accepts 111 to 999 with no zero column or index digit, and the lower bound already makes
  // the rows digit at least 1. For example, 234 means 2 rows, 3 columns and cell 4, while 120 and
  // 105 are rejected here.
  if (code < 111 || code > 999 || (code / 10) % 10 == 0 || code % 10 == 0) {
    throw base::ValueError("add_subplot: code must be three digits rows, columns, index (1 to 9 each), not " +
                           std::to_string(code));
  }
  // The overload below checks the cell count: 219 passes this test but fails there, because cell 9
  // does not exist in a 2 x 1 grid.
  return add_subplot(code / 100, (code / 10) % 10, code % 10);
}

Axes& Figure::add_subplot(int rows, int cols, int index) {
  if (rows < 1 || cols < 1 || index < 1 || index > rows * cols) {
    throw base::ValueError("add_subplot: cell " + std::to_string(index) + " of a " + std::to_string(rows) + " x " +
                           std::to_string(cols) + " grid does not exist");
  }
  // Cells are numbered from 1 in row-major order, so cell 4 of a 2 x 3 grid gives row (4 - 1) / 3
  // = 1 and column (4 - 1) % 3 = 0.
  return add_axes(SubplotSpec{rows, cols, (index - 1) / cols, (index - 1) % cols, 1, 1});
}

AxesGrid Figure::add_grid(int rows, int cols) {
  if (rows < 1 || cols < 1) {
    throw base::ValueError("subplots: rows and columns must be at least 1, not " + std::to_string(rows) + " and " +
                           std::to_string(cols));
  }
  std::vector<Axes*> grid;
  grid.reserve(static_cast<std::size_t>(rows) * cols);
  for (int r = 0; r < rows; ++r) {
    // Axes are added row by row, so the vector is in the same row-major order that AxesGrid uses
    // for indexing.
    for (int c = 0; c < cols; ++c) grid.push_back(&add_axes(SubplotSpec{rows, cols, r, c, 1, 1}));
  }
  return AxesGrid(rows, cols, std::move(grid));
}

Axes& Figure::gca() {
  // With no axes, a single 1 x 1 subplot is created; otherwise the most recently added axes is the
  // current one.
  if (axes_.empty()) return add_subplot(1, 1, 1);
  return *axes_.back();
}

void Figure::suptitle(std::string text, double y, double size) {
  // NaN fails both tests; y may be any finite value, while the size must lie in (0, 1000].
  if (!std::isfinite(y) || !(size > 0 && size <= 1000)) {
    throw base::ValueError("suptitle: height must be finite and size in (0, 1000] points, not " + base::repr_real(y) +
                           " and " + base::repr_real(size));
  }
  suptitle_ = Suptitle{std::move(text), y, size};
}

Colorbar& Figure::colorbar(const Image& image, Axes& axes) {
  if (&axes.figure() != this) throw base::ValueError("colorbar: the axes belong to another figure");
  // The colour bar refers to its axes by index and takes the image's colour map and value range.
  return colorbars_.emplace_back(Colorbar{axes.index(), image.cmap, image.vmin, image.vmax});
}

void Figure::tight_layout(double pad) {
  // A NaN pad fails the first test, and the computed settings replace params_ straight away.
  if (!(pad >= 0) || !std::isfinite(pad)) throw base::ValueError("tight_layout: pad must be finite and not negative, not " + base::repr_real(pad));
  params_ = tight_params(*this, pad);
}

std::string Figure::title() const {
  // An empty suptitle counts as none, and then the first axes with a non-empty title names the
  // figure. If there is none, an empty string is returned.
  if (suptitle_ && !suptitle_->text.empty()) return suptitle_->text;
  for (const auto& ax : axes_) {
    if (!ax->title().text.empty()) return ax->title().text;
  }
  return {};
}

void Figure::savefig(const std::filesystem::path& path, std::optional<double> dpi) const { render(*this, path, dpi); }

// ---- AxesGrid ---------------------------------------------------------------

AxesGrid::AxesGrid(int rows, int cols, std::vector<Axes*> axes) : rows_(rows), cols_(cols), axes_(std::move(axes)) {}

Axes& AxesGrid::operator()(int row, int col) const {
  if (row < 0 || row >= rows_ || col < 0 || col >= cols_) {
    throw base::IndexError("axes grid: cell (" + std::to_string(row) + ", " + std::to_string(col) + ") is outside " +
                           std::to_string(rows_) + " x " + std::to_string(cols_));
  }
  // The lookup is row-major, so cell (1, 2) of a 3 x 4 grid is entry 1 * 4 + 2 = 6.
  return *axes_[static_cast<std::size_t>(row) * cols_ + col];
}

AxesGrid AxesGrid::block(int r0, int r1, int c0, int c1) const {
  // Both ranges are half-open and must not be empty. On a 3 x 4 grid, block(1, 3, 0, 2) returns
  // the 2 x 2 grid of cells (1, 0), (1, 1), (2, 0) and (2, 1).
  if (r0 < 0 || c0 < 0 || r1 > rows_ || c1 > cols_ || r0 >= r1 || c0 >= c1) {
    throw base::IndexError("axes grid: block rows " + std::to_string(r0) + ".." + std::to_string(r1) + ", columns " +
                           std::to_string(c0) + ".." + std::to_string(c1) + " is outside " + std::to_string(rows_) +
                           " x " + std::to_string(cols_));
  }
  std::vector<Axes*> out;
  for (int r = r0; r < r1; ++r) {
    for (int c = c0; c < c1; ++c) out.push_back(axes_[static_cast<std::size_t>(r) * cols_ + c]);
  }
  // The block reuses the parent's axes pointers, again in row-major order.
  return AxesGrid(r1 - r0, c1 - c0, std::move(out));
}

}  // namespace platform::plot
