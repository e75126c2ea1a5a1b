/*
 * Reads a workbook's sheet list and one sheet's cells into a Sheet. read_workbook maps each sheet
 * name to its part through the workbook relationships. read_shared_strings loads the shared string
 * table, and cell_value turns each <c> element into a Value. Empty cells are dropped, so each row
 * is a sparse list of (column, value) pairs sorted by column. Row 1 becomes the header and the
 * other non-empty rows become data, in row-number order. Sheet fills the header out to the widest
 * row and finds cells by binary search.
 */
#include "platform/xlsx/xlsx.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <map>
#include <string_view>
#include <unordered_map>

#include "base/errors.hpp"
#include "base/text.hpp"
#include "platform/xlsx/archive.hpp"

namespace platform::xlsx {

namespace {

using base::Value;
using detail::attribute;
using detail::child;
using detail::local_name;

// Upper bounds for row numbers and column references; anything beyond them is refused as
// malformed.
constexpr std::int64_t kMaxRows = 1048576;
constexpr std::int64_t kMaxColumns = 16384;

const char* kWorkbook = "xl/workbook.xml";
const char* kWorkbookRels = "xl/_rels/workbook.xml.rels";

// A relationship target as a part name: absolute targets from the package
// root, relative ones from xl/, with "." and ".." segments resolved.
std::string part_name(std::string_view target) {
  // Example: "worksheets/sheet1.xml" gives "xl/worksheets/sheet1.xml", and "../a/b" gives "a/b". A
  // ".." with nothing left to remove is dropped, and empty segments from doubled or trailing
  // slashes are skipped.
  std::string joined = target.starts_with('/') ? std::string(target.substr(1)) : "xl/" + std::string(target);
  std::vector<std::string> parts;
  std::size_t start = 0;
  // Runs one past the last '/', so the final segment is also read.
  while (start <= joined.size()) {
    const auto end = std::min(joined.find('/', start), joined.size());
    const std::string seg = joined.substr(start, end - start);
    if (seg == "..") {
      if (!parts.empty()) parts.pop_back();
    } else if (!seg.empty() && seg != ".") {
      parts.push_back(seg);
    }
    start = end + 1;
  }
  std::string out;
  for (const auto& p : parts) out += (out.empty() ? "" : "/") + p;
  return out;
}

struct Workbook {
  struct Entry {
    std::string name;
    std::string part;
  };
  std::vector<Entry> sheets;
  // Left empty when the package has no shared string table, and read_shared_strings then returns
  // none.
  std::string shared_strings;  // part name, or empty
};

// xl/workbook.xml is required, but its relationships part is optional. Without it every sheet
// lookup below fails.
Workbook read_workbook(const detail::Archive& zip) {
  if (!zip.has(kWorkbook)) throw base::ValueError(zip.path() + ": the workbook has no part 'xl/workbook.xml'");
  std::unordered_map<std::string, std::string> targets;
  Workbook book;
  if (zip.has(kWorkbookRels)) {
    const auto rels = zip.xml(kWorkbookRels);
    for (const auto& r : child(*rels, "Relationships").children()) {
      if (r.type() != pugi::node_element || local_name(r.name()) != "Relationship") continue;
      const std::string_view raw = attribute(r, "Target").value();
      std::string target = part_name(raw);
      // Some writers give targets from the package root without the slash.
      if (const std::string rooted = part_name(std::string("/").append(raw)); !zip.has(target) && zip.has(rooted))
        target = rooted;
      // A repeated Id keeps the last target read.
      targets[attribute(r, "Id").value()] = target;
      // When several relationships have this type, the last one wins.
      if (std::string_view(attribute(r, "Type").value()).ends_with("/sharedStrings")) book.shared_strings = target;
    }
  }
  // Falls back to the usual part name when no relationship names a shared string table.
  if (book.shared_strings.empty() && zip.has("xl/sharedStrings.xml")) book.shared_strings = "xl/sharedStrings.xml";

  const auto doc = zip.xml(kWorkbook);
  for (const auto& s : child(child(*doc, "workbook"), "sheets").children()) {
    if (s.type() != pugi::node_element || local_name(s.name()) != "sheet") continue;
    // The relationship id is the "id" attribute of the relationships
    // namespace (r:id), whatever its prefix.
    std::string id;
    // An unprefixed "id" attribute is skipped, because only a prefixed one is the relationship id.
    for (const auto& a : s.attributes())
      if (local_name(a.name()) == "id" && std::strchr(a.name(), ':') != nullptr) id = a.value();
    const auto it = targets.find(id);
    // A sheet whose id is not among the relationships makes the whole workbook unreadable.
    if (it == targets.end())
      throw base::ValueError(zip.path() + ": sheet " + base::repr_text(attribute(s, "name").value()) +
                             " has no relationship " + base::repr_text(id) + " in '" + kWorkbookRels + "'");
    // Sheets keep document order, which is the order that sheet indexes count in.
    book.sheets.push_back({attribute(s, "name").value(), it->second});
  }
  return book;
}

// The text of a string item (<si> or <is>): its own <t>, or the <t> of each
// rich-text run; phonetic runs (<rPh>) are not part of the text.
std::string item_text(const pugi::xml_node& item) {
  // The pieces are joined first and unescaped once, so an escape split across runs is still
  // decoded.
  std::string out;
  for (const auto& c : item.children()) {
    if (c.type() != pugi::node_element) continue;
    const auto name = local_name(c.name());
    if (name == "t") out += c.text().get();
    else if (name == "r") out += child(c, "t").text().get();
  }
  return detail::unescape(out);
}

// Strings keep document order, so a cell's shared string index is a position in this vector.
std::vector<std::string> read_shared_strings(const detail::Archive& zip, const std::string& part) {
  std::vector<std::string> strings;
  if (part.empty()) return strings;
  const auto doc = zip.xml(part);
  for (const auto& si : child(*doc, "sst").children())
    if (si.type() == pugi::node_element && local_name(si.name()) == "si") strings.push_back(item_text(si));
  return strings;
}

// Where a cell is, for messages.
struct CellPlace {
  // Holds a reference, so a CellPlace must not outlive the string it names. The column in messages
  // counts from 0.
  const std::string& part;
  std::int64_t row, col;
  std::string text() const { return part + " cell " + std::to_string(col) + " of row " + std::to_string(row); }
};

// A number cell: integral values as int, others as real.
Value number(std::string_view text, const CellPlace& where) {
  // Integer text is kept exactly. Other text goes through double, and a finite whole value below
  // 9.2e18 in size becomes an integer: "3.0" and "1e3" give 3 and 1000, while "2.5" stays real.
  std::int64_t i = 0;
  if (auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), i);
      ec == std::errc() && p == text.data() + text.size())
    return Value(i);
  double d = 0;
  const auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), d);
  if (ec != std::errc() || p != text.data() + text.size())
    throw base::ValueError(where.text() + " holds " + base::repr_text(text) + ", which is not a number");
  if (std::isfinite(d) && d == std::trunc(d) && std::fabs(d) < 9.2e18) return Value(static_cast<std::int64_t>(d));
  return Value(d);
}

