// The analysis functions' figure saver: a figure and the data it was made
// from, side by side under a base folder.
//
//   auto png = platform::qufit::auxfile::saveconfig_old(base::dict({{"data", record}}),
//                                                       "CZ_['Q0', 'Q1']Q0Q1", fig, basepath);
//
// Files: <base>/<title>.png (the figure) and <base>/<title>.json (the data).
// The title is reduced to the characters A-Z, a-z, 0-9, ".", "_" and "-"
// (every other character becomes "_"; an empty result becomes "figure"), so
// both files stay directly inside the base folder. A base of none is the
// working directory; the folder is made when missing. Both files are written
// under temporary names and renamed into place, so a failed save leaves no
// partial file.
//
// JSON of the data: mappings (keys as text; other keys by their repr),
// lists and tuples as lists, numbers and texts as themselves (non-finite
// reals as the texts "nan", "inf", "-inf"), complex numbers as [re, im],
// arrays as {"dtype": "float64" | "complex128" | "int64", "shape": [...],
// "data": [flat row-major values]}, other objects by their repr.
//
// Errors: TypeError for a base that is not text or none; OSError naming the
// folder or file that cannot be made or written; errors of the renderer.
#pragma once

#include <filesystem>
#include <string>

#include "base/value.hpp"
#include "platform/plot/scene.hpp"

namespace platform::qufit::auxfile {

// The title as it appears in the file names.
std::string file_title(const std::string& title);

// The data in the saver's JSON form (indented, keys in order).
std::string data_json(const base::Value& data);

// Saves both files; returns the PNG's path.
std::filesystem::path saveconfig_old(const base::Value& data, const std::string& title, const plot::Figure& fig,
                                     const base::Value& basepath);

}  // namespace platform::qufit::auxfile
