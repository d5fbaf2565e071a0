#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/ProfileReader.h"
#include "shell/RelayService.h"
#include "shell/RelaySettings.h"
#include "support/TempDir.h"
#include "support/Utf16.h"

namespace {

using namespace std::string_literals;
using testsupport::ReadFile;
using testsupport::WriteFile;

const platform::LocalDateTime kMoment{2026, 12, 16, 2, 13, 9, 3};
constexpr const char* kStamp = "12/16/26 02:13:09 ";

const char* const kSampleIni =
    "[Options]\r\n"
    "LogFile=relay.log\r\n"
    "Debug=false\r\n"
    "ListenIP=127.0.0.2\r\n"
    "ListenPort=5353\r\n"
    "ForwardDNSQueryToHost=127.0.0.1\r\n"
    "ForwardDNSQueryToPort=53\r\n"
    "SendDNSResponseToHost=localhost\r\n"
    "SendDNSResponseToPort=5300\r\n"
    "DiscardLogSize=1000\r\n"
    "DiscardLogCleanSeconds=30\r\n";

/// A machine in a folder: its registry under VELLOMIR_ROOT and an installation folder.
class SettingsFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("VELLOMIR_ROOT", machine_.Path().c_str(), 1);
    previousDir_ = std::filesystem::current_path();
    std::filesystem::current_path(machine_.Path());
    std::filesystem::create_directories(InstallDir());
  }
  void TearDown() override {
    std::filesystem::current_path(previousDir_);
    ::unsetenv("VELLOMIR_ROOT");
  }

  std::string KeyDir() const {
    return machine_ / "etc/registry/HKEY_LOCAL_MACHINE/Software/Kestrune/Vellomir";
  }
  std::string InstallDir() const { return machine_ / "opt/vellomir/"; }

  /// Stores the RootPath value as a file of the given type holding `data` as is.
  void PlantRootPath(const std::string& data, const std::string& type = "REG_SZ") {
    WriteFile(KeyDir() + "/RootPath." + type, data);
  }
  void PlantInstalledRootPath() {
    // Appended, not "\"" + ...: GCC 12 at -O3 warns falsely (-Wrestrict) on that.
    std::string quoted(1, '"');
    quoted += InstallDir();
    quoted += '"';
    quoted += '\0';
    PlantRootPath(quoted);
  }
  void WriteIni(const std::string& content) { WriteFile(InstallDir() + "Vellomir.ini", content); }

  /// Reads the root folder and loads the settings; their lines are in the log afterwards.
  bool Load() {
    service_.FindRootFolder();
    const bool usable = shell::LoadSettings(service_.settings, service_);
    service_.FlushLog();
    return usable;
  }
  std::string Log() const { return ReadFile(InstallDir() + "relay.log"); }

  static std::string Lines(const std::vector<std::string>& messages) {
    std::string all;
    for (const auto& m : messages) all += kStamp + m + "\r\n";
    return all;
  }

  testsupport::TempDir machine_;
  std::filesystem::path previousDir_;
  shell::RelayService service_{platform::RegionalFormat("%m/%d/%y", "%H:%M:%S"),
                               [] { return kMoment; }};
};

TEST_F(SettingsFixture, SampleFileGivesTheWholeBannerAndUsableSettings) {
  PlantInstalledRootPath();
  WriteIni(kSampleIni);
  ASSERT_TRUE(Load());
  EXPECT_EQ(Log(),
            Lines({"-------------------------------------------", "Vellomir v1.03",
                   "Listen on 127.0.0.2:5353", "Forward from 127.0.0.1:53 to localhost:5300",
                   "Discard entry list = 1000", "Cleanup discard entry list after 30 seconds"}));
  const auto& s = service_.settings;
  EXPECT_EQ(s.RootPath, InstallDir());
  EXPECT_EQ(s.LogFile, InstallDir() + "relay.log");
  EXPECT_TRUE(s.LogEnabled);
  EXPECT_FALSE(s.DebugEnabled);
  EXPECT_EQ(s.ListenPort, 5353);
  EXPECT_EQ(s.SendDNSResponseToHost, "localhost");
  EXPECT_EQ(s.DiscardLogSize, 1000);
  EXPECT_EQ(s.DiscardLogCleanSeconds, 30);
  ASSERT_EQ(s.Upstreams.size(), 1u);
  EXPECT_EQ(s.Upstreams[0].host, "127.0.0.1");
  EXPECT_EQ(s.Upstreams[0].port, 53);
}

// The cache's byte budget, read as every integer setting is: absent or junk gives the default.
struct ByteBudgetCase {
  const char* label;
  const char* line;  // nullptr: no such key
  std::int32_t expected;
};

class ByteBudgetSetting : public SettingsFixture,
                          public ::testing::WithParamInterface<ByteBudgetCase> {};

TEST_P(ByteBudgetSetting, IsReadLikeTheOtherIntegers) {
  PlantInstalledRootPath();
  WriteIni(std::string(kSampleIni) + (GetParam().line ? GetParam().line : ""));
  ASSERT_TRUE(Load());
  EXPECT_EQ(service_.settings.DiscardLogBytes, GetParam().expected);
  EXPECT_EQ(service_.settings.DiscardLogSize, 1000);
}

INSTANTIATE_TEST_SUITE_P(
    Values, ByteBudgetSetting,
    ::testing::Values(ByteBudgetCase{"Absent", nullptr, 64 << 20},
                      ByteBudgetCase{"Decimal", "DiscardLogBytes=1048576\r\n", 1048576},
                      ByteBudgetCase{"Hexadecimal", "discardlogbytes=$100000\r\n", 1048576},
                      ByteBudgetCase{"ZeroIsNoLimit", "DiscardLogBytes=0\r\n", 0},
                      ByteBudgetCase{"Negative", "DiscardLogBytes=-1\r\n", -1},
                      ByteBudgetCase{"WithAUnit", "DiscardLogBytes=64 MiB\r\n", 64 << 20},
                      ByteBudgetCase{"TrailingSpace", "DiscardLogBytes=\"4096 \"\r\n", 64 << 20},
                      ByteBudgetCase{"Empty", "DiscardLogBytes=\r\n", 64 << 20},
                      ByteBudgetCase{"Overflow", "DiscardLogBytes=4294967296\r\n", 64 << 20}),
    [](const auto& p) { return std::string(p.param.label); });

