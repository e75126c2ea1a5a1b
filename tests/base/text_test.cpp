// Text forms beyond the Python table: appending, handles that print values
// themselves, and big trees.
#include <gtest/gtest.h>

#include "base/literal.hpp"
#include "base/text.hpp"
#include "base/value.hpp"

using base::Value;

namespace {

// A handle whose text form prints a container itself, as a waveform or a
// callable that shows its arguments does.
struct Shows : base::Object {
  std::string type_name() const override { return "Shows"; }
  std::string repr() const override {
    return std::string("Shows(").append(base::repr(base::dict({{"a", base::list({1, 2})}}))).append(")");
  }
};

}  // namespace

TEST(TextForms, ReprToAppends) {
  std::string out = "tid: ";
  base::repr_to(out, base::dict({{"tid", 7}}));
  base::repr_real_to(out, 1e-05);
  base::repr_text_to(out, "it's");
  EXPECT_EQ(out, "tid: {'tid': 7}1e-05\"it's\"");
}

TEST(TextForms, HandlesMayPrintValuesWhileBeingPrinted) {
  const Value v = base::dict({{"w", Value(std::make_shared<Shows>())}, {"n", base::list({3})}});
  EXPECT_EQ(base::repr(v), "{'w': Shows({'a': [1, 2]}), 'n': [3]}");
  EXPECT_EQ(base::repr(base::list({v, v})),
            "[{'w': Shows({'a': [1, 2]}), 'n': [3]}, {'w': Shows({'a': [1, 2]}), 'n': [3]}]");
}

TEST(TextForms, BigTreesPrintAndReadBack) {
  base::Dict d;
  for (int i = 0; i < 5000; ++i) {
    d.set(std::string("Q").append(std::to_string(i)),
          base::dict({{"f", 4.5e9 + i * 0.1},
                      {"ch", std::string("AWG.CH").append(std::to_string(i % 7))},
                      {"pos", base::tuple({i, -i})}}));
  }
  const Value v(std::move(d));
  const std::string text = base::repr(v);
  EXPECT_EQ(base::literal_eval(text), v);
  std::string again;
  base::repr_to(again, v);
  EXPECT_EQ(again, text);
}
