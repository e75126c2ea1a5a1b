#include "sshd_fixture.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace kvtest {

namespace fs = std::filesystem;

std::string sh(const std::string& command) {
  std::string full = command + " 2>&1";
  FILE* p = popen(full.c_str(), "r");
  if (!p) throw std::runtime_error("cannot run: " + command);
  std::string out;
  std::array<char, 4096> buf;
  std::size_t n;
  while ((n = fread(buf.data(), 1, buf.size(), p)) > 0) out.append(buf.data(), n);
  int status = pclose(p);
  if (status != 0) throw std::runtime_error("command failed: " + command + "\n" + out);
  return out;
}

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void write_file(const std::string& path, const std::string& data) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << data;
  if (!out) throw std::runtime_error("cannot write " + path);
}

namespace {

int free_port() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = 0;
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  close(fd);
  return ntohs(a.sin_port);
}

// useradd/userdel take a lock on /etc/passwd; parallel test processes retry.
void sh_retry(const std::string& command) {
  for (int i = 0;; ++i) {
    try {
      sh(command);
      return;
    } catch (const std::runtime_error&) {
      if (i >= 400) throw;
      std::this_thread::sleep_for(std::chrono::milliseconds(100 + 10 * (getpid() % 7)));
    }
  }
}

std::string trim_line(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
  return s;
}

// The stand-in login shell: PowerShell command lines are logged and answered
// from the scenario files; anything else runs in bash.
std::string login_shell(const std::string& dir) {
  return "#!/bin/sh\n"
         "if [ \"$1\" = \"-c\" ]; then\n"
         "  case \"$2\" in\n"
         "    \"powershell -NoProfile -Command \"*)\n"
         "      printf '%s\\n<<END>>\\n' \"$2\" >> " + dir + "/ps.log\n"
         "      case \"$2\" in\n"
         "        *Get-CimInstance*) kind=check ;;\n"
         "        *Start-Process*) kind=start ;;\n"
         "        *) kind=other ;;\n"
         "      esac\n"
         "      [ -f " + dir + "/$kind.out ] && cat " + dir + "/$kind.out\n"
         "      [ -f " + dir + "/$kind.err ] && cat " + dir + "/$kind.err >&2\n"
         "      exit 0 ;;\n"
         "  esac\n"
         "  exec /bin/bash -c \"$2\"\n"
         "fi\n"
         "exec /bin/bash \"$@\"\n";
}

// Every account's sudo rules live in one drop-in that is only ever replaced
// whole (written beside it, then renamed over it) and removed only when it
// holds no rule: sudo lists the folder and then opens each file, so a
// drop-in of its own per account, removed while another test process's sudo
// reads the folder, made that sudo print "unable to open" on its terminal.
// Names with a dot are never read by sudo, so the new text waits beside it.
const char* const kSudoers = "/etc/sudoers.d/korvendal-tests";
const char* const kSudoersNew = "/etc/sudoers.d/.korvendal-tests.new";
const char* const kSudoersLock = "/run/korvendal-tests-sudoers.lock";

// The drop-in's lines that belong to an account.
bool account_line(const std::string& line, const std::string& user) {
  return line.starts_with(user + " ") || line.starts_with("Defaults:" + user + " ");
}

