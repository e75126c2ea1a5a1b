/*
 * Tests how declared parameter types become JSON Schema, how argument JSON is checked against
 * them, and how it is turned into the base::Value a tool receives. Schemas are compared as dumped
 * text, so key order counts, and the ordered_json alias keeps insertion order. check_type returns
 * an empty string when it accepts and otherwise the problem text. The last test parses with
 * read_json, which keeps integers wider than 64 bits, and runs check_type (with and without its
 * third argument) before convert_argument.
 */
#include <gtest/gtest.h>

#include <string>

#include "base/errors.hpp"
#include "base/int_text.hpp"
#include "platform/mcp/json_reader.hpp"
#include "platform/mcp/schema.hpp"
#include "support/expect.hpp"

using namespace platform::mcp;
using ojson = nlohmann::ordered_json;

// Any maps to the empty schema, which accepts every JSON value; List and Dict give only the
// container type, with no item schema.
TEST(Schema, DeclaredTypesMapToJsonSchema) {
  const std::pair<Type, const char*> cases[] = {
      {Type::Any, R"({})"},
      {Type::Text, R"({"type":"string"})"},
      {Type::Integer, R"({"type":"integer"})"},
      {Type::Real, R"({"type":"number"})"},
      {Type::Bool, R"({"type":"boolean"})"},
      {Type::ListText, R"({"type":"array","items":{"type":"string"}})"},
      {Type::ListReal, R"({"type":"array","items":{"type":"number"}})"},
      {Type::ListInt, R"({"type":"array","items":{"type":"integer"}})"},
      {Type::List, R"({"type":"array"})"},
      {Type::Dict, R"({"type":"object"})"},
  };
  // Comparing dump() text means an equivalent schema with keys in another order still fails.
  for (const auto& [t, expected] : cases) EXPECT_EQ(type_schema(t).dump(), expected);
}

TEST(Schema, InputSchemaCarriesDefaultsNoneAndRequired) {
  ToolDoc doc;
  // A description can come from the ToolDoc, keyed by parameter name as for width, or from the
  // Param's own fourth field as for stage.
  doc.parameters["width"] = "Pulse width in seconds.";
  // Only a parameter without a default lands in "required", here just qubits. A null default on a
  // typed parameter widens the schema to anyOf with null, while Any with a null default gets only
  // the "default" key.
  const std::vector<Param> params = {
      {"qubits", Type::ListText},
      {"width", Type::Real, base::Value(3e-08)},
      {"delay", Type::ListReal, base::list({0, 0.0001})},
      {"qubits_read", Type::ListText, base::Value()},
      {"anything", Type::Any, base::Value()},
      {"stage", Type::Integer, base::Value(1), "Stage number."},
  };
  // Properties keep declaration order, and within each, "description" comes before "default".
  EXPECT_EQ(input_schema(params, &doc).dump(),
            R"({"type":"object","properties":{)"
            R"("qubits":{"type":"array","items":{"type":"string"}},)"
            R"("width":{"type":"number","description":"Pulse width in seconds.","default":3e-08},)"
            R"("delay":{"type":"array","items":{"type":"number"},"default":[0,0.0001]},)"
            R"("qubits_read":{"anyOf":[{"type":"array","items":{"type":"string"}},{"type":"null"}],"default":null},)"
            R"("anything":{"default":null},)"
            R"("stage":{"type":"integer","description":"Stage number.","default":1}},)"
            R"("required":["qubits"],"additionalProperties":false})");
}

TEST(Schema, ToolWithoutParametersAcceptsNoProperties) {
  // With no parameters "properties" is left out rather than empty, and additionalProperties false
  // still refuses any argument.
  EXPECT_EQ(input_schema({}, nullptr).dump(), R"({"type":"object","additionalProperties":false})");
  // All parameters with defaults: no "required" list at all.
  EXPECT_EQ(input_schema({{"x", Type::Bool, base::Value(true)}}, nullptr).dump(),
            R"({"type":"object","properties":{"x":{"type":"boolean","default":true}},"additionalProperties":false})");
}

// Problem texts name the expected type and the JSON type found, or, for arrays, the index of the
// first bad item. Integer takes integral reals like 3.0 but not 1.5 or true; 9223372036854775808
// is one past the signed 64-bit maximum and fails, while -9223372036854775808 passes.
// 18446744073709551615 would fit unsigned, yet is still out of range.
TEST(Schema, CheckTypeFollowsJsonSchema) {
  struct Case {
    Type type;
    const char* json;
    const char* problem;  // empty: accepted
  } cases[] = {
      {Type::Text, R"("Q0")", ""},
      {Type::Text, "1", "must be a string, not integer"},
      {Type::Integer, "3", ""},
      {Type::Integer, "3.0", ""},
      {Type::Integer, "-9223372036854775808", ""},
      {Type::Integer, "1.5", "must be an integer, not number"},
      {Type::Integer, "true", "must be an integer, not boolean"},
      {Type::Integer, "9223372036854775808", "must be an integer within the 64-bit range"},
      {Type::Integer, "1e300", "must be an integer within the 64-bit range"},
      {Type::Real, "3", ""},
      {Type::Real, "2.5e-8", ""},
      {Type::Real, "false", "must be a number, not boolean"},
      {Type::Real, R"("1")", "must be a number, not string"},
      {Type::Real, "null", "must be a number, not null"},
      {Type::Bool, "true", ""},
      {Type::Bool, "1", "must be a boolean, not integer"},
      {Type::ListText, R"(["Q0","Q1"])", ""},
      {Type::ListText, "[]", ""},
      {Type::ListText, R"("Q0")", "must be an array of strings, not string"},
      {Type::ListText, R"(["Q0",1])", "must be an array of strings (item 1 is integer)"},
      {Type::ListReal, "[0, 1e-4]", ""},
      {Type::ListReal, "[0, true]", "must be an array of numbers (item 1 is boolean)"},
      {Type::ListInt, "[0, 1.0]", ""},
      {Type::ListInt, "[0, 1.5]", "must be an array of integers (item 1 is number)"},
      {Type::ListInt, "[18446744073709551615]", "must be an array of integers (item 0 is outside the 64-bit range)"},
      {Type::List, R"([1,"a",null])", ""},
      {Type::List, "{}", "must be an array, not object"},
      {Type::Dict, R"({"a":1})", ""},
      {Type::Dict, "[]", "must be an object, not array"},
      {Type::Any, "null", ""},
  };
  // Streaming the JSON text names the failing case.
  for (const auto& c : cases)
    EXPECT_EQ(check_type(c.type, ojson::parse(c.json)), c.problem) << c.json;
}

