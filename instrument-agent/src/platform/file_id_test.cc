#include "platform/file_id.h"

#include <gtest/gtest.h>

#include "base/text.h"
#include "platform/env.h"
#include "testing/spelling.h"
#include "testing/temp_dir.h"

namespace vi::platform {
namespace {

namespace fs = std::filesystem;

class FileIdTest : public ::testing::Test {
 protected:
  FileIdTest() {
    fs::create_directories(data_ / "logs" / "deep");
    fs::create_directories(tmp_ / "holder" / "other");
  }

  testing::TempDir tmp_{"vi-file-id"};
  // A long name, so that Windows gives it a short one.
  fs::path data_ = tmp_ / "holder" / "instrument data folder";
};

TEST_F(FileIdTest, OneFolderHasOneIdentityHoweverItIsSpelled) {
  auto spelled = testing::other_spelling(data_, tmp_ / "data-link");
  if (!spelled) GTEST_SKIP() << spelled.error().message();
  ASSERT_NE(path_to_text(*spelled), path_to_text(data_));
  auto real = file_id(data_);
  auto other = file_id(*spelled);
  ASSERT_TRUE(real) << real.error().message();
  ASSERT_TRUE(other) << other.error().message();
  EXPECT_EQ(*real, *other);
  EXPECT_NE(*real, *file_id(data_ / "logs"));
  EXPECT_NE(*real, *file_id(tmp_ / "holder"));
  EXPECT_FALSE(file_id(tmp_ / "missing"));
}

TEST_F(FileIdTest, LiesInTheFolderItselfAndEverythingBelowItHoweverSpelled) {
  const FileId data = *file_id(data_);
  auto spelled = testing::other_spelling(data_, tmp_ / "data-link");
  struct Case {
    fs::path path;
    bool inside;
  } cases[] = {
      {data_, true},
      {data_ / "logs", true},
      {data_ / "logs" / "deep", true},
      {tmp_ / "holder", false},  // holds it: no part of it
      {tmp_ / "holder" / "other", false},
      {tmp_.path(), false},
      {tmp_ / "missing", false},
  };
  for (const auto& c : cases) EXPECT_EQ(lies_in(c.path, data), c.inside) << path_to_text(c.path);
  if (!spelled) GTEST_SKIP() << spelled.error().message();
  EXPECT_TRUE(lies_in(*spelled, data));
  EXPECT_TRUE(lies_in(*spelled / "logs" / "deep", data));
  // The other way round: the folder known by its other spelling.
  const FileId by_other = *file_id(*spelled);
  EXPECT_TRUE(lies_in(data_ / "logs", by_other));
  EXPECT_FALSE(lies_in(tmp_ / "holder", by_other));
}

TEST_F(FileIdTest, ALinkOnTheWayCountsWhereItsTargetLiesNotWhereTheLinkIs) {
  if (host_is_windows()) GTEST_SKIP() << "Wine makes no symbolic links; the short-name spellings are tested above";
  // link -> holder/instrument data folder/logs: the folders above "link/deep"
  // by its text are "link" and the scratch folder, but on the file system
  // they are logs and the data folder.
  std::error_code ec;
  fs::create_directory_symlink(data_ / "logs", tmp_ / "link", ec);
  ASSERT_FALSE(ec) << ec.message();
  EXPECT_TRUE(lies_in(tmp_ / "link" / "deep", *file_id(data_)));
  EXPECT_FALSE(lies_in(tmp_ / "link" / "deep", *file_id(tmp_ / "holder" / "other")));
}

TEST(ShortForm, NoneWhereTheSystemHasNoShortNames) {
  testing::TempDir tmp("vi-short-form");
  fs::create_directories(tmp / "a long folder name");
  auto short_path = short_form(tmp / "a long folder name");
  if (!host_is_windows()) {
    EXPECT_FALSE(short_path);
    return;
  }
  if (!short_path) GTEST_SKIP() << "this file system keeps no 8.3 short names";
  EXPECT_NE(path_to_text(*short_path), path_to_text(tmp / "a long folder name"));
  EXPECT_TRUE(fs::is_directory(*short_path));
}

}  // namespace
}  // namespace vi::platform
