#include "platform/file.h"
#include "testing/temp_dir.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <random>

namespace vi::platform {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono;

class FileTest : public ::testing::Test {
 protected:
  fs::path write(const std::string& name, const std::string& bytes) {
    fs::path p = dir_ / name;
    testing::write_bytes(p, bytes);
    return p;
  }
  testing::TempDir tmp_{"vi-file"};
  fs::path dir_ = tmp_.path();
};

TEST(FiletimeConversion, ClampsBefore1970AndPastTheLargestValue) {
  struct Case {
    std::uint64_t filetime;
    std::int64_t ns;
  };
  const Case cases[] = {
      {0, 0},
      {116444735999999999ULL, 0},
      {116444736000000000ULL, 0},
      {116444736000000001ULL, 100},
      // 2023-11-14T22:13:20.1234567Z
      {116444736000000000ULL + 17000000001234567ULL, 1700000000123456700LL},
      {116444736000000000ULL + 92233720368547758ULL, 9223372036854775800LL},
      {116444736000000000ULL + 92233720368547759ULL, 9223372036854775807LL},
      {0xffffffffffffffffULL, 9223372036854775807LL},
  };
  for (const Case& c : cases) EXPECT_EQ(unix_ns_from_filetime(c.filetime), c.ns) << c.filetime;
}

TEST_F(FileTest, InfoGivesSizeAndModificationTime) {
  fs::path p = write("a.csv", "hello");
  const auto when = sys_days{2023y / 11 / 14} + 22h + 13min + 20s + 123456us;
  fs::last_write_time(p, file_clock::from_sys(when));
  auto info = file_info(p);
  ASSERT_TRUE(info) << info.error().message();
  ASSERT_TRUE(info->has_value());
  EXPECT_EQ((*info)->size, 5u);
  // Some file systems (and runtimes) keep whole seconds only.
  const auto stored = file_clock::to_sys(fs::last_write_time(p));
  EXPECT_EQ((*info)->mtime_ns, duration_cast<nanoseconds>(stored.time_since_epoch()).count());
  EXPECT_LT(std::abs((*info)->mtime_ns - duration_cast<nanoseconds>(when.time_since_epoch()).count()), 1'000'000'000);
  EXPECT_FALSE((*info)->is_folder);
  auto folder = file_info(dir_);
  ASSERT_TRUE(folder && folder->has_value());
  EXPECT_TRUE((*folder)->is_folder);
}

TEST_F(FileTest, TimeBefore1970ReadsAsZero) {
  fs::path p = write("old", "x");
  std::error_code ec;
  fs::last_write_time(p, file_clock::from_sys(sys_seconds{sys_days{1960y / 1 / 1}}), ec);
  if (ec) GTEST_SKIP() << "the file system cannot store a time before 1970: " << ec.message();
  auto info = file_info(p);
  ASSERT_TRUE(info && info->has_value());
  EXPECT_EQ((*info)->mtime_ns, 0);
}

TEST_F(FileTest, MissingFileOrFolderIsNone) {
  write("plain", "x");
  for (const fs::path& p : {dir_ / "missing", dir_ / "no-folder" / "x", dir_ / "plain" / "x"}) {
    auto info = file_info(p);
    ASSERT_TRUE(info) << p << ": " << info.error().message();
    EXPECT_FALSE(info->has_value()) << p;
  }
}

TEST_F(FileTest, ReadExactAtFillsOrReportsAShortFile) {
  auto f = InputFile::open(write("data", "0123456789"));
  ASSERT_TRUE(f) << f.error().message();
  std::string buf(4, '\0');
  ASSERT_TRUE(f->read_exact_at(3, buf));
  EXPECT_EQ(buf, "3456");
  ASSERT_TRUE(f->read_exact_at(6, buf));
  EXPECT_EQ(buf, "6789");
  ASSERT_TRUE(f->read_exact_at(10, std::span<char>()));
  auto r = f->read_exact_at(7, buf);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "failed to fill whole buffer");
  r = f->read_exact_at(100, buf);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "failed to fill whole buffer");
}

TEST_F(FileTest, ReadToEndAndOpenErrors) {
  auto f = InputFile::open(write("data", std::string(70000, 'z') + "end"));
  ASSERT_TRUE(f);
  auto all = f->read_to_end();
  ASSERT_TRUE(all);
  EXPECT_EQ(all->size(), 70003u);
  EXPECT_EQ(all->substr(70000), "end");

  auto empty = InputFile::open(write("empty", ""));
  ASSERT_TRUE(empty);
  auto none = empty->read_to_end();
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, "");

  auto missing = InputFile::open(dir_ / "missing");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().os_code(), 2);
}

TEST_F(FileTest, PathsLongerThanTheOldLimitWork) {
  fs::path folder = dir_;
  for (int i = 0; i < 6; ++i) folder /= std::string(50, static_cast<char>('a' + i));
  fs::create_directories(folder);
  fs::path p = folder / "result.csv";
  std::ofstream(p, std::ios::binary) << "long";
  ASSERT_GT(p.native().size(), 300u);
  auto info = file_info(p);
  ASSERT_TRUE(info) << info.error().message();
  ASSERT_TRUE(info->has_value());
  EXPECT_EQ((*info)->size, 4u);
  auto f = InputFile::open(p);
  ASSERT_TRUE(f) << f.error().message();
  EXPECT_EQ(*f->read_to_end(), "long");
  EXPECT_FALSE(file_info(folder / "missing.csv")->has_value());
}

TEST_F(FileTest, FileCanBeDeletedWhileOpen) {
  fs::path p = write("gone", "abc");
  auto f = InputFile::open(p);
  ASSERT_TRUE(f);
  std::error_code ec;
  EXPECT_TRUE(fs::remove(p, ec)) << ec.message();
}

}  // namespace
}  // namespace vi::platform
