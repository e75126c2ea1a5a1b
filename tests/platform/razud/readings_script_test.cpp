// examples/calibration_readings.py, the lab script of the source tree, reads
// the client's settings as the client does (the same texts taken, the same
// warnings, the same defaults), and holds an answer to the client's bound
// within its request's time, whatever the server sends.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "base/text.hpp"
#include "base/warnings.hpp"
#include "platform/razud/client.hpp"
#include "support/env.hpp"
#include "support/python_run.hpp"
#include "support/run_program.hpp"

namespace {

const std::string kScript = std::string(KORVENDAL_SOURCE_DIR) + "/examples/calibration_readings.py";

// A setting as a reader took it: the value's text, then what it warned.
struct Reading {
  std::string value;
  std::string warning;
  bool operator==(const Reading&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Reading& r) { return out << r.value << " / " << r.warning; }

template <class Read>
Reading client_reading(Read read) {
  base::CatchWarnings warnings;
  Reading r{read(), ""};
  for (const auto& w : warnings.records()) r.warning += "UserWarning: " + w.message + "\n";
  return r;
}

// The script's readings of both settings for each text (each set as both
// settings at once), from one run of Debian's python3: per text the
// timeout's value and warning, then the bound's, each field ended by a
// record separator (no text of the table holds one).
std::vector<std::pair<Reading, Reading>> script_readings(const std::vector<std::string>& texts) {
  std::string list;
  for (const auto& t : texts) list += base::repr_text(t) + ", ";
  const std::string out = kvtest::run_python(
      "import contextlib, io, os, sys\n"
      "sys.path.insert(0, " + base::repr_text(std::string(KORVENDAL_SOURCE_DIR) + "/examples") + ")\n"
      "import calibration_readings as script\n"
      "for text in [" + list + "]:\n"
      "    os.environ['RAZUD_REQUEST_TIMEOUT'] = os.environ['RAZUD_MAX_ANSWER_BYTES'] = text\n"
      "    for read, shown in ((script.request_timeout, repr), (script.max_answer_bytes, str)):\n"
      "        err = io.StringIO()\n"
      "        with contextlib.redirect_stderr(err):\n"
      "            value = read()\n"
      "        sys.stdout.write(shown(value) + '\\x1e' + err.getvalue() + '\\x1e')\n");
  std::vector<std::string> fields;
  for (std::size_t at = 0, end; (end = out.find('\x1e', at)) != std::string::npos; at = end + 1)
    fields.push_back(out.substr(at, end - at));
  std::vector<std::pair<Reading, Reading>> readings;
  for (std::size_t i = 0; i + 3 < fields.size(); i += 4)
    readings.push_back({{fields[i], fields[i + 1]}, {fields[i + 2], fields[i + 3]}});
  return readings;
}

}  // namespace

// One table of texts drives both readers: every text gives the script the
// value and the warning it gives the client. The texts are those where a
// reader of its own would differ: C's hexadecimal numbers, white space
// before and after, Python's underscores and digits of other scripts,
// overflow, underflow, texts past 64 bits or Python's longest integer text.
TEST(ReadingsScript, ReadsTheSettingsAsTheClientDoes) {
  const std::vector<std::string> texts{
      "0x10",   "0X1p4",    "0x1.8p1", "0x",      "0x1p",       "0x1p2000", "0x1p-1080", "1e3",
      " 5 ",    " 5",       "5 ",      "\t7",     "16\n",       "0",        "-0",        "-1",
      "nan",    "inf",      "-inf",    "infinity", "abc",       "1e999",    "1e300",     "1e-400",
      "4.9e-324", "1_000",  "\xef\xbc\x91\xef\xbc\x92" /* fullwidth 12 */,   "+8",        "+",
      "-",      "+-5",      ".5",      "5.",      ".",          "1e",       "007",       "2.5",
      "1073741824", "1073741825", "2000000000", "99999999999999999999", std::string(5000, '9'),
      "0.1"};
  const auto script = script_readings(texts);
  ASSERT_EQ(script.size(), texts.size());
  for (std::size_t i = 0; i < texts.size(); ++i) {
    SCOPED_TRACE(base::repr_text(texts[i].substr(0, 40)));
    const test_support::ScopedEnv timeout("RAZUD_REQUEST_TIMEOUT", texts[i]);
    const test_support::ScopedEnv bytes("RAZUD_MAX_ANSWER_BYTES", texts[i]);
    EXPECT_EQ(script[i].first,
              client_reading([] { return base::repr_real(platform::razud::request_timeout_from_env()); }));
    EXPECT_EQ(script[i].second,
              client_reading([] { return std::to_string(platform::razud::answer_bytes_setting()); }));
  }
}

// With --task, the record id that task_status answers for the task is a
// whole number from 0: a task without one (not ended, or a server that
// answers -1 or True) ends the script in words naming the task, before any
// record is asked for.
TEST(ReadingsScript, ATasksRecordIdIsAWholeNumberFromZero) {
  const std::string out = kvtest::run_python(
      "import sys\n"
      "sys.path.insert(0, " + base::repr_text(std::string(KORVENDAL_SOURCE_DIR) + "/examples") + ")\n"
      "import calibration_readings as script\n"
      "class Server:\n"
      "    def call(self, method, *args):\n"
      "        if method != 'task_status':\n"
      "            raise RuntimeError('asked for ' + method)\n"
      "        return {'tid': 7, 'status': 'finished', 'rid': rid}\n"
      "script.Server = Server\n"
      "for rid in (None, -1, True, 2.0):\n"
      "    try:\n"
      "        script.main(['calibration_readings.py', 'rabi', '7', '--task'])\n"
      "    except SystemExit as e:\n"
      "        print(e.code)\n");
  std::string expected;
  for (const char* rid : {"None", "-1", "True", "2.0"}) {
    expected += std::string("task 7 has no record id: task_status answered {'tid': 7, 'status': 'finished', 'rid': ") +
                rid + "} (a record id is a whole number from 0)\n";
  }
  EXPECT_EQ(out, expected);
}

namespace {

// A server of one link that reads a request line and then sends an answer
// that does not end: as fast as it can (`pause` zero) or a byte per pause,
// for a minute, when it closes the link (so that a reader that waits for
// the line's end ends too, in other words).
class EndlessAnswer {
 public:
  explicit EndlessAnswer(std::chrono::milliseconds pause) : pause_(pause) {
    listen_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (listen_ < 0 || ::bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(listen_, 4) != 0 ||
        ::getsockname(listen_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
      throw std::runtime_error("no loopback port");
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~EndlessAnswer() {
    done_ = true;
    thread_.join();
    ::close(listen_);
  }
  int port() const { return port_; }

 private:
  // Waits (in steps that look at the end) until `fd` is ready for `events`.
  bool ready(int fd, short events) const {
    while (!done_ && std::chrono::steady_clock::now() < until_) {
      pollfd p{fd, events, 0};
      if (::poll(&p, 1, 50) > 0) return true;
    }
    return false;
  }
  void serve() {
    if (!ready(listen_, POLLIN)) return;
    const int fd = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) return;
    char c = 0;
    while (ready(fd, POLLIN) && ::recv(fd, &c, 1, 0) == 1 && c != '\n') {
    }
    const std::string chunk(pause_.count() == 0 ? 1 << 16 : 1, 'x');
    const std::string head = R"({"id": 1, "result": ")";
    bool ok = ::send(fd, head.data(), head.size(), MSG_NOSIGNAL) > 0;
    while (ok && ready(fd, POLLOUT)) {
      ok = ::send(fd, chunk.data(), chunk.size(), MSG_NOSIGNAL | MSG_DONTWAIT) > 0 || errno == EAGAIN;
      if (pause_.count() > 0) std::this_thread::sleep_for(pause_);
    }
    ::close(fd);
  }

  std::chrono::milliseconds pause_;
  const std::chrono::steady_clock::time_point until_ = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  int listen_ = -1;
  int port_ = 0;
  std::atomic<bool> done_{false};
  std::thread thread_;
};

}  // namespace

// An answer without end: the script stops at the client's bound, in the
// client's words, holding no more than the bound (the script runs in an
// address space of a gigabyte, which an answer read to its end fills); one
// that trickles stops at its request's time, however often a byte comes.
TEST(ReadingsScript, AnAnswerWithoutEndEndsInWordsWithinItsBoundAndItsTime) {
  const struct {
    std::chrono::milliseconds pause;
    const char* bytes;    // RAZUD_MAX_ANSWER_BYTES ("": unset)
    const char* timeout;  // RAZUD_REQUEST_TIMEOUT
    std::string words;    // after "the razud server at 127.0.0.1:PORT"
  } cases[] = {
      {std::chrono::milliseconds(0), "", "600",
       "ValueError: @ sent an answer to 'get_data_by_rid' longer than 67108864 bytes (RAZUD_MAX_ANSWER_BYTES); the "
       "link is closed"},
      {std::chrono::milliseconds(0), "1048576", "600",
       "ValueError: @ sent an answer to 'get_data_by_rid' longer than 1048576 bytes (RAZUD_MAX_ANSWER_BYTES); the link "
       "is closed"},
      {std::chrono::milliseconds(50), "", "1.5",
       "RuntimeError: no answer from @ to 'get_data_by_rid' within 1.5 s (RAZUD_REQUEST_TIMEOUT); the link is "
       "closed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.bytes) + " bytes, " + c.timeout + " s, a byte each " +
                 std::to_string(c.pause.count()) + " ms");
    EndlessAnswer server(c.pause);
    const test_support::ScopedEnv port("RAZUD_PORT", std::to_string(server.port()));
    const test_support::ScopedEnv bytes("RAZUD_MAX_ANSWER_BYTES", c.bytes);
    const test_support::ScopedEnv timeout("RAZUD_REQUEST_TIMEOUT", c.timeout);
    const auto r = test_support::run_program(
        {"/bin/sh", "-c", "ulimit -v 1048576 && exec /usr/bin/python3 \"$0\" rabi 1", kScript});
    EXPECT_EQ(r.exit_code, 1) << r.err;
    std::string words = c.words;
    words.replace(words.find('@'), 1, "the razud server at 127.0.0.1:" + std::to_string(server.port()));
    EXPECT_NE(r.err.find("\n" + words + "\n"), std::string::npos) << r.err;
    EXPECT_EQ(r.out, "");
  }
}
