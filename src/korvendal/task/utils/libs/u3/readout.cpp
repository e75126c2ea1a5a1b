// "Measure" and "Amplify": the readout pulse with its capture, and the
// amplifier pump.
#include <bit>
#include <cstdint>
#include <iterator>
#include <numbers>
#include <string_view>
#include <utility>

#include "base/errors.hpp"
#include "base/text.hpp"
#include "korvendal/task/utils/libs/u3/entries.hpp"
#include "korvendal/task/utils/libs/u3/settings.hpp"
#include "platform/razud/instrument_settings.hpp"
#include "platform/razud/setting_refusal.hpp"

namespace korvendal::u3 {

namespace {

constexpr double kPi = std::numbers::pi;

// The classical bit of a "Measure": none -> the next free index, an integer
// n -> ("result", n), a text -> the compiler's reading of it.
Value normalise_cbit(const Ctx& ctx, const Value& cbit) {
  Value bit = cbit;
  if (bit.is_none()) bit = Value(ctx.measures.empty() ? std::int64_t{0} : ctx.measures.max_key() + 1);
  if (bit.is_int()) return base::tuple({Value("result"), bit});
  if (bit.is_text()) return vz::extract_variable_and_index_if_match(bit.as_text());
  return bit;
}

bool suppressed(const Value& bit) {
  if (!bit.is_sequence() || bit.items().size() < 2) return false;
  if (!(bit.items()[0] == Value("result"))) return false;
  const Value& i = bit.items()[1];
  return i.is_real_like() && i.to_real() < 0;
}

// The default integration weight of a readout of `duration`:
// "square(<duration>) >> <duration/2>". Readouts mostly share one duration,
// so the text of the last one is kept.
Value default_weight(const Value& duration) {
  const auto make = [&] {
    return Value("square(" + base::str(duration) + ") >> " + base::str(base::numeric::truediv(duration, Value(2))));
  };
  const bool real = duration.is_real();
  if (!real && !duration.is_int()) return make();
  thread_local bool known = false;
  thread_local bool known_real = false;
  thread_local std::uint64_t known_bits = 0;
  thread_local Value known_text;
  const std::uint64_t bits = real ? std::bit_cast<std::uint64_t>(duration.as_real())
                                  : static_cast<std::uint64_t>(duration.as_int());
  if (!known || known_real != real || known_bits != bits) {
    known_text = make();
    known = true;
    known_real = real;
    known_bits = bits;
  }
  return known_text;
}

}  // namespace

void measure(Ctx& ctx, const Qubits& qubits, Args args) {
  const std::string& qubit = one_qubit(qubits, "Measure");
  const Value cbit = normalise_cbit(ctx, args[0]);
  // (references into the statement's parameters, which stay in force,
  // each checked as its row says)
  const Settings set(ctx);
  const Value& amp = set["amp"];
  const Value& duration = set["duration"];
  const Value& frequency = set["frequency"];
  const Value& bias = set["bias"];
  const Value& signal = set["signal"];
  const Value* ring_up = set.find("ring_up_amp");
  const Value& ring_up_amp = ring_up ? *ring_up : amp;
  const Value& ring_up_time = set["ring_up_time"];
  const Value& rsing_edge_time = set["rsing_edge_time"];
  const Value& buffer = set["buffer"];
  const Value& edge_z = set["edge_z"];
  const Value& space = set["space"];

  Value w, weight;
  if (const Value* given = set.find("w")) {
    w = *given;
  } else if (const Value* given_weight = set.find("weight")) {
    weight = *given_weight;
  } else {
    weight = default_weight(duration);
  }

  const double t = ctx.time.at(qubit);
  const double s = t + real(space, ctx, "space") / 2 + real(buffer, ctx, "buffer") / 2;
  const wf::Wave S = wf::step(rsing_edge_time);
  const wf::Wave pulse = ring_up_amp * (S >> Value(s)) -
                         sub(ring_up_amp, amp) * (S >> Value(s + real(ring_up_time, ctx, "ring_up_time"))) -
                         amp * (S >> Value(s + real(duration, ctx, "duration")));
  const wf::Wave carrier = wf::cos(Value(2 * kPi * real(frequency, ctx, "frequency")));
  const wf::Wave wav = (pulse << Value(t)) * carrier;
  ctx.play("readoutLine.RF", qubit, pulse * carrier);

  if (!bias.is_none()) {
    const Value& held = ctx.bias("Z", qubit);
    const Value b = held.is_tuple() && !held.items().empty() ? held.items().front() : held;
    const Value width = add(duration, space);
    const wf::Wave bias_pulse =
        (sub(bias, b) * wf::square(width, edge_z)) >> base::numeric::truediv(add(width, buffer), Value(2));
    ctx.play("Z", qubit, bias_pulse >> Value(t));
  }

  base::Dict params = ctx.params.values(3);
  params.set_text("w", std::move(w));
  params.set_text("weight", std::move(weight));
  params.set_text("pulse", wav.to_value());
  if (!suppressed(cbit)) ctx.capture(vz::Capture(qubit, cbit, s, signal, std::move(params)));
  const double end = t + real(duration, ctx, "duration") + real(space, ctx, "space") + real(buffer, ctx, "buffer");
  ctx.set_time(qubit, end);
  ctx.set_phase(qubit, Value(0));
}

// Its "phase" adds to the angular frequency (rad/s) of its cosine, as the
// gate is defined, not to the carrier's phase: a phase of some radians
// shifts nothing.
void Amplify(Ctx& ctx, const Qubits& qubits, Args) {
  const std::string& element = one_qubit(qubits, "Amplify");
  const double t = ctx.time.at(element);
  const Settings set(ctx);
  const Value& amp = set["amp"];
  const Value& duration = set["duration"];
  const Value& phase = set["phase"];
  const Value& frequency = set["frequency"];
  const Value& buffer = set["buffer"];
  const wf::Wave envelope = (amp * wf::square(add(duration, buffer))) >> Value(t + real(duration, ctx, "duration") / 2);
  const double w = 2 * kPi * real(frequency, ctx, "frequency") + real(phase, ctx, "phase");
  ctx.play("RF", element, envelope * wf::cos(Value(w)));
}

void setBias(Ctx& ctx, const Qubits& given, Args args) {
  const Value& channel = args[0];
  if (!channel.is_text()) throw base::TypeError("setBias needs a channel key text, not " + base::repr(channel));
  Qubits swapped;
  const bool swap = channel.as_text().starts_with("coupler.") && given.size() == 2 && given[1] < given[0];
  if (swap) swapped = {given[1], given[0]};
  const Qubits& qubits = swap ? swapped : given;
  // (A bias that is no number would play as 0.0, or True as 1.0.)
  if (!platform::razud::setting_number(args[1])) {
    std::string text = platform::razud::setting_refusal("setBias on " + target_repr(given), "the bias",
                                                        "a finite number", "the flux bias the channel holds", args[1]);
    if (args[1].is_number()) throw base::ValueError(std::move(text));
    throw base::TypeError(std::move(text));
  }
  ctx.set_bias(channel.as_text(), qubits, args[1], args[2], args[3]);
  const double t = latest_time(ctx, qubits, "setBias");
  const Value end = add(Value(t), args[3]);
  for (const auto& q : qubits) ctx.set_time(q, end);
}

}  // namespace korvendal::u3
