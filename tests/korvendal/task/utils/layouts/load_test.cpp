// The layout workbook loader on workbooks that the tests write.
#include "korvendal/task/utils/layouts/load.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "base/errors.hpp"
#include "support/env.hpp"
#include "support/expect.hpp"
#include "support/golden.hpp"
#include "support/xlsx/workbooks.hpp"

using base::Value;
using korvendal::layouts::load::load_layout_from_xlsx;
using korvendal::layouts::load::read_xlsx_to_dict;
using test_support::expect_error;

namespace {

using Rows = std::vector<std::vector<Value>>;

// The qubit sheet keeps the pad name in column index 4, counting from 0. A four-column qubit sheet
// therefore fails with "column 4 out of range" (see WorkbookErrorsNameTheFile).
const std::vector<Value> kQubitHeader{"qubit", "x", "y", "note", "pad"};
const std::vector<Value> kCouplerHeader{"coupler", "a", "b", "pad"};
const std::vector<Value> kPadHeader{"pad", "kind", "description"};

// Three workbooks in a scratch directory.
class Workbooks {
 public:
  // Qubit and coupler rows as (element, pad); pad rows as (pad, description).
  Workbooks(const std::vector<std::pair<Value, Value>>& qubits, const std::vector<std::pair<Value, Value>>& couplers,
            const std::vector<std::pair<Value, Value>>& pads) {
    // Each sheet starts with its header row, so empty input vectors still give header-only
    // workbooks rather than empty files.
    Rows q{kQubitHeader}, c{kCouplerHeader}, p{kPadHeader};
    // Every qubit row gets the same x=1, y=2 cells. Positions in the loaded layout come from the
    // pad descriptions instead: in OrderOfPadsAndFormsOfPositions, Q8 ends at (2, 2) although its
    // cells say 1, 2.
    for (const auto& [name, pad] : qubits) q.push_back({name, 1, 2, Value(), pad});
    for (const auto& [name, pad] : couplers) c.push_back({name, Value(), Value(), pad});
    for (const auto& [pad, description] : pads) p.push_back({pad, "any", description});
    test_support::write_xlsx(qubit_info(), {{"Sheet1", q}});
    test_support::write_xlsx(coupler_info(), {{"Sheet1", c}}, true);
    test_support::write_xlsx(pad_info(), {{"Pads", p}});
  }
  std::string qubit_info() const { return dir_.file("qubits.xlsx"); }
  std::string coupler_info() const { return dir_.file("couplers.xlsx"); }
  std::string pad_info() const { return dir_.file("pads.xlsx"); }
  // Reads the three files again on each call, always in the order qubit, coupler, pad.
  Value load() const { return load_layout_from_xlsx(qubit_info(), coupler_info(), pad_info()); }

 private:
  test_support::ScratchDir dir_;
};

// Their pads P1, P2 and P3 are the first three entries of seven_pads.
const std::vector<std::pair<Value, Value>> kQubits{{"Q0", "P1"}, {"Q1", "P2"}};
const std::vector<std::pair<Value, Value>> kCouplers{{"C0", "P3"}};

// The default coupler description puts its ends at the two qubit positions (0, 0) and (1, 0). P1
// is padded with spaces and a tab, so surrounding whitespace must be accepted. P4 to P7 are named
// in no workbook: two feedline pads on 0, one on 3, and one of style 'X'.
std::vector<std::pair<Value, Value>> seven_pads(const char* coupler = "{'style': 'C', 'cpl': [(0, 0), (1, 0)]}") {
  return {{"P1", "  {'style': 'Q', 'qb': (0, 0)}\t"},
          {"P2", "{'style': 'Q', 'qb': (1, 0)}"},
          {"P3", coupler},
          {"P4", "{'style': 'TL', 'tl': 0}"},
          {"P5", "{'style': 'TL', 'tl': 0}"},
          {"P6", "{'style': 'TL', 'tl': 3}"},
          {"P7", "{'style': 'X'}"}};
}

}  // namespace

TEST(LoadLayout, SevenPadsGiveTheCompletedLayout) {
  test_support::IsolatedConfig config;
  const Workbooks books(kQubits, kCouplers, seven_pads());
  const Value lyt = books.load();
  test_support::expect_golden("korvendal/task/utils/layouts/golden/seven_pads.txt", lyt.repr() + "\n");
  // The coupler's ends may also come from "qb".
  const Workbooks qb(kQubits, kCouplers, seven_pads("{'style': 'C', 'qb': ((0, 0), (1, 0))}"));
  // Equal values mean ends given under 'qb' build exactly the same layout as ends given under
  // 'cpl'.
  EXPECT_EQ(qb.load(), lyt);
}

