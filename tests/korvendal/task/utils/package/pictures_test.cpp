#include "korvendal/task/utils/package/pictures.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <sstream>

#include "base/errors.hpp"
#include "base/output.hpp"

namespace ku = korvendal::utils;

namespace {

std::string printed(void (*fn)()) {
  auto stream = std::make_shared<std::ostringstream>();
  auto saved = base::swap_out(stream);
  fn();
  base::swap_out(saved);
  return stream->str();
}

}  // namespace

TEST(Base64, SkipsCharactersOutsideTheAlphabet) {
  struct Case {
    const char* in;
    std::string out;
  } cases[] = {
      {"aGVsbG8=", "hello"},
      {"\n    aGVs\n    bG8=\n    ", "hello"},
      {"aG!V*sb G8", "hello"},
      {"", ""},
      {"/+8=", "\xff\xef"},
  };
  for (const Case& c : cases) EXPECT_EQ(ku::base64_decode(c.in), c.out) << c.in;
  EXPECT_THROW(ku::base64_decode("aGVsbG8xA"), base::ValueError);  // one sextet too many
}

TEST(Xz, CorruptDataIsAnError) {
  // "/Td6WFoAAA" is the start of an .xz header; the rest is missing.
  EXPECT_THROW(ku::xz_decompress(ku::base64_decode("/Td6WFoAAATm1rRG")), base::Error);
  EXPECT_THROW(ku::xz_decompress("not xz at all"), base::Error);
}

TEST(Pictures, PrintTheSameTextEveryTime) {
  for (auto fn : {&ku::splash, &ku::Peppa}) {
    const std::string first = printed(fn);
    EXPECT_EQ(printed(fn), first);
    // The picture's own last line break, then the one that print adds.
    EXPECT_TRUE(first.ends_with("\n\n")) << first;
    EXPECT_GT(first.size(), 150u);
  }
  EXPECT_NE(printed(&ku::splash).find("Q0"), std::string::npos);
  EXPECT_NE(printed(&ku::Peppa).find("oink"), std::string::npos);
}
