/*
 * Tests reading one sheet of an .xlsx workbook into a header and data rows padded to a common
 * width. Each test writes a workbook into a scratch folder, either from sheet specs through
 * libxlsxwriter or zipped part by part from hand-written XML, then reads it back with read_sheet
 * by name, by index or with no choice at all, and compares the result through table()'s text.
 * Error cases are checked by exception type and exact message, and every message starts with the
 * file's path. HostileAndBrokenParts reuses hand_made_parts() with only the worksheet part
 * replaced.
 */
#include "platform/xlsx/xlsx.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "base/errors.hpp"
#include "support/expect.hpp"
#include "support/xlsx/workbooks.hpp"

using base::Value;
using platform::xlsx::read_sheet;
using platform::xlsx::Sheet;
using test_support::expect_error;

namespace {

// The header and every data row, each padded to the sheet's width.
std::string table(const Sheet& s) {
  const auto header = s.header();
  std::string out = Value(base::List(header.begin(), header.end())).repr();
  // Each row goes through cell(r, c) for every c below columns(), so the text has row_count() + 1
  // lines, the header first and with no leading newline.
  for (std::size_t r = 0; r < s.row_count(); ++r) {
    base::List row;
    for (std::size_t c = 0; c < s.columns(); ++c) row.push_back(s.cell(r, c));
    out += '\n';
    out += Value(std::move(row)).repr();
  }
  return out;
}

// Notes comes first, so it is the sheet read when none is named and the one at index 0; Qubits is
// index 1. The empty row writes nothing, which is why kBookTable has three data rows, not four.
const std::vector<test_support::SheetSpec> kBook = {
    {"Notes", {{"only", "a header"}}},
    {"Qubits",
     {{"name", "freq", "ok", Value(), "pad"},
      {"Q0", 4.25, true, Value(), "P1"},
      {"Q1", 5, false, Value(), "  P2 "},
      {},  // nothing written: no row
      {"Q2", Value(), Value(), Value(), "中文"}}},
};

// The integer 5 stays an integer, text keeps its surrounding spaces and non-ASCII text comes back
// unchanged.
const char* kBookTable =
    "['name', 'freq', 'ok', None, 'pad']\n"
    "['Q0', 4.25, True, None, 'P1']\n"
    "['Q1', 5, False, None, '  P2 ']\n"
    "['Q2', None, None, None, '中文']";

std::string slurp_dir_file(const std::string& path) {
  // Binary mode keeps every byte, so the two archives compare byte for byte.
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// A workbook as another program might zip it: prefixed elements, a sheet
// target from the package root, rich and phonetic text, escapes, cells and
// rows without references, a formula with its cached value.
std::vector<std::pair<std::string, std::string>> hand_made_parts() {
  // Hidden is listed before Pads although its sheetId is larger; the tests expect sheet_names()
  // and index 0 to follow this listing order. One target is absolute from the package root, the
  // other goes through '..'.
  return {
      {"[Content_Types].xml", "<Types xmlns='http://schemas.openxmlformats.org/package/2006/content-types'/>"},
      {"xl/workbook.xml",
       "<?xml version='1.0' encoding='UTF-8'?>"
       "<x:workbook xmlns:x='http://schemas.openxmlformats.org/spreadsheetml/2006/main' "
       "xmlns:rel='http://schemas.openxmlformats.org/officeDocument/2006/relationships'>"
       "<x:sheets><x:sheet name='Hidden' sheetId='2' rel:id='rId7'/>"
       "<x:sheet name='Pads' sheetId='1' rel:id='rId1'/></x:sheets></x:workbook>"},
      {"xl/_rels/workbook.xml.rels",
       "<Relationships xmlns='http://schemas.openxmlformats.org/package/2006/relationships'>"
       "<Relationship Id='rId1' Type='http://schemas.openxmlformats.org/officeDocument/2006/relationships/worksheet' "
       "Target='/xl/worksheets/data.xml'/>"
       "<Relationship Id='rId7' Type='http://schemas.openxmlformats.org/officeDocument/2006/relationships/worksheet' "
       "Target='worksheets/../worksheets/other.xml'/>"
       "<Relationship Id='rId2' "
       "Type='http://schemas.openxmlformats.org/officeDocument/2006/relationships/sharedStrings' "
       "Target='strings.xml'/></Relationships>"},
      {"xl/strings.xml",
       "<x:sst xmlns:x='http://schemas.openxmlformats.org/spreadsheetml/2006/main'>"
       "<x:si><x:t>name</x:t></x:si>"
       "<x:si><x:r><x:rPr><x:b/></x:rPr><x:t>P</x:t></x:r><x:r><x:t xml:space='preserve'>1 </x:t></x:r>"
       "<x:rPh sb='0' eb='1'><x:t>ピー</x:t></x:rPh></x:si>"
       "<x:si><x:t>a_x000D_b_x005F_x0041_</x:t></x:si>"
       "<x:si><x:t xml:space='preserve'>  </x:t></x:si>"
       "<x:si><x:t/></x:si></x:sst>"},
      {"xl/worksheets/other.xml", "<worksheet xmlns='http://schemas.openxmlformats.org/spreadsheetml/2006/main'>"
                                  "<sheetData><row><c><v>7</v></c></row></sheetData></worksheet>"},
      {"xl/worksheets/data.xml",
       "<x:worksheet xmlns:x='http://schemas.openxmlformats.org/spreadsheetml/2006/main'><x:sheetData>"
       "<x:row r='1'><x:c t='s'><x:v>0</x:v></x:c><x:c><x:v>2</x:v></x:c></x:row>"
       "<x:row><x:c t='s'><x:v>1</x:v></x:c><x:c><x:f>1+1.5</x:f><x:v>2.5</x:v></x:c>"
       "<x:c t='b'><x:v>1</x:v></x:c><x:c t='e'><x:v>#DIV/0!</x:v></x:c></x:row>"
       "<x:row r='4'><x:c r='B4' s='3'/><x:c r='C4' t='s'><x:v>4</x:v></x:c></x:row>"
       "<x:row r='5'><x:c r='C5' t='s'><x:v>2</x:v></x:c><x:c t='s'><x:v>3</x:v></x:c>"
       "<x:c t='inlineStr'><x:is><x:t>in</x:t><x:r><x:t>line</x:t></x:r></x:is></x:c></x:row>"
       "<x:row r='6'><x:c r='A6' t='str'><x:f>A5</x:f><x:v>text</x:v></x:c><x:c r='B6'><x:f>NOW()</x:f></x:c>"
       "<x:c r='C6' t='d'><x:v>2024-01-02T03:04:05</x:v></x:c><x:c r='D6'><x:v>-1E-3</x:v></x:c>"
       "<x:c r='E6'><x:v>1.0</x:v></x:c></x:row>"
       "</x:sheetData></x:worksheet>"},
  };
}

}  // namespace

// Constant-memory mode writes texts inline in the sheet instead of in the shared-strings part;
// both forms must read to the same table.
TEST(ReadSheet, WorkbooksFromLibxlsxwriterInBothStringForms) {
  test_support::ScratchDir dir;
  for (bool constant_memory : {false, true}) {
    const std::string path = dir.file(constant_memory ? "inline.xlsx" : "shared.xlsx");
    test_support::write_xlsx(path, kBook, constant_memory);
    EXPECT_EQ(table(read_sheet(path, "Qubits")), kBookTable) << constant_memory;
    // The index counts from 0 in workbook order.
    EXPECT_EQ(table(read_sheet(path, std::int64_t{1})), kBookTable);
    const Sheet notes = read_sheet(path);
    EXPECT_EQ(table(notes), "['only', 'a header']");
    EXPECT_EQ(notes.columns(), 2u);
    EXPECT_EQ(platform::xlsx::sheet_names(path), (std::vector<std::string>{"Notes", "Qubits"}));
  }
  // The two files really differ in how they keep texts.
  EXPECT_NE(slurp_dir_file(dir.file("shared.xlsx")), slurp_dir_file(dir.file("inline.xlsx")));
}

TEST(ReadSheet, ColumnsOverTheDataRows) {
  test_support::ScratchDir dir;
  const std::string path = dir.file("book.xlsx");
  test_support::write_xlsx(path, kBook);
  const Sheet s = read_sheet(path, "Qubits");
  // column() gives the data rows only, without the header cell.
  EXPECT_EQ(Value(base::List(s.column(4))).repr(), "['P1', '  P2 ', '中文']");
  EXPECT_EQ(Value(base::List(s.column(3))).repr(), "[None, None, None]");
  expect_error<base::IndexError>([&] { s.column(5); }, path + ": column 5 out of range (sheet has 5 columns)");
}

TEST(ReadSheet, AWorkbookZippedByHand) {
  test_support::ScratchDir dir;
  const std::string path = dir.file("hand.xlsx");
  test_support::write_zip(path, hand_made_parts());
  // Traced from data.xml: the rich string joins its runs ('P' + '1 ') and drops the phonetic run;
  // a cell without r takes the next column and a row without r the next row; the error cell keeps
  // its text; _x000D_ becomes a carriage return and _x005F_ an underscore; B6's formula has no
  // cached value, so None; the date stays text; -1E-3 reads as -0.001 and 1.0 as the integer 1.
  // Rows 3 and 4 get no line: row 4 holds only a styled blank and the empty shared string.
  EXPECT_EQ(table(read_sheet(path, "Pads")),
            "['name', 2, None, None, None]\n"
            "['P1 ', 2.5, True, '#DIV/0!', None]\n"
            "[None, None, 'a\\rb_x0041_', '  ', 'inline']\n"
            "['text', None, '2024-01-02T03:04:05', -0.001, 1]");
  // Index 0 is Hidden, found through a relative target that goes through '..'.
  EXPECT_EQ(table(read_sheet(path, std::int64_t{0})), "[7]");
  EXPECT_EQ(platform::xlsx::sheet_names(path), (std::vector<std::string>{"Hidden", "Pads"}));
}

TEST(ReadSheet, ErrorsNameTheFile) {
  test_support::ScratchDir dir;
  const std::string book = dir.file("book.xlsx");
  test_support::write_xlsx(book, {{"Only", {{"a"}}}});
  const std::string text = dir.file("notes.xlsx");
  std::ofstream(text) << "name,pad\nQ0,P1\n";
  const std::string missing = dir.file("missing.xlsx");

  expect_error<base::FileNotFoundError>([&] { read_sheet(missing); }, missing + ": no such file");
  expect_error<base::ValueError>([&] { read_sheet(text); }, text + ": not a zip archive, so not an .xlsx workbook");
  expect_error<base::ValueError>([&] { read_sheet(book, "Pads"); }, book + ": no sheet named 'Pads'");
  // The index is checked against the sheet count even though the book has one sheet.
  expect_error<base::IndexError>([&] { read_sheet(book, std::int64_t{3}); },
                                 book + ": sheet index 3 out of range (1 sheets)");
  // Negative indices are refused, not counted from the end.
  expect_error<base::IndexError>([&] { read_sheet(book, std::int64_t{-1}); },
                                 book + ": sheet index -1 out of range (1 sheets)");
  // dir.file("") names the scratch folder itself.
  expect_error<base::IsADirectoryError>([&] { read_sheet(dir.file("")); }, dir.file("") + ": is a directory");

  const std::string bare = dir.file("bare.xlsx");
  test_support::write_zip(bare, {{"hello.txt", "hi"}});
  // A zip without the workbook part is reported by the part's name.
  expect_error<base::ValueError>([&] { read_sheet(bare); }, bare + ": the workbook has no part 'xl/workbook.xml'");
}

TEST(ReadSheet, HostileAndBrokenParts) {
  test_support::ScratchDir dir;
  // Builds a copy of the hand-made workbook whose Pads sheet is replaced by sheet_xml, leaving
  // every other part as it is.
  auto with_sheet = [&](const std::string& name, const std::string& sheet_xml) {
    auto parts = hand_made_parts();
    for (auto& [part, content] : parts)
      if (part == "xl/worksheets/data.xml") content = sheet_xml;
    const std::string path = dir.file(name);
    test_support::write_zip(path, parts);
    return path;
  };
  const std::string broken = with_sheet("broken.xlsx", "<worksheet><sheetData><row></sheetData>");
  // The byte offset points at the mismatched </sheetData>, 29 bytes into the part.
  expect_error<base::ValueError>([&] { read_sheet(broken, "Pads"); },
                                 broken +
                                     ": part 'xl/worksheets/data.xml' is not well-formed XML: Start-end tags mismatch "
                                     "at byte 29");
  // The entities would expand to 100 'a's; the DTD is refused before anything is expanded.
  const std::string dtd = with_sheet(
      "dtd.xlsx",
      "<!DOCTYPE worksheet [<!ENTITY a 'aaaaaaaaaa'><!ENTITY b '&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;'>]>"
      "<worksheet><sheetData><row><c t='inlineStr'><is><t>&b;</t></is></c></row></sheetData></worksheet>");
  expect_error<base::ValueError>([&] { read_sheet(dtd, "Pads"); },
                                 dtd + ": part 'xl/worksheets/data.xml' declares a DTD, which a workbook does not use");
  // XFE is one column past XFD, the last column a workbook allows.
  const std::string bad_ref = with_sheet("ref.xlsx", "<worksheet><sheetData><row><c r='XFE1'><v>1</v></c></row>"
                                                     "</sheetData></worksheet>");
  expect_error<base::ValueError>([&] { read_sheet(bad_ref, "Pads"); },
                                 bad_ref + ": part 'xl/worksheets/data.xml' has a cell at 'XFE1'");

  // A part above the limit is refused before it is inflated: 1 MiB of zeros
  // compresses to a few kilobytes.
  const std::string big = with_sheet("big.xlsx", "<worksheet><sheetData/></worksheet>" + std::string(1 << 20, ' '));
  platform::xlsx::Options small;
  small.max_part_bytes = 64 * 1024;
  expect_error<base::ValueError>([&] { read_sheet(big, "Pads", small); },
                                 big + ": part 'xl/worksheets/data.xml' inflates to 1048611 bytes, above the limit of "
                                       "65536 bytes");
  // With the default options the same part is read, and its empty sheetData gives no rows.
  EXPECT_EQ(read_sheet(big, "Pads").row_count(), 0u);
}
