// Root's commands on a service's data folder, whose files the service's
// account owns and alone may read (Linux, as root): the commands that read
// or edit it keep working, and what they write stays the service's to use;
// only the agent refuses to run there as root (agent/posix tests).
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/text.h"
#include "main/inspection_commands.h"
#include "main/setup_commands.h"
#include "settings/config.h"
#include "settings/data_dir.h"
#include "settings/token.h"
#include "store/queue_store.h"
#include "testing/fake_service_manager.h"
#include "testing/posix/account_folder.h"

namespace vi {
namespace {

namespace fs = std::filesystem;

class ServiceFolderCommands : public testing::AccountFolder {
 protected:
  // What the service leaves there: its settings, token and queue.
  void SetUp() override {
    AccountFolder::SetUp();
    if (IsSkipped()) return;
    fs::create_directories(exports_);
    ASSERT_TRUE(ensure_data_dirs(folder_));
    WatchAdd watch;
    watch.folder = exports_;
    ASSERT_TRUE(cmd_watch_add(watch, folder_, out_));
    ASSERT_TRUE(write_token(token_path(folder_), "tok"));
    auto store = open_queue_store(queue_path(folder_));
    ASSERT_TRUE(store) << store.error().chain();
    const std::string watch_text = path_to_text(exports_), file = path_to_text(exports_ / "a.csv"),
                      sha(64, 'a');
    NewItem item{watch_text, "a.csv", "a.csv", file, sha, 3, 1};
    ASSERT_TRUE((*store)->insert_item(item, ItemState::Queued, std::nullopt));
    ASSERT_EQ(::chmod(folder_.c_str(), 0700), 0);
    out_ = StringOutput();
  }

  testing::TempDir exports_root_{"vi-service-exports"};
  fs::path exports_ = exports_root_ / "exports";
  StringOutput out_;
  testing::FakeServiceManager services_;
};

TEST_F(ServiceFolderCommands, ReadAndEditTheFolderAndLeaveItTheServices) {
  ASSERT_TRUE(cmd_watch_list(folder_, out_));
  EXPECT_NE(out_.text().find(path_to_text(exports_)), std::string::npos) << out_.text();
  out_ = StringOutput();
  auto listed = cmd_queue_list(List{}, folder_, out_);
  ASSERT_TRUE(listed) << listed.error().chain();
  EXPECT_NE(out_.text().find("a.csv"), std::string::npos) << out_.text();
  out_ = StringOutput();
  auto status = cmd_status(Status{}, folder_, out_, services_);
  ASSERT_TRUE(status) << status.error().chain();
  EXPECT_NE(out_.text().find("Folders     : 1"), std::string::npos) << out_.text();
  EXPECT_NE(out_.text().find("1 waiting"), std::string::npos) << out_.text();

  // What root made there is the service's, for it alone.
  for (const auto& entry : fs::recursive_directory_iterator(folder_)) {
    EXPECT_EQ(testing::owner_of(entry.path()), account_) << entry.path();
    EXPECT_EQ(testing::mode_of(entry.path()), entry.is_directory() ? 0700u : 0600u) << entry.path();
  }
}

}  // namespace
}  // namespace vi
