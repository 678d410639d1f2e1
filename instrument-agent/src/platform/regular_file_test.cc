// Every open of the program's own files (the data folder's and the key file)
// refuses a folder, a FIFO or a socket in the file's place at once, with "not
// a regular file", instead of waiting for a writer or a reader that never
// comes, and leaves the thing as it found it.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <tuple>

#include "base/text.h"
#include "platform/append_file.h"
#include "platform/file_lock.h"
#include "platform/fs.h"
#include "platform/protect.h"
#include "testing/eventually.h"
#include "testing/special_file.h"
#include "testing/temp_dir.h"

namespace vi::platform {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::NotAFile;

// An open that does not wait takes microseconds; a loaded machine, seconds.
constexpr auto kBound = 20s;

// Runs `open` on a thread of its own: its result, or none when it still
// waited after the bound. Then the FIFO at `place` is opened from the other
// side until the open lets go, so that the thread ends with the test.
std::optional<Result<void>> bounded(std::function<Result<void>()> open, const fs::path& place) {
  auto done = std::make_shared<std::promise<Result<void>>>();
  auto result = done->get_future();
  std::thread([done, open = std::move(open)] { done->set_value(open()); }).detach();
  if (result.wait_for(kBound) == std::future_status::ready) return result.get();
  testing::eventually(
      [&] {
        testing::release_fifo(place);
        return result.wait_for(10ms) == std::future_status::ready;
      },
      kBound);
  return std::nullopt;
}

Result<void> reads(const fs::path& file) {
  VI_TRY(read_file(file));
  return {};
}

Result<void> locks(const fs::path& file) {
  VI_TRY(FileLock::try_lock(file));
  return {};
}

Result<void> appends(const fs::path& file) {
  VI_TRY(AppendFile::open(file));
  return {};
}

// The account's key file, as protecting a token reads it.
Result<void> reads_the_key(const fs::path& file) {
  const std::optional<fs::path> saved = protect_key_file();
  set_protect_key_file(file);
  Result<void> checked = check_protection();
  set_protect_key_file(saved.value_or(fs::path()));
  return checked;
}

struct Opener {
  const char* name;
  Result<void> (*open)(const fs::path& file);
  // The thing stands in the place of the temporary sibling, not of the file.
  bool at_temporary = false;
};

const Opener kOpeners[] = {
    {"read_file", reads},
    {"write_file", [](const fs::path& f) { return write_file(f, "new"); }},
    {"write_atomic", [](const fs::path& f) { return write_atomic(f, "new"); }, true},
    {"FileLock", locks},
    {"AppendFile", appends},
    {"refuse_non_regular", refuse_non_regular},
    {"key_file", reads_the_key},
};

class NotARegularFile : public ::testing::TestWithParam<std::tuple<Opener, NotAFile>> {
 protected:
  testing::TempDir tmp_{"vi-not-a-file"};
};

TEST_P(NotARegularFile, IsRefusedAtOnceAndLeftAsItWas) {
  const auto& [opener, kind] = GetParam();
  if (opener.open == reads_the_key && !protect_key_file()) GTEST_SKIP() << "the operating system keeps the keys";
  const fs::path file = tmp_ / "agent.json";
  const fs::path place = opener.at_temporary ? temp_sibling(file) : file;
  if (auto why = testing::make_not_a_file(place, kind)) GTEST_SKIP() << *why;
  const fs::file_type type = fs::symlink_status(place).type();

  const std::optional<Result<void>> opened = bounded([open = opener.open, file] { return open(file); }, place);
  ASSERT_TRUE(opened) << "still waiting after " << kBound.count() << " s";
  if (opener.at_temporary && kind != NotAFile::Folder) {
    // What stands under the temporary name is removed, never opened: a FIFO
    // or a socket there goes, and the write goes on.
    ASSERT_TRUE(*opened) << opened->error().chain();
    EXPECT_FALSE(fs::exists(fs::symlink_status(place)));
    EXPECT_EQ(testing::read_bytes(file), "new");
    return;
  }
  ASSERT_FALSE(*opened);
  EXPECT_TRUE(is_not_regular_file(opened->error())) << opened->error().chain();
  EXPECT_EQ(fs::symlink_status(place).type(), type);
  if (opener.at_temporary) {
    // The caller names the file it writes; the temporary one is named here.
    EXPECT_NE(opened->error().chain().find(path_to_text(place) + ": " + std::string(kNotRegularFile)),
              std::string::npos)
        << opened->error().chain();
    EXPECT_FALSE(fs::exists(file));
  }
}

INSTANTIATE_TEST_SUITE_P(Opens, NotARegularFile,
                         ::testing::Combine(::testing::ValuesIn(kOpeners), ::testing::ValuesIn(testing::kNotAFileKinds)),
                         [](const auto& info) {
                           return std::string(std::get<0>(info.param).name) + "_" +
                                  std::string(testing::name_of(std::get<1>(info.param)));
                         });

// The target of an atomic replacement is never opened: a FIFO or a socket
// there is replaced like any file, while a folder cannot be.
TEST(WriteAtomicTarget, ReplacesAFifoOrSocketAndRefusesAFolder) {
  for (NotAFile kind : testing::kNotAFileKinds) {
    SCOPED_TRACE(testing::name_of(kind));
    testing::TempDir tmp("vi-atomic-target");
    const fs::path target = tmp / "status.json";
    if (auto why = testing::make_not_a_file(target, kind)) continue;  // Windows: a folder only
    const std::optional<Result<void>> written =
        bounded([target] { return write_atomic(target, "{}"); }, target);
    ASSERT_TRUE(written) << "still waiting after " << kBound.count() << " s";
    if (kind == NotAFile::Folder) {
      ASSERT_FALSE(*written);
      EXPECT_TRUE(is_not_regular_file(written->error())) << written->error().chain();
      EXPECT_TRUE(fs::is_directory(target));
    } else {
      ASSERT_TRUE(*written) << written->error().chain();
      EXPECT_EQ(read_file(target).value_or("?"), "{}");
    }
  }
}

}  // namespace
}  // namespace vi::platform
