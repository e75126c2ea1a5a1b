// The package's two decorative text pictures, stored as Base64 text of an XZ
// stream of UTF-8 text and decoded at every call.
#pragma once

#include <string>
#include <string_view>

namespace korvendal::utils {

// Print their picture followed by a line break on standard output.
void splash();
void Peppa();

// Standard-alphabet Base64; characters outside the alphabet are skipped and
// "=" ends the data. Leftover bits that make no byte raise ValueError
// "Incorrect padding".
std::string base64_decode(std::string_view text);
// Decompresses one .xz stream; corrupt data raises Error.
std::string xz_decompress(std::string_view data);
// Base64 + XZ decoding of a stored picture.
std::string picture_text(std::string_view stored);

}  // namespace korvendal::utils
