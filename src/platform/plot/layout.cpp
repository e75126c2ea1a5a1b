/*
 * Turns a figure into pixel rectangles, data-to-pixel transforms and resolved ticks for every axes
 * and colour bar. layout_with places each axes in its grid cell under the given subplot settings.
 * It narrows the frame for colour bars and equal aspect, then sets the bars beside their parent
 * frames. tight_params searches for settings instead: tight_once lays the figure out and uses
 * reach_of to measure how far titles, labels and tick labels spill past each cell. It then turns
 * the largest spills plus the pad into new margins and gaps.
 */
#include "platform/plot/layout.hpp"

#include <algorithm>
#include <cmath>

#include "platform/plot/layout_detail.hpp"
#include "platform/plot/scene.hpp"
#include "platform/plot/ticks.hpp"

namespace platform::plot {

using namespace detail;

Point Transform::to_pixel(double dx, double dy) const {
  const double sx = x.hi - x.lo, sy = y.hi - y.lo;
  // Pixel y grows downward, so the data offset in y is subtracted from the frame's bottom, and a
  // zero span divides by 1 instead of 0. For a box {100, 50, 400, 300} with x 0..10 and y 0..1,
  // the point (5, 0.25) maps to (300, 275).
  return {box.x + (dx - x.lo) / (sx == 0 ? 1 : sx) * box.width,
          box.y + box.height - (dy - y.lo) / (sy == 0 ? 1 : sy) * box.height};
}

Transform::Affine Transform::affine() const {
  const double sx = x.hi - x.lo, sy = y.hi - y.lo;
  const double kx = box.width / (sx == 0 ? 1 : sx), ky = box.height / (sy == 0 ? 1 : sy);
  // This expands to_pixel as px = box.x + (dx - x.lo) * kx and py = box.bottom - (dy - y.lo) * ky,
  // with the constant parts folded into x0 and y0.
  return {box.x - x.lo * kx, kx, box.y + box.height + y.lo * ky, ky};
}

Point Transform::axes_to_pixel(double fx, double fy) const {
  return {box.x + fx * box.width, box.y + box.height - fy * box.height};
}

namespace detail {

Rect cell_rect(const FigureLayout& fig, int rows, int cols, int row, int col, int row_span, int col_span,
               const SubplotParams& p) {
  const double gl = p.left * fig.width, gr = p.right * fig.width;
  // top and bottom are fractions measured from the bottom, so they become distances from the top
  // edge to match y pointing down.
  const double gt = (1 - p.top) * fig.height, gb = (1 - p.bottom) * fig.height;
  // cols cells plus (cols - 1) gaps of wspace cells fill the grid width. With a grid 496 px wide,
  // 2 columns and wspace 0.2, cw = 496 / 2.2 ≈ 225.5 px and each gap ≈ 45.1 px.
  const double cw = (gr - gl) / (cols + p.wspace * (cols - 1));
  const double ch = (gb - gt) / (rows + p.hspace * (rows - 1));
  const double gw = p.wspace * cw, gh = p.hspace * ch;
  // A spanning cell covers its cells and the gaps between them.
  return {gl + col * (cw + gw), gt + row * (ch + gh), col_span * cw + (col_span - 1) * gw,
          row_span * ch + (row_span - 1) * gh};
}

}  // namespace detail

namespace {

int max_ticks(double length_px, double dpi) {
  const double points = length_px / px_per_pt(dpi);
  // There is one tick per 36 points plus one, kept between 3 and 9, so an axis 200 px long at 100
  // dpi is 144 points and gets 5.
  return std::clamp(static_cast<int>(points / 36) + 1, 3, 9);
}

bool inside(double v, Limits l) {
  const double lo = std::min(l.lo, l.hi), hi = std::max(l.lo, l.hi);
  // The tolerance grows with the span (with a floor of 1e-9), so ticks that land on a limit with
  // rounding error are kept. Taking the min and max makes inverted limits work too.
  const double tol = 1e-9 * std::max(1.0, hi - lo);
  return v >= lo - tol && v <= hi + tol;
}

TickSet resolve_ticks(const AxisTicks& given, Limits limits, double length_px, double dpi) {
  TickSet out;
  if (given.positions) {
    for (std::size_t i = 0; i < given.positions->size(); ++i) {
      const double p = (*given.positions)[i];
      if (!inside(p, limits)) continue;
      out.positions.push_back(p);
      // Given labels are read at the same index as their positions, so there must be at least as
      // many labels as positions, and a dropped position drops its label.
      if (given.labels) out.labels.push_back((*given.labels)[i]);
    }
  } else {
    for (double p : auto_ticks(limits.lo, limits.hi, max_ticks(length_px, dpi))) {
      if (inside(p, limits)) out.positions.push_back(p);
    }
  }
  if (!given.labels) out.labels = format_ticks(out.positions);
  return out;
}

FigureLayout layout_with(const Figure& fig, const SubplotParams& params, std::vector<Rect>* cells_out = nullptr) {
  FigureLayout out;
  std::vector<Rect> cells;
  out.width = fig.width() * fig.dpi();
  out.height = fig.height() * fig.dpi();
  // This counts colour bars per axes index, so each frame can give up kColorbarSpace of its cell's
  // width for each of its bars.
  std::vector<std::size_t> bars_of(fig.axes().size(), 0);
  for (const auto& cb : fig.colorbars()) ++bars_of[cb.axes];
  for (const auto& ax : fig.axes()) {
    const SubplotSpec& s = ax->spec();
    const Rect cell = cell_rect(out, s.rows, s.cols, s.row, s.col, s.row_span, s.col_span, params);
    cells.push_back(cell);
    Rect box = cell;
    box.width = cell.width * (1 - kColorbarSpace * static_cast<double>(bars_of[ax->index()]));
    const Limits xl = ax->xlim(), yl = ax->ylim();
    if (ax->aspect() == Aspect::Equal) {
      const double dx = std::abs(xl.hi - xl.lo), dy = std::abs(yl.hi - yl.lo);
      if (dx > 0 && dy > 0 && box.width > 0 && box.height > 0) {
        const double want = dy / dx;
        // Equal aspect keeps the data's height-to-width ratio by shrinking the longer side and
        // centring the frame. A 400 x 300 box showing an x span of 10 and a y span of 5 wants 0.5,
        // so its height becomes 200 and it moves down by 50.
        if (box.height / box.width > want) {
          const double h = box.width * want;
          box.y += (box.height - h) / 2;
          box.height = h;
        } else {
          const double w = box.height / want;
          box.x += (box.width - w) / 2;
          box.width = w;
        }
      }
    }
    AxesLayout a;
    a.box = box;
    a.transform = Transform{box, xl, yl};
    // Ticks are resolved only after the frame is final, because the automatic tick count depends
    // on the frame's length.
    a.xticks = resolve_ticks(ax->xticks(), xl, box.width, fig.dpi());
    a.yticks = resolve_ticks(ax->yticks(), yl, box.height, fig.dpi());
    out.axes.push_back(std::move(a));
  }
  std::vector<std::size_t> placed(fig.axes().size(), 0);
  // This loop must run after every axes is laid out, because each bar sits to the right of its
  // parent's final frame. The k-th bar of one axes is shifted right by a further k *
  // kColorbarSpace of the cell width.
  for (const auto& cb : fig.colorbars()) {
    const Rect& parent = out.axes[cb.axes].box;
    const Rect& cell = cells[cb.axes];
    const double k = static_cast<double>(placed[cb.axes]++);
    ColorbarLayout c;
    c.box = Rect{parent.right() + (kColorbarPad + k * kColorbarSpace) * cell.width, parent.y,
                 kColorbarWidth * cell.width, parent.height};
    // Equal vmin and vmax would give a zero span, so the range is widened to one unit above vmin.
    const Limits limits{cb.vmin, cb.vmax == cb.vmin ? cb.vmin + 1 : cb.vmax};
    c.transform = Transform{c.box, Limits{0, 1}, limits};
    c.ticks = resolve_ticks(AxisTicks{}, limits, c.box.height, fig.dpi());
    out.colorbars.push_back(std::move(c));
  }
  if (cells_out) *cells_out = std::move(cells);
  return out;
}

// How far an axes' decorations reach beyond its grid cell, in pixels.
struct Reach {
  double left = 0, right = 0, top = 0, bottom = 0;
};

Reach reach_of(const Figure& fig, const FigureLayout& layout, std::size_t i, const Rect& cell) {
  const Axes& ax = *fig.axes()[i];
  const AxesLayout& a = layout.axes[i];
  const double k = px_per_pt(fig.dpi());
  double left = 0, right = 0, top = 0, bottom = 0;  // from the frame
  if (!ax.title().text.empty()) {
    const auto extent = text_extent(ax.title().text, ax.title().size);
    // Reaches are first measured from the frame and later reduced by the room already left between
    // the frame and the cell.
    top = kTitlePad * k + extent.height * k;
    // Centred over the frame, a title wider than it reaches past both sides.
    const double beyond = std::max(0.0, (extent.width * k - a.box.width) / 2);
    left = right = beyond;
  }
  if (ax.axis_on()) {
    const AxisTicks& xs = ax.xticks();
    const AxisTicks& ys = ax.yticks();
    if (!a.xticks.labels.empty()) {
      // Below the frame, the tick length, the pad and the tallest rotated x tick label stack up.
      bottom += (kTickLength + kTickPad + tallest_label(a.xticks.labels, xs.size, xs.rotation)) * k;
      // The outermost labels are centred on their ticks and may reach past the frame.
      const double first = rotated_extent(a.xticks.labels.front(), xs.size, xs.rotation).width * k / 2;
      const double last = rotated_extent(a.xticks.labels.back(), xs.size, xs.rotation).width * k / 2;
      // An end label reaches past the frame only by the amount its half-width exceeds its tick's
      // distance from that frame edge.
      left = std::max(left, first - (a.transform.to_pixel(a.xticks.positions.front(), 0).x - a.box.x));
      right = std::max(right, last - (a.box.right() - a.transform.to_pixel(a.xticks.positions.back(), 0).x));
    }
    if (!ax.xlabel().text.empty()) bottom += kLabelPad * k + text_extent(ax.xlabel().text, ax.xlabel().size).height * k;
    double ywidth = a.yticks.labels.empty()
                        ? 0
                        : (kTickLength + kTickPad + widest_label(a.yticks.labels, ys.size, ys.rotation)) * k;
    // The y label is set vertically, so its text height adds to the width beside the y tick
    // labels.
    if (!ax.ylabel().text.empty()) ywidth += kLabelPad * k + text_extent(ax.ylabel().text, ax.ylabel().size).height * k;
    left = std::max(left, ywidth);
  }
  // These are clamped at zero, because a decoration that fits in the space between the frame and
  // the cell needs no extra margin.
  Reach r{std::max(0.0, left - (a.box.x - cell.x)), std::max(0.0, right - (cell.right() - a.box.right())),
          std::max(0.0, top - (a.box.y - cell.y)), std::max(0.0, bottom - (cell.bottom() - a.box.bottom()))};
  for (std::size_t c = 0; c < fig.colorbars().size(); ++c) {
    if (fig.colorbars()[c].axes != i) continue;
    const ColorbarLayout& cb = layout.colorbars[c];
    const double widest = widest_label(cb.ticks.labels, kColorbarLabelSize, 0);
    const double reach = cb.box.right() + (kTickLength + kTickPad + widest) * k;
    // A colour bar's ticks and labels sit to the right of its box and can reach past the cell's
    // right edge.
    r.right = std::max(r.right, reach - cell.right());
  }
  return r;
}

std::optional<SubplotParams> tight_once(const Figure& fig, const SubplotParams& params, double pad) {
  std::vector<Rect> cells;
  const FigureLayout layout = layout_with(fig, params, &cells);
  const double k = px_per_pt(fig.dpi());
  // pad counts 10-point font sizes, so pad 1.08 at 100 dpi gives 10.8 * 100 / 72 = 15 px.
  const double pad_px = pad * 10 * k;
  double left = 0, right = 0, top = 0, bottom = 0;
  double gap_right = 0, gap_left = 0, gap_bottom = 0, gap_top = 0;
  int rows = 1, cols = 1;
  for (std::size_t i = 0; i < fig.axes().size(); ++i) {
    const SubplotSpec& s = fig.axes()[i]->spec();
    rows = std::max(rows, s.rows);
    cols = std::max(cols, s.cols);
    const Reach r = reach_of(fig, layout, i, cells[i]);
    const auto widen = [](double& edge, double v) { edge = std::max(edge, v); };
    // A reach on the grid's outer side sets the figure margin, while a reach on an inner side sets
    // the gap between neighbours.
    widen(s.col == 0 ? left : gap_left, r.left);
    widen(s.col + s.col_span == s.cols ? right : gap_right, r.right);
    widen(s.row == 0 ? top : gap_top, r.top);
    widen(s.row + s.row_span == s.rows ? bottom : gap_bottom, r.bottom);
  }
  double top_margin = top + pad_px;
  if (const auto& sup = fig.suptitle(); sup && !sup->text.empty()) {
    // below is the distance from the figure's top to the suptitle's lower edge at height y, and
    // the axes' top reach is stacked beneath it.
    const double below = (1 - sup->y) * layout.height + text_extent(sup->text, sup->size).height * k;
    top_margin = std::max(top_margin, below + top + pad_px);
  }
  SubplotParams p;
  p.left = (left + pad_px) / layout.width;
  p.right = 1 - (right + pad_px) / layout.width;
  p.top = 1 - top_margin / layout.height;
  p.bottom = (bottom + pad_px) / layout.height;
  // A gap holds the right reach of one cell, the left reach of the next and one pad.
  const double gap_w = gap_left + gap_right + pad_px, gap_h = gap_top + gap_bottom + pad_px;
  const double cell_w = ((p.right - p.left) * layout.width - (cols - 1) * gap_w) / cols;
  const double cell_h = ((p.top - p.bottom) * layout.height - (rows - 1) * gap_h) / rows;
  if (!(cell_w > 0) || !(cell_h > 0)) return std::nullopt;  // decorations do not fit: keep the settings
  // This inverts cell_rect's formula, in which a gap is wspace cells wide. With one column there
  // is no gap, so the old value is kept.
  p.wspace = cols > 1 ? gap_w / cell_w : params.wspace;
  p.hspace = rows > 1 ? gap_h / cell_h : params.hspace;
  return p;
}

}  // namespace

FigureLayout compute_layout(const Figure& fig) { return layout_with(fig, fig.subplot_params()); }

SubplotParams tight_params(const Figure& fig, double pad) {
  SubplotParams params = fig.subplot_params();
  if (fig.axes().empty()) return params;
  // Tick labels follow the boxes' sizes, so a second pass settles them.
  for (int pass = 0; pass < 2; ++pass) {
    // If a pass does not fit, the last settings that did fit are returned; an empty figure keeps
    // its own settings.
    const auto next = tight_once(fig, params, pad);
    if (!next) break;
    params = *next;
  }
  return params;
}

}  // namespace platform::plot
