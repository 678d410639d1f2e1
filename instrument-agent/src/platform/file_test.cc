#include "platform/file.h"
#include "base/text.h"
#include "platform/env.h"
#include "platform/file_id.h"
#include "testing/links.h"
#include "testing/odd_files.h"
#include "testing/special_file.h"
#include "testing/temp_dir.h"

#include <gtest/gtest.h>

#include <iostream>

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

// Something other than a regular file where the scan or an upload expects
// one (put there between the walk and the open, or by hand): the open
// refuses it at once. An ordinary open of a pipe waits for a writer, maybe
// for ever.
TEST_F(FileTest, OnlyARegularFileOpensAndNothingElseIsWaitedFor) {
  struct Case {
    const char* what;
    fs::path path;
  };
  const fs::path pipe = dir_ / "pipe";
  std::vector<Case> cases = {{"folder", dir_}};
  if (!host_is_windows()) {
    ASSERT_FALSE(testing::make_not_a_file(pipe, testing::NotAFile::Fifo));
    cases.push_back({"pipe without a writer", pipe});
    cases.push_back({"device", "/dev/null"});
  }
  for (const Case& c : cases) {
    testing::PipeRescue rescue(pipe);
    auto file = InputFile::open(c.path);
    EXPECT_FALSE(rescue.finish()) << c.what << ": the open waited for a writer";
    EXPECT_FALSE(file) << c.what;
    if (!file) {
      EXPECT_EQ(file.error().message(), "not a regular file") << c.what;
      EXPECT_TRUE(is_not_regular_file(file.error())) << c.what;
    }
  }
  // A regular file opens and reads as it always did.
  auto plain = InputFile::open(write("plain.csv", "a,b\n"));
  ASSERT_TRUE(plain) << plain.error().message();
  EXPECT_EQ(plain->read_to_end().value_or(""), "a,b\n");
  EXPECT_FALSE(is_not_regular_file(InputFile::open(dir_ / "missing").error()));
}

TEST(PathTooLong, WhereTheSystemsCallsStopTakingAPath) {
  struct Case {
    NativeString path;
    bool too_long;
  };
  std::vector<Case> cases;
  const auto a = [](std::size_t n) { return NativeString(n, NativeChar('a')); };
  if (host_is_windows()) {
    // The extended-length form: \\?\ before a drive, \\?\UNC\ in place of \\ before a share.
    const NativeString drive = fs::path("C:\\").native();
    const NativeString share = fs::path("\\\\server\\share\\").native();
    cases = {{a(5), false},
             {drive + a(32767 - 4 - drive.size()), false},
             {drive + a(32767 - 4 - drive.size() + 1), true},
             {share + a(32767 - 8 - (share.size() - 2)), false},
             {share + a(32767 - 8 - (share.size() - 2) + 1), true}};
  } else {
    cases = {{a(5), false}, {a(4095), false}, {a(4096), true}};
  }
  for (const Case& c : cases) EXPECT_EQ(path_too_long(c.path), c.too_long) << c.path.size();
}

