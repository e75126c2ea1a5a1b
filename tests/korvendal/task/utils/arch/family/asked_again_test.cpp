// Questions asked again: the local adapter answers a repeated question from
// what it keeps, found by the question's texts, whatever buffers they are
// asked from. A buffer changed in place, a reset, a write or another adapter
// between two questions must never give the answer of another question or
// of an earlier tree.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <array>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "base/literal.hpp"
#include "family_test.hpp"
#include "korvendal/task/utils/arch/veyra/config.hpp"
#include "korvendal/task/utils/arch/veyra2/config.hpp"

namespace family = korvendal::arch::family;
namespace vz = platform::vuzave;
using base::Value;
using family_test::Qubits;
using Local = korvendal::arch::veyra::RazudLocalConfig;

namespace {

base::Dict tree(std::string_view literal) { return base::literal_eval(literal).as_dict(); }

// (Appending, rather than "Q" + to_string, keeps GCC 12's -Wrestrict quiet.)
std::string numbered(char letter, std::size_t i) {
  std::string s(1, letter);
  s += std::to_string(i);
  return s;
}

std::string channel_text(Local& cfg, std::string_view name, std::span<const std::string> qubits) {
  return vz::repr(*cfg._getAWGChannel(name, qubits));
}

// Every length a name (1 to 24 bytes) or a qubit (1 to 16) can have, with
// one byte changed at every place, asked from one buffer changed in place:
// each answer is its own question's. Gates that are not calibrated answer
// with the name and qubits asked, so a wrong answer shows.
TEST(AskedAgain, EveryByteOfEveryLengthTells) {
  Local cfg(base::Dict{});
  struct Case {
    std::size_t name_size, qubit_size, qubits;
  };
  std::vector<Case> cases;
  for (std::size_t n = 1; n <= 34; ++n) cases.push_back({n, 2, 1});  // past 32: looked up by hash
  for (std::size_t n = 1; n <= 18; ++n) cases.push_back({3, n, 1});  // past 16 too
  for (std::size_t n = 1; n <= 17; ++n) cases.push_back({n, n, 2});  // two qubits: names up to 16
  for (std::size_t n = 1; n <= 3; ++n) cases.push_back({n, 2, 3});   // three: by hash
  cases.push_back({4, 0, 0});

  for (const Case& c : cases) {
    std::string name(c.name_size, 'a');
    Qubits qubits(c.qubits, std::string(c.qubit_size, 'q'));
    std::vector<std::string*> texts{&name};
    for (auto& q : qubits) texts.push_back(&q);
    for (std::string* text : texts) {
      for (std::size_t at = 0; at < text->size(); ++at) {
        for (char byte : {'x', 'y', 'x'}) {  // x asked twice, around another question
          (*text)[at] = byte;
          for (int again = 0; again < 2; ++again) {
            const auto& record = cfg._getGateConfig(name, qubits);
            ASSERT_EQ(record->name, name) << c.name_size << "/" << c.qubit_size << "/" << c.qubits;
            ASSERT_EQ(record->qubits.repr(), Value(base::Tuple(qubits.begin(), qubits.end())).repr())
                << name << " " << c.qubit_size << "/" << c.qubits;
          }
        }
        (*text)[at] = text == &name ? 'a' : 'q';
      }
    }
  }
}

// Texts of one repeated byte, which only their lengths (and how they split
// between name and qubits) tell apart, grown in place one byte at a time.
TEST(AskedAgain, LengthsTell) {
  Local cfg(base::Dict{});
  std::string name;
  Qubits qubits;
  const auto ask_twice = [&] {
    for (int again = 0; again < 2; ++again) {
      const auto& record = cfg._getGateConfig(name, qubits);
      ASSERT_EQ(record->name, name) << qubits.size();
      ASSERT_EQ(record->qubits.repr(), Value(base::Tuple(qubits.begin(), qubits.end())).repr()) << name;
    }
  };
  for (std::size_t count = 0; count <= 2; ++count) {
    qubits.assign(count, "");
    for (std::size_t n = 0; n <= 18; ++n) {
      for (auto& q : qubits) {
        q.assign(n, 'a');
        for (std::size_t m = 0; m <= 25; ++m) {
          name.assign(m, 'a');
          ask_twice();
        }
      }
      if (count == 0) {
        name.assign(n, 'a');
        ask_twice();
      }
    }
  }
}

// The channel questions from fixed buffers, changed in place between asks
// (the qubit, then the name), answer as a new adapter does.
TEST(AskedAgain, ChannelBuffersChangedInPlace) {
  const base::Dict chip = family_test::demo_chip();
  Local cfg(chip);
  std::array<std::string, 1> qubit{"Q0"};
  std::string name = "readoutLine.RF";
  std::string ad = "Q0";
  const auto fresh = [&] {
    Local other(chip);
    return channel_text(other, name, qubit) + " " + other._getADChannel(ad)->repr();
  };
  const auto asked = [&] { return channel_text(cfg, name, qubit) + " " + cfg._getADChannel(ad)->repr(); };
  for (const char* q : {"Q0", "Q1", "Q0", "Q5"}) {
    for (const char* n : {"readoutLine.RF", "RF", "Z", "readoutLine.AD.trigger", "RF"}) {
      qubit[0].assign(q);
      ad.assign(q);
      name.assign(n);
      const std::string expected = fresh();
      EXPECT_EQ(asked(), expected) << q << " " << n;
      EXPECT_EQ(asked(), expected) << q << " " << n << " again";
    }
  }
}

// Between two questions from the same buffers: a write, a reset, another
// store, another adapter's reset; and two adapters asked from one buffer.
TEST(AskedAgain, WhatChangesBetweenTwoAsksIsSeen) {
  const base::Dict t = tree(
      "{'Q0': {'probe': 'M0', 'setting': {'LO': 4e9}, 'channel': {'I': 'A.1'}},"
      " 'M0': {'adcsr': 1e9, 'channel': {'I': 'R.1', 'ADC': 'AD.1'}},"
      " 'gate': {'R': {'Q0': {'params': {'amp': 0.5}}}}}");
  Local cfg(t);
  const Qubits q0{"Q0"};
  const std::string rf = "RF", r = "R";
  const auto gate_amp = [&](Local& a) { return a._getGateConfig(r, q0)->params.as_dict().at(Value("amp")); };
  EXPECT_EQ(channel_text(cfg, rf, q0), "MultAWGChannel(lo_freq=4000000000.0, I=AWGChannel('Q0.waveform.RF.I', -1), "
            "Q=AWGChannel('Q0.waveform.RF.Q', -1))");
  EXPECT_EQ(gate_amp(cfg), Value(0.5));
  EXPECT_EQ(gate_amp(cfg), Value(0.5));

  cfg.update("Q0.setting.LO", Value(4.5e9));
  cfg.update("gate.R.Q0.params.amp", Value(0.25));
  EXPECT_EQ(channel_text(cfg, rf, q0), "MultAWGChannel(lo_freq=4500000000.0, I=AWGChannel('Q0.waveform.RF.I', -1), "
            "Q=AWGChannel('Q0.waveform.RF.Q', -1))")
      << "a write";
  EXPECT_EQ(gate_amp(cfg), Value(0.5)) << "the gate memo holds until a reset";
  cfg.reset(cfg.store());
  EXPECT_EQ(gate_amp(cfg), Value(0.25)) << "a reset";

  cfg.reset(std::make_shared<vz::DictDriver>(tree(
      "{'Q0': {'channel': {'DDS': 'D.2'}}, 'gate': {'R': {'Q0': {'params': {'amp': 0.125}}}}}")));
  EXPECT_EQ(channel_text(cfg, rf, q0), "AWGChannel('Q0.waveform.DDS', -1)") << "another store";
  EXPECT_EQ(gate_amp(cfg), Value(0.125)) << "another store";

  Local other(t);
  EXPECT_EQ(gate_amp(other), Value(0.5)) << "another adapter, another tree";
  EXPECT_EQ(gate_amp(cfg), Value(0.125));
  EXPECT_EQ(channel_text(other, rf, q0), "MultAWGChannel(lo_freq=4000000000.0, I=AWGChannel('Q0.waveform.RF.I', -1), "
            "Q=AWGChannel('Q0.waveform.RF.Q', -1))");

  family::GateMemo& memo = korvendal::arch::veyra::Module::get().gate_memo;
  const auto held = cfg._getGateConfig(r, q0);
  other.reset(other.store());
  const std::size_t misses = memo.info().misses;
  const auto& again = cfg._getGateConfig(r, q0);
  EXPECT_NE(again, held) << "another adapter's reset emptied the memo";
  EXPECT_EQ(again->params, held->params);
  EXPECT_EQ(memo.info().misses, misses + 1);
}

// An entry that leaves the memo (pushed out by another adapter's questions)
// is not answered again from what the adapter kept of it; one that stays is
// the very record and a hit of the memo. Another architecture's memo does
// not count.
TEST(AskedAgain, AnEntryThatLeftTheMemoIsAskedAfresh) {
  Local a(base::Dict{});
  Local b(base::Dict{});
  korvendal::arch::veyra2::RazudLocalConfig elsewhere(base::Dict{});
  family::GateMemo& memo = korvendal::arch::veyra::Module::get().gate_memo;
  a.reset(a.store());
  const Qubits q0{"Q0"};
  const auto first = a._getGateConfig("G", q0);
  EXPECT_EQ(a._getGateConfig("G", q0), first);
  for (std::size_t i = 0; i < family::kGateMemoSize; ++i) {
    elsewhere._getGateConfig(numbered('H', i), q0);
  }
  const std::size_t hits = memo.info().hits;
  EXPECT_EQ(a._getGateConfig("G", q0), first);
  EXPECT_EQ(memo.info().hits, hits + 1);

  for (std::size_t i = 0; i < family::kGateMemoSize; ++i) b._getGateConfig(numbered('H', i), q0);
  const std::size_t misses = memo.info().misses;
  const auto& again = a._getGateConfig("G", q0);
  EXPECT_NE(again, first);
  EXPECT_EQ(again->name, "G");
  EXPECT_EQ(memo.info().misses, misses + 1);
}

// Names asked from the middle of a longer buffer, whose bytes past the name
// change between asks, and names that end where the buffer's page does,
// before a page that may not be read: each question is its own, and none
// reads past its name.
TEST(AskedAgain, ANameIsItsBytesWhereverItLies) {
  Local cfg(base::Dict{});
  const Qubits q0{"Q0"};
  const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  void* map = ::mmap(nullptr, 2 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(map, MAP_FAILED);
  ASSERT_EQ(::mprotect(static_cast<char*>(map) + page, page, PROT_NONE), 0);
  char* end = static_cast<char*>(map) + page;
  for (std::size_t n = 1; n <= 34; ++n) {
    const std::string expected(n, 'g');
    // At the end of the page: every place a name of n bytes can start, up
    // to 16 bytes before the end.
    for (std::size_t tail = 0; tail <= 16; ++tail) {
      char* at = end - tail - n;
      std::memset(at, 'g', n);
      std::memset(at + n, 'x', tail);
      for (int again = 0; again < 2; ++again) {
        ASSERT_EQ(cfg._getGateConfig(std::string_view(at, n), q0)->name, expected) << n << " " << tail;
      }
    }
    // Within a buffer whose next bytes change: the same question each time,
    // and never that of the longer name those bytes would make.
    std::string buffer(n + 16, 'g');
    const auto& first = cfg._getGateConfig(std::string_view(buffer.data(), n), q0);
    const auto held = first;
    for (char next : {'x', 'y', '\0', 'g'}) {
      buffer[n] = next;
      const auto& record = cfg._getGateConfig(std::string_view(buffer.data(), n), q0);
      ASSERT_EQ(record, held) << n << " " << int(next);
      ASSERT_EQ(cfg._getGateConfig(std::string_view(buffer.data(), n + 1), q0)->name, buffer.substr(0, n + 1));
    }
  }
  ::munmap(map, 2 * page);
}

// Many questions at once, more than the first look holds, asked round and
// round: each finds its own answer.
TEST(AskedAgain, ManyQuestionsEachFindTheirOwn) {
  Local cfg(base::Dict{});
  std::vector<Qubits> pairs;
  for (std::size_t i = 0; i < 40; ++i) {
    for (std::size_t j = 0; j < 40; j += 7) pairs.push_back({numbered('Q', i), numbered('Q', j)});
  }
  std::vector<std::shared_ptr<const vz::GateConfig>> records;
  for (const auto& p : pairs) records.push_back(cfg._getGateConfig("CZ", p));
  for (int round = 0; round < 2; ++round) {
    for (std::size_t k = 0; k < pairs.size(); ++k) {
      const auto& record = cfg._getGateConfig("CZ", pairs[k]);
      ASSERT_EQ(record, records[k]) << k;
      ASSERT_EQ(record->qubits.repr(), Value(base::Tuple(pairs[k].begin(), pairs[k].end())).repr());
    }
  }
}

}  // namespace
