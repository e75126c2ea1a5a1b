/*
 * Tests Registry, which forwards query, update, delete, export and clear to five installed
 * operations. By default these form a file store in parameters.pkl that keeps dotted keys whole.
 * set_config_api replaces them, and the variables VEDEZ_CODE and VEDEZ_API can put a code
 * directory on Python's module path and load the operations from a named module. Each Registry
 * keeps the operations installed when it was built, and a failed start of the module is thrown
 * again until reset. A snapshot copies the export into a RegistrySnapshot that walks dotted
 * levels.
 */
#include "korvendal/task/razud/lib/registry.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include <string>
#include <vector>

#include "base/errors.hpp"
#include "korvendal/python/interpreter.hpp"
#include "korvendal/task/razud/lib/modules.hpp"
#include "korvendal/task/razud/lib/pickle.hpp"
#include "support/sandbox.hpp"

namespace {

namespace reg = korvendal::registry;
namespace py = pybind11;
using base::Value;

// Each test starts the registry module afresh in its own sandbox, and leaves
// the interpreter as it found it: its module search path, and no module
// loaded from the sandbox (a module of the same name in a later test's
// sandbox is loaded anew).
class RegistryTest : public ::testing::Test {
 protected:
  // Records sys.path as strings under the GIL, so the destructor can put back exactly these
  // entries.
  RegistryTest() {
    reg::testing::reset_module();
    korvendal::python::Gil gil;
    for (const auto& entry : py::list(py::module_::import("sys").attr("path"))) path_.push_back(py::str(entry));
  }
  ~RegistryTest() override {
    reg::testing::reset_module();
    korvendal::python::Gil gil;
    const py::module_ sys = py::module_::import("sys");
    py::list path = sys.attr("path");
    // Clears and refills the existing list instead of assigning a new one, so sys.path stays the
    // same object.
    path.attr("clear")();
    for (const auto& entry : path_) path.append(entry);
    const py::dict modules = sys.attr("modules");
    // Names are collected first and removed afterwards, since a dict must not change size while it
    // is iterated. The trailing "/" keeps a sibling folder whose name merely starts with the
    // sandbox path from matching.
    std::vector<py::object> ours;
    for (const auto& [name, module] : modules) {
      const py::object file = py::getattr(module, "__file__", py::none());
      if (py::isinstance<py::str>(file) && file.cast<std::string>().starts_with(box.dir() + "/")) {
        ours.push_back(py::reinterpret_borrow<py::object>(name));
      }
    }
    for (const auto& name : ours) PyDict_DelItem(modules.ptr(), name.ptr());
  }

  // A Python storage module written into <sandbox>/code, recording its calls
  // in the module-level list CALLS. `omit` leaves one operation out.
  void write_store_module(const std::string& name, const std::string& omit = "") {
    kvtest::make_dirs(box.path("code"));
    std::string src = "CALLS = []\nSTORE = {}\n";
    const std::pair<const char*, const char*> ops[] = {
        {"query_config", "def query_config(name):\n    CALLS.append(('query', name))\n"
                         "    return STORE.get(name)\n"},
        {"update_config", "def update_config(params):\n    CALLS.append(('update', dict(params)))\n"
                          "    STORE.update(params)\n"},
        {"delete_config", "def delete_config(name):\n    CALLS.append(('delete', name))\n"
                          "    STORE.pop(name, None)\n"},
        {"export_config", "def export_config():\n    CALLS.append(('export',))\n"
                          "    return dict(STORE)\n"},
        {"clear_config", "def clear_config():\n    CALLS.append(('clear',))\n    STORE.clear()\n"},
    };
    // Each operation reads or writes the module-level STORE dict; the one named by omit is left
    // out, and the default empty omit keeps all five.
    for (const auto& [op, code] : ops) {
      if (omit != op) src += code;
    }
    kvtest::write_file(box.path("code/" + name + ".py"), src);
  }

  // Imports the named module and converts its CALLS list, in call order, to a Value.
  static Value calls_of(const std::string& module) {
    korvendal::python::Gil gil;
    return korvendal::python::from_python(
        korvendal::python::import_module(module).attr("CALLS"));
  }

