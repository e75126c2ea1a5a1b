// Finding one member of a JSON object's text without reading the rest: how
// an error answer learns the id of a request that could not be read.
//
// json_member_text walks the top-level object of `text` by its syntax only
// (texts skipped with their escapes, containers by their brackets; numbers
// and words are not checked) and gives the raw text of the value of the
// last member named `name` that lies before the end of the text or the
// first place where the walk cannot go on; nothing when there is none. A
// name is compared as written (one spelled with escapes is not found). The
// walk takes time in proportion to the text and no memory; the caller reads
// the value it is given with its own reader.
#pragma once

#include <optional>
#include <string_view>

namespace base {

std::optional<std::string_view> json_member_text(std::string_view text, std::string_view name);

}  // namespace base
