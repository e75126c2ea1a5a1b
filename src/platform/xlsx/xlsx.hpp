// Reading one sheet of an .xlsx workbook as a table: row 1 is the header, the
// other rows are data.
//
// Sheets are found by name or position through xl/workbook.xml and its
// relationships (targets relative to xl/ or absolute). Cells: shared strings
// (rich text joined, phonetic runs skipped), inline and formula strings, the
// booleans, error texts, ISO dates as texts and numbers (integral ones as int,
// others as real; formulas give their cached value). "_xHHHH_" escapes in
// texts are decoded; preserved blanks are kept. Cells and rows may lack their
// "r" reference; element prefixes ("x:c") are ignored.
// Data rows with no value at all are skipped; empty cells (and empty texts)
// give None. Cell references beyond the format's limits (column XFD, row
// 1048576) are refused.
//
// Errors name the file (and the part, for a broken part):
//   FileNotFoundError  "<path>: no such file"
//   ValueError         "<path>: not a zip archive", "<path>: the workbook has
//                      no part 'xl/workbook.xml'", a part above the size limit
//                      (refused before it is inflated), XML that is not
//                      well-formed or declares a DTD, "<path>: no sheet named 'X'"
//   IndexError         "<path>: sheet index 3 out of range (1 sheets)",
//                      "<path>: column 4 out of range (sheet has 4 columns)"
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "base/value.hpp"

namespace platform::xlsx {

struct Options {
  // Largest inflated size of one part of the archive.
  std::uint64_t max_part_bytes = std::uint64_t{64} << 20;
};

// A sheet by name, or by position counted from 0.
using SheetRef = std::variant<std::string, std::int64_t>;

class Sheet {
 public:
  // One row: its cells that hold a value, by ascending column.
  using Row = std::vector<std::pair<std::uint32_t, base::Value>>;

  Sheet(std::string path, Row header, std::vector<Row> rows);

  // Row 1, padded with None to columns().
  std::vector<base::Value> header() const;
  // The number of data rows.
  std::size_t row_count() const { return rows_.size(); }
  // One past the last column that holds a value in any row, header included.
  std::size_t columns() const { return columns_; }
  // The cell of data row `row` (from 0) in column `col`; None when empty.
  const base::Value& cell(std::size_t row, std::size_t col) const;
  // Column i (from 0) over the data rows; IndexError when i >= columns().
  std::vector<base::Value> column(std::size_t i) const;

 private:
  std::string path_;
  Row header_;
  std::vector<Row> rows_;
  std::size_t columns_ = 0;
};

// The names of the workbook's sheets, in workbook order.
std::vector<std::string> sheet_names(const std::string& path, const Options& options = {});

Sheet read_sheet(const std::string& path, const SheetRef& sheet = std::int64_t{0}, const Options& options = {});

}  // namespace platform::xlsx
