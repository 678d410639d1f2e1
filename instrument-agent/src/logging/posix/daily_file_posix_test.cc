// The daily logs name every file that was sent: made for their owner alone,
// whatever the process's umask lets through, and written nowhere else than
// in the log folder itself (Linux).
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <map>
#include <string>

#include "base/text.h"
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

// A link in the place of the log folder, or of the day's file, is not
// followed: the line is lost with the reason, and where the link leads (a
// folder of older logs that a new day's file would prune) stays as it was.
TEST(DailyLogFilePosix, NeverWritesThroughALink) {
  const SystemTime now(std::chrono::hours(24 * 365 * 55));
  const std::string today = "agent-" + format_date(now) + ".log";
  const struct {
    const char* what;
    bool folder;  // the link stands for the log folder, else for the day's file
  } cases[] = {{"the log folder", true}, {"the day's file", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    testing::TempDir tmp("vi-daily-log-link");
    const std::filesystem::path elsewhere = tmp / "elsewhere";
    std::filesystem::create_directories(elsewhere);
    for (int day = 10; day < 40; ++day) testing::write_bytes(elsewhere / ("agent-2000-01-" + std::to_string(day) + ".log"), "kept");
    testing::write_bytes(elsewhere / today, "kept");
    const std::filesystem::path folder = tmp / "data" / "logs";
    std::filesystem::create_directories(tmp / "data");
    if (c.folder) {
      std::filesystem::create_directory_symlink(elsewhere, folder);
    } else {
      std::filesystem::create_directories(folder);
      std::filesystem::create_symlink(elsewhere / today, folder / today);
    }
    std::map<std::string, std::string> before;
    for (const auto& entry : std::filesystem::directory_iterator(elsewhere)) {
      before[entry.path().filename().string()] = testing::read_bytes(entry.path());
    }

    DailyLogFile file(folder, [now] { return now; });
    auto written = file.write("line\n");
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error().chain(),
              path_to_text(folder / today) + ": a link or junction stands in the file's path");
    std::map<std::string, std::string> after;
    for (const auto& entry : std::filesystem::directory_iterator(elsewhere)) {
      after[entry.path().filename().string()] = testing::read_bytes(entry.path());
    }
    EXPECT_EQ(after, before);
  }
}

}  // namespace
}  // namespace vi::log
