// The two-qubit flux gates: one frame ("CZ"'s sequence) driven by a table of
// variants. Each variant says how long its pulses are, how it adds its
// buffer, in which order and under which test it plays, and how it shapes a
// pulse; the settings it reads, with their defaults, are its row of the gate
// library's settings (settings.hpp).
//
// Targets: the coupler ("coupler.Z", every qubit of the statement...), the
// qubits' flux channels ("Z", q1) and ("Z", q2); "!set_time" goes to every
// qubit of the statement, "!add_phase" to q1 and q2 only.
//
// The "phi" of CZ_aw (beside 2 pi delta) and of CZ_lm (beside 2 pi
// frequency) adds to the angular frequency (rad/s) of the pulse's cosine, as
// the gates are defined, not to its phase: a phase of some radians shifts
// nothing.
#include <numbers>
#include <optional>
#include <span>

#include "base/errors.hpp"
#include "base/text.hpp"
#include "korvendal/task/utils/libs/u3/entries.hpp"
#include "korvendal/task/utils/libs/u3/settings.hpp"

namespace korvendal::u3 {

namespace {

constexpr double kPi = std::numbers::pi;

enum class Length { WidthPlusPlateau, DurationKey, Width };
// How the buffer enters: the frame's ((t0 + b) + b) + d, none (t0 + d), or
// the square family's ((t0 + b) + d) + b.
enum class Buffer { Frame, None, AfterDuration };
enum class Order { CouplerFirst, QubitsFirst, CouplerOnly };
enum class Shape { Cosh, CoshModulated, CoshOnBase, Square, Cos, SinArch, CoshSine };

struct Variant {
  const char* gate;
  Length length;
  Buffer buffer;
  Order order;
  bool tested;  // played only when amp != 0 and duration > 0
  Shape shape;
  bool targets_first;  // every target formed before the first play
};

const Value kZero(0);

const std::vector<Variant>& variants() {
  static const std::vector<Variant> table = {
      {"CZ", Length::WidthPlusPlateau, Buffer::Frame, Order::CouplerFirst, true, Shape::Cosh, true},
      {"CZ_aw", Length::WidthPlusPlateau, Buffer::Frame, Order::CouplerFirst, true, Shape::CoshModulated, true},
      {"CZ_cosh", Length::WidthPlusPlateau, Buffer::None, Order::CouplerFirst, true, Shape::CoshOnBase, true},
      {"CZ_std", Length::DurationKey, Buffer::AfterDuration, Order::QubitsFirst, false, Shape::Square, false},
      {"CZ_cos", Length::WidthPlusPlateau, Buffer::AfterDuration, Order::CouplerOnly, false, Shape::Cos, false},
      {"CZ_sin", Length::Width, Buffer::AfterDuration, Order::CouplerOnly, false, Shape::SinArch, false},
      {"iSWAP", Length::DurationKey, Buffer::AfterDuration, Order::QubitsFirst, false, Shape::Square, false},
      {"CZ_lm", Length::WidthPlusPlateau, Buffer::Frame, Order::CouplerFirst, true, Shape::CoshSine, true},
  };
  return table;
}

// Where one pulse of the gate goes: the channel key and the elements that
// follow it in the target.
struct Where {
  std::string_view channel;
  std::span<const std::string> elements;