// Changes the drop-in's text under a lock that every test process takes.
void edit_sudoers(const std::function<std::string(const std::string&)>& edit) {
  const int lock = open(kSudoersLock, O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (lock < 0) throw std::runtime_error(std::string("cannot open ") + kSudoersLock);
  while (flock(lock, LOCK_EX) != 0) {
    if (errno != EINTR) {
      close(lock);
      throw std::runtime_error(std::string("cannot lock ") + kSudoersLock);
    }
  }
  try {
    const std::string before = read_file(kSudoers);
    const std::string after = edit(before);
    if (after.empty()) {
      unlink(kSudoers);
    } else if (after != before) {
      write_file(kSudoersNew, after);
      chmod(kSudoersNew, 0440);
      if (rename(kSudoersNew, kSudoers) != 0) {
        throw std::runtime_error(std::string("cannot rename ") + kSudoersNew + " to " + kSudoers);
      }
    }
  } catch (...) {
    close(lock);
    throw;
  }
  close(lock);  // also lets go of the lock
}

std::string without_accounts(const std::string& text, const std::vector<std::string>& users) {
  std::string kept;
  std::stringstream in(text);
  for (std::string line; std::getline(in, line);) {
    bool theirs = false;
    for (const std::string& u : users) theirs = theirs || account_line(line, u);
    if (!theirs) kept += line + "\n";
  }
  return kept;
}

// The process that made a test account: kvt<pid>x<n>, or 0 for another name.
long account_pid(const std::string& name) {
  if (!name.starts_with("kvt")) return 0;
  const std::size_t x = name.find('x', 3);
  if (x == std::string::npos || x == 3) return 0;
  const std::string pid_text = name.substr(3, x - 3);
  if (pid_text.find_first_not_of("0123456789") != std::string::npos || pid_text.size() > 9) return 0;
  return std::stol(pid_text);
}

bool process_gone(long pid) { return pid > 0 && kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH; }

// Accounts left by a test process that was killed (kvt<pid>x<n> whose
// process is gone) are removed with their sudo rules and folder.
void remove_stale_accounts() {
  std::ifstream passwd("/etc/passwd");
  std::string line;
  while (std::getline(passwd, line)) {
    const std::size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    const std::string name = line.substr(0, colon);
    if (!process_gone(account_pid(name))) continue;
    // Fields: name:x:uid:gid:gecos:home:shell; the folder holds home and shell.
    std::vector<std::string> fields;
    std::stringstream ss(line);
    for (std::string f; std::getline(ss, f, ':');) fields.push_back(f);
    try {
      sh_retry("userdel -f " + name);
    } catch (const std::exception&) {
      continue;
    }
    if (fields.size() > 5 && fields[5].starts_with("/tmp/kvsshd-")) {
      std::error_code ec;
      fs::remove_all(fs::path(fields[5]).parent_path(), ec);
    }
  }
  // Rules of any account whose process is gone, whether or not the account
  // still stands.
  edit_sudoers([](const std::string& text) {
    std::vector<std::string> stale;
    std::stringstream in(text);
    for (std::string l; std::getline(in, l);) {
      const std::string first = l.starts_with("Defaults:") ? l.substr(9) : l;
      const std::string name = first.substr(0, first.find(' '));
      if (process_gone(account_pid(name))) stale.push_back(name);
    }
    return without_accounts(text, stale);
  });
}

}  // namespace

void set_sudo_rules(const std::string& user, const std::string& rules) {
  edit_sudoers([&](const std::string& text) { return without_accounts(text, {user}) + rules; });
}

std::string Sshd::unavailable() {
  if (geteuid() != 0) {
    return "needs root: the sshd tests make a throw-away account, a sudoers drop-in and run sshd";
  }
  for (const char* tool : {"/usr/sbin/sshd", "/usr/bin/ssh-keygen", "/usr/bin/sudo",
                           "/usr/sbin/useradd", "/usr/bin/file"}) {
    if (access(tool, X_OK) != 0) {
      return std::string("missing ") + tool + " (scripts/install-deps.sh installs it)";
    }
  }
  return {};
}

Sshd::Sshd() {
  try {
    set_up();
  } catch (...) {
    tear_down();
    throw;
  }
}

void Sshd::set_up() {
  remove_stale_accounts();
  char templ[] = "/tmp/kvsshd-XXXXXX";
  if (!mkdtemp(templ)) throw std::runtime_error("mkdtemp failed");
  dir_ = templ;
  chmod(dir_.c_str(), 0755);
  static int made = 0;
  user_ = "kvt" + std::to_string(getpid()) + "x" + std::to_string(++made);
  password_ = "pw-" + std::to_string(getpid()) + "-Xq7";
  home_ = dir_ + "/home";

  write_file(dir_ + "/shell", login_shell(dir_));
  chmod((dir_ + "/shell").c_str(), 0755);
  write_file(dir_ + "/ps.log", "");
  chmod((dir_ + "/ps.log").c_str(), 0666);

  sh_retry("useradd -M -U -d " + home_ + " -s " + dir_ + "/shell " + user_);
  user_made_ = true;
  sh("mkdir -p " + home_ + " && chown " + user_ + ":" + user_ + " " + home_);
  sh_retry("echo '" + user_ + ":" + password_ + "' | chpasswd");

  fs::create_directories(sudo_bin());
  sudo_rules_ = true;
  set_sudo_password_required(true);

  sh("ssh-keygen -q -t ed25519 -N '' -f " + dir_ + "/host_key");
  sh("ssh-keygen -q -t ed25519 -N '' -f " + dir_ + "/other_key");
  host_pub_ = trim_line(read_file(dir_ + "/host_key.pub"));
  known_hosts_ = dir_ + "/known_hosts";
  wrong_known_hosts_ = dir_ + "/wrong_known_hosts";
  empty_known_hosts_ = dir_ + "/empty_known_hosts";
  write_file(known_hosts_, "");
  write_file(wrong_known_hosts_, "");
  write_file(empty_known_hosts_, "");
  fs::create_directories("/run/sshd");
  port_ = start_daemon(true);
}

// A port found free may be taken by another process before sshd binds it
// (test processes run side by side): sshd then ends, and another port is
// tried. The daemon is ready once it says it listens, so a port taken by
// someone else is never mistaken for its own.
int Sshd::start_daemon(bool with_sftp) {
  for (int attempt = 1;; ++attempt) {
    const int port = start_daemon_on(free_port(), with_sftp, attempt < 5);
    if (port) return port;
  }
}

