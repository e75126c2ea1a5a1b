// The server core, reached through the in-process transport (the same
// encoding as the wire).
#include "fixture.hpp"
#include "platform/razud/server_core.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <string>
#include <thread>
#include <vector>

#include "base/cancel.hpp"
#include "base/errors.hpp"
#include "platform/razud/client.hpp"
#include "platform/razud/waveform_memory.hpp"
#include "platform/razud/wire.hpp"

namespace {

using base::Value;
using platform::razud::Connection;
using platform::razud::ServerCore;

class Core : public ::testing::Test {
 protected:
  Core()
      : core(std::make_shared<ServerCore>(
            base::dict({{"Q0", base::dict({{"probe", "M0"}, {"qubit", base::dict({{"f01", 4.5e9}})}})},
                        {"Q1", base::dict({{"probe", "M0"}})},
                        {"C0", base::dict({{"qubits", base::list({"Q0", "Q1"})}})},
                        {"measure", base::dict({{"all_qubits", base::list({"Q0", "Q1"})}})}})
                .as_dict(),
            platform::razud::ServerOptions{true})),
        conn(platform::razud::in_process_transport(core)) {
    double t = 1000;
    core->clock = [t]() mutable { return t += 1; };
  }

  template <class E>
  std::string error_of(const std::function<void()>& f) {
    try {
      f();
    } catch (const E& e) {
      return e.message();
    } catch (const base::Error& e) {
      return std::string("wrong kind ") + e.kind() + ": " + e.message();
    }
    return "no error";
  }

