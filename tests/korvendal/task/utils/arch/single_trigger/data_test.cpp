/*
 * Tests how raw device answers become results. decode_raw_data splits the raw answers. _sort_cbits
 * gathers each bit's column into a shots-by-bits array in bit order, together with that bit's
 * readout parameters. _process_classify turns the array into the entries the signal flags select.
 * assembly_data runs the whole path and adds the "_ts_" stamp. Cases where assembly_data works on
 * unmerged pairs or side-by-side columns are checked against the step-by-step path, down to the
 * repr. CaptureOut swaps the output stream, and a static object loads the veyra data handlers
 * before any test runs.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <random>
#include <sstream>

#include "base/errors.hpp"
#include "base/output.hpp"
#include "korvendal/task/utils/arch/single_trigger/classify.hpp"
#include "korvendal/task/utils/arch/single_trigger/data.hpp"
#include "korvendal/task/utils/arch/veyra/data.hpp"
#include "support/expect.hpp"
#include "support/golden.hpp"

namespace arch = korvendal::arch;
namespace vz = platform::vuzave;
using test_support::expect_error;
using vz::Signals;

namespace {

// Captures what the system prints while it lives.
class CaptureOut {
 public:
  // swap_out returns the stream it replaces; the destructor swaps that one back in.
  CaptureOut() : stream_(std::make_shared<std::ostringstream>()) { saved_ = base::swap_out(stream_); }
  ~CaptureOut() { base::swap_out(saved_); }
  std::string text() const { return stream_->str(); }

 private:
  std::shared_ptr<std::ostringstream> stream_;
  std::shared_ptr<std::ostream> saved_;
};

// Parameters sit behind a shared const pointer, so several entries can share one object; SortCbits
// checks that the pointer itself is passed on.
vz::ReadoutParams params(base::Dict d = {}) { return std::make_shared<const base::Dict>(std::move(d)); }

vz::CbitEntry entry(std::string channel, std::int64_t column, vz::ReadoutParams p = params()) {
  // The read address is "READ." followed by the channel, and the column picks a bit's slot within
  // that answer.
  return {"READ." + std::move(channel), column, 0.0, std::move(p), 0.0, 0.0, 1e-06};
}

base::Value pair(std::vector<double> i, std::vector<double> q, std::vector<std::size_t> shape) {
  return base::tuple({base::Array::real(std::move(i), shape), base::Array::real(std::move(q), shape)});
}

// Its constructor runs during static initialisation, so load_data has been called before the first
// test.
struct Installed {
  Installed() { arch::veyra::load_data(); }
};
const Installed installed;

}  // namespace

TEST(AssemblyData, DumpGoldenAndSilence) {
  base::Dict raw{{"READ.A.IQ", pair({1, 2, 3, 4}, {0, 0, 0, 0}, {4, 1})},
                 {"x", base::list({"a", 1, 2.5, nullptr, true, base::tuple({1})})}};
  const base::Value map = base::dict({{"signal", 18}});
  {
    CaptureOut out;
    // A copy is passed because assembly_data changes its input; the time-stamp test shows "_ts_"
    // being taken out of raw.
    base::Dict copy = raw;
    arch::assembly_data(copy, map);
    test_support::expect_golden("korvendal/task/utils/arch/single_trigger/golden/dump.txt", out.text());
  }
  CaptureOut out;
  {
    base::SuppressStdout quiet;
    // With stdout suppressed, the same call must add nothing to the captured text.
    arch::assembly_data(raw, map);
  }
  EXPECT_EQ(out.text(), "");
}

TEST(AssemblyData, TimeStampTakenOutOrClock) {
  CaptureOut out;
  // A "_ts_" already in raw is moved into the result as its last entry. Without one, as on the
  // second call, the result gets an integer clock reading above 1.7e18.
  base::Dict raw{{"_ts_", "stamp"}, {"READ.A.IQ", pair({1}, {1}, {1, 1})}};
  vz::DataMap map;
  map.signal = Signals::iq_avg.value();
  map.set(0, entry("A", 0));
  vz::Result r = arch::assembly_data(raw, map);
  EXPECT_EQ(r.at("_ts_"), base::Value("stamp"));
  EXPECT_EQ(r.entries().back().first, base::Value("_ts_"));
  EXPECT_FALSE(raw.contains(base::Value("_ts_")));
  EXPECT_EQ(r.at("iq_avg").as_array().complexes(), (std::vector<std::complex<double>>{{1, 1}}));
  const vz::Result again = arch::assembly_data(raw, map);
  EXPECT_TRUE(again.at("_ts_").is_int());
  EXPECT_GT(again.at("_ts_").as_int(), 1'700'000'000'000'000'000);
  EXPECT_EQ(out.text().find("_ts_"), std::string::npos);
}

// With no bits, even a population signal yields only the stamp.
TEST(AssemblyData, EmptyCbitsGiveNoSignalEntries) {
  CaptureOut out;
  base::Dict raw{{"READ.A.IQ", pair({1}, {1}, {1, 1})}};
  vz::DataMap map;
  map.signal = Signals::population.value();
  const vz::Result r = arch::assembly_data(raw, map);
  ASSERT_EQ(r.size(), 1u);
  EXPECT_TRUE(r.contains(base::Value("_ts_")));
}

// Labels under "data" name read addresses. "t" is copied because READ.dev.temp exists, and "lbl"
// is dropped because READ.dev.gone is absent. The "_ts_" label does not replace the integer stamp,
// which leaves two entries.
TEST(AssemblyData, LabelsCopiedOnlyWhenTheirReadIsPresent) {
  CaptureOut out;
  base::Dict raw{{"READ.dev.temp", 4.2}, {"lbl", 1}};
  const base::Value map = base::dict({{"data", base::dict({{"t", "dev.temp"}, {"lbl", "dev.gone"}, {"_ts_", "dev.temp"}})}});
  const vz::Result r = arch::assembly_data(raw, map);
  EXPECT_EQ(r.size(), 2u);
  EXPECT_EQ(r.at("t"), base::Value(4.2));
  EXPECT_TRUE(r.at("_ts_").is_int());
}

// A is row-major [[0, 1], [10, 11]], and each shot row lists bits 0, 1, 2, read from A col 0, B
// col 0 and A col 1. Shot 0 is therefore 0, 100, 1. C is never referenced and is ignored.
TEST(SortCbits, InterleavedChannelsAndShapes) {
  arch::DecodedData raw;
  raw.set("READ.A.IQ", base::Array::complex({{0, 0}, {1, 0}, {10, 0}, {11, 0}}, {2, 2}));
  raw.set("READ.B.IQ", base::Array::complex({{100, 0}, {110, 0}}, {2, 1}));
  raw.set("READ.C.IQ", base::Array::complex({{7, 0}}, {1, 1}));
  const arch::CbitList cbits{{2, entry("A", 1, params({{"n", 2}}))}, {0, entry("A", 0, params({{"n", 0}}))},
                             {1, entry("B", 0, params({{"n", 1}}))}};
  const auto [data, gate_list] = arch::_sort_cbits(raw, cbits);
  EXPECT_EQ(data.shape, (std::vector<std::size_t>{2, 3}));
  EXPECT_EQ(data.complexes(), (std::vector<std::complex<double>>{{0, 0}, {100, 0}, {1, 0}, {10, 0}, {110, 0}, {11, 0}}));
  ASSERT_EQ(gate_list.size(), 3u);
  EXPECT_EQ(gate_list[1]->at("n"), base::Value(1));
  EXPECT_EQ(gate_list[2].get(), cbits[0].second.params.get());  // shared, not copied

  arch::DecodedData traces;
  // A trace answer gives every bit the whole trace regardless of column. The result is laid out
  // (samples, shots, bits), so sample 0 of shot 0 is 1 for both bits.
  traces.set("READ.T.TraceIQ", base::Array::real({1, 2, 3, 4, 5, 6}, {2, 3}));  // (shots, samples)
  const auto [tr, _] = arch::_sort_cbits(traces, {{0, entry("T", 0)}, {1, entry("T", 1)}});
  EXPECT_EQ(tr.shape, (std::vector<std::size_t>{3, 2, 2}));
  EXPECT_EQ(tr.reals(), (std::vector<double>{1, 1, 4, 4, 2, 2, 5, 5, 3, 3, 6, 6}));

  arch::DecodedData flat;
  flat.set("READ.A.IQ", base::Array::real({5, 6}, {2}));
  // String bits sort as strings, so "c10" (column 1, value 6) precedes "c2".
  const auto [one, __] = arch::_sort_cbits(flat, {{"c2", entry("A", 0)}, {"c10", entry("A", 1)}});
  EXPECT_EQ(one.reals(), (std::vector<double>{6, 5}));  // "c10" < "c2"
  // No bits give an empty 1-D array and an empty gate list.
  const auto [none, gl] = arch::_sort_cbits(flat, {});
  EXPECT_EQ(none.shape, (std::vector<std::size_t>{0}));
  EXPECT_TRUE(gl.empty());
}

// One bit or several, read from merged answers, from unmerged (I, Q) pairs or
// from both at once: each bit's column, every shot in order, the same values.
TEST(SortCbits, ColumnsOfMergedAnswersAndOfPairs) {
  // Answers nested under "READ" stay unmerged (I, Q) pairs after decoding, as find_pair confirms
  // below.
  const base::Dict raw{{"READ", base::dict({{"A.IQ", pair({1, 2, 3, 4, 5, 6}, {-1, -2, -3, -4, -5, -6}, {2, 3})},
                                            {"B.IQ", pair({7, 8}, {0.5, 0.25}, {2, 1})}})}};
  const base::Value merged_b = base::Array::complex({{7, 0.5}, {8, 0.25}}, {2, 1});
  arch::DecodedData merged;
  merged.set("READ.A.IQ", base::Array::complex({{1, -1}, {2, -2}, {3, -3}, {4, -4}, {5, -5}, {6, -6}}, {2, 3}));
  merged.set("READ.B.IQ", merged_b);
  using C = std::complex<double>;
  // In the third case each shot row is A col 1, B col 0, A col 0. Shot 0 reads 2-2i, 7+0.5i, 1-i
  // and shot 1 reads 5-5i, 8+0.25i, 4-4i.
  const std::pair<arch::CbitList, std::vector<C>> cases[] = {
      {{{0, entry("A", 2)}}, {C(3, -3), C(6, -6)}},
      {{{0, entry("B", 0)}}, {C(7, 0.5), C(8, 0.25)}},
      {{{0, entry("A", 1)}, {1, entry("B", 0)}, {2, entry("A", 0)}},
       {C(2, -2), C(7, 0.5), C(1, -1), C(5, -5), C(8, 0.25), C(4, -4)}},
  };
  for (const auto& [cbits, want] : cases) {
    const arch::DecodedData pairs = arch::decode_raw_data(raw);
    ASSERT_NE(pairs.find_pair("READ.A.IQ"), nullptr);
    // Pairs and merged arrays must give identical shapes and values.
    for (const arch::DecodedData* data : {&pairs, static_cast<const arch::DecodedData*>(&merged)}) {
      const auto [got, _] = arch::_sort_cbits(*data, cbits);
      EXPECT_EQ(got.shape, (std::vector<std::size_t>{2, cbits.size()}));
      EXPECT_EQ(got.complexes(), want) << cbits.size() << " bits";
    }
    // Pairs for some bits, merged answers for others.
    arch::DecodedData mixed = arch::decode_raw_data(raw);
    mixed.set("READ.B.IQ", merged_b);
    const auto [got, _] = arch::_sort_cbits(mixed, cbits);
    EXPECT_EQ(got.complexes(), want) << cbits.size() << " bits, mixed";
  }
}

// A string in place of an answer is raised with the device's text. When the IQ answer is missing,
// the error names the TraceIQ address. B has 1 shot and C has 3, so combining them fails.
TEST(SortCbits, Errors) {
  arch::DecodedData raw;
  raw.set("READ.A.IQ", base::Value("timeout on AD"));
  raw.set("READ.A.TraceIQ", base::Array::real({1}, {1, 1}));
  raw.set("READ.B.IQ", base::Array::real({1, 2}, {1, 2}));
  raw.set("READ.C.IQ", base::Array::real({1, 2, 3}, {3, 1}));
  expect_error<base::ValueError>([&] { arch::_sort_cbits(raw, {{0, entry("A", 0)}}); },
                                 "('error on ad', 'timeout on AD')");
  expect_error<base::KeyError>([&] { arch::_sort_cbits(raw, {{0, entry("X", 0)}}); }, "'READ.X.TraceIQ'");
  expect_error<base::TypeError>([&] { arch::_sort_cbits(raw, {{0, entry("B", 0)}, {"c0", entry("B", 1)}}); },
                                "classical bits must be all int or all str, not both (0 and 'c0')");
  expect_error<base::IndexError>([&] { arch::_sort_cbits(raw, {{0, entry("B", 2)}}); },
                                 "index 2 is out of bounds for axis 1 with size 2");
  expect_error<base::ValueError>([&] { arch::_sort_cbits(raw, {{0, entry("B", 0)}, {1, entry("C", 0)}}); },
                                 "all input arrays must have the same shape");
}

// Inputs to the key table: data has two shots of two bits, and the classifier takes any value.
// remote_count gives no entries here, because remote counts go through _sort_remote_count_data.
// Population also adds P0..P3 and Q0..Q3.
TEST(ProcessClassify, SignalBranches) {
  const auto data = base::Array::complex({{1, 0}, {-1, 0}, {1, 0}, {1, 0}}, {2, 2});
  const vz::GateParamsList gpl{params(), params()};
  const auto classify = arch::_get_classify_func(base::Value("anything"));
  const std::pair<vz::Signal, std::string> table[] = {
      {Signals::remote_count, ""},
      {Signals::_remote, "remote_state"},
      {Signals::remote_trace_avg, "remote_trace_avg"},
      {Signals::remote_population | Signals::iq, "remote_population"},
      {Signals::trace | Signals::iq | Signals::state, "trace"},
      {Signals::trace_avg, "trace_avg"},
      {Signals::iq, "iq"},
      {Signals::iq_avg | Signals::population, "P0 P1 P2 P3 Q0 Q1 Q2 Q3 iq_avg population"},
      {Signals::state, "state"},
      {Signals::count, "count"},
      {Signals::diag | Signals::iq, "diag iq"},
  };
  for (const auto& [signal, keys] : table) {
    std::vector<std::string> got;
    for (const auto& [k, v] : arch::_process_classify(data, gpl, signal, classify)) got.push_back(k.as_text());
    std::sort(got.begin(), got.end());
    std::string joined;
    for (const auto& k : got) joined += (joined.empty() ? "" : " ") + k;
    EXPECT_EQ(joined, keys) << signal.name();
  }
  // Averages run over shots per bit: (1 + 1) / 2 = 1 and (-1 + 1) / 2 = 0.
  const base::Dict avg = arch::_process_classify(data, gpl, Signals::iq_avg, classify);
  EXPECT_EQ(avg.at("iq_avg").as_array().complexes(), (std::vector<std::complex<double>>{{1, 0}, {0, 0}}));
  // The count and diag flags without state need the "state" entry and fail with its key.
  expect_error<base::KeyError>([&] { arch::_process_classify(data, gpl, Signals::_count | Signals::_diag, classify); },
                               "'state'");
  expect_error<base::ValueError>([&] { vz::Signal(1024); }, "1024 is not a valid Signal");
}

TEST(ProcessClassify, PopulationsAndCorrections) {
  // Bit 0: codes 1, 2, 2, 2 counted, 0, 3, 256 ignored; bit 1: 2, 1, 1, 4, 2, 2, 2.
  const vz::GateParamsList plain{params(), params()};
  // Code 1 is level 0, code 2 level 1, and code 4 level 2. Bit 0 counts four shots, so P1 = 3/4
  // and P0 = 1/4. Bit 1 counts all seven: P0 = 2/7, P1 = 4/7 and P2 = 1/7.
  const auto states = base::Array::integer({1, 2, 2, 1, 2, 1, 2, 4, 0, 2, 3, 2, 256, 2}, {7, 2});
  const auto fixed = [&](const base::Array&, const vz::GateParamsList&, bool) { return states; };
  const auto data = base::Array::complex(std::vector<std::complex<double>>(14), {7, 2});
  base::Dict r = arch::_process_classify(data, plain, Signals::population, fixed);
  EXPECT_EQ(r.at("population").as_array().reals(), (std::vector<double>{0.75, 4.0 / 7}));
  EXPECT_EQ(r.at("P0").as_array().reals(), (std::vector<double>{0.25, 2.0 / 7}));
  EXPECT_EQ(r.at("P2").as_array().reals(), (std::vector<double>{0.0, 1.0 / 7}));
  EXPECT_EQ(r.at("Q1").repr(), "[0.75, 0.5714285714285714]");

  const base::Value m3 = base::list({base::list({1.0, 0.0, 0.0}), base::list({0.0, 0.5, 0.0}), base::list({0.0, 0.0, 1.0})});
  // Bit 0's population becomes (P1 - Pg) / (Pe - Pg) = (0.75 - 0.25) / 0.5 = 1.0. Its Q values
  // come from inverting M = diag(1, 0.5, 1), so Q1 = 0.75 / 0.5 = 1.5. Bit 1's identity M leaves
  // its values unchanged.
  const vz::GateParamsList corrected{params({{"PgPe", base::list({0.25, 0.75})}, {"M", m3}}),
                                     params({{"M", base::Array::real({1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1}, {4, 4})}})};
  r = arch::_process_classify(data, corrected, Signals::population, fixed);
  EXPECT_EQ(r.at("population").as_array().reals(), (std::vector<double>{1.0, 4.0 / 7}));
  EXPECT_EQ(r.at("Q1").repr(), "[1.5, 0.5714285714285714]");
  EXPECT_EQ(r.at("Q2").repr(), "[0.0, 0.14285714285714285]");
  EXPECT_EQ(r.at("Q3").repr(), "[0.0]");

  // A singular or non-square M raises LinAlgError naming the bit. A PgPe with one value fails to
  // unpack. Equal Pg and Pe divide by zero and give inf rather than an error.
  const vz::GateParamsList singular{params({{"M", base::list({base::list({1, 1}), base::list({1, 1})})}}), params()};
  expect_error<arch::LinAlgError>([&] { arch::_process_classify(data, singular, Signals::population, fixed); },
                                  "readout matrix \"M\" of bit 0 is singular");
  const vz::GateParamsList wide{params(), params({{"M", base::list({base::list({1, 0})})}})};
  expect_error<arch::LinAlgError>([&] { arch::_process_classify(data, wide, Signals::population, fixed); },
                                  "readout matrix \"M\" of bit 1 must be square, not 1x2");
  const vz::GateParamsList bad_pair{params({{"PgPe", base::list({0.1})}}), params()};
  expect_error<base::ValueError>([&] { arch::_process_classify(data, bad_pair, Signals::population, fixed); },
                                 "not enough values to unpack (expected 2, got 1)");
  const vz::GateParamsList equal{params({{"PgPe", base::list({0.5, 0.5})}}), params()};
  r = arch::_process_classify(data, equal, Signals::population, fixed);
  EXPECT_TRUE(std::isinf(r.at("population").as_array().reals()[0]));
}

// Bits that are all the side-by-side columns of one answer are decoded row by
// row; their averages (sums in shot order) and populations must still be the
// merged data's to the bit, beside bits read column by column.
TEST(AssemblyData, SideBySideColumnsMatchTheMergedData) {
  CaptureOut out;
  std::mt19937_64 rng(12);
  std::normal_distribution<double> noise(0.0, 1.0);
  const auto answer = [&](std::size_t shots, std::size_t columns) {
    std::vector<double> i(shots * columns), q(shots * columns);
    for (auto& x : i) x = noise(rng);
    for (auto& x : q) x = noise(rng);
    return pair(std::move(i), std::move(q), {shots, columns});
  };
  // The same tuned parameters serve bit 1, every C column and bit 11, so decoding row by row must
  // apply each bit's own parameters.
  const vz::ReadoutParams tuned = params({{"phi", 0.3}, {"threshold", 0.1}, {"PgPe", base::list({0.05, 0.92})}});
  // One shot and 333 shots cover a single row and long sums in shot order.
  for (const std::size_t shots : {std::size_t{1}, std::size_t{333}}) {
    base::Dict raw{{"READ", base::dict({{"A.IQ", answer(shots, 3)}, {"C.IQ", answer(shots, 8)}})}};
    vz::DataMap map;
    map.signal = (Signals::iq_avg | Signals::population).value();
    for (int k = 0; k < 3; ++k) map.set(k, entry("A", k, k == 1 ? tuned : params()));
    for (int k = 0; k < 8; ++k) map.set(3 + k, entry("C", k, tuned));
    // Bit 11 reads A column 1 again, so two bits share one column.
    map.set(11, entry("A", 1, tuned));
    // The expected result takes the step-by-step path; assembly_data must match it down to the
    // repr.
    const auto [data, gate_list] = arch::_sort_cbits(arch::decode_raw_data(raw), map.cbits);
    const base::Dict want =
        arch::_process_classify(data, gate_list, vz::Signal(map.signal), arch::_get_classify_func(base::Value()));
    base::Dict got = arch::assembly_data(raw, map);
    got.erase(base::Value("_ts_"));
    EXPECT_EQ(base::Value(got).repr(), base::Value(want).repr()) << shots << " shots";
  }
}

// Populations of unmerged (I, Q) pairs are decoded in place; they must be the
// entries the merged data gives, ties on the threshold and empty answers too.
TEST(AssemblyData, PairPopulationsMatchTheMergedData) {
  CaptureOut out;
  std::mt19937_64 rng(11);
  std::uniform_int_distribution<int> pick(-4, 4);
  const auto answer = [&](std::size_t shots, std::size_t columns) {
    std::vector<double> i(shots * columns), q(shots * columns);
    // Values are multiples of 0.25 in [-1, 1], so many land exactly on the 0.25 threshold and test
    // tie handling.
    for (auto& x : i) x = pick(rng) * 0.25;
    for (auto& x : q) x = pick(rng) * 0.25;
    return pair(std::move(i), std::move(q), {shots, columns});
  };
  const base::Value m = base::list({base::list({0.95, 0.05, 0.0, 0.0}), base::list({0.08, 0.9, 0.02, 0.0}),
                                    base::list({0.0, 0.1, 0.9, 0.0}), base::list({0.0, 0.0, 0.0, 1.0})});
  const vz::ReadoutParams tuned =
      params({{"phi", 0.3}, {"threshold", 0.25}, {"PgPe", base::list({0.05, 0.92})}, {"M", m}});
  const vz::ReadoutParams tied = params({{"threshold", 0.25}, {"PgPe", base::tuple({0.1, 0.8})}});
  const vz::ReadoutParams turned = params({{"phi", std::numbers::pi}, {"threshold", -0.5}});
  // The cases cover zero shots, a single shot, and population alone or combined with the _avg_iq
  // or _diag flags.
  const std::pair<std::size_t, vz::Signal> cases[] = {
      {0, Signals::iq_avg | Signals::population}, {1, Signals::iq_avg | Signals::population},
      {9, Signals::population},                    {9, Signals::population | Signals::_avg_iq},
      {9, Signals::population | Signals::_diag},   {64, Signals::iq_avg | Signals::population},
  };
  for (const auto& [shots, signal] : cases) {
    base::Dict raw{{"READ", base::dict({{"A.IQ", answer(shots, 3)}, {"B.IQ", answer(shots, 1)}})}};
    vz::DataMap map;
    map.signal = signal.value();
    // Bits 2 and 3 both read A column 2 under different parameters. Bit 0 is rotated by pi with a
    // negative threshold, and bit 1 uses the defaults.
    map.set(3, entry("A", 2, tuned));
    map.set(1, entry("B", 0));
    map.set(0, entry("A", 0, turned));
    map.set(2, entry("A", 2, tied));
    const arch::DecodedData decoded = arch::decode_raw_data(raw);
    const auto [data, gate_list] = arch::_sort_cbits(decoded, map.cbits);
    const base::Dict want = arch::_process_classify(data, gate_list, signal, arch::_get_classify_func(base::Value()));
    base::Dict got = arch::assembly_data(raw, map);
    got.erase(base::Value("_ts_"));
    EXPECT_EQ(base::Value(got).repr(), base::Value(want).repr()) << shots << " shots, " << signal.name();
  }
  // A bad rotation fails alike, and only once there is a shot to classify.
  for (const std::size_t shots : {std::size_t{0}, std::size_t{2}}) {
    base::Dict raw{{"READ", base::dict({{"A.IQ", answer(shots, 1)}})}};
    vz::DataMap map;
    map.signal = (Signals::iq_avg | Signals::population).value();
    map.set(0, entry("A", 0));
    map.set(1, entry("A", 0, params({{"threshold", "high"}})));
    // With no shots nothing is classified, so the bad threshold raises nothing and bit 1's
    // population is NaN.
    if (shots == 0) {
      EXPECT_TRUE(std::isnan(arch::assembly_data(raw, map).at("population").as_array().reals()[1]));
      continue;
    }
    const std::string text = "readout parameter \"threshold\" must be a number, not str 'high'";
    expect_error<base::TypeError>([&] { arch::assembly_data(raw, map); }, text);
    // The step-by-step path must fail with the same text as assembly_data.
    const auto [data, gate_list] = arch::_sort_cbits(arch::decode_raw_data(raw), map.cbits);
    expect_error<base::TypeError>(
        [&] { arch::_process_classify(data, gate_list, vz::Signal(map.signal), arch::_get_classify_func(base::Value())); },
        text);
  }
}

TEST(DefaultClassify, RotationAndThreshold) {
  const auto z = base::Array::complex({{1, -0.5}, {-1, 0.5}, {0.2, 1}, {0.5, -2}}, {4});
  // The result is 2 when I·cos(phi) + Q·sin(phi) exceeds the threshold, and 1 otherwise. With no
  // parameters, phi and the threshold are 0. At phi = pi/2, (0.2, 1) projects to 1 and gives 2,
  // while (1, -0.5) projects to -0.5 and gives 1.
  EXPECT_EQ(arch::default_classify(z, {}).ints(), (std::vector<std::int64_t>{2, 1, 2, 2}));
  EXPECT_EQ(arch::default_classify(z, {{"phi", std::numbers::pi / 2}}).ints(), (std::vector<std::int64_t>{1, 2, 2, 1}));
  EXPECT_EQ(arch::default_classify(z, {{"threshold", 0.5}}).ints(), (std::vector<std::int64_t>{2, 1, 1, 1}));
  // A value exactly on the threshold is level 0.
  EXPECT_EQ(arch::default_classify(z, {{"threshold", 1}}).ints(), (std::vector<std::int64_t>{1, 1, 1, 1}));
  // phi + pi with threshold 0 swaps the two states.
  EXPECT_EQ(arch::default_classify(z, {{"phi", std::numbers::pi}}).ints(), (std::vector<std::int64_t>{1, 2, 1, 1}));
}

TEST(RemoteCounts, RekeyedToBitOrder) {
  arch::DecodedData raw;
  raw.set("READ.B.Counts", base::list({base::tuple({"011", 5}), base::tuple({"100", 7})}));
  // Bit 0 comes from B, while bits 1 and 2 come from A; only B returns counts.
  const arch::CbitList cbits{{0, entry("B", 0)}, {1, entry("A", 0)}, {2, entry("A", 1)}};
  const auto [ret, bits] = arch::_sort_remote_count_data(raw, cbits);
  EXPECT_EQ(base::Value(ret).repr(), "{('1', '0', '1'): 5, ('0', '1', '0'): 7}");
  EXPECT_EQ(bits.size(), 3u);
  // _resort keeps the key's items at the listed positions, so (1, 0) with [1] gives (0,). Its
  // errors carry Python's indexing messages.
  EXPECT_EQ(arch::_resort(base::tuple({1, 0}), {1}).repr(), "(0,)");
  expect_error<base::IndexError>([] { arch::_resort("0", {1}); }, "string index out of range");
  expect_error<base::TypeError>([] { arch::_resort(3, {0}); }, "'int' object is not subscriptable");
  // Without any counts answer the result is empty, not an error.
  const auto [empty, _] = arch::_sort_remote_count_data(arch::DecodedData{}, cbits);
  EXPECT_TRUE(empty.empty());

  CaptureOut out;
  // Through assembly_data, remote_count is the first entry and carries the rekeyed counts.
  base::Dict answers{{"READ", base::dict({{"A.IQ", pair({1, 2}, {0, 0}, {1, 2})}, {"B.IQ", pair({1}, {0}, {1, 1})},
                                          {"B.Counts", base::list({base::tuple({"011", 5})})}})}};
  vz::DataMap map;
  map.signal = Signals::remote_count.value();
  map.cbits = cbits;
  const vz::Result r = arch::assembly_data(answers, map);
  EXPECT_EQ(base::Value(r).repr().substr(0, 40), "{'remote_count': {('1', '0', '1'): 5}, '");
}