TEST(LoadLayout, OrderOfPadsAndFormsOfPositions) {
  test_support::IsolatedConfig config;
  // A coupler pad before its qubits; positions as lists or tuples; a
  // feedline number written as 1.0; a feedline pad named in no workbook.
  const Workbooks books({{"Q7", "Pa"}, {"Q8", "Pb"}, {"Q9", Value()}}, {{"C4", "Pc"}, {"C5", Value()}},
                        {{"Pc", "{'style': 'C', 'cpl': ([1, 2], (2, 2))}"},
                         {"Pt", "{'style': 'TL', 'tl': 1.0}"},
                         {"Pa", "{'style': 'Q', 'qb': [1, 2], 'note': 'kept'}"},
                         {"Pb", "{\"style\": \"Q\", \"qb\": (2, 2)}"}});
  // Q9 and C5 have an empty pad cell and are left out of the layout. Each position keeps the list
  // or tuple form it was written in, and [1, 2] still matches Q7's end. The 'note' key is dropped.
  // Double-quoted keys are read like single-quoted ones. The feedline key is 'T' followed by the
  // repr of 'tl', so 1.0 gives 'T1.0'.
  EXPECT_EQ(books.load().repr(),
            "{'qubits': {'Q7': {'pos': [1, 2], 'pad': 'Pa', 'couplers': ['C4']}, "
            "'Q8': {'pos': (2, 2), 'pad': 'Pb', 'couplers': ['C4']}}, "
            "'couplers': {'C4': {'qubits': ['Q7', 'Q8'], 'pad': 'Pc'}}, "
            "'feedlines': {'T1.0': {'pads': ['Pt']}}}");
}

TEST(LoadLayout, HeaderOnlyWorkbooksGiveAnEmptyLayout) {
  test_support::IsolatedConfig config;
  const Workbooks books({}, {}, {});
  EXPECT_EQ(books.load().repr(), "{'qubits': {}, 'couplers': {}, 'feedlines': {}}");
}

// The arguments are path, key column, value column and sheet. The sheet is chosen by name or by
// index, and the default is the first sheet.
TEST(ReadXlsxToDict, FirstPlaceLastValue) {
  test_support::IsolatedConfig config;
  test_support::ScratchDir dir;
  const std::string path = dir.file("keys.xlsx");
  test_support::write_xlsx(path, {{"First", {{"k", "v"}, {"x", 0}}},
                                  {"Keys", {{"key", "value"}, {"A", 1}, {"B", 2}, {"A", 3}, {Value(), 4}, {2, 2.5}}}});
  // A repeated key keeps the place of its first row but takes the value of its last: 'A' comes
  // first and holds 3. An empty key cell becomes the None key.
  EXPECT_EQ(read_xlsx_to_dict(path, 0, 1, std::string("Keys")).repr(), "{'A': 3, 'B': 2, None: 4, 2: 2.5}");
  EXPECT_EQ(read_xlsx_to_dict(path, 0, 1, std::int64_t{1}).repr(), "{'A': 3, 'B': 2, None: 4, 2: 2.5}");
  // Swapped columns make the numbers keys. Both rows with 'A' survive because their keys 1 and 3
  // differ.
  EXPECT_EQ(read_xlsx_to_dict(path, 1, 0, std::int64_t{1}).repr(), "{1: 'A', 2: 'B', 3: 'A', 4: None, 2.5: 2}");
  // With no sheet given, sheet "First" is read. Column -1 counts from the end and is column 1 of
  // two.
  EXPECT_EQ(read_xlsx_to_dict(path, 0, -1).repr(), "{'x': 0}");
  // The default columns ask for column 4, but the sheet has only two.
  expect_error<base::IndexError>([&] { read_xlsx_to_dict(path); },
                                 path + ": column 4 out of range (sheet has 2 columns)");
  // Negative columns count from the end, so with two columns -2 is the lowest allowed and -3
  // fails.
  expect_error<base::IndexError>([&] { read_xlsx_to_dict(path, -3, 0); },
                                 path + ": column -3 out of range (sheet has 2 columns)");
  expect_error<base::ValueError>([&] { read_xlsx_to_dict(path, 0, 1, std::string("Nope")); },
                                 path + ": no sheet named 'Nope'");
}

