/*
 * Tests the readout helpers: flattening nested mapping keys into dotted texts, classifying complex
 * readouts one bit at a time with an installed method, counting state codes as outcome texts, and
 * turning those counts into fractions.
 */
#include <gtest/gtest.h>

#include "base/errors.hpp"
#include "platform/vuzave/readout_services.hpp"
#include "support/expect.hpp"

namespace vz = platform::vuzave;
using test_support::expect_error;

TEST(FlattenDictIter, JoinsNestedMappingKeysOnly) {
  const base::Value raw = base::dict({{"READ", base::dict({{"AD.CH1.IQ", 1}, {"AD.CH2", base::dict({{"IQ", 2}})}})},
                                      {"x", base::list({base::dict({{"a", 1}})})},
                                      {3, "three"}});
  // Keys are joined only through nested dicts; the list under 'x' is passed whole, and the integer
  // key 3 comes out as the text '3'.
  std::vector<std::string> seen;
  vz::flattenDictIter(raw.as_dict(), [&](const std::string& k, const base::Value& v) {
    seen.push_back(k + "=" + v.repr());
  });
  EXPECT_EQ(seen, (std::vector<std::string>{"READ.AD.CH1.IQ=1", "READ.AD.CH2.IQ=2", "x=[{'a': 1}]", "3='three'"}));
}

TEST(ClassifyData, AppliesTheStateMethodPerBit) {
  // The 'state' method gives code 2 when the real part is above the bit's threshold and 1
  // otherwise; a record with no threshold uses 0.
  vz::install_classify_method("state", [](const base::Array& d, const base::Dict& p) {
    const double thr = p.find("threshold") ? p.at("threshold").to_real() : 0.0;
    std::vector<std::int64_t> out;
    for (auto z : d.complexes()) out.push_back(z.real() > thr ? 2 : 1);
    return base::Array::integer(out, d.shape);
  });
  const auto data = base::Array::complex({{1, 0}, {1, 0}, {-1, 0}, {3, 0}}, {2, 2});
  const vz::GateParamsList params{std::make_shared<const base::Dict>(),
                                  std::make_shared<const base::Dict>(base::Dict{{"threshold", 2.0}})};
  // Each column is one bit: column 0 holds 1 and -1 against threshold 0, giving 2 and 1; column 1
  // holds 1 and 3 against threshold 2, giving 1 and 2; row-major that is 2, 1, 1, 2.
  const base::Array codes = vz::classify_data(data, params);
  EXPECT_EQ(codes.ints(), (std::vector<std::int64_t>{2, 1, 1, 2}));
  EXPECT_EQ(codes.shape, (std::vector<std::size_t>{2, 2}));
  expect_error<base::ValueError>([&] { vz::classify_data(data, params, true); },
                                 "classify_data: averaged classification is not supported (avg must be False)");
  expect_error<base::ValueError>([&] { vz::classify_data(data, {params[0]}); },
                                 "classify_data: 1 parameter records for 2 bits");
}

TEST(CountState, OutcomeTextsAndDiagonal) {
  // Rows (1,2), (2,2), (1,2), (4,1) map codes 1, 2, 4 to digits 0, 1, 2, giving '01' twice, '11'
  // once and '20' once; dividing by the 4 shots gives 0.5, 0.25 and 0.25.
  const auto states = base::Array::integer({1, 2, 2, 2, 1, 2, 4, 1}, {4, 2});
  const base::Value counts = vz::count_state(states);
  EXPECT_EQ(counts.repr(), "{'01': 2, '11': 1, '20': 1}");
  EXPECT_EQ(vz::count_to_diag(counts).repr(), "{'01': 0.5, '11': 0.25, '20': 0.25}");
  // 3 is not a power of two, so it is not a valid state code.
  expect_error<base::ValueError>([] { vz::count_state(base::Array::integer({3}, {1, 1})); },
                                 "count_state: 3 is not a state code (1, 2, 4, ..., 128)");
  expect_error<base::TypeError>([] { vz::count_to_diag(base::Value(1)); },
                                "count_to_diag: counts must be a dict, not int");
}
