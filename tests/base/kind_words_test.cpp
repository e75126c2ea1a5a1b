// What messages call a value that is not what they wanted.
#include "base/kind_words.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <utility>

#include "base/literal.hpp"
#include "base/value.hpp"

namespace {

struct Waveform : base::Object {
  std::string type_name() const override { return "Waveform"; }
  std::string repr() const override { return "Waveform()"; }
};

// A handle standing for a list (as a server keeps one as its text).
struct KeptList : base::Object {
  std::string type_name() const override { return "list"; }
};

TEST(KindWords, EveryKindInPlainWordsWithItsArticle) {
  const std::pair<const char*, const char*> cases[] = {
      {"None", "None"},
      {"True", "a boolean"},
      {"5", "an integer"},
      {"1000000000000000000000000000000", "an integer"},
      {"0.5", "a real number"},
      {"1j", "a complex number"},
      {"'x'", "a text"},
      {"[1]", "a list"},
      {"(1,)", "a tuple"},
      {"{}", "a mapping"},
      {"{1}", "a set"},
      {"b'x'", "a byte string"},
      {"...", "the ellipsis (...)"},
  };
  for (const auto& [literal, words] : cases)
    EXPECT_EQ(base::kind_in_words(base::literal_eval(literal)), words) << literal;
  EXPECT_EQ(base::kind_in_words(base::Value(std::make_shared<Waveform>())), "an object of type Waveform");
  EXPECT_EQ(base::kind_in_words(base::Value(std::make_shared<KeptList>())), "a list");
}

}  // namespace
