// mixing and the I/Q parts relative to a local oscillator: identities of the
// complex envelope, checked by sampling.
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <vector>

#include "base/errors.hpp"
#include "platform/waveforms/waveform.hpp"

namespace wf = platform::waveforms;
using base::Value;

TEST(Mixing, FirstFormIsTheDragScaledEnvelopeOnTheCarrier) {
  const wf::Wave env = Value(0.4) * wf::gaussian(2e-08, 1e-08);
  const double phase = 0.7, f = 3e6, s = 0.25;
  const auto [I, Q] = wf::mixing(env, phase, f, s);
  const wf::Wave d = wf::diff(env);
  for (double t = -1.6e-08; t < 1.6e-08; t += 1.1e-09) {
    const std::complex<double> z =
        std::complex<double>(env(t), s * d(t)) * std::polar(1.0, 2 * wf::pi * f * t + phase);
    EXPECT_NEAR(I(t), z.real(), 1e-12) << t;
    EXPECT_NEAR(Q(t), z.imag(), 1e-12) << t;
  }
  // Without frequency, phase and scaling, I is the envelope and Q nothing.
  const auto [I0, Q0] = wf::mixing(env);
  EXPECT_EQ(I0.repr(), env.repr());
  EXPECT_EQ(Q0.repr(), "zero()");
}

TEST(Mixing, SecondFormMixesAPairUpToTheCarrier) {
  const wf::Wave i = wf::cosPulse(2e-08) >> Value(1e-08);
  const wf::Wave q = Value(0.3) * wf::gaussian(2e-08) >> Value(1e-08);
  const auto [re, im] = wf::mixing(i, q, 5e7);
  for (double t = 0; t < 2e-08; t += 9e-10) {
    const std::complex<double> z = std::complex<double>(i(t), q(t)) * std::polar(1.0, 2 * wf::pi * 5e7 * t);
    EXPECT_NEAR(re(t), z.real(), 1e-12);
    EXPECT_NEAR(im(t), z.imag(), 1e-12);
  }
}

TEST(Mixing, IqRelativeToTheOscillatorRebuildsTheChannel) {
  const double lo = 4.67e9;
  const auto [dI, dQ] = wf::mixing(Value(0.25) * wf::coshPulse(3e-08), 0.2, 2e6, 0.1);
  const wf::Wave gauss_drive = wf::mixing(dI >> Value(1.5e-06), dQ >> Value(1.5e-06), 4.52e9).first;
  const wf::Wave waves[] = {
      Value(0.25) * wf::drag(4.5203e9, 3e-08, 0.0, 0, Value(), 0.3, 1e-06),
      Value(0.25) * wf::drag(4.5203e9, 3e-08, 1e-08, 1e6, -2e8, -1.0, 1.2e-06) >> Value(3e-08),
      gauss_drive,
      (Value(0.1) * wf::step(5e-09) >> Value(1e-06)) * wf::cos(2 * wf::pi * 5.249e9),
      wf::square(1e-06) >> Value(1.5e-06),  // baseband
      wf::diff(wf::cosPulse(2e-08) * wf::sin(2 * wf::pi * 4.6e9)) >> Value(1e-06),
  };
  for (const auto& w : waves) {
    SCOPED_TRACE(w.repr());
    const auto [I, Q] = wf::iq_relative(w, lo);
    double peak = 0;
    for (double t = 9.9e-07; t < 2.6e-06; t += 1.37e-10) peak = std::max(peak, std::abs(w(t)));
    for (double t = 9.9e-07; t < 2.6e-06; t += 1.37e-10) {
      const double rebuilt = I(t) * std::cos(2 * wf::pi * lo * t) - Q(t) * std::sin(2 * wf::pi * lo * t);
      ASSERT_NEAR(rebuilt, w(t), 1e-9 * std::max(peak, 1.0)) << t;
    }
  }
  // The drive pulse's I/Q stay a compact drag at the difference frequency.
  const auto [I, Q] = wf::iq_relative(waves[0], lo);
  EXPECT_EQ(I.repr(), "0.25*drag(-149700000.0, 3e-08, 0.0, 0, None, 0.3, 1e-06)");
  EXPECT_EQ(Q.repr(), "0.25*drag(-149700000.0, 3e-08, 0.0, 0, None, -1.2707963267948965, 1e-06)");
}

