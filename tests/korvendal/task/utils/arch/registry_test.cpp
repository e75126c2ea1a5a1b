/*
 * These tests check how the architecture registry loads five packages and registers them with the
 * compiler in a fixed order. They also check what each descriptor carries and how failures part
 * way through leave the registry, then resolve '!arch' references from built circuits. Fresh
 * clears the loaded packages and the recorded compiler registrations before and after each test,
 * so each test starts with nothing loaded. RecordingCompiler keeps the compiler's calls in order,
 * and calls_of filters them by operation. A last test checks at compile time which flavours offer
 * the entry-creation operations.
 */
#include "korvendal/task/utils/arch/registry.hpp"

#include <gtest/gtest.h>

#include <set>
#include <typeindex>

#include "base/errors.hpp"
#include "korvendal/task/utils/arch/s11/config.hpp"
#include "korvendal/task/utils/arch/s13a/config.hpp"
#include "korvendal/task/utils/arch/s13a/package.hpp"
#include "korvendal/task/utils/arch/s18/config.hpp"
#include "korvendal/task/utils/arch/veyra/config.hpp"
#include "korvendal/task/utils/arch/veyra2/config.hpp"
#include "korvendal/task/utils/arch/veyra/package.hpp"
#include "korvendal/task/razud/lib/config.hpp"
#include "korvendal/task/utils/circuits/base.hpp"
#include "platform/vuzave/modules.hpp"
#include "support/env.hpp"
#include "support/expect.hpp"

namespace arch = korvendal::arch;
namespace vz = platform::vuzave;
using test_support::expect_error;

namespace {

// The order in which the registry registers the architectures.
const std::vector<std::string> kOrder{"veyra", "veyra2", "s11", "s18", "s13a"};

// A process in which nothing has loaded yet, with the compiler's calls logged.
class Fresh : public ::testing::Test {
 protected:
  Fresh() {
    arch::forget_loaded();
    compiler.forget_registrations();
  }
  ~Fresh() override {
    compiler.forget_registrations();
    arch::forget_loaded();
  }

  // Returns the recorded compiler calls whose operation matches, keeping their order.
  std::vector<vz::CompilerCall> calls_of(std::string_view operation) const {
    std::vector<vz::CompilerCall> out;
    for (const auto& c : compiler.calls()) {
      if (c.operation == operation) out.push_back(c);
    }
    return out;
  }

  vz::RecordingCompiler compiler;
};

}  // namespace

TEST_F(Fresh, LoadsTheFivePackagesThenRegistersThemInOrder) {
  const auto registry = arch::load_registry();
  std::vector<vz::CompilerCall> expected;
  // Every package installs one classify method for "state" while it loads, and all five loads come
  // before the first register_arch.
  for (int i = 0; i < 5; ++i) expected.push_back({"install_classify_method", "state"});
  for (const auto& name : kOrder) expected.push_back({"register_arch", name});
  EXPECT_EQ(compiler.calls(), expected);
  EXPECT_EQ(vz::registered_arch_names(), kOrder);
  for (const auto& name : kOrder) {
    const auto a = registry->find(name);
    ASSERT_NE(a, nullptr) << name;
    EXPECT_EQ(a->name, name);
    EXPECT_EQ(a->description, "");
    EXPECT_EQ(vz::registered_arch(name), a);
  }
  EXPECT_EQ(registry->find("nope"), nullptr);
  // A second load returns the same registry and makes no new compiler calls.
  EXPECT_EQ(arch::load_registry(), registry) << "loaded once";
  EXPECT_EQ(compiler.calls().size(), expected.size());
}

TEST_F(Fresh, EveryArchitectureHasAdapterClassesOfItsOwn) {
  const auto registry = arch::load_registry();
  std::set<std::type_index> types;
  for (const auto& name : kOrder) {
    const auto a = registry->find(name);
    types.insert(a->config.type);
    types.insert(a->local_config.type);
    EXPECT_EQ(a->config.name, "korvendal.task.utils.arch." + name + ".config.RazudConfig");
    EXPECT_EQ(a->local_config.name, "korvendal.task.utils.arch." + name + ".config.RazudLocalConfig");
  }
  // 10 = 5 architectures × 2 adapter classes, all distinct.
  EXPECT_EQ(types.size(), 10u);
  EXPECT_EQ(registry->veyra->config.type, std::type_index(typeid(arch::veyra::RazudConfig)));
  EXPECT_EQ(registry->s13a->local_config.type, std::type_index(typeid(arch::s13a::RazudLocalConfig)));

  // The compiler makes adapters from the classes.
  const auto local = registry->s18->local_config.make(base::dict({{"Q0", base::dict({{"x", 1}})}}).as_dict());
  EXPECT_EQ(local->query("Q0.x"), base::Value(1));
  EXPECT_NE(dynamic_cast<arch::s18::RazudLocalConfig*>(local.get()), nullptr);
  const auto server = registry->veyra2->config.make(std::nullopt, 2088);
  EXPECT_NE(dynamic_cast<arch::veyra2::RazudConfig*>(server.get()), nullptr);
}

