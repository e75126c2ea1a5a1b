#include "korvendal/task/utils/hardware/lumaQ_remote.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <sstream>
#include <sys/wait.h>
#include <thread>

#include "base/errors.hpp"
#include "base/files.hpp"
#include "base/output.hpp"
#include "sshd_fixture.hpp"
#include "support/expect.hpp"

namespace hw = korvendal::hardware;
namespace fs = std::filesystem;
using kvtest::read_file;
using kvtest::Sshd;
using kvtest::write_file;

// ---------------------------------------------------------------- pure texts

TEST(StagedPath, TimestampInHexThenBaseName) {
  std::tm t{};
  t.tm_year = 2024 - 1900;
  t.tm_mon = 0;
  t.tm_mday = 2;
  t.tm_hour = 3;
  t.tm_min = 4;
  t.tm_sec = 5;
  struct Case {
    std::string staging, src, want;
  } cases[] = {
      {"/home/ubuntu", "settings.json", "/home/ubuntu/126884177c45settings.json"},
      {"/home/ubuntu", "/tmp/x/settings.json", "/home/ubuntu/126884177c45settings.json"},
      // The base name follows the local rules; backslashes become slashes.
      {"/home/ubuntu", "C:\\dir\\f.txt", "/home/ubuntu/126884177c45C:/dir/f.txt"},
      {"/srv/stage", "a b;c", "/srv/stage/126884177c45a b;c"},
  };
  for (const Case& c : cases) EXPECT_EQ(hw::staged_path(c.staging, t, c.src), c.want) << c.src;
}

TEST(MoveAndOwnLine, QuotesEveryPath) {
  EXPECT_EQ(hw::move_and_own_line("/home/ubuntu/1a b", "/home/ubuntu/lumaDaemon/it's; $(x)"),
            "sudo mv '/home/ubuntu/1a b' '/home/ubuntu/lumaDaemon/it'\\''s; $(x)' && "
            "sudo chown root '/home/ubuntu/lumaDaemon/it'\\''s; $(x)' && "
            "sudo chgrp root '/home/ubuntu/lumaDaemon/it'\\''s; $(x)'");
}

TEST(SSHRemoteLocal, DefaultsAndNoConnectionAtConstruction) {
  hw::SSHRemote r("127.0.0.1", "ubuntu", "secret", 1);  // nothing listens on port 1
  EXPECT_EQ(r.username, "ubuntu");
  EXPECT_EQ(r.port, 1);
  EXPECT_FALSE(r.handle.has_value());
  hw::SSHRemote d("host.example");
  EXPECT_EQ(d.username, "ubuntu");
  EXPECT_EQ(d.password, "tembo4417");
  EXPECT_EQ(d.port, 22);
  EXPECT_EQ(d.daemon_dir, "/home/ubuntu/lumaDaemon");
  EXPECT_EQ(d.staging_dir, "/home/ubuntu");
}

TEST(SSHRemoteLocal, PushOfMissingLocalFileFailsBeforeConnecting) {
  hw::SSHRemote r("127.0.0.1", "ubuntu", "secret", 1);
  try {
    r.push("/no/such/local/file.bin", "/home/ubuntu/lumaDaemon/x");
    FAIL() << "no error";
  } catch (const base::FileNotFoundError& e) {
    EXPECT_STREQ(e.what(), "File not found: /no/such/local/file.bin");
  }
}

// ---------------------------------------------------------------- against sshd

class SSHRemoteTest : public kvtest::SshdTest {
 protected:

  hw::SSHRemote remote(int port = 0) const {
    hw::SSHRemote r("127.0.0.1", sshd_->user(), sshd_->password(), port ? port : sshd_->port());
    r.known_hosts = sshd_->known_hosts();
    r.daemon_dir = sshd_->dir() + "/lumaDaemon";
    r.staging_dir = sshd_->home();
    return r;
  }

  std::string local_file(const std::string& name, const std::string& data) const {
    std::string path = sshd_->dir() + "/local/" + name;
    fs::create_directories(sshd_->dir() + "/local");
    write_file(path, data);
    return path;
  }

