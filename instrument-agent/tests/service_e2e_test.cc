// The service commands run as a user runs them, where they end before the
// service manager is changed.
#include <gtest/gtest.h>

#include "base/text.h"
#include "platform/env.h"
#include "program.h"
#include "testing/temp_dir.h"

namespace vi::e2e {
namespace {

TEST(ServiceProgram, ServiceRunOutsideTheServiceManagerFailsAtOnce) {
  testing::TempDir scratch("vi-e2e-service");
  auto run = run_agent_program({"service-run", "--data-dir", path_to_text(scratch / "data")}, {{"NOTIFY_SOCKET", ""}});
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_EQ(run.out, "");
  const std::string cause =
      platform::host_is_windows() ? "IO error in winapi call" : "no NOTIFY_SOCKET in the environment";
  EXPECT_EQ(run.err, "error: not started by the Service Control Manager (" + cause +
                         "); use `vestrana-instrument run` in a console\n");
}

TEST(ServiceProgram, APasswordIsRefusedBeforeTheServiceManagerIsAsked) {
  testing::TempDir scratch("vi-e2e-service");
  const std::filesystem::path data = scratch / "data";
  if (platform::host_is_windows()) {
    auto unset = run_agent_program(
        {"service", "install", "--data-dir", path_to_text(data), "--password-env", "VI_E2E_NO_SUCH_VARIABLE"});
    EXPECT_EQ(unset.exit_code, 1);
    EXPECT_EQ(unset.err, "error: environment variable VI_E2E_NO_SUCH_VARIABLE is not set\n");
    EXPECT_FALSE(std::filesystem::exists(data));

    // The default account is the virtual one, which has no password; the
    // settings are saved first.
    auto virtual_account =
        run_agent_program({"service", "install", "--data-dir", path_to_text(data), "--password-env", "VI_E2E_PASSWORD"},
                          {{"VI_E2E_PASSWORD", "secret"}});
    EXPECT_EQ(virtual_account.exit_code, 1);
    EXPECT_EQ(virtual_account.out, "");
    EXPECT_EQ(virtual_account.err, "error: the virtual service account has no password; drop --password-env\n");
    EXPECT_TRUE(std::filesystem::exists(data / "config.json"));
  } else {
    auto no_account = run_agent_program({"service", "install", "--data-dir", path_to_text(data)});
    EXPECT_EQ(no_account.exit_code, 1);
    EXPECT_EQ(no_account.err, "error: --account is required: name the user that runs the service\n");
    auto password = run_agent_program(
        {"service", "install", "--data-dir", path_to_text(data), "--account", "root", "--password-env", "HOME"});
    EXPECT_EQ(password.exit_code, 1);
    EXPECT_EQ(password.err, "error: a systemd service runs without a password; drop --password-env\n");
    EXPECT_FALSE(std::filesystem::exists(data));
  }
}

}  // namespace
}  // namespace vi::e2e