// The banner's endpoint lines: an IPv6 address in brackets and in its short form, however the
// settings write it; IPv4 addresses and names as the settings hold them, as they always were.
struct EndpointBannerCase {
  const char* label;
  const char* listenIp;
  const char* upstreamHost;
  const char* answerHost;
  const char* listenLine;
  const char* forwardLine;
};

class EndpointBanner : public SettingsFixture,
                       public ::testing::WithParamInterface<EndpointBannerCase> {};

TEST_P(EndpointBanner, WritesIpv6InBracketsAndInItsShortForm) {
  PlantInstalledRootPath();
  const EndpointBannerCase& c = GetParam();
  WriteIni(std::string("[Options]\r\nLogFile=relay.log\r\nListenIP=") + c.listenIp +
           "\r\nListenPort=53530\r\nForwardDNSQueryToHost=" + c.upstreamHost +
           "\r\nForwardDNSQueryToPort=53\r\nSendDNSResponseToHost=" + c.answerHost +
           "\r\nSendDNSResponseToPort=5353\r\nDiscardLogSize=1000\r\n");
  ASSERT_TRUE(Load());
  EXPECT_EQ(Log(), Lines({"-------------------------------------------", "Vellomir v1.03",
                          c.listenLine, c.forwardLine, "Discard entry list = 1000",
                          "Cleanup discard entry list after 60 seconds"}));
}

INSTANTIATE_TEST_SUITE_P(
    Forms, EndpointBanner,
    ::testing::Values(
        EndpointBannerCase{"Ipv6Listener", "::1", "2001:db8::53", "127.0.0.1",
                           "Listen on [::1]:53530",
                           "Forward from [2001:db8::53]:53 to 127.0.0.1:5353"},
        EndpointBannerCase{"Ipv6AnswerEndpoint", "127.0.0.1", "127.0.0.1", "::1",
                           "Listen on 127.0.0.1:53530", "Forward from 127.0.0.1:53 to [::1]:5353"},
        EndpointBannerCase{"LongFormWrittenShort", "0:0:0:0:0:0:0:1", "2001:0DB8:0:0::53",
                           "2001:db8:0:0:1:0:0:1", "Listen on [::1]:53530",
                           "Forward from [2001:db8::53]:53 to [2001:db8::1:0:0:1]:5353"},
        EndpointBannerCase{"BracketsWrittenOnce", "[::1]", "[2001:db8::53]", "[::1]",
                           "Listen on [::1]:53530", "Forward from [2001:db8::53]:53 to [::1]:5353"},
        EndpointBannerCase{"AllAddressesOfBothFamilies", "", "::1", "::1", "Listen on :53530",
                           "Forward from [::1]:53 to [::1]:5353"},
        EndpointBannerCase{"Ipv4MappedAsItsIpv4Address", "::ffff:127.0.0.1", "::1", "::1",
                           "Listen on 127.0.0.1:53530", "Forward from [::1]:53 to [::1]:5353"},
        EndpointBannerCase{"Ipv4AndNamesAsWritten", "192.0.2.1", "LOCALHOST", "dns.example",
                           "Listen on 192.0.2.1:53530",
                           "Forward from LOCALHOST:53 to dns.example:5353"}),
    [](const auto& p) { return std::string(p.param.label); });

// Several upstreams: the banner names each, in order, with its own port or the default one,
// and the two keys stay as they were read.
struct UpstreamListCase {
  const char* label;
  const char* hostValue;
  const char* portLine;  // "" : no ForwardDNSQueryToPort
  const char* forwardLine;
  std::vector<std::pair<std::string, std::int32_t>> upstreams;
};

class UpstreamListBanner : public SettingsFixture,
                           public ::testing::WithParamInterface<UpstreamListCase> {};

TEST_P(UpstreamListBanner, NamesEveryUpstreamInOrder) {
  PlantInstalledRootPath();
  const UpstreamListCase& c = GetParam();
  std::string ini = "[Options]\r\nLogFile=relay.log\r\nListenIP=127.0.0.2\r\nListenPort=5353\r\n";
  ini += "ForwardDNSQueryToHost=";
  ini += c.hostValue;
  ini += "\r\n";
  ini += c.portLine;
  ini += "SendDNSResponseToHost=localhost\r\nSendDNSResponseToPort=5300\r\n";
  ini += "DiscardLogSize=1000\r\n";
  WriteIni(ini);
  ASSERT_TRUE(Load());
  EXPECT_EQ(Log(), Lines({"-------------------------------------------", "Vellomir v1.03",
                          "Listen on 127.0.0.2:5353", c.forwardLine, "Discard entry list = 1000",
                          "Cleanup discard entry list after 60 seconds"}));
  const auto& s = service_.settings;
  EXPECT_EQ(s.ForwardDNSQueryToHost, c.hostValue);
  std::vector<std::pair<std::string, std::int32_t>> upstreams;
  for (const auto& u : s.Upstreams) upstreams.emplace_back(u.host, u.port);
  EXPECT_EQ(upstreams, c.upstreams);
}

