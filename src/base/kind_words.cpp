#include "base/kind_words.hpp"

#include <string_view>

#include "base/value.hpp"

namespace base {

namespace {

// The words of a kind that has a Python type name of its own.
struct Words {
  std::string_view type, words;
};
constexpr Words kWords[] = {
    {"NoneType", "None"},       {"bool", "a boolean"},       {"int", "an integer"},
    {"float", "a real number"}, {"complex", "a complex number"}, {"str", "a text"},
    {"list", "a list"},         {"tuple", "a tuple"},        {"dict", "a mapping"},
    {"set", "a set"},           {"frozenset", "a frozen set"}, {"ndarray", "an array"},
    {"bytes", "a byte string"}, {"ellipsis", "the ellipsis (...)"},
};

std::string words_of(std::string_view type) {
  for (const Words& w : kWords) {
    if (w.type == type) return std::string(w.words);
  }
  return "an object of type " + std::string(type);
}

}  // namespace

// A handle that stands for a value of one of the kinds (a server's list kept
// as its text, say) names that kind's type, and is worded as that kind.
std::string kind_in_words(const Value& v) { return words_of(v.type_name()); }

}  // namespace base