  std::shared_ptr<ServerCore> core;
  Connection conn;
};

TEST_F(Core, ValuesOfEveryKindComeBackAsStored) {
  const Value values[] = {Value(3),          Value(1.0),
                          Value(true),       Value(),
                          Value("text"),     base::tuple({"Q0", "Q1"}),
                          base::list({1, 2.0}), base::dict({{"b", 1}, {"a", 2}}),
                          base::Array::real({0.1, 0.2})};
  int i = 0;
  for (const Value& v : values) {
    const std::string key = "tmp.v" + std::to_string(i++);
    conn.update(key, v);
    const Value back = conn.query(key);
    EXPECT_EQ(back.kind(), v.kind()) << key;
    EXPECT_EQ(back.repr(), v.repr()) << key;
  }
}

TEST_F(Core, QueryOfAnInnerKeyGivesTheSubMappingAndTheRootGivesAll) {
  EXPECT_EQ(conn.query("Q0").repr(), "{'probe': 'M0', 'qubit': {'f01': 4500000000.0}}");
  EXPECT_EQ(conn.query("Q0.qubit.f01"), Value(4.5e9));
  EXPECT_EQ(conn.query(".").as_dict().size(), 4u);
}

TEST_F(Core, MissingKeysAreKeyErrorsNamingTheKeyAsAsked) {
  for (const char* key : {"Q9", "Q9.x", "Q0.qubit.f02", "Q0.probe.deeper", "Q0..x"}) {
    EXPECT_EQ(error_of<base::KeyError>([&] { conn.query(key); }),
              std::string("'") + key + "'");
  }
  EXPECT_EQ(error_of<base::KeyError>([&] { conn.delete_("Q0.nothing"); }), "'Q0.nothing'");
}

TEST_F(Core, UpdateMakesIntermediateMappingsAndNeverWritesThroughAValue) {
  conn.update("gate.R.Q0.params.amp", 0.5);
  EXPECT_EQ(conn.query("gate").repr(), "{'R': {'Q0': {'params': {'amp': 0.5}}}}");
  conn.update("Q0.probe", "M1");  // replacing a leaf keeps its place
  EXPECT_EQ(conn.query("Q0").repr(), "{'probe': 'M1', 'qubit': {'f01': 4500000000.0}}");

  EXPECT_EQ(error_of<base::TypeError>([&] { conn.update("Q0.probe.x", 1); }),
            "cannot write 'Q0.probe.x': 'Q0.probe' holds a text, not a mapping");
  EXPECT_EQ(conn.query("Q0.probe"), Value("M1"));
  EXPECT_THROW(conn.update(".", 1), base::ValueError);
  EXPECT_THROW(conn.call("update", {Value(3), Value(1)}), base::TypeError);
}

TEST_F(Core, BatchupWritesAllPairsOrNone) {
  conn.batchup(base::list({base::tuple({"Q0.a", 1}), base::list({"Q1.b.c", 2})}));
  EXPECT_EQ(conn.query("Q0.a"), Value(1));
  EXPECT_EQ(conn.query("Q1.b.c"), Value(2));

  // The second pair cannot be written: the first is not written either.
  EXPECT_THROW(conn.batchup(base::list({base::tuple({"Q0.z", 1}), base::tuple({"Q0.probe.x", 2})})),
               base::TypeError);
  EXPECT_THROW(conn.query("Q0.z"), base::KeyError);
  // Replaced values, made mappings and new entries are all put back, in
  // their places, whatever came before the pair that fails.
  const std::string before = conn.query(".").repr();
  EXPECT_EQ(error_of<base::TypeError>([&] {
              conn.batchup(base::list({base::tuple({"Q0.probe", "M7"}), base::tuple({"new.deep.key", 1}),
                                       base::tuple({"Q1.b.d", 3}), base::tuple({"Q1.b.c", 4.0}),
                                       base::tuple({"top", 5}), base::tuple({"Q1.b.c.x", 6})}));
            }),
            "cannot write 'Q1.b.c.x': 'Q1.b.c' holds a real number, not a mapping");
  EXPECT_EQ(conn.query(".").repr(), before);
  EXPECT_THROW(conn.batchup(base::list({base::tuple({"Q0.z", 1, 2})})), base::ValueError);
  EXPECT_THROW(conn.batchup(base::dict({{"Q0.z", 1}})), base::TypeError);
  conn.batchup(base::List{});
}

// A task's hooks are written all or none, as a batch is: a key that
// cannot be written refuses the request with the error naming it, the task
// does not start (or end), and nothing of the pairs before it stays.
TEST_F(Core, HooksThatCannotBeWrittenRefuseTheTaskAndChangeNothing) {
  struct Case {
    const char* key;
    const char* kind;
    const char* message;
  };
  const Case cases[] = {
      {"Q0.probe.x", "TypeError", "cannot write 'Q0.probe.x': 'Q0.probe' holds a text, not a mapping"},
      {"Q0.qubit.f01.y.z", "TypeError", "cannot write 'Q0.qubit.f01.y.z': 'Q0.qubit.f01' holds a real number, not a mapping"},
      {"C0.qubits.x", "TypeError", "cannot write 'C0.qubits.x': 'C0.qubits' holds a list, not a mapping"},
      {".", "ValueError", "cannot write the whole tree under the key '.'"},
      {"", "ValueError", "cannot write the whole tree under the key ''"},
  };
  const std::string before = conn.query(".").repr();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    // Pairs before the bad one replace a value, make mappings and add an entry.
    const Value hooks = base::list({base::list({"Q0.probe", "M5"}), base::list({"new.deep.key", 1}),
                                    base::list({"Q1.extra", 2}), base::list({c.key, 3})});
    try {
      conn.call("task_begin", {Value("A"), Value("iq"), Value(1), hooks});
      ADD_FAILURE() << "no error";
    } catch (const base::Error& e) {
      EXPECT_EQ(std::string(e.kind()) + ": " + e.message(), std::string(c.kind) + ": " + c.message);
    }
    EXPECT_EQ(conn.query(".").repr(), before);
    EXPECT_EQ(conn.lookup().repr(), "[]");
  }
  // The task ids were not taken; a task's bad after-hooks leave it running.
  const Value begun = conn.call("task_begin", {Value("A"), Value("iq"), Value(1)});
  EXPECT_EQ(begun["tid"], Value(1));
  EXPECT_EQ(error_of<base::TypeError>([&] {
              conn.call("task_end", {Value(1), base::list({base::list({"Q1.after", 1}), base::list({"Q0.probe.x", 2})}),
                                     Value("finished"), Value(""), base::Dict{}});
            }),
            "cannot write 'Q0.probe.x': 'Q0.probe' holds a text, not a mapping");
  EXPECT_EQ(conn.query(".").repr(), before);
  EXPECT_EQ(conn.call("task_status", {Value(1)})["status"], Value("running"));
  // Hooks given as (key, value) tuples are written as lists are.
  EXPECT_EQ(conn.call("task_end", {Value(1), base::tuple({base::tuple({"Q1.after", 1})}), Value("finished"),
                                   Value(""), base::Dict{}}),
            Value(1));
  EXPECT_EQ(conn.query("Q1.after"), Value(1));
}

