#include "korvendal/task/razud/experiments/network_analysis.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdio>

#include "base/errors.hpp"
#include "base/numeric.hpp"
#include "korvendal/analysis/network_analysis.hpp"
#include "korvendal/task/razud/utils/in_process_server.hpp"
#include "platform/razud/app.hpp"

namespace ke = korvendal::experiments;
namespace ka = korvendal::analysis;
namespace app = platform::razud::app;
using base::Array;
using base::Value;

namespace {

// Three resonators of known frequency, far apart.
const double kResonators[] = {6.0e9, 6.3e9, 6.6e9};

base::Dict chip() {
  base::Dict tree;
  for (int i = 0; i < 3; ++i) {
    std::string name = "Q";
    name += std::to_string(i);
    tree.set(name,
             base::dict({{"qubit", base::dict({{"fr", kResonators[i]}, {"f01", 4.5e9 + 1e8 * i}})}}));
  }
  return tree;
}

// Attenuation in dB of a complex S21 trace: the resonators' dips become
// peaks of about 14 dB.
Array attenuation(const Array& s21, std::size_t begin, std::size_t count) {
  std::vector<double> db(count);
  for (std::size_t i = 0; i < count; ++i) db[i] = -20 * std::log10(std::abs(s21.complexes()[begin + i]));
  return Array::real(std::move(db));
}

// The record's frequency axis, which must be its last: the trace's
// frequencies, evenly spaced from start to stop (numpy's linspace).
Array frequencies(const Value& record, double start, double stop, std::int64_t n) {
  const auto& axes = record["meta"]["axis"].as_dict().entries();
  EXPECT_FALSE(axes.empty());
  if (axes.empty()) return Array::real({});
  const auto& [name, axis] = axes.back();
  EXPECT_EQ(name, Value("freq"));
  EXPECT_EQ(axis.repr(), base::dict({{"def", Array::real(base::numeric::linspace(start, stop, n))}}).repr());
  return axis["def"].as_array();
}

}  // namespace

TEST(NetworkAnalysis, OnePowerRecipeAndTrace) {
  kvtest::RazudServer server(chip());
  const std::int64_t rid = ke::network_analysis(5.9e9, 6.7e9, 1601, -30, 300);
  Value record = app::get_data_by_rid(rid);
  EXPECT_EQ(record["title"], Value("NAS21"));
  EXPECT_EQ(record["meta"]["other"].repr(),
            "{'NA.CH1.FrequencyStart': 5900000000.0, 'NA.CH1.FrequencyStop': 6700000000.0, "
            "'NA.CH1.NumberOfPoints': 1601, 'NA.CH1.Bandwidth': 300, 'power': -30, "
            "'NA.CH1.Power': -30, 'signal': 'S'}");
  EXPECT_EQ(record["meta"]["link"].repr(), "{'NA.CH1.Power': 'power'}");

  // The record carries the trace's frequencies as its axis, as the other
  // records carry theirs: its one axis, the data's one dimension.
  EXPECT_EQ(record["meta"]["axis"].as_dict().size(), 1u);
  const Array freq = frequencies(record, 5.9e9, 6.7e9, 1601);
  ASSERT_EQ(freq.reals().size(), 1601u);
  EXPECT_EQ(freq.reals().front(), 5.9e9);
  EXPECT_EQ(freq.reals().back(), 6.7e9);

  // The resonators' dips are the trace's peaks, each within one step.
  const Array& s21 = record["data"]["S"].as_array();
  ASSERT_EQ(s21.shape, (std::vector<std::size_t>{1601}));
  const double step = 0.8e9 / 1600;
  auto [px, py] = ka::find_peak(attenuation(s21, 0, 1601), freq);
  ASSERT_EQ(px.size(), 3u) << Value(px).repr();
  for (int i = 0; i < 3; ++i) {
    EXPECT_NEAR(px.reals()[i], kResonators[i], step) << i;
    EXPECT_GT(py.reals()[i], 10.0);
  }
}

