// The server-backed adapter against a razud-standin child process:
// connection, reading, writing, deprecations and the creation operations.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

#include "base/literal.hpp"
#include "base/warnings.hpp"
#include "family_test.hpp"
#include "korvendal/task/utils/arch/family/connection.hpp"
#include "korvendal/task/utils/arch/s13a/config.hpp"
#include "korvendal/task/utils/arch/veyra/config.hpp"
#include "standin.hpp"
#include "support/expect.hpp"
#include "support/golden.hpp"

namespace family = korvendal::arch::family;
namespace razud = platform::razud;
using base::Value;
using family_test::Qubits;
using family_test::Standin;
using korvendal::arch::veyra::RazudConfig;
using test_support::expect_error;

namespace {

// Relative to the source tree, as Standin resolves chip paths.
const char* kDemo = "data/demo-chip.json";

// Records the client entry's calls while it lives, and passes them on.
class RecordingEntry {
 public:
  // Installs a logging entry and keeps the one it replaces. The lambda records the (name, host,
  // port) tuple and then connects as the normal entry does. It captures this, so it is only
  // meaningful while this object lives.
  RecordingEntry()
      : previous_(family::set_client_entry([this](std::string_view name, const std::string& host, int port) {
          calls.push_back(base::tuple({Value(name), Value(host), Value(port)}).repr());
          return razud::connect(name, host, port);
        })) {}
  // Puts the previous entry back, so later tests connect as before.
  ~RecordingEntry() { family::set_client_entry(previous_); }
  std::vector<std::string> calls;