TEST_F(Core, CreateReplacesAnEntryWholeAndClearEmptiesTheTable) {
  conn.ss().create("Q0", base::dict({{"probe", "M3"}}));
  EXPECT_EQ(conn.query("Q0").repr(), "{'probe': 'M3'}");
  conn.create("gate.CZ.Q0_Q1", base::dict({{"type", "default"}, {"params", base::Dict{}}}));
  EXPECT_EQ(conn.query("gate.CZ.Q0_Q1.type"), Value("default"));
  conn.create("gate.X.", base::Dict{});  // a gate without qubits ends in a dot
  EXPECT_EQ(conn.query("gate.X").repr(), "{'': {}}");

  conn.delete_("Q1");
  EXPECT_THROW(conn.query("Q1"), base::KeyError);
  conn.ss().clear();
  EXPECT_EQ(conn.query(".").repr(), "{}");
}

TEST_F(Core, KeywordQueryListsTheNamesOfANamespace) {
  const struct {
    const char* ns;
    const char* keyword;
    const char* names;
  } cases[] = {
      {".", "*", "['Q0', 'Q1', 'C0', 'measure']"},
      {".", "Q", "['Q0', 'Q1']"},
      {".", "Q*", "['Q0', 'Q1']"},
      {"Q0", "*", "['probe', 'qubit']"},
      {"Q0", "q", "['qubit']"},
      {".", "X", "[]"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(conn.query(c.ns, c.keyword).repr(), c.names) << c.ns << " " << c.keyword;
  }
  EXPECT_THROW(conn.query("Q7", "*"), base::KeyError);
  EXPECT_THROW(conn.query("Q0.probe", "*"), base::TypeError);
}

TEST_F(Core, SnapshotsAtTaskStartAfterTheHooksAndAtCheckpointsNewestFirst) {
  EXPECT_EQ(conn.lookup().repr(), "[]");
  const Value begun = conn.call(
      "task_begin", {Value("Rabi"), Value("iq_avg"), Value(1024),
                     base::list({base::list({"Q0.waveform.Z", "zero()"})})});
  EXPECT_EQ(begun["tid"], Value(1));
  EXPECT_EQ(begun["tree"]["Q0"]["waveform"]["Z"], Value("zero()"));  // hooks first
  conn.update("Q0.probe", "M9");
  EXPECT_EQ(conn.checkpoint(), Value(2));
  const Value rows = conn.lookup();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows.at(0).repr(), "{'tid': 2, 'kind': 'checkpoint', 'time': 1002.0}");
  EXPECT_EQ(rows.at(1).repr(), "{'tid': 1, 'kind': 'task', 'time': 1001.0}");
  EXPECT_EQ(conn.snapshot(1)["Q0"]["probe"], Value("M0"));
  EXPECT_EQ(conn.snapshot(2)["Q0"]["probe"], Value("M9"));
  EXPECT_EQ(conn.snapshot()["Q0"]["probe"], Value("M9"));
  EXPECT_EQ(error_of<base::KeyError>([&] { conn.snapshot(99); }), "99");
}

TEST_F(Core, OnlyTheLastHundredSnapshotsAreKept) {
  for (int i = 0; i < 105; ++i) conn.checkpoint();
  const Value rows = conn.lookup();
  ASSERT_EQ(rows.size(), 100u);
  EXPECT_EQ(rows.at(0)["tid"], Value(105));
  EXPECT_EQ(rows.at(99)["tid"], Value(6));
  EXPECT_THROW(conn.snapshot(5), base::KeyError);
  EXPECT_NO_THROW(conn.snapshot(6));
  // A limit gives the newest rows only.
  EXPECT_EQ(conn.lookup(1).repr(), "[" + rows.at(0).repr() + "]");
  EXPECT_EQ(conn.lookup(3).at(2), rows.at(2));
  EXPECT_EQ(conn.lookup(0).repr(), "[]");
  EXPECT_EQ(conn.lookup(500), rows);
  EXPECT_EQ(error_of<base::ValueError>([&] { conn.call("lookup", {Value(-1)}); }),
            "lookup(): limit must be 0 or more, not -1");
  EXPECT_EQ(error_of<base::TypeError>([&] { conn.call("lookup", {Value("1")}); }),
            "lookup(): limit must be an int, not str");
}