  kvtest::Sandbox box;
  std::vector<std::string> path_;
};

TEST_F(RegistryTest, DefaultsToTheFileStore) {
  const auto path_before = reg::modules::search_path();
  reg::Registry r;
  // A key never stored reads as None through both query and get.
  EXPECT_EQ(r.query("never stored"), Value());
  EXPECT_EQ(r.get("never stored"), Value());
  r.set("Q0.drive.amp", 0.5);
  r.update(base::dict({{"Q1", base::dict({{"f", 1}})}}));
  // The pickle's top-level keys are the dotted keys as given, and the mapping passed to update is
  // merged in beside them.
  EXPECT_EQ(korvendal::pickle::loads(kvtest::read_file("parameters.pkl")),
            base::dict({{"Q0.drive.amp", 0.5}, {"Q1", base::dict({{"f", 1}})}}));
  EXPECT_EQ(r.get("Q0.drive.amp"), Value(0.5));

  // The file store keeps the dotted key whole; a snapshot walks levels.
  reg::RegistrySnapshot snap = r.snapshot();
  try {
    snap.query("Q0.drive.amp");
    ADD_FAILURE() << "found";
  } catch (const base::KeyError& e) {
    EXPECT_EQ(e.message(), "\"Key 'Q0' not found in registry (failed at level 1)\"");
  }
  EXPECT_EQ(snap.query("Q1.f"), Value(1));

  r.delete_("Q1");
  EXPECT_EQ(r.export_(), base::dict({{"Q0.drive.amp", 0.5}}));
  r.clear();
  EXPECT_EQ(r.export_(), base::dict({}));
  // Using the file store adds nothing to the module search path.
  EXPECT_EQ(reg::modules::search_path(), path_before);
}

TEST_F(RegistryTest, SnapshotIsACopy) {
  reg::Registry r;
  reg::RegistrySnapshot empty = r.snapshot();
  EXPECT_EQ(empty.export_(), base::dict({}));
  // Writing into the snapshot leaves the registry's store untouched.
  empty.set("a.b", 1);
  EXPECT_EQ(r.export_(), base::dict({}));
}

TEST_F(RegistryTest, SetHandsTheWholeKeyToOneUpdate) {
  std::vector<Value> updates;
  // Installs five operations; set must hand {key: value} to a single update call and return its
  // result, and update must pass its mapping through whole, dotted "y.z" included.
  reg::set_config_api([](const Value&) { return Value(); },
                      [&](const Value& v) {
                        updates.push_back(v);
                        return Value("update result");
                      },
                      [](const Value&) { return Value("deleted"); },
                      [] { return Value(base::Dict()); }, [] { return Value("cleared"); });
  reg::Registry r;
  EXPECT_EQ(r.set("Q0.waveform.Z", "zero()"), Value("update result"));
  const Value params = base::dict({{"x", 1}, {"y.z", 2}});
  r.update(params);
  ASSERT_EQ(updates.size(), 2u);
  EXPECT_EQ(updates[0], base::dict({{"Q0.waveform.Z", "zero()"}}));
  EXPECT_EQ(updates[1], params);
  EXPECT_EQ(r.delete_("k"), Value("deleted"));
  EXPECT_EQ(r.clear(), Value("cleared"));
}

TEST_F(RegistryTest, ObjectsKeepTheOperationsTheyCaptured) {
  std::vector<std::string> log;
  // Factories for logging operations: each captures its name by value and the shared log by
  // reference.
  auto op1 = [&](std::string name) {
    return [&log, name](const Value&) {
      log.push_back(name);
      return Value();
    };
  };
  auto op0 = [&](std::string name) {
    return [&log, name]() {
      log.push_back(name);
      return Value(base::Dict());
    };
  };
  reg::set_config_api(op1("q1"), op1("u1"), op1("d1"), op0("e1"), op0("c1"));
  reg::Registry before;
  // Installed with only four operations, so the returned ConfigApi has an empty clear_config.
  // before was built under the first set and keeps calling it.
  reg::ConfigApi now = reg::set_config_api(op1("q2"), op1("u2"), op1("d2"), op0("e2"));

  // set_config_api returns the five installed, none last.
  now.query_config("k");
  now.update_config(Value());
  now.delete_config("k");
  now.export_config();
  EXPECT_FALSE(now.clear_config);
  EXPECT_EQ(log, (std::vector<std::string>{"q2", "u2", "d2", "e2"}));
  log.clear();

  before.query("k");
  before.set("k", 1);
  before.delete_("k");
  before.export_();
  before.clear();
  EXPECT_EQ(log, (std::vector<std::string>{"q1", "u1", "d1", "e1", "c1"}));
  log.clear();

  reg::Registry after;
  after.query("k");
  try {
    // after was built under the second set; its empty clear surfaces as Python's TypeError, once
    // its query has been logged.
    after.clear();
    ADD_FAILURE() << "cleared";
  } catch (const base::TypeError& e) {
    EXPECT_EQ(e.message(), "'NoneType' object is not callable");
  }
  EXPECT_EQ(log, (std::vector<std::string>{"q2"}));
}

TEST_F(RegistryTest, DerivedQueryAndExportReachGetAndSnapshot) {
  struct Fixed : reg::Registry {
    // get goes through the overridden query, while snapshot and export_view take their data from
    // the overridden export_.
    Value query(const std::string& key) override { return Value("fixed:" + key); }
    Value export_() override { return base::dict({{"Q0", base::dict({{"a", 1}})}}); }
  } r;
  EXPECT_EQ(r.get("k"), Value("fixed:k"));
  EXPECT_EQ(r.snapshot().query("Q0.a"), Value(1));
  EXPECT_EQ(*r.export_view(), base::dict({{"Q0", base::dict({{"a", 1}})}}));
}

// The file store holds no tree to share: its view is its export, and so is
// that of any five operations installed by hand.
TEST_F(RegistryTest, AViewOfAStorageWithoutOneIsItsExport) {
  reg::Registry r;
  r.set("Q0", base::dict({{"a", 1}}));
  // The file store leaves export_shared unset and export_view falls back to export_. With
  // hand-installed operations, the view comes from exactly one call to the installed export.
  EXPECT_EQ(*r.export_view(), r.export_());
  EXPECT_FALSE(r.api().export_shared);
  int exports = 0;
  reg::set_config_api([](const Value&) { return Value(); }, [](const Value&) { return Value(); },
                      [](const Value&) { return Value(); },
                      [&exports] {
                        ++exports;
                        return base::dict({{"k", 2}});
                      });
  EXPECT_EQ(*reg::Registry().export_view(), base::dict({{"k", 2}}));
  EXPECT_EQ(exports, 1);
}

TEST_F(RegistryTest, StorageErrorsPassUnchanged) {
  // A corrupt pickle makes set throw the decoder's error as is, and the file is left as it was.
  kvtest::write_file("parameters.pkl", "not a pickle");
  reg::Registry r;
  EXPECT_THROW(r.set("a", 1), korvendal::pickle::DecodeError);
  EXPECT_EQ(kvtest::read_file("parameters.pkl"), "not a pickle");
}

TEST_F(RegistryTest, CodeDirectoryGoesFirstOnce) {
  const std::string dir = kvtest::test_home() + "/code-dir";
  // "~" expands to the tests' home folder, and the expanded directory goes to the front of the
  // search path.
  box.setenv("VEDEZ_CODE", "~/code-dir");
  reg::Registry first;
  auto path = reg::modules::search_path();
  ASSERT_FALSE(path.empty());
  EXPECT_EQ(path.front(), dir);

  // Loading again (a fresh start of the module) leaves the path as it was.
  reg::testing::reset_module();
  reg::Registry second;
  EXPECT_EQ(reg::modules::search_path(), path);

  // An entry anywhere on the path counts: nothing moves.
  {
    korvendal::python::Gil gil;
    py::module_::import("sys").attr("path").attr("append")(box.path("elsewhere"));
  }
  // The directory was first appended at the end of sys.path; because it is already present, the
  // path is left unchanged rather than reordered.
  box.setenv("VEDEZ_CODE", box.path("elsewhere"));
  reg::testing::reset_module();
  path = reg::modules::search_path();
  reg::Registry third;
  EXPECT_EQ(reg::modules::search_path(), path);
}

TEST_F(RegistryTest, ApiModuleFromTheCodeDirectory) {
  write_store_module("kv_test_store_full");
  // VEDEZ_CODE makes the written module importable and VEDEZ_API names it; every registry call
  // then reaches it in order, and no pickle file is created.
  box.setenv("VEDEZ_CODE", box.path("code"));
  box.setenv("VEDEZ_API", "kv_test_store_full");
  reg::Registry r;
  r.set("Q0.f", 4.5e9);
  EXPECT_EQ(r.query("Q0.f"), Value(4.5e9));
  EXPECT_EQ(r.export_(), base::dict({{"Q0.f", 4.5e9}}));
  r.delete_("Q0.f");
  r.clear();
  EXPECT_EQ(calls_of("kv_test_store_full"),
            base::list({base::tuple({"update", base::dict({{"Q0.f", 4.5e9}})}),
                        base::tuple({"query", "Q0.f"}), base::tuple({"export"}),
                        base::tuple({"delete", "Q0.f"}), base::tuple({"clear"})}));
  EXPECT_FALSE(std::filesystem::exists("parameters.pkl"));
}

TEST_F(RegistryTest, ApiModuleWithoutAnOperationInstallsNothing) {
  write_store_module("kv_test_store_no_clear", "clear_config");
  box.setenv("VEDEZ_CODE", box.path("code"));
  box.setenv("VEDEZ_API", "kv_test_store_no_clear");
  // The second attempt throws the same AttributeError, because the failed start is kept.
  for (int attempt = 0; attempt < 2; ++attempt) {  // the failure is kept
    try {
      reg::Registry r;
      ADD_FAILURE() << "loaded";
    } catch (const base::AttributeError& e) {
      EXPECT_EQ(e.message(), "module 'kv_test_store_no_clear' has no attribute 'clear_config'");
    }
  }
  // While the failure is kept, set_config_api and building a RegistrySnapshot throw it too.
  EXPECT_THROW(reg::set_config_api({}, {}, {}, {}), base::AttributeError);
  EXPECT_THROW(reg::RegistrySnapshot(base::dict({})), base::AttributeError);

  // The file store is still what the slots hold; the module was never called.
  reg::testing::reset_module();
  // After a reset with VEDEZ_API unset, the file store is used, and the module's empty CALLS shows
  // none of its operations ran.
  box.setenv("VEDEZ_API", std::nullopt);
  reg::Registry r;
  r.set("k", 1);
  EXPECT_TRUE(std::filesystem::exists("parameters.pkl"));
  EXPECT_EQ(calls_of("kv_test_store_no_clear"), base::list({}));
}

TEST_F(RegistryTest, AFailedStartIsRememberedEvenWhenTheCauseGoes) {
  box.setenv("VEDEZ_API", "kv_no_such_module_anywhere");
  EXPECT_THROW(reg::Registry(), base::ModuleNotFoundError);
  // The stored error is thrown again after the variable that caused it is unset, since no reset
  // happened in between.
  box.setenv("VEDEZ_API", std::nullopt);
  try {
    reg::Registry r;
    ADD_FAILURE() << "loaded";
  } catch (const base::ModuleNotFoundError& e) {
    EXPECT_EQ(e.message(), "No module named 'kv_no_such_module_anywhere'");
  }
}

TEST_F(RegistryTest, AnOptionThatCannotBeParsedFailsTheStart) {
  // A vedez.ini holding an option that cannot be parsed makes construction throw a base::Error.
  kvtest::write_file("vedez.ini", "code = x\n");
  EXPECT_THROW(reg::Registry(), base::Error);
}

}  // namespace
