// state2pop: the counting and ordering rules on small records, the errors,
// and numpy's least squares on records the reference makes (calibrated,
// singular calibration, flat and reshaped).
#include "korvendal/task/utils/data_tools/populations.hpp"

#include <gtest/gtest.h>

#include "base/errors.hpp"
#include "support/expect.hpp"
#include "support/numpy_oracle.hpp"

using korvendal::data_tools::state2pop;
using base::Value;
using test_support::expect_error;

namespace {

// A letter followed by a number: numbered('x', 3) is "x3".
std::string numbered(char letter, std::size_t n) {
  std::string s(1, letter);
  s += std::to_string(n);
  return s;
}

// A record of one sweep axis per entry of `defs` (lengths) with the given
// state codes (sweep points x shots x columns).
Value record(std::vector<std::size_t> defs, std::size_t shots, std::size_t columns, std::vector<std::int64_t> codes) {
  // Axes are named x0, x1 and so on, each defined as 0 to its length minus one; codes are read in
  // row-major order over the shape.
  base::Dict axis;
  std::vector<std::size_t> shape;
  for (std::size_t a = 0; a < defs.size(); ++a) {
    base::List def;
    for (std::size_t i = 0; i < defs[a]; ++i) def.emplace_back(static_cast<std::int64_t>(i));
    axis.set(Value(numbered('x', a)), base::dict({{"def", Value(std::move(def))}}));
    shape.push_back(defs[a]);
  }
  shape.push_back(shots);
  shape.push_back(columns);
  base::List read;
  // Read qubits are named Q0 up to the column count minus one.
  for (std::size_t c = 0; c < columns; ++c) read.emplace_back(numbered('Q', c));
  return base::dict({{"meta", base::dict({{"axis", Value(std::move(axis))},
                                          {"other", base::dict({{"qubits_read", Value(std::move(read))}})}})},
                     {"data", base::dict({{"state", base::Array::integer(std::move(codes), std::move(shape))}})}});
}

std::vector<double> values(const base::Array& a) { return a.reals(); }

}  // namespace

TEST(State2pop, CountsJointStatesWithTheFirstQubitLeading) {
  // Shots (1, 1), (1, 1), (2, 1), (2, 2): 00 twice, 10 once, 11 once.
  const Value r = record({1}, 4, 2, {1, 1, 1, 1, 2, 1, 2, 2});
  const base::Array p = state2pop(r);
  EXPECT_EQ(p.shape, (std::vector<std::size_t>{1, 4}));
  EXPECT_EQ(values(p), (std::vector<double>{0.5, 0, 0.25, 0.25}));
  // Swapping the positions swaps 01 and 10.
  EXPECT_EQ(values(state2pop(r, {1, 0})), (std::vector<double>{0.5, 0.25, 0, 0.25}));
}

TEST(State2pop, CodesOutsideTheLevelsCountNowhere) {
  // The shot reading code 4 is left out with two levels, counted with three.
  const Value r = record({1}, 4, 1, {1, 2, 4, 1});
  EXPECT_EQ(values(state2pop(r, {0}, 2)), (std::vector<double>{2.0 / 3, 1.0 / 3}));
  EXPECT_EQ(values(state2pop(r, {0}, 3)), (std::vector<double>{0.5, 0.25, 0.25}));
  // Real codes count like integers.
  Value real = r;
  real["data"]["state"] = Value(base::Array::real({1.0, 2.0, 4.0, 1.0}, {1, 4, 1}));
  EXPECT_EQ(values(state2pop(real, {0}, 3)), (std::vector<double>{0.5, 0.25, 0.25}));
}

TEST(State2pop, ShapesFollowTheAxesOrFlatten) {
  std::vector<std::int64_t> codes;
  for (int p = 0; p < 6; ++p)  // point p: shots read p % 4 as the joint state
    for (int s = 0; s < 2; ++s) {
      // Point p's first qubit reads the high bit of p % 4 and its second the low bit, so each shot
      // reads joint state p % 4.
      codes.push_back(1 + ((p % 4) >> 1));
      codes.push_back(1 + ((p % 4) & 1));
    }
  const Value r = record({3, 2}, 2, 2, codes);
  const base::Array shaped = state2pop(r);
  EXPECT_EQ(shaped.shape, (std::vector<std::size_t>{3, 2, 4}));
  // With the last argument false the 6 points of 4 populations come back as one flat axis of 24.
  const base::Array flat = state2pop(r, {0, 1}, 2, Value(), false);
  EXPECT_EQ(flat.shape, (std::vector<std::size_t>{24}));
  EXPECT_EQ(std::vector<double>(flat.reals().begin(), flat.reals().begin() + 8),
            (std::vector<double>{1, 0, 0, 0, 0, 1, 0, 0}));  // point (0, 0), then (0, 1)
  // The order of the shots does not matter.
  const Value swapped = record({1}, 4, 2, {2, 2, 1, 1, 2, 1, 1, 1});
  EXPECT_EQ(values(state2pop(swapped)), (std::vector<double>{0.5, 0, 0.25, 0.25}));
}

TEST(State2pop, CalibrationCanGiveNegativeEntriesThatStillSumToOne) {
  const Value r = record({1}, 4, 1, {1, 1, 1, 2});
  // The columns of each matrix sum to one, so the solved populations also sum to one, whatever
  // their signs.
  const Value m = base::list({base::list({0.9, 0.2}), base::list({0.1, 0.8})});
  const auto p = values(state2pop(r, {0}, 2, m));
  EXPECT_NEAR(p[0] + p[1], 1.0, 1e-15);
  const Value strong = base::list({base::list({0.5, 0.4}), base::list({0.5, 0.6})});
  // Every shot reads 0, and solving the 2x2 system against (1, 0) gives (6, -5).
  const auto q = values(state2pop(record({1}, 4, 1, {1, 1, 1, 1}), {0}, 2, strong));
  EXPECT_GT(q[0], 1.0);
  EXPECT_LT(q[1], 0.0);
  EXPECT_NEAR(q[0] + q[1], 1.0, 1e-12);
}