  void make_daemon_dir() const {
    fs::create_directories(sshd_->dir() + "/lumaDaemon");
    chmod((sshd_->dir() + "/lumaDaemon").c_str(), 0755);  // root's: only sudo can write
  }
};

TEST_F(SSHRemoteTest, ReadRunsTheCommandOnATerminalAndConnectsEveryTime) {
  // The daemon serves the whole suite: only this test's part of its log counts.
  const std::size_t log_before = sshd_->log().size();
  hw::SSHRemote r = remote();
  auto [out, err] = r.read("echo hello; echo to-err >&2");
  // A terminal joins both streams and ends lines with \r\n.
  EXPECT_EQ(out, "hello\r\nto-err\r\n");
  EXPECT_EQ(err, "");
  r.read("true");
  std::string log = sshd_->log();
  std::size_t logins = 0;
  for (std::size_t p = log_before; (p = log.find("Accepted password for " + sshd_->user(), p)) !=
                          std::string::npos;
       ++p) {
    ++logins;
  }
  EXPECT_EQ(logins, 2u);
}

TEST_F(SSHRemoteTest, TtyinIsFedAsALine) {
  hw::SSHRemote r = remote();
  auto [out, err] = r.read("read -t 10 x; echo \"got:$x\"", std::string("y"));
  EXPECT_NE(out.find("got:y\r\n"), std::string::npos) << out;
  // An empty ttyin feeds nothing: the read times out (status above 128).
  auto [out2, err2] = r.read("read -t 1 x; echo \"rc:$?:$x\"", std::string(""));
  EXPECT_NE(out2.find("rc:142:"), std::string::npos) << out2;
}

TEST_F(SSHRemoteTest, EchoOfThePasswordIsRemovedWherever) {
  hw::SSHRemote r = remote();
  const std::string pw = sshd_->password();
  auto [out, err] = r.read("echo " + pw + "; echo mid" + pw + "; echo " + pw);
  EXPECT_EQ(out, "mid");
}

// Sudo gets the password only where its own prompt asks for it, so with a
// password-less rule the password reaches nothing; the command's input is
// exactly `ttyin` (or nothing) and ends, so it never hangs; no prompt and no
// password reach the output.
TEST_F(SSHRemoteTest, SudoGetsThePasswordOnlyWhenItAsks) {
  struct Restore {
    kvtest::Sshd& d;
    ~Restore() { d.set_sudo_password_required(true); }
  } restore{*sshd_};
  const std::string file = sshd_->home() + "/F";
  for (bool required : {true, false}) {
    SCOPED_TRACE(required ? "sudo asks for the password" : "password-less sudo");
    sshd_->set_sudo_password_required(required);
    hw::SSHRemote r = remote();
    // A command that hung on its input would end in the time-out's error.
    r.sudo_timeout = 120;
    auto [out, err] = r.read("sudo tee " + file, std::string("exactly this"));
    EXPECT_EQ(read_file(file), "exactly this\n");
    EXPECT_EQ(out, "exactly this\r\n");
    EXPECT_EQ(err, "");
    struct stat st {};
    ASSERT_EQ(stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 0u);  // written by root

    // Without ttyin the input ends at once.
    auto [out2, err2] = r.read("sudo tee " + file);
    EXPECT_EQ(read_file(file), "");
    EXPECT_EQ(out2, "");

    auto [out3, err3] = r.read("sudo id -u; id -un");
    EXPECT_EQ(out3, "0\r\n" + sshd_->user() + "\r\n");
    for (const std::string& o : {out, out2, out3}) {
      EXPECT_EQ(o.find(sshd_->password()), std::string::npos) << o;
      EXPECT_EQ(o.find("sudo"), std::string::npos) << o;
    }
    unlink(file.c_str());
  }
}

