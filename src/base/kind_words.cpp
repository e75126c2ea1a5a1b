#include "base/kind_words.hpp"

#include "base/value.hpp"

namespace base {

std::string kind_in_words(const Value& v) {
  switch (v.kind()) {
    case Kind::None: return "None";
    case Kind::Bool: return "a boolean";
    case Kind::Int:
    case Kind::BigInt: return "an integer";
    case Kind::Real: return "a real number";
    case Kind::Complex: return "a complex number";
    case Kind::Text: return "a text";
    case Kind::List: return "a list";
    case Kind::Tuple: return "a tuple";
    case Kind::Dict: return "a mapping";
    case Kind::Set: return v.type_name() == "frozenset" ? "a frozen set" : "a set";
    case Kind::Array: return "an array";
    case Kind::Bytes: return "a byte string";
    case Kind::Ellipsis: return "the ellipsis (...)";
    case Kind::Handle: {
      const std::string type = v.type_name();
      return type == "NoneType" ? "None" : "an object of type " + type;
    }
  }
  return "a value";
}

}  // namespace base