TEST_F(Core, TaskIdsAndRecordIdsComeFromSeparateCounters) {
  conn.checkpoint();  // takes tid 1
  const Value t2 = conn.call("task_begin", {Value("A"), Value("iq"), Value(1)});
  const Value t3 = conn.call("task_begin", {Value("B"), Value("iq"), Value(1)});
  EXPECT_EQ(t2["tid"], Value(2));
  EXPECT_EQ(t3["tid"], Value(3));
  // Task 3 ends first and takes record 1; task 2 fails and stores nothing.
  const Value record = base::dict({{"data", base::dict({{"iq", 1}})}, {"meta", base::Dict{}}});
  EXPECT_EQ(conn.call("task_end", {Value(3), base::List{}, Value("finished"), Value(""), record}),
            Value(1));
  EXPECT_EQ(conn.call("task_end", {Value(2), base::list({base::list({"Q0.after", 1})}),
                                   Value("failed"), Value("boom"), Value()}),
            Value());
  EXPECT_EQ(conn.query("Q0.after"), Value(1));  // after-hooks also for a failed task
  EXPECT_EQ(conn.get_data_by_rid(1).repr(),
            "{'data': {'iq': 1}, 'meta': {}, 'rid': 1, 'tid': 3}");
  EXPECT_EQ(conn.call("task_status", {Value(2)}).repr(),
            "{'title': 'A', 'signal': 'iq', 'status': 'failed', 'error': 'boom', 'rid': None}");
  EXPECT_EQ(error_of<base::KeyError>([&] { conn.get_data_by_rid(2); }), "2");
  EXPECT_THROW(conn.call("task_end", {Value(3), base::List{}, Value("finished"), Value(""), record}),
               base::ValueError);  // a task ends once
}

