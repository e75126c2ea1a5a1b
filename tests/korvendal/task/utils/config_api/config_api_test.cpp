/*
 * Tests the config_api client functions, first against a scripted transport that records every
 * request and answers by method name, then against an in-process RazudServer whose tree and method
 * log are checked. A TransportOverride routes connections through the given transport for as long
 * as it lives. The recorded call lists show a login before each operation's requests, the order of
 * the writes an update makes, how export picks the newest snapshot or reuses a kept tree, and how
 * server errors pass through.
 */
#include "korvendal/task/utils/config_api/config_api.hpp"

#include <gtest/gtest.h>

#include <memory>

#include "base/errors.hpp"
#include "korvendal/task/razud/lib/modules.hpp"
#include "korvendal/task/razud/utils/in_process_server.hpp"

namespace ca = korvendal::config_api;
using base::Value;
using platform::razud::Connection;

namespace {

// A transport that answers from a script and records every request.
class ScriptedTransport : public platform::razud::Transport {
 public:
  // The call is recorded before answering, so every request shows in the log; a method with no
  // scripted answer returns None.
  base::Value call(std::string_view method, const base::List& args,
                   const base::Dict& kwargs) override {
    log.push_back(base::tuple({Value(method), Value(args), Value(kwargs)}));
    if (const Value* v = answers.find(Value(method))) return *v;
    return Value();
  }
  // The log as a Python-style repr, compared with exact text by the tests.
  std::string calls() const { return Value(log).repr(); }
  base::List log;
  base::Dict answers;
};

struct Scripted {
  // route is declared after transport, so it is built with a live transport and is destroyed
  // first.
  Scripted() : transport(std::make_shared<ScriptedTransport>()), route(transport) {}
  std::shared_ptr<ScriptedTransport> transport;
  platform::razud::TransportOverride route;
};

}  // namespace

// ---------------------------------------------------------------- requests

TEST(ConfigApiRequests, UpdateSplitsByDotInMappingOrder) {
  // Keys without a dot become create requests and keys with a dot anywhere, even at either end,
  // become update requests, sent in the mapping's order.
  Scripted s;
  ca::update_config(base::Dict{{"Q0", base::dict({{"f", 1}})},
                               {"Q0.f", 2.5},
                               {".lead", 1},
                               {"trail.", 2},
                               {"C1", Value()}});
  EXPECT_EQ(s.transport->calls(),
            "[('login', [], {}), "
            "('create', ['Q0', {'f': 1}], {}), "
            "('update', ['Q0.f', 2.5], {}), "
            "('update', ['.lead', 1], {}), "
            "('update', ['trail.', 2], {}), "
            "('create', ['C1', None], {})]");
}

TEST(ConfigApiRequests, EmptyUpdateOnlyLogsIn) {
  Scripted s;
  // An empty mapping still logs in but writes nothing.
  ca::update_config({});
  EXPECT_EQ(s.transport->calls(), "[('login', [], {})]");
}

TEST(ConfigApiRequests, ExportTakesOnlyTheFirstRow) {
  Scripted s;
  // Only the first row's tid, 9, reaches snapshot; the second row is never used.
  s.transport->answers.set("lookup", base::list({base::dict({{"tid", 9}, {"kind", "task"}}),
                                                 base::dict({{"tid", 4}})}));
  s.transport->answers.set("snapshot", base::dict({{"Q0", base::dict({{"f", 1}})}}));
  EXPECT_EQ(ca::export_config().repr(), "{'Q0': {'f': 1}}");
  EXPECT_EQ(s.transport->calls(),
            "[('login', [], {}), ('lookup', [], {'limit': 1}), ('snapshot', [9], {})]");
}

