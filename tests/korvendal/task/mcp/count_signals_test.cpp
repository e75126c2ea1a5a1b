// The signals that count the shots' outcomes ("count", "diag",
// "remote_count") make records on each of the five architectures, through
// the default tool set (spectrum) and through a lab program (a recipe
// submitted with the measurement client): one count per outcome and point,
// the outcomes (one level digit per qubit of qubits_read, in its order,
// whatever the classical bits) listed in meta.axis.outcome, the counts of a point summing to the shots. The names
// that are no signal to record are refused before any task, in words that
// list every signal that records; so is "remote_count" on veyra2, whose
// digitisers the instruments count nothing of.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/errors.hpp"
#include "korvendal/task/utils/circuits/circuits.hpp"
#include "platform/razud/app.hpp"
#include "platform/razud/server_core.hpp"
#include "platform/vuzave/signal.hpp"
#include "support/chips.hpp"
#include "support/env.hpp"
#include "support/expect.hpp"
#include "support/tool_test.hpp"

namespace {

namespace app = platform::razud::app;
using base::Value;

struct Arch {
  const char* name;
  const char* chip;
};

// Each architecture with a demo chip of its readout.
constexpr Arch kArchs[] = {{"veyra", "data/demo-chip.json"},
                           {"veyra2", "data/demo-chip-veyra2.json"},
                           {"s11", "data/demo-chip.json"},
                           {"s18", "data/demo-chip-s18.json"},
                           {"s13a", "data/demo-chip.json"}};

constexpr const char* kCountSignals[] = {"count", "diag", "remote_count"};

const std::string kRecording =
    "the signals that record are 'trace', 'iq', 'state', 'trace_avg', 'iq_avg', 'count', 'diag', 'population', "
    "'remote_trace_avg', 'remote_iq_avg', 'remote_count', 'remote_population' and network-analyser traces ('NAS21')";

const std::string kVeyra2Counts =
    "signal 'remote_count' records the instruments' own counts, which the architecture utils.arch:veyra2 (option "
    "arch: VEDEZ_ARCH, vedez.ini) does not read: its digitisers take several readout windows a shot, and it decodes "
    "their IQ values only. The signal 'count' counts the states that it reads from them";

class CountSignals : public test_support::ToolTest {
 protected:
  // The measurement server serves `arch`'s chip, and `arch` compiles.
  void serve(const Arch& arch) {
    route_.reset();
    core_ = std::make_shared<platform::razud::ServerCore>(test_support::chip_file(arch.chip).as_dict(),
                                                          platform::razud::ServerOptions{true, 0, kNoiseSeed});
    route_ = std::make_unique<platform::razud::TransportOverride>(platform::razud::in_process_transport(core_));
    server().reset_test();
    arch_.set("VEDEZ_ARCH", std::string("utils.arch:") + arch.name);
  }

  Value record(std::int64_t rid) { return server().call("get_data_by_rid", {Value(rid)}); }

