/*
 * Reads the mark that a serving server leaves in a state's database file, and turns it into a
 * start's refusal or warning. check_log_beside uses mark_in to read the mark straight from the
 * file's header through the locked descriptor, then looks for the write-ahead log beside the path.
 * Only when it refuses does it call marked_path, which reads the path the server ran on so the
 * message can name that server's log. damaged_words adds advice to damaged-file errors.
 */
#include "platform/razud/state_mark.hpp"

#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>

#include <spdlog/spdlog.h>

#include "base/errors.hpp"
#include "base/text.hpp"

namespace platform::razud::state_mark {

namespace {

// Where the header holds the user version.
constexpr off_t kUserVersionAt = 60;

// The path that the server which marked the database at `path` ran on, as
// the file alone holds it ("" when that cannot be read). The file is read
// as it is, without a log and without making one.
std::string marked_path(const std::string& path) {
  // The path is written as a URI so that immutable=1 can be passed; '%', '?' and '#' would be read
  // as escapes, query or fragment, so they are percent-encoded, e.g. '?' becomes "%3F".
  std::string uri = "file:";
  for (const char c : absolute(path)) {
    if (c == '%' || c == '?' || c == '#') {
      char hex[4];
      std::snprintf(hex, sizeof hex, "%%%02X", static_cast<unsigned char>(c));
      uri += hex;
    } else {
      uri += c;
    }
  }
  uri += "?immutable=1";
  sqlite3* db = nullptr;
  std::string at;
  if (sqlite3_open_v2(uri.c_str(), &db, SQLITE_OPEN_READONLY | SQLITE_OPEN_URI | SQLITE_OPEN_NOFOLLOW, nullptr) ==
      SQLITE_OK) {
    sqlite3_stmt* q = nullptr;
    // A file without a meta table makes the prepare fail and leaves q null, so the step below is
    // skipped and the result stays empty.
    sqlite3_prepare_v2(db, "SELECT value FROM meta WHERE name = ?", -1, &q, nullptr);
    sqlite3_bind_text(q, 1, kRunningAt, -1, SQLITE_STATIC);
    // Only a text value counts; a missing row or a value of another type gives "".
    if (q && sqlite3_step(q) == SQLITE_ROW && sqlite3_column_type(q, 0) == SQLITE_TEXT) {
      const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(q, 0));
      at.assign(p, static_cast<std::size_t>(sqlite3_column_bytes(q, 0)));
    }
    sqlite3_finalize(q);
  }
  // sqlite3_open_v2 can hand back a handle even when it fails, so it is closed either way; closing
  // null does nothing.
  sqlite3_close(db);
  return at;
}

}  // namespace

std::uint32_t mark_in(int fd) {
  unsigned char b[4] = {};
  // The user version is a big-endian 4-byte integer at offset 60 of the header; a short read, as
  // of a file under 64 bytes, counts as no mark.
  if (::pread(fd, b, sizeof b, kUserVersionAt) != static_cast<ssize_t>(sizeof b)) return 0;
  return std::uint32_t{b[0]} << 24 | std::uint32_t{b[1]} << 16 | std::uint32_t{b[2]} << 8 | b[3];
}

std::string absolute(const std::string& path) {
  std::error_code ec;
  const std::filesystem::path p = std::filesystem::absolute(path, ec);
  // lexically_normal drops "." and ".." parts, so "/s/./a" and "/s/a" compare equal when the
  // marked path is checked.
  return ec ? path : p.lexically_normal().string();
}

void check_log_beside(const std::string& path, int fd, bool without_log) {
  if (mark_in(fd) == 0) return;
  const std::string log = path + "-wal";
  struct stat st{};
  const bool missing = ::lstat(log.c_str(), &st) != 0;
  // A log that is there and either holds bytes or is not a regular file lets the start go on; only
  // a missing log or an empty regular one goes further.
  if (!missing && (!S_ISREG(st.st_mode) || st.st_size > 0)) return;
  const std::string why = base::repr_text(log) + (missing ? " is missing" : " is empty");
  if (without_log) {
    spdlog::warn("the state {} was not stopped cleanly and its write-ahead log is not beside it ({}); it is served "
                 "as its file holds it (--without-log): the writes that only the log had are lost",
                 base::repr_text(path), why);
    return;
  }
  const std::string ran_at = marked_path(path);
  // For a copy at /b/s of a state served at /a/s, the marked path differs, so the message names
  // /a/s-wal as the log to put back.
  const bool elsewhere = !ran_at.empty() && ran_at != absolute(path);
  const std::string was = elsewhere ? " as " + base::repr_text(ran_at) : "";
  const std::string from = elsewhere ? " (it was " + base::repr_text(ran_at + "-wal") + " where the server ran)" : "";
  throw base::OSError(
      "the state " + base::repr_text(path) + " was not stopped cleanly: a server ran on it" + was +
      " and did not close it (it was killed, crashed or still runs), or it is a copy made while that server ran, so "
      "its last writes may be only in that server's write-ahead log, which is not beside it (" + why +
      "); it was not used (once that server has ended, put its log back as " + base::repr_text(log) + from +
      " and start again; a copy made with sqlite3's .backup holds every write up to the copy: start it once with "
      "--without-log; a copy made otherwise while its server ran may miss its last writes: copy the state again "
      "with .backup, or once its server has stopped; if the log is lost for good, start once with --without-log to "
      "serve what the file holds, without the writes that only the log had)");
}

std::string damaged_words(int rc) {
  // Extended result codes keep the primary code in the low byte, so SQLITE_CORRUPT_VTAB still
  // matches SQLITE_CORRUPT.
  const int primary = rc & 0xff;
  if (primary != SQLITE_CORRUPT && primary != SQLITE_NOTADB) return "";
  return " (the file is damaged; a state copied while its server ran, its file and its log at different moments, "
         "may be: it was not used; to copy a running state, use sqlite3's .backup and start the copy once with "
         "--without-log, or copy its file once its server has stopped)";
}

}  // namespace platform::razud::state_mark