INSTANTIATE_TEST_SUITE_P(
    Lists, UpstreamListBanner,
    ::testing::Values(
        UpstreamListCase{"TwoUpstreams",
                         "127.0.0.1, 127.0.0.3:5354",
                         "ForwardDNSQueryToPort=53\r\n",
                         "Forward from 127.0.0.1:53, 127.0.0.3:5354 to localhost:5300",
                         {{"127.0.0.1", 53}, {"127.0.0.3", 5354}}},
        UpstreamListCase{
            "ThreeUpstreamsOfEveryKind",
            "[2001:0DB8::53]:5353,2001:db8::54 ,\tdns.example",
            "ForwardDNSQueryToPort=53\r\n",
            "Forward from [2001:db8::53]:5353, [2001:db8::54]:53, dns.example:53 to localhost:5300",
            {{"[2001:0DB8::53]", 5353}, {"2001:db8::54", 53}, {"dns.example", 53}}},
        UpstreamListCase{"EachItsOwnPortWithoutTheDefault",
                         "127.0.0.1:5301, LOCALHOST:5302",
                         "",
                         "Forward from 127.0.0.1:5301, LOCALHOST:5302 to localhost:5300",
                         {{"127.0.0.1", 5301}, {"LOCALHOST", 5302}}},
        UpstreamListCase{"OneWithItsOwnPort",
                         "127.0.0.1:5353",
                         "ForwardDNSQueryToPort=53\r\n",
                         "Forward from 127.0.0.1:5353 to localhost:5300",
                         {{"127.0.0.1", 5353}}}),
    [](const auto& p) { return std::string(p.param.label); });

// How long answers live: ExpireByTTL is a switch that only FALSE, in any letter case, turns
// off; the three counts are read as the integers are, and a negative one reads as its default,
// as an unreadable one does. None of them shows in the banner.
struct LifetimeCase {
  const char* label;
  const char* lines;
  bool expireByTtl;
  std::int32_t maxTtl;
  std::int32_t maxNegativeTtl;
  std::int32_t serveStaleSeconds;
};

class LifetimeSettings : public SettingsFixture,
                         public ::testing::WithParamInterface<LifetimeCase> {};

TEST_P(LifetimeSettings, AreReadLikeTheOthersAndLeaveTheBannerAsItWas) {
  PlantInstalledRootPath();
  WriteIni(std::string(kSampleIni) + GetParam().lines);
  ASSERT_TRUE(Load());
  const auto& s = service_.settings;
  EXPECT_EQ(s.ExpireByTTL, GetParam().expireByTtl);
  EXPECT_EQ(s.MaxTTL, GetParam().maxTtl);
  EXPECT_EQ(s.MaxNegativeTTL, GetParam().maxNegativeTtl);
  EXPECT_EQ(s.ServeStaleSeconds, GetParam().serveStaleSeconds);
  EXPECT_EQ(Log(),
            Lines({"-------------------------------------------", "Vellomir v1.03",
                   "Listen on 127.0.0.2:5353", "Forward from 127.0.0.1:53 to localhost:5300",
                   "Discard entry list = 1000", "Cleanup discard entry list after 30 seconds"}));
}

INSTANTIATE_TEST_SUITE_P(
    Values, LifetimeSettings,
    ::testing::Values(
        LifetimeCase{"Absent", "", true, 86400, 3600, 0},
        LifetimeCase{"FalseUpperCase", "ExpireByTTL=FALSE\r\n", false, 86400, 3600, 0},
        LifetimeCase{"FalseAnyCase", "expirebyttl=fAlSe\r\n", false, 86400, 3600, 0},
        LifetimeCase{"FalseQuoted", "ExpireByTTL=\"false\"\r\n", false, 86400, 3600, 0},
        LifetimeCase{"TrueStaysOn", "ExpireByTTL=TRUE\r\n", true, 86400, 3600, 0},
        LifetimeCase{"ZeroStaysOn", "ExpireByTTL=0\r\n", true, 86400, 3600, 0},
        LifetimeCase{"NoStaysOn", "ExpireByTTL=no\r\n", true, 86400, 3600, 0},
        LifetimeCase{"FalseWithMoreStaysOn", "ExpireByTTL=FALSE1\r\n", true, 86400, 3600, 0},
        LifetimeCase{"EmptyStaysOn", "ExpireByTTL=\r\n", true, 86400, 3600, 0},
        LifetimeCase{"Counts", "MaxTTL=60\r\nmaxnegativettl=$10\r\nServeStaleSeconds=300\r\n", true,
                     60, 16, 300},
        LifetimeCase{"Zeros", "MaxTTL=0\r\nMaxNegativeTTL=0\r\nServeStaleSeconds=0\r\n", true, 0, 0,
                     0},
        LifetimeCase{"NegativeReadsAsTheDefault",
                     "MaxTTL=-1\r\nMaxNegativeTTL=-3600\r\nServeStaleSeconds=-5\r\n", true, 86400,
                     3600, 0},
        LifetimeCase{"UnreadableReadsAsTheDefault",
                     "MaxTTL=a day\r\nMaxNegativeTTL=4294967296\r\nServeStaleSeconds=30 s\r\n",
                     true, 86400, 3600, 0}),
    [](const auto& p) { return std::string(p.param.label); });

// Whether a truncated answer is asked for again over TCP: a switch that only FALSE, in any
// letter case, turns off, and that the banner does not show.
struct TcpRetryCase {
  const char* label;
  const char* line;
  bool retry;
};

class TcpRetrySetting : public SettingsFixture,
                        public ::testing::WithParamInterface<TcpRetryCase> {};

TEST_P(TcpRetrySetting, IsOnUnlessFalseAndLeavesTheBannerAsItWas) {
  PlantInstalledRootPath();
  WriteIni(std::string(kSampleIni) + GetParam().line);
  ASSERT_TRUE(Load());
  EXPECT_EQ(service_.settings.RetryTruncatedOverTCP, GetParam().retry);
  EXPECT_EQ(Log(),
            Lines({"-------------------------------------------", "Vellomir v1.03",
                   "Listen on 127.0.0.2:5353", "Forward from 127.0.0.1:53 to localhost:5300",
                   "Discard entry list = 1000", "Cleanup discard entry list after 30 seconds"}));
}

