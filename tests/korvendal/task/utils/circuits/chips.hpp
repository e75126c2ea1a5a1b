// Fixture contexts of the circuit-builder tests.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "support/fixture_context.hpp"

namespace circuits_test {

// Q0, Q1 joined by C0, amplifier JPA0 (output "ON"), readout off.
inline std::unique_ptr<test_support::FixtureContext> small_chip() {
  return std::make_unique<test_support::FixtureContext>(
      test_support::load_fixture("korvendal/task/utils/circuits/fixtures/chip_small.json"));
}

// Q0..Q8 in a 3 x 3 grid; C0..C5 join row neighbours, C6..C11 column ones.
inline std::unique_ptr<test_support::FixtureContext> grid_chip() {
  return std::make_unique<test_support::FixtureContext>(
      test_support::load_fixture("korvendal/task/utils/circuits/fixtures/grid_3x3.json"));
}

// "Q" + i (appended, which keeps GCC 12's -Wrestrict quiet).
inline std::string qubit(long i) {
  std::string s = "Q";
  s += std::to_string(i);
  return s;
}

// The printed list of the given item texts: "[a, b, ...]".
inline std::string list_of(const std::vector<std::string>& items) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) out += (i ? ", " : "") + items[i];
  return out + "]";
}

}  // namespace circuits_test
