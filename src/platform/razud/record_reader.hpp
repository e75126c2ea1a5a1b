// Reads stored records beside the server's own use of its state.
//
// A record never changes once it is stored, and a state kept in a file is a
// database with a write-ahead log, whose readers see its last commit while
// the server writes. So a record is read on a database connection of its
// own, without the server's lock: a client reading a large record holds up
// no other client's request. Its text goes out as it is stored (the form
// the server wrote, which every client reads): it is not read into values
// and written out again.
//
// One reader serves the whole server, one record at a time (a read of a
// 35-MB record takes some tens of milliseconds). A state in memory, or one
// whose file is not the one the server locked, has no reader: the server
// reads its records under its lock, as everything else.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

struct sqlite3;
struct sqlite3_stmt;

namespace platform::razud {

class RecordReader {
 public:
  // A reader of the state at `path`, whose database file is (`device`,
  // `inode`); nullptr (and the reason, logged) when it cannot be opened so.
  static std::unique_ptr<RecordReader> open(const std::string& path, dev_t device, ino_t inode);
  ~RecordReader();
  RecordReader(const RecordReader&) = delete;
  RecordReader& operator=(const RecordReader&) = delete;

  enum class Found {
    yes,
    // No record of that id.
    no,
    // Not read here (the reader is closed, the database answered an error,
    // or the stored text is not one line): the server reads it itself.
    elsewhere,
  };
  struct Read {
    Found found = Found::elsewhere;
    std::string text;  // the stored document, when found
  };
  // Record `rid`. `room` is called with the length of its text before the
  // text is read, and may refuse (what it throws passes).
  Read read(std::int64_t rid, const std::function<void(std::size_t)>& room);

  // Closes the connection, once a read under way has ended; later reads
  // find nothing here. The server's own close of the state needs it closed
  // first (the log is copied into the file by the last connection).
  void close();

 private:
  RecordReader() = default;

  std::mutex mu_;
  sqlite3* db_ = nullptr;
  sqlite3_stmt* exists_ = nullptr;
};

namespace testing {
// Runs `hook` in every read of a record by a reader, once the record's room
// is given and before its text is read (empty: none).
void before_record_read(std::function<void()> hook);
}  // namespace testing

}  // namespace platform::razud