TEST(State2pop, Errors) {
  // Point 0 reads valid codes, but point 1 reads only 4 and 8, which lie outside the two levels.
  const Value r = record({2}, 2, 2, {1, 1, 2, 2, 4, 4, 8, 8});
  expect_error<base::ValueError>([&] { state2pop(r); },
                                 "state2pop: sweep point (1,) has no shot whose selected state codes are all valid");
  const Value ok = record({1}, 1, 2, {1, 2});
  expect_error<base::IndexError>([&] { state2pop(ok, {0, -1}); }, "state2pop: position -1 in idxLst is negative");
  expect_error<base::IndexError>([&] { state2pop(ok, {0, 2}); },
                                 "state2pop: position 2 in idxLst is beyond the 2 read qubits");
  Value more_read = ok;
  // qubits_read lists three qubits while the array has two columns, so the column check has its
  // own message.
  more_read["meta"]["other"]["qubits_read"] = base::list({"Q0", "Q1", "Q2"});
  expect_error<base::IndexError>([&] { state2pop(more_read, {2}); },
                                 "state2pop: position 2 in idxLst is beyond the state array's 2 columns");
  expect_error<base::ValueError>(
      [&] { state2pop(ok, {0, 1}, 2, base::list({base::list({1, 0}), base::list({0, 1})})); },
      "state2pop: the calibration matrix has 2 rows; the selected qubits have 4 joint states");
  Value flat = ok;
  // A 2-D array lacks the sweep axes, which the shape check refuses.
  flat["data"]["state"] = Value(base::Array::integer({1, 2}, {1, 2}));
  expect_error<base::ValueError>(
      [&] { state2pop(flat); },
      "state2pop: the state array must have sweep axes, shots and read qubits, not shape (1, 2)");
  // A calibration of K rows and another column count: vectors of that length,
  // which the reshape to K populations per point refuses.
  const Value four_by_three = base::list({base::list({1, 0, 0}), base::list({0, 1, 0}), base::list({0, 0, 1}),
                                          base::list({0, 0, 0})});
  expect_error<base::ValueError>(
      [&] { state2pop(ok, {0, 1}, 2, four_by_three); },
      "state2pop: cannot reshape 3 values into the shape (1, 4): the calibration matrix has 3 columns, not 4");
  // Unflattened, the 3 values pass without a reshape.
  EXPECT_EQ(state2pop(ok, {0, 1}, 2, four_by_three, false).shape, (std::vector<std::size_t>{3}));
  Value wrong_defs = ok;
  wrong_defs["meta"]["axis"]["x0"]["def"] = base::list({0, 1});
  expect_error<base::ValueError>([&] { state2pop(wrong_defs); },
                                 "state2pop: cannot reshape 1 sweep points into the axes' lengths (2,)");
  // Without the reshape the mismatched axis lengths are never checked.
  EXPECT_NO_THROW(state2pop(wrong_defs, {0, 1}, 2, Value(), false));
  Value no_axis = ok;
  no_axis["meta"].as_dict().erase(Value("axis"));
  // The axis entry is still read when the result stays flat, so its absence is a KeyError.
  expect_error<base::KeyError>([&] { state2pop(no_axis, {0, 1}, 2, Value(), false); }, "'axis'");
}

TEST(State2pop, AgreesWithNumpyOnReferenceRecords) {
  // The reference builds a record and computes each case itself; the singular matrix has two equal
  // rows, so its calibration rests on least squares.
  const auto ans = test_support::numpy::run(R"(
U = seq2mat([('CZ', (0, 1)), (('Rz', 0.3), 0)])
rec = tomography_record(U, ['Q0', 'Q1', 'Q2'], [0, 2], 300, [(0.05, 0.1), (0.02, 0.08)], 4)
cal = readout_matrix([(0.05, 0.1), (0.02, 0.08)]).T
singular = np.array([[0.5, 0.5, 0, 0], [0.5, 0.5, 0, 0], [0, 0, 0.7, 0.2], [0, 0, 0.3, 0.8]])
ans = {'record': rec, 'cal': cal, 'singular': singular,
       'plain': state2pop(rec, [0, 2]), 'calibrated': state2pop(rec, [0, 2], 2, cal),
       'singular_pop': state2pop(rec, [2, 0], 2, singular, False),
       'three': state2pop(rec, [1], 3, None, False)}
)");
  const Value rec = test_support::numpy::decode(ans["record"]);
  const Value cal = test_support::numpy::decode(ans["cal"]);
  const Value singular = test_support::numpy::decode(ans["singular"]);
  const struct {
    const char* name;
    base::Array ours;
  } cases[] = {
      {"plain", state2pop(rec, {0, 2})},
      {"calibrated", state2pop(rec, {0, 2}, 2, cal)},
      {"singular_pop", state2pop(rec, {2, 0}, 2, singular, false)},
      {"three", state2pop(rec, {1}, 3, Value(), false)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const base::Array want = test_support::numpy::decode_array(ans[c.name]);
    ASSERT_EQ(c.ours.shape, want.shape);
    // Each population must agree with the reference within 1e-12; the index is printed on failure.
    for (std::size_t i = 0; i < want.size(); ++i) EXPECT_NEAR(c.ours.reals()[i], want.reals()[i], 1e-12) << i;
  }
}
