// examples/calibration_readings.py, the lab script of the source tree, with
// its link to the server (examples/razud_client.py), reads the client's
// settings as the client does (the same texts taken, the same warnings, the
// same defaults), holds an answer to the client's bound within its
// request's time, whatever the server sends, and ends in one line, the
// client's words, when the server misbehaves or is not there.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <regex>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/text.hpp"
#include "base/warnings.hpp"
#include "platform/razud/client.hpp"
#include "support/env.hpp"
#include "support/expect.hpp"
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
      "import razud_client as script\n"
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

namespace {

// A socket listening on a free port of the loopback; sets `port`.
int listen_on_loopback(int& port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 4) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0)
    throw std::runtime_error("no loopback port");
  port = ntohs(a.sin_port);
  return fd;
}

// A server of one link that reads a request line and then sends an answer
// that does not end: as fast as it can (`pause` zero) or a byte per pause,
// for a minute, when it closes the link (so that a reader that waits for
// the line's end ends too, in other words).
class EndlessAnswer {
 public:
  explicit EndlessAnswer(std::chrono::milliseconds pause) : pause_(pause), listen_(listen_on_loopback(port_)) {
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
  int port_ = 0;  // set as listen_ is made
  int listen_ = -1;
  std::atomic<bool> done_{false};
  std::thread thread_;
};

}  // namespace

namespace {

// Whether `err` is one line, `words`, a "#" in them standing for a whole
// number.
bool one_line_is(const std::string& err, const std::string& words) {
  if (err.empty() || err.back() != '\n' || err.find('\n') != err.size() - 1) return false;
  const std::string line = err.substr(0, err.size() - 1);
  const std::size_t hash = words.find('#');
  if (hash == std::string::npos) return line == words;
  const std::string before = words.substr(0, hash), after = words.substr(hash + 1);
  if (line.size() <= before.size() + after.size() || !line.starts_with(before) || !line.ends_with(after)) return false;
  const std::string number = line.substr(before.size(), line.size() - before.size() - after.size());
  return number.find_first_not_of("0123456789") == std::string::npos;
}

}  // namespace

// An answer without end: the script stops at the client's bound, in one
// line of the client's words (no traceback), holding no more than the bound (the script runs in an
// address space of a gigabyte, which an answer read to its end fills); one
// that trickles stops at its request's time, however often a byte comes.
TEST(ReadingsScript, AnAnswerWithoutEndEndsInWordsWithinItsBoundAndItsTime) {
  const struct {
    std::chrono::milliseconds pause;
    const char* bytes;    // RAZUD_MAX_ANSWER_BYTES ("": unset)
    const char* timeout;  // RAZUD_REQUEST_TIMEOUT
    std::string words;    // "@": "the razud server at 127.0.0.1:PORT"; "#": a number
  } cases[] = {
      {std::chrono::milliseconds(0), "", "600",
       "ValueError: @ sent an answer to 'get_data_by_rid' longer than 67108864 bytes (RAZUD_MAX_ANSWER_BYTES); the "
       "link is closed"},
      {std::chrono::milliseconds(0), "1048576", "600",
       "ValueError: @ sent an answer to 'get_data_by_rid' longer than 1048576 bytes (RAZUD_MAX_ANSWER_BYTES); the link "
       "is closed"},
      {std::chrono::milliseconds(50), "", "1.5",
       "TimeoutError: @ began its answer to 'get_data_by_rid' and sent no more of it within 1.5 s "
       "(RAZUD_REQUEST_TIMEOUT): # bytes came; the link is closed"},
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
    EXPECT_TRUE(one_line_is(r.err, words)) << r.err;
    EXPECT_EQ(r.out, "");
  }
}

namespace {

// A server of one link that answers the requests that come on it as a row
// says, one step a request: the text it sends ("@id" stands for the
// request's id, "@prev" for the text it sent to the request before), and
// what it does then: go on to the next request, close the link (FIN), reset
// it (RST) or stall (read and drop, sending nothing more, until the link's
// end). It keeps the request lines that came.
class ScriptedLink {
 public:
  enum class Then { next, close, reset, stall };
  struct Step {
    std::string send;
    Then then = Then::next;
  };