  test_support::ScopedEnv arch_;
};

// The record of a count signal: `points` rows of counts over the outcomes of
// `qubits` read qubits, each row summing to the record's shots ("diag": to
// 1). Returns the outcomes.
std::vector<std::string> expect_counts(const Value& record, const std::string& signal, std::size_t points,
                                       std::size_t qubits) {
  const base::Array& counts = record["data"][signal].as_array();
  const Value& outcomes = record["meta"]["axis"]["outcome"]["def"];
  std::vector<std::string> out;
  for (const Value& o : outcomes.items()) {
    EXPECT_EQ(o.as_text().size(), qubits) << o.repr();
    out.push_back(o.as_text());
  }
  EXPECT_FALSE(out.empty());
  EXPECT_TRUE(std::is_sorted(out.begin(), out.end()));
  EXPECT_EQ(counts.shape, (std::vector<std::size_t>{points, out.size()}));
  EXPECT_EQ(counts.dtype(), signal == "diag" ? base::Array::Dtype::Real : base::Array::Dtype::Int);
  const double shots = signal == "diag" ? 1.0 : record["meta"]["shots"].to_real();
  for (std::size_t p = 0; p < points; ++p) {
    double sum = 0;
    for (std::size_t k = 0; k < out.size(); ++k) sum += counts.element(p * out.size() + k).to_real();
    EXPECT_NEAR(sum, shots, 1e-9 * shots) << "point " << p;
  }
  return out;
}

// Read Q0 (bit 0) and Q1 (bit 1) after a pi pulse on Q1.
Value flip_q1_and_read(const base::Dict&, const base::Context& ctx) {
  namespace circuits = korvendal::circuits;
  const circuits::Names both{"Q0", "Q1"};
  circuits::Circuit c = circuits::init_bias(ctx, both);
  c.add(circuits::Instruction::call("R", {Value(0)}), "Q1");
  c.add(circuits::Instruction::call("R", {Value(0)}), "Q1");
  c.add(circuits::Instruction::name("Barrier"), both);
  c.add(circuits::Instruction::call("Measure", {Value(0)}), "Q0");
  c.add(circuits::Instruction::call("Measure", {Value(1)}), "Q1");
  return c.to_value();
}

app::Recipe flip_recipe(const std::string& signal, std::int64_t shots) {
  app::Recipe r("Counts", signal, shots);
  r.circuit = flip_q1_and_read;
  r["repeat"] = base::list({0, 1});
  return r;
}

}  // namespace

// Through the default tool set: spectrum of Q0 and Q1 at two frequencies.
TEST_F(CountSignals, SpectrumRecordsTheCountsOfEachPointOnEveryArchitecture) {
  for (const Arch& arch : kArchs) {
    serve(arch);
    for (const std::string signal : kCountSignals) {
      SCOPED_TRACE(std::string(arch.name) + " " + signal);
      const auto [answer, failed] =
          call("spectrum", {{"qubits", {"Q0", "Q1"}}, {"freq", {0.0, 2e6}}, {"absolute", false}, {"signal", signal}});
      if (std::string(arch.name) == "veyra2" && signal == "remote_count") {
        EXPECT_EQ(answer, "spectrum: " + kVeyra2Counts);
        EXPECT_TRUE(failed);
        EXPECT_EQ(task_begins(), 0);
        continue;
      }
      ASSERT_FALSE(failed) << answer;
      const Value r = record(std::stoll(answer));
      EXPECT_EQ(r["meta"]["other"]["signal"], Value(signal));
      expect_counts(r, signal, 2, 2);
      server().reset_test();
    }
  }
}

// Through a lab program: Q1 flipped, Q0 not, so that "01" (Q0 in 0, Q1 in
// 1) is the outcome of most shots, whichever architecture counts them.
TEST_F(CountSignals, ALabProgramRecordsTheCountsInTheOrderOfItsBits) {
  for (const Arch& arch : kArchs) {
    serve(arch);
    for (const std::string signal : kCountSignals) {
      SCOPED_TRACE(std::string(arch.name) + " " + signal);
      const app::Recipe recipe = flip_recipe(signal, 1000);
      if (std::string(arch.name) == "veyra2" && signal == "remote_count") {
        test_support::expect_error<base::ValueError>([&] { app::submit(recipe.export_(), {.block = true}); },
                                                     kVeyra2Counts);
        EXPECT_EQ(task_begins(), 0);
        continue;
      }
      const app::Task task = app::submit(recipe.export_(), {.block = true});
      const Value r = app::get_data_by_rid(task.rid());
      const std::vector<std::string> outcomes = expect_counts(r, signal, 2, 2);
      const auto at = std::find(outcomes.begin(), outcomes.end(), "01");
      ASSERT_NE(at, outcomes.end());
      const std::size_t k = static_cast<std::size_t>(at - outcomes.begin());
      const base::Array& counts = r["data"][signal].as_array();
      const double most = signal == "diag" ? 0.6 : 600;
      for (std::size_t p = 0; p < 2; ++p) EXPECT_GT(counts.element(p * outcomes.size() + k).to_real(), most);
      server().reset_test();
    }
  }
}

