// The reset opaques "Reset", "Reset_qc" and "Reset_lm".
#include <numbers>

#include "base/errors.hpp"
#include "base/text.hpp"
#include "korvendal/task/utils/libs/u3/entries.hpp"
#include "korvendal/task/utils/libs/u3/settings.hpp"

namespace korvendal::u3 {

namespace {

// The envelope functions take the same three arguments so that one table can hold them; each
// passes on only what its shape uses.
constexpr double kPi = std::numbers::pi;

// An envelope of the shape table: the shape's function of (width, plateau,
// eps); "square" ignores plateau and eps.
using Envelope = wf::Wave (*)(const Value& width, const Value& plateau, const Value& eps);

struct ShapeRow {
  const char* name;
  Envelope make;
};

wf::Wave cos_envelope(const Value& w, const Value& p, const Value&) { return wf::cosPulse(w, p); }
wf::Wave cosh_envelope(const Value& w, const Value& p, const Value& e) { return wf::coshPulse(w, p, e); }
wf::Wave gauss_envelope(const Value& w, const Value& p, const Value&) { return wf::gaussian(w, p); }
wf::Wave square_envelope(const Value& w, const Value&, const Value&) { return wf::square(w); }

// The six envelope names come first and "square" comes last, because envelope_of reads only the
// first six rows for "Reset". Moving "square" up would let "Reset" accept it.
constexpr ShapeRow kShapes[] = {
    {"CosPulse", cos_envelope}, {"CoshPulse", cosh_envelope}, {"Gaussian", gauss_envelope},
    {"cosPulse", cos_envelope}, {"coshPulse", cosh_envelope}, {"gaussian", gauss_envelope},
    {"square", square_envelope},
};

// The envelope function of `shape`; KeyError naming the shape, the gate and
// the qubit when the gate's table (six names, or seven with "square") lacks it.
Envelope envelope_of(const Value& shape, bool with_square, const std::string& gate, const std::string& qubit) {
  // "Reset" passes false, so "square" is not among its rows and a "square" shape falls through to
  // the KeyError. "Reset_lm" passes true and gets all seven rows.
  const std::size_t rows = with_square ? 7 : 6;
  // Names must match exactly, case included: "Cospulse" is refused. A shape that is not text skips
  // the loop and is refused too.
  if (shape.is_text())
    for (std::size_t k = 0; k < rows; ++k)
      if (shape.as_text() == kShapes[k].name) return kShapes[k].make;
  std::string names;
  for (std::size_t k = 0; k < rows; ++k) names += std::string(k ? ", " : "") + base::repr_text(kShapes[k].name);
  throw base::KeyError("shape " + base::repr(shape) + " of gate " + base::repr_text(gate) + " on " +
                       base::repr_text(qubit) + " is not one of " + names);
}

// Accepts any non-empty list and uses its first qubit, so a "Reset" on two qubits acts on the
// first one only.
const std::string& first_qubit(const Qubits& qubits, std::string_view gate) {
  if (qubits.empty()) throw base::IndexError(std::string(gate) + " needs a qubit, not ()");
  return qubits.front();
}

// The bias now set on a qubit's flux channel (the first item of a tuple).
Value present_bias(Ctx& ctx, const std::string& q) {
  // An empty tuple is returned as it is, since only a non-empty tuple yields its first item.
  const Value& held = ctx.bias("Z", q);
  return held.is_tuple() && !held.items().empty() ? held.items().front() : held;
}

}  // namespace

// Three steps run on the same qubit clock: a flux drive, then an optional "R12" drive, then the
// flux drive again. Each step advances the qubit's time before the next one reads it.
void Reset(Ctx& ctx, const Qubits& qubits, Args) {
  const std::string& q = first_qubit(qubits, "Reset");
  const Settings set(ctx);
  const Value& amp_f0_g1 = set["amp_fg"];
  const Value& freq_f0_g1 = set["frequency_fg"];
  const Value& duration = set["duration_fg"];
  // (The drive of its second step is qubit q's "R12" gate, its settings
  // checked as that gate's.)
  const GateSettings& drive = *settings_of("R12");
  // Reads "R12" straight from the tree under a key such as "gate.R12.Q0.params.width", not through
  // Settings, so none of R12's defaults apply and an absent setting stays None. A present value is
  // checked against the kind that the R12 row gives that name.
  auto r12 = [&](const char* name) {
    const std::string key = "gate.R12." + q + ".params." + name;
    Value v = ctx.cfg.query(key);
    if (!v.is_none())
      for (const Setting& s : drive.settings)
        if (s.key == name) check_setting(s.kind, v, ctx, key);
    return v;
  };
  const Value f12 = r12("frequency"), shape = r12("shape"), width = r12("width"), plateau = r12("plateau"),
              eps = r12("eps"), amp = r12("amp"), alpha = r12("alpha"), delta = r12("delta"), beta = r12("beta"),
              buffer = r12("buffer");
  const double t0 = ctx.time.at(q);

  // The width of 5e-08 plus a plateau of duration minus 5e-08 spans the whole duration. Shifting
  // by duration/2 makes the drive start at 0: with duration 2e-07, it covers 0 to 2e-07 before the
  // shift to t0.
  auto flux_drive = [&] {
    const wf::Wave envelope = amp_f0_g1 * wf::coshPulse(Value(5e-08), sub(duration, Value(5e-08)), Value(1.0));
    return (envelope * wf::cos(Value(2 * kPi * real(freq_f0_g1, ctx, "frequency_fg")))) >>
           base::numeric::truediv(duration, Value(2));
  };
  ctx.play("Z", q, flux_drive() >> Value(t0));
  // After the drive the qubit waits a further 1 µs before the next step.
  ctx.add_time(q, duration);
  ctx.add_time(q, Value(1e-06));

  // The shape is looked up before the width check, so an unknown shape is refused even when no
  // "R12" drive is played.
  const Envelope make = envelope_of(shape, false, "Reset", q);
  const wf::Wave pulse = make(width, plateau, eps);
  // With neither width nor plateau positive, the second step is skipped and the second flux drive
  // follows the first one's 1 µs gap.
  if (real(width, ctx, "width") > 0 || real(plateau, ctx, "plateau") > 0) {
    const Value scaling = divide(beta, alpha, ctx, "alpha");
    const auto [I, Q] = wf::mixing(mul(amp, alpha) * pulse, Value(0), delta, scaling);
    const Value length = add(add(width, plateau), buffer);
    // The pulse is centred half of width+plateau+buffer after the current time, so the buffer is
    // split evenly before and after it.
    const double t = real(length, ctx, "buffer") / 2 + ctx.time.at(q);
    const wf::Wave wav = wf::mixing(I >> Value(t), Q >> Value(t), f12).first;
    ctx.play("RF", q, wav);
    ctx.add_time(q, length);
    ctx.add_time(q, Value(2e-07));
  }
  // t2 is read after all the waits so far, so the second flux drive starts after whichever step
  // ran last.
  const double t2 = ctx.time.at(q);
  ctx.play("Z", q, flux_drive() >> Value(t2));
  ctx.add_time(q, duration);
  ctx.add_time(q, Value(1e-06));
}

void Reset_qc(Ctx& ctx, const Qubits& qubits, Args) {
  const std::string& q = one_qubit(qubits, "Reset_qc");
  const Settings set(ctx);
  const Value& duration = set["duration"];
  const Value& bias = set["bias"];
  const Value& buffer = set["buffer"];
  const Value& edge_z = set["edge_z"];
  const Value& net_zero = set["net_zero"];
  // The buffer is counted ahead of the pulse. A None bias returns here without playing anything or
  // advancing the qubit's time.
  const double t = ctx.time.at(q) + real(buffer, ctx, "buffer");
  if (bias.is_none()) return;
  // The pulse height is relative to the bias the flux channel already holds: going from 0.1 to 0.3
  // plays 0.2.
  const Value a = sub(bias, present_bias(ctx, q));
  // Each square sits in a slot of duration+edge_z and is shifted by half of it, so it starts at
  // the slot's start.
  const Value slot = add(duration, edge_z);
  const Value h = base::numeric::truediv(slot, Value(2));
  // With net_zero, a negative lobe is followed by a positive lobe one slot later, so the two areas
  // cancel. With duration 100 ns, edge_z 10 ns and buffer 5 ns, time advances 200+10+20 = 230 ns.
  if (net_zero.truthy()) {
    const wf::Wave left = (neg(a) * wf::square(duration, edge_z)) >> h;
    const wf::Wave right = (a * wf::square(duration, edge_z)) >> h;
    const wf::Wave pulse = left + (right >> slot);
    ctx.play("Z", q, pulse >> Value(t));
    ctx.add_time(q, add(add(mul(Value(2), duration), mul(buffer, Value(2))), mul(Value(2), edge_z)));
  } else {
    const wf::Wave pulse = (a * wf::square(duration, edge_z)) >> h;
    ctx.play("Z", q, pulse >> Value(t));
    // Time advances by the buffer before and after the pulse: with the numbers above, 100+10+10 =
    // 120 ns.
    ctx.add_time(q, add(add(duration, mul(buffer, Value(2))), edge_z));
  }
}

// Its "phi" adds to the angular frequency (rad/s) of its cosine, as the gate
// is defined, not to the carrier's phase: a phase of some radians shifts
// nothing.
void Reset_lm(Ctx& ctx, const Qubits& qubits, Args) {
  const std::string& q = one_qubit(qubits, "Reset_lm");
  const Settings set(ctx);
  const Value& width = set["width"];
  const Value& shape = set["shape"];
  const Value& plateau = set["plateau"];
  const Value& eps = set["eps"];
  const Value& amp = set["amp"];
  const Value& freq = set["frequency"];
  const Value& buffer = set["buffer"];
  const Value& space = set["space"];
  const Value& bias = set["bias"];
  const Value& edge = set["edge"];
  const Value& phi = set["phi"];
  const double T = ctx.time.at(q);

  // "Reset_lm" also accepts "square", whose envelope ignores the plateau and eps.
  const Envelope make = envelope_of(shape, true, "Reset_lm", q);
  const bool square = shape.is_text() && shape.as_text() == "square";
  const wf::Wave pulse = make(width, plateau, eps);
  // The plateau adds to the length only for the shaped envelopes, matching what square_envelope
  // plays.
  const Value duration = square ? width : add(width, plateau);
  // A width of zero, the default, returns without playing or advancing time, although the shape
  // has already been checked.
  if (!(real(width, ctx, "width") > 0)) return;

  // The pulse is preceded by a lead of `space`, and its centre sits half its length after that
  // lead.
  const Value centre = add(base::numeric::truediv(duration, Value(2)), space);
  const double w = 2 * kPi * real(freq, ctx, "frequency") + real(phi, ctx, "phi");
  wf::Wave wav = ((amp * pulse) * wf::cos(Value(w))) >> centre;
  // The bias square spans the pulse plus `space` on each side, with the same centre, and is added
  // onto the same "Z" waveform.
  wav = wav + ((bias * wf::square(add(duration, mul(space, Value(2))), edge)) >> centre);
  const double at = (T + real(buffer, ctx, "buffer")) + real(edge, ctx, "edge") / 2;
  ctx.play("Z", q, wav >> Value(at));
  // With a square width of 100 ns, buffer 10, edge 4 and space 20, time advances 100+20+4+40 = 164
  // ns.
  ctx.add_time(q, add(add(add(duration, mul(buffer, Value(2))), edge), mul(Value(2), space)));
}

}  // namespace korvendal::u3
