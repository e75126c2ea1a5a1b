#include "platform/razud/store.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/errors.hpp"
#include "base/text.hpp"
#include "platform/razud/wire.hpp"

namespace platform::razud {

namespace {

[[noreturn]] void os_error(const std::string& what, const std::string& path) {
  throw base::OSError(what + " " + base::repr_text(path) + ": " + std::strerror(errno));
}

void write_all(int fd, std::string_view data, const std::string& path) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      os_error("cannot write", path);
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
}

void sync_dir(const std::string& file) {
  const std::filesystem::path parent = std::filesystem::path(file).parent_path();
  const std::string dir = parent.empty() ? std::string(".") : parent.string();
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) os_error("cannot read", path);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace

std::unique_ptr<StateStore> StateStore::open(const std::string& path, State& state) {
  std::unique_ptr<StateStore> store(new StateStore(path));
  if (std::filesystem::exists(path)) {
    try {
      state = from_value(wire::decode(read_file(path)));
    } catch (const base::Error& e) {
      throw base::ValueError("cannot read the state file " + base::repr_text(path) + ": " +
                             e.message());
    }
    const std::string jpath = store->journal_path();
    if (std::filesystem::exists(jpath)) {
      const std::string journal = read_file(jpath);
      std::size_t pos = 0;
      while (pos < journal.size()) {
        const std::size_t nl = journal.find('\n', pos);
        if (nl == std::string::npos) break;  // torn last line: never acknowledged
        try {
          const base::Value entry = wire::decode(std::string_view(journal).substr(pos, nl - pos));
          const std::int64_t seq = entry["seq"].as_int();
          if (seq > state.seq) {
            if (seq != state.seq + 1) {
              throw base::ValueError("it skips from change " + std::to_string(state.seq) +
                                     " to " + std::to_string(seq));
            }
            apply(state, entry["change"]);
          }
        } catch (const base::Error& e) {
          throw base::ValueError("cannot replay the journal " + base::repr_text(jpath) +
                                 " at byte " + std::to_string(pos) + ": " + e.message());
        }
        pos = nl + 1;
      }
    }
  }
  store->compact(state);
  return store;
}

StateStore::~StateStore() {
  if (journal_fd_ >= 0) ::close(journal_fd_);
}

void StateStore::open_journal() {
  if (journal_fd_ >= 0) ::close(journal_fd_);
  const std::string jpath = journal_path();
  journal_fd_ = ::open(jpath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (journal_fd_ < 0) os_error("cannot open", jpath);
  if (::fsync(journal_fd_) != 0) os_error("cannot sync", jpath);
  journal_bytes_ = 0;
}

void StateStore::append(const State& state, const base::Value& change) {
  std::string line = "{\"seq\":" + std::to_string(state.seq) + ",\"change\":";
  wire::encode_to(line, change);
  line += "}\n";
  write_all(journal_fd_, line, journal_path());
  if (::fdatasync(journal_fd_) != 0) os_error("cannot sync", journal_path());
  journal_bytes_ += line.size();
  if (journal_bytes_ > compact_bytes) compact(state);
}

void StateStore::compact(const State& state) {
  const std::string tmp = path_ + ".tmp";
  const std::string content = wire::encode(to_value(state)) + "\n";
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) os_error("cannot create", tmp);
  try {
    write_all(fd, content, tmp);
    if (::fsync(fd) != 0) os_error("cannot sync", tmp);
  } catch (...) {
    ::close(fd);
    throw;
  }
  ::close(fd);
  if (::rename(tmp.c_str(), path_.c_str()) != 0) os_error("cannot replace", path_);
  sync_dir(path_);
  open_journal();
}

}  // namespace platform::razud
