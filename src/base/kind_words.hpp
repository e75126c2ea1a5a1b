// What kind of value a value is, in plain words, for messages read by
// people: "'Q0.f' holds an integer, not a mapping" rather than Python's type
// name ("int").
#pragma once

#include <string>

namespace base {

class Value;

// The kind with its article ("an integer", "a real number", "a text", "a
// list", "None", "an object of type Waveform").
std::string kind_in_words(const Value& v);

}  // namespace base