// Test processes make and remove accounts all the time, each with its sudo
// rules. Sudo lists the drop-ins and then opens each one: rules that vanish
// in between must not make it complain on the terminal of another test's
// command.
TEST_F(SSHRemoteTest, OtherAccountsRulesComingAndGoingReachNoSudo) {
  const std::string other = "kvt" + std::to_string(getpid()) + "x999";
  std::atomic<bool> stop{false};
  std::thread churn([&] {
    while (!stop) {
      kvtest::set_sudo_rules(other, other + " ALL=(ALL) ALL\n");
      kvtest::set_sudo_rules(other, "");
    }
  });
  std::string said;
  for (int i = 0; i < 100; ++i) said += kvtest::sh("sudo -n true");
  stop = true;
  churn.join();
  EXPECT_EQ(said, "");
}

// The command would sleep two minutes; the time-out ends the call after a
// second (a minute leaves room for a busy machine).
TEST_F(SSHRemoteTest, ASudoCommandThatOutlivesItsTimeOutIsStopped) {
  hw::SSHRemote r = remote();
  r.sudo_timeout = 1;
  const auto start = std::chrono::steady_clock::now();
  test_support::expect_error<base::TimeoutError>(
      [&] { r.read("sudo sleep 120"); },
      "The sudo command 'sudo sleep 120' on 127.0.0.1 did not end within 1.0 s");
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(60));
}

TEST_F(SSHRemoteTest, OnlyACommandWhoseFirstWordIsSudoIsTreatedAsOne) {
  // A shell line that merely begins with the letters "sudo" gets no password:
  // only its ttyin line reaches its input.
  hw::SSHRemote r = remote();
  auto [out, err] =
      r.read("sudo_=1; read -t 10 a; read -t 1 b; echo \"<$a|$b>\"", std::string("z"));
  EXPECT_NE(out.find("<z|>\r\n"), std::string::npos) << out;
  EXPECT_EQ(out.find(sshd_->password()), std::string::npos) << out;
  EXPECT_TRUE(hw::is_sudo_command("sudo"));
  EXPECT_TRUE(hw::is_sudo_command("sudo\tls"));
  EXPECT_FALSE(hw::is_sudo_command("sudoedit x"));
  EXPECT_FALSE(hw::is_sudo_command(" sudo ls"));
}

TEST_F(SSHRemoteTest, OutputThatIsNotUtf8IsAnError) {
  hw::SSHRemote r = remote();
  EXPECT_THROW(r.read("printf 'ok\\377'"), base::UnicodeError);
}

TEST_F(SSHRemoteTest, HostKeyMustBeKnownAndMatch) {
  for (const std::string& file : {sshd_->empty_known_hosts(), sshd_->wrong_known_hosts(),
                                  sshd_->dir() + "/no-such-known-hosts"}) {
    hw::SSHRemote r = remote();
    r.known_hosts = file;
    const std::string where = "127.0.0.1:" + std::to_string(sshd_->port());
    try {
      r.read("touch " + sshd_->dir() + "/ran");
      FAIL() << "connected with " << file;
    } catch (const base::ConnectionError& e) {
      EXPECT_NE(std::string(e.what()).find("Host key of " + where), std::string::npos) << e.what();
    }
    EXPECT_THROW(r.pull("/etc/hostname", sshd_->dir() + "/pulled"), base::ConnectionError);
    EXPECT_THROW(r.push(local_file("k.txt", "k"), sshd_->home() + "/k.txt"), base::ConnectionError);
  }
  EXPECT_FALSE(fs::exists(sshd_->dir() + "/ran"));
  EXPECT_FALSE(fs::exists(sshd_->home() + "/k.txt"));
}

TEST_F(SSHRemoteTest, WrongPasswordIsRefused) {
  hw::SSHRemote r = remote();
  r.password = "not-the-password";
  EXPECT_THROW(r.read("true"), base::ConnectionError);
}

