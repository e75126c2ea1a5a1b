// What a DRAG scan shows after a rabi. The Rabi template leaves every
// scanned qubit's "R" gate with a cosh envelope, no detuning, no DRAG and a
// 30 ns buffer, while the amplitude stays the one calibrated for the chip's
// cosine envelope: the pulse then turns the qubit by more than pi/2, and
// the two pulse blocks of the DRAG scan (X X Y and Y Y X) part little or
// not at all as the coefficient changes. That is the physics of such a
// pulse, not a fault of the simulated chip: a three-level model of the
// chip file's truth (tests/support/oracle/transmon_drag.py) that plays the
// pulses as the gate library builds them shows the same populations, for
// the chip's own calibration, for rabi's settings and for rabi's settings
// with the amplitude calibrated again (where the blocks cross at about
// +1.7e-10 s on every demo qubit).
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "base/dotted.hpp"
#include "base/output.hpp"
#include "korvendal/task/razud/templates/catalog.hpp"
#include "korvendal/task/utils/arch/road/road.hpp"
#include "platform/razud/context.hpp"
#include "platform/razud/sim/compiled_backend.hpp"
#include "platform/razud/wire.hpp"
#include "support/numpy_oracle.hpp"

namespace road = korvendal::arch::road;
namespace sim = platform::razud::sim;
using base::Value;

