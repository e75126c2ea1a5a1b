/*
 * Checks how device_entry turns address strings into entry dicts against a fixed two-driver table,
 * and how init_dev_config reads drivers from a temporary `dev` folder, logs in once to an
 * in-process server and writes each property as a dotted update. The fixture tests read the
 * server's call log and tree to show order, all-or-nothing parsing and partial writes.
 */
#include "korvendal/task/utils/package/device_table.hpp"

#include <gtest/gtest.h>

#include "base/errors.hpp"
#include "dev_folder.hpp"
#include "korvendal/task/razud/utils/in_process_server.hpp"

namespace ku = korvendal::utils;
using base::Value;

namespace {

// Keys are the lower-case, hyphen-free forms that driver addresses are matched against.
ku::DriverTable drivers() {
  ku::DriverTable t;
  t.set("scope_a", ku::DriverModule{"Scope_A", nullptr, "/dev/Scope_A.py"});
  t.set("awg", ku::DriverModule{"AWG", nullptr, "/dev/AWG.py"});
  return t;
}

std::string entry(const std::string& address) {
  return Value(ku::device_entry(address, drivers())).repr();
}

}  // namespace

// Per the cases: hosts are lower-cased, a port of 0 is dropped, an empty host becomes None, an
// unknown driver keeps its normalized name, and an unreadable scheme gives an empty type but still
// keeps its query.
TEST(DeviceEntry, AddressForms) {
  struct Case {
    std::string address, entry;
  } cases[] = {
      {"remote://10.0.0.5:8080", "{'type': 'remote', 'host': '10.0.0.5', 'port': 8080}"},
      {"remote://Host.Lab", "{'type': 'remote', 'host': 'host.lab'}"},
      {"remote://h:0", "{'type': 'remote', 'host': 'h'}"},
      {"remote://:77", "{'type': 'remote', 'host': None, 'port': 77}"},
      {"remote+tcp://h:9?x=1", "{'type': 'remote', 'host': 'h', 'port': 9, 'x': '1'}"},
      // Driver references find the module by its lower-case, "-"-free name.
      {"driver+Scope-A://TCPIP0::1.2.3.4::INSTR",
       "{'type': 'driver', 'addr': 'TCPIP0::1.2.3.4::INSTR', 'name': 'Scope_A'}"},
      {"driver+awg://192.168.1.7", "{'type': 'driver', 'addr': '192.168.1.7', 'name': 'AWG'}"},
      {"driver+no-such://x", "{'type': 'driver', 'addr': 'x', 'name': 'no_such'}"},
      {"driver+://x", "{'type': 'driver'}"},
      {"driver://1.2.3.4?slot=2", "{'type': 'driver', 'slot': '2'}"},
      {"visa+gpib://GPIB0::7::INSTR", "{'type': 'visa'}"},
      {"nonsense", "{'type': ''}"},
      {"1x://h?a=b", "{'type': '', 'a': 'b'}"},
      // Query pairs come last; a known name keeps its place, empty values
      // are dropped.
      {"driver+awg://a?type=custom&name=Other&extra=&k=v%20w",
       "{'type': 'custom', 'addr': 'a', 'name': 'Other', 'k': 'v w'}"},
  };
  for (const Case& c : cases) EXPECT_EQ(entry(c.address), c.entry) << c.address;
}

TEST(DeviceEntry, BadAddressesRaiseTheParsersError) {
  EXPECT_THROW(entry("remote://h:port"), base::ValueError);
  EXPECT_THROW(entry("remote://[::1"), base::ValueError);
  // A driver address does not read its port.
  EXPECT_NO_THROW(entry("driver+awg://h:port"));
}

class InitDevConfig : public ::testing::Test {
 protected:
  kvtest::DevFolder folder{kvtest::Files{{"Scope_A.py", "class Driver:\n    pass\n"}}};
  kvtest::RazudServer server{base::Dict{{"Q0", base::dict({{"f", 5e9}})}}};
};

TEST_F(InitDevConfig, WritesEveryPropertyInOrderAfterOneLogin) {
  base::Dict dev{{"NA", "remote://10.0.0.9:6000?model=E5071C"},
                 {"SCOPE", "driver+scope-a://TCPIP0::1.2.3.4::INSTR"}};
  base::Dict table = ku::init_dev_config(dev);
  EXPECT_EQ(Value(table).repr(),
            "{'NA': {'type': 'remote', 'host': '10.0.0.9', 'port': 6000, 'model': 'E5071C'}, "
            "'SCOPE': {'type': 'driver', 'addr': 'TCPIP0::1.2.3.4::INSTR', 'name': 'Scope_A'}}");
  // One login, then one update per field, in the entry's key order, each under dev.<name>.<field>.
  EXPECT_EQ(server.calls(),
            "[('login', [], {}), "
            "('update', ['dev.NA.type', 'remote'], {}), "
            "('update', ['dev.NA.host', '10.0.0.9'], {}), "
            "('update', ['dev.NA.port', 6000], {}), "
            "('update', ['dev.NA.model', 'E5071C'], {}), "
            "('update', ['dev.SCOPE.type', 'driver'], {}), "
            "('update', ['dev.SCOPE.addr', 'TCPIP0::1.2.3.4::INSTR'], {}), "
            "('update', ['dev.SCOPE.name', 'Scope_A'], {})]");
  EXPECT_EQ(server.tree()["dev"]["SCOPE"]["name"], Value("Scope_A"));
}

TEST_F(InitDevConfig, EmptyInputStillReadsDriversAndLogsIn) {
  EXPECT_TRUE(ku::init_dev_config({}).empty());
  EXPECT_EQ(server.calls(), "[('login', [], {})]");
}

// Every address is parsed before the server is contacted, so B's bad port stops A's write and even
// the login.
TEST_F(InitDevConfig, ABadAddressWritesNothing) {
  base::Dict dev{{"A", "remote://good:1"}, {"B", "remote://bad:port"}};
  EXPECT_THROW(ku::init_dev_config(dev), base::ValueError);
  EXPECT_EQ(server.calls(), "[]");
}

TEST_F(InitDevConfig, AFailedWriteKeepsWhatWasWritten) {
  // The second update fails; the tree shows that the first, A's type, stays written.
  server.core->fail_at("update", 2, "RuntimeError", "disk full");
  base::Dict dev{{"A", "remote://h:5"}};
  try {
    ku::init_dev_config(dev);
    FAIL() << "no error";
  } catch (const base::RuntimeError& e) {
    EXPECT_STREQ(e.what(), "disk full");
  }
  EXPECT_EQ(server.tree()["dev"].repr(), "{'A': {'type': 'remote'}}");
}

TEST(InitDevConfigWithoutDrivers, FailsBeforeParsing) {
  { kvtest::DevFolder gone(kvtest::Files{}); }
  kvtest::RazudServer server;
  EXPECT_THROW(ku::init_dev_config(base::Dict{{"A", "remote://bad:port"}}),
               base::ModuleNotFoundError);
  EXPECT_EQ(server.calls(), "[]");
}
