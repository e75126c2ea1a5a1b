/*
 * Checks flux-bias values for the circuit builders. A table indexed by the Bias enumerator gives
 * each bias kind its key suffix and its wording. A value that fails the check becomes a refusal
 * message that names the reader and the full key. bias_setting turns that message into a
 * ValueError or a TypeError.
 */
#include "korvendal/task/utils/circuits/bias_settings.hpp"

#include <cmath>

#include "base/errors.hpp"
#include "platform/razud/instrument_settings.hpp"
#include "platform/razud/setting_refusal.hpp"

namespace korvendal::circuits {

namespace {

struct Row {
  std::string_view suffix;
  const char* meaning;  // after "the flux bias that <element> "
};

// The rows must stay in the order of the Bias enumerators (Idle, Iso, Read, Rest), because row_of
// indexes this table by the enumerator's integer value.
const Row kRows[] = {
    {".biaslst.idle_bias", "holds through an experiment"},
    {".biaslst.iso_bias", "holds while an experiment leaves it out"},
    {".biaslst.read_bias", "holds during a readout"},
    {".biaslst.rest_bias", "holds after the readout"},
};

const Row& row_of(Bias bias) { return kRows[static_cast<int>(bias)]; }

}  // namespace

std::string_view bias_suffix(Bias bias) { return row_of(bias).suffix; }

bool is_bias(const base::Value& v) {
  // An int passes at once and a real passes only when it is finite. Every other kind is left to
  // setting_number and passes when that yields a value.
  if (v.is_int()) return true;  // the usual case
  if (v.is_real()) return std::isfinite(v.as_real());
  return platform::razud::setting_number(v).has_value();
}

std::optional<std::string> bias_refusal(const base::Value& v, std::string_view who, std::string_view element,
                                        Bias bias) {
  if (is_bias(v)) return std::nullopt;
  const Row& row = row_of(bias);
  std::string key(element);
  key.append(row.suffix);
  // The message is built from the reader, the key (element plus suffix), the expected kind, the
  // row's wording and the value that was refused.
  return platform::razud::setting_refusal(who, key, "a finite number",
                                          "the flux bias that " + std::string(element) + " " + row.meaning, v);
}

const base::Value& bias_setting(const base::Value& v, std::string_view who, std::string_view element, Bias bias) {
  auto refusal = bias_refusal(v, who, element, bias);
  // This returns a reference to the caller's own argument, so the result lives only as long as `v`
  // does.
  if (!refusal) return v;
  // (A number that is not finite is a ValueError; anything else, a bool
  // included, a TypeError.)
  if (v.is_number()) throw base::ValueError(std::move(*refusal));
  throw base::TypeError(std::move(*refusal));
}

}  // namespace korvendal::circuits
