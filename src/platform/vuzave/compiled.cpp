/*
 * Readable forms of what a compile produced, and lookups into it. `measure` and `end_time` scan
 * their vectors from the front and return the first match, or nullptr when there is none. `print`
 * fills one string section by section: the arch, each channel target with the addresses its route
 * names and its played terms, the waveforms by address, the captures, and the end times. `put`
 * appends several pieces to that string in one call.
 */
#include "platform/vuzave/compiled.hpp"

#include "base/text.hpp"

namespace platform::vuzave {

std::string Capture::repr() const {
  std::string out = "Capture(qubit=" + base::repr_text(qubit) + ", cbit=" + base::repr(cbit) +
                    ", time=" + base::repr_real(time) + ", signal=" + base::repr(signal) +
                    ", params=" + base::repr(base::Value(params));
  // The hardware is listed only once the compiler has set it, and is omitted otherwise.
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

namespace {

// Appends the pieces one after another (no temporaries of "text" + string).
template <class... T>
void put(std::string& out, const T&... pieces) {
  (out.append(pieces), ...);
}

void print_terms(std::string& out, const waveforms::Wave& w) {
  // A wave that is not a stack prints as one line; a stack prints one line per term, or a
  // placeholder when it holds none.
  if (!w->is_stack()) {
    put(out, "    ", w.repr(), "\n");
    return;
  }
  if (w->size() == 0) put(out, "    (nothing played)\n");
  for (const auto& e : w->wlist()) put(out, "    ", e.wave().repr(), "\n");
}

}  // namespace

std::string VUzavEode::print() const {
  std::string out;
  put(out, "arch: ", arch.empty() ? std::string("(none)") : arch, "\n", "channels:\n");
  for (std::size_t k = 0; k < channels.size(); ++k) {
    const auto& [target, wave] = channels[k];
    put(out, "  ", base::repr(target));
    // A channel with no route entry, or with an empty route, prints without an arrow.
    if (k < routes.size() && !routes[k].empty()) {
      put(out, " ->");
      // Route entries are positions into `waveforms`; `at` throws std::out_of_range for a position
      // past its end.
      for (std::size_t at : routes[k]) put(out, " ", waveforms.entries().at(at).first.str());
    }
    put(out, ":\n");
    print_terms(out, wave);
  }
  put(out, "waveforms:\n");
  for (const auto& [address, value] : waveforms) {
    put(out, "  ", base::str(address), ": ");
    const auto w = value.as<waveforms::Waveform>();
    // A stack shows only its term count here; any other value, such as an expression text put in
    // by a hook, prints as its repr.
    if (w && w->is_stack()) {
      put(out, std::to_string(w->size()), w->size() == 1 ? " term" : " terms");
    } else {
      put(out, base::repr(value));
    }
    put(out, "\n");
  }
  put(out, "captures:\n");
  for (const auto& c : measures) {
    put(out, "  ", base::repr(c.cbit), ": ", base::repr_text(c.qubit), " at ", base::repr_real(c.time));
    if (c.hardware) put(out, ", hardware ", base::str(c.hardware->IQ.name));
    put(out, ", signal ", base::repr(c.signal));
    // The weight is shown only when the parameters hold it and it is not None.
    if (const base::Value* weight = c.params.find(base::Value("weight")); weight && !weight->is_none())
      put(out, ", weight ", base::repr(*weight));
    put(out, "\n");
  }
  put(out, "end times:\n");
  for (const auto& [name, t] : time) put(out, "  ", name, ": ", base::repr_real(t), "\n");
  return out;
}

}  // namespace platform::vuzave