namespace {

// Q0 after a pi pulse, Q1 not driven; Q1 is read into bit 0 at every point,
// and Q0 into bit 1 where `both` is true of the point's a.
Value flip_q0_read_q1_first(const base::Dict& args, const base::Context& ctx, bool (*both)(const Value&)) {
  namespace circuits = korvendal::circuits;
  const bool reads_q0 = both(*args.find(Value("a")));
  const circuits::Names read = reads_q0 ? circuits::Names{"Q0", "Q1"} : circuits::Names{"Q1"};
  circuits::Circuit c = circuits::init_bias(ctx, {"Q0", "Q1"});
  c.add(circuits::Instruction::call("R", {Value(0)}), "Q0");
  c.add(circuits::Instruction::call("R", {Value(0)}), "Q0");
  c.add(circuits::Instruction::name("Barrier"), {"Q0", "Q1"});
  c.add(circuits::Instruction::call("Measure", {Value(0)}), "Q1");
  if (reads_q0) c.add(circuits::Instruction::call("Measure", {Value(1)}), "Q0");
  return c.to_value();
}

}  // namespace

// A lab program with qubits_read ('Q0', 'Q1') whose circuits read Q1 into
// bit 0 and Q0 into bit 1, Q0 flipped: its outcomes' digits follow
// qubits_read, so that most shots stand at "10" (Q0 in 1, Q1 in 0), and the
// outcome axis names no places; where its first point reads Q1 alone, the
// places are named and the digits are the same. On every architecture, for
// each count signal.
TEST_F(CountSignals, ACountsDigitsFollowQubitsReadWhateverTheClassicalBits) {
  struct Case {
    const char* what;
    bool (*both)(const Value&);
    std::optional<Value> places;
    std::vector<std::string> most;  // the outcome of most shots at each point
  };
  const std::vector<Case> cases = {
      {"both qubits at both points", [](const Value&) { return true; }, std::nullopt, {"10", "10"}},
      {"Q1 alone at the first point", [](const Value& a) { return a == Value(1); }, base::tuple({"Q0", "Q1"}),
       {"-0", "10"}},
  };
  for (const Arch& arch : kArchs) {
    serve(arch);
    for (const std::string signal : kCountSignals) {
      if (std::string(arch.name) == "veyra2" && signal == "remote_count") continue;
      for (const Case& c : cases) {
        SCOPED_TRACE(std::string(arch.name) + " " + signal + ": " + c.what);
        app::Recipe r("Counts", signal, 1000);
        r.circuit = [both = c.both](const base::Dict& args, const base::Context& ctx) {
          return flip_q0_read_q1_first(args, ctx, both);
        };
        r["a"] = base::list({0, 1});
        r["qubits_read"] = base::tuple({"Q0", "Q1"});
        const Value record = app::get_data_by_rid(app::submit(r.export_(), {.block = true}).rid());
        const base::Dict& axis = record["meta"]["axis"]["outcome"].as_dict();
        const Value* places = axis.find(Value("qubits"));
        EXPECT_EQ(places ? std::optional<Value>(*places) : std::nullopt, c.places);
        const std::vector<std::string> outcomes = expect_counts(record, signal, 2, 2);
        const base::Array& counts = record["data"][signal].as_array();
        const double shots = signal == "diag" ? 1.0 : 1000.0;
        for (std::size_t p = 0; p < 2; ++p) {
          const auto at = std::find(outcomes.begin(), outcomes.end(), c.most[p]);
          ASSERT_NE(at, outcomes.end()) << c.most[p];
          EXPECT_GT(counts.element(p * outcomes.size() + static_cast<std::size_t>(at - outcomes.begin())).to_real(),
                    0.6 * shots)
              << "point " << p << " at " << c.most[p];
        }
        server().reset_test();
      }
    }
  }
}

