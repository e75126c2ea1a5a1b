/*
 * One table of the five packages drives everything here: each row gives a loader, a forgetter, the
 * Registry member it fills and the readout flags, and every lookup, the loading and the module's
 * attributes walk it in row order. The loaded registry is cached under a process-wide mutex, so
 * concurrent first calls load once and later calls share the same object.
 * `install_registry_module` only installs a factory; the loading happens when the module table
 * calls it.
 */
#include "korvendal/task/utils/arch/registry.hpp"

#include <any>
#include <array>
#include <functional>
#include <mutex>

#include "korvendal/task/utils/arch/s11/package.hpp"
#include "korvendal/task/utils/arch/s13a/package.hpp"
#include "korvendal/task/utils/arch/s18/package.hpp"
#include "korvendal/task/utils/arch/veyra/package.hpp"
#include "korvendal/task/utils/arch/veyra2/package.hpp"
#include "platform/vuzave/arch.hpp"
#include "platform/vuzave/modules.hpp"

namespace korvendal::arch {

namespace vz = platform::vuzave;

namespace {

using ArchPtr = std::shared_ptr<const vz::Architecture>;

// The packages in loading and registration order.
struct Package {
  std::string_view name;
  ArchPtr (*load)();
  void (*forget)();
  // Member pointer through which find, load_registry and the module factory reach this package's
  // descriptor.
  ArchPtr Registry::*attribute;
  Readout readout;
  bool counts;  // its code hook asks the instruments for their counts (".Counts")
  bool registers_apart;  // its data hook decodes each register of classical bits apart
};

constexpr std::array<Package, 5> kPackages{{
    {"veyra", veyra::load_package, veyra::forget_package, &Registry::veyra, Readout::iq, true, false},
    {"veyra2", veyra2::load_package, veyra2::forget_package, &Registry::veyra2, Readout::dds, false, true},
    {"s11", s11::load_package, s11::forget_package, &Registry::s11, Readout::iq, true, false},
    {"s18", s18::load_package, s18::forget_package, &Registry::s18, Readout::iq, true, false},
    {"s13a", s13a::load_package, s13a::forget_package, &Registry::s13a, Readout::iq, true, false},
}};

// The cached registry with the mutex that guards it, built on first use by loaded().
struct Loaded {
  std::mutex mu;
  std::shared_ptr<const Registry> registry;
};

Loaded& loaded() {
  static Loaded l;
  return l;
}

}  // namespace

ArchPtr Registry::find(std::string_view name) const {
  for (const Package& p : kPackages) {
    if (p.name == name) return this->*p.attribute;
  }
  // A name outside the table gives nullptr, as does a member of a Registry not yet filled.
  return nullptr;
}

std::optional<Readout> readout_of(std::string_view name) {
  for (const Package& p : kPackages) {
    if (p.name == name) return p.readout;
  }
  return std::nullopt;
}

std::optional<bool> reads_counts(std::string_view name) {
  for (const Package& p : kPackages) {
    if (p.name == name) return p.counts;
  }
  return std::nullopt;
}

std::optional<bool> decodes_registers_apart(std::string_view name) {
  for (const Package& p : kPackages) {
    if (p.name == name) return p.registers_apart;
  }
  return std::nullopt;
}

std::shared_ptr<const Registry> load_registry() {
  Loaded& l = loaded();
  std::lock_guard lock(l.mu);
  if (l.registry) return l.registry;
  auto registry = std::make_shared<Registry>();
  // Every package loads before any registers, so a failed load registers nothing.
  for (const Package& p : kPackages) (*registry).*p.attribute = p.load();
  for (const Package& p : kPackages) vz::register_arch((*registry).*p.attribute);
  // Published only after every registration returned; a throw above leaves the cache empty, so the
  // next call retries.
  l.registry = std::move(registry);
  return l.registry;
}

void install_registry_module() {
  vz::install_module("utils.arch", [] {
    const std::shared_ptr<const Registry> registry = load_registry();
    vz::ModuleAttributes attributes;
    attributes.emplace_back("register_arch", std::function<void(ArchPtr)>(vz::register_arch));
    for (const Package& p : kPackages) attributes.emplace_back(std::string(p.name), (*registry).*p.attribute);
    return attributes;
  });
}

void forget_loaded() {
  Loaded& l = loaded();
  std::lock_guard lock(l.mu);
  l.registry.reset();
  // Each package's own state is dropped under the same lock, so a concurrent load cannot
  // interleave with the reset.
  for (const Package& p : kPackages) p.forget();
}

}  // namespace korvendal::arch
