/*
 * Builds the simulator's ChipModel from the chip tree and the task-start settings tree. The chip
 * tree gives each instrument's memories, which channels are flux, IQ or drive, each qubit's truth
 * and wiring, and each readout line. The settings tree gives the LO, the sample rates and the
 * trigger values. Qubits are built before lines because each line collects the qubits whose probe
 * names it. A bad setting does not throw here: the fallback is used, and the first fault is kept
 * as text.
 */
#include "platform/razud/sim/chip_model.hpp"

#include "base/text.hpp"
#include "platform/razud/instrument_settings.hpp"
#include "platform/razud/tree.hpp"
#include "platform/razud/waveform_memory.hpp"

namespace platform::razud::sim {

namespace {

// Returns nothing when the key is missing or holds something other than text.
std::optional<std::string> text_at(const base::Dict& tree, const std::string& key) {
  const base::Value* v = tree::find(tree, key);
  if (v == nullptr || !v->is_text()) return std::nullopt;
  return v->as_text();
}

// Uses the fallback when the key is missing or its value is not number-like.
double number_at(const base::Dict& tree, const std::string& key, double fallback) {
  const base::Value* v = tree::find(tree, key);
  return v != nullptr && v->is_real_like() ? v->to_real() : fallback;
}

// An instrument setting of the task-start tree (`fallback` when it is not
// there); a value outside its kind or range leaves `fault` saying so, the
// first one found.
double setting_at(const base::Dict& settings, const std::string& key, double fallback, bool rate,
                  std::string& fault, double most_rate = kMostRate) {
  const base::Value* v = tree::find(settings, key);
  // A missing setting takes its default and records no fault.
  if (v == nullptr) return fallback;
  const std::optional<double> x = setting_number(*v);
  // A rate must pass rate_in_range and not exceed most_rate. A frequency must be at least 0, so an
  // LO of -1 falls back to 0.0 and leaves a fault.
  if (x && (rate ? rate_in_range(*x) && *x <= most_rate : *x >= 0)) return *x;
  // Only the first fault is kept. A qubit is read LO first, so a bad LO is reported even when its
  // SR is also bad.
  if (fault.empty()) {
    fault = "instrument setting " + key + " must be " +
            (rate ? "a rate above 0 and at most " + base::repr_real(most_rate) + " samples per second"
                  : std::string("a frequency of at least 0 Hz")) +
            ", got " + v->repr();
  }
  return fallback;
}

}  // namespace

const LineModel* ChipModel::line_of_ad(const std::string& ad) const {
  // Scans every line and returns the first match in name order.
  for (const auto& [name, line] : lines) {
    if (line.adc && *line.adc == ad) return &line;
  }
  return nullptr;
}

bool ChipModel::has_channel(const std::string& channel) const { return channels.has(channel); }

std::int64_t ChipModel::memory_of(const std::string& channel) const {
  // The instrument is the channel's text before its first dot, so "AWG1.CH1" maps to "AWG1". Text
  // with no dot is used whole, and an unlisted instrument gets the default memory.
  const auto it = waveform_memory.find(channel.substr(0, channel.find('.')));
  return it != waveform_memory.end() ? it->second : kDefaultWaveformMemory;
}

std::int64_t ChipModel::acquisition_memory_of(const std::string& channel) const {
  const auto it = acquisition_memory.find(channel.substr(0, channel.find('.')));
  return it != acquisition_memory.end() ? it->second : kDefaultAcquisitionMemory;
}

ChipModel chip_model(const base::Value& chip_value, const base::Value& settings_value) {
  ChipModel chip;
  // A static empty dict lets non-dict inputs behave as empty trees while the references stay
  // valid.
  static const base::Dict kEmpty;
  const base::Dict& t = chip_value.is_dict() ? chip_value.as_dict() : kEmpty;
  const base::Dict& s = settings_value.is_dict() ? settings_value.as_dict() : kEmpty;
  chip.channels = InstrumentChannels(t);
  if (const base::Value* dev = t.find(base::Value("dev")); dev != nullptr && dev->is_dict()) {
    for (const auto& [name, entry] : dev->as_dict()) {
      if (!name.is_text()) continue;
      chip.waveform_memory[name.as_text()] = waveform_memory(t, name.as_text());
      chip.acquisition_memory[name.as_text()] = acquisition_memory(t, name.as_text());
    }
  }
  // Any element with a "channel" dict counts here, not only qubits: "Z" channels go to flux, and
  // "I" or "Q" channels go to iq.
  for (const auto& [key, value] : t) {
    if (!key.is_text() || !value.is_dict()) continue;
    const base::Value* channels = value.as_dict().find(base::Value("channel"));
    if (channels == nullptr || !channels->is_dict()) continue;
    for (const auto& [kind, ch] : channels->as_dict()) {
      if (!ch.is_text()) continue;
      if (kind == base::Value("Z")) chip.flux.insert(ch.as_text());
      if (kind == base::Value("I") || kind == base::Value("Q")) chip.iq.insert(ch.as_text());
    }
  }
  const Chip truth = chip_from_tree(chip_value);
  for (const auto& [name, q] : truth.qubits) {
    QubitModel m;
    m.truth = q;
    // Defaults to 250 MHz below f01, so an f01 of 5e9 gives 4.75e9.
    m.f12 = number_at(t, name + ".qubit.f12", q.f01 - 2.5e8);
    m.frame = q.f01_at(q.idle_bias);
    m.ch_i = text_at(t, name + ".channel.I");
    m.ch_q = text_at(t, name + ".channel.Q");
    m.ch_dds = text_at(t, name + ".channel.DDS");
    m.ch_z = text_at(t, name + ".channel.Z");
    // Only a qubit's I, Q and DDS channels count as drive; its Z channel does not.
    for (const auto& ch : {m.ch_i, m.ch_q, m.ch_dds})
      if (ch) chip.drive.insert(*ch);
    m.lo = setting_at(s, name + "." + kLoKey, 0.0, false, m.fault);
    m.sr = setting_at(s, name + "." + kSampleRateKey, kDefaultSampleRate, true, m.fault);
    // A qubit with no probe gets an empty line name.
    m.line = text_at(t, name + ".probe").value_or("");
    chip.qubits.emplace(name, std::move(m));
  }
  // This second pass makes a readout line of every dict element with a text "channel.ADC".
  for (const auto& [key, value] : t) {
    if (!key.is_text() || !value.is_dict()) continue;
    const std::string& name = key.as_text();
    const auto adc = text_at(t, name + ".channel.ADC");
    if (!adc) continue;
    LineModel line;
    line.name = name;
    line.adc = adc;
    line.ch_i = text_at(t, name + ".channel.I");
    line.ch_q = text_at(t, name + ".channel.Q");
    line.ch_dds = text_at(t, name + ".channel.DDS");
    line.lo = setting_at(s, name + "." + kLoKey, 0.0, false, line.fault);
    // The digitiser's highest rate is read first because it is the upper bound used to check
    // adcsr.
    line.most_rate = most_digitiser_rate(t, *adc);
    line.adcsr = setting_at(s, name + "." + kDigitiserRateKey, kDefaultDigitiserRate, true, line.fault, line.most_rate);
    line.latency = line_latency(t, name);
    const base::Value* delay = tree::find(s, name + "." + kTriggerDelayKey);
    const base::Value* clock = tree::find(s, name + "." + kTriggerClockKey);
    // The trigger values are kept as given, unchecked here; the readout checks them later.
    line.trigger_delay = delay ? *delay : base::Value(kDefaultTriggerDelay);
    line.trigger_clock = clock ? *clock : base::Value(kDefaultTriggerClock);
    // chip.qubits is an ordered map, so line.qubits comes out in name order.
    for (const auto& [qname, q] : chip.qubits) {
      if (q.line == name) line.qubits.push_back(qname);
    }
    chip.lines.emplace(name, std::move(line));
  }
  return chip;
}

}  // namespace platform::razud::sim
