// Figure::to_json: the scene as indented JSON for golden files. Objects
// take one line per member; arrays of plain values, and rows of a matrix,
// stay on one line. Pixel geometry is rounded to 1e-4.
#include <cmath>
#include <string>

#include <nlohmann/json.hpp>

#include "platform/plot/scene.hpp"

namespace platform::plot {

namespace {

using json = nlohmann::ordered_json;

// Rounds to four decimals, for example 12.345678 to 12.3457. It is applied to pixel geometry and
// alpha, not to data values.
double r4(double v) { return std::round(v * 1e4) / 1e4; }

// Gives "color" and "alpha" members; artists merge them with update, and ordered_json keeps the
// order in which members are inserted.
json color(const Rgba& c) { return json{{"color", c.hex()}, {"alpha", r4(c.a)}}; }

json rect(const Rect& r) { return json::array({r4(r.x), r4(r.y), r4(r.width), r4(r.height)}); }

// Each point becomes an unrounded [x, y] pair; the writer keeps each pair on one line.
json points(const Polyline& line) {
  json out = json::array();
  for (const Point& p : line) out.push_back(json::array({p.x, p.y}));
  return out;
}

const char* name_of(HAlign a) { return a == HAlign::Left ? "left" : a == HAlign::Center ? "center" : "right"; }
// The switch forms return "" for a value outside the enumerators.
const char* name_of(VAlign a) {
  switch (a) {
    case VAlign::Top: return "top";
    case VAlign::Center: return "center";
    case VAlign::Baseline: return "baseline";
    case VAlign::Bottom: return "bottom";
  }
  return "";
}
const char* name_of(StepWhere w) { return w == StepWhere::Pre ? "pre" : w == StepWhere::Post ? "post" : "mid"; }
const char* name_of(LegendLocation l) {
  switch (l) {
    case LegendLocation::UpperRight: return "upper right";
    case LegendLocation::UpperLeft: return "upper left";
    case LegendLocation::LowerLeft: return "lower left";
    case LegendLocation::LowerRight: return "lower right";
  }
  return "";
}

// Rows of the matrix become arrays of plain numbers, so the writer keeps each row on one line.
json artist(const Image& im) {
  json rows = json::array();
  for (std::size_t r = 0; r < im.data.rows; ++r) {
    json row = json::array();
    for (std::size_t c = 0; c < im.data.cols; ++c) row.push_back(im.data.at(r, c));
    rows.push_back(std::move(row));
  }
  return json{{"kind", "image"}, {"cmap", im.cmap}, {"vmin", im.vmin}, {"vmax", im.vmax},
              {"origin", im.origin == Origin::Upper ? "upper" : "lower"},
              {"extent", json::array({im.extent[0], im.extent[1], im.extent[2], im.extent[3]})}, {"data", rows}};
}

json artist(const Text& t) {
  json out{{"kind", "text"}, {"x", t.x}, {"y", t.y}, {"text", t.text},
           {"coords", t.coords == Coords::Data ? "data" : "axes"}, {"ha", name_of(t.ha)}, {"va", name_of(t.va)},
           {"color", t.color.hex()}, {"size", t.size}, {"rotation", t.rotation}};
  // The "box" member is present only when the text has a box.
  if (t.box) {
    out["box"] = json{{"edge", color(t.box->edge)}, {"face", color(t.box->face)}, {"pad", t.box->pad}};
  }
  return out;
}

json artist(const Span& s) {
  json out{{"kind", s.direction == SpanDirection::Vertical ? "vspan" : "hspan"}, {"lo", s.lo}, {"hi", s.hi}};
  // update appends color and alpha after lo and hi, so the member order is kind, lo, hi, color,
  // alpha, label.
  out.update(color(s.color));
  out["label"] = s.label;
  return out;
}

json artist(const Histogram& h) {
  json out{{"kind", "histogram"}, {"edges", h.edges}, {"counts", h.counts}};
  out.update(color(h.color));
  out["label"] = h.label;
  return out;
}

json artist(const Line& l) {
  json out{{"kind", "line"}, {"x", l.x}, {"y", l.y}, {"width", l.width}};
  out.update(color(l.color));
  out["label"] = l.label;
  return out;
}

json artist(const Step& s) {
  json out{{"kind", "step"}, {"where", name_of(s.where)}, {"x", s.x}, {"y", s.y}, {"width", s.width}};
  out.update(color(s.color));
  out["label"] = s.label;
  return out;
}

json artist(const Scatter& s) {
  json out{{"kind", "scatter"}, {"x", s.x}, {"y", s.y}, {"sizes", s.sizes},
           {"marker", s.marker == Marker::Circle ? "o" : "s"}};
  // The fill is either one hex colour or an object of mapped values. NaN values become null
  // because JSON has no NaN.
  if (const auto* plain = std::get_if<Rgba>(&s.fill)) {
    out["fill"] = plain->hex();
  } else {
    const auto& m = std::get<Scatter::Mapped>(s.fill);
    json values = json::array();
    for (double v : m.values) values.push_back(std::isnan(v) ? json(nullptr) : json(v));
    out["fill"] = json{{"values", values}, {"cmap", m.cmap}, {"vmin", m.vmin}, {"vmax", m.vmax}};
  }
  // null when the scatter has no edge colour.
  out["edge"] = s.edge ? json(s.edge->hex()) : json(nullptr);
  out["linewidth"] = s.linewidth;
  out["alpha"] = s.alpha;
  out["label"] = s.label;
  return out;
}

json artist(const LineCollection& c) {
  json segments = json::array();
  for (const auto& seg : c.segments) segments.push_back(points(seg));
  json colors = json::array();
  for (const auto& col : c.colors) colors.push_back(col.hex());
  // Alpha is taken from the first colour only, and is 1.0 for a collection without colours.
  return json{{"kind", "lines"}, {"segments", segments}, {"colors", colors},
              {"alpha", c.colors.empty() ? 1.0 : r4(c.colors.front().a)}, {"widths", c.widths}, {"label", c.label}};
}

json artist(const Patch& p) {
  // A circle is written by its centre, taken from the first point, and its radius; a polygon by
  // all its points.
  json out{{"kind", p.shape == PatchShape::Circle ? "circle" : "polygon"}};
  if (p.shape == PatchShape::Circle) {
    out["centre"] = json::array({p.points.front().x, p.points.front().y});
    out["radius"] = p.radius;
  } else {
    out["points"] = points(p.points);
  }
  out["face"] = color(p.face);
  out["edge"] = p.edge ? color(*p.edge) : json(nullptr);
  out["linewidth"] = p.linewidth;
  out["label"] = p.label;
  return out;
}

// "given" tells whether positions were set. The positions and labels written are the ones the
// layout shows, automatic or given.
json ticks(const AxisTicks& given, const TickSet& shown) {
  return json{{"given", given.positions.has_value()}, {"positions", shown.positions}, {"labels", shown.labels},
              {"rotation", given.rotation}, {"size", given.size}};
}

json label(const Label& l) { return json{{"text", l.text}, {"size", l.size}}; }

// True when no element is an object or array; an empty array counts as flat.
bool flat(const json& j) {
  for (const auto& e : j) {
    if (e.is_structured()) return false;
  }
  return true;
}

// Pretty-prints with objects one member per line, nested arrays one element per line, and flat
// arrays on one line. `indent` is the column of the enclosing bracket, and members go two spaces
// further. For example {"a": [1, 2]} at indent 0 becomes "{", then "  \"a\": [1, 2]", then "}".
void write(const json& j, std::string& out, int indent) {
  const std::string pad(static_cast<std::size_t>(indent) + 2, ' ');
  if (j.is_object()) {
    if (j.empty()) {
      out += "{}";
      return;
    }
    out += "{\n";
    bool first = true;
    for (auto it = j.begin(); it != j.end(); ++it) {
      if (!first) out += ",\n";
      first = false;
      // Keys go through json dump so that quotes and control characters are escaped.
      out += pad + json(it.key()).dump() + ": ";
      write(it.value(), out, indent + 2);
    }
    out += "\n" + std::string(static_cast<std::size_t>(indent), ' ') + "}";
  } else if (j.is_array() && !flat(j)) {
    out += "[\n";
    for (std::size_t i = 0; i < j.size(); ++i) {
      if (i) out += ",\n";
      out += pad;
      write(j[i], out, indent + 2);
    }
    out += "\n" + std::string(static_cast<std::size_t>(indent), ' ') + "]";
  } else if (j.is_array()) {
    out += "[";
    for (std::size_t i = 0; i < j.size(); ++i) {
      if (i) out += ", ";
      // dump writes each value compactly; strings are quoted and escaped.
      out += j[i].dump();
    }
    out += "]";
  } else {
    out += j.dump();
  }
}

}  // namespace

std::string Figure::to_json() const {
  // The layout is computed once. Its axes and colorbars are indexed in step with axes_ and
  // colorbars_.
  const FigureLayout layout = this->layout();
  json axes = json::array();
  for (std::size_t i = 0; i < axes_.size(); ++i) {
    const Axes& ax = *axes_[i];
    const AxesLayout& a = layout.axes[i];
    const SubplotSpec& s = ax.spec();
    json artists = json::array();
    for (const Artist& x : ax.artists()) {
      json one = std::visit([](const auto& v) { return artist(v); }, x);
      // zorder is written only when it differs from zero, keeping the common case short.
      if (const double z = zorder_of(x); z != 0) one["zorder"] = z;
      artists.push_back(std::move(one));
    }
    json legend = nullptr;
    if (ax.legend_location()) {
      json entries = json::array();
      for (const Artist* e : ax.legend_entries()) {
        std::visit(
            [&](const auto& v) {
              // Only artist types that have a label member add an entry, and the entry is its
              // label string.
              if constexpr (requires { v.label; }) entries.push_back(v.label);
            },
            *e);
      }
      legend = json{{"loc", name_of(*ax.legend_location())}, {"entries", entries}};
    }
    axes.push_back(json{
        {"grid", json::array({s.rows, s.cols, s.row, s.col, s.row_span, s.col_span})},
        {"box", rect(a.box)},
        {"title", label(ax.title())},
        {"xlabel", label(ax.xlabel())},
        {"ylabel", label(ax.ylabel())},
        {"xlim", json::array({a.transform.x.lo, a.transform.x.hi})},
        {"ylim", json::array({a.transform.y.lo, a.transform.y.hi})},
        {"limits_given", json::array({ax.xlim_given(), ax.ylim_given()})},
        {"xticks", ticks(ax.xticks(), a.xticks)},
        {"yticks", ticks(ax.yticks(), a.yticks)},
        {"axis_on", ax.axis_on()},
        {"aspect", ax.aspect() == Aspect::Equal ? "equal" : "auto"},
        {"legend", legend},
        {"artists", artists},
    });
  }
  json bars = json::array();
  for (std::size_t i = 0; i < colorbars_.size(); ++i) {
    const Colorbar& c = colorbars_[i];
    // "ticks" holds only the colour bar's tick labels, taken from its layout.
    bars.push_back(json{{"axes", c.axes}, {"cmap", c.cmap}, {"vmin", c.vmin}, {"vmax", c.vmax},
                        {"box", rect(layout.colorbars[i].box)}, {"ticks", layout.colorbars[i].ticks.labels}});
  }
  json sup = nullptr;
  if (suptitle_) sup = json{{"text", suptitle_->text}, {"y", suptitle_->y}, {"size", suptitle_->size}};
  const json doc{
      {"number", number_},
      {"size", json::array({width_, height_})},
      {"dpi", dpi_},
      {"pixels", json::array({r4(layout.width), r4(layout.height)})},
      {"suptitle", sup},
      {"subplot_params", json::array({r4(params_.left), r4(params_.right), r4(params_.bottom), r4(params_.top),
                                      r4(params_.wspace), r4(params_.hspace)})},
      {"axes", axes},
      {"colorbars", bars},
      {"shown", shown()},
      {"closed", closed()},
  };
  std::string out;
  write(doc, out, 0);
  // The text ends with a newline, as a text file would.
  return out + "\n";
}

}  // namespace platform::plot
