// The workbook's package: its zip parts, read with a size limit, and parsed
// as XML without DTDs. Private to the reader.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include <pugixml.hpp>

namespace platform::xlsx::detail {

class Archive {
 public:
  // FileNotFoundError, IsADirectoryError, PermissionError or ValueError
  // ("not a zip archive"), each naming the path.
  Archive(std::string path, std::uint64_t max_part_bytes);
  ~Archive();
  Archive(const Archive&) = delete;
  Archive& operator=(const Archive&) = delete;

  const std::string& path() const { return path_; }
  bool has(const std::string& part) const;
  // The inflated part; ValueError for a missing part or one above the limit.
  std::string read(const std::string& part) const;
  // The part as an XML document; ValueError naming the part when it is not
  // well-formed or declares a DTD. Blank texts are kept.
  std::unique_ptr<pugi::xml_document> xml(const std::string& part) const;

 private:
  struct Zip;
  std::string path_;
  std::uint64_t max_part_bytes_;
  std::unique_ptr<Zip> zip_;
};

// An element's or attribute's name without its namespace prefix.
std::string_view local_name(const char* name);
// The first child element (or attribute) with that local name.
pugi::xml_node child(const pugi::xml_node& node, std::string_view local);
pugi::xml_attribute attribute(const pugi::xml_node& node, std::string_view local);

// Decodes the "_xHHHH_" escapes of a spreadsheet text, left to right.
std::string unescape(std::string_view text);

}  // namespace platform::xlsx::detail