  bool coupler() const { return channel == "coupler.Z"; }
  // Whether an item of the target is the text "coupler.Z".
  bool names_coupler() const {
    if (coupler()) return true;
    for (const auto& e : elements)
      if (e == "coupler.Z") return true;
    return false;
  }
};

// amp*coshPulse(width, plateau=, eps=) >> duration/2.
wf::Wave cosh_pulse(const Value& amp, const Settings& p, const Value& duration) {
  return (amp * wf::coshPulse(p["width"], p["plateau"], p["eps"])) >> base::numeric::truediv(duration, Value(2));
}

// The pulse of one target, before it is moved to the gate's start.
wf::Wave shaped(const Variant& v, const Ctx& ctx, const Settings& p, const Value& amp, const Where& target,
                const Value& duration) {
  const Value half = base::numeric::truediv(duration, Value(2));
  switch (v.shape) {
    case Shape::Cosh:
      return cosh_pulse(amp, p, duration);
    case Shape::CoshModulated: {
      wf::Wave pulse = cosh_pulse(amp, p, duration);
      if (target.coupler() && !is_zero(p["delta"]))
        pulse = pulse * wf::cos(Value(2 * kPi * real(p["delta"], ctx, "delta") + real(p["phi"], ctx, "phi")));
      return pulse;
    }
    case Shape::CoshOnBase:
      return cosh_pulse(amp, p, duration) + ((p["ampb"] * wf::square(duration, kZero)) >> half);
    case Shape::Square:
      return (amp * wf::square(duration, p["edge"])) >> half;
    case Shape::Cos: {
      const Value length = add(p["width"], p["plateau"]);
      return amp * (wf::cosPulse(p["width"], p["plateau"]) >> base::numeric::truediv(length, Value(2)));
    }
    case Shape::SinArch: {
      const Value w = divide(Value(2 * kPi), p["width"], ctx, "width");
      const Value arch_w = base::numeric::truediv(w, Value(2));
      const Value r = p["r"];
      const wf::Wave a = mul(r, amp) * ((wf::cos(arch_w) * wf::square(p["width"])) >> half);
      const wf::Wave b = mul(sub(Value(1), r), amp) * (wf::square(p["width"], p["edge"]) >> half);
      return a + b;
    }
    case Shape::CoshSine: {
      wf::Wave pulse = cosh_pulse(amp, p, duration);
      if (target.names_coupler()) {
        const Value w(2 * kPi * real(p["frequency"], ctx, "frequency") + real(p["phi"], ctx, "phi"));
        pulse = pulse + (divide(p["amplm"], amp, ctx, "ampc") * pulse) * wf::sin(w);
      }
      return pulse;
    }
  }
  return wf::zero();
}

void run(const Variant& v, Ctx& ctx, const Qubits& qubits) {
  const double t0 = latest_time(ctx, qubits, v.gate);
  const Settings p(ctx);
  Value duration;
  switch (v.length) {
    case Length::WidthPlusPlateau: duration = add(p["width"], p["plateau"]); break;
    case Length::DurationKey: duration = p["duration"]; break;
    case Length::Width: duration = p["width"]; break;
  }
  const double d = real(duration, ctx, "duration");
  const double b = v.buffer == Buffer::None ? 0.0 : real(p["buffer"], ctx, "buffer");
  double t = v.buffer == Buffer::None ? t0 : t0 + b;

  struct Play {
    const char* amp_key;
    std::size_t qubit;  // index of the qubit, or npos for the coupler
  };
  constexpr std::size_t kCoupler = static_cast<std::size_t>(-1);
  static constexpr Play kCouplerFirst[] = {{"ampc", kCoupler}, {"amp1", 0}, {"amp2", 1}};
  static constexpr Play kQubitsFirst[] = {{"amp1", 0}, {"amp2", 1}, {"ampc", kCoupler}};
  std::span<const Play> plays;
  switch (v.order) {
    case Order::CouplerFirst: plays = kCouplerFirst; break;
    case Order::QubitsFirst: plays = kQubitsFirst; break;
    case Order::CouplerOnly: plays = std::span<const Play>(kCouplerFirst, 1); break;
  }
  // The coupler target names every qubit of the statement; a qubit's own
  // flux channel needs that qubit (IndexError otherwise, for every target at
  // once where the variant forms them all first).
  auto where = [&](const Play& play) {
    if (play.qubit == kCoupler) return Where{"coupler.Z", qubits};
    return Where{"Z", std::span<const std::string>(&qubit_at(qubits, play.qubit, v.gate), 1)};
  };
  if (v.targets_first)
    for (const auto& play : plays) where(play);

  for (const auto& play : plays) {
    const Value& amp = p[play.amp_key];
    const Where target = where(play);
    if (v.shape == Shape::CoshSine) {
      if (!is_zero(amp) && d > 0) {
        ctx.play(target.channel, target.elements, shaped(v, ctx, p, amp, target, duration) >> Value(t));
      } else if (is_zero(amp) && !is_zero(p["amplm"]) && d > 0 && target.names_coupler()) {
        const Value w(2 * kPi * real(p["frequency"], ctx, "frequency") + real(p["phi"], ctx, "phi"));
        const wf::Wave pulse = ((p["amplm"] * wf::sin(w)) * wf::coshPulse(p["width"], p["plateau"], p["eps"])) >>
                               base::numeric::truediv(duration, Value(2));
        ctx.play(target.channel, target.elements, pulse >> Value(t));
      }
      continue;
    }
    if (v.tested && (is_zero(amp) || !(d > 0))) continue;
    ctx.play(target.channel, target.elements, shaped(v, ctx, p, amp, target, duration) >> Value(t));
  }

  double end = 0.0;
  switch (v.buffer) {
    case Buffer::Frame: end = (t + b) + d; break;
    case Buffer::None: end = t + d; break;
    case Buffer::AfterDuration: end = (t + d) + b; break;
  }
  for (const auto& q : qubits) ctx.set_time(q, end);
  ctx.add_phase(qubit_at(qubits, 0, v.gate), p["phi1"]);
  ctx.add_phase(qubit_at(qubits, 1, v.gate), p["phi2"]);
}

const Variant& variant(std::string_view gate) {
  for (const auto& v : variants())
    if (gate == v.gate) return v;
  throw base::KeyError(base::repr_text(gate));
}

}  // namespace

void register_flux_gates(platform::vuzave::Library& lib, std::string_view gate) {
  const Variant* v = &variant(gate);
  lib.opaque(std::string(gate), [v](Ctx& ctx, const Qubits& qubits, Args) { run(*v, ctx, qubits); });
}

}  // namespace korvendal::u3
