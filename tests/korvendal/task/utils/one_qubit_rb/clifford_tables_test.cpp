// The Clifford tables: exact angles, every product against the matrices, the
// product table's first rows, its Latin-square shape, order of application
// and inverses, and the named sequences against the rows' matrices.
#include <gtest/gtest.h>

#include <algorithm>
#include <numbers>

#include "korvendal/task/utils/one_qubit_rb/one_qubit_rb.hpp"
#include "platform/qlisp/qlisp.hpp"

namespace rb = korvendal::one_qubit_rb;
namespace qlisp = platform::qlisp;
using base::Value;

namespace {

// a == e^(i phi) b for some phi.
bool proportional(const base::Array& a, const base::Array& b) {
  std::complex<double> t = 0;
  double na = 0, nb = 0;
  for (std::size_t i = 0; i < 4; ++i) {
    t += std::conj(a.complexes()[i]) * b.complexes()[i];
    na += std::norm(a.complexes()[i]);
    nb += std::norm(b.complexes()[i]);
  }
  return std::abs(std::abs(t) / std::sqrt(na * nb) - 1) < 1e-12;
}

// The 2 x 2 product a b of row-major complex matrices.
base::Array product(const base::Array& a, const base::Array& b) {
  const auto& x = a.complexes();
  const auto& y = b.complexes();
  std::vector<std::complex<double>> out(4);
  for (int i = 0; i < 2; ++i)
    for (int j = 0; j < 2; ++j) out[2 * i + j] = x[2 * i] * y[j] + x[2 * i + 1] * y[2 + j];
  return base::Array::complex(std::move(out), {2, 2});
}

base::Array matrix_of(int k) {
  const auto& r = rb::one_qubit_clifford_seq()[static_cast<std::size_t>(k)];
  return qlisp::u3_matrix(r.theta, r.phi, r.lambda);
}

}  // namespace

// Every entry of the product table against the matrices: Clifford i applied
// first, then j, is Clifford t[i][j] up to a global phase, and no other.
TEST(CliffordTables, EveryProductAgreesWithTheMatrices) {
  const auto& t = rb::one_qubit_clifford_mul_table();
  for (int i = 0; i < 24; ++i) {
    for (int j = 0; j < 24; ++j) {
      const base::Array applied = product(matrix_of(j), matrix_of(i));
      int matches = 0;
      for (int k = 0; k < 24; ++k) matches += proportional(applied, matrix_of(k));
      EXPECT_EQ(matches, 1) << i << "," << j;
      EXPECT_TRUE(proportional(applied, matrix_of(t[i][j]))) << i << "," << j << " -> " << int(t[i][j]);
    }
  }
}

TEST(CliffordTables, AnglesAreExactFactorsOfPi) {
  const auto& seq = rb::one_qubit_clifford_seq();
  constexpr double pi = std::numbers::pi;
  EXPECT_EQ(seq[12].theta, 0.5 * pi);
  EXPECT_EQ(seq[12].phi, -0.5 * pi);
  EXPECT_EQ(seq[12].lambda, 0.5 * pi);
  EXPECT_EQ(seq[1].phi, -pi);
  EXPECT_EQ(seq[0].instruction_value().repr(), "('u3', 0.0, 0.0, 0.0)");
  EXPECT_EQ(seq[14].instruction_value().repr(), "('u3', 1.5707963267948966, 0.0, 0.0)");
}

TEST(CliffordTables, ProductTableRowsAndShape) {
  const auto& t = rb::one_qubit_clifford_mul_table();
  const std::vector<std::vector<int>> first = {
      {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23},
      {1, 0, 3, 2, 6, 7, 4, 5, 11, 10, 9, 8, 13, 12, 18, 19, 22, 23, 14, 15, 21, 20, 16, 17},
      {2, 3, 0, 1, 7, 6, 5, 4, 10, 11, 8, 9, 20, 21, 15, 14, 23, 22, 19, 18, 12, 13, 17, 16},
      {3, 2, 1, 0, 5, 4, 7, 6, 9, 8, 11, 10, 21, 20, 19, 18, 17, 16, 15, 14, 13, 12, 23, 22},
  };
  for (int i = 0; i < 4; ++i)
    for (int j = 0; j < 24; ++j) EXPECT_EQ(t[i][j], first[i][j]) << i << "," << j;
  // Every row and column holds each index once; 0 is neutral on both sides.
  for (int i = 0; i < 24; ++i) {
    std::vector<int> row, col;
    for (int j = 0; j < 24; ++j) {
      row.push_back(t[i][j]);
      col.push_back(t[j][i]);
    }
    std::sort(row.begin(), row.end());
    std::sort(col.begin(), col.end());
    for (int k = 0; k < 24; ++k) {
      EXPECT_EQ(row[k], k);
      EXPECT_EQ(col[k], k);
    }
    EXPECT_EQ(t[0][i], i);
    EXPECT_EQ(t[i][0], i);
  }
  EXPECT_EQ(t[12][14], 4);  // X/2 then Y/2
  EXPECT_EQ(t[14][12], 8);  // Y/2 then X/2
  EXPECT_EQ(t[12][12], 1);
  EXPECT_EQ(t[14][14], 2);
  EXPECT_EQ(t[16][16], 3);
}

TEST(CliffordTables, Inverses) {
  const auto& t = rb::one_qubit_clifford_mul_table();
  const int inverse[24] = {0, 1, 2, 3, 11, 9, 10, 8, 7, 5, 6, 4, 13, 12, 15, 14, 17, 16, 18, 19, 20, 21, 22, 23};
  for (int i = 0; i < 24; ++i) {
    EXPECT_EQ(t[i][inverse[i]], 0) << i;
    EXPECT_EQ(t[inverse[i]][i], 0) << i;
  }
}

TEST(CliffordTables, NamedSequencesMatchTheRows) {
  const auto& names = rb::one_qubit_clifford_seq_2();
  for (int k = 0; k < 24; ++k) {
    base::List seq;
    for (const auto& n : names[k]) seq.push_back(base::tuple({n, 0}));
    const auto& r = rb::one_qubit_clifford_seq()[k];
    EXPECT_TRUE(proportional(qlisp::seq2mat(Value(seq)), qlisp::u3_matrix(r.theta, r.phi, r.lambda))) << k;
  }
  EXPECT_EQ(names[4], (std::vector<std::string>{"Y/2", "-S"}));
}
