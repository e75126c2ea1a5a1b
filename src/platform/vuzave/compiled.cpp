#include "platform/vuzave/compiled.hpp"

#include "base/text.hpp"

namespace platform::vuzave {

std::string Capture::repr() const {
  std::string out = "Capture(qubit=" + base::repr_text(qubit) + ", cbit=" + base::repr(cbit) +
                    ", time=" + base::repr_real(time) + ", signal=" + base::repr(signal) +
                    ", params=" + base::repr(base::Value(params));
  if (hardware) out += ", hardware=" + hardware->repr();
  out += ", shift=" + base::repr_real(shift) + ")";
  return out;
}

const Capture* VUzavEode::measure(const base::Value& cbit) const {
  for (const auto& c : measures)
    if (c.cbit == cbit) return &c;
  return nullptr;
}

const double* VUzavEode::end_time(std::string_view element) const {
  for (const auto& [name, t] : time)
    if (name == element) return &t;
  return nullptr;
}

std::string VUzavEode::print() const {
  std::string out;
  out += "arch: " + (arch.empty() ? std::string("-") : arch) + "\n";
  out += "channels:\n";
  for (const auto& [target, wave] : channels) out += "  " + base::repr(target) + ": " + wave.repr() + "\n";
  out += "waveforms:\n";
  for (const auto& [address, wave] : waveforms) out += "  " + base::str(address) + ": " + base::repr(wave) + "\n";
  out += "measures:\n";
  for (const auto& c : measures) out += "  " + base::repr(c.cbit) + ": " + c.repr() + "\n";
  out += "time:\n";
  for (const auto& [name, t] : time) out += "  " + name + ": " + base::repr_real(t) + "\n";
  return out;
}

}  // namespace platform::vuzave
