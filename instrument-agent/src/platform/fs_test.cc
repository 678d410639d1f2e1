#include "platform/fs.h"

#include "base/text.h"
#include "platform/env.h"
#include "platform/held_folder.h"
#include "testing/helper_process.h"
#include "testing/special_file.h"
#include "testing/temp_dir.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <optional>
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

TEST_F(FsTest, WriteAtomicReplacesALeftoverTemporaryFile) {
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

// Both ways of writing a file whole: by its path, and inside a held folder.
struct AtomicWriter {
  const char* name;
  std::function<Result<void>(const fs::path& target, std::string_view bytes)> write;
};

const AtomicWriter kAtomicWriters[] = {
    {"write_atomic", [](const fs::path& target, std::string_view bytes) { return write_atomic(target, bytes); }},
    {"write_atomic_in",
     [](const fs::path& target, std::string_view bytes) -> Result<void> {
       VI_ASSIGN(walked, walk_to_folder(target.parent_path(), ""));
       return write_atomic_in(walked.held, target.filename(), bytes);
     }},
};

// What stands in the temporary sibling's place when a write begins is no
// writer's: a killed writer's leftover, or a trap that an account which may
// add entries to the folder set (a second name of a file that it can read,
// a link to a file that it wants overwritten). It goes, and nothing is
// written through it.
TEST_F(FsTest, WriteAtomicNeverWritesThroughWhatStandsInTheTemporaryPlace) {
  const fs::path outside = dir_ / "outside";
  const fs::path data = dir_ / "data";
  fs::create_directory(outside);
  fs::create_directory(data);
  struct Plant {
    const char* what;
    // Puts it at `temp`, with `other` a file elsewhere: why not, when it cannot.
    std::function<std::optional<std::string>(const fs::path& temp, const fs::path& other)> put;
  } plants[] = {
      {"a second name of another file",
       [](const fs::path& temp, const fs::path& other) -> std::optional<std::string> {
         std::error_code ec;
         fs::create_hard_link(other, temp, ec);
         if (ec) return "no hard link: " + ec.message();
         return std::nullopt;
       }},
      {"a link to another file",
       [](const fs::path& temp, const fs::path& other) -> std::optional<std::string> {
         std::error_code ec;
         fs::create_symlink(other, temp, ec);
         if (ec) return "no symbolic link: " + ec.message();
         return std::nullopt;
       }},
      {"a FIFO", [](const fs::path& temp, const fs::path&) { return testing::make_not_a_file(temp, testing::NotAFile::Fifo); }},
      {"a socket",
       [](const fs::path& temp, const fs::path&) { return testing::make_not_a_file(temp, testing::NotAFile::Socket); }},
  };
  for (const AtomicWriter& writer : kAtomicWriters) {
    for (const Plant& plant : plants) {
      SCOPED_TRACE(std::string(writer.name) + ", " + plant.what);
      const fs::path target = data / "config.json";
      const fs::path temp = temp_sibling(target);
      const fs::path other = outside / "other.json";
      testing::write_bytes(target, "old");
      testing::write_bytes(other, "other's bytes");
      if (auto why = plant.put(temp, other)) {
        std::cout << writer.name << ", " << plant.what << ": skipped, " << *why << "\n";
        continue;
      }
      auto written = writer.write(target, "new");
      ASSERT_TRUE(written) << written.error().chain();
      EXPECT_EQ(testing::read_bytes(target), "new");
      EXPECT_EQ(testing::read_bytes(other), "other's bytes");
      EXPECT_FALSE(fs::exists(fs::symlink_status(temp)));
      ASSERT_TRUE(remove_file(target));
      ASSERT_TRUE(remove_file(other));
    }

    // A folder cannot be removed without looking into it: the write stops.
    SCOPED_TRACE(writer.name);
    const fs::path target = data / "token.bin";
    const fs::path temp = temp_sibling(target);
    testing::write_bytes(target, "old");
    fs::create_directories(temp / "inside");
    auto blocked = writer.write(target, "new");
    ASSERT_FALSE(blocked);
    if (!host_is_windows()) {
      EXPECT_NE(blocked.error().chain().find(path_to_text(temp) + ": " + std::string(kNotRegularFile)),
                std::string::npos)
          << blocked.error().chain();
    }
    EXPECT_EQ(testing::read_bytes(target), "old");
    EXPECT_TRUE(fs::is_directory(temp / "inside"));
    fs::remove_all(temp);
  }
}

constexpr const char* kAtomicTargetVar = "VI_ATOMIC_WRITER_TARGET";
constexpr const char* kAtomicLetterVar = "VI_ATOMIC_WRITER_LETTER";
constexpr int kAtomicRounds = 40;

// A writer's whole content: lengths differ, so a cut or mixed one shows.
std::string content_of(char letter) {
  return std::string(40000 + 1000 * (letter - 'a'), letter) + "#end" + letter;
}

// Another process that writes its content to the target again and again.
VI_HELPER_PROCESS(AtomicWriterProcess) {
  const auto target = env_text(kAtomicTargetVar);
  const auto letter = env_text(kAtomicLetterVar);
  ASSERT_TRUE(target && letter && letter->size() == 1) << "run by the atomic write tests only";
  for (int i = 0; i < kAtomicRounds; ++i) {
    auto written = write_atomic(path_from_text(*target), content_of((*letter)[0]));
    ASSERT_TRUE(written) << written.error().chain();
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

// The same between processes: this one writes until the other has done all
// its writes, so that they overlap whenever it starts.
TEST_F(FsTest, WritersInTwoProcessesNeverMixContents) {
  const fs::path target = dir_ / "status.json";
  const std::string ours = content_of('o');
  const std::string theirs = content_of('t');
  ASSERT_TRUE(write_atomic(target, ours));
  auto child = testing::spawn_helper_process("AtomicWriterProcess",
                                             {{kAtomicTargetVar, path_to_text(target)}, {kAtomicLetterVar, "t"}});
  ASSERT_TRUE(child) << child.error().chain();
  int bad_reads = 0;
  std::optional<int> ended;
  for (int round = 0; round < kAtomicRounds || !ended; ++round) {
    if (auto written = write_atomic(target, ours); !written) ADD_FAILURE() << written.error().chain();
    auto read = read_file(target);
    if (!read || (*read != ours && *read != theirs)) ++bad_reads;
    if (ended) continue;  // reaped once; it cannot be waited for again
    auto waited = child->wait_for(std::chrono::milliseconds(0));
    ASSERT_TRUE(waited) << waited.error().chain();
    ended = *waited;
  }
  EXPECT_EQ(ended, 0);
  EXPECT_EQ(bad_reads, 0);
  auto last = read_file(target);
  ASSERT_TRUE(last) << last.error().chain();
  EXPECT_TRUE(*last == ours || *last == theirs);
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
