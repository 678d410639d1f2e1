#include "platform/service_text.h"

#include <gtest/gtest.h>

#include "base/arg_quote.h"
#include "base/text.h"
#include "platform/env.h"
#include "platform/process.h"
#include "testing/temp_dir.h"

namespace vi::platform {
namespace {

using namespace std::chrono_literals;

TEST(WindowsCommandLine, QuotesWhatTheRuntimeWouldSplitOrUnescape) {
  struct Case {
    std::string arg;
    std::string written;
  } cases[] = {
      {"service-run", "service-run"},
      {"C:\\ProgramData\\Vestrana\\Instrument", "C:\\ProgramData\\Vestrana\\Instrument"},
      {"", "\"\""},
      {"C:\\Lab Data\\vi", "\"C:\\Lab Data\\vi\""},                  // blank
      {"a\tb", "\"a\tb\""},                                          // tab
      {"a\nb\vc", "\"a\nb\vc\""},                                    // line feed, vertical tab
      {"say \"hi\"", "\"say \\\"hi\\\"\""},                          // quotes inside
      {"C:\\Lab Data\\", "\"C:\\Lab Data\\\\\""},                    // trailing backslash before the closing quote
      {"C:\\Lab Data\\\\", "\"C:\\Lab Data\\\\\\\\\""},              // two trailing backslashes
      {"a\\\"b c", "\"a\\\\\\\"b c\""},                              // a backslash before a quote
      {"a\\\\\"b", "\"a\\\\\\\\\\\"b\""},                            // two backslashes before a quote
      {"a\\b c\\\\d", "\"a\\b c\\\\d\""},                            // backslashes elsewhere stay
      {"C:\\trailing\\", "C:\\trailing\\"},                          // nothing to quote: as it is
      {"\xC3\xA4rger d\xC3\xA4ta", "\"\xC3\xA4rger d\xC3\xA4ta\""},  // non-ASCII, with a blank
  };
  for (const auto& c : cases) {
    EXPECT_EQ(quote_windows_arg(c.arg), c.written) << c.arg;
    // The wide form quotes the same way.
    std::wstring wide(c.arg.begin(), c.arg.end());
    std::wstring expected(c.written.begin(), c.written.end());
    EXPECT_EQ(quote_windows_arg(wide), expected) << c.arg;
  }

  EXPECT_EQ(windows_command_line("C:\\Program Files\\Vestrana\\vestrana-instrument.exe",
                                 {"service-run", "--data-dir", "D:\\Lab Data\\"}),
            "\"C:\\Program Files\\Vestrana\\vestrana-instrument.exe\" service-run --data-dir \"D:\\Lab Data\\\\\"");
  EXPECT_EQ(windows_command_line("C:\\vi.exe", {"service-run", "--data-dir", "C:\\ProgramData\\Vestrana\\Instrument"}),
            "C:\\vi.exe service-run --data-dir C:\\ProgramData\\Vestrana\\Instrument");
}

TEST(DataDirAclArgs, GrantThenResetBelowTheFolder) {
  auto [grant, reset] = data_dir_acl_args("C:\\ProgramData\\Vestrana\\Instrument", "NT SERVICE\\vestrana-instrument");
  EXPECT_EQ(grant, (std::vector<std::string>{"C:\\ProgramData\\Vestrana\\Instrument", "/inheritance:r", "/grant:r",
                                             "*S-1-5-18:(OI)(CI)F", "/grant:r", "*S-1-5-32-544:(OI)(CI)F", "/grant:r",
                                             "NT SERVICE\\vestrana-instrument:(OI)(CI)M", "/Q"}));
  EXPECT_EQ(reset, (std::vector<std::string>{"C:\\ProgramData\\Vestrana\\Instrument\\*", "/reset", "/T", "/C", "/Q"}));

  struct Case {
    const char* dir;
    const char* below;
  } cases[] = {
      {"D:\\data\\", "D:\\data\\*"},
      {"D:\\data\\\\\\", "D:\\data\\*"},
      {"D:\\", "D:\\*"},
      {"D:/data/", "D:/data/\\*"},  // only backslashes are trimmed
  };
  for (const auto& c : cases) {
    auto lists = data_dir_acl_args(c.dir, "LAB\\svc");
    EXPECT_EQ(lists[0].front(), c.dir);
    EXPECT_EQ(lists[0][7], "LAB\\svc:(OI)(CI)M");
    EXPECT_EQ(lists[1].front(), c.below) << c.dir;
  }
}

TEST(SystemdExecWord, EscapedSoSystemdReadsBackTheWord) {
  struct Case {
    std::string word;
    std::string written;
  } cases[] = {
      {"service-run", "service-run"},
      {"/var/lib/vestrana-instrument", "/var/lib/vestrana-instrument"},
      {"/srv/lab data", "\"/srv/lab data\""},              // blank
      {"/srv/100%", "/srv/100%%"},                         // specifier
      {"/srv/100% data", "\"/srv/100%% data\""},           //
      {"/srv/$HOME", "/srv/$$HOME"},                       // variable
      {"/srv/${X}y", "/srv/$${X}y"},                       //
      {"/srv/say \"hi\"", "\"/srv/say \\\"hi\\\"\""},      // double quote
      {"/srv/it's", "\"/srv/it's\""},                      // single quote
      {"/srv/back\\slash", "\"/srv/back\\\\slash\""},      // backslash
      {"/srv/end\\", "\"/srv/end\\\\\""},                  // trailing backslash
      {"/srv/d\xC3\xA4ten", "/srv/d\xC3\xA4ten"},          // non-ASCII stays as UTF-8
      {"/srv/d\xC3\xA4ten 2", "\"/srv/d\xC3\xA4ten 2\""},  //
      {"/srv/a\nb", "\"/srv/a\\nb\""},                     // a line feed would end the setting
      {"/srv/a\tb\x01", "\"/srv/a\\tb\\x01\""},            // other control characters
      {"", "\"\""},                                        //
      {";", "\";\""},                                      // a bare ";" separates commands
  };
  for (const auto& c : cases) EXPECT_EQ(systemd_exec_word(c.word), c.written) << c.word;
}

TEST(SystemdExecProgram, EscapedSoSystemdStartsThatProgram) {
  struct Case {
    std::string program;
    std::string written;
  } cases[] = {
      {"/opt/vestrana/vestrana-instrument", "/opt/vestrana/vestrana-instrument"},
      {"/opt/lab tools/vi", "\"/opt/lab tools/vi\""},  // blank
      {"/opt/100%/vi", "/opt/100%%/vi"},                // specifier
      {"/opt/$HOME/vi", "/opt/$HOME/vi"},               // no variables in the program's path
      {"/opt/d\xC3\xA4ten/vi", "/opt/d\xC3\xA4ten/vi"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(systemd_exec_program(c.program), c.written) << c.program;
    EXPECT_TRUE(systemd_can_start_program(c.program)) << c.program;
  }
  for (const char* refused : {"/opt/say \"hi\"/vi", "/opt/it's/vi", "/opt/back\\slash/vi", "/opt/a\nb/vi", "/opt/\x7f"}) {
    EXPECT_FALSE(systemd_can_start_program(refused)) << refused;
  }
}

TEST(SystemdUnitText, IsTheWholeUnit) {
  ServiceDefinition d{
      .name = "vestrana-instrument",
      .display_name = "Vestrana Instrument Uploader",
      .description = "Uploads finished instrument files to Vestrana with this instrument's token.",
      .program = "/opt/vestrana/vestrana-instrument",
      .args = {"service-run", "--data-dir", "/srv/lab data/100%"},
      .account = "labsvc",
      .password = std::nullopt,
      .restart_delays = {60s, 60s, 300s},
      .failure_reset = 24h,
      .stop_timeout = 1020s,
  };
  EXPECT_EQ(systemd_unit_text(d),
            "# Uploads finished instrument files to Vestrana with this instrument's token.\n"
            "[Unit]\n"
            "Description=Vestrana Instrument Uploader\n"
            "Wants=network-online.target\n"
            "After=network-online.target\n"
            "\n"
            "[Service]\n"
            "Type=notify\n"
            "ExecStart=/opt/vestrana/vestrana-instrument service-run --data-dir \"/srv/lab data/100%%\"\n"
            "User=labsvc\n"
            "Restart=on-failure\n"
            "RestartSec=60\n"
            "TimeoutStopSec=1020\n"
            "AmbientCapabilities=CAP_LEASE\n"
            "\n"
            "[Install]\n"
            "WantedBy=multi-user.target\n");

  // A delay of part of a second is written in milliseconds.
  d.restart_delays = {1500ms};
  EXPECT_NE(systemd_unit_text(d).find("\nRestartSec=1500ms\n"), std::string::npos);
}

// systemd's own reading of the same unit, offline: `systemd-analyze verify`
// reads a unit file as systemd would and needs no running systemd (the tests
// never start one). It only warns about a setting that it cannot parse, so its
// output must be empty as well as its exit code 0. The program must exist:
// here a link to this test program, in a folder whose name needs quoting.
TEST(SystemdUnitText, SystemdReadsItWithoutAComplaint) {
  if (host_is_windows()) GTEST_SKIP() << "systemd is Linux's service manager";
  testing::TempDir dir("vi-unit-verify");
  const std::filesystem::path tools = dir / "lab tools 100% $HOME";
  std::filesystem::create_directories(tools);
  auto exe = current_executable();
  ASSERT_TRUE(exe) << exe.error().chain();
  std::filesystem::create_symlink(*exe, tools / "vestrana-instrument");
  ServiceDefinition d{
      .name = "vestrana-instrument",
      .display_name = "Vestrana Instrument Uploader 100%",
      .description = "Uploads finished instrument files to Vestrana with this instrument's token.",
      .program = tools / "vestrana-instrument",
      .args = {"service-run", "--data-dir", "/srv/lab data/100% $USER \"x\" 'y' \\z;"},
      .account = "labsvc",
      .password = std::nullopt,
      .restart_delays = {60s, 60s, 300s},
      .failure_reset = 24h,
      .stop_timeout = 1020s,
  };
  const std::filesystem::path unit = dir / "vestrana-instrument.service";
  testing::write_bytes(unit, systemd_unit_text(d));
  auto verified = run_process("/usr/bin/systemd-analyze", {"verify", "--man=no", path_to_text(unit)}, {});
  ASSERT_TRUE(verified) << "systemd-analyze (Debian's systemd package, which scripts/install-deps installs) could "
                           "not be run: "
                        << verified.error().chain();
  EXPECT_EQ(verified->exit_code, 0) << verified->err;
  EXPECT_EQ(verified->out + verified->err, "");
}

}  // namespace
}  // namespace vi::platform

namespace vi::platform {
namespace {

// `service uninstall` reads the data folder back from the registration that
// install wrote: each writer's words come back as they were given.
TEST(ServiceCommandWords, WhatTheWritersWriteIsReadBack) {
  const std::vector<std::string> folders = {
      "/var/lib/vestrana-instrument", "/srv/lab data/100% $USER \"x\" 'y' \\z;", "C:\\Lab Data\\", "C:\\a\\\\\"b\\",
      "tab\there", "a\x01" "b\x7f", "%%$$", ""};
  for (const std::string& folder : folders) {
    SCOPED_TRACE(folder);
    const std::vector<std::string> args = {"service-run", "--data-dir", folder};
    ServiceDefinition d;
    d.name = "vestrana-instrument";
    d.program = "/opt/lab tools/vestrana-instrument";
    d.args = args;
    const std::optional<std::vector<std::string>> unit = systemd_exec_words(systemd_unit_text(d));
    ASSERT_TRUE(unit);
    EXPECT_EQ(*unit, (std::vector<std::string>{"/opt/lab tools/vestrana-instrument", "service-run", "--data-dir",
                                               folder}));
    const std::vector<std::string> windows =
        windows_command_words(windows_command_line("C:\\Program Files\\Vestrana\\vestrana-instrument.exe", args));
    EXPECT_EQ(windows, (std::vector<std::string>{"C:\\Program Files\\Vestrana\\vestrana-instrument.exe", "service-run",
                                                 "--data-dir", folder}));
    EXPECT_EQ(data_dir_arg(args), folder);
  }
  EXPECT_EQ(systemd_exec_words("[Service]\nType=notify\n"), std::nullopt);
  EXPECT_EQ(data_dir_arg({"service-run"}), std::nullopt);
  EXPECT_EQ(data_dir_arg({"service-run", "--data-dir"}), std::nullopt);
}

}  // namespace
}  // namespace vi::platform