TEST(NetworkAnalysis, PowerSweepFollowsEveryPowerAndPeaksPerRow) {
  kvtest::RazudServer server(chip());
  const std::int64_t rid = ke::network_analysis_2d(5.9e9, 6.7e9, 801, -30, -20, 3);
  Value record = app::get_data_by_rid(rid);
  // The axes as the data's dimensions: the powers, then the frequencies.
  EXPECT_EQ(record["meta"]["axis"].as_dict().size(), 2u);
  EXPECT_EQ(record["meta"]["axis"]["power"]["def"], Value(Array::real({-30, -25, -20})));
  const Array freq = frequencies(record, 5.9e9, 6.7e9, 801);
  ASSERT_EQ(freq.reals().size(), 801u);
  const Array& s21 = record["data"]["S"].as_array();
  ASSERT_EQ(s21.shape, (std::vector<std::size_t>{3, 801}));
  std::vector<double> db;
  for (std::size_t row = 0; row < 3; ++row) {
    Array a = attenuation(s21, row * 801, 801);
    db.insert(db.end(), a.reals().begin(), a.reals().end());
  }
  auto rows = ka::find_peak_2d(Array::real(db, {3, 801}), freq, Array::real({-30, -25, -20}));
  ASSERT_EQ(rows.size(), 3u);
  const double step = 0.8e9 / 800;
  for (std::size_t row = 0; row < 3; ++row) {
    ASSERT_EQ(rows[row].x.size(), 3u) << row;
    for (int i = 0; i < 3; ++i) EXPECT_NEAR(rows[row].x.reals()[i], kResonators[i], step);
    EXPECT_EQ(rows[row].y, Array::real(std::vector<double>(3, -30.0 + 5 * row)));
  }
}

TEST(NetworkAnalysis, OnePowerPointSweepsOnceAtTheStart) {
  kvtest::RazudServer server(chip());
  Value record = app::get_data_by_rid(ke::network_analysis_2d(5.9e9, 6.7e9, 101, -12, -10, 1));
  EXPECT_EQ(record["meta"]["axis"]["power"]["def"], Value(Array::real({-12})));
  EXPECT_EQ(record["data"]["S"].as_array().shape, (std::vector<std::size_t>{1, 101}));
}

// Swept, a start, a stop or a number of points changes the trace's
// frequencies from point to point: the record has no frequency axis then,
// only the sweep's.
TEST(NetworkAnalysis, ASweptFrequencySettingLeavesTheSweepsAxisOnly) {
  kvtest::RazudServer server(chip());
  const Value record =
      app::get_data_by_rid(ke::network_analysis(base::list({5.9e9, 6.0e9}), 6.7e9, 101, -30, 300));
  EXPECT_EQ(record["meta"]["axis"].repr(), "{'NA.CH1.FrequencyStart': {'def': [5900000000.0, 6000000000.0]}}");
  EXPECT_EQ(record["data"]["S"].as_array().shape, (std::vector<std::size_t>{2, 101}));
}

TEST(NetworkAnalysis, ClientErrorsPassThrough) {
  kvtest::RazudServer server(chip());
  EXPECT_THROW(ke::network_analysis(3e9, 7.3e9, 1.5), base::ValueError);
}

TEST(NetworkAnalysisProgram, FailsWithTheClientsErrorWhenNoServerAnswers) {
  const std::string exe =
      std::string(KORVENDAL_BINARY_DIR) + "/bin/korvendal.task.razud.experiments.network_analysis";
  // Port 1 on the loopback: nothing listens there.
  FILE* p = popen(("RAZUD_HOST=127.0.0.1 RAZUD_PORT=1 " + exe + " 2>&1").c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string out;
  char buf[512];
  while (std::fgets(buf, sizeof buf, p)) out += buf;
  int status = pclose(p);
  EXPECT_NE(status, 0);
  EXPECT_NE(out.find("Connection"), std::string::npos) << out;
}
