#include "platform/lock_probe.h"

#include <gtest/gtest.h>

#include <fstream>

#include "testing/temp_dir.h"
#include "testing/writer_process.h"

namespace vi::platform {
namespace {

namespace fs = std::filesystem;

TEST(LockProbe, AFileHeldOpenForWritingByAnotherProcessIsBeingWritten) {
  testing::TempDir tmp("vi-probe-test");
  const fs::path file = tmp / "export.csv";
  testing::write_bytes(file, "1,2,3\n");
  fs::create_directories(tmp / "control");
  EXPECT_FALSE(is_being_written(file));

  testing::WriterProcess writer(file, tmp / "control");
  ASSERT_TRUE(writer.ok()) << "the writer process did not start";
  EXPECT_TRUE(is_being_written(file));
  ASSERT_TRUE(writer.release());
  EXPECT_FALSE(is_being_written(file));
}

TEST(LockProbe, FilesOpenForReadingAndMissingFilesAreNot) {
  testing::TempDir tmp("vi-probe-test");
  const fs::path file = tmp / "export.csv";
  testing::write_bytes(file, "1,2,3\n");
  {
    std::ifstream reader(file, std::ios::binary);
    ASSERT_TRUE(reader.is_open());
    EXPECT_FALSE(is_being_written(file));
  }
  EXPECT_FALSE(is_being_written(tmp / "missing.csv"));
  EXPECT_FALSE(is_being_written(tmp.path()));
}

}  // namespace
}  // namespace vi::platform
