/*
 * Turns a registry export into the restore list. restore_list_from walks the export's top-level
 * mapping in its order and keeps only the entries is_element accepts. For each kept entry it emits
 * a zero write for the "DDS" and "Z" names in its "waveform" mapping. A kept entry or "waveform"
 * member that is not a mapping throws through entry_not_mapping or inline, so the list is
 * abandoned. init_hardware_state feeds it the export of a freshly made Registry.
 */
#include "korvendal/task/utils/system_state/system_state.hpp"

#include "base/errors.hpp"
#include "base/kind_words.hpp"
#include "base/text.hpp"
#include "korvendal/task/razud/lib/registry.hpp"

namespace korvendal::system_state {

namespace {

constexpr const char* kPrefix = "cannot build the restore list: ";

// An element is a non-empty text starting with 'Q', 'C' or 'M'; non-text keys and empty names are
// skipped.
bool is_element(const base::Value& name) {
  if (!name.is_text() || name.as_text().empty()) return false;
  const char first = name.as_text().front();
  return first == 'Q' || first == 'C' || first == 'M';
}

[[noreturn]] void entry_not_mapping(const std::string& name, const base::Value& value) {
  std::string message = kPrefix + std::string("registry entry ") + base::repr_text(name) +
                        " holds " + base::kind_in_words(value) + ", not a mapping of element settings";
  // For a name such as "Q1.waveform", the message adds that the key is kept whole rather than
  // nested under "Q1".
  if (name.find('.') != std::string::npos) {
    message += " (the parameter file keeps a dotted key such as " + base::repr_text(name) +
               " whole, as one entry, instead of nesting it under " +
               base::repr_text(name.substr(0, name.find('.'))) + ")";
  }
  throw base::TypeError(message);
}

}  // namespace

RestoreList restore_list_from(const base::Value& exported) {
  if (!exported.is_dict()) {
    throw base::TypeError(kPrefix + std::string("the registry export is ") + base::kind_in_words(exported) +
                          ", not a mapping");
  }
  RestoreList out;
  for (const auto& [name, value] : exported.as_dict()) {
    if (!is_element(name)) continue;
    const std::string& element = name.as_text();
    if (!value.is_dict()) entry_not_mapping(element, value);
    const base::Value* waveforms = value.as_dict().find(base::Value("waveform"));
    if (!waveforms) continue;
    if (!waveforms->is_dict()) {
      throw base::TypeError(kPrefix + std::string("member 'waveform' of registry entry ") +
                            base::repr_text(element) + " holds " + base::kind_in_words(*waveforms) +
                            ", not a mapping of waveform settings");
    }
    // Only the waveform names are inspected; their settings are ignored. For an entry "Q3" with
    // names "DDS", "Z" and "RF", the writes are "Q3.waveform.DDS" and "Q3.waveform.Z".
    for (const auto& [wave, setting] : waveforms->as_dict()) {
      (void)setting;
      if (!wave.is_text()) continue;
      const std::string& w = wave.as_text();
      if (w == "DDS" || w == "Z") out.emplace_back(element + ".waveform." + w, base::Value("zero()"));
    }
  }
  return out;
}

RestoreList init_hardware_state(std::int64_t shots) {
  (void)shots;
  // A new Registry is made on every call, so each list reflects the registry's content at the time
  // of the call.
  registry::Registry reg;
  return restore_list_from(*reg.export_view());
}

}  // namespace korvendal::system_state