int Sshd::start_daemon_on(int port, bool with_sftp, bool may_retry) {
  const std::string conf = dir_ + "/sshd_" + std::to_string(port) + ".conf";
  std::string text = "Port " + std::to_string(port) +
                     "\n"
                     "ListenAddress 127.0.0.1\n"
                     "HostKey " + dir_ + "/host_key\n"
                     "PidFile none\n"
                     "UsePAM no\n"
                     "PasswordAuthentication yes\n"
                     "KbdInteractiveAuthentication no\n"
                     "PubkeyAuthentication no\n"
                     "PermitRootLogin no\n"
                     "AllowUsers " + user_ + "\n"
                     "AuthorizedKeysFile none\n"
                     "StrictModes no\n"
                     "UseDNS no\n"
                     "LogLevel INFO\n";
  if (with_sftp) text += "Subsystem sftp internal-sftp\n";
  write_file(conf, text);

  const std::string entry = "[127.0.0.1]:" + std::to_string(port) + " ";
  std::ofstream(known_hosts_, std::ios::app) << entry << host_pub_ << "\n";
  std::ofstream(wrong_known_hosts_, std::ios::app)
      << entry << trim_line(read_file(dir_ + "/other_key.pub")) << "\n";

  const std::string log = dir_ + "/sshd.log";
  const std::size_t log_before = read_file(log).size();
  const std::string listening = "Server listening on 127.0.0.1 port " + std::to_string(port) + ".";
  pid_t pid = fork();
  if (pid == 0) {
    int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    dup2(fd, 2);
    int null = open("/dev/null", O_RDWR);
    dup2(null, 0);
    dup2(null, 1);
    execl("/usr/sbin/sshd", "/usr/sbin/sshd", "-D", "-e", "-f", conf.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  daemons_.push_back(pid);
  for (int i = 0; i < 1200; ++i) {  // up to a minute on a busy machine
    int status;
    if (waitpid(pid, &status, WNOHANG) == pid) {
      daemons_.pop_back();
      const std::string said = read_file(log).substr(log_before);
      if (may_retry && said.find("Address already in use") != std::string::npos) return 0;
      throw std::runtime_error("sshd ended at start:\n" + said);
    }
    if (read_file(log).find(listening, log_before) != std::string::npos) return port;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  throw std::runtime_error("sshd did not listen on port " + std::to_string(port));
}

Sshd::~Sshd() { tear_down(); }

void Sshd::tear_down() {
  for (pid_t pid : daemons_) {
    kill(pid, SIGTERM);
    int status;
    waitpid(pid, &status, 0);
  }
  if (sudo_rules_) {
    try {
      set_sudo_rules(user_, "");
    } catch (const std::exception& e) {
      std::fprintf(stderr, "cleanup: %s\n", e.what());
    }
  }
  if (user_made_) {
    try {
      sh_retry("userdel -f " + user_);
    } catch (const std::exception& e) {
      std::fprintf(stderr, "cleanup: %s\n", e.what());
    }
  }
  daemons_.clear();
  sudo_rules_ = false;
  user_made_ = false;
  std::error_code ec;
  if (!dir_.empty()) fs::remove_all(dir_, ec);
}

void Sshd::set_sudo_password_required(bool required) {
  const std::string rules =
      user_ + (required ? " ALL=(ALL) ALL\n" : " ALL=(ALL) NOPASSWD: ALL\n") + "Defaults:" + user_ +
      " !lecture\n" + "Defaults:" + user_ + " secure_path=\"" + sudo_bin() +
      ":/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin\"\n";
  set_sudo_rules(user_, rules);
}

std::string Sshd::log() const { return read_file(dir_ + "/sshd.log"); }

std::unique_ptr<Sshd> SshdTest::sshd_;
std::string SshdTest::setup_error_;

void SshdTest::SetUpTestSuite() {
  setup_error_.clear();
  if (!Sshd::unavailable().empty()) return;
  try {
    sshd_ = std::make_unique<Sshd>();
  } catch (const std::exception& e) {
    setup_error_ = e.what();
  }
}

void SshdTest::TearDownTestSuite() { sshd_.reset(); }

void SshdTest::SetUp() {
  if (sshd_) return;
  if (!setup_error_.empty()) FAIL() << "sshd set-up failed: " << setup_error_;
  GTEST_SKIP() << Sshd::unavailable();
}

void Sshd::set_scenario(const std::string& kind, const std::string& out, const std::string& err) {
  write_file(dir_ + "/" + kind + ".out", out);
  write_file(dir_ + "/" + kind + ".err", err);
}

std::string Sshd::powershell_log() const { return read_file(dir_ + "/ps.log"); }

void Sshd::clear_powershell_log() { write_file(dir_ + "/ps.log", ""); }

}  // namespace kvtest
