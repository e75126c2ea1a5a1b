/*
 * Renders a figure into a PNG, SVG or PDF file, checking the format, dpi and size before anything
 * is drawn. `render` turns the figure's inches into device units, opens a `TempFile` beside the
 * destination, makes the matching cairo surface and draws onto it with PLplot under one
 * process-wide mutex. SVG and PDF surfaces stream their bytes straight into the temporary file
 * through `TempFile::write`, while PNG is drawn in memory and encoded by `write_png`. Only after
 * the surface is finished and destroyed does `commit` rename the file into place. Any throw before
 * that leaves the `TempFile` destructor to remove the file.
 */
#include "platform/plot/render.hpp"

#include <cairo-pdf.h>
#include <cairo-svg.h>
#include <cairo.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>

#include "base/errors.hpp"
#include "base/text.hpp"
#include "platform/plot/render_detail.hpp"
#include "platform/plot/scene.hpp"

namespace platform::plot {

namespace {

// Shared by every render and read once per call through max_pixels; atomic so set_max_pixels may
// run while other threads render.
std::atomic<std::int64_t> g_max_pixels{100'000'000};

// A function-local static, built on first call, so it exists before any render takes it.
std::mutex& plplot_mutex() {
  static std::mutex mu;
  return mu;
}

std::string quoted(const std::filesystem::path& p) { return base::repr_text(p.string()); }

// Lowers ASCII letters only, so ".PNG" and ".Png" both match ".png".
std::string lower(std::string s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

// Maps errno to the nearest error type, for example ENOENT to FileNotFoundError, and appends the
// system's message to `what`.
[[noreturn]] void throw_os(const std::string& what, int err) {
  const std::string text = what + ": " + std::strerror(err);
  if (err == ENOENT) throw base::FileNotFoundError(text);
  if (err == EACCES || err == EPERM) throw base::PermissionError(text);
  if (err == EISDIR) throw base::IsADirectoryError(text);
  throw base::OSError(text);
}

// A file under a temporary name beside its destination, renamed into place
// by `commit`; removed if never committed.
class TempFile {
 public:
  // Checks that the folder exists and is a folder, then builds a name unique per process and call.
  // For example "out.png" becomes ".out.png.tmp-<pid>-0", then "-1", and so on. O_EXCL makes the
  // open fail rather than reuse a file that already has that name.
  explicit TempFile(const std::filesystem::path& dest) : dest_(dest) {
    static std::atomic<unsigned> counter{0};
    const std::filesystem::path folder = dest.has_parent_path() ? dest.parent_path() : std::filesystem::path(".");
    std::error_code ec;
    // The error_code overload turns a failing lookup into a status that does not "exist" instead
    // of throwing.
    const auto status = std::filesystem::status(folder, ec);
    if (!std::filesystem::exists(status)) {
      throw base::FileNotFoundError("savefig: folder " + quoted(folder) + " does not exist");
    }
    if (!std::filesystem::is_directory(status)) {
      throw base::OSError("savefig: " + quoted(folder) + " is not a folder");
    }
    std::string name = ".";
    name += dest.filename().string();
    name += ".tmp-" + std::to_string(::getpid()) + "-" + std::to_string(counter++);
    path_ = folder / name;
    const int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0) throw_os("savefig: cannot write in folder " + quoted(folder), errno);
    file_ = ::fdopen(fd, "wb");
    if (!file_) {
      // errno is saved first because close and unlink may overwrite it.
      const int err = errno;
      ::close(fd);
      ::unlink(path_.c_str());
      throw_os("savefig: cannot write " + quoted(dest_), err);
    }
  }
  // An uncommitted file, after a throw anywhere in render, is closed and unlinked, so no partial
  // file stays behind.
  ~TempFile() {
    if (file_) std::fclose(file_);
    if (!committed_) ::unlink(path_.c_str());
  }
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;

  // The cairo stream callback, whose closure is the TempFile passed when the surface was made. It
  // records errno, or EIO when fwrite left errno at zero, so check_surface can report the system's
  // reason.
  static cairo_status_t write(void* closure, const unsigned char* data, unsigned int length) {
    auto* self = static_cast<TempFile*>(closure);
    if (std::fwrite(data, 1, length, self->file_) != length) {
      self->error_ = errno ? errno : EIO;
      return CAIRO_STATUS_WRITE_ERROR;
    }
    return CAIRO_STATUS_SUCCESS;
  }

  void commit() {
    // Not synced to the disk: a figure can be drawn again, and the rename
    // alone already keeps readers from ever seeing a partial file.
    const bool flushed = std::fflush(file_) == 0;
    // Captured right after fflush, since fclose may change errno.
    const int err = errno;
    const bool closed = std::fclose(file_) == 0;
    file_ = nullptr;
    // A write error recorded by the callback wins over the flush or close errno.
    if (!flushed || !closed || error_) throw_os("savefig: cannot write " + quoted(dest_), error_ ? error_ : err);
    // rename replaces an existing destination in one step, so readers see either the old file or
    // the whole new one.
    if (::rename(path_.c_str(), dest_.c_str()) != 0) throw_os("savefig: cannot write " + quoted(dest_), errno);
    committed_ = true;
  }

  int error() const { return error_; }
  std::FILE* stream() const { return file_; }

 private:
  std::filesystem::path dest_, path_;
  std::FILE* file_ = nullptr;
  int error_ = 0;
  bool committed_ = false;
};

struct SurfaceDeleter {
  void operator()(cairo_surface_t* s) const { cairo_surface_destroy(s); }
};
struct ContextDeleter {
  void operator()(cairo_t* c) const { cairo_destroy(c); }
};

// On a failed surface, prefers the system error recorded by the write callback over cairo's
// generic status text.
void check_surface(cairo_surface_t* s, const std::filesystem::path& path, const TempFile& file) {
  const cairo_status_t status = cairo_surface_status(s);
  if (status == CAIRO_STATUS_SUCCESS) return;
  if (file.error()) throw_os("savefig: cannot write " + quoted(path), file.error());
  throw base::OSError("savefig: cannot write " + quoted(path) + ": " + cairo_status_to_string(status));
}

}  // namespace

void set_max_pixels(std::int64_t pixels) { g_max_pixels = pixels; }
std::int64_t max_pixels() { return g_max_pixels; }

Format format_for(const std::filesystem::path& path) {
  const std::string ext = lower(path.extension().string());
  if (ext == ".png") return Format::Png;
  if (ext == ".svg") return Format::Svg;
  if (ext == ".pdf") return Format::Pdf;
  throw base::ValueError("savefig: unknown file extension " + base::repr_text(path.extension().string()) + " of " +
                         quoted(path) + " (use .png, .svg or .pdf)");
}

void render(const Figure& fig, const std::filesystem::path& path, std::optional<double> dpi) {
  const Format format = format_for(path);
  const double d = dpi.value_or(fig.dpi());
  // !(d > 0) also rejects NaN, which fails every comparison.
  if (!(d > 0) || !std::isfinite(d)) throw base::ValueError("savefig: dpi must be finite and positive, not " + base::repr_real(d));
  const std::string name = "figure " + std::to_string(fig.number());
  if (!(fig.width() > 0) || !(fig.height() > 0) || !std::isfinite(fig.width()) || !std::isfinite(fig.height())) {
    throw base::ValueError("savefig: " + name + " has no finite positive size");
  }
  // PNG: one device unit per output pixel. SVG and PDF: tenths of a point.
  const double per_inch = format == Format::Png ? d : 720.0;
  // For example, a 6.4 x 4.8 inch figure at dpi 100 gives 640 x 480 device units as PNG, and 4608
  // x 3456 tenths of a point as SVG or PDF.
  const double wdev = std::round(fig.width() * per_inch), hdev = std::round(fig.height() * per_inch);
  if (wdev < 1 || hdev < 1) throw base::ValueError("savefig: " + name + " is smaller than one pixel at dpi " + base::repr_real(d));
  // Counted at the dpi for every format, so the limit applies to vector output too. The 1e8 caps
  // keep the device sizes within an int.
  const double pixels = std::round(fig.width() * d) * std::round(fig.height() * d);
  if (pixels > static_cast<double>(max_pixels()) || wdev > 1e8 || hdev > 1e8) {
    throw base::ValueError("savefig: " + name + " would be " + base::repr_real(std::round(fig.width() * d)) + " x " +
                           base::repr_real(std::round(fig.height() * d)) + " pixels, more than the limit of " +
                           std::to_string(max_pixels()));
  }
  const FigureLayout layout = fig.layout();
  detail::Device device;
  // Device units per layout pixel, the layout being made at the figure's own dpi. A PNG at dpi 200
  // of a dpi-100 figure gives 2.
  device.per_px = per_inch / fig.dpi();
  device.per_pt = per_inch / 72.0;
  device.width = static_cast<int>(wdev);
  device.height = static_cast<int>(hdev);
  // Vector surfaces are sized in points, so a scale of 0.1 turns the tenths of a point used for
  // drawing into cairo points.
  device.cairo_scale = format == Format::Png ? 1.0 : 0.1;
  device.raster = format == Format::Png;

  // Made only after every check has passed, so a rejected render creates no file.
  TempFile file(path);
  std::unique_ptr<cairo_surface_t, SurfaceDeleter> surface;
  switch (format) {
    case Format::Png:
      surface.reset(cairo_image_surface_create(CAIRO_FORMAT_ARGB32, device.width, device.height));
      break;
    case Format::Svg:
      // Width and height in points, at 72 per inch; output goes through TempFile::write into the
      // file.
      surface.reset(cairo_svg_surface_create_for_stream(&TempFile::write, &file, fig.width() * 72, fig.height() * 72));
      break;
    case Format::Pdf:
      surface.reset(cairo_pdf_surface_create_for_stream(&TempFile::write, &file, fig.width() * 72, fig.height() * 72));
      break;
  }
  check_surface(surface.get(), path, file);
  std::string complaint;
  {
    // The context is destroyed at the end of this block, before the surface is flushed or
    // finished.
    std::unique_ptr<cairo_t, ContextDeleter> cr(cairo_create(surface.get()));
    cairo_scale(cr.get(), device.cairo_scale, device.cairo_scale);
    // Only the PLplot drawing is serialised; surface creation and file output run unlocked.
    std::lock_guard lock(plplot_mutex());
    complaint = detail::draw_figure(fig, layout, cr.get(), device);
  }
  if (!complaint.empty()) throw base::RuntimeError("savefig: drawing " + name + " failed: " + complaint);
  if (format == Format::Png) {
    // Flushed so that all pending drawing is in the pixel data before write_png reads it.
    cairo_surface_flush(surface.get());
    std::string error;
    if (!detail::write_png(surface.get(), file.stream(), error)) {
      throw base::OSError("savefig: cannot write " + quoted(path) + ": " + error);
    }
  } else {
    // Finishing emits the rest of the vector output through the callback, so write errors can
    // appear here and are checked again.
    cairo_surface_finish(surface.get());
    check_surface(surface.get(), path, file);
  }
  // The surface is destroyed before commit closes the stream, so nothing writes to it afterwards.
  surface.reset();
  file.commit();
}

}  // namespace platform::plot