 private:
  family::ClientEntry previous_;
};

// A loopback port with nothing listening on it.
int closed_port() {
  // Binds to port 0 on loopback so the kernel picks a free port, reads that port back with
  // getsockname, and closes the socket without listening. Nothing is then listening on that port.
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

std::string port_text(int port) { return std::to_string(port); }

}  // namespace

TEST(ServerConnection, TheClientEntryIsCalledOnlyWithoutAServer) {
  RecordingEntry entry;
  RazudConfig cfg;
  EXPECT_EQ(entry.calls, (std::vector<std::string>{"('RazudServer', '127.0.0.1', 2088)"}));
  EXPECT_EQ(cfg.host(), std::optional<std::string>("127.0.0.1"));
  EXPECT_EQ(cfg.port(), 2088);

  const razud::Connection given = razud::connect("RazudServer", "10.0.0.1", 9);
  RazudConfig with_server("h", 7, given);
  EXPECT_EQ(entry.calls.size(), 1u) << "a given server: no client call";
  EXPECT_EQ(with_server.host(), std::optional<std::string>("h"));
  EXPECT_EQ(with_server.port(), 7);
  // conn() is deprecated and warns, so warnings are caught here to keep them out of the output.
  base::CatchWarnings warnings;
  ASSERT_TRUE(with_server.conn().has_value());
  EXPECT_TRUE(with_server.conn()->same_link(given)) << "kept as it is";
  EXPECT_FALSE(cfg.conn()->same_link(given));
}

TEST(ServerConnection, WithoutAHostNothingCanBeAsked) {
  RecordingEntry entry;
  // With no host, construction makes no client call and conn() is empty.
  RazudConfig cfg(std::nullopt);
  EXPECT_TRUE(entry.calls.empty());
  base::CatchWarnings warnings;
  EXPECT_FALSE(cfg.conn().has_value());
  const std::string no_link = ": the adapter has no connection to the razud server (host None and no server given)";
  // Each read fails with ConnectionError prefixed by the method that needed the link; get goes
  // through query, so its message names RazudConfig.query.
  expect_error<base::ConnectionError>([&] { cfg.query("Q0"); }, "RazudConfig.query" + no_link);
  expect_error<base::ConnectionError>([&] { cfg.get("Q0", Value(0)); }, "RazudConfig.query" + no_link);
  expect_error<base::ConnectionError>([&] { cfg.keys(); }, "RazudConfig.keys" + no_link);
  expect_error<base::ConnectionError>([&] { cfg.init_namespace(); }, "RazudConfig.init_namespace" + no_link);
  // A cached update sends nothing, so it succeeds without a connection.
  cfg.update("Q0.x", Value(1), true);  // nothing to send: no connection needed

  // No client installed: connecting fails, also without a host.
  const family::ClientEntry previous = family::set_client_entry({});
  expect_error<base::ImportError>([] { RazudConfig none_either(std::nullopt); },
                                  "RazudConfig.connect: no razud client entry is installed, so no connection can be "
                                  "made");
  family::set_client_entry(previous);
}

TEST(ServerConnection, ConnectAgainReachesTheNewAddress) {
  Standin a(kDemo);
  Standin b("tests/korvendal/task/utils/arch/family/fixtures/worked_example.json");
  RazudConfig cfg("127.0.0.1", a.port());
  EXPECT_EQ(cfg.query("Q0.probe"), Value("M0"));
  cfg.set_port(b.port());
  // set_port only stores the port, so this query still goes to server a.
  EXPECT_EQ(cfg.query("Q0.probe"), Value("M0")) << "a new port counts at the next connect";
  cfg.connect();
  // After connect, requests go to server b, whose tree has Q1 but no Q0.
  EXPECT_EQ(cfg.query("Q1.probe"), Value("M1"));
  expect_error<base::KeyError>([&] { cfg.query("Q0"); }, "'Q0'");
}

TEST(ServerConnection, AClosedPortIsRefusedAtTheFirstRequest) {
  const int port = closed_port();
  // Construction opens no connection; the refusal appears at the first query, with host and port
  // in the message.
  RazudConfig cfg("127.0.0.1", port);  // making the adapter contacts nobody
  expect_error<base::ConnectionRefusedError>(
      [&] { cfg.query("Q0"); },
      "cannot connect to the razud server at 127.0.0.1:" + port_text(port) + ": Connection refused");
}

TEST(ServerReading, EveryReadAsksTheServer) {
  Standin server(kDemo);
  RazudConfig cfg("127.0.0.1", server.port());
  server.forget_calls();
  EXPECT_EQ(cfg.query("Q0.probe"), Value("M0"));
  EXPECT_EQ(cfg.query("Q0.probe"), Value("M0"));
  cfg.clear_buffer();
  EXPECT_EQ(cfg.getQubit("Q0"), server.link().query("Q0"));
  EXPECT_EQ(cfg.getChannel("anything"), Value(base::Dict()));
  // Four requests are logged: one for each repeated Q0.probe query (no buffering, and clear_buffer
  // sends nothing), one for getQubit, and one for the test's own link.query. getChannel returns an
  // empty dict without sending anything.
  EXPECT_EQ(server.calls().repr(),
            "[('query', ['Q0.probe'], {}), ('query', ['Q0.probe'], {}), ('query', ['Q0'], {}), "
            "('query', ['Q0'], {})]");

  expect_error<base::KeyError>([&] { cfg.get("Q9.x"); }, "'Q9.x'");
  EXPECT_EQ(cfg.get("Q9.x", Value()), Value());
  EXPECT_EQ(cfg.get("Q9.x", Value(0)), Value(0));
  // Makes the next query fail on the server; get rethrows that error instead of returning its
  // default.
  server.fail("query", 1, "RuntimeError", "server busy");
  expect_error<base::RuntimeError>([&] { cfg.get("Q0.probe", Value(0)); }, "server busy");
}

TEST(ServerReading, KeyPatternsAsSent) {
  Standin server(kDemo);
  RazudConfig cfg("127.0.0.1", server.port());
  // The pattern is split at its last dot. The parent, or '.' when there is none, becomes the query
  // path, and the last part becomes the keyword. A last part ending in '*' sends its prefix, or
  // '*' if the prefix is empty; any other last part, including one with an inner '*' like a*b,
  // sends '*'.
  const std::pair<const char*, const char*> table[] = {
      {"*", "('query', ['.'], {'keyword': '*'})"},
      {".*", "('query', ['.'], {'keyword': '*'})"},
      {"Q*", "('query', ['.'], {'keyword': 'Q'})"},
      {"Q0", "('query', ['.'], {'keyword': '*'})"},
      {"Q1.*", "('query', ['Q1'], {'keyword': '*'})"},
      {"Q1.set*", "('query', ['Q1'], {'keyword': 'set'})"},
      {"Q1.setting.LO*", "('query', ['Q1.setting'], {'keyword': 'LO'})"},
      {"Q1.setting", "('query', ['Q1'], {'keyword': '*'})"},
      {"Q1.a*b", "('query', ['Q1'], {'keyword': '*'})"},
  };
  for (const auto& [pattern, sent] : table) {
    server.forget_calls();
    cfg.keys(pattern);
    EXPECT_EQ(server.calls().repr(), std::string("[") + sent + "]") << pattern;
  }
  EXPECT_EQ(cfg.keys("Q*").repr(), "['Q0', 'Q1', 'Q2', 'Q3', 'Q4', 'Q5']");
  EXPECT_EQ(cfg._getAllQubitLabels().size(), 6u);
  server.forget_calls();
  // An empty last part is rejected with IndexError before anything is sent, as the empty call log
  // below shows.
  expect_error<base::IndexError>([&] { cfg.keys(""); }, "key pattern '' ends in an empty part: nothing to select by");
  expect_error<base::IndexError>([&] { cfg.keys("Q1."); },
                                 "key pattern 'Q1.' ends in an empty part: nothing to select by");
  EXPECT_EQ(server.calls().repr(), "[]");
}

TEST(ServerDeprecations, EachUseWarnsAtTheCallingLine) {
  Standin server(kDemo);
  RazudConfig cfg("127.0.0.1", server.port());
  base::CatchWarnings warnings;
  // Takes the line of the next call, since each warning is recorded at the caller's line.
  const unsigned conn_line = __LINE__ + 1;
  cfg.conn();
  cfg.conn();
  const unsigned readout_line = __LINE__ + 1;
  const Value m0 = cfg.getReadoutLine("M0");
  EXPECT_EQ(m0, cfg.getReadout("M0"));
  const auto records = warnings.records();
  // Each call warns again rather than once: two conn records and one getReadoutLine record. The
  // getReadout call adds nothing.
  ASSERT_EQ(records.size(), 3u);
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(records[i].category, base::WarningCategory::DeprecationWarning);
    EXPECT_EQ(records[i].message, "RazudConfig.conn is deprecated, use kernel.executor.call_api instead.");
    EXPECT_EQ(records[i].line, conn_line + i);
    EXPECT_TRUE(std::string(records[i].file).ends_with("server_config_test.cpp")) << records[i].file;
  }
  EXPECT_EQ(records[2].message,
            "`getReadoutLine` is no longer used and is being deprecated, use `getReadout` instead.");
  EXPECT_EQ(records[2].line, readout_line);

