// The simulated instruments' data to the bit: points of the demo chips'
// templates compiled on the road and run on a fixed seed give raw data whose
// digest was taken from an earlier build. Work that only makes the
// instruments cheaper must keep every sample; a change of the physics or of
// the random stream changes a digest on purpose (then take the new ones from
// KV_PRINT_DIGESTS=1 and say why in the commit).
#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "base/output.hpp"
#include "korvendal/task/razud/templates/catalog.hpp"
#include "korvendal/task/utils/arch/road/road.hpp"
#include "platform/razud/context.hpp"
#include "platform/razud/sim/command_runner.hpp"
#include "platform/razud/sim/compiled_backend.hpp"
#include "platform/razud/tree.hpp"
#include "support/chips.hpp"
#include "support/env.hpp"
#include "support/fixture_context.hpp"

namespace road = korvendal::arch::road;
namespace sim = platform::razud::sim;
using base::Value;

namespace {

// FNV-1a over 64-bit words.
struct Digest {
  std::uint64_t h = 0xcbf29ce484222325ULL;
  std::size_t words = 0;
  void add(std::uint64_t w) {
    ++words;
    for (int k = 0; k < 8; ++k, w >>= 8) {
      h ^= w & 0xFF;
      h *= 0x100000001b3ULL;
    }
  }
  void add(double x) { add(std::bit_cast<std::uint64_t>(x)); }
  void add(const std::string& s) {
    add(static_cast<std::uint64_t>(s.size()));
    for (unsigned char c : s) add(static_cast<std::uint64_t>(c));
  }
};

// Every number and text of the raw data, in order (the time stamp left out).
void digest(Digest& d, const Value& v) {
  if (v.is_dict()) {
    for (const auto& [k, x] : v.as_dict()) {
      if (k.is_text() && k.as_text() == "_ts_") continue;
      digest(d, k);
      digest(d, x);
    }
  } else if (v.is_array()) {
    const base::Array& a = v.as_array();
    for (std::size_t n : a.shape) d.add(static_cast<std::uint64_t>(n));
    for (std::size_t i = 0; i < a.size(); ++i) d.add(a.element(i).to_real());
  } else if (v.is_sequence()) {
    for (const Value& x : v.items()) digest(d, x);
  } else if (v.is_text()) {
    d.add(v.as_text());
  } else if (v.is_int()) {
    d.add(static_cast<std::uint64_t>(v.as_int()));
  } else {
    d.add(v.to_real());
  }
}

struct Case {
  const char* chip;
  const char* arch;
  const char* module;
  const char* signal;
  std::int64_t shots;
  base::Dict args;
  std::uint64_t digest;
  // Settings written before the point (a template's before-hooks).
  std::vector<std::pair<const char*, Value>> settings = {};
};

// The digest of the raw data of one point, run twice on seed 29 (the second
// run finds the instruments' kept results from the first).
std::uint64_t run_case(const Case& c, std::size_t& words) {
  road::install();
  const test_support::ScopedEnv arch("VEDEZ_ARCH", c.arch);
  Value tree = test_support::load_json(std::string(KORVENDAL_SOURCE_DIR) + "/" + c.chip);
  for (const auto& [key, value] : c.settings) platform::razud::tree::set(tree.as_dict(), key, value);
  const platform::razud::TreeContext ctx(tree);
  base::SuppressStdout quiet;
  const Value circuit = korvendal::templates::make_template(c.module)->build_circuit(c.args, ctx);
  const platform::razud::TaskSpec spec{c.module, c.signal, c.shots, false};
  const Value program = road::compile_point(circuit, ctx, spec);
  const auto compiled = program.as<sim::CompiledProgram>();
  EXPECT_TRUE(compiled);
  if (!compiled) return 0;
  const sim::ChipModel chip = sim::chip_model(tree, tree);
  sim::RunOptions options;
  options.seed = 29;
  Digest first, second;
  digest(first, Value(sim::run_commands(compiled->commands, compiled->shots, chip, tree, options)));
  digest(second, Value(sim::run_commands(compiled->commands, compiled->shots, chip, tree, options)));
  EXPECT_EQ(first.h, second.h) << c.module;
  words = first.words;
  return first.h;
}

}  // namespace