// A server of the earlier kind takes no limit: it is asked for the whole
// list, and the export still takes the newest row.
class NoLimitTransport : public ScriptedTransport {
 public:
  // Mimics a server whose lookup takes no keyword: the limited lookup is logged and then refused
  // with a TypeError.
  base::Value call(std::string_view method, const base::List& args, const base::Dict& kwargs) override {
    if (method == "lookup" && !kwargs.empty()) {
      log.push_back(base::tuple({Value(method), Value(args), Value(kwargs)}));
      throw base::TypeError("lookup() got an unexpected keyword argument 'limit'");
    }
    return ScriptedTransport::call(method, args, kwargs);
  }
};

TEST(ConfigApiRequests, ExportFromAServerWithoutLookupLimitsAsksForTheWholeList) {
  auto transport = std::make_shared<NoLimitTransport>();
  platform::razud::TransportOverride route(transport);
  transport->answers.set("lookup", base::list({base::dict({{"tid", 9}}), base::dict({{"tid", 4}})}));
  transport->answers.set("snapshot", base::dict({{"Q0", 1}}));
  EXPECT_EQ(ca::export_config().repr(), "{'Q0': 1}");
  // After the refusal the export repeats lookup without the limit and still snapshots tid 9, the
  // first row.
  EXPECT_EQ(transport->calls(),
            "[('login', [], {}), ('lookup', [], {'limit': 1}), ('lookup', [], {}), ('snapshot', [9], {})]");
}

TEST(ConfigApiRequests, ExportOfAnEmptyTableIsANewEmptyMapping) {
  Scripted s;
  // With no rows the export returns an empty mapping and asks for no snapshot.
  s.transport->answers.set("lookup", base::List{});
  EXPECT_EQ(ca::export_config().repr(), "{}");
  EXPECT_EQ(s.transport->calls(), "[('login', [], {}), ('lookup', [], {'limit': 1})]");
}

// A server that the kept task tree can name.
class KeyedTransport : public ScriptedTransport {
 public:
  // The same key that keep_task_tree receives below, so the kept tree belongs to this server.
  std::string server_key() const override { return "scripted:1"; }
};

// The newest snapshot is most often the start of the task this process
// began last: its kept tree is handed out shared, not copied (the registry
// export that every experiment call reads); another snapshot is fetched.
TEST(ConfigApiRequests, TheKeptTreeOfTheNewestSnapshotIsSharedNotCopied) {
  auto transport = std::make_shared<KeyedTransport>();
  platform::razud::TransportOverride route(transport);
  transport->answers.set("lookup", base::list({base::dict({{"tid", 9}, {"time", 1.5}})}));
  transport->answers.set("snapshot", base::dict({{"Q0", 2}}));
  const auto tree = std::make_shared<const Value>(base::dict({{"Q0", 1}}));
  // The kept tree matches the lookup row's tid 9 and time 1.5, so the export hands out this very
  // pointer.
  platform::razud::keep_task_tree("scripted:1", 9, 1.5, "t9", tree);

  EXPECT_EQ(ca::export_config_shared(), tree);
  EXPECT_EQ(ca::export_config().repr(), "{'Q0': 1}");
  korvendal::registry::ConfigApi api = korvendal::registry::modules::load_config_api("utils.config_api");
  ASSERT_TRUE(api.export_shared);
  EXPECT_EQ(api.export_shared(), tree);
  // No snapshot request was made while the kept tree answered.
  EXPECT_EQ(transport->calls().find("snapshot"), std::string::npos);

  // A newer row, tid 10, matches no kept tree, so the snapshot is fetched from the server.
  transport->answers.set("lookup", base::list({base::dict({{"tid", 10}, {"time", 2.5}})}));
  EXPECT_EQ(ca::export_config_shared()->repr(), "{'Q0': 2}");
  EXPECT_EQ(ca::export_config().repr(), "{'Q0': 2}");
  transport->answers.set("lookup", base::List{});
  EXPECT_EQ(ca::export_config_shared()->repr(), "{}");
  // The slot goes to a server no other test reaches.
  platform::razud::keep_task_tree("nowhere:0", 0, 0, "", std::make_shared<const Value>(base::Dict{}));
}