TEST(LoadLayout, Errors) {
  test_support::IsolatedConfig config;
  const std::string where = "load_layout_from_xlsx: ";
  struct Case {
    const char* what;
    std::vector<std::pair<Value, Value>> qubits, couplers, pads;
    std::function<void(const Workbooks&)> check;
  };
  // The inner lambda copies `text` and `where` because it runs after this helper has returned.
  auto key_error = [&](std::string text) {
    return [=](const Workbooks& b) { expect_error<base::KeyError>([&] { b.load(); }, where + text); };
  };
  auto value_error = [&](std::string text) {
    return [=](const Workbooks& b) { expect_error<base::ValueError>([&] { b.load(); }, where + text); };
  };
  auto type_error = [&](std::string text) {
    return [=](const Workbooks& b) { expect_error<base::TypeError>([&] { b.load(); }, where + text); };
  };
  // "no cpl or qb" reports the missing 'qb', the key tried after 'cpl'. Both "pad on two …" cases
  // name the elements in reading order, qubits before couplers. In "two qubits at one place", (0,
  // 0) and [0, 0] count as one place, and the message shows the second pad's form.
  const Case cases[] = {
      {"numeric description", kQubits, kCouplers, {{"P1", 5}},
       type_error("pad 'P1': the description must be a text, not int 5")},
      {"a call", kQubits, kCouplers, {{"P1", "__import__('os').system('x')"}},
       [&](const Workbooks& b) {
         // A description that is an expression rather than a literal is refused before any style
         // is read.
         expect_error<base::NotALiteralError>(
             [&] { b.load(); },
             where + "pad 'P1': the description is not a literal: malformed node or string on line 1: "
                     "call is not a literal");
       }},
      {"bad syntax", kQubits, kCouplers, {{"P2", "{'style': 'Q'"}},
       [&](const Workbooks& b) {
         // The text "{'style': 'Q'" is 13 characters long, so the missing '}' is reported at
         // column 14, just past its end.
         expect_error<base::SyntaxError>(
             [&] { b.load(); },
             where + "pad 'P2': the description is not a literal: invalid syntax: expected '}' (line 1, column 14)");
       }},
      {"not a mapping", kQubits, kCouplers, {{"P1", "[('style', 'Q')]"}},
       type_error("pad 'P1': the description must be a mapping, not list")},
      {"no style", kQubits, kCouplers, {{"P1", "{'qb': (0, 0)}"}}, key_error("pad 'P1' has no 'style'")},
      {"no qb", kQubits, kCouplers, {{"P1", "{'style': 'Q'}"}}, key_error("pad 'P1' has no 'qb'")},
      {"no cpl or qb", kQubits, kCouplers, {{"P3", "{'style': 'C'}"}}, key_error("pad 'P3' has no 'qb'")},
      {"no tl", kQubits, kCouplers, {{"P4", "{'style': 'TL'}"}}, key_error("pad 'P4' has no 'tl'")},
      {"unknown pad", kQubits, kCouplers, {{"P9", "{'style': 'Q', 'qb': (0, 0)}"}},
       key_error("pad 'P9' is named in neither the qubit nor the coupler workbook")},
      {"end without qubit", kQubits, kCouplers, seven_pads("{'style': 'C', 'cpl': [(0, 0), (5, 5)]}"),
       key_error("coupler 'C0' (pad 'P3') ends at (5, 5), where no qubit is")},
      {"ends not a sequence", kQubits, kCouplers, {{"P3", "{'style': 'C', 'cpl': 7}"}},
       type_error("pad 'P3': the coupler's ends must be a sequence of positions, not int")},
      {"pad on two qubit rows", {{"Q0", "P1"}, {"Q1", "P1"}}, kCouplers, seven_pads(),
       value_error("pad 'P1' is named for two elements: 'Q0' and 'Q1'")},
      {"pad in both workbooks", kQubits, {{"C0", "P2"}}, seven_pads(),
       value_error("pad 'P2' is named for two elements: 'Q1' and 'C0'")},
      {"two qubits at one place", kQubits, kCouplers,
       {{"P1", "{'style': 'Q', 'qb': (0, 0)}"}, {"P2", "{'style': 'Q', 'qb': [0, 0]}"}},
       value_error("qubits 'Q0' (pad 'P1') and 'Q1' (pad 'P2') are both at [0, 0]")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh Workbooks for each case gives every case its own three files.
    c.check(Workbooks(c.qubits, c.couplers, c.pads));
  }
}

// Failures while reading a file are prefixed with the file's path, not with
// "load_layout_from_xlsx: ".
TEST(LoadLayout, WorkbookErrorsNameTheFile) {
  test_support::IsolatedConfig config;
  const Workbooks books(kQubits, kCouplers, seven_pads());
  test_support::ScratchDir dir;
  const std::string missing = dir.file("missing.xlsx");
  expect_error<base::FileNotFoundError>([&] { load_layout_from_xlsx(missing, books.coupler_info(), books.pad_info()); },
                                        missing + ": no such file");
  const std::string text = dir.file("qubits.csv");
  std::ofstream(text) << "Q0,P1\n";
  // The file is refused for its content (no zip archive), which the message reports; its .csv name
  // plays no part in that.
  expect_error<base::ValueError>([&] { load_layout_from_xlsx(books.qubit_info(), text, books.pad_info()); },
                                 text + ": not a zip archive, so not an .xlsx workbook");
  // A qubit workbook with four columns has no pad column.
  const std::string narrow = dir.file("narrow.xlsx");
  test_support::write_xlsx(narrow, {{"Sheet1", {{"qubit", "x", "y", "note"}, {"Q0", 1, 2, "n"}}}});
  expect_error<base::IndexError>([&] { load_layout_from_xlsx(narrow, books.coupler_info(), books.pad_info()); },
                                 narrow + ": column 4 out of range (sheet has 4 columns)");
  // The part size limit is a setting.
  config.env().set("VEDEZ_XLSX_MAX_PART_BYTES", "200");
  // The limit is read from the environment when loading, after the workbooks were written. Only
  // part of the message is matched.
  test_support::expect_error_containing<base::ValueError>([&] { books.load(); }, "above the limit of 200 bytes");
}