INSTANTIATE_TEST_SUITE_P(
    Values, TcpRetrySetting,
    ::testing::Values(TcpRetryCase{"Absent", "", true},
                      TcpRetryCase{"FalseUpperCase", "RetryTruncatedOverTCP=FALSE\r\n", false},
                      TcpRetryCase{"FalseLowerCase", "RetryTruncatedOverTCP=false\r\n", false},
                      TcpRetryCase{"FalseCapitalised", "RetryTruncatedOverTCP=False\r\n", false},
                      TcpRetryCase{"KeyInAnyLetterCase", "retrytruncatedovertcp=FALSE\r\n", false},
                      TcpRetryCase{"FalseQuoted", "RetryTruncatedOverTCP=\"FALSE\"\r\n", false},
                      TcpRetryCase{"TrueStaysOn", "RetryTruncatedOverTCP=TRUE\r\n", true},
                      TcpRetryCase{"NoStaysOn", "RetryTruncatedOverTCP=no\r\n", true},
                      TcpRetryCase{"ZeroStaysOn", "RetryTruncatedOverTCP=0\r\n", true},
                      TcpRetryCase{"FalseWithMoreStaysOn", "RetryTruncatedOverTCP=FALSE!\r\n",
                                   true},
                      TcpRetryCase{"EmptyStaysOn", "RetryTruncatedOverTCP=\r\n", true}),
    [](const auto& p) { return std::string(p.param.label); });

// Who may use the relay: AllowFrom is kept as written (the run checks it, and stops on an entry
// that is no network), the two limits are counts read as the others are, 0 when absent, negative
// or unreadable. ClientPrefixV6 is an integer, 64 when absent or unreadable, kept as written
// whatever its range (the run checks that). The banner is the same as without them.
struct ClientRulesCase {
  const char* label;
  const char* lines;
  const char* allowFrom;
  std::int32_t maxPendingPerClient;
  std::int32_t maxQueriesPerSecondPerClient;
  std::int32_t clientPrefixV6 = 64;
};

class ClientRulesSettings : public SettingsFixture,
                            public ::testing::WithParamInterface<ClientRulesCase> {};

TEST_P(ClientRulesSettings, AreReadLikeTheOthersAndLeaveTheBannerAsItWas) {
  // The banner of the sample alone, written first by a service of its own.
  PlantInstalledRootPath();
  WriteIni(kSampleIni);
  std::string bannerWithout;
  {
    shell::RelayService plain{platform::RegionalFormat("%m/%d/%y", "%H:%M:%S"),
                              [] { return kMoment; }};
    plain.FindRootFolder();
    ASSERT_TRUE(shell::LoadSettings(plain.settings, plain));
    plain.FlushLog();
    bannerWithout = Log();
    std::filesystem::remove(InstallDir() + "relay.log");
  }
  ASSERT_NE(bannerWithout, "");

  WriteIni(std::string(kSampleIni) + GetParam().lines);
  ASSERT_TRUE(Load());
  const auto& s = service_.settings;
  EXPECT_EQ(s.AllowFrom, GetParam().allowFrom);
  EXPECT_EQ(s.MaxPendingPerClient, GetParam().maxPendingPerClient);
  EXPECT_EQ(s.MaxQueriesPerSecondPerClient, GetParam().maxQueriesPerSecondPerClient);
  EXPECT_EQ(s.ClientPrefixV6, GetParam().clientPrefixV6);
  EXPECT_EQ(Log(), bannerWithout);
}

INSTANTIATE_TEST_SUITE_P(
    Values, ClientRulesSettings,
    ::testing::Values(
        ClientRulesCase{"Absent", "", "", 0, 0},
        ClientRulesCase{"AsWritten",
                        "AllowFrom=127.0.0.0/8, 192.0.2.0/24, ::1, 2001:db8::/32\r\n"
                        "MaxPendingPerClient=4096\r\nMaxQueriesPerSecondPerClient=100\r\n",
                        "127.0.0.0/8, 192.0.2.0/24, ::1, 2001:db8::/32", 4096, 100},
        ClientRulesCase{"KeysInAnyLetterCase",
                        "allowfrom=::1\r\nMAXPENDINGPERCLIENT=7\r\n"
                        "maxQueriesPERsecondPerClient=9\r\n",
                        "::1", 7, 9},
        ClientRulesCase{"Hexadecimal",
                        "MaxPendingPerClient=$1000\r\nMaxQueriesPerSecondPerClient=0x64\r\n", "",
                        4096, 100},
        ClientRulesCase{"Zeros",
                        "AllowFrom=\r\nMaxPendingPerClient=0\r\nMaxQueriesPerSecondPerClient=0\r\n",
                        "", 0, 0},
        ClientRulesCase{"NegativeReadsAsNoLimit",
                        "MaxPendingPerClient=-1\r\nMaxQueriesPerSecondPerClient=$FFFFFFFF\r\n", "",
                        0, 0},
        ClientRulesCase{"UnreadableReadsAsNoLimit",
                        "MaxPendingPerClient=4096 places\r\n"
                        "MaxQueriesPerSecondPerClient=4294967296\r\n",
                        "", 0, 0},
        ClientRulesCase{"QuotedList", "AllowFrom=\"127.0.0.1 ::1\"\r\n", "127.0.0.1 ::1", 0, 0},
        ClientRulesCase{"SeparatorsOnlyKept", "AllowFrom=\" , \"\r\n", " , ", 0, 0},
        // Read as it stands: that it names no network stops the run, not the reading.
        ClientRulesCase{"MalformedListKept", "AllowFrom=localhost, /33\r\n", "localhost, /33", 0,
                        0},
        ClientRulesCase{"PrefixAsWritten", "ClientPrefixV6=56\r\n", "", 0, 0, 56},
        ClientRulesCase{"PrefixInAnyLetterCaseAndHexadecimal", "clientprefixv6=$80\r\n", "", 0, 0,
                        128},
        ClientRulesCase{"PrefixUnreadableReadsAsTheDefault", "ClientPrefixV6=/48\r\n", "", 0, 0,
                        64},
        // Read as it stands: that it lies outside 32 to 128 stops the run, not the reading.
        ClientRulesCase{"PrefixOutOfRangeKept", "ClientPrefixV6=129\r\n", "", 0, 0, 129},
        ClientRulesCase{"PrefixNegativeKept", "ClientPrefixV6=-1\r\n", "", 0, 0, -1}),
    [](const auto& p) { return std::string(p.param.label); });

