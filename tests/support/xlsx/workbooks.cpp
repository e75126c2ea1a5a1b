/*
 * Writes test workbooks to disk. write_xlsx lays out each SheetSpec's cells through libxlsxwriter,
 * and write_zip packs raw named parts with libzip. ScratchDir makes a unique temporary directory,
 * and its destructor deletes that directory with everything in it. Both writers throw
 * std::runtime_error when a library call fails.
 */
#include "support/xlsx/workbooks.hpp"

#include <stdlib.h>
#include <xlsxwriter.h>
#include <zip.h>

#include <filesystem>
#include <stdexcept>

namespace test_support {

ScratchDir::ScratchDir() {
  std::string templ = (std::filesystem::temp_directory_path() / "kv-test-xlsx-XXXXXX").string();
  // mkdtemp replaces the trailing XXXXXX in place, so it needs the writable buffer of a
  // std::string.
  if (::mkdtemp(templ.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  dir_ = templ;
}

ScratchDir::~ScratchDir() {
  std::error_code ec;
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  std::filesystem::remove_all(dir_, ec);
}

std::string ScratchDir::file(const std::string& name) const { return dir_ + "/" + name; }

void write_xlsx(const std::string& path, const std::vector<SheetSpec>& sheets, bool constant_memory) {
  lxw_workbook_options options{};
  options.constant_memory = constant_memory ? LXW_TRUE : LXW_FALSE;
  // libxlsxwriter's temporary files go in the target's own directory; `tmp` lives until the
  // function returns, past workbook_close.
  const std::string tmp = std::filesystem::path(path).parent_path().string();
  options.tmpdir = const_cast<char*>(tmp.c_str());
  lxw_workbook* wb = workbook_new_opt(path.c_str(), &options);
  if (wb == nullptr) throw std::runtime_error("workbook_new_opt failed for " + path);
  for (const auto& sheet : sheets) {
    lxw_worksheet* ws = workbook_add_worksheet(wb, sheet.name.c_str());
    for (std::size_t r = 0; r < sheet.rows.size(); ++r)
      for (std::size_t c = 0; c < sheet.rows[r].size(); ++c) {
        const base::Value& v = sheet.rows[r][c];
        const auto row = static_cast<lxw_row_t>(r);
        const auto col = static_cast<lxw_col_t>(c);
        if (v.is_text()) worksheet_write_string(ws, row, col, v.as_text().c_str(), nullptr);
        else if (v.is_bool()) worksheet_write_boolean(ws, row, col, v.as_bool() ? 1 : 0, nullptr);
        else if (v.is_number()) worksheet_write_number(ws, row, col, v.to_real(), nullptr);
        else if (!v.is_none()) throw std::runtime_error("write_xlsx: cannot write " + v.repr());
      }
  }
  if (workbook_close(wb) != LXW_NO_ERROR) throw std::runtime_error("workbook_close failed for " + path);
}

void write_zip(const std::string& path, const std::vector<std::pair<std::string, std::string>>& parts) {
  int error = 0;
  zip_t* z = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
  if (z == nullptr) throw std::runtime_error("zip_open failed for " + path);
  for (const auto& [name, content] : parts) {
    // With 0 as the last argument, libzip does not free `content`, which zip_close reads later, so
    // `parts` must outlive it.
    zip_source_t* src = zip_source_buffer(z, content.data(), content.size(), 0);
    // ZIP_FL_OVERWRITE makes a repeated name replace the earlier entry.
    if (src == nullptr || zip_file_add(z, name.c_str(), src, ZIP_FL_OVERWRITE) < 0) {
      if (src != nullptr) zip_source_free(src);
      zip_discard(z);
      throw std::runtime_error("zip_file_add failed for " + name);
    }
  }
  if (zip_close(z) != 0) {
    // A failed zip_close leaves the archive open, so zip_discard releases it.
    zip_discard(z);
    throw std::runtime_error("zip_close failed for " + path);
  }
}

}  // namespace test_support
