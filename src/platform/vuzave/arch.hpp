// Chip architectures as the compiler knows them.
//
// An architecture hands the compiler one descriptor, `Architecture`, made of
// six values in this order: its registry name, a description (the system's
// architectures give the empty text), its code-assembly hook, its
// data-decoding hook, its server-backed configuration adapter class and its
// local configuration adapter class. The compiler keeps the descriptors that
// `register_arch` hands it, by name (a later one of the same name replaces the
// earlier), and finds the one that a circuit's ("!arch", reference) names
// through the module table (platform/vuzave/modules.hpp): a reference is a
// module path, a colon and an attribute of that module ("utils.arch:veyra").
//
// Errors of `resolve_arch`: ValueError for a reference without a colon;
// ModuleNotFoundError "No module named '<path>'" for a module that is not
// installed; AttributeError "module '<path>' has no attribute '<name>'"; and
// TypeError for an attribute that is not an architecture. A module's loading
// failure reaches the caller unchanged.
//
// Test interface: while a `RecordingCompiler` lives, the calls that plug-ins
// make of the compiler (`register_arch`, `install_classify_method`) are
// logged, and the k-th call of one of them can be made to fail.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <typeindex>
#include <utility>
#include <variant>
#include <vector>

#include "base/value.hpp"
#include "platform/vuzave/commands.hpp"
#include "platform/vuzave/compiled.hpp"
#include "platform/vuzave/config.hpp"
#include "platform/vuzave/data_map.hpp"

namespace platform::vuzave {

// The data map as the compiler carries it from an architecture's
// code-assembly hook, through the instruments, back to the same
// architecture's data-decoding hook, unchanged: the single-trigger form, or
// a mapping (the multi-trigger form).
using HookDataMap = std::variant<DataMap, base::Value>;

// The code-assembly hook: the device commands and the data map of one
// compiled circuit, made afresh on every call. `context` is not read.
using AssemblyCode = std::function<std::pair<CommandList, HookDataMap>(VUzavEode& code, const base::Value& context)>;
// The data-decoding hook: the result of the instruments' raw data, given the
// data map that the same architecture's code-assembly hook made.
using AssemblyData = std::function<Result(RawData& raw_data, const HookDataMap& dataMap)>;

// A configuration adapter class as a descriptor carries it: its name, its
// identity (two architectures never share a class) and how the compiler
// makes adapters of it.
struct ServerConfigClass {
  std::string name;  // e.g. "korvendal.task.utils.arch.veyra.config.RazudConfig"
  std::type_index type;
  // An adapter over the measurement server at host and port (host none: no
  // connection of its own).
  std::function<std::shared_ptr<CompileConfig>(std::optional<std::string> host, int port)> make;
};

struct LocalConfigClass {
  std::string name;
  std::type_index type;
  // An adapter over its own copy of a configuration tree.
  std::function<std::shared_ptr<CompileConfig>(const base::Dict& data)> make;
  // An adapter over a tree that nobody changes (a mapping), read in place
  // until the adapter writes; empty when the class has no such adapter.
  std::function<std::shared_ptr<CompileConfig>(std::shared_ptr<const base::Value> tree)> make_over = {};
};

struct Architecture {
  Architecture(std::string name, std::string description, AssemblyCode assembly_code,
               AssemblyData assembly_data, ServerConfigClass config, LocalConfigClass local_config);

  std::string name;
  std::string description;
  AssemblyCode assembly_code;
  AssemblyData assembly_data;
  ServerConfigClass config;
  LocalConfigClass local_config;

  // Architecture('veyra', '', ...)
  std::string repr() const;
};

// Hands a descriptor to the compiler. Thread-safe.
void register_arch(std::shared_ptr<const Architecture> arch);
// The registered descriptor of that name, or nullptr.
std::shared_ptr<const Architecture> registered_arch(std::string_view name);
// The names registered, in the order of their first registration.
std::vector<std::string> registered_arch_names();

// The descriptor that an "!arch" reference names (see the file comment).
std::shared_ptr<const Architecture> resolve_arch(std::string_view reference);

// -------------------------------------------------------------- test interface

// One call of a plug-in into the compiler: the operation and what it was
// given ("register_arch", "veyra"; "install_classify_method", "state").
struct CompilerCall {
  std::string operation;
  std::string argument;
  friend bool operator==(const CompilerCall&, const CompilerCall&) = default;
};

// While alive, logs every compiler call and applies the failures it is told
// to inject; leaving forgets both. One at a time.
class RecordingCompiler {
 public:
  RecordingCompiler();
  ~RecordingCompiler();
  RecordingCompiler(const RecordingCompiler&) = delete;
  RecordingCompiler& operator=(const RecordingCompiler&) = delete;

  // The k-th call (1 = the next) of `operation` from now raises RuntimeError
  // "injected failure of <operation>" before it has any effect.
  void fail_at(std::string operation, int k);
  std::vector<CompilerCall> calls() const;
  // Forgets every registered descriptor (the compiler as at start).
  void forget_registrations();
};

// Called by the compiler's plug-in operations first of all: logs the call
// and raises an injected failure. Does nothing without a RecordingCompiler.
void note_compiler_call(std::string_view operation, std::string_view argument);

}  // namespace platform::vuzave