TEST(Schema, ConversionKeepsIntsAndRealsApart) {
  auto conv = [](Type t, const char* json) { return convert_argument(t, ojson::parse(json)); };
  // An integral real for an Integer parameter becomes an int Value.
  EXPECT_EQ(conv(Type::Integer, "3.0").repr(), "3");
  EXPECT_TRUE(conv(Type::Integer, "3.0").is_int());
  EXPECT_EQ(conv(Type::Real, "3").repr(), "3");
  // A Real parameter given 3 keeps an int Value; only 3.0 stays real.
  EXPECT_TRUE(conv(Type::Real, "3").is_int());
  EXPECT_EQ(conv(Type::Real, "3.0").repr(), "3.0");
  EXPECT_EQ(conv(Type::ListReal, "[0, 0.0001]").repr(), "[0, 0.0001]");
  EXPECT_EQ(conv(Type::ListInt, "[0, 1.0]").repr(), "[0, 1]");
  // Object keys keep the order sent, and repr uses Python spellings such as True and None.
  EXPECT_EQ(conv(Type::Dict, R"({"b":1,"a":[true,null]})").repr(), "{'b': 1, 'a': [True, None]}");
}

// Integers beyond 64 bits (as the message reader keeps them, or integral
// reals): a tool that takes them gets the exact int; one that does not is
// told the argument must lie within 64 bits. Digits beyond the limit are
// refused with Python's text when the value is made.
TEST(Schema, IntegersBeyond64BitsAreExactWhereTheToolTakesThem) {
  // The scope fixes the digit limit for this test: at_limit has 4300 digits plus a sign and is
  // converted, beyond has 4301 and is refused.
  const base::IntMaxStrDigitsScope limit(base::kDefaultIntMaxStrDigits);
  const std::string at_limit = "-" + std::string(4300, '8');
  const std::string beyond(4301, '8');
  // For example, 1e20 converts to the exact int 100000000000000000000, and a Real of 1 followed by
  // 309 zeros is refused as a double but kept exact where wide values are taken.
  const struct {
    Type type;
    std::string json;
    const char* narrow_problem;  // for a tool of 64-bit integers
    std::string value;           // what a tool of any integers gets
  } cases[] = {
      {Type::Integer, "18446744073709551617", "must be an integer within the 64-bit range", "18446744073709551617"},
      {Type::Integer, "9223372036854775808", "must be an integer within the 64-bit range", "9223372036854775808"},
      {Type::Integer, "-9223372036854775809", "must be an integer within the 64-bit range", "-9223372036854775809"},
      {Type::Integer, "1e20", "must be an integer within the 64-bit range", "100000000000000000000"},
      {Type::Integer, "-1.8446744073709552e19", "must be an integer within the 64-bit range", "-18446744073709551616"},
      {Type::Integer, at_limit, "must be an integer within the 64-bit range", at_limit},
      {Type::ListInt, "[1, 123456789012345678901234567890]",
       "must be an array of integers (item 1 is outside the 64-bit range)", "[1, 123456789012345678901234567890]"},
      {Type::Real, "123456789012345678901234567890", "", "123456789012345678901234567890"},
      {Type::ListReal, "[0.5, -123456789012345678901234567890]", "", "[0.5, -123456789012345678901234567890]"},
      {Type::Real, "-1" + std::string(308, '0'), "", "-1" + std::string(308, '0')},
      {Type::Real, "1" + std::string(309, '0'), "must be a number within the range of a double",
       "1" + std::string(309, '0')},
      {Type::ListReal, "[2, 1" + std::string(400, '0') + "]",
       "must be an array of numbers (item 1 is outside the range of a double)", "[2, 1" + std::string(400, '0') + "]"},
      {Type::Any, "{\"n\": 18446744073709551617}", "", "{'n': 18446744073709551617}"},
      {Type::Text, "18446744073709551617", "must be a string, not integer", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json.substr(0, 40));
    const auto j = platform::mcp::read_json(c.json);
    ASSERT_TRUE(j.has_value());
    EXPECT_EQ(check_type(c.type, *j), c.narrow_problem);
    // An empty value marks a type that stays refused even when wide values are taken, so the wide
    // check and conversion are skipped.
    if (c.value.empty()) continue;
    // With the third argument true, every remaining case is accepted.
    EXPECT_EQ(check_type(c.type, *j, true), "");
    EXPECT_EQ(convert_argument(c.type, *j).repr(), c.value);
  }
  const auto j = platform::mcp::read_json(beyond);
  // The check does not count digits, so beyond passes here; only conversion raises, with Python's
  // text.
  EXPECT_EQ(check_type(Type::Integer, *j, true), "");
  test_support::expect_error<base::ValueError>(
      [&] { convert_argument(Type::Integer, *j); },
      "Exceeds the limit (4300 digits) for integer string conversion: value has 4301 digits; use "
      "sys.set_int_max_str_digits() to increase the limit");
}
