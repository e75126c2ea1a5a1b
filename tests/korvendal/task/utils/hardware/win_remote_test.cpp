#include "korvendal/task/utils/hardware/win_remote.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <sstream>

#include "base/output.hpp"
#include "sshd_fixture.hpp"

namespace hw = korvendal::hardware;
using kvtest::Sshd;

namespace {

// Captures what the program prints while alive.
class Captured {
 public:
  // swap_out hands back the stream it replaced, and the destructor puts that one back, so Captured
  // objects must end in the reverse order of their making.
  Captured() : stream_(std::make_shared<std::ostringstream>()) { saved_ = base::swap_out(stream_); }
  ~Captured() { base::swap_out(saved_); }
  std::string text() const { return stream_->str(); }

 private:
  std::shared_ptr<std::ostringstream> stream_;
  std::shared_ptr<std::ostream> saved_;
};

const char* kStartScript =
    "if (-not (Test-Path 'C:\\vazurav\\vazurav\\logs')) { New-Item -ItemType Directory -Path "
    "'C:\\vazurav\\vazurav\\logs' | Out-Null }\n"
    "Start-Process -FilePath 'razud' `\n"
    "            -ArgumentList 'remote','remote.json' `\n"
    "            -WorkingDirectory 'C:\\vazurav\\vazurav' `\n"
    "            -WindowStyle Hidden `\n"
    "            -RedirectStandardOutput 'C:\\vazurav\\vazurav\\logs/out.log' `\n"
    "            -RedirectStandardError  'C:\\vazurav\\vazurav\\logs/err.log'";

const char* kCheckScript =
    "$p = Get-CimInstance Win32_Process -Filter \"Name='razud.exe'\" |\n"
    "    Where-Object { $_.CommandLine -match 'remote\\.json' }\n"
    "if ($p) { Write-Output 'RUNNING' }";

}  // namespace

TEST(WinRemoteScripts, ExactTexts) {
  EXPECT_EQ(hw::check_script(), kCheckScript);
  EXPECT_EQ(hw::start_script(), kStartScript);
  // PowerShell refuses -NoNewWindow beside -WindowStyle.
  EXPECT_EQ(hw::start_script().find("NoNewWindow"), std::string::npos);
}

TEST(WinRemoteSettings, AccountDefaults) {
  hw::WinRemoteOptions o;
  EXPECT_EQ(o.user, "mulp");
  EXPECT_EQ(o.password, "mulp");
  EXPECT_EQ(o.port, 22);
}

class WinRemoteTest : public kvtest::SshdTest {
 protected:
  void SetUp() override {
    // GTEST_SKIP or FAIL in the base only leave the base's SetUp, so the guard keeps this line
    // from touching a missing daemon.
    SshdTest::SetUp();
    if (sshd_) sshd_->clear_powershell_log();
  }

  // The known-hosts file holds the host key for every port the fixture's daemons listen on, so the
  // host check passes.
  hw::WinRemoteOptions options() const {
    hw::WinRemoteOptions o;
    o.user = sshd_->user();
    o.password = sshd_->password();
    o.port = sshd_->port();
    o.known_hosts = sshd_->known_hosts();
    return o;
  }
};

TEST_F(WinRemoteTest, Scenarios) {
  const std::string check_cmd = std::string("powershell -NoProfile -Command ") + kCheckScript;
  const std::string start_cmd = std::string("powershell -NoProfile -Command ") + kStartScript;
  struct Case {
    const char* name;
    std::string check_out, check_err, start_err;
    bool result;
    std::string line;
    bool started;
  } cases[] = {
      {"running", "RUNNING\n", "", "", true, "[127.0.0.1] razud remote 已在运行，跳过启动。\n", false},
      {"running with blanks", "\r\n  RUNNING \r\n", "ignored", "", true,
       "[127.0.0.1] razud remote 已在运行，跳过启动。\n", false},
      {"started", "", "", "", true, "[127.0.0.1] razud remote 已在后台启动。\n", true},
      {"other text is not running", "RUNNING\nmore\n", "", "", true,
       "[127.0.0.1] razud remote 已在后台启动。\n", true},
      {"check failed", "", "Get-CimInstance: access denied\n", "", false,
       "[127.0.0.1] 发生错误: 检测进程时出错: Get-CimInstance: access denied\n", false},
      {"start failed", "", "", "  This command cannot be run.\n", false,
       "[127.0.0.1] 发生错误: 启动失败: This command cannot be run.\n", true},
  };
  // The cases show the parsing rules. Only output that is exactly RUNNING after trimming blanks
  // means running, and then the check's error text is ignored. Error text with no RUNNING fails
  // before any start. The start's error text is trimmed and reported as a failure.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sshd_->clear_powershell_log();
    sshd_->set_scenario("check", c.check_out, c.check_err);
    // The start command's output is always empty here; only its error text varies between cases.
    sshd_->set_scenario("start", "", c.start_err);
    Captured cap;
    EXPECT_EQ(hw::start_mulp_remote_server("127.0.0.1", options()), c.result);
    EXPECT_EQ(cap.text(), c.line);
    std::string expected_log = check_cmd + "\n<<END>>\n";
    if (c.started) expected_log += start_cmd + "\n<<END>>\n";
    EXPECT_EQ(sshd_->powershell_log(), expected_log);
  }
}

TEST_F(WinRemoteTest, UnknownOrChangedHostKeyIsTheFailurePath) {
  sshd_->set_scenario("check", "", "");
  // With no key, or another key, for the address, the helper must fail before sending any command,
  // so ps.log stays empty.
  for (const std::string& file : {sshd_->empty_known_hosts(), sshd_->wrong_known_hosts()}) {
    hw::WinRemoteOptions o = options();
    o.known_hosts = file;
    Captured cap;
    EXPECT_FALSE(hw::start_mulp_remote_server("127.0.0.1", o));
    // rfind with position 0 only matches at the start, so this is a prefix test of the printed
    // line.
    EXPECT_EQ(cap.text().rfind("[127.0.0.1] 发生错误: Host key of 127.0.0.1:", 0), 0u)
        << cap.text();
    EXPECT_EQ(sshd_->powershell_log(), "");
  }
}

TEST_F(WinRemoteTest, WrongPasswordIsTheFailurePath) {
  hw::WinRemoteOptions o = options();
  o.password = "wrong";
  Captured cap;
  EXPECT_FALSE(hw::start_mulp_remote_server("127.0.0.1", o));
  EXPECT_EQ(cap.text().rfind("[127.0.0.1] 发生错误: Authentication failed", 0), 0u) << cap.text();
}

// A plain TEST needs no root and no daemon. The 10-second bound checks that a refused loopback
// connection is reported quickly.
TEST(WinRemoteUnreachable, ClosedPortFailsQuickly) {
  hw::WinRemoteOptions o;
  o.port = 1;  // nothing listens there
  Captured cap;
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_FALSE(hw::start_mulp_remote_server("127.0.0.1", o));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(10));
  EXPECT_EQ(cap.text().rfind("[127.0.0.1] 发生错误: Failed to connect to 127.0.0.1:1", 0), 0u)
      << cap.text();
}
