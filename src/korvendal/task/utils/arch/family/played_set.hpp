// Which of a gate entry's settings sets the compiler plays: the one rule of
// the gate configuration (`_getGateConfig`, gate_lookup.cpp), for every
// reader of a gate's settings beside the compiler (the checks before a task,
// what a record keeps, what an experiment writes into the gate).
//
// The type is the one asked for, else the entry's "default_type", else
// "default"; the set is the entry's value under the type, else its
// "params":
//   {'params': {...}}                                  plays "params"
//   {'default_type': 'alt', 'alt': {...}, 'params': {...}}   plays "alt"
//   {'default_type': 'alt', 'params': {...}}           plays "params" (type 'alt')
#pragma once

#include <string>
#include <string_view>

#include "base/errors.hpp"
#include "base/value.hpp"

namespace korvendal::arch::family {

struct PlayedSet {
  base::Value type;                      // the type chosen
  const base::Value* params = nullptr;   // the set played; nullptr when the entry holds neither
  std::string under = "params";          // the entry's key of that set
};

// The set that `entry` plays for `type` (none: the entry's own choice).
PlayedSet played_set(const base::Dict& entry, const base::Value& type = base::Value());

// The tree key of the set that the entry `entry`, stored under `entry_key`
// ("gate.R.Q0"), plays: "gate.R.Q0.alt" for the entry above, else
// "gate.R.Q0.params" (also for an entry that is no mapping, or none).
std::string played_key(const base::Value& entry, std::string_view entry_key);

// The same, the entry read by `query(entry_key)` (a context's or the
// server's); a KeyError of the read (no such entry) gives ".params".
template <class Query>
std::string played_key_of(const Query& query, std::string_view entry_key) {
  base::Value entry;
  try {
    entry = query.query(entry_key);
  } catch (const base::KeyError&) {
  }
  return played_key(entry, entry_key);
}

}  // namespace korvendal::arch::family
