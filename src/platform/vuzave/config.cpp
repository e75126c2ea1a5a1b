/*
 * Renders the channel, readout and gate records as constructor-like text, and gives
 * `CompileConfig` its default `_findAWGChannel`, which turns a base error from `_getAWGChannel`
 * into a null record.
 */
#include "platform/vuzave/config.hpp"

#include "base/errors.hpp"
#include "base/text.hpp"

namespace platform::vuzave {

std::string AWGChannel::repr() const {
  return "AWGChannel(" + base::repr_text(name) + ", " + std::to_string(sampleRate) + ")";
}

std::string MultAWGChannel::repr() const {
  std::string out = "MultAWGChannel(lo_freq=" + base::repr(lo_freq);
  // `I` and `Q` are printed only when present, so an unconfigured side leaves no trace in the
  // text.
  if (I) out += ", I=" + I->repr();
  if (Q) out += ", Q=" + Q->repr();
  return out + ")";
}

std::string repr(const AWGChannelInfo& info) {
  // `std::visit` calls the `repr` of whichever alternative the variant holds, `AWGChannel` or
  // `MultAWGChannel`.
  return std::visit([](const auto& ch) { return ch.repr(); }, info);
}

base::Value ADChannel::command_address(std::string_view key, const base::Value& fallback) const {
  // A linear scan in list order: the first pair with a matching key wins, so a later pair with the
  // same key is never returned.
  for (const auto& [k, v] : commandAddresses)
    if (k == key) return v;
  return fallback;
}

std::string ADChannel::repr() const {
  std::string out = "ADChannel(" + base::repr(name) + ", " + base::repr(sampleRate) + ", " +
                    base::repr_text(trigger) + ", " + base::repr(triggerDelay) + ", " +
                    base::repr(triggerClockCycle) + ", [";
  for (std::size_t i = 0; i < commandAddresses.size(); ++i) {
    if (i) out += ", ";
    out += '(';
    base::repr_text_to(out, commandAddresses[i].first);
    out += ", ";
    base::repr_to(out, commandAddresses[i].second);
    out += ')';
  }
  return out + "])";
}

std::string MultADChannel::repr() const {
  return "MultADChannel(IQ=" + IQ.repr() + ", LO=" + base::repr(LO) + ", DA=" + vuzave::repr(DA) +
         ", lo_freq=" + base::repr(lo_freq) + ")";
}

std::string GateConfig::repr() const {
  return "GateConfig(name=" + base::repr_text(name) + ", qubits=" + base::repr(qubits) +
         ", type=" + base::repr(type) + ", params=" + base::repr(params) + ")";
}

const std::shared_ptr<const AWGChannelInfo>& CompileConfig::_findAWGChannel(std::string_view name,
                                                                            std::span<const std::string> qubits) {
  // The null record is a function-local static so that the returned reference stays valid after
  // the call; a reference to a local would dangle.
  static const std::shared_ptr<const AWGChannelInfo> kNone;
  try {
    return _getAWGChannel(name, qubits);
  } catch (const base::Error&) {
    return kNone;
  }
}

}  // namespace platform::vuzave
