/*
 * Tests the drivers made by make_driver. DriverSystem only holds a user name, an optional password
 * and a system name, and its init, login and start change nothing. RazudDriverSystem forwards its
 * operations to a Razud server through a proxy that all drivers share. Each Razud test runs an
 * in-process server whose calls() and methods() record what reached it, so the tests can check
 * which requests were sent and in what order.
 */
#include <gtest/gtest.h>

#include "base/errors.hpp"
#include "korvendal/backend/base.hpp"
#include "korvendal/backend/razud.hpp"
#include "korvendal/task/razud/utils/in_process_server.hpp"

namespace kb = korvendal::backend;
using base::Value;

TEST(DriverSystem, DefaultsAndDoNothingOperations) {
  // The defaults are "veyra", no password and "Razud".
  auto d = kb::make_driver<kb::DriverSystem>();
  EXPECT_EQ(d.user_name, "veyra");
  EXPECT_EQ(d.password, std::nullopt);
  EXPECT_EQ(d.system_name, "Razud");
  d.init();
  d.login();
  d.start();
  EXPECT_EQ(d.user_name, "veyra");
  // Further arguments are accepted and change nothing.
  auto e = kb::make_driver<kb::DriverSystem>("lab", std::optional<std::string>("pw"), "Other",
                                             base::List{1, 2}, base::Dict{{"x", 1}});
  EXPECT_EQ(e.user_name, "lab");
  EXPECT_EQ(e.password, std::optional<std::string>("pw"));
  EXPECT_EQ(e.system_name, "Other");
}

TEST(RazudDriverSystem, MakingItContactsNothingAndQueryDoesNotLogIn) {
  // The server starts with Q0 = {f: 5}. Making the driver sends nothing, and query goes straight
  // through without a login first.
  kvtest::RazudServer server(base::Dict{{"Q0", base::dict({{"f", 5}})}});
  auto d = kb::make_driver<kb::RazudDriverSystem>("alice", std::optional<std::string>("secret"));
  EXPECT_EQ(server.calls(), "[]");
  EXPECT_EQ(d.query("Q0.f"), Value(5));
  EXPECT_EQ(server.calls(), "[('query', ['Q0.f'], {})]");
}

TEST(RazudDriverSystem, StartLogsInWithTheCurrentNameOnlyThenStarts) {
  kvtest::RazudServer server;
  auto d = kb::make_driver<kb::RazudDriverSystem>("alice", std::optional<std::string>("secret"));
  // The name sent at login is the one held when start runs, not the one given at creation. The
  // password never reaches the server.
  d.user_name = "bob";
  d.start();
  EXPECT_EQ(server.calls(), "[('login', ['bob'], {}), ('start', [], {})]");
  EXPECT_EQ(server.calls().find("secret"), std::string::npos);
}

TEST(RazudDriverSystem, FailedLoginEndsStartBeforeOpen) {
  kvtest::RazudServer server;
  // The first login call fails with PermissionError. start lets it through, so no later step is
  // ever sent.
  server.core->fail_at("login", 1, "PermissionError", "no such user");
  auto d = kb::make_driver<kb::RazudDriverSystem>();
  EXPECT_THROW(d.start(), base::PermissionError);
  EXPECT_EQ(server.methods(), std::vector<std::string>{"login"});
}

TEST(RazudDriverSystem, ReadWriteQueryUpdatePassResultsAndErrorsThrough) {
  kvtest::RazudServer server;
  auto d = kb::make_driver<kb::RazudDriverSystem>();
  // write and update return None. A read or query of a name the server doesn't hold raises
  // KeyError.
  EXPECT_TRUE(d.write("NA.CH1.Power", -20).is_none());
  EXPECT_EQ(d.read("NA.CH1.Power"), Value(-20));
  EXPECT_THROW(d.read("NA.CH1.Never"), base::KeyError);
  EXPECT_TRUE(d.update("Q0.f", 4.2e9).is_none());
  EXPECT_EQ(d.query("Q0.f"), Value(4.2e9));
  EXPECT_THROW(d.query("Q0.g"), base::KeyError);
  // An unknown rid raises KeyError only after the request has reached the server.
  EXPECT_THROW(d.get_data_by_rid(12345), base::KeyError);
  EXPECT_EQ(server.methods().back(), "get_data_by_rid");
}

TEST(RazudDriverSystem, DriversShareTheOneProxy) {
  kvtest::RazudServer server;
  // The drivers have different names but share state: a value updated through a is read back
  // through b.
  auto a = kb::make_driver<kb::RazudDriverSystem>("a");
  auto b = kb::make_driver<kb::RazudDriverSystem>("b");
  a.update("tmp.x", 1);
  EXPECT_EQ(b.query("tmp.x"), Value(1));
}

namespace {

// Overrides init, login and open so that they only record their calls and never contact the
// server.
class Custom : public kb::RazudDriverSystem {
 public:
  using RazudDriverSystem::RazudDriverSystem;
  void init() override {
    init_calls++;
    // Records whether connet_super was already set when init ran.
    proxy_at_init = connet_super.has_value();
  }
  void login() override { order += "login;"; }
  void open() override { order += "open;"; }
  int init_calls = 0;
  // Starts true, so a false value proves that init saw no proxy.
  bool proxy_at_init = true;
  std::string order;
};

}  // namespace

TEST(RazudDriverSystem, DerivedClassesGetTheirOwnSteps) {
  kvtest::RazudServer server;
  auto d = kb::make_driver<Custom>("x");
  EXPECT_EQ(d.init_calls, 1);
  EXPECT_FALSE(d.proxy_at_init);  // init runs before the proxy is set
  EXPECT_TRUE(d.connet_super.has_value());
  // start runs the overridden login and then open, and the server receives nothing.
  d.start();
  EXPECT_EQ(d.order, "login;open;");
  EXPECT_EQ(server.calls(), "[]");
}

TEST(RazudDriverSystem, MadeWithoutTheFactoryItSaysSo) {
  // A driver built directly, without make_driver, has no proxy, so query raises RuntimeError.
  kb::RazudDriverSystem d;
  EXPECT_THROW(d.query("Q0"), base::RuntimeError);
}