  explicit ScriptedLink(std::vector<Step> steps) : steps_(std::move(steps)), listen_(listen_on_loopback(port_)) {
    thread_ = std::thread([this] { serve(); });
  }
  ~ScriptedLink() {
    done_ = true;
    if (thread_.joinable()) thread_.join();
    ::close(listen_);
  }
  int port() const { return port_; }
  // The request lines that came, once the link has ended.
  const std::vector<std::string>& requests() {
    if (thread_.joinable()) thread_.join();
    return requests_;
  }

 private:
  bool ready(int fd) const {
    while (!done_ && std::chrono::steady_clock::now() < until_) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 50) > 0) return true;
    }
    return false;
  }
  // The next request line (false at the link's end).
  bool read_line(int fd, std::string& line) {
    line.clear();
    char c = 0;
    while (ready(fd) && ::recv(fd, &c, 1, 0) == 1) {
      if (c == '\n') return true;
      line.push_back(c);
    }
    return false;
  }
  static std::string id_of(const std::string& line) {
    std::smatch m;
    return std::regex_search(line, m, std::regex(R"re("id":\s*(-?\d+))re")) ? m[1].str() : "null";
  }
  void serve() {
    if (!ready(listen_)) return;
    const int fd = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) return;
    std::string line;
    std::string previous;
    Then then = Then::stall;
    for (const Step& step : steps_) {
      if (!read_line(fd, line)) break;
      requests_.push_back(line);
      std::string text = step.send;
      for (std::size_t at; (at = text.find("@prev")) != std::string::npos;) text.replace(at, 5, previous);
      for (std::size_t at; (at = text.find("@id")) != std::string::npos;) text.replace(at, 3, id_of(line));
      ::send(fd, text.data(), text.size(), MSG_NOSIGNAL);
      previous = text;
      then = step.then;
      if (then != Then::next) break;
    }
    if (then == Then::reset) {
      const linger now{1, 0};
      ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &now, sizeof now);
    } else if (then != Then::close) {
      while (read_line(fd, line)) requests_.push_back(line);
    }
    ::close(fd);
  }

  std::vector<Step> steps_;
  const std::chrono::steady_clock::time_point until_ = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  int port_ = 0;  // set as listen_ is made
  int listen_ = -1;
  std::atomic<bool> done_{false};
  std::vector<std::string> requests_;
  std::thread thread_;
};

// A record that the script reads as rabi's: two amplitudes of one qubit.
const std::string kRabiRecord =
    R"({"title": "Rabi", "data": {"iq_avg": {"$t": "array", "dtype": "complex", "shape": [2, 1], )"
    R"("v": [0.0, 0.0, 0.0, 1.0]}}, "meta": {"axis": {"drive_amp": {"def": [0.0, 0.2]}}, )"
    R"("other": {"qubits_read": ["Q0"]}}})";

}  // namespace

