// Every task draws noise of its own: a repeated measurement differs from the
// first as the shots' binomial noise says, and a server of the same noise
// seed given the same calls measures the same records (in process here; a
// real razud-standin in tests/e2e/noise.test.mjs).
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <vector>

#include "korvendal/task/mcp/tools.hpp"
#include "korvendal/task/razud/templates/harness.hpp"
#include "korvendal/task/razud/tools/tools.hpp"
#include "platform/razud/client.hpp"
#include "platform/razud/server_core.hpp"
#include "support/tool_call.hpp"
#include "support/tool_test.hpp"

namespace {

using base::Value;
using ojson = nlohmann::ordered_json;

// t1's shots a point.
constexpr double kShots = 1024;

class Noise : public test_support::ToolTest {
 protected:
  // A t1 on Q0 whose 101 delays take its population from about 0.9 down to
  // 0.1; its record's share of shots read in level 1, point by point.
  static std::vector<double> t1(platform::razud::ServerCore& core) {
    ojson delays = ojson::array();
    for (int i = 0; i <= 100; ++i) delays.push_back(i * 5e-07);
    const auto [rid, failed] =
        test_support::call_tool(korvendal::task::mcp::tools::load(), "t1", {{"qubits", {"Q0"}}, {"delay", delays}});
    EXPECT_FALSE(failed) << rid;
    if (failed) return {};
    const Value record = core.call("get_data_by_rid", {Value(std::stoll(rid))});
    const base::Array& p = record["data"]["P1"].as_array();
    std::vector<double> out;
    for (std::size_t i = 0; i < p.size(); ++i) out.push_back(p.element(i).to_real());
    return out;
  }

  // The records of two t1 calls on a fresh in-process server of `seed`.
  static std::pair<std::vector<double>, std::vector<double>> two_calls(std::uint64_t seed) {
    auto core = std::make_shared<platform::razud::ServerCore>(razud_test::demo_chip().as_dict(),
                                                              platform::razud::ServerOptions{false, 0, seed});
    const platform::razud::TransportOverride route(platform::razud::in_process_transport(core));
    auto first = t1(*core);
    return {std::move(first), t1(*core)};
  }
};

}  // namespace

// Each point's shots are 1024 independent draws of one qubit whose chance
// p of reading 1 is the same in both calls: the counts' difference has the
// variance 2 p (1 - p) / 1024, so the sum over the points of its square in
// units of that variance (p estimated from both) is chi-square with about
// as many degrees of freedom as points. Repeats that copy the first call
// give 0; independent calls give m = 101 within six standard deviations,
// sqrt(2 m) each (a chance of about 1e-9 that a right sampler falls
// outside).
TEST_F(Noise, TwoRepeatsDifferAsTheShotsBinomialNoiseSays) {
  const std::vector<double> a = t1(server());
  const std::vector<double> b = t1(server());
  ASSERT_EQ(a.size(), 101u);
  ASSERT_EQ(b.size(), a.size());
  double chi2 = 0;
  int points = 0, differ = 0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    differ += a[i] != b[i];
    const double p = (a[i] + b[i]) / 2;
    if (p <= 0 || p >= 1) continue;
    chi2 += (a[i] - b[i]) * (a[i] - b[i]) / (2 * p * (1 - p) / kShots);
    ++points;
  }
  EXPECT_GT(differ, 80) << "the repeat copies the first call's noise";
  ASSERT_GT(points, 90);
  const double spread = 6 * std::sqrt(2.0 * points);
  EXPECT_GT(chi2, points - spread) << "the repeats differ less than their shots' noise";
  EXPECT_LT(chi2, points + spread) << "the repeats differ more than their shots' noise";
  // The populations themselves: about 0.9 first, about 0.1 last.
  EXPECT_GT(a.front(), 0.8);
  EXPECT_LT(a.back(), 0.2);
}

TEST_F(Noise, TheSameSeedAndCallsGiveTheSameRecords) {
  const auto [first, again] = two_calls(7);
  ASSERT_EQ(first.size(), 101u);
  EXPECT_NE(first, again);
  EXPECT_EQ(two_calls(7), std::make_pair(first, again));
  const auto other = two_calls(8);
  EXPECT_NE(other.first, first);
  EXPECT_NE(other.second, again);
}

// A server started without a seed draws one of its own.
TEST(NoiseSeed, AServerWithoutASeedDrawsOneAndEveryTaskStartAnswersIt) {
  platform::razud::ServerCore fixed({}, platform::razud::ServerOptions{false, 0, 12345});
  EXPECT_EQ(fixed.seed(), 12345u);
  EXPECT_EQ(fixed.call("task_begin", {Value("T"), Value("iq"), Value(1)})["seed"], Value(std::int64_t{12345}));
  const platform::razud::ServerCore a, b;
  EXPECT_NE(a.seed(), b.seed());
  EXPECT_LT(a.seed(), std::uint64_t{1} << 63);
}