  // Warnings raised as errors: getReadout is not called.
  base::CatchWarnings as_errors(base::WarningAction::error);
  server.forget_calls();
  expect_error<base::DeprecationWarning>(
      [&] { cfg.getReadoutLine("M0"); },
      "`getReadoutLine` is no longer used and is being deprecated, use `getReadout` instead.");
  EXPECT_EQ(server.calls().repr(), "[]");
}

TEST(ServerWriting, UpdatesBatchesCheckpointsAndExports) {
  Standin server(kDemo);
  RazudConfig cfg("127.0.0.1", server.port());
  server.forget_calls();
  cfg.update("Q0.setting.LO", Value(4.7e9));
  const Value batch = base::literal_eval("[('Q0.setting.POW', 20), ['Q1.setting.POW', 19]]");
  cfg.update_all(batch);
  // update sends one 'update' request, and update_all sends the batch unchanged as a single
  // 'batchup', accepting both tuple and list pairs.
  EXPECT_EQ(server.calls().repr(),
            "[('update', ['Q0.setting.LO', 4700000000.0], {}), "
            "('batchup', [[('Q0.setting.POW', 20), ['Q1.setting.POW', 19]]], {})]");
  EXPECT_EQ(cfg.query("Q1.setting.POW"), Value(19));

  server.forget_calls();
  // The batch is checked before anything is sent: a three-item entry raises ValueError naming its
  // index 1, and a dict raises TypeError.
  expect_error<base::ValueError>(
      [&] { cfg.update_all(base::literal_eval("[('a', 1), ('b', 2, 3)]")); },
      "RazudConfig.update_all: item 1 of the batch must be a (key, value) pair, not tuple ('b', 2, 3)");
  expect_error<base::TypeError>(
      [&] { cfg.update_all(base::literal_eval("{'a': 1}")); },
      "RazudConfig.update_all: the batch must be a list or tuple of (key, value) pairs, not dict {'a': 1}");
  EXPECT_EQ(server.calls().repr(), "[]");
  // An empty batch still sends one batchup.
  cfg.update_all(base::literal_eval("[]"));
  EXPECT_EQ(server.calls().repr(), "[('batchup', [[]], {})]");

  // checkpoint returns an integer tid, which is the tid of the first entry in the server's lookup.
  const Value tid = cfg.checkpoint();
  EXPECT_TRUE(tid.is_int());
  const Value lookup = server.link().lookup();
  EXPECT_EQ(lookup.as_list().at(0)["tid"], tid);
  EXPECT_EQ(cfg.export_(), server.link().snapshot());
}