// The sample's settings with letters beyond ASCII in a value and in the log's name.
const char* const kUmlautIni =
    "[Options]\r\n"
    "LogFile=protokoll-\xC3\xBC.log\r\n"
    "ListenPort=5353\r\n"
    "ForwardDNSQueryToHost=127.0.0.1\r\n"
    "ForwardDNSQueryToPort=53\r\n"
    "SendDNSResponseToHost=antw\xC3\xB6rter.example\r\n"
    "SendDNSResponseToPort=5300\r\n"
    "DiscardLogSize=1000\r\n";

// The content is made when the case runs: the huge forms would otherwise be built, and copied
// several times, by every start of the test program, whichever tests it runs.
struct FileFormCase {
  const char* name;
  std::string (*content)();
};

class SettingsFileForms : public SettingsFixture,
                          public ::testing::WithParamInterface<FileFormCase> {};

// However the file is saved, the relay gets the same settings, in UTF-8.
TEST_P(SettingsFileForms, GiveTheSettingsOfThePlainFile) {
  PlantInstalledRootPath();
  WriteIni(GetParam().content());
  ASSERT_TRUE(Load());
  const std::string logFile = InstallDir() + "protokoll-\xC3\xBC.log";
  EXPECT_EQ(ReadFile(logFile),
            Lines({"-------------------------------------------", "Vellomir v1.03",
                   "Listen on :5353", "Forward from 127.0.0.1:53 to antw\xC3\xB6rter.example:5300",
                   "Discard entry list = 1000", "Cleanup discard entry list after 60 seconds"}));
  const auto& s = service_.settings;
  EXPECT_EQ(s.LogFile, logFile);
  EXPECT_EQ(s.ListenPort, 5353);
  EXPECT_EQ(s.ForwardDNSQueryToPort, 53);
  EXPECT_EQ(s.SendDNSResponseToHost, "antw\xC3\xB6rter.example");
  EXPECT_EQ(s.DiscardLogSize, 1000);
}

INSTANTIATE_TEST_SUITE_P(
    Forms, SettingsFileForms,
    ::testing::Values(
        FileFormCase{"Utf8", [] { return std::string(kUmlautIni); }},
        FileFormCase{"Utf8WithMark", [] { return "\xEF\xBB\xBF"s + kUmlautIni; }},
        FileFormCase{"Utf16", [] { return testsupport::Utf16(kUmlautIni); }},
        FileFormCase{"ZeroBytesEndTheValues",
                     [] {
                       return "[Options]\r\nLogFile=protokoll-\xC3\xBC.log\0.old\r\n"
                              "ListenPort=5353\0\r\nForwardDNSQueryToHost=127.0.0.1\0\0\r\n"
                              "ForwardDNSQueryToPort=53\0 9\r\n"
                              "SendDNSResponseToHost=antw\xC3\xB6rter.example\0x\r\n"
                              "SendDNSResponseToPort=5300\0\r\nDiscardLogSize=1000\0\r\n"s;
                     }},
        FileFormCase{"HugeLineFirst",
                     [] { return std::string(10 * 1024 * 1024, '#') + "\r\n" + kUmlautIni; }},
        // A huge value of a key the relay does not read is passed over (one it reads makes the
        // settings unusable: see TooLongValue), and blanks of any length are trimmed away.
        FileFormCase{"HugeValues",
                     [] {
                       return kUmlautIni + "Comment="s + std::string(10 * 1024 * 1024, 'd') +
                              "\r\nDiscardLogSize=5\r\nListenIP=" +
                              std::string(10 * 1024 * 1024, ' ') + "\r\n";
                     }}),
    [](const auto& p) { return std::string(p.param.name); });

// Windows' reader takes no big-endian UTF-16: its zero bytes leave no section to be found.
TEST_F(SettingsFixture, BigEndianUtf16FileHoldsNoSettings) {
  PlantInstalledRootPath();
  WriteIni(testsupport::Utf16(kUmlautIni, /*bigEndian=*/true));
  EXPECT_FALSE(Load());
  EXPECT_FALSE(service_.settings.LogEnabled);
  EXPECT_EQ(service_.settings.ListenPort, 0);
}

TEST_F(SettingsFixture, ValuesAreLoggedAsReadWithoutChecks) {
  PlantInstalledRootPath();
  WriteIni(
      "[Options]\nLogFile=relay.log\nListenPort=99999\nForwardDNSQueryToHost=upstream\n"
      "ForwardDNSQueryToPort=-1\nSendDNSResponseToHost=answers\nSendDNSResponseToPort=$10\n"
      "DiscardLogSize=-5\n");
  ASSERT_TRUE(Load());
  EXPECT_EQ(Log(),
            Lines({"-------------------------------------------", "Vellomir v1.03",
                   "Listen on :99999", "Forward from upstream:-1 to answers:16",
                   "Discard entry list = -5", "Cleanup discard entry list after 60 seconds"}));
}

struct UnusableCase {
  const char* name;
  const char* ini;  // nullptr: no settings file at all
  const char* forwardLine;
};

class UnusableSettings : public SettingsFixture,
                         public ::testing::WithParamInterface<UnusableCase> {};