TEST_F(Fresh, DescriptorsCarryTheAssemblyAndDecodingHooks) {
  const auto registry = arch::load_registry();
  // veyra's tag is the bare name, while the others carry the "utils.arch:" prefix.
  const std::pair<std::string, std::string> tags[] = {{"veyra", "veyra"},
                                                      {"s11", "utils.arch:s11"},
                                                      {"s18", "utils.arch:s18"},
                                                      {"s13a", "utils.arch:s13a"}};
  for (const auto& [name, tag] : tags) {
    vz::VUzavEode code;
    const auto [commands, map] = registry->find(name)->assembly_code(code, base::Value());
    ASSERT_TRUE(std::holds_alternative<vz::DataMap>(map)) << name;
    EXPECT_EQ(std::get<vz::DataMap>(map).arch, tag);
  }
  vz::VUzavEode code;
  // veyra2 returns a plain value map with an 'arch' key instead of a DataMap, and its
  // assembly_data passes the raw data through unchanged.
  const auto [commands, map] = registry->veyra2->assembly_code(code, base::Value());
  ASSERT_TRUE(std::holds_alternative<base::Value>(map));
  EXPECT_EQ(std::get<base::Value>(map)["arch"], base::Value("veyra2"));
  vz::RawData raw{{"x", 1}};
  EXPECT_EQ(base::Value(registry->veyra2->assembly_data(raw, vz::HookDataMap(base::Value()))), base::Value(raw));
}

TEST_F(Fresh, APackageLoadedAloneRegistersNothing) {
  // Loading one package installs its classify method but registers nothing, and repeated loads
  // return the same package, which the registry then reuses.
  const auto veyra = arch::veyra::load_package();
  EXPECT_EQ(veyra->name, "veyra");
  EXPECT_EQ(calls_of("register_arch").size(), 0u);
  EXPECT_EQ(calls_of("install_classify_method").size(), 1u);
  EXPECT_EQ(arch::veyra::load_package(), veyra);
  EXPECT_EQ(arch::load_registry()->veyra, veyra) << "the registry takes the package as loaded";
}

TEST_F(Fresh, AFailingLastPackageLeavesNothingRegistered) {
  compiler.fail_at("install_classify_method", 5);  // the data module of s13a
  expect_error<base::RuntimeError>([] { arch::load_registry(); }, "injected failure of install_classify_method");
  EXPECT_EQ(calls_of("register_arch").size(), 0u);
  EXPECT_TRUE(vz::registered_arch_names().empty());
  // The next load runs again from the failed package on.
  const auto registry = arch::load_registry();
  EXPECT_EQ(vz::registered_arch_names(), kOrder);
  // 6 = 4 successful installs + 1 failed install + 1 retry of s13a; the packages loaded before the
  // failure are not loaded again.
  EXPECT_EQ(calls_of("install_classify_method").size(), 6u);
}

TEST_F(Fresh, AFailingRegistrationKeepsTheEarlierOnes) {
  compiler.fail_at("register_arch", 3);
  expect_error<base::RuntimeError>([] { arch::load_registry(); }, "injected failure of register_arch");
  // The third registration, s11, fails, and veyra and veyra2, registered before it, stay
  // registered.
  EXPECT_EQ(vz::registered_arch_names(), (std::vector<std::string>{"veyra", "veyra2"}));
}

TEST_F(Fresh, ArchReferencesOfBuiltCircuitsResolveToTheirDescriptors) {
  arch::install_registry_module();
  korvendal::config::install_workflow_lookup();  // as the system does at start
  test_support::IsolatedConfig config;
  // Builds an empty circuit and returns the argument of its '!arch' directive, or an empty string
  // if there is none.
  const auto arch_of = [] {
    const auto circuit = korvendal::circuits::base_module::create_circuit({}, 0.0, korvendal::circuits::Names{},
                                                                          korvendal::circuits::Names{});
    for (const auto& item : circuit) {
      if (const auto* d = std::get_if<korvendal::circuits::Directive>(&item); d && d->name == "!arch") {
        return d->args.at(0);
      }
    }
    return std::string();
  };
  EXPECT_EQ(arch_of(), "utils.arch:veyra");
  EXPECT_EQ(vz::resolve_arch(arch_of()), arch::load_registry()->veyra);
  // The environment setting changes which architecture built circuits name.
  config.env().set("VEDEZ_ARCH", "utils.arch:s13a");
  EXPECT_EQ(vz::resolve_arch(arch_of())->name, "s13a");
  EXPECT_EQ(vz::resolve_arch(arch_of()), arch::load_registry()->s13a);

  // Resolution fails three ways: an unknown attribute, an unknown module, and an attribute that is
  // not an architecture.
  expect_error<base::AttributeError>([] { vz::resolve_arch("utils.arch:nope"); },
                                     "module 'utils.arch' has no attribute 'nope'");
  expect_error<base::ModuleNotFoundError>([] { vz::resolve_arch("other.mod:veyra"); }, "No module named 'other.mod'");
  expect_error<base::TypeError>([] { vz::resolve_arch("utils.arch:register_arch"); },
                                "'!arch' reference 'utils.arch:register_arch' names no architecture");
  // Removes the module installed at the start of the test.
  vz::uninstall_module("utils.arch");
}

// Only the full flavour creates entries.
template <class Config>
concept CreatesEntries = requires(Config& c, std::span<const std::string> q) {
  // The concept holds only if all four creation calls compile for the adapter type.
  c.newGate("CZ", q);
  c.newQubit("Q0");
  c.newCoupler("C0");
  c.newReadout("M0");
};

TEST(Flavours, OnlyTheFullFlavourHasTheCreationOperations) {
  static_assert(CreatesEntries<arch::veyra::RazudConfig>);
  static_assert(CreatesEntries<arch::veyra2::RazudConfig>);
  static_assert(!CreatesEntries<arch::s11::RazudConfig>);
  static_assert(!CreatesEntries<arch::s13a::RazudConfig>);
  static_assert(!CreatesEntries<arch::s18::RazudConfig>);
  // The reduced flavours lack the creation calls but still have init_namespace.
  static_assert(requires(arch::s13a::RazudConfig& c) { c.init_namespace(); });
  SUCCEED();
}