TEST_F(SSHRemoteTest, PushOutsideTheDaemonFolderUploadsDirectly) {
  hw::SSHRemote r = remote();
  const std::string dst = sshd_->home() + "/other.txt";
  r.push(local_file("other.txt", "direct upload\n"), dst);
  EXPECT_EQ(read_file(dst), "direct upload\n");
  struct stat st{};
  ASSERT_EQ(stat(dst.c_str(), &st), 0);
  EXPECT_NE(st.st_uid, 0u);  // the account's, not root's: no sudo ran
}

TEST_F(SSHRemoteTest, PushIntoTheDaemonFolderStagesMovesAndGivesToRoot) {
  make_daemon_dir();
  hw::SSHRemote r = remote();
  std::string data(200000, 'x');
  for (std::size_t i = 0; i < data.size(); i += 7) data[i] = static_cast<char>('a' + i % 26);
  const std::string dst = r.daemon_dir + "/settings.json";
  r.push(local_file("settings.json", data), dst);
  EXPECT_EQ(read_file(dst), data);
  struct stat st{};
  ASSERT_EQ(stat(dst.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 0u);
  EXPECT_EQ(st.st_gid, 0u);
  for (const auto& e : fs::directory_iterator(sshd_->home())) {
    EXPECT_EQ(e.path().filename().string().find("settings.json"), std::string::npos)
        << "staged file left: " << e.path();
  }
}

TEST_F(SSHRemoteTest, PathsWithShellCharactersRunNothingElse) {
  make_daemon_dir();
  hw::SSHRemote r = remote();
  // An injected command would run in the account's home folder.
  const std::string mark = sshd_->home() + "/mark";
  const std::string name = "a b; touch mark1 'q' $(touch mark2) `touch mark3` \"$HOME\"";
  const std::string dst = r.daemon_dir + "/" + name;
  r.push(local_file("x;y $(z)", "payload"), dst);
  EXPECT_EQ(read_file(dst), "payload");
  for (const char* n : {"1", "2", "3"}) EXPECT_FALSE(fs::exists(mark + n)) << n;

  const std::string pulled = sshd_->dir() + "/pulled-weird";
  r.pull(dst, pulled);
  EXPECT_EQ(read_file(pulled), "payload");
  for (const char* n : {"1", "2", "3"}) EXPECT_FALSE(fs::exists(mark + n)) << n;
}

TEST_F(SSHRemoteTest, FailedMoveRaisesWithItsTextAndRemovesTheStagedFile) {
  make_daemon_dir();
  hw::SSHRemote r = remote();
  const std::string dst = r.daemon_dir + "/missing-sub/f.txt";
  try {
    r.push(local_file("f.txt", "f"), dst);
    FAIL() << "no error";
  } catch (const base::OSError& e) {
    std::string msg = e.what();
    EXPECT_NE(msg.find("Moving the uploaded file into " + dst + " failed (exit status 1)"),
              std::string::npos)
        << msg;
    EXPECT_NE(msg.find("No such file or directory"), std::string::npos) << msg;
    EXPECT_EQ(msg.find(sshd_->password()), std::string::npos) << msg;
  }
  for (const auto& e : fs::directory_iterator(sshd_->home())) {
    EXPECT_EQ(e.path().filename().string().find("f.txt"), std::string::npos) << e.path();
  }
}

TEST_F(SSHRemoteTest, PullDownloadsAndReportsMissingRemoteFiles) {
  hw::SSHRemote r = remote();
  const std::string remote_path = sshd_->home() + "/remote.txt";
  write_file(remote_path, "from the host");
  const std::string local = sshd_->dir() + "/local-copy.txt";
  r.pull(remote_path, local);
  EXPECT_EQ(read_file(local), "from the host");

  write_file(local, "keep me");
  const std::string missing = sshd_->home() + "/no such; file";
  try {
    r.pull(missing, local);
    FAIL() << "no error";
  } catch (const base::FileNotFoundError& e) {
    EXPECT_EQ(std::string(e.what()), "File not found: " + missing);
  }
  EXPECT_EQ(read_file(local), "keep me");
}

// A symbolic link at every name the download could take, and at the target
// itself: the link's target is never written.
TEST_F(SSHRemoteTest, PullNeverWritesThroughALink) {
  hw::SSHRemote r = remote();
  const std::string remote_path = sshd_->home() + "/remote.txt";
  write_file(remote_path, "from the host");
  const std::string dir = sshd_->dir() + "/pulled";
  fs::create_directories(dir);
  const std::string victim = sshd_->dir() + "/victim";
  write_file(victim, "victim");
  const std::uint64_t next = base::files::next_temporary_number();
  for (std::uint64_t k = next; k < next + 50; ++k) {
    fs::create_symlink(victim, dir + "/.copy.txt.part." + std::to_string(getpid()) + "." +
                                   std::to_string(k) + ".tmp");
  }
  fs::create_symlink(victim, dir + "/copy.txt");
  r.pull(remote_path, dir + "/copy.txt");
  EXPECT_EQ(read_file(victim), "victim");
  EXPECT_FALSE(fs::is_symlink(dir + "/copy.txt"));
  EXPECT_EQ(read_file(dir + "/copy.txt"), "from the host");
  std::size_t links = 0;
  for (const auto& e : fs::directory_iterator(dir)) links += fs::is_symlink(e.symlink_status());
  EXPECT_EQ(links, 50u);

  const std::string with_nul("/etc/passwd\0.txt", 16);
  test_support::expect_error<base::ValueError>(
      [&] { r.pull(with_nul, dir + "/x"); },
      "embedded null byte in the remote path '/etc/passwd\\x00.txt'");
  test_support::expect_error<base::ValueError>(
      [&] { r.push(remote_path, with_nul); },
      "embedded null byte in the remote path '/etc/passwd\\x00.txt'");
  EXPECT_FALSE(fs::exists(dir + "/x"));
}

// Test processes run side by side: a port found free may be taken before
// sshd binds it. The daemon that could not bind is not taken for the one
// listening there, and another port is tried.
TEST_F(SSHRemoteTest, ADaemonWhosePortWasTakenIsNotTakenForTheOneThere) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), len), 0);
  ASSERT_EQ(listen(fd, 4), 0);
  ASSERT_EQ(getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len), 0);
  const int taken = ntohs(a.sin_port);
  EXPECT_EQ(sshd_->start_daemon_on(taken, false, true), 0);
  try {
    sshd_->start_daemon_on(taken, false, false);
    ADD_FAILURE() << "no error";
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find("Address already in use"), std::string::npos) << e.what();
  }
  close(fd);
  auto [out, err] = remote(sshd_->start_daemon(false)).read("echo ok");
  EXPECT_EQ(out, "ok\r\n");
}

