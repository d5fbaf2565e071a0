// The dnstap keys of the settings file: off unless DnstapSocket is set; a socket or queue size
// that does not read makes the settings unusable, saying why in the log before the verdict.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdint>
#include <filesystem>
#include <string>

#include "platform/HostName.h"
#include "shell/DnstapSocketText.h"
#include "shell/RelayService.h"
#include "shell/RelaySettings.h"
#include "support/TempDir.h"

namespace {

using testsupport::ReadFile;
using testsupport::WriteFile;

const platform::LocalDateTime kMoment{2026, 12, 16, 2, 13, 9, 3};

const char* const kSampleIni =
    "[Options]\r\n"
    "LogFile=relay.log\r\n"
    "ListenIP=127.0.0.2\r\n"
    "ListenPort=5353\r\n"
    "ForwardDNSQueryToHost=127.0.0.1\r\n"
    "ForwardDNSQueryToPort=53\r\n"
    "SendDNSResponseToHost=127.0.0.1\r\n"
    "SendDNSResponseToPort=5300\r\n";

class DnstapSettings : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("VELLOMIR_ROOT", machine_.Path().c_str(), 1);
    std::filesystem::create_directories(InstallDir());
    const std::string key = machine_ / "etc/registry/HKEY_LOCAL_MACHINE/Software/Kestrune/Vellomir";
    std::filesystem::create_directories(key);
    std::string quoted = "\"" + InstallDir();
    quoted += "\"";
    quoted += '\0';
    WriteFile(key + "/RootPath.REG_SZ", quoted);
  }
  void TearDown() override { ::unsetenv("VELLOMIR_ROOT"); }
  std::string InstallDir() const { return machine_ / "opt/vellomir/"; }

  bool Load(const std::string& lines) {
    WriteFile(InstallDir() + "Vellomir.ini", std::string(kSampleIni) + lines);
    service_.FindRootFolder();
    const bool usable = shell::LoadSettings(service_.Settings, service_);
    service_.FlushLog();
    return usable;
  }
  std::string Log() const { return ReadFile(InstallDir() + "relay.log"); }

  testsupport::TempDir machine_;
  shell::RelayService service_{platform::RegionalFormat("%m/%d/%y", "%H:%M:%S"),
                               [] { return kMoment; }};
};

TEST_F(DnstapSettings, AbsentIsOffWithTheDefaultsAndTheBannerAsItWas) {
  ASSERT_TRUE(Load(""));
  const shell::RelaySettings& s = service_.Settings;
  EXPECT_EQ(s.DnstapSocket, "");
  EXPECT_EQ(s.DnstapIdentity, platform::MachineHostName());
  EXPECT_EQ(s.DnstapVersion, "Vellomir 1.03");
  EXPECT_EQ(s.DnstapQueueBytes, 16 << 20);
  EXPECT_EQ(Log().find("Dnstap"), std::string::npos) << Log();
}

TEST_F(DnstapSettings, SetKeysAreReadAndTheStreamNamedInTheBanner) {
  ASSERT_TRUE(
      Load("DnstapSocket=tcp:[::1]:6000\r\nDnstapIdentity=relay-7\r\nDnstapVersion=v9\r\n"
           "DnstapQueueBytes=$100000\r\n"));
  const shell::RelaySettings& s = service_.Settings;
  EXPECT_EQ(s.DnstapSocket, "tcp:[::1]:6000");
  EXPECT_EQ(s.DnstapIdentity, "relay-7");
  EXPECT_EQ(s.DnstapVersion, "v9");
  EXPECT_EQ(s.DnstapQueueBytes, 1 << 20);
  EXPECT_NE(Log().find("Dnstap to tcp:[::1]:6000\r\n"), std::string::npos) << Log();
}

// Values that make the settings unusable, each with the line that says why before the verdict.
struct UnusableCase {
  const char* label;
  std::string lines;
  const char* why;  // a piece of the line before "error in ini file"
};

class DnstapUnusable : public DnstapSettings, public ::testing::WithParamInterface<UnusableCase> {};

TEST_P(DnstapUnusable, SaysWhyAndMakesTheSettingsUnusable) {
  EXPECT_FALSE(Load(GetParam().lines));
  const std::string log = Log();
  const std::size_t why = log.find(GetParam().why);
  ASSERT_NE(why, std::string::npos) << log;
  EXPECT_NE(log.find("error in ini file", why), std::string::npos) << log;
}

INSTANTIATE_TEST_SUITE_P(
    Values, DnstapUnusable,
    ::testing::Values(
        UnusableCase{"NoPrefix", "DnstapSocket=/run/tap.sock\r\n", "names unix:PATH or tcp:"},
        UnusableCase{"RelativePath", "DnstapSocket=unix:tap.sock\r\n", "absolute path"},
        UnusableCase{"EmptyPath", "DnstapSocket=unix:\r\n", "absolute path"},
        UnusableCase{"PathTooLong", "DnstapSocket=unix:/" + std::string(107, 'p') + "\r\n",
                     "longer than"},
        UnusableCase{"HostName", "DnstapSocket=tcp:collector.example:6000\r\n", "tcp: takes"},
        UnusableCase{"NoPort", "DnstapSocket=tcp:127.0.0.1\r\n", "tcp: takes"},
        UnusableCase{"PortZero", "DnstapSocket=tcp:127.0.0.1:0\r\n", "tcp: takes"},
        UnusableCase{"Ipv6WithoutBrackets", "DnstapSocket=tcp:::1:6000\r\n", "tcp: takes"},
        UnusableCase{"Unspecified", "DnstapSocket=tcp:0.0.0.0:6000\r\n", "tcp: takes"},
        UnusableCase{"QueueTooSmall",
                     "DnstapSocket=tcp:127.0.0.1:6000\r\nDnstapQueueBytes=65535\r\n",
                     "DnstapQueueBytes 65535 is not"},
        UnusableCase{"QueueTooLarge",
                     "DnstapSocket=tcp:127.0.0.1:6000\r\nDnstapQueueBytes=1073741825\r\n",
                     "DnstapQueueBytes 1073741825 is not"},
        UnusableCase{"QueueNotANumber",
                     "DnstapSocket=tcp:127.0.0.1:6000\r\nDnstapQueueBytes=lots\r\n",
                     "DnstapQueueBytes lots is not"}),
    [](const auto& p) { return std::string(p.param.label); });

TEST_F(DnstapSettings, QueueBytesOfAStreamThatIsOffNeverRefuse) {
  EXPECT_TRUE(Load("DnstapQueueBytes=lots\r\n"));
}

// The texts ReadDnstapSocket takes, read back as their parts.
TEST(DnstapSocketText, ReadsUnixPathsAndTcpEndpointsInAnyLetterCase) {
  std::string why;
  const auto unixTarget = shell::ReadDnstapSocket("UNIX:/run/vellomir/tap.sock", why);
  ASSERT_TRUE(unixTarget) << why;
  EXPECT_TRUE(unixTarget->unixSocket);
  EXPECT_EQ(unixTarget->path, "/run/vellomir/tap.sock");
  const auto v4 = shell::ReadDnstapSocket("tcp:127.0.0.1:6000", why);
  ASSERT_TRUE(v4) << why;
  EXPECT_FALSE(v4->unixSocket);
  EXPECT_EQ(platform::ToText(v4->endpoint), "127.0.0.1:6000");
  const auto v6 = shell::ReadDnstapSocket("Tcp:[::1]:53", why);
  ASSERT_TRUE(v6) << why;
  EXPECT_EQ(platform::ToText(v6->endpoint), "[::1]:53");
}

}  // namespace
