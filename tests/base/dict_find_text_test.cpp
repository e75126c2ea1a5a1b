/*
 * Checks that Dict::find_text matches only text keys. It runs on 3 and 40 entries, one dict of
 * each size. The pointer it returns is the same one find gives, and it can be written through.
 */
#include <gtest/gtest.h>

#include <string>

#include "base/value.hpp"

using base::Value;

TEST(DictFindText, FindsTextKeysOnlyInSmallAndIndexedDicts) {
  for (int n : {3, 40}) {
    base::Dict d;
    for (int i = 0; i < n; ++i) d.set(Value(std::to_string(i)), Value(i));
    d.set(Value(1000), Value("int key"));
    for (int i = 0; i < n; ++i) {
      const Value* v = d.find_text(std::to_string(i));
      ASSERT_NE(v, nullptr) << n << " " << i;
      EXPECT_EQ(*v, Value(i));
      EXPECT_EQ(v, d.find(Value(std::to_string(i))));
    }
    // The int key 1000 must not match the text "1000", so lookups by text do not convert keys.
    EXPECT_EQ(d.find_text("1000"), nullptr) << "the int key 1000 is not the text '1000'";
    EXPECT_EQ(d.find_text("x"), nullptr);
    *d.find_text("0") = Value("changed");
    EXPECT_EQ(d.at(Value("0")), Value("changed"));
  }
}
