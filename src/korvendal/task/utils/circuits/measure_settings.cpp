/*
 * Checks the time settings that builders read from the chip's "measure" settings. `measure_time`
 * is the entry point: `measure_time_of` decides whether a value is a usable time, and on refusal
 * `measure_time_why` joins the key's meaning from `kTimes` with the shared clock sentence,
 * `measure_time_refusal` formats the message through the platform's refusal helper, and the kind
 * of value picks the error type. The value that passes is returned as the caller's own object,
 * unconverted.
 */
#include "korvendal/task/utils/circuits/measure_settings.hpp"

#include <string>

#include "base/errors.hpp"
#include "base/text.hpp"
#include "platform/razud/instrument_settings.hpp"
#include "platform/razud/setting_refusal.hpp"

namespace korvendal::circuits {

namespace {

struct Meaning {
  std::string_view key;
  const char* meaning;
};

// Looked up by exact key; a key not listed here still gets the generic meaning "a time" in
// refusals.
const Meaning kTimes[] = {
    {"measure.delaybeforerun", "the wait after the bias set-up, before the experiment's pulses"},
    {"measure.delaybeforeread", "the wait after the experiment's pulses, before the readout"},
    {"measure.delayafterread", "the wait after the readout, before the rest biases"},
    {"measure.edge", "the rising edge of every bias statement"},
    {"measure.space", "the readout's spacing, a part of the read window (each amplifier waits half of it)"},
    {"measure.duration", "a part of the read window"},
    {"measure.buffer", "a part of the read window"},
    {"measure.ring_up_time", "a part of the read window"},
    {"measure.rsing_edge_time", "a part of the read window"},
};

constexpr const char* kClock =
    "a circuit's set-up waits share the 223 s that the instruments' clock of femtoseconds keeps beyond the 9000 s of "
    "a point's pulses, waits and readouts";

}  // namespace

const char* measure_time_meaning(std::string_view key) {
  for (const Meaning& m : kTimes)
    if (m.key == key) return m.meaning;
  return nullptr;
}

std::optional<double> measure_time_of(const base::Value& v) {
  const auto x = platform::razud::setting_number(v);
  // The range is inclusive at both ends: 0 and 50.0 pass, while -1e-9 and 50.1 do not.
  return x && *x >= 0 && *x <= kMostMeasureTime ? x : std::nullopt;
}

std::string measure_time_refusal(std::string_view who, std::string_view key, const base::Value& v, double most,
                                 std::string_view why) {
  return platform::razud::setting_refusal(who, key, "a time from 0 to " + base::repr_real(most) + " seconds", why, v);
}

std::string measure_time_why(std::string_view key) {
  const char* meaning = measure_time_meaning(key);
  // For "measure.edge" this gives "the rising edge of every bias statement; a circuit's set-up
  // waits share the 223 s ...".
  return std::string(meaning ? meaning : "a time") + "; " + kClock;
}

const base::Value& measure_time(const base::Value& v, std::string_view builder, std::string_view key) {
  // Returns `v` itself, not the parsed double, so an int setting stays an int; the reference lives
  // as long as the caller's value.
  if (measure_time_of(v)) return v;
  const std::string text = measure_time_refusal(builder, key, v, kMostMeasureTime, measure_time_why(key));
  // (A number out of the range is a ValueError; anything else, a bool
  // included, a TypeError.)
  if (v.is_number()) throw base::ValueError(text);
  throw base::TypeError(text);
}

}  // namespace korvendal::circuits