// "AB12" -> column 27 (from 0) and row 12; false for a malformed reference.
bool parse_reference(std::string_view ref, std::int64_t& col, std::int64_t& row) {
  std::size_t i = 0;
  col = 0;
  while (i < ref.size() && std::isalpha(static_cast<unsigned char>(ref[i]))) {
    col = col * 26 + (std::toupper(static_cast<unsigned char>(ref[i])) - 'A' + 1);
    if (col > kMaxColumns) return false;
    ++i;
  }
  if (i == 0 || i == ref.size()) return false;
  const auto [p, ec] = std::from_chars(ref.data() + i, ref.data() + ref.size(), row);
  --col;
  return ec == std::errc() && p == ref.data() + ref.size() && row >= 1 && row <= kMaxRows;
}

// Picks by the t attribute: inline string, shared string index, text kinds ("str", "e", "d"),
// boolean, and otherwise number. An empty text and a missing <v> become None, so such cells are
// dropped by read_sheet.
Value cell_value(const pugi::xml_node& c, const std::vector<std::string>& shared, const CellPlace& where) {
  const std::string_view type = attribute(c, "t").value();
  if (type == "inlineStr") {
    const auto is = child(c, "is");
    if (!is) return Value();
    std::string text = item_text(is);
    return text.empty() ? Value() : Value(std::move(text));
  }
  const auto v = child(c, "v");
  if (!v) return Value();
  const std::string_view text = v.text().get();
  if (type == "s") {
    std::size_t k = 0;
    const auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), k);
    // The index must be all digits and below the table's size; for example, index 5 with 3 strings
    // fails.
    if (ec != std::errc() || p != text.data() + text.size() || k >= shared.size())
      throw base::ValueError(where.text() + " names shared string " + base::repr_text(text) + ", of which there are " +
                             std::to_string(shared.size()));
    return shared[k].empty() ? Value() : Value(shared[k]);
  }
  if (type == "str" || type == "e" || type == "d") {
    std::string s = detail::unescape(text);
    return s.empty() ? Value() : Value(std::move(s));
  }
  if (type == "b") {
    // Only "1", "0", "true" and "false" are accepted.
    if (text == "1" || text == "true") return Value(true);
    if (text == "0" || text == "false") return Value(false);
    throw base::ValueError(where.text() + " holds " + base::repr_text(text) + ", which is not a boolean");
  }
  if (text.empty()) return Value();
  return number(text, where);
}

}  // namespace