TEST(ConfigApiRequests, DeleteAndClearGiveNoneWhateverTheServerSays) {
  Scripted s;
  s.transport->answers.set("delete", 5);
  s.transport->answers.set("clear", "done");
  korvendal::registry::ConfigApi api = korvendal::registry::modules::load_config_api("utils.config_api");
  // The server's answers 5 and "done" are dropped; each call returns None after its own login.
  EXPECT_TRUE(api.delete_config("Q0.f").is_none());
  EXPECT_TRUE(api.clear_config().is_none());
  EXPECT_TRUE(api.update_config(base::Dict{}).is_none());
  EXPECT_EQ(s.transport->calls(),
            "[('login', [], {}), ('delete', ['Q0.f'], {}), ('login', [], {}), ('clear', [], {}), "
            "('login', [], {})]");
  // A list instead of a mapping is refused with a TypeError.
  EXPECT_THROW(api.update_config(base::list({1})), base::TypeError);
}

// ---------------------------------------------------------------- the stand-in's tree

TEST(ConfigApiServer, StoresQueriesAndDeletesInTheTree) {
  kvtest::RazudServer server;
  // The in-process server keeps a real tree, so the created Q0 and the updated Q0.g merge under
  // one key.
  ca::update_config(base::Dict{{"Q0", base::dict({{"f", 1}})}, {"Q0.g", 2.0}});
  EXPECT_EQ(ca::query_config("Q0").repr(), "{'f': 1, 'g': 2.0}");
  ca::delete_config("Q0.f");
  EXPECT_EQ(server.tree().repr(), "{'Q0': {'g': 2.0}}");
  EXPECT_EQ(server.methods(), (std::vector<std::string>{"login", "create", "update", "login",
                                                        "query", "login", "delete"}));
}

TEST(ConfigApiServer, ExportGivesTheNewestSnapshotAndClearEmptiesTheTree) {
  kvtest::RazudServer server;
  Connection admin;
  // Before any checkpoint there is no snapshot, so export gives an empty mapping.
  EXPECT_EQ(ca::export_config().repr(), "{}");
  ca::update_config(base::Dict{{"Q0", base::dict({{"f", 1}})}});
  admin.checkpoint();
  ca::update_config(base::Dict{{"Q0.f", 2}});
  admin.checkpoint();
  ca::update_config(base::Dict{{"Q0.f", 3}});  // after the newest snapshot
  EXPECT_EQ(ca::export_config().repr(), "{'Q0': {'f': 2}}");
  ca::clear_config();
  EXPECT_EQ(server.tree().repr(), "{}");
}

TEST(ConfigApiServer, ErrorsPassThrough) {
  kvtest::RazudServer server;
  try {
    ca::query_config("Q9.f");
    FAIL() << "no error";
  } catch (const base::KeyError& e) {
    // A missing key raises KeyError whose message is the quoted key.
    EXPECT_STREQ(e.what(), "'Q9.f'");
  }
  // A failed login ends the operation before its request.
  server.core->reset_test();
  // The first login fails, so the delete request is never sent.
  server.core->fail_at("login", 1, "ConnectionError", "refused");
  EXPECT_THROW(ca::delete_config("Q0"), base::ConnectionError);
  EXPECT_EQ(server.methods(), (std::vector<std::string>{"login"}));
  // An update stops at the first failing write; earlier writes stay.
  server.core->reset_test();
  // The second update fails: A.x is already written and A.z is never sent.
  server.core->fail_at("update", 2, "ValueError", "bad value");
  EXPECT_THROW(ca::update_config(base::Dict{{"A.x", 1}, {"A.y", 2}, {"A.z", 3}}),
               base::ValueError);
  EXPECT_EQ(server.tree().repr(), "{'A': {'x': 1}}");
  EXPECT_EQ(server.methods(), (std::vector<std::string>{"login", "update", "update"}));
}