// As a program, the script given a record of another kind ends with status
// 1 and the words naming both kinds on its standard error, having asked for
// the record only.
TEST(ReadingsScript, ARecordOfAnotherKindEndsTheProgramWithStatusOne) {
  ScriptedLink server({{R"({"id": @id, "result": {"title": "T1", "data": {"population": [0.0]}, "meta": {"axis": )"
                        R"({"delay": {"def": [0.0]}}, "other": {"qubits_read": ["Q0"], "signal": "population"}}}})"
                        "\n"}});
  const test_support::ScopedEnv port("RAZUD_PORT", std::to_string(server.port()));
  const auto r = test_support::run_program({"/usr/bin/python3", kScript, "drag", "12", "--write"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err,
            "record 12 is a record of t1 (title 'T1', swept over delay, signal 'population'); the drag reading needs a "
            "record of drag (title 'allxy_drag', swept over pulsePair and lamb, signal 'population')\n");
  EXPECT_EQ(server.requests().size(), 1u);
}

// The script and the system's client meet a server that misbehaves alike: one
// table of texts runs through both, and each ends in the same kind and words
// (the script's in one line, with status 1).
// An answer must carry its request's id: one relabelled, or the answer to an
// earlier request sent again, is refused before anything is made of it (the
// relabelled record is a rabi's that the script would otherwise have
// written from); a link the server resets is a link it closed.
TEST(ReadingsScript, AMisbehavingServerEndsItInTheClientsWords) {
  using Then = ScriptedLink::Then;
  const std::string out_of_step = ": its answers are out of step with the requests; the link is closed";
  const struct {
    const char* name;
    std::vector<ScriptedLink::Step> steps;
    bool task;  // the script takes a task id: task_status, then get_data_by_rid
    const char* kind;
    std::string text;  // "@" stands for "the razud server at 127.0.0.1:PORT"
    std::size_t requests;  // that came to the script's server
  } cases[] = {
      {"relabels its answer",
       {{R"({"id": 7, "result": )" + kRabiRecord + "}\n"}},
       false, "ValueError", "@ answered request 1 ('get_data_by_rid') with its answer to request 7" + out_of_step, 1},
      {"labels its answer with a text",
       {{R"({"id": "1", "result": 1})" "\n"}},
       false, "ValueError",
       "@ answered request 1 ('get_data_by_rid') with its answer to a request of id '1'" + out_of_step, 1},
      {"answers without an id", {{R"({"result": 1})" "\n"}}, false, "ValueError",
       "@ answered request 1 ('get_data_by_rid') with its answer to a request of id None" + out_of_step, 1},
      {"replays its answer to the request before",
       {{R"({"id": @id, "result": {"rid": 1}})" "\n"}, {"@prev"}},
       true, "ValueError", "@ answered request 2 ('get_data_by_rid') with its answer to request 1" + out_of_step, 2},
      {"resets the link", {{"", Then::reset}}, false, "ConnectionError",
       "@ closed the link without answering 'get_data_by_rid'", 1},
      {"closes the link", {{"", Then::close}}, false, "ConnectionError",
       "@ closed the link without answering 'get_data_by_rid'", 1},
      {"closes the link mid-answer", {{R"({"id":@id,"res)", Then::close}}, false, "ConnectionError",
       "@ closed the link in the middle of its answer to 'get_data_by_rid' (12 bytes came)", 1},
      {"never answers", {{"", Then::stall}}, false, "TimeoutError",
       "no answer from @ to 'get_data_by_rid' within 0.5 s (RAZUD_REQUEST_TIMEOUT); the link is closed", 1},
      {"stalls mid-answer", {{R"({"id":@id,"res)", Then::stall}}, false, "TimeoutError",
       "@ began its answer to 'get_data_by_rid' and sent no more of it within 0.5 s (RAZUD_REQUEST_TIMEOUT): 12 "
       "bytes came; the link is closed",
       1},
  };
  const test_support::ScopedEnv timeout("RAZUD_REQUEST_TIMEOUT", "0.5");
  const double saved = platform::razud::request_timeout();
  platform::razud::set_request_timeout(0.5);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto words = [&](int port) {
      std::string text = c.text;
      if (const std::size_t at = text.find('@'); at != std::string::npos)
        text.replace(at, 1, "the razud server at 127.0.0.1:" + std::to_string(port));
      return text;
    };
    {
      ScriptedLink server(c.steps);
      const platform::razud::Connection conn(platform::razud::Address{"127.0.0.1", server.port()});
      const auto [kind, text] = test_support::error_of([&] {
        if (c.task) conn.call("task_status", {base::Value(1)});
        conn.call("get_data_by_rid", {base::Value(1)});
      });
      EXPECT_EQ(kind, c.kind);
      EXPECT_EQ(text, words(server.port()));
    }
    ScriptedLink server(c.steps);
    const test_support::ScopedEnv port("RAZUD_PORT", std::to_string(server.port()));
    std::vector<std::string> argv{"/usr/bin/python3", kScript, "rabi", "1", "--write"};
    if (c.task) argv.push_back("--task");
    const auto r = test_support::run_program(argv);
    EXPECT_EQ(r.exit_code, 1) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(one_line_is(r.err, std::string(c.kind) + ": " + words(server.port()))) << r.err;
    EXPECT_EQ(server.requests().size(), c.requests);
  }
  platform::razud::set_request_timeout(saved);

  // Nothing listens on port 1 of the loopback.
  const test_support::ScopedEnv port("RAZUD_PORT", "1");
  const platform::razud::Connection conn(platform::razud::Address{"127.0.0.1", 1});
  const std::string refused = "cannot connect to the razud server at 127.0.0.1:1: Connection refused";
  EXPECT_EQ(test_support::error_of([&] { conn.call("get_data_by_rid", {base::Value(1)}); }),
            std::make_pair(std::string("ConnectionRefusedError"), refused));
  const auto r = test_support::run_program({"/usr/bin/python3", kScript, "rabi", "1"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_TRUE(one_line_is(r.err, "ConnectionRefusedError: " + refused)) << r.err;
}
