// The scene model of the plotting layer: figures, their axes and colour
// bars, and the artists an axes holds in drawing order.
//
// A figure is drawn by one thread at a time; different figures may be drawn
// and rendered from different threads at once (the registry of current
// figures and the renderer take their own locks). Axes belong to their
// figure and stay valid as long as it lives; artists stay where they were
// added (references to them stay valid).
//
// Errors: ValueError naming the call and the value for bad input (unknown
// colours and colour maps, lengths that differ, non-finite limits, a figure
// of zero or non-finite size); nothing is changed by a call that fails.
#pragma once

#include <atomic>
#include <cstddef>
#include <deque>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/plot/artists.hpp"
#include "platform/plot/layout.hpp"

namespace platform::plot {

class Figure;

// Cell range of an axes in its figure's subplot grid.
struct SubplotSpec {
  int rows = 1, cols = 1;
  int row = 0, col = 0;
  int row_span = 1, col_span = 1;
};

enum class LegendLocation { UpperRight, UpperLeft, LowerLeft, LowerRight };

struct Label {
  std::string text;
  double size = 10;
};

struct AxisTicks {
  std::optional<std::vector<double>> positions;  // none: automatic
  std::optional<std::vector<std::string>> labels;  // none: formatted positions
  double rotation = 0;  // degrees of the labels
  double size = 10;     // points of the labels
};

class Axes {
 public:
  Axes(const Axes&) = delete;
  Axes& operator=(const Axes&) = delete;

  Figure& figure() const { return *figure_; }
  const SubplotSpec& spec() const { return spec_; }
  // Position in the figure's axes list.
  std::size_t index() const { return index_; }

  // ---- artists, drawn in the order added ----
  Image& imshow(Matrix data, const ImageOptions& options = {});
  Text& text(double x, double y, std::string text, const TextOptions& options = {});
  Span& axvspan(double lo, double hi, const SpanOptions& options = {});
  Span& axhspan(double lo, double hi, const SpanOptions& options = {});
  Histogram& hist(const std::vector<double>& values, const HistOptions& options = {});
  Line& plot(std::vector<double> x, std::vector<double> y, const LineOptions& options = {});
  Step& step(std::vector<double> x, std::vector<double> y, const StepOptions& options = {});
  // The same with the data's range worked out by the caller, as
  // DataRange::Builder gives it for these very values (added in order while
  // they were made), so that a long trace is not read once more. ValueError
  // for a range made for another number of points or, of an ascending
  // trace, for other first and last x.
  Line& plot(std::vector<double> x, std::vector<double> y, const LineOptions& options, DataRange range);
  Step& step(std::vector<double> x, std::vector<double> y, const StepOptions& options, DataRange range);
  Scatter& scatter(std::vector<double> x, std::vector<double> y, const ScatterOptions& options = {});
  LineCollection& add_collection(std::vector<Polyline> segments, const CollectionOptions& options = {});
  // A disc of `radius` data units around (x, y); a polygon through `points`
  // (at least three), closed.
  Patch& add_circle(double x, double y, double radius, const PatchOptions& options = {});
  Patch& add_polygon(Polyline points, const PatchOptions& options = {});
  const std::deque<Artist>& artists() const { return artists_; }

  // ---- decorations ----
  // Sizes in points, in (0, 1000].
  void set_title(std::string text, double size = 12);
  void set_xlabel(std::string text, double size = 10);
  void set_ylabel(std::string text, double size = 10);
  const Label& title() const { return title_; }
  const Label& xlabel() const { return xlabel_; }
  const Label& ylabel() const { return ylabel_; }

  void set_xlim(double lo, double hi);
  void set_ylim(double lo, double hi);
  // Given limits, else automatic: the artists' data range with a margin of
  // 5 % (images exactly to their extent, histograms from zero), (0, 1) for
  // an empty axes; inverted in y when an image has its origin at the top.
  Limits xlim() const;
  Limits ylim() const;
  bool xlim_given() const { return xlim_.has_value(); }
  bool ylim_given() const { return ylim_.has_value(); }

  // Tick positions, with labels (as many as positions) or formatted values.
  void set_xticks(std::vector<double> positions, std::optional<std::vector<std::string>> labels = {});
  void set_yticks(std::vector<double> positions, std::optional<std::vector<std::string>> labels = {});
  // Rotation (degrees; 90 is "vertical") and size of the tick labels.
  void set_xtick_style(double rotation, double size);
  void set_ytick_style(double rotation, double size);
  const AxisTicks& xticks() const { return xticks_; }
  const AxisTicks& yticks() const { return yticks_; }

  void set_axis_on(bool on) { axis_on_ = on; }  // off: no frame, ticks or axis labels
  bool axis_on() const { return axis_on_; }
  void set_aspect(Aspect aspect) { aspect_ = aspect; }
  Aspect aspect() const { return aspect_; }

