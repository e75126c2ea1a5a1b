// What the tests of a state's files expect of its names: the refusal of a
// state with a second name, and the names left in its folder.
#pragma once

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

namespace razud_test {

// The refusal of the state `at`, which has two names.
inline std::string two_names(const std::string& at) {
  return "the state '" + at +
         "' has 2 names (hard links to one file); a server keeps its write-ahead log beside the name it was started "
         "on, so a start by another name would not see every write it acknowledged; it was not used (keep one name, "
         "the one with a '-wal' file beside it if there is one, remove the others, and start on it)";
}

// The refusal of a first start on the state `at` that finds the log files
// `files` (their paths, in the order -wal, -shm, -journal) without it.
inline std::string logs_without_state(const std::string& at, const std::vector<std::string>& files) {
  const bool one = files.size() == 1;
  std::string listed;
  for (std::size_t i = 0; i < files.size(); ++i) {
    if (i > 0) listed += i + 1 == files.size() ? " and " : ", ";
    listed += "'" + files[i] + "'";
  }
  const std::string them = one ? "it" : "them";
  return "the state '" + at + "' is not there, but " + (one ? "its log file " : "its log files ") + listed +
         (one ? " is" : " are") +
         ": what is left of a state that was deleted or moved while a server ran on it or after one ended without a "
         "clean stop (a crash or a kill), which may hold its last writes; " + (one ? "it was" : "they were") +
         " not used and no state was made (to start anew, remove " + them +
         "; to go on with that state, put its file back as '" + at + "', or move " + them +
         " beside it under its new name, with the same ending)";
}

// The refusal of the state `at`, which a server that ran on it as `ran_at`
// ("": as `at`) did not close, when its log `at`-wal is missing or empty
// (`why`).
inline std::string not_stopped_cleanly(const std::string& at, const std::string& ran_at, const std::string& why) {
  return "the state '" + at + "' was not stopped cleanly: a server ran on it" +
         (ran_at.empty() ? "" : " as '" + ran_at + "'") +
         " and did not close it (it was killed, crashed or still runs), or it is a copy made while that server ran, "
         "so its last writes may be only in that server's write-ahead log, which is not beside it ('" + at +
         "-wal' is " + why + "); it was not used (once that server has ended, put its log back as '" + at + "-wal'" +
         (ran_at.empty() ? "" : " (it was '" + ran_at + "-wal' where the server ran)") +
         " and start again; a copy made with sqlite3's .backup holds every write up to the copy: start it once with "
         "--without-log; a copy made otherwise while its server ran may miss its last writes: copy the state again "
         "with .backup, or once its server has stopped; if the log is lost for good, start once with --without-log "
         "to serve what the file holds, without the writes that only the log had)";
}

// What a start adds to the error of a damaged database file.
inline const std::string kDamaged =
    " (the file is damaged; a state copied while its server ran, its file and its log at different moments, may be: "
    "it was not used; to copy a running state, use sqlite3's .backup and start the copy once with --without-log, or "
    "copy its file once its server has stopped)";

// The names in `dir`, sorted.
inline std::vector<std::string> names_in(const std::filesystem::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace razud_test