// What open_below reaches, and what it refuses, for each kind of entry that
// may stand on the way to a listed file by the time it is opened.
TEST_F(FileTest, OpenBelowReachesOnlyTheRegularFileByPlainNames) {
  fs::create_directories(dir_ / "sub" / "deeper");
  testing::write_bytes(dir_ / "sub" / "deeper" / "data.csv", "listed");
  fs::create_directories(dir_ / "outside");
  testing::write_bytes(dir_ / "outside" / "data.csv", "secret");
  testing::write_bytes(dir_ / "outside" / "secret.csv", "secret");
  if (!host_is_windows()) testing::write_bytes(dir_ / "lab\\run.csv", "a name with a backslash");
  testing::write_bytes(dir_ / "sub" / "plain", "x");

  // The opened file's own size, time and identity, as the walk reads them.
  auto opened = InputFile::open_below(dir_, "sub/deeper/data.csv");
  ASSERT_TRUE(opened) << opened.error().message();
  EXPECT_EQ(opened->read_to_end().value_or(""), "listed");
  auto info = opened->info();
  ASSERT_TRUE(info) << info.error().message();
  auto by_name = file_info(dir_ / "sub" / "deeper" / "data.csv");
  ASSERT_TRUE(by_name && *by_name);
  EXPECT_EQ(info->size, 6u);
  EXPECT_EQ(info->mtime_ns, (*by_name)->mtime_ns);
  EXPECT_EQ(info->id, (*by_name)->id);
  EXPECT_TRUE(info->id.has_value());
  EXPECT_EQ(info->id, file_id(dir_ / "sub" / "deeper" / "data.csv").value());
  if (!host_is_windows()) {
    auto backslash = InputFile::open_below(dir_, "lab\\run.csv");
    ASSERT_TRUE(backslash) << backslash.error().message();
    EXPECT_EQ(backslash->read_to_end().value_or(""), "a name with a backslash");
  }

  // The watch folder itself is the administrator's choice: reached through a
  // link all the same.
  if (auto why = testing::make_folder_link(dir_ / "folder-link", dir_ / "sub")) {
    std::cout << "no folder link here, that case is left out: " << *why << "\n";
  } else {
    auto through = InputFile::open_below(dir_ / "folder-link", "deeper/data.csv");
    ASSERT_TRUE(through) << through.error().message();
    EXPECT_EQ(through->read_to_end().value_or(""), "listed");
  }

  enum class Refusal { NotBelow, NotFound, NotRegular };
  struct Case {
    std::string rel;
    Refusal refusal;
  };
  std::vector<Case> cases = {
      {"sub/missing.csv", Refusal::NotFound},
      {"missing/data.csv", Refusal::NotFound},
      {"sub/plain/data.csv", Refusal::NotFound},  // a file where a folder was
      {"sub/deeper", Refusal::NotRegular},
      {"sub/../outside/data.csv", Refusal::NotBelow},
      {"../" + path_to_text(dir_.filename()) + "/outside/data.csv", Refusal::NotBelow},
      {"./sub/deeper/data.csv", Refusal::NotBelow},
      {"sub//deeper/data.csv", Refusal::NotBelow},
      {"/sub/deeper/data.csv", Refusal::NotBelow},
      {"", Refusal::NotBelow},
  };
  // Links put in the file's place and in a folder's on the way.
  if (!testing::make_folder_link(dir_ / "sub" / "to-outside", dir_ / "outside")) {
    cases.push_back({"sub/to-outside/data.csv", Refusal::NotBelow});
  } else {
    std::cout << "no folder link here, those cases are left out\n";
  }
  if (!testing::make_file_link(dir_ / "sub" / "link.csv", dir_ / "outside" / "secret.csv")) {
    cases.push_back({"sub/link.csv", Refusal::NotBelow});
  }
  if (!testing::make_file_link(dir_ / "sub" / "self.csv", "self.csv")) cases.push_back({"sub/self.csv", Refusal::NotBelow});
  if (!testing::make_file_link(dir_ / "dangling.csv", dir_ / "nowhere.csv")) {
    cases.push_back({"dangling.csv", Refusal::NotBelow});
  }
  if (host_is_windows()) {
    cases.push_back({"sub\\..\\outside\\data.csv", Refusal::NotBelow});
    cases.push_back({"sub/deeper/data.csv:stream", Refusal::NotBelow});
  } else {
    ASSERT_FALSE(testing::make_not_a_file(dir_ / "pipe", testing::NotAFile::Fifo));
    cases.push_back({"pipe", Refusal::NotRegular});
  }
  for (const Case& c : cases) {
    testing::PipeRescue rescue(dir_ / "pipe");
    auto file = InputFile::open_below(dir_, path_from_text(c.rel));
    EXPECT_FALSE(rescue.finish()) << c.rel << ": the open waited for a writer";
    ASSERT_FALSE(file) << c.rel << " was opened";
    const Error& e = file.error();
    EXPECT_EQ(is_not_below_folder(e), c.refusal == Refusal::NotBelow) << c.rel << ": " << e.message();
    EXPECT_EQ(is_not_found(e), c.refusal == Refusal::NotFound) << c.rel << ": " << e.message();
    EXPECT_EQ(is_not_regular_file(e), c.refusal == Refusal::NotRegular) << c.rel << ": " << e.message();
  }
  if (!host_is_windows()) {
    EXPECT_EQ(InputFile::open_below(dir_, "sub/link.csv").error().message(), kLinkInPath);
  }
  EXPECT_TRUE(is_not_found(InputFile::open_below(dir_ / "missing", "data.csv").error()));
}

// Windows drops the trailing dots and spaces of names in ordinary paths, so
// report.csv. would read report.csv, and t.\in.csv would read t\in.csv; names
// opened below a folder are taken as they are, with a twin and without.
TEST_F(FileTest, OpenBelowTakesNamesWithTrailingDotsAndSpacesAsWritten) {
  struct Named {
    const char* rel;
    const char* bytes;
  };
  const Named files[] = {
      {"dot/report.csv", "the short one"}, {"dot/report.csv.", "the other, longer file"},
      {"name.csv ", "trailing space"},     {"t/in.csv", "in t"},
      {"t./in.csv", "in t-dot"},           {"t./only.csv", "only in t-dot"},
  };
  for (const char* folder : {"dot", "t", "t."}) {
    ASSERT_TRUE(platform::create_directories(testing::verbatim(dir_ / folder))) << folder;
  }
  for (const Named& f : files) testing::write_bytes(testing::verbatim(dir_ / path_from_text(f.rel)), f.bytes);
  for (const Named& f : files) {
    auto file = InputFile::open_below(dir_, path_from_text(f.rel));
    ASSERT_TRUE(file) << f.rel << ": " << file.error().message();
    EXPECT_EQ(file->read_to_end().value_or(""), f.bytes) << f.rel;
  }
  EXPECT_TRUE(is_not_found(InputFile::open_below(dir_, "name.csv").error())) << "no file without the space";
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
