/*
 * Checks is_being_written against real processes: a file that only this process has open is not
 * flagged, and it is flagged while another process holds it for writing. The flag shows through a
 * handle opened before that writer arrived and through one opened during its hold. It clears on
 * both handles once the writer releases.
 */
#include "platform/lock_probe.h"

#include <gtest/gtest.h>

#include <fstream>

#include "testing/temp_dir.h"
#include "testing/writer_process.h"

namespace vi::platform {
namespace {

namespace fs = std::filesystem;

// Asked through a file opened before the writer came and while it writes.
TEST(LockProbe, AFileHeldOpenForWritingByAnotherProcessIsBeingWritten) {
  testing::TempDir tmp("vi-probe-test");
  const fs::path file = tmp / "export.csv";
  testing::write_bytes(file, "1,2,3\n");
  fs::create_directories(tmp / "control");
  auto early = InputFile::open(file);
  ASSERT_TRUE(early) << early.error().message();
  // With no writer yet, this process's own read handle must not count as a writer.
  EXPECT_FALSE(is_being_written(*early));

  // The writer is given the file and the control folder made above; release() ends its hold before
  // the last two checks.
  testing::WriterProcess writer(file, tmp / "control");
  ASSERT_TRUE(writer.ok()) << "the writer process did not start";
  EXPECT_TRUE(is_being_written(*early));
  auto during = InputFile::open(file);
  ASSERT_TRUE(during) << during.error().message();
  EXPECT_TRUE(is_being_written(*during));
  ASSERT_TRUE(writer.release());
  EXPECT_FALSE(is_being_written(*early));
  EXPECT_FALSE(is_being_written(*during));
}

TEST(LockProbe, FilesOpenForReadingAreNot) {
  testing::TempDir tmp("vi-probe-test");
  const fs::path file = tmp / "export.csv";
  testing::write_bytes(file, "1,2,3\n");
  // An ordinary read stream held open in this process must not be taken for a writer.
  std::ifstream reader(file, std::ios::binary);
  ASSERT_TRUE(reader.is_open());
  auto opened = InputFile::open(file);
  ASSERT_TRUE(opened) << opened.error().message();
  EXPECT_FALSE(is_being_written(*opened));
}

}  // namespace
}  // namespace vi::platform