TEST_P(UnusableSettings, BannerIsWrittenAndTheVerdictComesLast) {
  PlantInstalledRootPath();
  std::string ini = GetParam().ini ? GetParam().ini : "";
  // The log path must be known for anything to be written; a missing file cannot give one.
  if (GetParam().ini) WriteIni("[Options]\nLogFile=relay.log\n" + ini);
  EXPECT_FALSE(Load());
  if (!GetParam().ini) {
    EXPECT_FALSE(service_.settings.LogEnabled);
    EXPECT_EQ(service_.settings.ForwardDNSQueryToPort, 0);
    EXPECT_EQ(service_.settings.DiscardLogCleanSeconds, 60);
    return;
  }
  EXPECT_EQ(Log(), Lines({"-------------------------------------------", "Vellomir v1.03",
                          "Listen on :0", GetParam().forwardLine, "Discard entry list = 0",
                          "Cleanup discard entry list after 60 seconds", "error in ini file"}));
}

INSTANTIATE_TEST_SUITE_P(
    EachMissingEndpointValue, UnusableSettings,
    ::testing::Values(
        UnusableCase{"NoEndpoints", "", "Forward from :0 to :0"},
        UnusableCase{"NoUpstreamHost",
                     "ForwardDNSQueryToPort=53\nSendDNSResponseToHost=h\nSendDNSResponseToPort=1\n",
                     "Forward from :53 to h:1"},
        UnusableCase{"NoUpstreamPort",
                     "ForwardDNSQueryToHost=u\nSendDNSResponseToHost=h\nSendDNSResponseToPort=1\n",
                     "Forward from u:0 to h:1"},
        UnusableCase{"UpstreamPortNotANumber",
                     "ForwardDNSQueryToHost=u\nForwardDNSQueryToPort=abc\n"
                     "SendDNSResponseToHost=h\nSendDNSResponseToPort=1\n",
                     "Forward from u:0 to h:1"},
        UnusableCase{"NoAnswerHost",
                     "ForwardDNSQueryToHost=u\nForwardDNSQueryToPort=53\nSendDNSResponseToPort=1\n",
                     "Forward from u:53 to :1"},
        UnusableCase{"AnswerPortZero",
                     "ForwardDNSQueryToHost=u\nForwardDNSQueryToPort=53\n"
                     "SendDNSResponseToHost=h\nSendDNSResponseToPort=0\n",
                     "Forward from u:53 to h:0"},
        UnusableCase{"NoSettingsFile", nullptr, ""}),
    [](const auto& p) { return std::string(p.param.name); });

// A list that names no upstreams correctly is written as it stands, with the default port.
INSTANTIATE_TEST_SUITE_P(
    MalformedUpstreamList, UnusableSettings,
    ::testing::Values(
        UnusableCase{"EmptyEntry",
                     "ForwardDNSQueryToHost=u,,v\nForwardDNSQueryToPort=53\n"
                     "SendDNSResponseToHost=h\nSendDNSResponseToPort=1\n",
                     "Forward from u,,v:53 to h:1"},
        UnusableCase{"TrailingComma",
                     "ForwardDNSQueryToHost=u, v,\nForwardDNSQueryToPort=53\n"
                     "SendDNSResponseToHost=h\nSendDNSResponseToPort=1\n",
                     "Forward from u, v,:53 to h:1"},
        UnusableCase{"NineUpstreams",
                     "ForwardDNSQueryToHost=a,b,c,d,e,f,g,h,i\nForwardDNSQueryToPort=53\n"
                     "SendDNSResponseToHost=h\nSendDNSResponseToPort=1\n",
                     "Forward from a,b,c,d,e,f,g,h,i:53 to h:1"},
        UnusableCase{"PortOutOfRange",
                     "ForwardDNSQueryToHost=u, 127.0.0.1:65536\nForwardDNSQueryToPort=53\n"
                     "SendDNSResponseToHost=h\nSendDNSResponseToPort=1\n",
                     "Forward from u, 127.0.0.1:65536:53 to h:1"},
        UnusableCase{"UnreadableEntry",
                     "ForwardDNSQueryToHost=[::1]x\nForwardDNSQueryToPort=53\n"
                     "SendDNSResponseToHost=h\nSendDNSResponseToPort=1\n",
                     "Forward from [::1]x:53 to h:1"},
        UnusableCase{"EntryWithoutAPortAndNoDefault",
                     "ForwardDNSQueryToHost=u:53, v\n"
                     "SendDNSResponseToHost=h\nSendDNSResponseToPort=1\n",
                     "Forward from u:53, v:0 to h:1"},
        UnusableCase{"GoodListButNoAnswerEndpoint",
                     "ForwardDNSQueryToHost=u:53, v:54\nSendDNSResponseToPort=1\n",
                     "Forward from u:53, v:54 to :1"},
        UnusableCase{"OnlySeparators",
                     "ForwardDNSQueryToHost=\" , \"\nForwardDNSQueryToPort=53\n"
                     "SendDNSResponseToHost=h\nSendDNSResponseToPort=1\n",
                     "Forward from  , :53 to h:1"},
        // Octal to other readers: neither 127.0.0.1 nor 87.0.0.1, and never looked up.
        UnusableCase{"LeadingZeroInAnAddress",
                     "ForwardDNSQueryToHost=u, 0127.0.0.1\nForwardDNSQueryToPort=53\n"
                     "SendDNSResponseToHost=h\nSendDNSResponseToPort=1\n",
                     "Forward from u, 0127.0.0.1:53 to h:1"},
        UnusableCase{"LeadingZeroInAnIpv6DottedTail",
                     "ForwardDNSQueryToHost=[::ffff:127.0.0.01]:53\n"
                     "SendDNSResponseToHost=h\nSendDNSResponseToPort=1\n",
                     "Forward from [::ffff:127.0.0.01]:53:0 to h:1"},
        UnusableCase{"ShortFormOfAnAddress",
                     "ForwardDNSQueryToHost=127.1\nForwardDNSQueryToPort=53\n"
                     "SendDNSResponseToHost=h\nSendDNSResponseToPort=1\n",
                     "Forward from 127.1:53 to h:1"},
        // The same address and port, however written, is one upstream named twice.
        UnusableCase{"SameAddressTwice",
                     "ForwardDNSQueryToHost=127.0.0.1, LOCALHOST:53\nForwardDNSQueryToPort=53\n"
                     "SendDNSResponseToHost=h\nSendDNSResponseToPort=1\n",
                     "Forward from 127.0.0.1, LOCALHOST:53:53 to h:1"},
        UnusableCase{"SameNameTwice",
                     "ForwardDNSQueryToHost=dns.example:53, DNS.Example.\n"
                     "ForwardDNSQueryToPort=53\nSendDNSResponseToHost=h\nSendDNSResponseToPort=1\n",
                     "Forward from dns.example:53, DNS.Example.:53 to h:1"},
        UnusableCase{"AnswerHostWithALeadingZero",
                     "ForwardDNSQueryToHost=u\nForwardDNSQueryToPort=53\n"
                     "SendDNSResponseToHost=010.0.0.1\nSendDNSResponseToPort=1\n",
                     "Forward from u:53 to 010.0.0.1:1"},
        UnusableCase{"AnswerHostNoHost",
                     "ForwardDNSQueryToHost=u\nForwardDNSQueryToPort=53\n"
                     "SendDNSResponseToHost=[::1\nSendDNSResponseToPort=1\n",
                     "Forward from u:53 to [::1:1"}),
    [](const auto& p) { return std::string(p.param.name); });

