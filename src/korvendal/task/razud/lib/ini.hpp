// The INI reader of the configuration lookup.
//
// Rules (the common INI conventions with no special settings):
//  - "[name]" starts a section; section names keep their case. Text after the
//    closing bracket is ignored. A section named DEFAULT is seen from every
//    section. A section given twice in one file is an error (DEFAULT excepted).
//  - "name = value" or "name: value" (the first "=" or ":" splits); option
//    names are compared without regard to case; blanks around names and
//    values are dropped; an option given twice in one section of one file is
//    an error.
//  - A line indented deeper than the option line before it continues that
//    option's value (joined with a line break); blank lines inside a value are
//    kept, trailing ones dropped.
//  - A line whose first non-blank character is '#' or ';' is a comment; there
//    are no comments after a value.
//  - An option line before the first section header, or a line that is
//    neither header, option, continuation nor comment, is an error.
//  - Values are interpolated when read: "%(other)s" is the value of `other`
//    in the same section (or DEFAULT), "%%" is one "%".
//
// Every error names the file and the line, and interpolation errors the option.
// No error quotes the value of an option whose name contains "password" (nor
// a line that mentions one, or may continue one): "<hidden>" stands in.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/errors.hpp"

namespace korvendal::ini {

// Base of the reader's errors (Python's configparser.Error and its kinds).
class Error : public base::Error {
 public:
  using base::Error::Error;
  const char* kind() const noexcept override { return "Error"; }
};

#define KV_INI_ERROR(Name, Parent)                                \
  class Name : public Parent {                                    \
   public:                                                        \
    using Parent::Parent;                                         \
    const char* kind() const noexcept override { return #Name; }  \
  };
KV_INI_ERROR(ParsingError, Error)
KV_INI_ERROR(MissingSectionHeaderError, ParsingError)
KV_INI_ERROR(DuplicateSectionError, Error)
KV_INI_ERROR(DuplicateOptionError, Error)
KV_INI_ERROR(InterpolationError, Error)
KV_INI_ERROR(InterpolationSyntaxError, InterpolationError)
KV_INI_ERROR(InterpolationMissingOptionError, InterpolationError)
KV_INI_ERROR(InterpolationDepthError, InterpolationError)
#undef KV_INI_ERROR

inline constexpr const char* DEFAULT_SECTION = "DEFAULT";
inline constexpr int MAX_INTERPOLATION_DEPTH = 10;

// Lower-cases a UTF-8 text the way Python's str.lower does for the
// characters that occur in option names (ASCII and the common scripts).
std::string lower(std::string_view text);
// Upper-cases a UTF-8 text the way Python's str.upper does (full mapping:
// "ß" becomes "SS"); bytes that are not valid UTF-8 are kept.
std::string upper(std::string_view text);

class Store {
 public:
  // Adds an empty section unless it exists (DEFAULT always exists).
  void add_section(const std::string& name);
  bool has_section(const std::string& name) const;

  // Parses INI text read from `file_name` into the store. Sections already in
  // the store are extended. Throws the errors listed above.
  void read_string(std::string_view text, const std::string& file_name);
  // Reads a file; returns false (store unchanged) when it cannot be opened or
  // is not a regular file.
  bool read_file(const std::string& path);
  // The text that read_file would parse, or nothing when it would return false.
  static std::optional<std::string> file_text(const std::string& path);

  // The interpolated value of `option` in `section` (or DEFAULT), or nothing
  // when neither holds it. Interpolation errors name file, line and option.
  std::optional<std::string> get(const std::string& section, std::string_view option) const;
  // The stored text before interpolation.
  std::optional<std::string> get_raw(const std::string& section, std::string_view option) const;

 private:
  struct Option {
    std::string name;  // lower-cased
    std::size_t hash = 0;
    std::string value;
    std::uint32_t line = 0;        // where the option starts
    std::uint32_t file = 0;        // index into files_
    std::uint32_t generation = 0;  // the read that set it
  };
  struct Section {
    std::vector<Option> options;
    std::uint32_t generation = 0;  // the last read that opened it
    const Option* find(std::string_view name, std::size_t hash) const;
    Option* find(std::string_view name, std::size_t hash);
  };

  static std::size_t name_hash(std::string_view name);
  const Section* section(const std::string& name) const;
  const Option* lookup(const std::string& section, std::string_view option) const;
  void interpolate(const std::string& section, const Option& top, const Option& current,
                   std::string_view rest, std::string& out, int depth) const;

  std::vector<std::string> files_;
  std::uint32_t generation_ = 0;
  Section defaults_;
  std::map<std::string, Section> sections_;
};

}  // namespace korvendal::ini
