// Reads stored records, and the trees of stored snapshots, beside the
// server's own use of its state.
//
// A record never changes once it is stored, nor does a snapshot's tree, and
// a state kept in a file is a database with a write-ahead log, whose readers
// see its last commit while the server writes. So a record or a snapshot's
// tree is read on a database connection of its own, without the server's
// lock: a client reading a large one holds up no other client's request. A
// record's text goes out as it is stored (the form the server wrote, which
// every client reads): it is not read into values and written out again.
// A snapshot's row and the tree it names are read in one transaction, so
// that a change which drops the snapshot meanwhile (the oldest go as new
// ones come) is not seen half-way: the read finds the tree whole, or finds
// no snapshot.
//
// Reads go on side by side, each on a connection of its own: one that is
// free, or one opened for it, up to kConnections, which stay open until the
// reader closes (a connection closed while others hold the file would leave
// its descriptor for the next one to open, unchecked); beyond them a read
// waits for one to be free, a few milliseconds at most, since no read waits
// on a client. A read whose client has gone is not begun, and stops between
// two pieces of its text (a 35-MB record is read in some tens of
// milliseconds). A state in memory, or one
// whose file is not the one the server locked, has no reader: the server
// reads its records and snapshots under its lock, as everything else.
#pragma once

#include <sys/types.h>

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

struct sqlite3;
struct sqlite3_stmt;
struct sqlite3_blob;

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
    // Its client went before it was read whole: nothing is answered.
    unwanted,
  };
  struct Read {
    Found found = Found::elsewhere;
    std::string text;  // the stored document, when found
  };
  // Record `rid`. `room` is called with the length of its text before the
  // text is read, and may refuse (what it throws passes); `gone` (if set)
  // is asked between the pieces of a long text whether its client has gone.
  Read read(std::int64_t rid, const std::function<void(std::size_t)>& room,
            const std::function<bool()>& gone = {});
  // The tree of snapshot `tid` (no: no such snapshot), its text as stored,
  // `room` and `gone` as for a record. A tree that the snapshot names and
  // the database does not hold is `elsewhere`: the server names what is
  // missing.
  Read read_tree(std::int64_t tid, const std::function<void(std::size_t)>& room,
                 const std::function<bool()>& gone = {});

  // Closes the connections, once the reads under way have ended; later
  // reads find nothing here. The server's own close of the state needs them
  // closed first (the log is copied into the file by the last connection).
  void close();

  // How many connections are open now (for tests).
  std::size_t connections();

  // The most connections that reads open.
  static constexpr std::size_t kConnections = 8;
  // A long text is read in pieces of this many bytes.
  static constexpr std::size_t kPiece = std::size_t{4} << 20;

 private:
  // One database connection, its statement, and the record's text that a
  // read has open on it (none once the read is done: a connection is given
  // back only so).
  struct Connection {
    sqlite3* db = nullptr;
    sqlite3_stmt* exists = nullptr;
    // Prepared at the first read of a snapshot's tree.
    sqlite3_stmt* snapshot_exists = nullptr;
    sqlite3_stmt* tree_row = nullptr;
    sqlite3_blob* blob = nullptr;
    ~Connection();
  };
  RecordReader(std::string path, dev_t device, ino_t inode);
  // A connection of its own to the database file, or nullptr (`why` set).
  std::unique_ptr<Connection> connect(std::string& why) const;
  // A free connection, or a new one (waiting for one to be free beyond
  // kConnections, while `gone` says its client is there); nullptr when
  // closed, when none opens, or when its client has gone.
  std::unique_ptr<Connection> take(const std::function<bool()>& gone, bool& unwanted);
  void give_back(std::unique_ptr<Connection> c);
  // Reads with a connection taken, given back after `on` (reading on it).
  Read with_connection(const std::function<bool()>& gone, const std::function<Read(Connection&)>& on);
  Read read_on(Connection& c, std::int64_t rid, const std::function<void(std::size_t)>& room,
               const std::function<bool()>& gone);
  Read read_tree_on(Connection& c, std::int64_t tid, const std::function<void(std::size_t)>& room,
                    const std::function<bool()>& gone);
  // The text of the blob open on `c` (`what` names it in what is logged),
  // its room asked first, `gone` asked between its pieces.
  static Read read_open(Connection& c, const std::string& what, const std::function<void(std::size_t)>& room,
                        const std::function<bool()>& gone);

  const std::string path_;
  const dev_t device_;
  const ino_t inode_;
  std::mutex mu_;
  std::condition_variable returned_;
  std::vector<std::unique_ptr<Connection>> free_;  // under mu_
  std::size_t opened_ = 0;                         // open or opening, under mu_
  // Taken by reads (or being opened for one) and not given back: with the
  // free ones, every open one (under mu_; the server stops at once when
  // that is not so).
  std::size_t lent_ = 0;
  bool closed_ = false;                            // under mu_
};

namespace testing {
// Runs `hook` in every read of a record or a snapshot's tree by a reader,
// once its room is given and before its text is read (empty: none).
void before_record_read(std::function<void()> hook);
}  // namespace testing

}  // namespace platform::razud