// A value longer than the reader takes is never cut: whatever its key, the settings are
// unusable. Cut short, each of these would read as a good value: a run of zeros as 0, an
// address before the blanks that run past the cut as that address.
struct TooLongCase {
  const char* key;
  std::string value;
};

class TooLongValue : public SettingsFixture, public ::testing::WithParamInterface<TooLongCase> {};

const std::string kZerosPastTheLimit = std::string(platform::kProfileValueLimit, '0') + "1";
const std::string kAddressPastTheLimit =
    "127.0.0.1" + std::string(platform::kProfileValueLimit, ' ') + "x";

TEST_P(TooLongValue, MakesTheSettingsUnusable) {
  PlantInstalledRootPath();
  // Before the sample's lines: the first of two equal keys wins.
  WriteIni("[Options]\r\n" + std::string(GetParam().key) + "=" + GetParam().value + "\r\n" +
           std::string(kSampleIni).substr(std::string_view("[Options]\r\n").size()));
  EXPECT_FALSE(Load());
  const std::string log = Log();
  EXPECT_TRUE(log.ends_with(std::string(kStamp) + "error in ini file\r\n"))
      << "the log ends " << log.substr(log.size() - std::min<std::size_t>(log.size(), 80));
}

INSTANTIATE_TEST_SUITE_P(
    Keys, TooLongValue,
    ::testing::Values(
        TooLongCase{"ListenIP", kAddressPastTheLimit},
        TooLongCase{"ListenPort", kZerosPastTheLimit},
        TooLongCase{"ForwardDNSQueryToHost", kAddressPastTheLimit},
        TooLongCase{"ForwardDNSQueryToPort", kZerosPastTheLimit},
        TooLongCase{"SendDNSResponseToHost", kAddressPastTheLimit},
        TooLongCase{"SendDNSResponseToPort", kZerosPastTheLimit},
        TooLongCase{"DiscardLogSize", kZerosPastTheLimit},
        TooLongCase{"DiscardLogBytes", kZerosPastTheLimit},
        TooLongCase{"DiscardLogCleanSeconds", kZerosPastTheLimit},
        TooLongCase{"Debug", "TRUE" + std::string(platform::kProfileValueLimit, ' ') + "x"},
        TooLongCase{"ExpireByTTL", "FALSE" + std::string(platform::kProfileValueLimit, ' ') + "x"},
        TooLongCase{"MaxTTL", kZerosPastTheLimit},
        TooLongCase{"MaxNegativeTTL", kZerosPastTheLimit},
        TooLongCase{"ServeStaleSeconds", kZerosPastTheLimit},
        TooLongCase{"MaxPendingPerClient", kZerosPastTheLimit},
        TooLongCase{"MaxQueriesPerSecondPerClient", kZerosPastTheLimit},
        TooLongCase{"RetryTruncatedOverTCP",
                    "FALSE" + std::string(platform::kProfileValueLimit, ' ') + "x"}),
    [](const auto& p) { return std::string(p.param.key); });

// A log path cut short would name another file: there is no log, and the settings are unusable.
TEST_F(SettingsFixture, TooLongLogFileWritesNoLog) {
  PlantInstalledRootPath();
  WriteIni("[Options]\r\nLogFile=" + std::string(platform::kProfileValueLimit, 'l') + ".log\r\n" +
           std::string(kSampleIni).substr(std::string_view("[Options]\r\n").size()));
  EXPECT_FALSE(Load());
  EXPECT_EQ(service_.settings.LogFile, "");
  EXPECT_FALSE(service_.settings.LogEnabled);
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(InstallDir()),
                          std::filesystem::directory_iterator()),
            1)
      << "a file beside the settings file";
}

// The two keys the run checks itself keep a value too long as its start and "...", which those
// checks refuse (the run's tests see it stop), naming where the value was cut; the settings
// stay usable, so that the run reaches the check and its message.
TEST_F(SettingsFixture, TooLongAccessAndMetricsValuesAreKeptMarkedAsCut) {
  PlantInstalledRootPath();
  const std::string networks =
      "192.0.2.0/24, " + std::string(platform::kProfileValueLimit, ' ') + "0.0.0.0/16";
  const std::string metrics =
      "127.0.0.1:9153" + std::string(platform::kProfileValueLimit, ' ') + "1";
  WriteIni(std::string(kSampleIni) + "AllowFrom=" + networks + "\r\nMetricsListen=" + metrics +
           "\r\n");
  ASSERT_TRUE(Load());
  EXPECT_EQ(service_.settings.AllowFrom, networks.substr(0, platform::kProfileValueLimit) + "...");
  EXPECT_EQ(service_.settings.MetricsListen,
            metrics.substr(0, platform::kProfileValueLimit) + "...");
}