// Every signal that the refusal lists makes a record, on every
// architecture that reads what it asks for.
TEST_F(CountSignals, EverySignalThatRecordsMakesARecord) {
  for (const Arch& arch : kArchs) {
    serve(arch);
    for (const std::string_view name : platform::vuzave::Signal::recording()) {
      const std::string signal(name);
      SCOPED_TRACE(std::string(arch.name) + " " + signal);
      if (std::string(arch.name) == "veyra2" && signal == "remote_count") continue;
      const app::Task task = app::submit(flip_recipe(signal, 16).export_(), {.block = true});
      const Value r = app::get_data_by_rid(task.rid());
      EXPECT_TRUE(r["data"].as_dict().contains(Value(signal))) << r["data"].repr().substr(0, 200);
    }
  }
}

// The flags that signals are made of, and a name that is none, are refused
// before any task, on the tools and by a lab program alike.
TEST_F(CountSignals, ANameThatRecordsNothingIsRefusedBeforeAnyTask) {
  std::vector<std::pair<std::string, std::string>> cases;
  for (const std::string_view name : platform::vuzave::Signal::names()) {
    if (platform::vuzave::Signal::records(name)) continue;
    cases.emplace_back(std::string(name), "signal '" + std::string(name) +
                                              "' is a flag that signals are made of, and records nothing on its "
                                              "own: " + kRecording);
  }
  ASSERT_EQ(cases.size(), 6u);  // _avg_trace, _avg_iq, _count, _diag, _pop, _remote
  cases.emplace_back("bogus", "unknown signal 'bogus': " + kRecording);
  for (const auto& [signal, refusal] : cases) {
    SCOPED_TRACE(signal);
    const auto [answer, failed] = call("spectrum", {{"signal", signal}, {"absolute", false}});
    EXPECT_TRUE(failed);
    EXPECT_EQ(answer, signal == "bogus" ? "spectrum: signal: " + refusal : "spectrum: " + refusal);
    test_support::expect_error<base::ValueError>(
        [&] { app::submit(flip_recipe(signal, 16).export_(), {.block = true}); }, refusal);
    EXPECT_EQ(task_begins(), 0);
  }
}

namespace {

// Q1 after a pi pulse at both points: read alone (bit 0) at a = 0; read with
// Q0, not driven, at a = 1, Q0 measured first into bit 1 and Q1 then into
// bit 0.
Value read_q1_then_both(const base::Dict& args, const base::Context& ctx) {
  namespace circuits = korvendal::circuits;
  const bool first = *args.find(Value("a")) == Value(0);
  const circuits::Names read = first ? circuits::Names{"Q1"} : circuits::Names{"Q0", "Q1"};
  circuits::Circuit c = circuits::init_bias(ctx, read);
  c.add(circuits::Instruction::call("R", {Value(0)}), "Q1");
  c.add(circuits::Instruction::call("R", {Value(0)}), "Q1");
  c.add(circuits::Instruction::name("Barrier"), read);
  if (!first) c.add(circuits::Instruction::call("Measure", {Value(1)}), "Q0");
  c.add(circuits::Instruction::call("Measure", {Value(0)}), "Q1");
  return c.to_value();
}

}  // namespace

// A lab program whose points read different qubits: each outcome holds a
// place per qubit of qubits_read, the level digit where the point read the
// qubit (whatever its classical bit) and '-' where it did not, and the
// outcome axis names the places; on every architecture, for each count
// signal.
TEST_F(CountSignals, OutcomesOfPointsThatReadOtherQubitsHoldAPlacePerQubit) {
  for (const Arch& arch : kArchs) {
    serve(arch);
    for (const std::string signal : kCountSignals) {
      if (std::string(arch.name) == "veyra2" && signal == "remote_count") continue;
      SCOPED_TRACE(std::string(arch.name) + " " + signal);
      app::Recipe r("Counts", signal, 1000);
      r.circuit = read_q1_then_both;
      r["a"] = base::list({0, 1});
      r["qubits_read"] = base::tuple({"Q0", "Q1"});
      const Value record = app::get_data_by_rid(app::submit(r.export_(), {.block = true}).rid());
      EXPECT_EQ(record["meta"]["axis"]["outcome"]["qubits"], base::tuple({"Q0", "Q1"}));
      const std::vector<std::string> outcomes = expect_counts(record, signal, 2, 2);
      ASSERT_EQ(outcomes, (std::vector<std::string>{"-0", "-1", "00", "01", "10", "11"}));
      // Q1 in 1 at both points, Q0 in 0; nothing where a point did not read.
      const base::Array& counts = record["data"][signal].as_array();
      const double shots = signal == "diag" ? 1.0 : 1000.0;
      EXPECT_GT(counts.element(1).to_real(), 0.6 * shots);
      for (std::size_t k = 2; k < 6; ++k) EXPECT_EQ(counts.element(k).to_real(), 0.0) << outcomes[k];
      EXPECT_EQ(counts.element(6).to_real() + counts.element(7).to_real(), 0.0);
      EXPECT_GT(counts.element(6 + 3).to_real(), 0.6 * shots);
      server().reset_test();
    }
  }
}

