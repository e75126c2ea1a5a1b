// Immutable forms of values (the pulse library's `freeze`).
#pragma once

#include <memory>

#include "base/value.hpp"

namespace platform::waveforms {

// A value that no holder can change; shared by everyone who keeps it.
using Frozen = std::shared_ptr<const base::Value>;

// The immutable form of a value: every list inside it becomes a tuple (a
// mapping keeps its entries and freezes their values), and the whole is held
// behind a shared constant pointer.
Frozen freeze(base::Value v);

}  // namespace platform::waveforms
