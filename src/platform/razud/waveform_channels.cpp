/*
 * Tells, from a chip mapping, which channels its instruments can play a waveform on, and checks
 * the tree's waveform addresses against that. InstrumentChannels is built once from the chip, from
 * the instrument names under "dev" and from every element's "channel" mapping. The free functions
 * then resolve an address element.waveform.tail through the tree to the channel value under
 * element.channel, keyed by the text after the address's last dot, and ask that object for its
 * Reach.
 */
#include "platform/razud/waveform_channels.hpp"

#include <algorithm>
#include <array>

#include "base/text.hpp"

namespace platform::razud {

namespace {

using base::Value;

// Splits an address into element and tail: in "q.waveform.RF.I" the element is "q", and the
// channel kind read from the tree is "I", the text after the last dot.
constexpr std::string_view kWaveform = ".waveform.";

// The kinds of an element's channels that take no waveform: its LO source
// and its digitiser's input and trigger.
constexpr std::array<std::string_view, 3> kSilentKinds = {"LO", "ADC", "DATRIGD"};

// An element's "channel" entry in the tree, if it is a mapping.
const base::Dict* channels_of(const base::Dict& tree, std::string_view element) {
  const Value* entry = tree.find_text(element);
  if (entry == nullptr || !entry->is_dict()) return nullptr;
  const Value* channels = entry->as_dict().find_text("channel");
  return channels != nullptr && channels->is_dict() ? &channels->as_dict() : nullptr;
}

std::string address_of(const std::string& element, std::string_view tail) {
  return element + std::string(kWaveform) + std::string(tail);
}

}  // namespace

InstrumentChannels::InstrumentChannels(const base::Dict& chip) {
  // Only text keys of "dev" count as instrument names; a missing or non-mapping "dev" leaves none.
  if (const Value* dev = chip.find_text("dev"); dev != nullptr && dev->is_dict()) {
    for (const auto& [name, entry] : dev->as_dict())
      if (name.is_text()) instruments_.insert(name.as_text());
  }
  // A channel is silent where the chip wires it only as an LO source or a
  // digitiser.
  for (const auto& [key, value] : chip) {
    if (!key.is_text() || !value.is_dict()) continue;
    const Value* channels = value.as_dict().find_text("channel");
    if (channels == nullptr || !channels->is_dict()) continue;
    for (const auto& [kind, ch] : channels->as_dict()) {
      if (!ch.is_text()) continue;
      const bool silent = kind.is_text() && std::find(kSilentKinds.begin(), kSilentKinds.end(), kind.as_text()) !=
                                                kSilentKinds.end();
      const auto [at, added] = wired_.try_emplace(ch.as_text(), silent);
      // A channel named by several kinds stays silent only while every one of them is silent: "c"
      // named as "LO" by one element and as "I" by another plays.
      if (!added) at->second = at->second && silent;
    }
  }
}

bool InstrumentChannels::has(std::string_view channel) const {
  if (wired_.contains(channel)) return true;
  // An unwired channel still counts when its text before the first dot names an instrument, so
  // "awg.3" is had when "awg" is.
  const std::size_t dot = channel.find('.');
  return dot != std::string_view::npos && instruments_.contains(channel.substr(0, dot));
}

bool InstrumentChannels::plays(std::string_view channel) const { return has(channel) && !silent(channel); }

bool InstrumentChannels::silent(std::string_view channel) const {
  const auto at = wired_.find(channel);
  return at != wired_.end() && at->second;
}

Reach InstrumentChannels::reach(std::string_view channel) const {
  // A wired channel is decided by its silent flag alone, before the instrument prefix is looked
  // at.
  if (const auto at = wired_.find(channel); at != wired_.end()) return at->second ? Reach::Nowhere : Reach::Plays;
  const std::size_t dot = channel.find('.');
  return dot != std::string_view::npos && instruments_.contains(channel.substr(0, dot)) ? Reach::Plays
                                                                                        : Reach::NoInstrument;
}

const Value* sent_channel(const base::Dict& tree, std::string_view address) {
  const std::size_t at = address.find(kWaveform);
  if (at == std::string_view::npos) return nullptr;
  const base::Dict* channels = channels_of(tree, address.substr(0, at));
  return channels ? channels->find_text(address.substr(address.rfind('.') + 1)) : nullptr;
}

Reach reach_of(const InstrumentChannels& chip, const base::Dict& tree, std::string_view address) {
  const Value* v = sent_channel(tree, address);
  // An unset, non-text or unresolvable channel reaches nowhere.
  if (v == nullptr || !v->is_text()) return Reach::Nowhere;
  return chip.reach(v->as_text());
}

std::optional<std::string> unreached(const InstrumentChannels& chip, const base::Dict& tree,
                                     std::string_view address) {
  const std::size_t at = address.find(kWaveform);
  if (at == std::string_view::npos) return std::nullopt;
  const Reach reach = reach_of(chip, tree, address);
  if (reach == Reach::Plays) return std::nullopt;
  const Value* v = sent_channel(tree, address);
  // NoInstrument comes only from a text channel value, so v is non-null here.
  if (reach == Reach::NoInstrument) return "channel " + v->repr() + " belongs to no instrument of the chip";
  const std::string element(address.substr(0, at));
  const std::string kind(address.substr(address.rfind('.') + 1));
  // Here reach is Nowhere: the channel is unset, not text, or a wired channel that only silent
  // kinds name.
  const std::string held = v == nullptr       ? " is not set"
                           : !v->is_text() ? " is " + v->repr()
                                           : " is " + v->repr() + ", an LO source or digitiser, which plays no waveform";
  return "channel " + base::repr_text(kind) + " of " + element + " reaches no instrument of the chip (" + element +
         ".channel." + kind + held + ")";
}

bool drive_plays_on(std::string_view name) { return name != "I" && name != "Q"; }

std::vector<std::string> reaching_names(const InstrumentChannels& chip, const base::Dict& tree,
                                        const std::string& element) {
  std::vector<std::string> out;
  const base::Dict* channels = channels_of(tree, element);
  if (channels == nullptr) return out;
  // (A channel that no instrument has is the tree's fault, not the name's:
  // the instruments name it.)
  const auto reaches = [&](std::string_view tail) {
    return reach_of(chip, tree, address_of(element, tail)) != Reach::Nowhere;
  };
  const auto set = [&](std::string_view kind) {
    const Value* v = channels->find_text(kind);
    return v != nullptr && !v->is_none();
  };
  // "RF": the DDS where set, else the I/Q pair, both.
  const bool rf = set("DDS") ? reaches("DDS") : reaches("RF.I") && reaches("RF.Q");
  if (rf) out.emplace_back("RF");
  for (const auto& [kind, ch] : *channels) {
    if (!kind.is_text() || kind.as_text().empty() || kind.as_text() == "RF" ||
        kind.as_text().find('.') != std::string::npos || !drive_plays_on(kind.as_text()))
      continue;
    // A NoInstrument channel still lists the name; only Nowhere drops it.
    if (reaches(kind.as_text())) out.push_back(kind.as_text());
  }
  return out;
}

}  // namespace platform::razud
