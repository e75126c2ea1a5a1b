/*
 * Tests driver_list, which scans a dev package folder built by DevFolder and returns a DriverTable
 * keyed by lower-cased module name. Each test builds its own folder, calls driver_list and checks
 * the keys through the keys helper and single entries through find. The cases cover which files
 * get an entry, names that differ only in case, an empty folder, a second listing that reuses
 * modules already loaded in the long-lived interpreter, a missing package or init file, and a
 * SystemExit raised while a module loads.
 */
#include "korvendal/task/utils/package/drivers.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>

#include "base/errors.hpp"
#include "dev_folder.hpp"

namespace ku = korvendal::utils;
using kvtest::DevFolder;
using kvtest::Files;

namespace {

// Keeps only the keys of entries(), as a set, so the checks ignore entry order.
std::set<std::string> keys(const ku::DriverTable& t) {
  std::set<std::string> k;
  for (const auto& [key, module] : t.entries()) k.insert(key);
  return k;
}

// The smallest module body that defines a Driver class.
const char* kDriver = "class Driver:\n    pass\n";

}  // namespace

TEST(DriverList, RecordsLoadableModulesThatDefineDriver) {
  // Only Scope_A.py and scope_b.py among these are expected to get an entry. A module without
  // Driver, one that raises on import, one that does not parse, the .PY and .txt extensions, a
  // module in a subpackage and a directory named like a module are all left out.
  DevFolder d(Files{{"Scope_A.py", kDriver},
               {"scope_b.py", kDriver},
               {"NoDriver.py", "x = 1\n"},
               {"Raises.py", "raise RuntimeError('boom')\n"},
               {"Broken.py", "def (:\n"},
               {"Upper.PY", kDriver},
               {"notes.txt", kDriver},
               {"sub/__init__.py", ""},
               {"sub/Inner.py", kDriver},
               {"dir.py/__init__.py", kDriver}});
  // A link to a regular file counts as one.
  std::ofstream(d.root() + "/real_driver.py") << kDriver;
  // The target file sits under root, outside dev, so only the link itself is in the scanned
  // folder.
  std::filesystem::create_symlink(d.root() + "/real_driver.py", d.dev() + "/Linked.py");

  ku::DriverTable t = ku::driver_list();
  EXPECT_EQ(keys(t), (std::set<std::string>{"scope_a", "scope_b", "linked"}));
  const ku::DriverModule* a = t.find("scope_a");
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a->name, "Scope_A");
  EXPECT_EQ(a->path, d.dev() + "/Scope_A.py");
  ASSERT_NE(a->driver, nullptr);
  // The class is loaded as a submodule of the dev package, under the file's own spelling of the
  // name.
  EXPECT_EQ(a->driver->repr(), "<class 'dev.Scope_A.Driver'>");
  EXPECT_EQ(t.find("Scope_A"), nullptr);  // keys are lower case
  EXPECT_EQ(t.find("linked")->name, "Linked");
}

TEST(DriverList, NamesDifferingOnlyInCaseShareOneEntry) {
  DevFolder d(Files{{"Dup.py", kDriver}, {"dup.py", kDriver}});
  ku::DriverTable t = ku::driver_list();
  ASSERT_EQ(t.size(), 1u);
  // Both files lower-case to "dup", so one overwrites the other; which one wins is not fixed, so
  // either name passes.
  EXPECT_TRUE(t.find("dup")->name == "Dup" || t.find("dup")->name == "dup");
}

TEST(DriverList, EmptyFolderGivesAnEmptyTable) {
  DevFolder d(Files{});
  EXPECT_TRUE(ku::driver_list().empty());
}

TEST(DriverList, ListsAgainAndReusesLoadedModules) {
  // The count of loads lives in the interpreter, which outlives the test:
  // it starts from none, and none is left.
  const std::string forget = "__import__('builtins').__dict__.pop('kv_counter_loads', None)";
  // Removes the counter from builtins. It runs before the test so the count starts at zero, and
  // after it so no global is left behind.
  DevFolder::eval(forget);
  DevFolder d(Files{{"Counter.py",
                "import builtins\n"
                "builtins.kv_counter_loads = getattr(builtins, 'kv_counter_loads', 0) + 1\n"
                "class Driver:\n    pass\n"}});
  EXPECT_EQ(keys(ku::driver_list()), (std::set<std::string>{"counter"}));
  d.write("Later.py", kDriver);
  EXPECT_EQ(keys(ku::driver_list()), (std::set<std::string>{"counter", "later"}));
  // Counter.py ran once over two listings: the second call reuses the loaded module and loads only
  // Later.py.
  EXPECT_EQ(DevFolder::eval("__import__('builtins').kv_counter_loads"), "1");
  DevFolder::eval(forget);
}

TEST(DriverList, MissingPackageOrInitFileFails) {
  { DevFolder gone(Files{}); }
  try {
    ku::driver_list();
    FAIL() << "no error";
  } catch (const base::ModuleNotFoundError& e) {
    EXPECT_STREQ(e.what(), "No module named 'dev'");
  }
  // Without an __init__.py the folder is not a loadable package, and driver_list raises
  // ImportError.
  DevFolder d(Files{{"Scope.py", kDriver}}, /*with_init=*/false);
  EXPECT_THROW(ku::driver_list(), base::ImportError);
}

TEST(DriverList, AStopRequestFromADriverIsNotSwallowed) {
  DevFolder d(Files{{"Exits.py", "raise SystemExit(3)\n"}});
  try {
    ku::driver_list();
    FAIL() << "no error";
  } catch (const base::Error& e) {
    // Unlike the RuntimeError in Raises.py, which only drops that module, SystemExit comes out of
    // driver_list as a base::Error of kind "SystemExit".
    EXPECT_STREQ(e.kind(), "SystemExit");
  }
}