// A task cancelled while its client measured takes no end but its cancel:
// a finished or failed end is refused saying why the task ended, never
// answered as if it had worked. Its after-hooks are written all the same
// (they put back what the task's start changed), and no record is stored.
TEST_F(Core, ATaskCancelledMeanwhileTakesNoEndButItsCancel) {
  const struct {
    const char* status;
    const char* refusal;  // none: answered None
  } cases[] = {
      {"finished",
       "task 1 was cancelled before its end came, by a request to cancel it; no record is stored, and its after-hooks "
       "are written"},
      {"failed", "task 1 was cancelled before its end came, by a request to cancel it; no record is stored, and its "
                 "after-hooks are written"},
      {"cancelled", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    Connection own(platform::razud::in_process_transport(
        std::make_shared<ServerCore>(base::dict({{"Q0", base::dict({{"amp", 0.5}})}}).as_dict())));
    own.call("task_begin", {Value("Rabi"), Value("iq_avg"), Value(1), base::list({base::list({"Q0.amp", 0.1})})});
    EXPECT_EQ(own.call("cancel", {Value(1)}), Value(true));
    const base::List end{Value(1), base::list({base::list({"Q0.amp", 0.5})}), Value(c.status), Value(""),
                         std::string(c.status) == "finished" ? Value(base::dict({{"data", 1}})) : Value()};
    if (c.refusal) {
      EXPECT_EQ(error_of<base::CancelledError>([&] { own.call("task_end", end); }), c.refusal);
    } else {
      EXPECT_EQ(own.call("task_end", end), Value());
    }
    EXPECT_EQ(own.query("Q0.amp"), Value(0.5));
    EXPECT_EQ(own.call("task_status", {Value(1)}).repr(),
              "{'title': 'Rabi', 'signal': 'iq_avg', 'status': 'cancelled', 'error': 'cancelled', 'rid': None}");
    EXPECT_EQ(error_of<base::KeyError>([&] { own.get_data_by_rid(1); }), "1");
  }
}

TEST_F(Core, InstrumentPropertiesAreReadAndWrittenByDeviceChannelAndProperty) {
  EXPECT_EQ(error_of<base::KeyError>([&] { conn.read("NA.CH1.Power"); }), "'NA.CH1.Power'");
  conn.write("NA.CH1.Power", -20);
  EXPECT_EQ(conn.read("NA.CH1.Power"), Value(-20));
  const Value begun = conn.call("task_begin", {Value("NAS21"), Value("S"), Value(1)});
  EXPECT_EQ(begun["instruments"].repr(), "{'NA.CH1.Power': -20}");
}

TEST_F(Core, TheChipStaysWhatTheServerWasStartedWithWhateverClientsWrite) {
  const Value seed = conn.call("query", {Value(".")});
  EXPECT_EQ(conn.call("chip"), seed);
  const Value id = conn.call("task_begin", {Value("A"), Value("iq"), Value(1)})["chip"];
  ASSERT_TRUE(id.is_text());
  conn.update("Q0.qubit.f01", 4.7e9);
  conn.delete_("Q1");
  EXPECT_EQ(conn.call("chip"), seed);
  EXPECT_EQ(conn.call("task_begin", {Value("B"), Value("iq"), Value(1)})["chip"], id);
  // The chip goes along with a task's start unless the caller holds it.
  EXPECT_EQ(conn.call("task_begin", {Value("B"), Value("iq"), Value(1)})["chip_data"], seed);
  const Value held = conn.call("task_begin", {Value("B"), Value("iq"), Value(1), base::List{}, id});
  EXPECT_EQ(held.as_dict().find(Value("chip_data")), nullptr);
  // Only the server's owner changes it; the tree stays.
  base::Dict other = seed.as_dict();
  other.set(Value("Q2"), base::dict({{"probe", "M0"}}));
  core->set_chip(other);
  EXPECT_EQ(conn.call("chip"), Value(other));
  const Value changed = conn.call("task_begin", {Value("C"), Value("iq"), Value(1)})["chip"];
  EXPECT_TRUE(changed.is_text());
  EXPECT_NE(changed, id);
  EXPECT_EQ(conn.query("Q0.qubit.f01"), Value(4.7e9));
  // A server started without a chip has none.
  auto bare = std::make_shared<ServerCore>();
  Connection none(platform::razud::in_process_transport(bare));
  EXPECT_EQ(none.call("chip"), Value());
  EXPECT_EQ(none.call("task_begin", {Value("D"), Value("iq"), Value(1)})["chip"], Value());
}

// What each element's waveform channels hold and its digitiser keeps come
// from the chip's instruments, at the clocks the tree programs; a chip whose
// instruments' memory is no whole number is refused.
TEST_F(Core, TheWaveformMemoryOfEachElementComesFromTheChipsInstruments) {
  const Value chip = base::dict({
      {"dev", base::dict({{"AWG1", base::dict({{"waveform_memory", 1000}})},
                          {"AWG2", base::dict({})},
                          {"AD2", base::dict({{"acquisition_memory", 4096}})}})},
      {"Q0", base::dict({{"channel", base::dict({{"I", "AWG2.CH1"}, {"Q", "AWG1.CH2"}, {"Z", "AWG1.CH7"}})},
                         {"waveform", base::dict({{"SR", 1e9}})}})},
      {"M0", base::dict({{"channel", base::dict({{"I", "AWG2.CH3"}, {"ADC", "AD1.CH1"}})}})},
      {"M1", base::dict({{"channel", base::dict({{"ADC", "AD2.CH1"}})}})},
      {"C0", base::dict({{"channel", base::dict({{"Z", "AWG1.CH8"}})}})},
  });
  core->set_chip(chip.as_dict());
  conn.update("Q0.waveform", base::dict({{"SR", 2.5e9}}));  // the tree's clock, not the chip's
  conn.update("M1.adcsr", 4000000000);                      // a rate as given
  conn.update("dev.AD2.acquisition_memory", 100000000);     // changes nothing
  // (The chip gives neither digitiser a highest rate, nor a line a latency;
  // the tree, no trigger delay or clock.)
  const auto acquisition = [](const char* channel, std::int64_t samples, const Value& rate) {
    return base::dict({{"channel", channel},
                       {"samples", samples},
                       {"rate", rate},
                       {"most_rate", 2.5e9},
                       {"latency", 5e-07},
                       {"trigger_delay", 0.0},
                       {"trigger_clock", 8e-09}});
  };
  conn.update("M0.setting", base::dict({{"LO", true}}));  // a setting as given, of any kind
  // Where the tree sends Q0's waveforms: "RF" plays on I and Q (which a
  // drive takes only together, never one alone); an entry of None plays
  // nowhere; a channel of a listed instrument (AWG1.CH7) reaches
  // one; one that no instrument has (AWG9.CH2) is the instruments' to name.
  conn.update("Q0.channel", base::dict({{"I", "AWG2.CH1"}, {"Q", "AWG9.CH2"}, {"DDS", Value()}, {"SW", Value()},
                                        {"Z", "AWG1.CH7"}}));
  EXPECT_EQ(conn.call("waveform_memory"),
            Value(base::dict({{"Q0", base::dict({{"channel", "AWG1.CH2"},
                                                 {"samples", 1000},
                                                 {"rate", 2.5e9},
                                                 {"lo", 0.0},
                                                 {"length", 1e-4},
                                                 {"drives", base::list({"RF", "Z"})}})},
                              {"M0", base::dict({{"channel", "AWG2.CH3"},
                                                 {"samples", 16777216},
                                                 {"rate", 2e9},
                                                 {"lo", true},
                                                 {"length", 1e-4},
                                                 {"drives", base::List{}},
                                                 {"acquisition", acquisition("AD1.CH1", 1048576, Value(1e9))}})},
                              {"M1", base::dict({{"lo", 0.0},
                                                 {"acquisition",
                                                  acquisition("AD2.CH1", 4096, Value(std::int64_t{4000000000}))}})}})));
  Connection none(platform::razud::in_process_transport(std::make_shared<ServerCore>()));
  EXPECT_EQ(none.call("waveform_memory"), Value());
  for (const Value& bad : {Value(0), Value(0.5), Value("1000"), Value(true)}) {
    base::Dict wrong = chip.as_dict();
    wrong.set(Value("dev"), base::dict({{"AWG1", base::dict({{"waveform_memory", bad}})}}));
    EXPECT_EQ(error_of<base::ValueError>([&] { core->set_chip(wrong); }),
              "dev.AWG1.waveform_memory must be a whole number of samples of at least 1, not " + bad.repr());
    wrong.set(Value("dev"), base::dict({{"AD1", base::dict({{"acquisition_memory", bad}})}}));
    EXPECT_EQ(error_of<base::ValueError>([&] { core->set_chip(wrong); }),
              "dev.AD1.acquisition_memory must be a whole number of samples of at least 1, not " + bad.repr());
  }
  // A digitiser's highest rate is a rate as the instruments take one.
  for (const Value& bad : {Value(0), Value(-1e9), Value(1e13), Value("2.5e9"), Value(true), Value(std::nan(""))}) {
    base::Dict wrong = chip.as_dict();
    wrong.set(Value("dev"), base::dict({{"AD1", base::dict({{"max_rate", bad}})}}));
    EXPECT_EQ(error_of<base::ValueError>([&] { core->set_chip(wrong); }),
              "dev.AD1.max_rate must be a rate above 0 and at most 1000000000000.0 samples per second, not " +
                  bad.repr());
  }
}

// The answer follows every change of the tree and of the chip: writes,
// batches, a task's settings, a batch refused half-way (nothing changed),
// a key deleted, another chip.
TEST_F(Core, TheWaveformMemoryFollowsEveryChangeOfTheTreeAndTheChip) {
  const auto chip = [](const char* channel) {
    return base::dict({{"dev", base::dict({{"AWG1", base::dict({{"waveform_memory", 1000}})}})},
                       {"Q0", base::dict({{"channel", base::dict({{"I", channel}})}})}})
        .as_dict();
  };
  core->set_chip(chip("AWG1.CH1"));
  const auto q0 = [&](const char* field) { return conn.call("waveform_memory")["Q0"][field]; };
  EXPECT_EQ(q0("rate"), Value(2e9));
  conn.update("Q0.waveform.SR", 2.5e9);
  EXPECT_EQ(q0("rate"), Value(2.5e9));
  conn.batchup(base::list({base::list({"Q0.waveform.SR", 3e9})}));
  EXPECT_EQ(q0("rate"), Value(3e9));
  EXPECT_THROW(conn.batchup(base::list({base::list({"Q0.waveform.SR", 4e9}), base::list({"Q0.waveform.SR.x", 1})})),
               base::Error);
  EXPECT_EQ(q0("rate"), Value(3e9));
  conn.call("task_begin", {Value("A"), Value("iq"), Value(1), base::list({base::list({"Q0.waveform.SR", 1.5e9})})});
  EXPECT_EQ(q0("rate"), Value(1.5e9));
  conn.delete_("Q0.waveform");
  EXPECT_EQ(q0("rate"), Value(2e9));
  core->set_chip(chip("AWG1.CH2"));
  EXPECT_EQ(q0("channel"), Value("AWG1.CH2"));
}

// The answer to waveform_memory is kept between changes of the tree and
// shared with the answers made of it. Asked from two threads, as two links
// ask it, while a third changes the tree, every answer is what a fresh
// computation gives for one tree (both elements' clocks are written
// together), never an older one than its reader saw before, though its line
// is made after the core's lock is let go (as a link makes it); and once the
// changes have ended, the last one's.
TEST(CoreThreads, TheWaveformMemoryAnswerIsThatOfTheTreeItWasReadWith) {
  namespace wire = platform::razud::wire;
  constexpr int kChanges = 400;
  // Tree i gives both elements the clock 1e9 + i.
  const auto rate = [](int i) { return 1e9 + i; };
  const auto tree = [&](int i) {
    const auto element = [&](const char* channel) {
      return base::dict({{"channel", base::dict({{"I", channel}})}, {"waveform", base::dict({{"SR", rate(i)}})}});
    };
    return base::dict({{"dev", base::dict({{"AWG1", base::dict({{"waveform_memory", 1000}})}})},
                       {"Q0", element("AWG1.CH1")},
                       {"Q1", element("AWG1.CH2")}})
        .as_dict();
  };
  const base::Dict chip = tree(0);
  std::vector<Value> fresh;
  for (int i = 0; i <= kChanges; ++i) fresh.push_back(platform::razud::element_waveform_memory(chip, tree(i)));
  ASSERT_NE(fresh[0], fresh[1]);
  auto core = std::make_shared<ServerCore>(chip);
  std::atomic<bool> changed_all{false};
  std::atomic<int> reading{0};
  const auto reader = [&] {
    platform::razud::Session session;
    std::string failure;
    int seen = 0;
    ++reading;
    for (std::int64_t id = 1; failure.empty(); ++id) {
      const bool last = changed_all;
      try {
        const Value answer = core->call("waveform_memory", base::List{}, base::Dict{}, session);
        const Value got = wire::decode_answer(wire::encode_result(Value(id), answer)).result;
        const double r = got["Q0"]["rate"].as_real();
        const int i = static_cast<int>(r - rate(0));
        if (rate(i) != r || i < seen || i > kChanges) {
          failure = "read " + std::to_string(id) + " after tree " + std::to_string(seen) + ": " + got.repr();
        } else if (got != fresh[i]) {
          failure = "read " + std::to_string(id) + " of tree " + std::to_string(i) + ": " + got.repr() +
                    ", where a fresh computation gives " + fresh[i].repr();
        } else if (last && i != kChanges) {
          failure = "read after the last change of tree " + std::to_string(i);
        }
        seen = i;
      } catch (const std::exception& e) {
        failure = "read " + std::to_string(id) + ": " + e.what();
      }
      if (last) break;
    }
    return failure;
  };
  std::string failures[2];
  std::thread readers[2];
  for (int k = 0; k < 2; ++k) readers[k] = std::thread([&, k] { failures[k] = reader(); });
  platform::razud::Session writer;
  while (reading < 2) std::this_thread::yield();
  for (int i = 1; i <= kChanges; ++i) {
    core->call("batchup",
               {base::list({base::list({"Q0.waveform.SR", rate(i)}), base::list({"Q1.waveform.SR", rate(i)})})}, {},
               writer);
  }
  changed_all = true;
  for (auto& r : readers) r.join();
  EXPECT_EQ(failures[0], "");
  EXPECT_EQ(failures[1], "");
}

// A task's start answers the id of the tree it started with (tree_id()
// answers that of the tree as it is); a caller that names that id is not
// sent the tree again, and any change of the tree's content (also one by
// the task's own before-hooks) gives another id.
TEST_F(Core, TheStartTreeGoesAlongUnlessTheCallerHoldsItsId) {
  const auto begin = [&](const Value& hooks, const Value& tree_id) {
    return conn.call("task_begin", {Value("A"), Value("iq"), Value(1), hooks, Value(), tree_id});
  };
  const Value first = begin(base::List{}, Value());
  ASSERT_TRUE(first["tree_id"].is_text());
  EXPECT_EQ(first["tree"], conn.query("."));
  const Value id = first["tree_id"];
  EXPECT_EQ(conn.call("tree_id"), id);
  // Unchanged: left out for the caller that holds it, sent to one that does not.
  const Value held = begin(base::List{}, id);
  EXPECT_EQ(held.as_dict().find(Value("tree")), nullptr);
  EXPECT_EQ(held["tree_id"], id);
  EXPECT_EQ(begin(base::List{}, Value("0-0"))["tree"], conn.query("."));
  EXPECT_EQ(conn.call("task_begin", {Value("B"), Value("iq"), Value(1)})["tree"], conn.query("."));
  // A write of the same value leaves the id; a changed value changes it.
  const Value same = begin(base::list({base::list({"Q0.probe", conn.query("Q0.probe")})}), id);
  EXPECT_EQ(same["tree_id"], id);
  EXPECT_EQ(same.as_dict().find(Value("tree")), nullptr);
  EXPECT_EQ(conn.call("tree_id"), id);
  // The same number of another kind is another tree.
  conn.update("tmp.n", 1);
  const Value one = begin(base::List{}, Value());
  const Value real_one = begin(base::list({base::list({"tmp.n", 1.0})}), one["tree_id"]);
  EXPECT_NE(real_one["tree_id"], one["tree_id"]);
  EXPECT_EQ(real_one["tree"]["tmp"]["n"].kind(), base::Kind::Real);
  EXPECT_EQ(conn.snapshot(real_one["tid"].as_int())["tmp"]["n"].kind(), base::Kind::Real);
  conn.delete_("tmp");
  const Value hooked = begin(base::list({base::list({"Q0.probe", "M9"})}), id);
  EXPECT_NE(hooked["tree_id"], id);
  ASSERT_NE(hooked.as_dict().find(Value("tree")), nullptr);
  EXPECT_EQ(hooked["tree"]["Q0"]["probe"], Value("M9"));
  EXPECT_EQ(conn.call("tree_id"), hooked["tree_id"]);
  conn.update("Q0.probe", 7);
  const Value now = conn.call("tree_id");
  EXPECT_NE(now, hooked["tree_id"]);
  const Value updated = begin(base::List{}, hooked["tree_id"]);
  EXPECT_EQ(updated["tree_id"], now);
  EXPECT_EQ(updated["tree"]["Q0"]["probe"], Value(7));
  // The snapshot stored with the task is the tree it answered.
  EXPECT_EQ(conn.snapshot(updated["tid"].as_int()), updated["tree"]);
  // A bad id is refused before anything is written.
  const Value last = conn.call("lookup").items().front()["tid"];
  EXPECT_EQ(error_of<base::TypeError>([&] { begin(base::List{}, Value(3)); }),
            "task_begin(): tree_id must be a text, not int");
  EXPECT_EQ(conn.call("lookup").items().front()["tid"], last);
}

TEST_F(Core, ArgumentsBindLikePythonCalls) {
  EXPECT_EQ(conn.call("query", {}, base::Dict{{Value("key"), Value("Q1.probe")}}), Value("M0"));
  EXPECT_EQ(error_of<base::TypeError>([&] { conn.call("query"); }),
            "query() missing required argument: 'key'");
  EXPECT_EQ(error_of<base::TypeError>([&] { conn.call("update", {Value("a"), 1, 2}); }),
            "update() takes at most 2 arguments (3 given)");
  EXPECT_EQ(error_of<base::TypeError>([&] {
              conn.call("query", {Value("Q0")}, base::Dict{{Value("key"), Value("Q1")}});
            }),
            "query() got multiple values for argument 'key'");
  EXPECT_EQ(error_of<base::AttributeError>([&] { conn.call("frobnicate"); }),
            "the server has no method 'frobnicate'");
  EXPECT_EQ(conn.login(), Value());
  EXPECT_EQ(conn.login("veyra"), Value());
  EXPECT_EQ(conn.login(), Value());  // a repeated login is accepted
  EXPECT_EQ(conn.start(), Value());
}

TEST_F(Core, InjectedFailuresHitTheNthCallAndChangeNothing) {
  core->fail_at("update", 2, "OSError", "disk on fire");
  conn.update("tmp.a", 1);
  EXPECT_EQ(error_of<base::OSError>([&] { conn.update("tmp.b", 2); }), "disk on fire");
  EXPECT_THROW(conn.query("tmp.b"), base::KeyError);
  conn.update("tmp.c", 3);  // one failure per injection

  // Over the wire as well, with two pending injections counted together.
  conn.call("_test_fail", {Value("query"), Value(1)});
  conn.call("_test_fail", {Value("query"), Value(3), Value("KeyError"), Value("'late'")});
  EXPECT_EQ(error_of<base::RuntimeError>([&] { conn.query("tmp.a"); }), "injected failure");
  EXPECT_EQ(conn.query("tmp.a"), Value(1));
  EXPECT_EQ(error_of<base::KeyError>([&] { conn.query("tmp.a"); }), "'late'");
}

TEST_F(Core, TheCallLogKeepsEveryCallInOrderUntilReset) {
  conn.update("tmp.a", base::tuple({1}));
  conn.query("tmp.a");
  EXPECT_THROW(conn.query("nothing"), base::KeyError);
  EXPECT_EQ(conn.call("_test_calls").repr(),
            "[('update', ['tmp.a', (1,)], {}), ('query', ['tmp.a'], {}), "
            "('query', ['nothing'], {})]");
  conn.call("_test_reset");
  EXPECT_EQ(Value(core->calls()).repr(), "[]");
}

TEST(CoreWithoutTestInterface, OffersNoTestMethodsAndKeepsNoLog) {
  auto core = std::make_shared<ServerCore>();
  Connection conn(platform::razud::in_process_transport(core));
  conn.update("a", 1);
  EXPECT_THROW(conn.call("_test_calls"), base::AttributeError);
  EXPECT_TRUE(core->calls().empty());
}

}  // namespace
