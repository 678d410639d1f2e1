// The daily logs name every file that was sent: made for their owner alone,
// whatever the process's umask lets through (Linux).
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "base/time.h"
#include "logging/daily_file.h"
#include "testing/posix/account_folder.h"
#include "testing/temp_dir.h"

namespace vi::log {
namespace {

TEST(DailyLogFilePosix, MakesItsFolderAndFilesForTheirOwnerAlone) {
  testing::TempDir tmp("vi-daily-log");
  const std::filesystem::path folder = tmp / "data" / "logs";
  std::filesystem::create_directories(folder.parent_path());
  DailyLogFile file(folder, [] { return SystemTime(std::chrono::hours(24 * 365 * 55)); });
  const mode_t saved = ::umask(0);
  auto written = file.write("line\n");
  ::umask(saved);
  ASSERT_TRUE(written) << written.error().chain();
  EXPECT_EQ(testing::mode_of(folder), 0700u);
  EXPECT_EQ(testing::mode_of(folder / ("agent-" + format_date(SystemTime(std::chrono::hours(24 * 365 * 55))) + ".log")),
            0600u);
}

}  // namespace
}  // namespace vi::log
