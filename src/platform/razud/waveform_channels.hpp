// Where the software's waveforms reach the chip's instruments: the one rule
// that the simulated instruments apply to every waveform they are sent, and
// that the tools apply to the channel a drive gate names (the "R" gate's
// "channel"), from the measurement server's answer (waveform_memory.hpp).
//
// The software sends a waveform of element E to an address "E.waveform.K"
// (a drive on an I/Q pair to "E.waveform.RF.I" and "E.waveform.RF.Q"): it
// plays on the channel that the tree names at "E.channel.K" (the address's
// last part). It reaches an instrument where that is a text naming a channel
// of the chip's instruments (one that the chip wires to an element, or one
// of an instrument among its "dev" entries: "AWG1.CH7" of "AWG1") that plays
// waveforms: not one that the chip wires only as an element's LO source or
// digitiser ("LO", "ADC", "DATRIGD"), which take none.
//
// A drive gate names the waveform of its qubit it plays on: "RF" plays on
// the qubit's "DDS" where its tree sets one (not None), else on its "I" and
// "Q" together (the compiler sends both, whether the tree sets them or
// not), and reaches an instrument where each does; any other name K plays
// the drive's real wave on "E.waveform.K", but for "I" and "Q" alone, the
// quadratures of the pair that "RF" drives: there the wave would sound at
// the LO plus its frequency, never at the qubit's, and the gate library
// refuses them (drive_plays_on). A waveform that reaches no instrument
// plays nowhere: the instruments fail the point naming its channel, and the
// tools refuse the drive's name.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "base/value.hpp"

namespace platform::razud {

// Where a waveform sent to `address` plays: on an instrument's channel that
// plays it; on a channel that the tree sets but no instrument of the chip
// has (the tree's channel entry is at fault); or nowhere (the tree sets no
// channel, None, or an LO source or digitiser: the name is at fault).
enum class Reach { Plays, NoInstrument, Nowhere };

// The channels of the chip's instruments.
class InstrumentChannels {
 public:
  InstrumentChannels() = default;
  explicit InstrumentChannels(const base::Dict& chip);
  // Whether some instrument of the chip has this channel.
  bool has(std::string_view channel) const;
  // Whether it is one that plays waveforms (the chip wires it otherwise than
  // only as an element's LO source or digitiser).
  bool plays(std::string_view channel) const;
  // Whether the chip wires it only as an element's LO source or digitiser
  // (plays: has it, and not silent).
  bool silent(std::string_view channel) const;
  // Where a waveform plays on `channel` (a channel the tree names): Plays,
  // NoInstrument where no instrument has it, Nowhere where it is silent.
  Reach reach(std::string_view channel) const;

 private:
  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  // The channels the chip wires, each with whether it is silent; the
  // instruments among its "dev" entries.
  std::unordered_map<std::string, bool, Hash, std::equal_to<>> wired_;
  std::unordered_set<std::string, Hash, std::equal_to<>> instruments_;
};

// The value the tree names at "E.channel.K" for the waveform address
// `address` ("E.waveform.K", "E.waveform.RF.K"), or nullptr.
const base::Value* sent_channel(const base::Dict& tree, std::string_view address);

// Where a waveform sent to `address` plays: where the channel that the tree
// names for it does (reach), and Nowhere where the tree names none.
Reach reach_of(const InstrumentChannels& chip, const base::Dict& tree, std::string_view address);

// Why a waveform sent to `address` reaches no instrument of the chip
// ("channel 'rf' of Q0 reaches no instrument of the chip (Q0.channel.rf is
// not set)", "channel 'AWG99.CH1' belongs to no instrument of the chip"), or
// nothing where it reaches one.
std::optional<std::string> unreached(const InstrumentChannels& chip, const base::Dict& tree,
                                     std::string_view address);

// Whether a drive gate plays at its qubit on the waveform named `name`: on
// any but "I" and "Q", the quadratures of the pair that "RF" drives.
bool drive_plays_on(std::string_view name);

// The names of `element`'s waveforms that a drive gate may play on and that
// reach an instrument: "RF" where it does, then the kinds of the element's
// "channel" entry in the tree, in its order, but "I" and "Q"
// (drive_plays_on). (A name whose channel the tree
// sets to one that no instrument of the chip has is among them: the
// instruments refuse that channel by its own name.)
std::vector<std::string> reaching_names(const InstrumentChannels& chip, const base::Dict& tree,
                                        const std::string& element);

}  // namespace platform::razud