// A recipe of no shot (or fewer) is refused before any task on every
// architecture, whatever its signal: nothing is counted, averaged or stored.
TEST_F(CountSignals, ARecipeOfNoShotIsRefusedBeforeAnyTask) {
  for (const Arch& arch : kArchs) {
    serve(arch);
    for (const std::string signal : {"count", "diag", "population", "iq_avg", "iq", "state"}) {
      for (const std::int64_t shots : {0, -1}) {
        SCOPED_TRACE(std::string(arch.name) + " " + signal + " " + std::to_string(shots));
        test_support::expect_error<base::ValueError>(
            [&] { app::submit(flip_recipe(signal, shots).export_(), {.block = true}); },
            "shots must be at least 1, not " + std::to_string(shots));
        EXPECT_EQ(task_begins(), 0);
      }
    }
  }
}


// A lab circuit that reads Q0 into c[0] and Q1 into bit 0 (of the register
// 'result'), Q0 flipped, with qubits_read ('Q1', 'Q0'): veyra, s11, s13a and
// s18 count both bits together, and the digits follow qubits_read (most
// shots at "01"); veyra2 counts each register apart, its count holding Q1's
// level alone, which the outcome axis places.
TEST_F(CountSignals, ACountOfBitsOfTwoRegistersNamesWhatItsDigitsRead) {
  for (const Arch& arch : kArchs) {
    serve(arch);
    SCOPED_TRACE(arch.name);
    const bool apart = std::string(arch.name) == "veyra2";
    app::Recipe r("Counts", "count", 1000);
    r.circuit = [](const base::Dict&, const base::Context& ctx) {
      namespace circuits = korvendal::circuits;
      circuits::Circuit c = circuits::init_bias(ctx, {"Q0", "Q1"});
      c.add(circuits::Instruction::call("R", {Value(0)}), "Q0");
      c.add(circuits::Instruction::call("R", {Value(0)}), "Q0");
      c.add(circuits::Instruction::name("Barrier"), {"Q0", "Q1"});
      c.add(circuits::Instruction::call("Measure", {Value("c[0]")}), "Q0");
      c.add(circuits::Instruction::call("Measure", {Value(0)}), "Q1");
      return c.to_value();
    };
    r["a"] = base::list({0});
    r["qubits_read"] = base::tuple({"Q1", "Q0"});
    const Value record = app::get_data_by_rid(app::submit(r.export_(), {.block = true}).rid());
    const base::Dict& axis = record["meta"]["axis"]["outcome"].as_dict();
    const Value* places = axis.find(Value("qubits"));
    EXPECT_EQ(places ? std::optional<Value>(*places) : std::nullopt,
              apart ? std::optional<Value>(base::tuple({"Q1", "Q0"})) : std::nullopt);
    const std::vector<std::string> outcomes = expect_counts(record, "count", 1, 2);
    if (apart) {
      EXPECT_EQ(outcomes, (std::vector<std::string>{"0-", "1-"}));
    }
    const std::string most = apart ? "0-" : "01";
    const auto at = std::find(outcomes.begin(), outcomes.end(), most);
    ASSERT_NE(at, outcomes.end()) << most;
    EXPECT_GT(record["data"]["count"].as_array().element(static_cast<std::size_t>(at - outcomes.begin())).to_int(), 600);
    server().reset_test();
  }
}
