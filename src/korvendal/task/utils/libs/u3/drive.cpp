// The drive pulses "R", "R12" and "R23": one calibrated DRAG-shaped pulse on
// the qubit's drive channel, then an advance of its time by the whole slot.
// A drive on "I" or "Q" alone (a quadrature of the pair that "RF" drives)
// is a ValueError naming the gate, its qubit and the channel.
#include <iterator>
#include <numbers>
#include <string_view>

#include "base/errors.hpp"
#include "base/text.hpp"
#include "korvendal/task/utils/libs/u3/entries.hpp"
#include "korvendal/task/utils/libs/u3/settings.hpp"
#include "korvendal/task/utils/libs/u3/u3.hpp"
#include "platform/razud/waveform_channels.hpp"

namespace korvendal::u3 {

namespace {

constexpr double kPi = std::numbers::pi;

bool in(const Value& shape, std::initializer_list<const char*> names) {
  if (!shape.is_text()) return false;
  for (const char* n : names)
    if (shape.as_text() == n) return true;
  return false;
}

}  // namespace

std::pair<Value, double> frequency_phase(const Ctx& ctx, const std::string& qubit, const Value& freq, const Value& phi,
                                         int level1, int level2) {
  const auto& ext = ctx.phases_ext.at(qubit);
  if (level1 < 0 || level1 > 3 || level2 < 0 || level2 > 3)
    throw base::IndexError("levels run from 0 to 3, not " + std::to_string(level1) + " and " + std::to_string(level2));
  double p = base::numeric::mod(real(phi, ctx, "phi") + ext[level1] - ext[level2], 2 * kPi);
  if ((level2 - level1) % 2 == 0) p -= kPi;
  if (p > kPi) p -= 2 * kPi;
  if (level2 == level1)
    throw base::ZeroDivisionError("gate " + base::repr_text(ctx.params.gate()) + " on " +
                                  target_repr(ctx.params.qubits()) + " divides by 'level2 - level1', which is 0");
  return {freq, p / (level2 - level1)};
}

wf::Wave DRAG(double t, const Value& shape, const Value& width, const Value& plateau, const Value& eps, const Value& amp,
              const Value& alpha, const Value& beta, const Value& delta, const Value& freq, double phase,
              const Ctx& ctx) {
  const Value scale = mul(amp, alpha);
  if (!detuning_on_own_carrier(shape)) {
    Value block_freq;
    if (!is_zero(beta)) {
      const Value ratio = divide(beta, alpha, ctx, "alpha");
      block_freq = Value(-1 / (2 * kPi) / real(ratio, ctx, "beta"));
    }
    const double start = t - real(width, ctx, "width") / 2 - real(plateau, ctx, "plateau") / 2;
    return scale * wf::drag(freq, width, plateau, delta, block_freq, Value(phase), Value(start));
  }
  wf::Wave pulse = in(shape, {"coshPulse", "CoshPulse"}) ? wf::coshPulse(width, plateau, eps) : wf::gaussian(width, plateau);
  const Value scaling = divide(beta, alpha, ctx, "alpha");
  const auto [I, Q] = wf::mixing(scale * pulse, Value(phase), delta, scaling);
  return wf::mixing(I >> Value(t), Q >> Value(t), freq).first;
}

bool detuning_on_own_carrier(const Value& shape) { return !in(shape, {"hanning", "cosPulse", "CosPulse"}); }

void R(Ctx& ctx, const Qubits& qubits, const Value& phi, int level1, int level2) {
  const std::string& qubit = one_qubit(qubits, ctx.params.gate());
  // (Each setting is checked whether the pulse plays or not: a calibration
  // that is no number is refused where it is met.)
  const Settings s(ctx);
  const auto [freq, phase] = frequency_phase(ctx, qubit, s["frequency"], phi, level1, level2);
  const Value& amp = s["amp"];
  const Value& width = s["width"];
  const Value& plateau = s["plateau"];
  const Value& buffer = s["buffer"];
  const Value& alpha = s["alpha"];
  const Value& beta = s["beta"];
  const Value& delta = s["delta"];
  const Value& eps = s["eps"];
  const Value duration = add(add(width, plateau), buffer);
  if (!is_zero(amp)) {
    const Value& shape = s["shape"];
    const Value& channel = s["channel"];
    const double t = real(duration, ctx, "duration") / 2 + ctx.time.at(qubit);
    // (A drive's real wave on one quadrature of the pair that "RF" drives
    // would sound at the LO plus its frequency, never at the qubit's:
    // platform/razud/waveform_channels.hpp.)
    if (channel.is_text() && !platform::razud::drive_plays_on(channel.as_text())) {
      throw base::ValueError("gate " + base::repr_text(ctx.params.gate()) + " on " + target_repr(ctx.params.qubits()) +
                             ": channel " + channel.repr() + " is one quadrature of the I/Q pair of " + qubit +
                             ", which 'RF' drives together: the drive's wave at " + freq.repr() +
                             " Hz sent to it alone would sound at the LO plus that frequency, never at the qubit's");
    }
    const wf::Wave wav = DRAG(t, shape, width, plateau, eps, amp, alpha, beta, delta, freq, phase, ctx);
    if (channel.is_text()) {
      ctx.play(channel.as_text(), qubit, wav);
    } else {
      ctx.emit(vz::Play{wav}, base::tuple({channel, Value(qubit)}));
    }
  }
  ctx.add_time(qubit, duration);
}

void _R(Ctx& ctx, const Qubits& qubits, Args args) { R(ctx, qubits, args[0], 0, 1); }
void _R12(Ctx& ctx, const Qubits& qubits, Args args) { R(ctx, qubits, args[0], 1, 2); }
void _R23(Ctx& ctx, const Qubits& qubits, Args args) { R(ctx, qubits, args[0], 2, 3); }

}  // namespace korvendal::u3