// columns_ becomes one more than the largest column index in the header or any row. It reads
// back() of each row, so it relies on rows being sorted by column: cells at columns 0 and 4 give
// 5.
Sheet::Sheet(std::string path, Row header, std::vector<Row> rows)
    : path_(std::move(path)), header_(std::move(header)), rows_(std::move(rows)) {
  auto widen = [&](const Row& r) {
    if (!r.empty()) columns_ = std::max<std::size_t>(columns_, r.back().first + 1);
  };
  widen(header_);
  for (const auto& r : rows_) widen(r);
}

// Dense, columns_ long, with None wherever the header row has no cell.
std::vector<Value> Sheet::header() const {
  std::vector<Value> out(columns_);
  for (const auto& [col, v] : header_) out[col] = v;
  return out;
}

// rows_.at throws for a row past the end. A missing column returns a shared static None, so the
// reference stays valid after the call.
const Value& Sheet::cell(std::size_t row, std::size_t col) const {
  static const Value none;
  const Row& r = rows_.at(row);
  const auto it = std::lower_bound(r.begin(), r.end(), col, [](const auto& e, std::size_t c) { return e.first < c; });
  return it != r.end() && it->first == col ? it->second : none;
}

// Entry r is data row r, which counts only non-empty rows after the header and not sheet row
// numbers.
std::vector<Value> Sheet::column(std::size_t i) const {
  if (i >= columns_)
    throw base::IndexError(path_ + ": column " + std::to_string(i) + " out of range (sheet has " +
                           std::to_string(columns_) + " columns)");
  std::vector<Value> out;
  out.reserve(rows_.size());
  for (std::size_t r = 0; r < rows_.size(); ++r) out.push_back(cell(r, i));
  return out;
}

std::vector<std::string> sheet_names(const std::string& path, const Options& options) {
  const detail::Archive zip(path, options.max_part_bytes);
  std::vector<std::string> out;
  for (auto& s : read_workbook(zip).sheets) out.push_back(std::move(s.name));
  return out;
}

