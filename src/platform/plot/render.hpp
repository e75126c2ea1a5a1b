// Rendering a figure to a file: PNG at the figure's dpi (or the one given),
// SVG and PDF in points, chosen by the file extension (case ignored). PLplot
// draws through its "extcairo" device onto a cairo surface that this layer
// owns; image cells are painted straight onto that surface.
//
// Every check runs before PLplot is touched, so its own error path (which
// ends the process) is never reached: ValueError for an unknown extension
// ("savefig: unknown file extension '.bmp' of 'x.bmp' (use .png, .svg or
// .pdf)"), a dpi that is not finite and positive, or a picture beyond the
// pixel limit; FileNotFoundError for a missing folder, OSError (or
// PermissionError) for a folder that cannot be written. The file is written
// under a temporary name in its folder and renamed into place, so a failed
// render leaves no partial file and an existing file stays whole.
//
// Renders may run from several threads at once; the PLplot part runs under
// one process-wide lock.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>

namespace platform::plot {

class Figure;

enum class Format { Png, Svg, Pdf };

// The format named by `path`'s extension; ValueError otherwise.
Format format_for(const std::filesystem::path& path);

void render(const Figure& fig, const std::filesystem::path& path, std::optional<double> dpi = {});

// Largest picture a render makes, in pixels (width x height); 100 million
// by default.
void set_max_pixels(std::int64_t pixels);
std::int64_t max_pixels();

}  // namespace platform::plot
