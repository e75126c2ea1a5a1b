/*
 * Keeps the process-wide registry of architecture descriptors, resolves "!arch" references through
 * the module table, and holds a test recorder that logs plug-in calls and injects failures. The
 * registry and the recorder are function-local statics, each guarded by its own mutex.
 * `register_arch` calls `note_compiler_call` before it takes the registry lock, so an injected
 * failure leaves the registry unchanged.
 */
#include "platform/vuzave/arch.hpp"

#include <any>
#include <map>
#include <mutex>

#include "base/errors.hpp"
#include "base/text.hpp"
#include "platform/vuzave/modules.hpp"

namespace platform::vuzave {

namespace {

struct Registered {
  std::mutex mu;
  // A vector of pairs keeps the order of first registration; lookups scan it in order.
  std::vector<std::pair<std::string, std::shared_ptr<const Architecture>>> archs;
};

Registered& registered() {
  static Registered r;
  return r;
}

struct Recorder {
  std::mutex mu;
  bool active = false;
  std::vector<CompilerCall> calls;
  // A missing operation never fails.
  std::map<std::string, int> countdown;  // operation -> calls left before the failure
};

Recorder& recorder() {
  static Recorder r;
  return r;
}

}  // namespace

Architecture::Architecture(std::string name, std::string description, AssemblyCode assembly_code,
                           AssemblyData assembly_data, ServerConfigClass config, LocalConfigClass local_config)
    : name(std::move(name)),
      description(std::move(description)),
      assembly_code(std::move(assembly_code)),
      assembly_data(std::move(assembly_data)),
      config(std::move(config)),
      local_config(std::move(local_config)) {}

std::string Architecture::repr() const {
  return "Architecture(" + base::repr_text(name) + ", " + base::repr_text(description) + ", " + config.name +
         ", " + local_config.name + ")";
}

void register_arch(std::shared_ptr<const Architecture> arch) {
  if (!arch) throw base::TypeError("register_arch: an architecture is required, not None");
  note_compiler_call("register_arch", arch->name);
  Registered& r = registered();
  std::lock_guard lock(r.mu);
  // Replacing in place keeps the name at its first-registration position.
  for (auto& [name, held] : r.archs) {
    if (name == arch->name) {
      held = std::move(arch);
      return;
    }
  }
  // The name is copied before `arch` is moved, since the moved-from pointer is empty afterwards.
  std::string name = arch->name;
  r.archs.emplace_back(std::move(name), std::move(arch));
}

std::shared_ptr<const Architecture> registered_arch(std::string_view name) {
  Registered& r = registered();
  std::lock_guard lock(r.mu);
  for (const auto& [n, arch] : r.archs) {
    if (n == name) return arch;
  }
  return nullptr;
}

std::vector<std::string> registered_arch_names() {
  Registered& r = registered();
  std::lock_guard lock(r.mu);
  std::vector<std::string> out;
  out.reserve(r.archs.size());
  for (const auto& [n, arch] : r.archs) out.push_back(n);
  return out;
}

std::shared_ptr<const Architecture> resolve_arch(std::string_view reference) {
  // Splits at the first colon, so "utils.arch:veyra" gives path "utils.arch" and name "veyra".
  // Errors from `module_attribute` pass through unchanged.
  const std::size_t colon = reference.find(':');
  if (colon == std::string_view::npos) {
    throw base::ValueError("'!arch' reference must be a module path, a colon and an attribute, not " +
                           base::repr_text(reference));
  }
  const std::string_view path = reference.substr(0, colon);
  const std::string_view name = reference.substr(colon + 1);
  const std::any attribute = module_attribute(path, name);
  // Only a non-empty `shared_ptr<const Architecture>` held by the std::any counts; any other
  // content gives the TypeError.
  if (const auto* arch = std::any_cast<std::shared_ptr<const Architecture>>(&attribute); arch && *arch) {
    return *arch;
  }
  throw base::TypeError("'!arch' reference " + base::repr_text(reference) + " names no architecture");
}

// -------------------------------------------------------------- test interface

RecordingCompiler::RecordingCompiler() {
  // Starting a recorder drops any earlier log and countdowns.
  Recorder& r = recorder();
  std::lock_guard lock(r.mu);
  r.active = true;
  r.calls.clear();
  r.countdown.clear();
}

RecordingCompiler::~RecordingCompiler() {
  Recorder& r = recorder();
  std::lock_guard lock(r.mu);
  r.active = false;
  r.calls.clear();
  r.countdown.clear();
}

void RecordingCompiler::fail_at(std::string operation, int k) {
  Recorder& r = recorder();
  std::lock_guard lock(r.mu);
  // Replaces any earlier countdown for the same operation.
  r.countdown[std::move(operation)] = k;
}

std::vector<CompilerCall> RecordingCompiler::calls() const {
  Recorder& r = recorder();
  std::lock_guard lock(r.mu);
  return r.calls;
}

// Clears the registry whether or not recording is active.
void RecordingCompiler::forget_registrations() {
  Registered& reg = registered();
  std::lock_guard lock(reg.mu);
  reg.archs.clear();
}

void note_compiler_call(std::string_view operation, std::string_view argument) {
  Recorder& r = recorder();
  std::lock_guard lock(r.mu);
  if (!r.active) return;
  r.calls.push_back({std::string(operation), std::string(argument)});
  // The call is logged before its countdown is checked, so a failing call still appears in
  // `calls()`. Erasing the entry makes each `fail_at` fire once. For example, with k = 2 the first
  // call passes and the second throws.
  if (auto it = r.countdown.find(std::string(operation)); it != r.countdown.end() && --it->second == 0) {
    r.countdown.erase(it);
    throw base::RuntimeError("injected failure of " + std::string(operation));
  }
}

}  // namespace platform::vuzave