// Opens the file and reads the workbook on each call. The sheet is chosen by exact name or by
// 0-based index in document order.
Sheet read_sheet(const std::string& path, const SheetRef& sheet, const Options& options) {
  const detail::Archive zip(path, options.max_part_bytes);
  const Workbook book = read_workbook(zip);
  const Workbook::Entry* entry = nullptr;
  if (const auto* name = std::get_if<std::string>(&sheet)) {
    for (const auto& s : book.sheets)
      if (s.name == *name) {
        entry = &s;
        break;
      }
    if (entry == nullptr) throw base::ValueError(path + ": no sheet named " + base::repr_text(*name));
  } else {
    const std::int64_t i = std::get<std::int64_t>(sheet);
    if (i < 0 || i >= static_cast<std::int64_t>(book.sheets.size()))
      throw base::IndexError(path + ": sheet index " + std::to_string(i) + " out of range (" +
                             std::to_string(book.sheets.size()) + " sheets)");
    entry = &book.sheets[static_cast<std::size_t>(i)];
  }

  const std::vector<std::string> shared = read_shared_strings(zip, book.shared_strings);
  const auto doc = zip.xml(entry->part);
  const std::string where_part = path + ": part " + base::repr_text(entry->part);

  // The map orders rows by number even when the XML lists them out of order, and merges rows that
  // share a number.
  std::map<std::int64_t, Sheet::Row> rows;  // by row number
  std::int64_t row_number = 0;
  for (const auto& r : child(child(*doc, "worksheet"), "sheetData").children()) {
    if (r.type() != pugi::node_element || local_name(r.name()) != "row") continue;
    // An explicit r sets the row number, and a later row without one continues from it: r="5"
    // followed by an unnumbered row gives 6.
    if (const auto ra = attribute(r, "r")) {
      const std::string_view text = ra.value();
      const auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), row_number);
      if (ec != std::errc() || p != text.data() + text.size() || row_number < 1 || row_number > kMaxRows)
        throw base::ValueError(where_part + " has a row numbered " + base::repr_text(text));
    } else {
      ++row_number;
      if (row_number > kMaxRows) throw base::ValueError(where_part + " has more than 1048576 rows");
    }
    // Starts at -1 so the first unreferenced cell is column 0. An explicit reference moves col,
    // and later unreferenced cells follow on from it.
    std::int64_t col = -1;
    for (const auto& c : r.children()) {
      if (c.type() != pugi::node_element || local_name(c.name()) != "c") continue;
      if (const auto ca = attribute(c, "r")) {
        std::int64_t cell_row = 0;
        if (!parse_reference(ca.value(), col, cell_row))
          throw base::ValueError(where_part + " has a cell at " + base::repr_text(ca.value()));
      } else if (++col >= kMaxColumns) {
        throw base::ValueError(where_part + " has a row of more than 16384 cells");
      }
      Value v = cell_value(c, shared, CellPlace{where_part, row_number, col});
      // Empty cells are skipped before the row is created, so a row with no values never enters
      // the map or the data.
      if (v.is_none()) continue;
      auto& cells = rows[row_number];
      const auto at = static_cast<std::uint32_t>(col);
      // Inserts in column order; a later cell at the same column replaces the earlier one.
      const auto it = std::lower_bound(cells.begin(), cells.end(), at,
                                       [](const auto& e, std::uint32_t x) { return e.first < x; });
      if (it != cells.end() && it->first == at) it->second = std::move(v);
      else cells.insert(it, {at, std::move(v)});
    }
  }

  Sheet::Row header;
  std::vector<Sheet::Row> data;
  for (auto& [number, cells] : rows) {
    // Row 1 is the header; without a row 1 the header is empty. Every other row becomes data in
    // ascending row order.
    if (number == 1) header = std::move(cells);
    else data.push_back(std::move(cells));
  }
  return Sheet(path, std::move(header), std::move(data));
}

}  // namespace platform::xlsx
