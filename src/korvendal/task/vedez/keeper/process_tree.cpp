#include "korvendal/task/vedez/keeper/process_tree.hpp"

#include <sys/types.h>

namespace korvendal::vedez::proc {

namespace {

// Processes found so far: an open-addressed table of pids (0: free).
class Found {
 public:
  bool has(pid_t pid) const {
    if (pid <= 0) return false;
    for (std::size_t i = slot(pid);; i = (i + 1) & (kSlots - 1)) {
      if (slots_[i] == pid) return true;
      if (slots_[i] == 0) return false;
    }
  }
  // False when the table is full.
  bool add(pid_t pid) {
    if (size_ >= kMaxBelow) return false;
    std::size_t i = slot(pid);
    while (slots_[i] != 0 && slots_[i] != pid) i = (i + 1) & (kSlots - 1);
    if (slots_[i] == 0) ++size_;
    slots_[i] = pid;
    return true;
  }

 private:
  static constexpr std::size_t kSlots = 4096;  // a power of two, a third above kMaxBelow
  static std::size_t slot(pid_t pid) { return (static_cast<std::uint32_t>(pid) * 2654435761u) & (kSlots - 1); }
  pid_t slots_[kSlots] = {};
  std::size_t size_ = 0;
};

// A chain of parents read against the order of reading is at most this
// long: a tree deeper than that is followed further by the next walk.
constexpr int kMaxReadings = 64;

// Processes read before their parent (a parent with a higher pid, as after
// the pids wrapped around): only those can have been passed over. Past
// kMaxLate of them, the processes are read again in any case.
constexpr std::size_t kMaxLate = 64;

}  // namespace

void each_below(std::uint64_t floor, bool (*root)(const Process&, void*), void (*visit)(const Process&, void*),
                void* context) {
  Found found;
  bool full = false;
  for (int reading = 0; reading < kMaxReadings && !full; ++reading) {
    pid_t late[kMaxLate];
    std::size_t n_late = 0;
    bool too_many_late = false;
    each([&](const Process& p) {
      if (p.started < floor || found.has(p.pid)) return;
      if (!found.has(p.parent) && !root(p, context)) {
        if (p.parent > p.pid) {
          if (n_late < kMaxLate) {
            late[n_late++] = p.parent;
          } else {
            too_many_late = true;
          }
        }
        return;
      }
      if (!found.add(p.pid)) full = true;
      visit(p, context);
    });
    // Nothing passed over whose parent has since been found: done.
    bool again = too_many_late;
    for (std::size_t i = 0; i < n_late && !again; ++i) again = found.has(late[i]);
    if (!again) return;
  }
}

}  // namespace korvendal::vedez::proc
