// A real sshd on a loopback port for the device-host utilities' tests: a
// throw-away host key, a throw-away account with a known password that may
// use sudo, a known-hosts file that knows the key, and a stand-in login shell
// that answers PowerShell commands from scenario files.
//
// Needs root (useradd, a sudoers drop-in, sshd); tests skip otherwise. Every
// process of the test binary makes its own account, folder and daemons and
// removes them again.
#pragma once

#include <gtest/gtest.h>
#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

namespace kvtest {

class Sshd {
 public:
  // Empty when the fixture can run here, else the reason to skip.
  static std::string unavailable();

  Sshd();
  ~Sshd();
  Sshd(const Sshd&) = delete;
  Sshd& operator=(const Sshd&) = delete;

  // Starts another daemon (same key and account); returns its port.
  int start_daemon(bool with_sftp);
  // Starts one on this port; 0 when another process holds it (and
  // `may_retry`), else an error with the daemon's words.
  int start_daemon_on(int port, bool with_sftp, bool may_retry);

  const std::string& dir() const { return dir_; }        // 0755, root's
  const std::string& home() const { return home_; }      // the account's home
  const std::string& user() const { return user_; }
  const std::string& password() const { return password_; }
  int port() const { return port_; }
  const std::string& known_hosts() const { return known_hosts_; }
  // A known-hosts file that holds another key for the daemons' addresses.
  const std::string& wrong_known_hosts() const { return wrong_known_hosts_; }
  // A known-hosts file that knows no key.
  const std::string& empty_known_hosts() const { return empty_known_hosts_; }
  // Whether sudo asks the account for its password (the default) or lets it
  // run everything without one (a NOPASSWD rule).
  void set_sudo_password_required(bool required);
  // A folder (root's, empty at first) that comes first on the path of the
  // account's sudo commands: a program put there stands in for a system's.
  std::string sudo_bin() const { return dir_ + "/sudo-bin"; }
  // The daemons' log (sshd -e), read whole.
  std::string log() const;

  // Scenario files of the stand-in PowerShell: <kind>.out / <kind>.err hold
  // what the "check" or "start" command writes; ps.log collects every
  // PowerShell command line received, each followed by "\n<<END>>\n".
  void set_scenario(const std::string& kind, const std::string& out, const std::string& err);
  std::string powershell_log() const;
  void clear_powershell_log();

 private:
  void set_up();
  void tear_down();

  std::string dir_, home_, user_, password_, known_hosts_, wrong_known_hosts_, empty_known_hosts_;
  std::string host_pub_;
  int port_ = 0;
  bool user_made_ = false;
  bool sudo_rules_ = false;  // the account's lines in the shared sudo drop-in
  std::vector<pid_t> daemons_;
};

// Base of the suites that need the daemon: one Sshd per suite. Skips when the
// machine cannot run it (not root); a failure to set it up fails the tests.
class SshdTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite();
  static void TearDownTestSuite();
  void SetUp() override;

  static std::unique_ptr<Sshd> sshd_;
  static std::string setup_error_;
};

// Puts an account's sudo rules (lines that begin with its name or with
// "Defaults:" and its name) into the one drop-in that holds every test
// account's, in place of those it had; empty rules remove them. Another
// process's sudo never sees the drop-in missing or half written.
void set_sudo_rules(const std::string& user, const std::string& rules);

// Runs a shell command line; throws std::runtime_error with its output when
// it fails.
std::string sh(const std::string& command);
std::string read_file(const std::string& path);
void write_file(const std::string& path, const std::string& data);

}  // namespace kvtest