namespace {

const std::vector<std::string> kQubits{"Q0", "Q1", "Q2", "Q3", "Q4", "Q5"};
const std::vector<double> kLambs{-3e-10, 0.0, 3e-10};

Value demo_chip() {
  std::ifstream in(std::string(KORVENDAL_SOURCE_DIR) + "/data/demo-chip.json", std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return platform::razud::wire::decode(text.str());
}

// The chip as a rabi of every qubit leaves it; with `amps`, each qubit's
// amplitude set as well.
Value after_rabi(Value tree, const std::vector<double>& amps = {}) {
  for (std::size_t i = 0; i < kQubits.size(); ++i) {
    const std::string at = "gate.R." + kQubits[i] + ".params.";
    base::dotted::set(tree.as_dict(), at + "shape", Value("coshPulse"));
    base::dotted::set(tree.as_dict(), at + "delta", Value(0));
    base::dotted::set(tree.as_dict(), at + "beta", Value(0));
    base::dotted::set(tree.as_dict(), at + "buffer", Value(3e-08));
    if (!amps.empty()) base::dotted::set(tree.as_dict(), at + "amp", Value(amps[i]));
  }
  return tree;
}

// The measured population difference P1(X X Y) - P1(Y Y X) of every qubit
// at every offset: [qubit][offset]. A million shots a point keep the noise
// near 1e-3.
std::vector<std::vector<double>> measured(const Value& tree) {
  road::install();
  const auto shared = std::make_shared<const Value>(tree);
  const platform::razud::TreeContext ctx(shared);
  sim::CompiledInstruments backend;
  auto t = korvendal::templates::make_template("allxy_drag");
  static const auto chip = std::make_shared<const Value>(demo_chip());
  const platform::razud::TaskSpec spec{"Drag", "population", 1000000, false, chip};
  base::Tuple names;
  for (const auto& q : kQubits) names.emplace_back(q);
  const Value qubits(names);
  base::SuppressStdout quiet;
  std::size_t next = 0;
  const auto point = [&](double lamb, int pair) {
    const base::Dict args{{"qubits", qubits}, {"qubits_read", qubits}, {"lamb", lamb}, {"N_repeat", 1},
                          {"pulsePair", pair}};
    const Value circuit = t->build_circuit(args, ctx);
    const Value program = road::compile_point(circuit, ctx, spec);
    const std::vector<std::size_t> index{next++};
    const base::Dict instruments;
    return backend.acquire(platform::razud::PointRequest{spec, args, instruments, circuit, program, ctx, index})
        ["population"].as_array().reals();
  };
  std::vector<std::vector<double>> out(kQubits.size());
  for (const double lamb : kLambs) {
    const auto xxy = point(lamb, 1), yyx = point(lamb, 0);
    for (std::size_t q = 0; q < kQubits.size(); ++q) out[q].push_back(xxy.at(q) - yyx.at(q));
  }
  return out;
}

// The model's answers for the three gate settings (the chip's own, rabi's,
// rabi's with the amplitude calibrated again): "diff" [setting][qubit]
// [offset] as `measured`, and "amp" the amplitude that makes each qubit's
// cosh pulse a pi/2 turn (two of them a pi turn, as the templates use it).
nlohmann::json model() {
  nlohmann::json request;
  request["chip"] = nlohmann::json::parse(platform::razud::wire::encode(demo_chip()));
  request["qubits"] = kQubits;
  request["lambs"] = kLambs;
  return test_support::numpy::run(R"(
from transmon_drag import drag_blocks, envelope
chip, lambs = req['chip'], req['lambs']
rabi = {'shape': 'coshPulse', 'delta': 0, 'beta': 0, 'buffer': 3e-08}
n = 100000
x = (np.arange(n) + 0.5) / n - 0.5
amps = []
for q in req['qubits']:
    g = chip['gate']['R'][q]['params']
    area = envelope('coshPulse', 1.0, 0.0, g['eps'])(x).sum() / n * g['width']
    amps.append(1 / (4 * chip[q]['qubit']['rabi'] * area * g['alpha']))
diff = []
for s in [{}, rabi, None]:
    diff.append([])
    for i, q in enumerate(req['qubits']):
        g = dict(chip['gate']['R'][q]['params'])
        g.update(s if s is not None else dict(rabi, amp=amps[i]))
        b = drag_blocks(chip, g, q, lambs)
        diff[-1].append([x[1] - y[1] for x, y in zip(b['xxy'], b['yyx'])])
ans = {'diff': diff, 'amp': amps}
)", request);
}

// Where the measured difference changes sign between the offsets 0 and
// 3e-10 (linear between them).
double crossing(const std::vector<double>& d) { return kLambs[1] + (kLambs[2] - kLambs[1]) * d[1] / (d[1] - d[2]); }

}  // namespace

TEST(DragAfterRabi, TheSimulatedChipShowsWhatTheModelShows) {
  const nlohmann::json m = model();
  const std::vector<double> amps = m["amp"].get<std::vector<double>>();
  const Value chip = demo_chip();
  const std::vector<std::vector<std::vector<double>>> sims = {measured(chip), measured(after_rabi(chip)),
                                                              measured(after_rabi(chip, amps))};
  for (std::size_t q = 0; q < kQubits.size(); ++q) {
    SCOPED_TRACE(kQubits[q]);
    // The readout (its errors, the decay while it lasts) scales what the
    // model's populations show; the scale comes from the chip's own
    // calibration.
    const auto model_of = [&](std::size_t s) { return m["diff"][s][q].get<std::vector<double>>(); };
    double xy = 0, xx = 0;
    for (std::size_t k = 0; k < kLambs.size(); ++k) {
      xy += sims[0][q][k] * model_of(0)[k];
      xx += model_of(0)[k] * model_of(0)[k];
    }
    const double scale = xy / xx;
    ASSERT_GT(scale, 0.7);
    ASSERT_LT(scale, 1.0);
    for (std::size_t s = 0; s < sims.size(); ++s) {
      for (std::size_t k = 0; k < kLambs.size(); ++k) {
        EXPECT_NEAR(sims[s][q][k], scale * model_of(s)[k], 0.004) << "setting " << s << ", lamb " << kLambs[k];
      }
    }
    // With the amplitude calibrated again the blocks cross near +1.7e-10 s.
    EXPECT_NEAR(crossing(sims[2][q]), 1.7e-10, 0.3e-10);
  }
  // Right after rabi, Q1's blocks hardly part across the offsets (its pulse
  // turns it by about 0.68 pi where the chip's calibration turned it by pi/2).
  const auto spread = [](const std::vector<double>& d) { return std::max({d[0], d[1], d[2]}) - std::min({d[0], d[1], d[2]}); };
  EXPECT_GT(spread(sims[0][1]), 0.1);
  EXPECT_LT(spread(sims[1][1]), 0.015);
  EXPECT_GT(spread(sims[2][1]), 0.08);
}
