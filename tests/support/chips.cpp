/*
 * Builds chip configuration trees in code and reads JSON chip files from the source tree.
 * lattice72_chip first works out each coupler's two qubits, then writes the measure block, an
 * entry for each qubit and each coupler, the amplifier and the Measure gate.
 * lattice72_compile_chip takes that tree and edits it in place through references into it. It adds
 * readout lines, channels and the calibration tables that compiling reads.
 */
#include "support/chips.hpp"

#include <fstream>
#include <string>
#include <vector>

#include "base/json.hpp"

namespace test_support {

namespace {

using base::Value;

// (Appending, rather than "Q" + to_string, keeps GCC 12's -Wrestrict quiet.)
std::string name(char letter, int i) {
  std::string s(1, letter);
  s += std::to_string(i);
  return s;
}
std::string q(int i) { return name('Q', i); }
std::string c(int i) { return name('C', i); }

// The four values that each qubit and coupler entry holds under "biaslst".
Value biases(double idle, double iso, double read, double rest) {
  return base::dict({{"idle_bias", idle}, {"iso_bias", iso}, {"read_bias", read}, {"rest_bias", rest}});
}

}  // namespace

Value qubit_tuple(int n) {
  base::Tuple t;
  for (int i = 0; i < n; ++i) t.emplace_back(q(i));
  return Value(std::move(t));
}

Value lattice72_chip() {
  std::vector<std::pair<std::string, std::string>> ends;
  for (int i = 0; i < 121; ++i) {
    // Coupler i lies in row r = i / 11 at column col = i % 11, and n is the row-r qubit at x = col
    // / 2. Even columns join n to the qubit straight below, and odd columns take one diagonal or
    // the other by row parity. Example: i = 14 gives r = 1, col = 3 and n = 7; the row is odd, so
    // it joins Q7 and Q14. Example: i = 3 gives n = 1 in an even row, so it joins Q2 and Q7.
    const int r = i / 11, col = i % 11, n = 6 * r + col / 2;
    if (col % 2 == 0) ends.emplace_back(q(n), q(n + 6));
    else if (r % 2 == 0) ends.emplace_back(q(n + 1), q(n + 6));
    else ends.emplace_back(q(n), q(n + 7));
  }
  base::List qubits, couplers;
  for (int i = 0; i < 72; ++i) qubits.emplace_back(q(i));
  for (int i = 0; i < 121; ++i) couplers.emplace_back(c(i));

  base::Dict tree;
  // The measure block names all 72 qubits and 121 couplers; its other entries are fixed values
  // that are the same for every build.
  tree.set(Value("measure"),
           base::dict({{"all_qubits", Value(qubits)},
                       {"all_couplers", Value(couplers)},
                       {"qubits_other", Value(base::List{})},
                       {"jpa_on", "ON"},
                       {"jpa_use", base::list({"JPA0"})},
                       {"delaybeforeread", 1e-07},
                       {"delaybeforerun", 2e-06},
                       {"delayafterread", 5e-07},
                       {"edge", 2e-09},
                       {"duration", 2e-06},
                       {"rsing_edge_time", 5e-09},
                       {"ring_up_time", 5e-08},
                       {"space", 1e-06},
                       {"buffer", 4e-07},
                       {"reset_meas", Value(base::List{})},
                       {"reset_data", Value(base::List{})}}));
  base::Dict measure_gates;
  for (int i = 0; i < 72; ++i) {
    base::List attached;
    // Checks every coupler for each qubit, so a qubit's list keeps coupler order; the scan is a
    // fixed 72 × 121 comparisons.
    for (int k = 0; k < 121; ++k)
      if (ends[k].first == q(i) || ends[k].second == q(i)) attached.emplace_back(c(k));
    // The idle bias grows by 0.001 per qubit so that entries differ; for example, Q5 gets 0.005.
    tree.set(Value(q(i)), base::dict({{"couplers", Value(std::move(attached))},
                                      {"biaslst", biases(0.001 * i, -0.5, 0.2, 0.1)}}));
    measure_gates.set(Value(q(i)), base::dict({{"params", base::dict({{"bias", 0.3}})}}));
  }
  for (int k = 0; k < 121; ++k)
    tree.set(Value(c(k)), base::dict({{"qubits", base::list({ends[k].first, ends[k].second})},
                                      {"biaslst", biases(0.0005 * k, 0.4, 0.25, 0.15)}}));
  tree.set(Value("JPA0"), base::dict({{"setting", base::dict({{"OUTPUT", "ON"}})}}));
  tree.set(Value("gate"), base::dict({{"Measure", Value(std::move(measure_gates))}}));
  return Value(std::move(tree));
}

Value lattice72_compile_chip() {
  // Gives a mutable reference to the Dict inside a Value; std::get throws std::bad_variant_access
  // if the value holds another kind.
  const auto dict_of = [](Value& v) -> base::Dict& { return std::get<base::Dict>(v.storage()); };
  base::Dict tree = lattice72_chip().as_dict();
  // New top-level entries first: references into the tree stay valid after.
  for (int k = 0; k < 12; ++k)
    tree.set(Value(name('M', k)), base::dict({{"adcsr", 1e9},
                                             {"setting", base::dict({{"LO", 6.6e9}, {"TRIGD", 5e-07}})},
                                             {"channel", base::dict({{"I", name('i', k)}, {"Q", name('q', k)},
                                                                     {"ADC", name('A', k)}, {"TRIG", "m"}})}}));
  // gate and measure stay in use until the end of the function, so every later change goes only
  // into nested dictionaries.
  base::Dict& gate = dict_of(tree.at(Value("gate")));
  base::Dict r, reset_qc, cz, iswap;
  base::Dict& measure = dict_of(gate.at(Value("Measure")));
  for (int i = 0; i < 72; ++i) {
    // Readout lines M0 to M11 each serve six consecutive qubits; for example, Q13 probes M2.
    const std::string qi = q(i), m = name('M', i / 6);
    base::Dict& entry = dict_of(tree.at(Value(qi)));
    entry.set(Value("probe"), Value(m));
    entry.set(Value("setting"), base::dict({{"LO", 4.6e9}}));
    entry.set(Value("channel"), base::dict({{"I", name('I', i)}, {"Q", name('Q', i)}, {"Z", name('Z', i)}}));
    // The R frequency rises by 1e6 per qubit; for example, Q10 gets 4.51e9.
    r.set(Value(qi), base::dict({{"params", base::dict({{"frequency", 4.5e9 + 1e6 * i}, {"amp", 0.25},
                                                        {"width", 2e-08}, {"shape", "cosPulse"}, {"beta", 0.1}})}}));
    // Adds amp, frequency and duration to the Measure params that lattice72_chip made; the bias
    // already there is kept.
    base::Dict& mp = dict_of(dict_of(measure.at(Value(qi))).at(Value("params")));
    mp.set(Value("amp"), Value(0.1));
    mp.set(Value("frequency"), Value(6.5e9 + 2e6 * i));
    mp.set(Value("duration"), Value(2e-06));
    reset_qc.set(Value(qi),
                 base::dict({{"params", base::dict({{"duration", 2e-07}, {"bias", 0.3}, {"net_zero", true}})}}));
  }
  for (int k = 0; k < 121; ++k) {
    base::Dict& entry = dict_of(tree.at(Value(c(k))));
    entry.set(Value("channel"), base::dict({{"Z", name('z', k)}}));
    // The key follows the coupler's stored qubit order; for example, coupler 0 gives "Q0_Q6". Only
    // that order is entered in CZ and iSWAP.
    const auto& ends = entry.at(Value("qubits")).items();
    const std::string key = ends[0].as_text() + "_" + ends[1].as_text();
    cz.set(Value(key), base::dict({{"params", base::dict({{"width", 4e-08}, {"plateau", 2e-08}, {"ampc", 0.2},
                                                          {"amp1", 0.02}, {"amp2", -0.03}, {"buffer", 1e-08}})}}));
    iswap.set(Value(key), base::dict({{"params", base::dict({{"duration", 4e-08}, {"amp1", 0.1}, {"amp2", 0.1},
                                                             {"ampc", 0.15}, {"edge", 5e-09}})}}));
  }
  // The gate tables are moved in only after the loops have finished filling them.
  gate.set(Value("R"), Value(std::move(r)));
  gate.set(Value("Reset_qc"), Value(std::move(reset_qc)));
  gate.set(Value("CZ"), Value(std::move(cz)));
  gate.set(Value("iSWAP"), Value(std::move(iswap)));
  gate.set(Value("Amplify"),
           base::dict({{"JPA0", base::dict({{"params", base::dict({{"amp", 0.3}, {"duration", 2e-06},
                                                                   {"phase", 0.0}, {"frequency", 7e9}})}})}}));
  return Value(std::move(tree));
}

base::Value chip_file(const std::string& relative) {
  // The path is the source directory, a slash, then the relative path; the stream is parsed
  // directly.
  std::ifstream in(std::string(KORVENDAL_SOURCE_DIR) + "/" + relative, std::ios::binary);
  return base::from_ojson(base::ojson::parse(in));
}

}  // namespace test_support