TEST_F(SSHRemoteTest, NoSftpOnTheHostIsFailedToConnect) {
  const int port = sshd_->start_daemon(false);
  hw::SSHRemote r = remote(port);
  for (int which = 0; which < 2; ++which) {
    try {
      if (which == 0) {
        r.push(local_file("n.txt", "n"), sshd_->home() + "/n.txt");
      } else {
        r.pull("/etc/hostname", sshd_->dir() + "/n-pulled");
      }
      FAIL() << "no error";
    } catch (const base::FileNotFoundError&) {
      FAIL() << "wrong kind";
    } catch (const base::Error& e) {
      EXPECT_STREQ(e.what(), "Failed to connect to 127.0.0.1");
      EXPECT_STREQ(e.kind(), "Exception");
    }
  }
}

// The maintenance run against the daemon: a stand-in systemctl, first on
// sudo's path, logs what it was asked as whom and answers the status.
TEST_F(SSHRemoteTest, TheMaintenanceRunRestartsTheServiceOnEachHostInTurn) {
  const std::string calls = sshd_->dir() + "/systemctl.log";
  const std::string systemctl = sshd_->sudo_bin() + "/systemctl";
  write_file(systemctl,
             "#!/bin/sh\n"
             "echo \"$(id -u) $*\" >> " + calls + "\n"
             "[ \"$1\" = status ] && printf '* zuzudevoruv.service - remote service\\n   Active: active\\n'\n"
             "exit 0\n");
  chmod(systemctl.c_str(), 0755);
  struct Remove {
    std::string path;
    ~Remove() { unlink(path.c_str()); }
  } remove{systemctl};
  auto printed = std::make_shared<std::ostringstream>();
  auto before = base::swap_out(printed);
  struct Restore {
    std::shared_ptr<std::ostream> out;
    ~Restore() { base::swap_out(out); }
  } restore{before};
  // Nothing listens at the daemon's port of 127.0.0.2: the run ends there.
  const std::string refused = "127.0.0.2";
  try {
    hw::restart_remote_service({"127.0.0.1", "127.0.0.1", refused}, remote());
    FAIL() << "no error at " << refused;
  } catch (const base::ConnectionError& e) {
    EXPECT_NE(std::string(e.what()).find(refused + ":" + std::to_string(sshd_->port())), std::string::npos)
        << e.what();
  }
  const std::string one = "0 restart zuzudevoruv.service\n0 status zuzudevoruv.service --no-pager\n";
  EXPECT_EQ(read_file(calls), one + one);
  const std::string status = "* zuzudevoruv.service - remote service\r\n   Active: active\r\n\n";
  EXPECT_EQ(printed->str(), status + status);
}

