// fill_layout and draw of the framework's layout module: a chip layout as
// discs, bars and texts on an axes of the plotting layer.
#include <algorithm>
#include <cmath>
#include <numbers>
#include <string>
#include <string_view>
#include <vector>

#include "base/errors.hpp"
#include "base/text.hpp"
#include "platform/plot/color.hpp"
#include "platform/plot/scene.hpp"
#include "platform/vedez/plot_layout.hpp"

namespace platform::vedez {

namespace {

using base::Value;
namespace plt = platform::plot;

struct Place {
  double x = 0, y = 0, z = 0;
};

// The three coordinates of a qubit's "pos" (a pair lies at z = 0).
Place place_of(const Value& name, const Value& entry, std::string_view function) {
  const std::string f(function);
  const Value* pos = entry.is_dict() ? entry.get("pos") : nullptr;
  if (pos == nullptr) throw base::ValueError(f + ": qubit " + name.repr() + " has no 'pos'");
  if (!pos->is_sequence() && !pos->is_array())
    throw base::TypeError(f + ": the 'pos' of qubit " + name.repr() + " must be a sequence of numbers, not " +
                          pos->type_name());
  std::vector<double> xs;
  // A one-dimensional non-complex array is read element by element. Any other array leaves xs
  // empty and so fails the count check below with ValueError.
  if (pos->is_array()) {
    const base::Array& a = pos->as_array();
    if (a.ndim() == 1 && a.dtype() != base::Array::Dtype::Complex)
      for (std::size_t i = 0; i < a.size(); ++i) xs.push_back(a.element(i).to_real());
  } else {
    for (const Value& v : pos->items()) {
      if (!v.is_real_like())
        throw base::TypeError(f + ": the 'pos' of qubit " + name.repr() + " must hold numbers, not " + v.repr());
      xs.push_back(v.to_real());
    }
  }
  if (xs.size() != 2 && xs.size() != 3)
    throw base::ValueError(f + ": the 'pos' of qubit " + name.repr() + " must hold 2 or 3 numbers, not " +
                           pos->repr());
  // Infinite and NaN coordinates stop here, so every Place reaching projection and drawing is
  // finite.
  for (double v : xs)
    if (!std::isfinite(v))
      throw base::ValueError(f + ": the 'pos' of qubit " + name.repr() + " must be finite, not " + pos->repr());
  return {xs[0], xs[1], xs.size() == 3 ? xs[2] : 0.0};
}

Value triple(const Place& p) { return base::list({p.x, p.y, p.z}); }

// The first two qubits of a coupler entry.
std::pair<std::string, std::string> ends_of(const Value& name, const Value& entry, std::string_view function) {
  // Only the first two qubits are used; further ones are accepted and ignored. Example: ["a", "b",
  // "c"] gives (a, b).
  const Value* qubits = entry.is_dict() ? entry.get("qubits") : nullptr;
  if (qubits == nullptr || !qubits->is_sequence() || qubits->items().size() < 2 || !qubits->at(0).is_text() ||
      !qubits->at(1).is_text())
    throw base::ValueError(std::string(function) + ": coupler " + name.repr() +
                           " must name at least two qubits, not " + (qubits ? qubits->repr() : std::string("none")));
  return {qubits->at(0).as_text(), qubits->at(1).as_text()};
}

// ---- styles ------------------------------------------------------------------

struct Look {
  std::string text;
  double size = 0;  // radius or width, data units
  std::string color;
  std::string text_color = "k";
  double font = 8;
};

const char* const kQubitKeys[] = {"text", "radius", "color", "text_color", "size"};
const char* const kCouplerKeys[] = {"text", "width", "color", "text_color", "size"};

std::string style_text(const Value& name, const char* key, const Value& v) {
  if (!v.is_text())
    throw base::TypeError("draw: style " + std::string(key) + " of " + name.repr() + " must be a text, not " +
                          v.type_name());
  return v.as_text();
}

double style_number(const Value& name, const char* key, const Value& v) {
  if (!v.is_real_like())
    throw base::TypeError("draw: style " + std::string(key) + " of " + name.repr() + " must be a number, not " +
                          v.type_name());
  const double d = v.to_real();
  // Written as !(d >= 0) so NaN, which fails every comparison, is rejected with the negatives.
  // Zero passes here; look_of rejects it only for the font size.
  if (!(d >= 0) || !std::isfinite(d))
    throw base::ValueError("draw: style " + std::string(key) + " of " + name.repr() +
                           " must be finite and not negative, not " + v.repr());
  return d;
}

Look look_of(const Value& name, const Value& style, bool qubit) {
  Look look;
  // Defaults come first and each style key overrides one field. Qubits show their name by default;
  // couplers show no text.
  look.text = qubit ? name.as_text() : std::string();
  look.size = qubit ? 0.25 : 0.1;
  look.color = qubit ? "tab:blue" : "tab:grey";
  const Value* entry = style.as_dict().find(name);
  if (entry == nullptr) return look;
  if (!entry->is_dict())
    throw base::TypeError("draw: the style of " + name.repr() + " must be a mapping, not " + entry->type_name());
  const auto& keys = qubit ? kQubitKeys : kCouplerKeys;
  for (const auto& [k, v] : entry->as_dict()) {
    // A non-text key, or one outside the kind's list (a qubit's "width", a coupler's "radius"), is
    // a ValueError.
    const auto known = std::find_if(std::begin(keys), std::end(keys),
                                    [&](const char* key) { return k.is_text() && k.as_text() == key; });
    if (known == std::end(keys))
      throw base::ValueError("draw: unknown style key " + k.repr() + " of " + std::string(qubit ? "qubit " : "coupler ") +
                             name.repr());
    const std::string key = *known;
    if (key == "text") look.text = style_text(name, *known, v);
    if (key == "radius" || key == "width") look.size = style_number(name, *known, v);
    if (key == "color") look.color = style_text(name, *known, v);
    if (key == "text_color") look.text_color = style_text(name, *known, v);
    // The colour is parsed only so that the plotting layer's error is raised before anything is
    // drawn; the result is not kept.
    if (key == "color" || key == "text_color") plt::parse_color(v.as_text());
    if (key == "size") {
      look.font = style_number(name, *known, v);
      if (!(look.font > 0)) throw base::ValueError("draw: style size of " + name.repr() + " must be positive, not 0");
    }
  }
  return look;
}

// ---- projection --------------------------------------------------------------

struct Projection {
  std::optional<std::array<double, 3>> camera;

