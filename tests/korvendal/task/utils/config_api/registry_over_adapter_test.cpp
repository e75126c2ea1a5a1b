// A parameter registry whose option `api` names the measurement-server
// adapter stores into the measurement system's configuration tree.
#include <gtest/gtest.h>
#include <stdlib.h>

#include "korvendal/task/razud/lib/registry.hpp"
#include "korvendal/task/razud/utils/in_process_server.hpp"

namespace reg = korvendal::registry;
using base::Value;

namespace {

class RegistryOverAdapter : public ::testing::TestWithParam<const char*> {
 protected:
  void SetUp() override {
    // The parameter picks the adapter under either of its module names.
    setenv("VEDEZ_API", GetParam(), 1);
    unsetenv("VEDEZ_CODE");
    setenv("VEDEZ_CONFIG_PATH", "/nonexistent/vedez.ini", 1);
    // The module is reset after the environment changes, so the next Registry reads these
    // settings.
    reg::testing::reset_module();
  }
  void TearDown() override {
    unsetenv("VEDEZ_API");
    // Reset again so later tests do not keep this adapter.
    unsetenv("VEDEZ_CONFIG_PATH");
    reg::testing::reset_module();
  }
};

}  // namespace

TEST_P(RegistryOverAdapter, StoresIntoTheTreeWithALoginBeforeEachRequest) {
  kvtest::RazudServer server;
  reg::Registry r;
  r.set("Q0", base::dict({{"waveform", base::dict({{"DDS", "cos()"}})}}));
  r.set("Q0.freq", 4.5e9);
  EXPECT_EQ(r.query("Q0.freq"), Value(4.5e9));
  EXPECT_EQ(server.tree().repr(), "{'Q0': {'waveform': {'DDS': 'cos()'}, 'freq': 4500000000.0}}");
  r.delete_("Q0.freq");
  // Every request, create, update, query and delete alike, is preceded by its own login.
  EXPECT_EQ(server.methods(), (std::vector<std::string>{"login", "create", "login", "update",
                                                        "login", "query", "login", "delete"}));

  // export is the newest stored snapshot, not the live tree.
  EXPECT_EQ(r.export_().repr(), "{}");
  // The checkpoint stores the tree as it stands; C0, set after it, is missing from the export.
  platform::razud::Connection().checkpoint();
  r.set("C0", 1);
  EXPECT_EQ(r.export_().repr(), "{'Q0': {'waveform': {'DDS': 'cos()'}}}");
  EXPECT_EQ(r.snapshot().query("Q0.waveform.DDS"), Value("cos()"));

  r.clear();
  EXPECT_EQ(server.tree().repr(), "{}");
}

INSTANTIATE_TEST_SUITE_P(BothNames, RegistryOverAdapter,
                         ::testing::Values("utils.config_api", "korvendal.task.utils.config_api"));
