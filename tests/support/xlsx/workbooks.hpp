// Workbooks for tests: written with libxlsxwriter as a spreadsheet program
// would, or zipped by hand from given parts; in a scratch directory that is
// removed with it.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "base/value.hpp"

namespace test_support {

// One sheet: its name and rows of cells. Texts, ints, reals and bools are
// written as such; None leaves the cell empty.
struct SheetSpec {
  std::string name;
  std::vector<std::vector<base::Value>> rows;
};

class ScratchDir {
 public:
  ScratchDir();
  ~ScratchDir();
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  // The path of a file named `name` in the directory.
  std::string file(const std::string& name) const;

 private:
  std::string dir_;
};

// Writes an .xlsx workbook. With constant_memory true, libxlsxwriter writes
// rows as they come and its texts as inline strings; otherwise texts go to
// the shared-string table.
void write_xlsx(const std::string& path, const std::vector<SheetSpec>& sheets, bool constant_memory = false);

// Zips the given parts (name, content) as they are.
void write_zip(const std::string& path, const std::vector<std::pair<std::string, std::string>>& parts);

}  // namespace test_support