  // Factor by which lengths at height z grow on the drawing.
  double scale(double z, const Value& name) const {
    // Example: a camera at height 10 and an element at 5 give 10 / (10 - 5) = 2; height 0 gives 1.
    // The factor grows without bound near the camera, hence the error at or above it.
    if (!camera) return 1;
    const double cz = (*camera)[2];
    if (!(z < cz))
      throw base::ValueError("draw: " + name.repr() + " at height " + base::repr_real(z) +
                             " is not below the camera at height " + base::repr_real(cz));
    return cz / (cz - z);
  }
  plt::Point project(const Place& p, const Value& name) const {
    if (!camera) return {p.x, p.y};
    const double f = scale(p.z, name);
    // The offset from the point below the eye is scaled by the same factor. Example: eye (0, 0,
    // 10) and point (1, 0, 5) give factor 2, drawn at (2, 0).
    return {(*camera)[0] + (p.x - (*camera)[0]) * f, (*camera)[1] + (p.y - (*camera)[1]) * f};
  }
};

// One shape to draw, with its text.
struct Shape {
  double depth = 0;
  int layer = 0;  // 0 bars, 1 discs
  std::size_t order = 0;
  Look look;
  plt::Point a, b;  // a disc's centre (a), or a bar's ends
  double size = 0;  // radius or width on the drawing
};

// The bar's text turns with it, kept upright.
double bar_angle(const Shape& s, plt::Origin origin) {
  // atan2 gives degrees in (-180, 180]. Upper flips the y axis, so the sign flips too, and folding
  // into (-90, 90] keeps text from reading upside down. Example: a bar from (0, 0) to (-1, 0)
  // gives 180, folded to 0.
  double deg = std::atan2(s.b.y - s.a.y, s.b.x - s.a.x) * 180 / std::numbers::pi;
  if (origin == plt::Origin::Upper) deg = -deg;
  if (deg > 90) deg -= 180;
  if (deg <= -90) deg += 180;
  return deg;
}

plt::Polyline bar(const Shape& s) {
  double dx = s.b.x - s.a.x, dy = s.b.y - s.a.y;
  const double len = std::hypot(dx, dy);
  const double h = s.size / 2;
  // A zero-length bar has no direction, so it is drawn as a square of side size centred on its
  // ends.
  if (len == 0) return {{s.a.x - h, s.a.y - h}, {s.a.x + h, s.a.y - h}, {s.a.x + h, s.a.y + h}, {s.a.x - h, s.a.y + h}};
  // The normal has half the width as its length, and the corners are both ends pushed to either
  // side. Example: ends (0, 0) and (2, 0) with width 0.2 give corners (0, 0.1), (2, 0.1), (2,
  // -0.1), (0, -0.1).
  const double nx = -dy / len * h, ny = dx / len * h;
  return {{s.a.x + nx, s.a.y + ny}, {s.b.x + nx, s.b.y + ny}, {s.b.x - nx, s.b.y - ny}, {s.a.x - nx, s.a.y - ny}};
}

const base::Dict& filled_section(const Value& filled, const char* name) {
  const Value* s = filled.is_dict() ? filled.get(name) : nullptr;
  if (s == nullptr || !s->is_dict())
    throw base::ValueError(std::string("draw: the layout has no '") + name + "' mapping (fill it with fill_layout)");
  return s->as_dict();
}

}  // namespace

Value fill_layout(const Value& layout) {
  // complete_layout takes its argument by value, so the caller's layout stays unchanged; its shape
  // errors come before any position error.
  Value out = complete_layout(layout);
  auto& qubits = out.as_dict().at(Value("qubits")).as_dict();
  for (auto& [name, entry] : qubits) {
    const Place p = place_of(name, entry, "fill_layout");
    entry.as_dict().set(Value("pos"), triple(p));
  }
  auto& couplers = out.as_dict().at(Value("couplers")).as_dict();
  for (auto& [name, entry] : couplers) {
    const auto [q1, q2] = ends_of(name, entry, "fill_layout");
    const Value* e1 = qubits.find(Value(q1));
    const Value* e2 = qubits.find(Value(q2));
    // When both ends are missing, the first one is named.
    if (e1 == nullptr || e2 == nullptr) throw base::KeyError(base::repr_text(e1 == nullptr ? q1 : q2));
    const Place a = place_of(Value(q1), *e1, "fill_layout"), b = place_of(Value(q2), *e2, "fill_layout");
    // Example: ends at [0, 0, 0] and [2, 4, 1] give the coupler [1, 2, 0.5].
    entry.as_dict().set(Value("pos"), triple({(a.x + b.x) / 2, (a.y + b.y) / 2, (a.z + b.z) / 2}));
  }
  return out;
}

void draw(const Value& filled, const Value& style, plt::Axes& ax, const std::optional<std::array<double, 3>>& camera,
          plt::Origin origin) {
  // Style and camera are checked first. filled_section only requires both sections, so entry
  // errors come later from place_of, ends_of and the place lambda.
  if (!style.is_dict()) throw base::TypeError("draw: the style must be a mapping, not " + style.type_name());
  if (camera)
    for (double v : *camera)
      if (!std::isfinite(v)) throw base::ValueError("draw: the camera's place must be finite");
  const Projection proj{camera};
  const base::Dict& qubits = filled_section(filled, "qubits");
  const base::Dict& couplers = filled_section(filled, "couplers");

  // Every shape is worked out (and every error found) before anything is drawn.
  std::vector<Shape> shapes;
  shapes.reserve(qubits.size() + couplers.size());
  auto place = [&](const Value& q) {
    const Value* entry = qubits.find(q);
    if (entry == nullptr) throw base::KeyError(q.repr());
    return place_of(q, *entry, "draw");
  };
  for (const auto& [name, entry] : couplers) {
    const auto [q1, q2] = ends_of(name, entry, "draw");
    const Place a = place(Value(q1)), b = place(Value(q2));
    // A bar lies at the mean height of its ends, the same height fill_layout gives the coupler's
    // own pos, and its width scales by that height's factor.
    const double depth = (a.z + b.z) / 2;
    Shape s{depth, 0, shapes.size(), look_of(name, style, false), proj.project(a, Value(q1)), proj.project(b, Value(q2)),
            0};
    s.size = s.look.size * proj.scale(depth, name);
    shapes.push_back(std::move(s));
  }
  for (const auto& [name, entry] : qubits) {
    const Place p = place_of(name, entry, "draw");
    const plt::Point c = proj.project(p, name);
    Shape s{p.z, 1, shapes.size(), look_of(name, style, true), c, c, 0};
    s.size = s.look.size * proj.scale(p.z, name);
    shapes.push_back(std::move(s));
  }
  // stable_sort keeps insertion order among equal keys, which is couplers before qubits and each
  // in layout order. Example: a qubit at z 0 is drawn before, and so under, a coupler at z 1.
  std::stable_sort(shapes.begin(), shapes.end(), [](const Shape& x, const Shape& y) {
    return x.depth != y.depth ? x.depth < y.depth : x.layer < y.layer;
  });

  // All shapes are drawn before any text, so every text lies over every shape whatever its depth.
  for (const Shape& s : shapes) {
    if (s.layer == 0) {
      ax.add_polygon(bar(s), {.face = s.look.color});
    } else {
      ax.add_circle(s.a.x, s.a.y, s.size, {.face = s.look.color});
    }
  }
  for (const Shape& s : shapes) {
    if (s.look.text.empty()) continue;
    // For a disc both points are the centre, so the text sits on the centre; for a bar it sits at
    // the bar's middle.
    const plt::Point at{(s.a.x + s.b.x) / 2, (s.a.y + s.b.y) / 2};
    ax.text(at.x, at.y, s.look.text,
            {.ha = plt::HAlign::Center, .va = plt::VAlign::Center, .color = s.look.text_color, .size = s.look.font,
             .rotation = s.layer == 0 ? bar_angle(s, origin) : 0.0});
  }
  ax.set_aspect(plt::Aspect::Equal);
  ax.set_axis_on(false);
  // The current limits are read back and set explicitly, with y in ascending order for Lower and
  // descending order for Upper, so the smallest y ends at the top.
  const plt::Limits y = ax.ylim();
  const plt::Limits x = ax.xlim();
  ax.set_xlim(x.lo, x.hi);
  if (origin == plt::Origin::Upper) {
    ax.set_ylim(std::max(y.lo, y.hi), std::min(y.lo, y.hi));
  } else {
    ax.set_ylim(std::min(y.lo, y.hi), std::max(y.lo, y.hi));
  }
}

}  // namespace platform::vedez