TEST_F(SettingsFixture, MissingSettingsFileWritesNothing) {
  PlantInstalledRootPath();
  EXPECT_FALSE(Load());
  EXPECT_TRUE(std::filesystem::is_empty(InstallDir()));
}

struct LogFileCase {
  const char* value;
  const char* expectedRelativeToMachine;  // "" when logging stays off; "@" prefix: root folder
};

class LogFileForms : public SettingsFixture, public ::testing::WithParamInterface<LogFileCase> {};

TEST_P(LogFileForms, ResolveAgainstTheRootFolderUnlessAbsoluteOrOneCharacter) {
  PlantInstalledRootPath();
  std::string value = GetParam().value;
  std::string expected = GetParam().expectedRelativeToMachine;
  if (value.find("{abs}") != std::string::npos)
    value.replace(value.find("{abs}"), 5, machine_ / "logs/relay.log");
  if (expected == "{abs}") expected = machine_ / "logs/relay.log";
  if (expected.starts_with('@')) expected = InstallDir() + expected.substr(1);
  WriteIni("[Options]\nLogFile=" + value + "\n");
  std::filesystem::create_directories(machine_ / "logs");
  std::filesystem::create_directories(InstallDir() + "logs");
  Load();
  EXPECT_EQ(service_.settings.LogFile, expected);
  EXPECT_EQ(service_.settings.LogEnabled, !expected.empty());
  if (!expected.empty()) {
    EXPECT_NE(ReadFile(expected).find("error in ini file"), std::string::npos);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Forms, LogFileForms,
    ::testing::Values(LogFileCase{"relay.log", "@relay.log"},
                      LogFileCase{"logs/relay.log", "@logs/relay.log"},
                      LogFileCase{"{abs}", "{abs}"}, LogFileCase{"\"relay.log\"", "@relay.log"},
                      LogFileCase{"\"{abs}\"", "{abs}"}, LogFileCase{"r\"ela\"y.log", "@relay.log"},
                      LogFileCase{"r", "r"}, LogFileCase{"\"\"", ""}, LogFileCase{"", ""}));

TEST_F(SettingsFixture, EmptyLogFileCreatesNoFileAnywhere) {
  PlantInstalledRootPath();
  WriteIni("[Options]\nLogFile=\n");
  EXPECT_FALSE(Load());
  std::size_t files = 0;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(machine_.Path()))
    files += entry.is_regular_file() ? 1 : 0;
  EXPECT_EQ(files, 2u);  // the registry value and the settings file, nothing written
}

struct DebugCase {
  const char* value;
  bool enabled;
};

class DebugSwitch : public SettingsFixture, public ::testing::WithParamInterface<DebugCase> {};

TEST_P(DebugSwitch, OnlyTrueInAnyLetterCaseSwitchesItOn) {
  PlantInstalledRootPath();
  WriteIni(std::string("[Options]\nDebug=") + GetParam().value + "\n");
  Load();
  EXPECT_EQ(service_.settings.DebugEnabled, GetParam().enabled) << GetParam().value;
}

INSTANTIATE_TEST_SUITE_P(Values, DebugSwitch,
                         ::testing::Values(DebugCase{"true", true}, DebugCase{"True", true},
                                           DebugCase{"TRUE", true}, DebugCase{"\"TRUE\"", true},
                                           DebugCase{"1", false}, DebugCase{"yes", false},
                                           DebugCase{"TRUE1", false}, DebugCase{"", false}));

struct RootPathCase {
  const char* name;
  const char* type;  // nullptr: no value at all
  std::string data;
  std::string expected;
};

class RootPathRules : public SettingsFixture, public ::testing::WithParamInterface<RootPathCase> {};

TEST_P(RootPathRules, ReadFromTheRegistry) {
  if (GetParam().type)
    PlantRootPath(GetParam().data, GetParam().type);
  else
    std::filesystem::create_directories(KeyDir());
  service_.FindRootFolder();
  EXPECT_EQ(service_.settings.RootPath, GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Values, RootPathRules,
    ::testing::Values(RootPathCase{"Quoted", "REG_SZ", std::string("\"/opt/v/\"\0", 9), "/opt/v/"},
                      RootPathCase{"QuotesAnywhere", "REG_SZ", std::string("/o\"p\"t/\"\0", 9),
                                   "/opt/"},
                      RootPathCase{"Plain", "REG_SZ", std::string("/opt/v/\0", 8), "/opt/v/"},
                      RootPathCase{"ExpandableTakenLiterally", "REG_EXPAND_SZ",
                                   std::string("%ProgramFiles%/v/\0", 18), "%ProgramFiles%/v/"},
                      RootPathCase{"Empty", "REG_SZ", std::string("\0", 1), ""},
                      RootPathCase{"NotText", "REG_DWORD", std::string("\x35\0\0\0", 4), ""},
                      RootPathCase{"NoValue", nullptr, "", ""}),
    [](const auto& p) { return std::string(p.param.name); });

TEST_F(SettingsFixture, MissingKeyLeavesTheRootEmptyAndWritesNothing) {
  service_.FindRootFolder();
  EXPECT_EQ(service_.settings.RootPath, "");
  EXPECT_FALSE(shell::LoadSettings(service_.settings, service_));
  EXPECT_FALSE(service_.settings.LogEnabled);
  EXPECT_FALSE(std::filesystem::exists(machine_ / "etc"));
}

TEST_F(SettingsFixture, KeyWithoutFullAccessCountsAsMissing) {
  PlantInstalledRootPath();
  ::chmod(KeyDir().c_str(), 0500);
  if (::access(KeyDir().c_str(), W_OK) == 0) GTEST_SKIP() << "this account ignores permissions";
  service_.FindRootFolder();
  EXPECT_EQ(service_.settings.RootPath, "");
}

}  // namespace
