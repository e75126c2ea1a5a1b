#include "support/chips.hpp"

#include <string>
#include <vector>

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

Value biases(double idle, double iso, double read, double rest) {
  return base::dict({{"idle_bias", idle}, {"iso_bias", iso}, {"read_bias", read}, {"rest_bias", rest}});
}

}  // namespace

Value lattice72_chip() {
  std::vector<std::pair<std::string, std::string>> ends;
  for (int i = 0; i < 121; ++i) {
    const int r = i / 11, col = i % 11, n = 6 * r + col / 2;
    if (col % 2 == 0) ends.emplace_back(q(n), q(n + 6));
    else if (r % 2 == 0) ends.emplace_back(q(n + 1), q(n + 6));
    else ends.emplace_back(q(n), q(n + 7));
  }
  base::List qubits, couplers;
  for (int i = 0; i < 72; ++i) qubits.emplace_back(q(i));
  for (int i = 0; i < 121; ++i) couplers.emplace_back(c(i));

  base::Dict tree;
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
    for (int k = 0; k < 121; ++k)
      if (ends[k].first == q(i) || ends[k].second == q(i)) attached.emplace_back(c(k));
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

}  // namespace test_support
