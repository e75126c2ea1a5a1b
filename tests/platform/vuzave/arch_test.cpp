/*
 * Tests architecture registration, the module table, and the resolution of '!arch' references.
 * descriptor builds an Architecture with empty code and data and two config classes told apart by
 * empty tag types. register_arch keeps descriptors by name, a later one replacing an earlier one
 * of the same name. A RecordingCompiler records each call and can be made to fail the k-th call of
 * a given name before that call takes effect. install_module registers a loader that load_module
 * and module_attribute run on demand, and resolve_arch splits 'module:attribute', loads the module
 * and checks that the attribute is an Architecture.
 */
#include "platform/vuzave/arch.hpp"

#include <gtest/gtest.h>

#include <any>
#include <memory>

#include "base/errors.hpp"
#include "platform/vuzave/modules.hpp"
#include "platform/vuzave/readout_services.hpp"
#include "support/expect.hpp"

namespace vz = platform::vuzave;
using test_support::expect_error;

namespace {

// Only their type_index is used, so the server and local config classes get distinct types.
struct TagA {};
struct TagB {};

std::shared_ptr<const vz::Architecture> descriptor(std::string name) {
  return std::make_shared<const vz::Architecture>(
      std::move(name), "", vz::AssemblyCode{}, vz::AssemblyData{},
      vz::ServerConfigClass{"x.RazudConfig", std::type_index(typeid(TagA)), {}},
      vz::LocalConfigClass{"x.RazudLocalConfig", std::type_index(typeid(TagB)), {}});
}

}  // namespace

TEST(RegisterArch, KeepsDescriptorsByNameALaterOneReplacing) {
  vz::RecordingCompiler compiler;
  // Clears registrations made by earlier tests so that only this test's names show; done again at
  // the end.
  compiler.forget_registrations();
  const auto a = descriptor("alpha");
  const auto b = descriptor("beta");
  const auto a2 = descriptor("alpha");
  vz::register_arch(a);
  vz::register_arch(b);
  vz::register_arch(a2);
  // Compared by pointer: the second 'alpha' replaced the first.
  EXPECT_EQ(vz::registered_arch("alpha"), a2);
  EXPECT_EQ(vz::registered_arch("beta"), b);
  EXPECT_EQ(vz::registered_arch("gamma"), nullptr);
  // Three registrations leave two names, one entry per name.
  EXPECT_EQ(vz::registered_arch_names(), (std::vector<std::string>{"alpha", "beta"}));
  // Each call reaches the compiler, the replacing one included.
  EXPECT_EQ(compiler.calls(), (std::vector<vz::CompilerCall>{
                                  {"register_arch", "alpha"}, {"register_arch", "beta"}, {"register_arch", "alpha"}}));
  // The repr lists the name, the empty second field, and the two config class names.
  EXPECT_EQ(a->repr(), "Architecture('alpha', '', x.RazudConfig, x.RazudLocalConfig)");
  compiler.forget_registrations();
}

TEST(RecordingCompiler, TheKthCallFailsBeforeItsEffect) {
  vz::RecordingCompiler compiler;
  compiler.forget_registrations();
  // Arms a failure of the second register_arch call made from now on, so 'one' succeeds and 'two'
  // fails.
  compiler.fail_at("register_arch", 2);
  vz::register_arch(descriptor("one"));
  expect_error<base::RuntimeError>([] { vz::register_arch(descriptor("two")); },
                                   "injected failure of register_arch");
  vz::register_arch(descriptor("three"));
  // 'two' left no entry, so the injected failure comes before the registration.
  EXPECT_EQ(vz::registered_arch_names(), (std::vector<std::string>{"one", "three"}));

  compiler.fail_at("install_classify_method", 1);
  expect_error<base::RuntimeError>([] { vz::install_classify_method("state", {}); },
                                   "injected failure of install_classify_method");
  // The failing call is still recorded.
  EXPECT_EQ(compiler.calls().back(), (vz::CompilerCall{"install_classify_method", "state"}));
  compiler.forget_registrations();
}

TEST(ModuleTable, LoadsOnceAndAgainAfterAFailure) {
  int loads = 0;
  bool fail = true;
  vz::install_module("test.mod", [&] {
    ++loads;
    if (fail) throw base::RuntimeError("broken module");
    return vz::ModuleAttributes{{"answer", std::any(42)}};
  });
  // The loader's exception reaches the caller unchanged.
  expect_error<base::RuntimeError>([] { vz::load_module("test.mod"); }, "broken module");
  fail = false;
  // The failed load was not kept, so this runs the loader again and it now succeeds.
  EXPECT_EQ(std::any_cast<int>(vz::module_attribute("test.mod", "answer")), 42);
  EXPECT_EQ(std::any_cast<int>(vz::module_attribute("test.mod", "answer")), 42);
  // Two runs: the failed one and the first success; the second attribute read used the loaded
  // module.
  EXPECT_EQ(loads, 2);
  expect_error<base::AttributeError>([] { vz::module_attribute("test.mod", "nope"); },
                                     "module 'test.mod' has no attribute 'nope'");
  vz::uninstall_module("test.mod");
  // After uninstalling, the name is unknown again.
  expect_error<base::ModuleNotFoundError>([] { vz::load_module("test.mod"); }, "No module named 'test.mod'");
}

TEST(ResolveArch, NamesWhatIsWrongWithAReference) {
  const auto arch = descriptor("alpha");
  vz::install_module("test.arch", [&] {
    return vz::ModuleAttributes{{"alpha", std::any(arch)}, {"number", std::any(1)}};
  });
  EXPECT_EQ(vz::resolve_arch("test.arch:alpha"), arch);
  // A reference without a colon is refused before any module is looked up.
  expect_error<base::ValueError>([] { vz::resolve_arch("alpha"); },
                                 "'!arch' reference must be a module path, a colon and an attribute, not 'alpha'");
  expect_error<base::ModuleNotFoundError>([] { vz::resolve_arch("other.mod:alpha"); },
                                          "No module named 'other.mod'");
  expect_error<base::AttributeError>([] { vz::resolve_arch("test.arch:nope"); },
                                     "module 'test.arch' has no attribute 'nope'");
  // The attribute exists but holds an int, not an Architecture, so it is a TypeError.
  expect_error<base::TypeError>([] { vz::resolve_arch("test.arch:number"); },
                                "'!arch' reference 'test.arch:number' names no architecture");
  vz::uninstall_module("test.arch");
}