TEST(ServerWriting, CachedWritesSendNothingAndSaySo) {
  Standin server(kDemo);
  RazudConfig cfg("127.0.0.1", server.port());
  server.forget_calls();
  base::CatchWarnings warnings;
  const unsigned line = __LINE__ + 1;
  // With cache true, nothing is sent and each call raises a UserWarning at the caller's line
  // naming the dropped key or the batch size. The stored value stays 4.67e9.
  cfg.update("Q0.setting.LO", Value(1), true);
  cfg.update_all(base::literal_eval("[('a', 1), ('b', 2)]"), true);
  EXPECT_EQ(server.calls().repr(), "[]");
  EXPECT_EQ(cfg.query("Q0.setting.LO"), Value(4.67e9));
  const auto records = warnings.records();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].category, base::WarningCategory::UserWarning);
  EXPECT_EQ(records[0].message,
            "RazudConfig.update with cache=True sends nothing: the write of 'Q0.setting.LO' is dropped, not kept.");
  EXPECT_EQ(records[0].line, line);
  EXPECT_EQ(records[1].message,
            "RazudConfig.update_all with cache=True sends nothing: the 2 writes of the batch are dropped, not kept.");
}

TEST(ServerWriting, LoadReplacesTheTreeMemberByMember) {
  Standin server(kDemo);
  RazudConfig cfg("127.0.0.1", server.port());
  server.forget_calls();
  cfg.load(base::literal_eval("{'dev': {}, 'M0': {'adcsr': 1e9}}"));
  // load takes a snapshot, clears the tree, then creates each top-level member in dict order.
  EXPECT_EQ(server.calls().repr(),
            "[('snapshot', [], {}), ('clear', [], {}), ('create', ['dev', {}], {}), "
            "('create', ['M0', {'adcsr': 1000000000.0}], {})]");
  EXPECT_EQ(cfg.export_().repr(), "{'dev': {}, 'M0': {'adcsr': 1000000000.0}}");
}