// add_iq_relative puts into the stacks exactly what adding iq_relative's
// parts puts there: the same terms in the same order, for stacks of terms
// with equal starts, windowed stacks, plain waveforms and sums, into empty
// stacks and ones that hold terms of the same starts, with one stack taking
// both parts or only one part taken.
TEST(Mixing, AddIqRelativeAddsWhatAddingTheParts) {
  const double lo = 4.6e9;
  const wf::Wave a = Value(0.2) * wf::drag(4.5e9, 3e-08, 0.0, 0, Value(), 0.0, 1e-06);
  const wf::Wave b = (Value(0.1) * wf::step(5e-09) >> Value(1e-06)) * wf::cos(2 * wf::pi * 5.2e9);
  const wf::Wave c = Value(0.3) * wf::drag(4.5e9, 3e-08, 0.0, 0, Value(), 0.5, 5e-07);
  auto stack_of = [](std::initializer_list<wf::Wave> terms) {
    wf::Wave s = wf::stack();
    for (const auto& t : terms) s->add(t);
    return s;
  };
  wf::Wave windowed = stack_of({a, b, c});
  windowed->set_stop(1.2e-06);
  const wf::Wave sources[] = {stack_of({a, b, c, a}), stack_of({}), windowed, a, a + b + c};
  for (const auto& w : sources) {
    for (int form = 0; form < 4; ++form) {  // fresh stacks, stacks holding terms, one stack for both, I only
      SCOPED_TRACE(w.repr() + " form " + std::to_string(form));
      auto fresh = [&] { return form == 1 ? stack_of({b, a}) : wf::stack(); };
      wf::Wave ti = fresh(), tq = fresh(), ri = fresh(), rq = fresh();
      wf::Waveform* i = ti.operator->();
      wf::Waveform* q = form == 2 ? i : form == 3 ? nullptr : tq.operator->();
      wf::add_iq_relative(w, lo, i, q);
      const auto [I, Q] = wf::iq_relative(w, lo);
      ri->add(I);
      if (form == 2) ri->add(Q);
      if (form != 2 && form != 3) rq->add(Q);
      EXPECT_EQ(ti.repr(), ri.repr());
      EXPECT_EQ(ti->size(), ri->size());
      EXPECT_EQ(tq.repr(), rq.repr());
    }
  }
  // A bad oscillator frequency fails as iq_relative does, and nothing is added.
  wf::Wave ti = wf::stack();
  try {
    wf::add_iq_relative(stack_of({a, b}), std::nan(""), ti.operator->(), nullptr);
    ADD_FAILURE() << "no error";
  } catch (const base::ValueError& e) {
    EXPECT_EQ(e.message(), "iq_relative() lo_freq must be finite");
  }
  EXPECT_EQ(ti->size(), 0u);
}

TEST(Mixing, SharedFactorScopeKeepsEveryValue) {
  // The I and Q parts of pulses on a carrier share their envelopes: in a
  // scope, the second part takes the envelope's kept values. Every value is
  // the one an evaluation without the scope gives, also for times that
  // differ in one chunk only, for derivatives, and in a nested scope.
  const wf::Wave pulse = (Value(0.3) * wf::coshPulse(3e-08, 1e-08, 1)) >> Value(2e-08);
  const wf::Wave carrier = wf::cos(Value(2 * wf::pi * 1.5e8), Value(0.4));
  const auto [I, Q] = wf::iq_relative(pulse * carrier, 1e8);
  const wf::Wave dI = wf::diff(I), dQ = wf::diff(Q);
  std::vector<double> t(700), moved;
  for (std::size_t k = 0; k < t.size(); ++k) t[k] = static_cast<double>(k) * 7.3e-11;
  moved = t;
  moved[300] = std::nextafter(moved[300], 1.0);
  const auto values = [&](const wf::Wave& w, const std::vector<double>& at) {
    std::vector<double> out(at.size());
    w->eval(at, out);
    return out;
  };
  const std::vector<const wf::Wave*> waves{&I, &Q, &dI, &dQ};
  std::vector<std::vector<double>> plain;
  for (const wf::Wave* w : waves) {
    plain.push_back(values(*w, t));
    plain.push_back(values(*w, moved));
  }
  const wf::SharedFactorScope scope;
  for (int round = 0; round < 2; ++round) {
    const wf::SharedFactorScope nested;
    std::size_t k = 0;
    for (const wf::Wave* w : waves) {
      EXPECT_EQ(values(*w, t), plain[k++]) << round;
      EXPECT_EQ(values(*w, moved), plain[k++]) << round;
    }
  }
}

// The highest frequency of a waveform's carriers, which an instrument
// compares with its clock: an envelope has none, a product adds its
// factors', a sum (or a stack) takes its terms' most, and the I and Q parts
// relative to an LO carry the tone's offset from it.
TEST(Mixing, TheCarrierFrequencyIsTheTonesHighestAndItsOffsetFromTheLo) {
  const double lo = 4.6e9;
  const wf::Wave envelope = Value(0.2) * wf::cosPulse(3e-08, 1e-07);
  const wf::Wave tone = (envelope >> Value(1e-06)) * wf::cos(2 * wf::pi * 5.2e9);
  const wf::Wave drag = Value(0.3) * wf::drag(4.5e9, 3e-08, 0.0, 2e6, Value(), 0.5, 5e-07);
  wf::Wave stack = wf::stack();
  stack->add(drag);
  stack->add(tone);
  struct Case {
    const char* what;
    wf::Wave wave;
    double frequency;
  };
  const Case cases[] = {
      {"an envelope", envelope, 0.0},
      {"nothing", wf::zero(), 0.0},
      {"a tone, shifted and clipped", wf::clip(tone << Value(3e-07), Value(0.0), Value(2e-06)), 5.2e9},
      {"a negative frequency", wf::sin(-2 * wf::pi * 1e8) * envelope, 1e8},
      {"a DRAG pulse with its detuning", drag, 4.502e9},
      {"a tone on a tone", wf::cos(2 * wf::pi * 1e8) * wf::cos(2 * wf::pi * 3e8), 4e8},
      {"a sum", (wf::cos(2 * wf::pi * 1e8) * envelope) + (wf::cos(2 * wf::pi * 3e8) * envelope), 3e8},
      {"a stack", stack, 5.2e9},
      {"a derivative", wf::diff(tone), 5.2e9},
      {"I of the tone", wf::iq_relative(tone, lo).first, 6e8},
      {"Q of the DRAG pulse", wf::iq_relative(drag, lo).second, 9.8e7},
      {"I of the stack", wf::iq_relative(stack, lo).first, 6e8},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_NEAR(c.wave->carrier_frequency(), c.frequency, 1e-6 * c.frequency);
  }
}