// ---------------------------------------------------------------- the program

namespace {

// The program's exit code and what it wrote (both streams), run with
// `environment` before it.
int run_program(const std::string& environment, const std::string& args, std::string& out) {
  const std::string exe =
      std::string(KORVENDAL_BINARY_DIR) + "/bin/korvendal.task.utils.hardware.lumaQ_remote";
  FILE* p = popen(("env " + environment + " " + exe + " " + args + " 2>&1").c_str(), "r");
  if (!p) return -1;
  char buf[512];
  while (std::fgets(buf, sizeof buf, p)) out += buf;
  const int status = pclose(p);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace

TEST(LumaQRemoteProgram, HelpNoHostAndAnUnknownOptionAreAnsweredInWords) {
  const std::string program = "korvendal.task.utils.hardware.lumaQ_remote";
  const std::string no_host = program +
                              ": no device host: name the hosts on the command line or in the option "
                              "lumaq_hosts (--help tells the usage)\n";
  struct Case {
    const char* environment;
    const char* args;
    int exit_code;
    std::string out;  // a start of the output
  } cases[] = {
      {"", "--help", 0, "usage: " + program + " [HOST...]\nRestarts zuzudevoruv.service on each"},
      {"", "127.0.0.1 -h", 0, "usage: " + program + " [HOST...]\n"},
      {"VEDEZ_LUMAQ_HOSTS=", "", 2, no_host},
      {"VEDEZ_LUMAQ_HOSTS=' , ,'", "", 2, no_host},
      {"", "--hosts 127.0.0.1", 2, program + ": unknown option '--hosts' (--help tells the usage)\n"},
  };
  for (const Case& c : cases) {
    std::string out;
    EXPECT_EQ(run_program(c.environment, c.args, out), c.exit_code) << c.environment << " " << c.args;
    EXPECT_EQ(out.substr(0, c.out.size()), c.out) << c.environment << " " << c.args;
    if (c.exit_code != 0) {
      EXPECT_EQ(out, c.out) << c.args;
    }
  }
}

TEST(LumaQRemoteProgram, AnUnreachableHostEndsTheRun) {
  // Hosts are tried in order; the first failure ends the run. (Nothing
  // here accepts the test's login on port 22 of the loopback addresses.)
  for (const char* environment : {"", "VEDEZ_LUMAQ_HOSTS='127.0.0.1, 127.0.0.2'"}) {
    std::string out;
    EXPECT_EQ(run_program(environment, *environment ? "" : "127.0.0.1 127.0.0.2", out), 1) << environment;
    EXPECT_NE(out.find("127.0.0.1:22"), std::string::npos) << out;
    EXPECT_EQ(out.find("127.0.0.2"), std::string::npos) << out;
  }
}