TEST(ServerWriting, LoadChecksItsDataAndPutsTheTreeBackOnAFailure) {
  Standin server(kDemo);
  RazudConfig cfg("127.0.0.1", server.port());
  const Value before = cfg.export_();
  server.forget_calls();
  // The data is checked before any request: a non-mapping raises TypeError, and so does a non-text
  // member name.
  expect_error<base::TypeError>([&] { cfg.load(Value(42)); },
                                "RazudConfig.load: data must be a mapping of top-level members, not int 42");
  expect_error<base::TypeError>([&] { cfg.load(base::literal_eval("{'a': {}, 3: {}}")); },
                                "RazudConfig.load: member names must be texts, not int 3");
  EXPECT_EQ(server.calls().repr(), "[]");

  // The second create, for 'M0', fails. The error lists the members created before it, nests the
  // server's error as its cause, and the tree is put back from the snapshot, so the export matches
  // the one taken before.
  server.fail("create", 2, "RuntimeError", "disk full");
  try {
    cfg.load(base::literal_eval("{'dev': {}, 'M0': {}, 'M1': {}}"));
    ADD_FAILURE() << "no error";
  } catch (const base::RuntimeError& e) {
    EXPECT_EQ(std::string(e.what()),
              "RazudConfig.load: creating 'M0' failed (RuntimeError: disk full); created before it: ['dev']; the tree "
              "was restored from the snapshot taken before the load");
    try {
      std::rethrow_if_nested(e);
      ADD_FAILURE() << "no cause";
    } catch (const base::RuntimeError& cause) {
      EXPECT_EQ(std::string(cause.what()), "disk full");
    }
  }
  EXPECT_EQ(cfg.export_(), before);
}

TEST(ServerEntries, AFreshTreeLaidOutAndFilled) {
  Standin server;
  RazudConfig cfg("127.0.0.1", server.port());
  server.forget_calls();
  // On an empty server, init_namespace creates seven namespaces. Gate keys join the qubits with
  // '_', so a gate without qubits ends in a bare dot, as in 'gate.X.'.
  cfg.init_namespace();
  cfg.newQubit("Q0");
  cfg.newCoupler("C0");
  cfg.newReadout("M0");
  cfg.newGate("CZ", Qubits{"Q0", "Q1"});
  cfg.newGate("X");
  std::vector<std::string> created;
  const Value log = server.calls();
  for (const auto& c : log.as_list()) {
    EXPECT_EQ(c.items()[0], Value("create"));
    created.push_back(c.items()[1].items()[0].as_text());
  }
  EXPECT_EQ(created, (std::vector<std::string>{"dev", "etc", "station", "tmp", "apps", "gate", "home", "Q0", "C0",
                                                "M0", "gate.CZ.Q0_Q1", "gate.X."}));
  std::string tree;
  const Value exported = cfg.export_();
  for (const auto& [k, v] : exported.as_dict()) tree += k.repr() + ": " + v.repr() + "\n";
  test_support::expect_golden("korvendal/task/utils/arch/family/golden/fresh_tree.txt", tree);

  // Every call sends values of its own.
  cfg.update("Q0.couplers", base::literal_eval("['C0']"));
  cfg.newQubit("Q1");
  EXPECT_EQ(cfg.query("Q1.couplers"), base::literal_eval("[]"));
  EXPECT_EQ(cfg.query("Q0.couplers"), base::literal_eval("['C0']"));
}

TEST(ServerEntries, TheReducedFlavourLaysOutTheSameNamespaces) {
  Standin server;
  korvendal::arch::s13a::RazudConfig cfg("127.0.0.1", server.port());
  // The reduced flavour lays out the same namespaces; after commit, rollback and _cache_result,
  // the export holds only those namespaces with their defaults.
  cfg.init_namespace();
  cfg.commit();
  cfg.rollback();
  cfg._cache_result("k", Value(1), true);
  EXPECT_EQ(cfg.export_().repr(),
            "{'dev': {}, 'etc': {'checkpoint_path': './checkpoint.dat', 'data_path': './data', 'driver_paths': []}, "
            "'station': {'sample': 'Test', 'triggercmds': []}, 'tmp': {}, 'apps': {}, 'gate': {}, 'home': {}}");
}
