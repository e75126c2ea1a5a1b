// The configuration module of one architecture: what every adapter of that
// architecture shares.
//
// The five architectures share one family of configuration adapters
// (family/*.hpp), instantiated once per architecture. Each architecture's
// `config` module owns one `ConfigModule`: its name, its flavour and its
// memo of gate configurations. The flavour decides only the gate lookup
// (`getGate`) and whether the server-backed adapter offers the operations
// that create entries:
//   Full     veyra, veyra2: the flag of a gate is read for any number of
//            qubits; newGate, newQubit, newCoupler and newReadout exist;
//   Reduced  s11, s13a, s18: "Barrier", "setBias", "Delay" and "Pulse" are
//            answered without a lookup; the flag is read for 2 to 5 qubits.
//
// The gate memo holds up to 1024 gate configurations of the module's local
// adapters, least recently used dropped first, keyed by the adapter's serial
// number (never its address), the gate name, the qubits and the type. Only
// `reset` of one of the module's local adapters empties it.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/lru_memo.hpp"
#include "base/value.hpp"
#include "platform/vuzave/config.hpp"

namespace korvendal::arch::family {

enum class Flavour { Full, Reduced };

// One `_getGateConfig` question. The name and the qubits are packed into one
// text (each prefixed by its length; family/question_key.hpp): up to 32 bytes
// in place, zero-padded so that two keys compare eight bytes at a time, a
// longer text in `long_words`. The hash is worked out once, at construction;
// an unhashable `type` raises TypeError there.
struct GateKey {
  GateKey(std::uint64_t adapter, std::string_view name, std::span<const std::string> qubits, const base::Value& type);

  static constexpr std::size_t kInline = 32;

  std::uint64_t adapter;
  std::size_t size;  // of the packed text
  std::array<std::uint64_t, kInline / 8> inline_words{};
  std::string long_words;
  base::Value type;
  std::size_t hash;

  friend bool operator==(const GateKey& a, const GateKey& b) {
    return a.hash == b.hash && a.adapter == b.adapter && a.size == b.size && a.inline_words == b.inline_words &&
           (a.size <= kInline || a.long_words == b.long_words) && ((a.type.is_none() && b.type.is_none()) || a.type == b.type);
  }
};

struct GateKeyHash {
  std::size_t operator()(const GateKey& k) const { return k.hash; }
};

using GateMemo = base::LruMemo<GateKey, std::shared_ptr<const platform::vuzave::GateConfig>, GateKeyHash>;

inline constexpr std::size_t kGateMemoSize = 1024;

struct ConfigModule {
  ConfigModule(std::string name, Flavour flavour) : name(std::move(name)), flavour(flavour) {}
  ConfigModule(const ConfigModule&) = delete;
  ConfigModule& operator=(const ConfigModule&) = delete;

  const std::string name;  // the architecture: "veyra", "s13a", ...
  const Flavour flavour;
  GateMemo gate_memo{kGateMemoSize};
};

}  // namespace korvendal::arch::family
