/*
 * Tests run_command through a fixture that wraps a StringOutput and a FakeServiceManager in a
 * CommandContext over a temporary data folder. Each test checks that a command reached its handler
 * by what was printed, which files changed and which queries the fake recorded, and checks that a
 * watch command's failing folder creation ends it first.
 */
#include "main/run_command.h"

#include <gtest/gtest.h>

#include "base/text.h"
#include "settings/data_dir.h"
#include "settings/token.h"
#include "testing/fake_service_manager.h"
#include "testing/temp_dir.h"

namespace vi {
namespace {

class RunCommand : public ::testing::Test {
 protected:
  Result<void> run(Command command) {
    CommandContext context{out_, services_};
    // data_ is read on each call, so a test can point later commands at another folder.
    return run_command(std::move(command), data_, context);
  }

  testing::TempDir dir_{"vi-run-command"};
  // Not created here; the watch test relies on run_command creating it.
  std::filesystem::path data_ = dir_ / "data";
  StringOutput out_;
  testing::FakeServiceManager services_;
};

TEST_F(RunCommand, DispatchesToTheHandlers) {
  ASSERT_TRUE(run(Status{}));
  EXPECT_TRUE(out_.text().starts_with("Data folder : " + path_to_text(data_) + "\n")) << out_.text();
  // Status queried the service manager exactly once.
  EXPECT_EQ(services_.queried.size(), 1u);

  testing::write_bytes(token_path(dir_.path()), "t");
  // Later commands use the folder where the token was just written.
  data_ = dir_.path();
  ASSERT_TRUE(run(Unenroll{}));
  EXPECT_FALSE(std::filesystem::exists(token_path(dir_.path())));

  auto list = run(QueueCommand(List{}));
  ASSERT_TRUE(list) << list.error().chain();
  auto retry = run(QueueCommand(Retry{}));
  ASSERT_TRUE(retry) << retry.error().chain();
  // With nothing failed, retry reports zero files.
  EXPECT_TRUE(out_.text().ends_with("0 file(s) back in the queue.\n"));
}

TEST_F(RunCommand, WatchCommandsCreateTheDataFolderFirst) {
  auto listed = run(WatchCommand(WatchList{}));
  ASSERT_TRUE(listed) << listed.error().chain();
  EXPECT_TRUE(std::filesystem::is_directory(logs_path(data_)));

  // A data folder that cannot be created ends the command with that error.
  testing::write_bytes(dir_ / "file", "");
  // A path under a regular file cannot become a directory, so ensure_data_dirs fails with an OS
  // error code.
  data_ = dir_ / "file" / "data";
  auto r = run(WatchCommand(WatchList{}));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().find_os_code().has_value()) << r.error().chain();
  // No mention of the handler's name shows that the handler never ran.
  EXPECT_EQ(r.error().chain().find("watch list"), std::string::npos) << r.error().chain();
}

TEST_F(RunCommand, ServiceCommandsReachTheirHandlers) {
  // The state that status prints as "Running".
  services_.state = 4u;
  ASSERT_TRUE(run(ServiceCommand(ServiceStatus{})));
  EXPECT_EQ(out_.text(), "Running\n");
  ASSERT_TRUE(run(ServiceCommand(ServiceStop{})));
  ASSERT_TRUE(run(ServiceCommand(ServiceStart{})));
  ASSERT_TRUE(run(ServiceCommand(ServiceUninstall{})));
  EXPECT_TRUE(out_.text().ends_with("Service removed. The data folder " + path_to_text(data_) + " was kept.\n"));
  // Each of the four commands queried the service once, by its name.
  EXPECT_EQ(services_.queried, std::vector<std::string>(4, "vestrana-instrument"));
}

}  // namespace
}  // namespace vi
