// The rules that every request of a link meets in the core, whatever its
// method: a request whose client has gone is not served (nothing done,
// nothing logged, no injected failure used up), a task's start asks for its
// room before the task starts and starts none when refused, and the test
// interface's call log answers in the room it asked for, as its line.
#include <gtest/gtest.h>

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "base/errors.hpp"
#include "platform/razud/server_core.hpp"
#include "platform/razud/wire.hpp"

namespace {

using base::Value;
using platform::razud::ClientGone;
using platform::razud::ServerCore;
using platform::razud::ServerOptions;
using platform::razud::Session;

// A core whose tree holds a value of `bytes`, with the test interface, and
// task 1 begun.
std::shared_ptr<ServerCore> core_with(std::size_t bytes) {
  auto core = std::make_shared<ServerCore>(base::dict({{"big", std::string(bytes, 'b')}}).as_dict(),
                                           ServerOptions{true});
  core->clock = [] { return 1.75e9; };
  core->call("task_begin", {Value("Rabi"), Value("iq_avg"), Value(1)});
  return core;
}

// What a request may have changed of the state.
std::string seen(ServerCore& core) {
  const auto s = core.state();
  return Value(s.tree).repr().substr(0, 200) + " " + Value(s.instruments).repr() + " tid " +
         std::to_string(s.last_tid) + " rid " + std::to_string(s.last_rid) + " seq " + std::to_string(s.seq);
}

}  // namespace

TEST(RequestRules, ARequestWhoseClientHasGoneIsNotServedWhateverItsMethod) {
  auto core = core_with(2'000'000);
  core->fail_at("update", 1, "ValueError", "the injected one");
  const std::string before = seen(*core);
  const std::size_t logged = core->calls().size();
  for (const std::string& method : ServerCore::method_names(true)) {
    SCOPED_TRACE(method);
    Session session;
    int asked = 0;
    session.room = [&](std::size_t) { ++asked; };
    session.gone = [] { return true; };
    // (Its arguments are not even looked at.)
    EXPECT_THROW(core->call(method, base::List{Value("clear"), Value(1)}, base::Dict{}, session), ClientGone);
    EXPECT_EQ(asked, 0) << "room asked for a client that had gone";
    EXPECT_EQ(seen(*core), before);
    EXPECT_EQ(core->calls().size(), logged) << "a request not served was logged";
  }
  // The failure injected for the next update is still there.
  EXPECT_THROW(core->call("update", {Value("a"), Value(1)}), base::ValueError);
}

TEST(RequestRules, AStartRefusedForRoomStartsNoTaskAndWritesNothing) {
  auto core = core_with(2'000'000);
  const std::string before = seen(*core);
  Session session;
  std::vector<std::size_t> asked;
  bool refuse = true;
  session.room = [&](std::size_t bytes) {
    asked.push_back(bytes);
    if (refuse) throw base::MemoryError("no room");
  };
  // (Through the wire's encoding, as a link's request comes.)
  const base::List args{Value("Rabi"), Value("iq_avg"), Value(1), base::list({base::list({"hooked", 1})}),
                        Value(), Value(), base::list({base::list({"set", 2})})};
  const base::Dict kwargs;
  const auto start = [&] { return core->call("task_begin", args, kwargs, session); };
  EXPECT_THROW(start(), base::MemoryError);
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(seen(*core), before) << "a task's start refused its room changed the state";
  EXPECT_THROW(core->call("task_status", {Value(2)}), base::KeyError);
  // Given room, it starts, in the room it asked, once.
  refuse = false;
  asked.clear();
  const Value begun = start();
  EXPECT_EQ(begun["tid"], Value(2));
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_GE(asked[0], platform::razud::wire::encoded_size(begun)) << "the room asked is less than the answer";
  EXPECT_EQ(session.room_given(), asked[0]);
}

TEST(RequestRules, TheCallLogAnswersInTheRoomItAskedAndStaysWhole) {
  auto core = core_with(10);
  const std::string big(400'000, 'v');
  for (int k = 0; k < 4; ++k) core->call("update", {Value("k" + std::to_string(k)), Value(big)});
  const std::size_t logged = core->calls().size();
  Session session;
  std::vector<std::size_t> asked;
  bool refuse = true;
  session.room = [&](std::size_t bytes) {
    asked.push_back(bytes);
    if (refuse) throw base::MemoryError("no room");
  };
  EXPECT_THROW(core->call("_test_calls", base::List{}, base::Dict{}, session), base::MemoryError);
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_GE(asked[0], Session::kRoomFrom);
  EXPECT_EQ(core->calls().size(), logged) << "the log after a refused answer";
  refuse = false;
  asked.clear();
  const Value answer = core->call("_test_calls", base::List{}, base::Dict{}, session);
  ASSERT_EQ(asked.size(), 1u);
  // Made as its line, of the length it asked room for.
  EXPECT_EQ(platform::razud::wire::encoded_size(answer), asked[0]);
  EXPECT_NE(platform::razud::wire::encoded_of(answer), nullptr) << "the answer was not made as its text";
  EXPECT_EQ(core->calls().size(), logged);
  EXPECT_EQ(Value(core->calls()).repr().size(), platform::razud::wire::materialize(answer).repr().size());
}
