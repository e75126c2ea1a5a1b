/*
 * Wraps a read-only libzip handle for an .xlsx package. The constructor maps open failures to the
 * base error kinds. read inflates one part whole under a byte limit, checked against the
 * directory's stated size and again while inflating. xml parses a part with pugixml and refuses
 * any DTD. The free helpers match names by local part, ignoring any namespace prefix, and decode
 * "_xHHHH_" escapes.
 */
#include "platform/xlsx/archive.hpp"

#include <zip.h>

#include <filesystem>

#include "base/errors.hpp"
#include "base/text.hpp"
#include "base/utf8.hpp"

namespace platform::xlsx::detail {

namespace {

std::string part_repr(std::string_view s) { return base::repr_text(s); }

}  // namespace

// Owns the libzip handle. zip_discard closes it without writing anything back.
struct Archive::Zip {
  zip_t* handle = nullptr;
  ~Zip() {
    if (handle != nullptr) zip_discard(handle);
  }
};

Archive::Archive(std::string path, std::uint64_t max_part_bytes)
    : path_(std::move(path)), max_part_bytes_(max_part_bytes), zip_(std::make_unique<Zip>()) {
  // Checks the path before libzip does, so a missing file or a directory gets its own error kind;
  // ec absorbs the status call's own failure.
  std::error_code ec;
  const auto status = std::filesystem::status(path_, ec);
  if (!std::filesystem::exists(status)) throw base::FileNotFoundError(path_ + ": no such file");
  if (std::filesystem::is_directory(status)) throw base::IsADirectoryError(path_ + ": is a directory");
  int error = 0;
  zip_->handle = zip_open(path_.c_str(), ZIP_RDONLY, &error);
  if (zip_->handle != nullptr) return;
  switch (error) {
    case ZIP_ER_NOENT: throw base::FileNotFoundError(path_ + ": no such file");
    case ZIP_ER_NOZIP:
    case ZIP_ER_INCONS: throw base::ValueError(path_ + ": not a zip archive, so not an .xlsx workbook");
    case ZIP_ER_OPEN:
    case ZIP_ER_READ: throw base::PermissionError(path_ + ": cannot be read");
    // Any other libzip code is reported as a ValueError carrying libzip's own message for it.
    default: {
      zip_error_t e;
      zip_error_init_with_code(&e, error);
      std::string what = zip_error_strerror(&e);
      zip_error_fini(&e);
      throw base::ValueError(path_ + ": cannot be opened as a zip archive: " + what);
    }
  }
}

Archive::~Archive() = default;

// Flags 0 ask libzip for an exact, case-sensitive name match.
bool Archive::has(const std::string& part) const { return zip_name_locate(zip_->handle, part.c_str(), 0) >= 0; }

std::string Archive::read(const std::string& part) const {
  const zip_int64_t index = zip_name_locate(zip_->handle, part.c_str(), 0);
  if (index < 0) throw base::ValueError(path_ + ": the workbook has no part " + part_repr(part));
  zip_stat_t st;
  zip_stat_init(&st);
  if (zip_stat_index(zip_->handle, static_cast<zip_uint64_t>(index), 0, &st) != 0)
    throw base::ValueError(path_ + ": part " + part_repr(part) + " cannot be read: " + zip_strerror(zip_->handle));
  auto too_big = [&](std::uint64_t size) {
    return base::ValueError(path_ + ": part " + part_repr(part) + " inflates to " + std::to_string(size) +
                            " bytes, above the limit of " + std::to_string(max_part_bytes_) + " bytes");
  };
  // Rejects a part whose stated size is already over the limit, before any inflating.
  if ((st.valid & ZIP_STAT_SIZE) != 0 && st.size > max_part_bytes_) throw too_big(st.size);

  zip_file_t* f = zip_fopen_index(zip_->handle, static_cast<zip_uint64_t>(index), 0);
  if (f == nullptr)
    throw base::ValueError(path_ + ": part " + part_repr(part) + " cannot be read: " + zip_strerror(zip_->handle));
  std::string out;
  // Reserves only when the directory gives a size; otherwise the string grows as chunks arrive.
  if ((st.valid & ZIP_STAT_SIZE) != 0) out.reserve(static_cast<std::size_t>(st.size));
  char buf[1 << 16];
  for (;;) {
    const zip_int64_t n = zip_fread(f, buf, sizeof buf);
    // On a read error the file is closed before throwing, taking the message first because closing
    // frees the error.
    if (n < 0) {
      const std::string what = zip_error_strerror(zip_file_get_error(f));
      zip_fclose(f);
      throw base::ValueError(path_ + ": part " + part_repr(part) + " cannot be read: " + what);
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
    // Checked after each 64 KiB chunk, so at most one chunk beyond the limit is ever held.
    if (out.size() > max_part_bytes_) {  // the directory understated the size
      zip_fclose(f);
      throw too_big(out.size());
    }
  }
  zip_fclose(f);
  return out;
}

std::unique_ptr<pugi::xml_document> Archive::xml(const std::string& part) const {
  const std::string text = read(part);
  auto doc = std::make_unique<pugi::xml_document>();
  // No entity of a DTD is ever expanded; a DTD is refused outright.
  const unsigned options = pugi::parse_default | pugi::parse_ws_pcdata_single | pugi::parse_doctype;
  const pugi::xml_parse_result r = doc->load_buffer(text.data(), text.size(), options, pugi::encoding_auto);
  if (!r)
    throw base::ValueError(path_ + ": part " + part_repr(part) + " is not well-formed XML: " + r.description() +
                           " at byte " + std::to_string(r.offset));
  // Only top-level nodes are checked, which is where a DOCTYPE declaration can appear.
  for (const auto& n : doc->children())
    if (n.type() == pugi::node_doctype)
      throw base::ValueError(path_ + ": part " + part_repr(part) + " declares a DTD, which a workbook does not use");
  return doc;
}

// Everything after the last colon: "r:id" gives "id", and a name with no colon is returned whole.
std::string_view local_name(const char* name) {
  const std::string_view n(name);
  const auto colon = n.rfind(':');
  return colon == std::string_view::npos ? n : n.substr(colon + 1);
}

// Only element children are considered. When none matches, an empty node comes back, and further
// pugixml lookups on it find nothing.
pugi::xml_node child(const pugi::xml_node& node, std::string_view local) {
  for (const auto& c : node.children())
    if (c.type() == pugi::node_element && local_name(c.name()) == local) return c;
  return {};
}

pugi::xml_attribute attribute(const pugi::xml_node& node, std::string_view local) {
  for (const auto& a : node.attributes())
    if (local_name(a.name()) == local) return a;
  return {};
}

// Example: "a_x0041_b" gives "aAb". An escape needs the full seven characters and four hex digits.
// Otherwise the '_' is copied as is and scanning goes on from the next character.
std::string unescape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  for (std::size_t i = 0; i < text.size();) {
    if (text[i] == '_' && i + 6 < text.size() && text[i + 1] == 'x' && text[i + 6] == '_') {
      int code = 0;
      bool ok = true;
      for (std::size_t k = 2; k < 6; ++k) {
        const int h = hex(text[i + k]);
        ok = ok && h >= 0;
        code = code * 16 + (h < 0 ? 0 : h);
      }
      if (ok) {
        // The code point is written as UTF-8.
        base::utf8::append(out, static_cast<std::uint32_t>(code));
        i += 7;
        continue;
      }
    }
    out.push_back(text[i]);
    ++i;
  }
  return out;
}

}  // namespace platform::xlsx::detail