// (The digitisers' noise is white, a sample's read_noise x 32: a column
// carries sqrt(sum w^2) / n of it, read_noise where its 1024 samples weigh 1,
// a little more where the default weight, the readout's own span, leaves out
// the samples that the clock's early start of the record puts before the
// readout on veyra and s18; a raw trace carries a sample's in every sample.)
TEST(SimulatedBits, PointsKeepTheirDataToTheBit) {
  const Value q0 = test_support::qubit_tuple(1), all = test_support::qubit_tuple(6);
  const std::vector<Case> cases{
      {"data/demo-chip.json", "utils.arch:veyra", "rabi_in_group", "iq_avg", 1024,
       {{"qubits", q0}, {"qubits_read", q0}, {"drive_amp", 0.01}, {"width", 3e-08}}, 0xef1f2f789b379a78ULL},
      // As the Rabi template's hooks set the gate up: cosh edges, no DRAG.
      {"data/demo-chip.json", "utils.arch:veyra", "rabi_in_group", "iq_avg", 1024,
       {{"qubits", q0}, {"qubits_read", q0}, {"drive_amp", 0.01}, {"width", 3e-08}}, 0x238abafb90fb111eULL,
       {{"gate.R.Q0.params.shape", "coshPulse"}, {"gate.R.Q0.params.delta", 0}, {"gate.R.Q0.params.beta", 0},
        {"gate.R.Q0.params.buffer", 3e-08}}},
      {"data/demo-chip.json", "utils.arch:veyra", "rabi_in_group", "iq_avg", 256,
       {{"qubits", all}, {"qubits_read", all}, {"drive_amp", 0.2}, {"width", 3e-08}}, 0x37984d084fccac79ULL},
      {"data/demo-chip.json", "utils.arch:veyra", "spectrum_2d", "population", 256,
       {{"qubits", q0}, {"qubits_read", q0}, {"drive_amp", 0.01}, {"duration", 2e-06}, {"freq", 4.6e9},
        {"bias", 0.1}, {"absolute", true}, {"from_idle", true}}, 0xac08d7d260af88feULL},
      {"data/demo-chip-s18.json", "utils.arch:s18", "singleshot_template", "iq", 256,
       {{"qubits", all}, {"qubits_read", all}, {"bitstring", "101101"}}, 0x642eb7ac49c985a2ULL},
      {"data/demo-chip-s18.json", "utils.arch:s18", "rabi_in_group", "trace", 16,
       {{"qubits", q0}, {"qubits_read", q0}, {"drive_amp", 0.3}, {"width", 3e-08}}, 0x23b79bbf81811c4cULL},
      // (A DDS tone is filtered over d x 2^k points, d per record sample,
      // a phase of its fast samples at a time: the clouds moved by about
      // 1e-7 rad and 1e-4 of their threshold.)
      {"data/demo-chip-veyra2.json", "utils.arch:veyra2", "singleshot_template", "iq", 256,
       {{"qubits", all}, {"qubits_read", all}, {"bitstring", "110011"}}, 0x1edb8e1f8a38e716ULL},
  };
  const bool print = std::getenv("KV_PRINT_DIGESTS") != nullptr;
  for (const Case& c : cases) {
    std::size_t words = 0;
    const std::uint64_t d = run_case(c, words);
    if (print) {
      std::fprintf(stderr, "%s %s %s (%zu words): 0x%016llxULL\n", c.chip, c.module, c.signal, words,
                   static_cast<unsigned long long>(d));
    }
    EXPECT_EQ(d, c.digest) << c.chip << " " << c.module << " " << c.signal;
  }
}
