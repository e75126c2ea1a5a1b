/*
 * Tests a registry that reads and writes nested settings by dot-separated keys, and the
 * config-value lookup. Each registry test first builds a FreshStore, which installs a shared
 * MemoryStore as the config API and restores the previous API when the test ends, so writes stay
 * within one test. A Registry made before a store is installed still reads from it, so reads go
 * through whichever API is installed when the call is made. Missing keys raise KeyError, and
 * writing through a value that is not a mapping raises TypeError.
 */
#include "platform/vedez/registry.hpp"

#include <gtest/gtest.h>

#include "base/errors.hpp"
#include "platform/vedez/config.hpp"
#include "support/expect.hpp"

using base::Value;
using platform::vedez::MemoryStore;
using platform::vedez::Registry;

namespace {

// Installs a fresh memory store for one test and puts the previous one back.
struct FreshStore {
  std::shared_ptr<MemoryStore> store = std::make_shared<MemoryStore>();
  // Members initialize in declaration order, so store exists before this call installs it; the API
  // returned is the earlier one, kept for the destructor.
  platform::vedez::ConfigApi previous = platform::vedez::set_config_api(MemoryStore::api(store));
  // Runs on scope exit, so the previous API comes back even when a failed assertion or an
  // exception ends the test early.
  ~FreshStore() { platform::vedez::set_config_api(previous); }
};

}  // namespace

TEST(Registry, GetsAndExportsByDotSeparatedKeys) {
  FreshStore fresh;
  const Registry reg;
  reg.set("C0.qubits", base::list({"Q0", "Q1"}));
  reg.set("Q0.biaslst.idle_bias", 0.1);
  reg.set("Q0.biaslst.iso_bias", 0);
  EXPECT_EQ(reg.get("C0.qubits").repr(), "['Q0', 'Q1']");
  // Reading an inner key gives the whole sub-mapping that the two writes beneath it built.
  EXPECT_EQ(reg.get("Q0.biaslst").repr(), "{'idle_bias': 0.1, 'iso_bias': 0}");
  EXPECT_EQ(reg.export_().repr(),
            "{'C0': {'qubits': ['Q0', 'Q1']}, 'Q0': {'biaslst': {'idle_bias': 0.1, 'iso_bias': 0}}}");
  reg.remove("C0");
  // Removing 'C0' drops everything under it, so a key below it is gone too.
  EXPECT_THROW(reg.get("C0.qubits"), base::KeyError);
  try {
    reg.get("Q0.biaslst.read_bias");
    FAIL();
  } catch (const base::KeyError& e) {
    // The message is the repr of the full requested key, not just its last part.
    EXPECT_STREQ(e.what(), "'Q0.biaslst.read_bias'");
  }
  // idle_bias holds a number, so walking through it to write .x is a TypeError, not a KeyError.
  EXPECT_THROW(reg.set("Q0.biaslst.idle_bias.x", 1), base::TypeError);
  reg.clear();
  EXPECT_EQ(reg.export_().repr(), "{}");
}

TEST(Registry, FollowsTheStorageInstalledAfterItWasMade) {
  const Registry early;
  FreshStore fresh;
  fresh.store->update("Q5.qubits", base::list({"Q1"}));
  EXPECT_EQ(early.get("Q5.qubits").repr(), "['Q1']");
  // An empty API is refused with ValueError.
  EXPECT_THROW(platform::vedez::set_config_api({}), base::ValueError);
}

TEST(VedezConfig, AsksTheInstalledLookupElseGivesTheDefault) {
  // set_config_lookup returns the lookup it replaces; it is put back at the end of the test.
  const platform::vedez::ConfigLookup before = platform::vedez::set_config_lookup({});
  EXPECT_EQ(platform::vedez::get_config_value("arch", "utils.arch:veyra"), Value("utils.arch:veyra"));
  std::vector<std::string> asked;
  platform::vedez::set_config_lookup(
      [&](const std::string& option, const std::optional<std::string>& command, const Value& fallback) {
        // Each call is logged as option|command|fallback repr, with '-' standing for an absent
        // command.
        asked.push_back(option + "|" + command.value_or("-") + "|" + fallback.repr());
        return option == "arch" ? Value("utils.arch:s13a") : fallback;
      });
  EXPECT_EQ(platform::vedez::get_config_value("arch", "utils.arch:veyra"), Value("utils.arch:s13a"));
  // Without a default, the fallback handed to the lookup is none, as the logged 'other|-|None'
  // shows.
  EXPECT_EQ(platform::vedez::get_config_value("other"), Value());
  EXPECT_EQ(platform::vedez::get_config_value("retry", "run", Value(1)), Value(1));
  EXPECT_EQ(asked, (std::vector<std::string>{"arch|-|'utils.arch:veyra'", "other|-|None", "retry|run|1"}));
  platform::vedez::set_config_lookup(before);
}

TEST(Registry, WalkErrorsNameTheKey) {
  FreshStore fresh;
  const Registry reg;
  reg.set("Q0.f", 1);
  test_support::expect_error<base::TypeError>([&] { reg.set("Q0.f.x", 2); },
                                              "cannot write 'Q0.f.x': 'Q0.f' holds an integer, not a mapping");
  // Removing a key that is absent names the full key.
  test_support::expect_error<base::KeyError>([&] { reg.remove("Q0.g"); }, "'Q0.g'");
}