  // Shows a legend of the labelled artists (labels not starting with "_").
  void legend(LegendLocation location = LegendLocation::UpperRight) { legend_ = location; }
  const std::optional<LegendLocation>& legend_location() const { return legend_; }
  // Labels and artists of the legend entries, in drawing order.
  std::vector<const Artist*> legend_entries() const;

 private:
  friend class Figure;
  Axes(Figure* figure, SubplotSpec spec, std::size_t index) : figure_(figure), spec_(spec), index_(index) {}
  Rgba next_color(const std::optional<std::string>& given);
  Limits auto_limits(bool y) const;

  Figure* figure_;
  SubplotSpec spec_;
  std::size_t index_;
  std::deque<Artist> artists_;
  std::size_t cycle_ = 0;
  Label title_, xlabel_, ylabel_;
  std::optional<Limits> xlim_, ylim_;
  AxisTicks xticks_, yticks_;
  bool axis_on_ = true;
  Aspect aspect_ = Aspect::Auto;
  std::optional<LegendLocation> legend_;
};

// Axes of a figure as a 2-D grid (also for one row, one column or one axes).
class AxesGrid {
 public:
  AxesGrid() = default;
  AxesGrid(int rows, int cols, std::vector<Axes*> axes);
  int rows() const { return rows_; }
  int cols() const { return cols_; }
  Axes& operator()(int row, int col) const;
  // The block of rows [r0, r1) and columns [c0, c1).
  AxesGrid block(int r0, int r1, int c0, int c1) const;
  std::vector<Axes*> flat() const { return axes_; }

 private:
  int rows_ = 0, cols_ = 0;
  std::vector<Axes*> axes_;
};

struct Colorbar {
  std::size_t axes = 0;  // index of the axes it is attached to
  std::string cmap;
  double vmin = 0, vmax = 1;
};

struct Suptitle {
  std::string text;
  double y = 0.98;  // height of its top edge, as a fraction of the figure height
  double size = 12;
};

struct FigureOptions {
  double width = 6.4, height = 4.8;  // inches
  double dpi = 100;
};

class Figure {
 public:
  // ValueError naming the figure for a size or dpi that is zero, negative
  // or not finite.
  Figure(int number, const FigureOptions& options);
  Figure(const Figure&) = delete;
  Figure& operator=(const Figure&) = delete;

  int number() const { return number_; }
  double width() const { return width_; }    // inches
  double height() const { return height_; }  // inches
  double dpi() const { return dpi_; }

  // A panel from a three-digit code (121: one row, two columns, cell 1) or
  // from rows, columns and a 1-based cell index.
  Axes& add_subplot(int code);
  Axes& add_subplot(int rows, int cols, int index);
  // A rows x cols grid of new axes.
  AxesGrid add_grid(int rows, int cols);
  // The last axes added, or a new full-figure one.
  Axes& gca();
  const std::vector<std::unique_ptr<Axes>>& axes() const { return axes_; }

  // Title above the panels, its top edge at height `y` (a fraction of the
  // figure's height, 1 the top); size in points, in (0, 1000].
  void suptitle(std::string text, double y = 0.98, double size = 12);
  const std::optional<Suptitle>& suptitle() const { return suptitle_; }

  // A colour bar of `image`'s colour map and limits, beside `axes`.
  Colorbar& colorbar(const Image& image, Axes& axes);
  const std::deque<Colorbar>& colorbars() const { return colorbars_; }

  const SubplotParams& subplot_params() const { return params_; }
  void set_subplot_params(const SubplotParams& params) { params_ = params; }
  // Fits titles, labels, tick labels and colour bars into the figure.
  void tight_layout(double pad = 1.08);
  FigureLayout layout() const { return compute_layout(*this); }

  // Title used to name the figure: the suptitle, else the first axes title.
  std::string title() const;

  // Writes the figure to `path` (PNG, SVG or PDF by extension); see render.hpp.
  void savefig(const std::filesystem::path& path, std::optional<double> dpi = {}) const;

  bool shown() const { return shown_; }
  bool closed() const { return closed_; }
  void mark_shown() { shown_ = true; }
  void mark_closed() { closed_ = true; }

  // The scene as indented JSON text (for golden files): sizes, axes with
  // their boxes, limits, ticks and artists, colour bars, marks.
  std::string to_json() const;

 private:
  Axes& add_axes(const SubplotSpec& spec);

  int number_;
  double width_, height_, dpi_;
  std::vector<std::unique_ptr<Axes>> axes_;
  std::deque<Colorbar> colorbars_;
  std::optional<Suptitle> suptitle_;
  SubplotParams params_;
  std::atomic<bool> shown_ = false, closed_ = false;
};

}  // namespace platform::plot
