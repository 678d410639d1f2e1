#include "platform/fs.h"

#include "platform/env.h"
#include "testing/temp_dir.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace vi::platform {
namespace {

namespace fs = std::filesystem;

class FsTest : public ::testing::Test {
 protected:
  testing::TempDir tmp_{"vi-fs-test"};
  fs::path dir_ = tmp_.path();
};

TEST(TempSibling, ReplacesTheExtension) {
  struct Case {
    const char* target;
    const char* temp;
  } cases[] = {
      {"config.json", "config.tmp-write"},
      {"pending-enrolment.json", "pending-enrolment.tmp-write"},
      {"token.bin", "token.tmp-write"},
      {"token", "token.tmp-write"},
      {"archive.tar.gz", "archive.tar.tmp-write"},
      {".hidden", ".hidden.tmp-write"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(temp_sibling(fs::path("data") / c.target), fs::path("data") / c.temp) << c.target;
  }
}

TEST_F(FsTest, WriteAtomicCreatesAndReplaces) {
  fs::path target = dir_ / "status.json";
  ASSERT_TRUE(write_atomic(target, "first"));
  EXPECT_EQ(read_file(target).value(), "first");
  ASSERT_TRUE(write_atomic(target, "the second, longer content"));
  EXPECT_EQ(read_file(target).value(), "the second, longer content");
  ASSERT_TRUE(write_atomic(target, "3"));
  EXPECT_EQ(read_file(target).value(), "3");
  ASSERT_TRUE(write_atomic(target, ""));
  EXPECT_TRUE(fs::exists(target));
  EXPECT_EQ(read_file(target).value(), "");
  EXPECT_FALSE(fs::exists(dir_ / "status.tmp-write"));
}

TEST_F(FsTest, WriteAtomicKeepsBinaryBytesAndLargeContent) {
  std::string bytes;
  for (int i = 0; i < 3 * 1024 * 1024; ++i) bytes.push_back(static_cast<char>(i * 7));
  bytes[10] = '\0';
  bytes[11] = '\r';
  bytes[12] = '\n';
  fs::path target = dir_ / "token.bin";
  ASSERT_TRUE(write_atomic(target, bytes));
  EXPECT_EQ(read_file(target).value(), bytes);
}

TEST_F(FsTest, WriteAtomicReusesALeftoverTemporaryFile) {
  fs::path target = dir_ / "pending-enrolment.json";
  fs::path temp = dir_ / "pending-enrolment.tmp-write";
  ASSERT_TRUE(write_atomic(temp, std::string(5000, 'x')));  // a long leftover
  ASSERT_TRUE(write_atomic(target, "{}"));
  EXPECT_EQ(read_file(target).value(), "{}");
  EXPECT_FALSE(fs::exists(temp));
}

TEST_F(FsTest, WriteAtomicFailuresLeaveTheTargetAlone) {
  // missing folder: nothing is created
  auto missing = write_atomic(dir_ / "absent" / "config.json", "x");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(is_not_found(missing.error()));
  EXPECT_NE(missing.error().message().find("(os error "), std::string::npos);
  EXPECT_FALSE(fs::exists(dir_ / "absent"));

  // a folder in place of the target: the rename fails, the folder stays, and
  // nothing of the written bytes is left in the temporary file's place
  for (const char* name : {"config.json", "token.bin"}) {
    const fs::path target = dir_ / name;
    fs::create_directory(target);
    auto blocked = write_atomic(target, "secret");
    ASSERT_FALSE(blocked);
    EXPECT_FALSE(is_not_found(blocked.error()));
    EXPECT_TRUE(fs::is_directory(target));
    EXPECT_FALSE(fs::exists(temp_sibling(target))) << name;
  }
}

// Writers of one target at the same moment must never leave a mixture of two
// contents, and readers must always see one whole content.
TEST_F(FsTest, ConcurrentWritersNeverMixContents) {
  constexpr int kWriters = 6;
  constexpr int kRounds = 40;
  fs::path target = dir_ / "status.json";
  std::vector<std::string> contents;
  for (int w = 0; w < kWriters; ++w) {
    // different lengths, so a truncated or mixed file cannot pass for a whole one
    contents.push_back(std::string(40000 + 3000 * w, static_cast<char>('a' + w)) + "#end" + std::to_string(w));
  }
  std::set<std::string> whole(contents.begin(), contents.end());
  ASSERT_TRUE(write_atomic(target, contents[0]));

  std::atomic<bool> done{false};
  std::atomic<int> failures{0};
  std::atomic<int> bad_reads{0};
  // Windows cannot rename over a file that is open, so a reader that never
  // lets go would hold the writers back; there the reader leaves gaps.
  const bool pace_reader = host_is_windows();
  std::thread reader([&] {
    while (!done.load()) {
      auto r = read_file(target);
      if (!r || !whole.contains(*r)) ++bad_reads;
      if (pace_reader) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w) {
    writers.emplace_back([&, w] {
      for (int i = 0; i < kRounds; ++i) {
        if (auto r = write_atomic(target, contents[static_cast<size_t>(w)]); !r) {
          ++failures;
          ADD_FAILURE() << r.error().message();
        }
      }
    });
  }
  for (auto& t : writers) t.join();
  done = true;
  reader.join();

  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(bad_reads.load(), 0);
  EXPECT_TRUE(whole.contains(read_file(target).value()));
  EXPECT_FALSE(fs::exists(dir_ / "status.tmp-write"));
}

TEST_F(FsTest, ReadFileOfMissingPathsIsNotFound) {
  for (const fs::path& p : {dir_ / "nothing.json", dir_ / "no-folder" / "nothing.json"}) {
    auto r = read_file(p);
    ASSERT_FALSE(r) << p;
    EXPECT_TRUE(is_not_found(r.error())) << r.error().message();
    EXPECT_TRUE(is_not_found(r.error().context("read x"))) << "found through context";
  }
  EXPECT_FALSE(is_not_found(Error("plain text")));
}

TEST_F(FsTest, ReadFileOfAFolderFails) {
  auto r = read_file(dir_);
  ASSERT_FALSE(r);
  EXPECT_FALSE(is_not_found(r.error()));
}

TEST_F(FsTest, CreateDirectoriesMakesEveryLevelAndAcceptsExisting) {
  fs::path deep = dir_ / "a" / "b" / "c";
  ASSERT_TRUE(platform::create_directories(deep));
  EXPECT_TRUE(fs::is_directory(deep));
  ASSERT_TRUE(write_atomic(deep / "keep.txt", "kept"));
  ASSERT_TRUE(platform::create_directories(deep));
  ASSERT_TRUE(platform::create_directories(dir_ / "a"));
  EXPECT_EQ(read_file(deep / "keep.txt").value(), "kept");
}

TEST_F(FsTest, CreateDirectoriesFailsOnAFileInTheWay) {
  ASSERT_TRUE(write_atomic(dir_ / "file", "x"));
  auto same = platform::create_directories(dir_ / "file");
  ASSERT_FALSE(same);
  EXPECT_NE(same.error().message().find("(os error "), std::string::npos);
  EXPECT_FALSE(platform::create_directories(dir_ / "file" / "below"));
  EXPECT_TRUE(fs::is_regular_file(dir_ / "file"));
}

TEST_F(FsTest, RemoveFile) {
  fs::path p = dir_ / "gone.json";
  ASSERT_TRUE(write_atomic(p, "x"));
  ASSERT_TRUE(remove_file(p));
  EXPECT_FALSE(fs::exists(p));
  auto again = remove_file(p);
  ASSERT_FALSE(again);
  EXPECT_TRUE(is_not_found(again.error()));
}

TEST_F(FsTest, WorksInAFolderWhosePathIsLongerThanTheOldLimit) {
  fs::path dir = dir_;
  while (dir.native().size() < 300) dir /= std::string(40, 'd');
  ASSERT_TRUE(platform::create_directories(dir / "logs"));
  const fs::path target = dir / "config.json";
  ASSERT_TRUE(write_atomic(target, "first"));
  ASSERT_TRUE(write_atomic(target, "second"));
  auto read = read_file(target);
  ASSERT_TRUE(read) << read.error().chain();
  EXPECT_EQ(*read, "second");
  EXPECT_TRUE(remove_file(target));
  auto gone = read_file(target);
  ASSERT_FALSE(gone);
  EXPECT_TRUE(is_not_found(gone.error()));
}

}  // namespace
}  // namespace vi::platform
