/*
 * Reads each instrument's memory and rate limits from the chip's "dev" entries, using the header's
 * defaults where none is given, and builds per-element summaries of where pulses and readouts
 * land. The instrument of a channel name is the text before its first dot. given_memory finds that
 * instrument's entry, and checked or checked_rate validate what it holds, so a bad entry throws
 * wherever it is read. check_waveform_memory runs the same checks over every "dev" entry up front.
 * element_waveform_memory walks the chip's elements in order, adding the tree's settings, the
 * drive names and, for "ADC" lines, an acquisition block.
 */
#include "platform/razud/waveform_memory.hpp"

#include <string_view>

#include "base/errors.hpp"
#include "base/text.hpp"
#include "platform/razud/instrument_settings.hpp"
#include "platform/razud/tree.hpp"
#include "platform/razud/waveform_channels.hpp"

namespace platform::razud {

namespace {

using base::Value;

// The instrument's own entry, if the chip gives one.
const Value* given_memory(const base::Dict& chip, std::string_view instrument, const char* key = kWaveformMemoryKey) {
  // Any missing or non-dict level ("dev" or the instrument's entry) yields nullptr, so callers
  // fall back to the default instead of failing.
  const Value* dev = chip.find(Value("dev"));
  if (dev == nullptr || !dev->is_dict()) return nullptr;
  const Value* entry = dev->as_dict().find(Value(instrument));
  if (entry == nullptr || !entry->is_dict()) return nullptr;
  return entry->as_dict().find(Value(key));
}

// Only an int of at least 1 passes; 0, -3 or 0.5 raise a ValueError naming
// "dev.<instrument>.<key>" and showing the value's repr.
std::int64_t checked(const Value& v, std::string_view instrument, const char* key = kWaveformMemoryKey) {
  if (v.is_int() && v.as_int() >= 1) return v.as_int();
  throw base::ValueError("dev." + std::string(instrument) + "." + key +
                         " must be a whole number of samples of at least 1, not " + v.repr());
}

// A value that setting_number cannot read, or one outside rate_in_range, raises a ValueError
// naming dev.<instrument>.max_rate and quoting kMostRate as the upper bound.
double checked_rate(const Value& v, std::string_view instrument) {
  const auto rate = setting_number(v);
  if (rate && rate_in_range(*rate)) return *rate;
  throw base::ValueError("dev." + std::string(instrument) + "." + kMostDigitiserRateKey +
                         " must be a rate above 0 and at most " + base::repr_real(kMostRate) +
                         " samples per second, not " + v.repr());
}

// The scan below follows this order, and a tie on memory keeps the earlier entry, so "I" wins over
// "Q" when both hold the same.
constexpr const char* kWaveformKinds[] = {"I", "Q", "DDS"};

}  // namespace

void check_waveform_memory(const base::Dict& chip) {
  const Value* dev = chip.find(Value("dev"));
  if (dev == nullptr || !dev->is_dict()) return;
  // Names that are not text and entries that are not dicts are skipped, as are absent keys: only
  // keys that are present get validated.
  for (const auto& [name, entry] : dev->as_dict()) {
    if (!name.is_text() || !entry.is_dict()) continue;
    for (const char* key : {kWaveformMemoryKey, kAcquisitionMemoryKey}) {
      if (const Value* v = entry.as_dict().find(Value(key))) checked(*v, name.as_text(), key);
    }
    if (const Value* v = entry.as_dict().find(Value(kMostDigitiserRateKey))) checked_rate(*v, name.as_text());
  }
}

std::int64_t waveform_memory(const base::Dict& chip, std::string_view channel) {
  // "AWG1.CH7" gives "AWG1". A name with no dot makes find return npos, so substr keeps the whole
  // name as the instrument.
  const std::string_view instrument = channel.substr(0, channel.find('.'));
  const Value* v = given_memory(chip, instrument);
  return v ? checked(*v, instrument) : kDefaultWaveformMemory;
}

std::int64_t acquisition_memory(const base::Dict& chip, std::string_view channel) {
  const std::string_view instrument = channel.substr(0, channel.find('.'));
  const Value* v = given_memory(chip, instrument, kAcquisitionMemoryKey);
  return v ? checked(*v, instrument, kAcquisitionMemoryKey) : kDefaultAcquisitionMemory;
}

double most_digitiser_rate(const base::Dict& chip, std::string_view channel) {
  const std::string_view instrument = channel.substr(0, channel.find('.'));
  const Value* v = given_memory(chip, instrument, kMostDigitiserRateKey);
  return v ? checked_rate(*v, instrument) : kDefaultMostDigitiserRate;
}

double line_latency(const base::Dict& chip, const std::string& line) {
  const Value* v = tree::find(chip, line + ".qubit.latency");
  const auto latency = v ? setting_number(*v) : std::nullopt;
  return latency && *latency >= 0 ? *latency : kDefaultLatency;
}

Value element_waveform_memory(const base::Dict& chip, const base::Dict& tree) {
  base::Dict out;
  const InstrumentChannels instrument_channels(chip);
  // Only chip entries that are dicts holding a dict "channel" count as elements. Everything else
  // is passed over and never reaches the output.
  for (const auto& [key, value] : chip) {
    if (!key.is_text() || !value.is_dict()) continue;
    const Value* channels = value.as_dict().find(Value("channel"));
    if (channels == nullptr || !channels->is_dict()) continue;
    base::Dict entry;
    std::string least;
    std::int64_t samples = 0;
    // (Its pulses play on its DDS where it has one: the I/Q pair then
    // plays none of them.)
    const Value* dds = channels->as_dict().find(Value("DDS"));
    // A DDS of None, or any non-text value, fails is_text, so the element falls back to its I/Q
    // pair.
    const bool on_dds = dds != nullptr && dds->is_text();
    for (const char* kind : kWaveformKinds) {
      const Value* ch = channels->as_dict().find(Value(kind));
      if (ch == nullptr || !ch->is_text() || (on_dds && std::string_view(kind) != "DDS")) continue;
      const std::int64_t n = waveform_memory(chip, ch->as_text());
      if (least.empty() || n < samples) {
        least = ch->as_text();
        samples = n;
      }
    }
    // The settings as the tree gives them (the instruments' defaults where
    // it gives none), so that a check can refuse one outside its kind or
    // range as the instruments would.
    const auto given = [&](const char* setting, const Value& fallback) {
      // key is known to be text here, checked at the top of the loop; the setting's dotted path is
      // appended to the element name.
      const Value* v = tree::find(tree, key.as_text() + "." + setting);
      return v ? *v : fallback;
    };
    // An element with no usable waveform channel gets no "channel", "rate" or "drives", but may
    // still get the acquisition block below.
    if (!least.empty()) {
      entry = base::dict({{"channel", least},
                          {"samples", samples},
                          {"rate", given(kSampleRateKey, Value(kDefaultSampleRate))},
                          {"lo", given(kLoKey, Value(0.0))},
                          {"length", given(kWaveformLengthKey, Value(kDefaultWaveformLength))}})
                  .as_dict();
      base::List names;
      for (std::string& name : reaching_names(instrument_channels, tree, key.as_text()))
        names.emplace_back(std::move(name));
      entry.set(Value("drives"), Value(std::move(names)));
    }
    // A readout line's digitiser.
    if (const Value* adc = channels->as_dict().find(Value("ADC")); adc && adc->is_text()) {
      // "lo" is added only for a readout-only element; one with a waveform channel already set it
      // from the same tree entry.
      if (!entry.contains(Value("lo"))) entry.set(Value("lo"), given(kLoKey, Value(0.0)));
      entry.set(Value("acquisition"),
                base::dict({{"channel", adc->as_text()},
                            {"samples", acquisition_memory(chip, adc->as_text())},
                            {"rate", given(kDigitiserRateKey, Value(kDefaultDigitiserRate))},
                            {"most_rate", most_digitiser_rate(chip, adc->as_text())},
                            {"latency", line_latency(chip, key.as_text())},
                            {"trigger_delay", given(kTriggerDelayKey, Value(kDefaultTriggerDelay))},
                            {"trigger_clock", given(kTriggerClockKey, Value(kDefaultTriggerClock))}}));
    }
    // Elements with neither a waveform channel nor a text "ADC" are left out of the result.
    if (!entry.empty()) out.set(key, Value(std::move(entry)));
  }
  return Value(std::move(out));
}

}  // namespace platform::razud
