#include "upload/send.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>

#include "api/instrument_config.h"
#include "base/text.h"
#include "platform/file.h"
#include "platform/memory.h"
#include "testing/eventually.h"
#include "testing/links.h"
#include "testing/temp_dir.h"
#include "testing/upload_env.h"
#include "upload/hash.h"

namespace vi {
namespace {

namespace fs = std::filesystem;
using testing::describe;
using testing::pattern_bytes;
using testing::ScriptedAnswer;
using testing::UploadEnv;

const std::string kMultipart = "/api/instrument/upload/multipart";
const std::string kSingle = "/api/instrument/upload";
const EffectiveLimits kLimits{std::nullopt, 1000};

class SendTest : public ::testing::Test {
 protected:
  void SetUp() override { env.server.set_multipart_limits(600, 0); }

  UploadOutcome send(const QueueItem& item, const EffectiveLimits& limits = kLimits) {
    progress.clear();
    return upload_item(env.api, *env.store, item, limits,
                       [this](std::uint64_t sent, std::uint64_t size) { progress.emplace_back(sent, size); });
  }

  template <class T>
  T expect(const UploadOutcome& o) {
    const T* v = std::get_if<T>(&o);
    if (v == nullptr) {
      ADD_FAILURE() << "unexpected outcome " << describe(o);
      return T{};
    }
    return *v;
  }

  // The row as a version that kept no stamp of its files queued it.
  QueueItem unstamped(const QueueItem& item) {
    env.sql("UPDATE items SET file_volume = NULL, file_index = NULL, ctime_ns = NULL WHERE id = " +
            std::to_string(item.id));
    return env.row(item.id);
  }

  UploadEnv env;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> progress;
};

std::optional<platform::FileStamp> stamp_of(const fs::path& path) {
  auto info = platform::file_info(path);
  EXPECT_TRUE(info && *info) << path;
  return info && *info ? (*info)->stamp() : std::nullopt;
}

// Sizes that go in one request and in parts (of 600 bytes), with rows that
// keep their file's stamp and rows that a version before stamps queued.
struct StampCase {
  const char* name;
  std::size_t size;
  bool stamped;
};
constexpr StampCase kStampCases[] = {
    {"single", 700, true}, {"single-unstamped", 700, false}, {"parts", 2500, true}, {"parts-unstamped", 2500, false}};

TEST_F(SendTest, SmallFileGoesInOneRequest) {
  const std::string bytes = pattern_bytes(700);
  QueueItem item = env.queue_file("plate 1/a&b.csv", bytes);
  const auto stored = expect<outcome::Stored>(send(item));
  EXPECT_EQ(stored.answer.upload.version_id, "v-" + item.upload_id);

  auto requests = env.server.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "PUT");
  EXPECT_EQ(requests[0].path, kSingle);
  EXPECT_EQ(requests[0].param("path"), "plate 1/a&b.csv");
  EXPECT_EQ(requests[0].header("x-vestrana-sha256"), item.sha256);
  EXPECT_EQ(requests[0].header("x-vestrana-upload-id"), item.upload_id);
  EXPECT_EQ(requests[0].body, bytes);
  EXPECT_EQ(progress, (std::vector<std::pair<std::uint64_t, std::uint64_t>>{{0, 700}, {700, 700}, {700, 700}}));
}

TEST_F(SendTest, SinglePutLimitIsInclusive) {
  QueueItem exact = env.queue_file("exact.bin", pattern_bytes(1000));
  expect<outcome::Stored>(send(exact));
  ASSERT_EQ(env.server.request_count(), 1u);
  EXPECT_EQ(env.server.requests()[0].path, kSingle);

  env.server.clear_requests();
  QueueItem over = env.queue_file("over.bin", pattern_bytes(1001));
  expect<outcome::Stored>(send(over));
  auto requests = env.server.requests();
  ASSERT_FALSE(requests.empty());
  for (auto& r : requests) EXPECT_EQ(r.path, kMultipart);
  EXPECT_TRUE(env.server.stored("over.bin")->multipart);
}

TEST(EffectiveLimits, ServerLimitsOnlyLowerAndZeroMeansNone) {
  struct Case {
    std::optional<std::uint64_t> max_file, single_put;
    EffectiveLimits expected;
  };
  const Case cases[] = {
      {std::nullopt, std::nullopt, {std::nullopt, 5000}}, {0, 0, {std::nullopt, 5000}}, {700, 4000, {700, 4000}},
      {std::nullopt, 9000, {std::nullopt, 5000}},         {1, 5000, {1, 5000}},
  };
  for (const Case& c : cases) {
    AgentConfig config;
    config.max_single_put = 5000;
    InstrumentConfig instrument;
    Limits limits;
    limits.max_file_bytes = c.max_file;
    limits.single_put_max_bytes = c.single_put;
    instrument.limits = limits;
    config.instrument = instrument;
    EXPECT_EQ(limits_of(config), c.expected);
  }
  AgentConfig plain;
  plain.max_single_put = 64u << 20;
  EXPECT_EQ(limits_of(plain), (EffectiveLimits{std::nullopt, 64u << 20}));
  plain.instrument = InstrumentConfig{};
  EXPECT_EQ(limits_of(plain), (EffectiveLimits{std::nullopt, 64u << 20}));
}

TEST_F(SendTest, RowOverThePerFileLimitIsRefusedWhateverTheFileIsNow) {
  QueueItem item = env.queue_file("large.bin", pattern_bytes(900));
  const auto r1 = expect<outcome::Rejected>(send(item, {800, 1000}));
  EXPECT_EQ(r1.msg, "900 bytes is over the server's per-file limit of 800 bytes");
  env.write_file("large.bin", "shrunk");
  const auto r2 = expect<outcome::Rejected>(send(item, {800, 1000}));
  EXPECT_EQ(r2.msg, "900 bytes is over the server's per-file limit of 800 bytes");
  EXPECT_EQ(env.server.request_count(), 0u);
}

TEST_F(SendTest, FileOrFolderGoneIsVanished) {
  QueueItem file = env.queue_file("gone.csv", "x");
  fs::remove(env.watch / "gone.csv");
  EXPECT_EQ(expect<outcome::Vanished>(send(file)).msg, "the file was removed before it could be uploaded");

  QueueItem nested = env.queue_file("folder/inner.csv", "y");
  fs::remove_all(env.watch / "folder");
  EXPECT_EQ(expect<outcome::Vanished>(send(nested)).msg, "the file was removed before it could be uploaded");
  EXPECT_EQ(env.server.request_count(), 0u);
}

TEST_F(SendTest, ChangedSizeOrTimeIsAChange) {
  QueueItem touched = env.queue_file("touched.csv", "same bytes");
  env.set_mtime(env.watch / "touched.csv", touched.mtime_ns + 1'000'000'000);
  EXPECT_EQ(expect<outcome::Changed>(send(touched)).msg, "the file changed after it was queued");

  constexpr std::int64_t kWhole = 1'700'000'000'000'000'000;
  env.set_mtime(env.write_file("grown.csv", "abc"), kWhole);
  QueueItem grown = env.queue_unhashed("grown.csv", sha256_hex("abc"));
  env.write_file("grown.csv", "abcd");
  env.set_mtime(env.watch / "grown.csv", kWhole);
  EXPECT_EQ(expect<outcome::Changed>(send(grown)).msg, "the file changed after it was queued");
  EXPECT_EQ(env.server.request_count(), 0u);
}

TEST_F(SendTest, NewBytesUnderTheSameSizeAndTimeAreCaughtByTheHash) {
  // A whole second, which every file system can store exactly.
  constexpr std::int64_t kWhole = 1'700'000'000'000'000'000;
  env.set_mtime(env.write_file("sneaky.csv", "first"), kWhole);
  QueueItem item = env.queue_unhashed("sneaky.csv", sha256_hex("first"));
  ASSERT_EQ(item.mtime_ns, kWhole);
  env.write_file("sneaky.csv", "other");
  env.set_mtime(env.watch / "sneaky.csv", kWhole);
  EXPECT_EQ(expect<outcome::Changed>(send(item)).msg, "the file's contents changed after it was hashed");
  EXPECT_EQ(env.server.request_count(), 0u);
}

// While earlier uploads were held, the queued file was replaced by another
// of the same size and modification time (as a copy that keeps times makes
// one): no byte of the other file reaches the server, in one request or in
// parts, and the attempt ends as for any changed file (the row superseded,
// the new file queued once it settles). A row without a stamp is hashed
// again the same way.
TEST_F(SendTest, AnotherFileOfTheSameSizeAndTimeInTheQueuedOnesPlaceSendsNoByte) {
  constexpr std::int64_t kWhole = 1'700'000'000'000'000'000;
  for (const StampCase& c : kStampCases) {
    SCOPED_TRACE(c.name);
    env.server.clear_requests();
    const std::string rel = std::string(c.name) + "/data2.raw";
    const std::string queued = pattern_bytes(c.size, 21);
    env.set_mtime(env.write_file(rel, queued), kWhole);
    QueueItem item = env.queue_unhashed(rel, sha256_hex(queued));
    if (!c.stamped) item = unstamped(item);
    const fs::path beside = env.write_file(rel + ".new", pattern_bytes(c.size, 22));
    env.set_mtime(beside, kWhole);
    fs::rename(beside, env.watch / path_from_text(rel));
    const auto info = platform::file_info(env.watch / path_from_text(rel));
    ASSERT_TRUE(info && *info);
    ASSERT_EQ((*info)->size, c.size);
    ASSERT_EQ((*info)->mtime_ns, item.mtime_ns);

    EXPECT_EQ(expect<outcome::Changed>(send(item)).msg, outcome::kContentsChangedAfterHashed);
    for (const auto& r : env.server.requests()) {
      EXPECT_NE(r.method, "PUT") << r.path << " part " << r.param("partNumber");
    }
    EXPECT_FALSE(env.server.stored(rel));
    EXPECT_TRUE(env.server.open_multiparts().empty());
    EXPECT_FALSE(env.row(item.id).server_upload_id);
  }
}

// A file touched since it was hashed (its times set again: its change time
// moves) whose bytes are still the queued ones goes up as queued, after one
// more hash; in parts, its row takes the new stamp, so a later attempt
// trusts the stamp again. The same for a row without a stamp.
TEST_F(SendTest, AFileTouchedSinceItWasHashedGoesUpWhenItsBytesAreTheQueuedOnes) {
  for (const StampCase& c : kStampCases) {
    SCOPED_TRACE(c.name);
    const std::string rel = std::string(c.name) + "/touched.raw";
    const std::string bytes = pattern_bytes(c.size, 23);
    // A whole second, which setting it again keeps exactly on every system.
    const fs::path p = env.write_file(rel, bytes);
    env.set_mtime(p, 1'700'000'000'000'000'000);
    QueueItem item = env.queue_unhashed(rel, sha256_hex(bytes));
    ASSERT_TRUE(item.stamp);
    ASSERT_EQ(item.stamp, stamp_of(p));
    if (c.stamped) {
      // The change time has the system clock's steps: touched again until it moves.
      ASSERT_TRUE(testing::eventually([&] {
        env.set_mtime(p, item.mtime_ns);
        return stamp_of(p) != item.stamp;
      }));
    } else {
      item = unstamped(item);
    }

    expect<outcome::Stored>(send(item));
    const auto stored = env.server.stored(rel);
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->bytes, bytes);
    if (c.size > kLimits.single_put_max) {
      EXPECT_EQ(env.row(item.id).stamp, stamp_of(p));
    }
  }
}

TEST_F(SendTest, SourceModificationTimeHasMillisecondsAndClampsBefore1970) {
  struct Case {
    std::int64_t ns;
    const char* text;
  };
  const Case cases[] = {{1700000000123456789LL, "2023-11-14T22:13:20.123Z"},
                        {-5'000'000'000LL, "1970-01-01T00:00:00.000Z"}};
  int n = 0;
  for (const Case& c : cases) {
    // Appending (not "t" + text) keeps GCC 12's -O3 free of a false -Wrestrict.
    std::string rel = "t";
    rel += std::to_string(n++) + ".csv";
    fs::path p = env.write_file(rel, rel);
    try {
      env.set_mtime(p, c.ns);
    } catch (const fs::filesystem_error& e) {
      // Only a time before 1970 may lie beyond what a file system keeps.
      if (c.ns >= 0) FAIL() << "set the time of " << rel << ": " << e.what();
      GTEST_SKIP() << "cannot set the time: " << e.what();
    }
    QueueItem item = env.queue_unhashed(rel, sha256_hex(rel));
    if (c.ns > 0 && item.mtime_ns != c.ns) GTEST_SKIP() << "the file system keeps no sub-second times here";
    env.server.clear_requests();
    expect<outcome::Stored>(send(item));
    ASSERT_EQ(env.server.request_count(), 1u);
    EXPECT_EQ(env.server.requests()[0].header("x-vestrana-source-mtime"), c.text);
  }
}

TEST_F(SendTest, ServerErrorsBecomeOutcomes) {
  QueueItem item = env.queue_file("held.csv", "data");
  env.server.set_hold(402, "QUOTA_EXCEEDED");
  const auto held = expect<outcome::OnHold>(send(item));
  EXPECT_EQ(held.reason, HoldReason::Quota);
  EXPECT_EQ(held.msg, "upload: uploads are held");
  env.server.set_hold(0, "");

  env.server.script("PUT", kSingle, ScriptedAnswer::error(503, "BUSY", "try later", "120"));
  const auto retry = expect<outcome::RetryLater>(send(item));
  EXPECT_EQ(retry.msg, "upload: try later");
  EXPECT_EQ(retry.after, std::chrono::seconds(120));

  env.server.set_token("another-token");
  expect<outcome::TokenRejected>(send(item));
}

TEST_F(SendTest, AbandonedRowHasItsMultipartUploadAbortedAndCleared) {
  QueueItem item = env.queue_file("refused.bin", pattern_bytes(1500));
  // An interrupted multipart upload that the server still holds.
  ScriptedAnswer cut = ScriptedAnswer::json(200, R"({"etag":"x"})");
  cut.cut_after = 2;
  env.server.script("PUT", kMultipart, cut);
  expect<outcome::RetryLater>(send(item));
  QueueItem row = env.row(item.id);
  ASSERT_TRUE(row.server_upload_id);

  expect<outcome::Rejected>(send(row, {100, 1000}));
  EXPECT_EQ(env.server.aborted_multiparts(), (std::vector<std::string>{*row.server_upload_id}));
  QueueItem after = env.row(item.id);
  EXPECT_FALSE(after.server_upload_id);
  EXPECT_FALSE(after.part_size);
  EXPECT_TRUE(env.store->list_pending_aborts()->empty());
}

TEST_F(SendTest, AbandonedRowWhoseClearingFailsIsRetried) {
  QueueItem item = env.queue_file("stuck.bin", "abc");
  ASSERT_TRUE(env.store->set_multipart(item.id, "mp-somewhere", 1000));
  env.sql(
      "CREATE TRIGGER keep_upload BEFORE UPDATE OF server_upload_id ON items WHEN NEW.server_upload_id IS NULL "
      "BEGIN SELECT RAISE(ABORT, 'cannot clear'); END");
  const auto retry = expect<outcome::RetryLater>(send(env.row(item.id), {1, 1000}));
  EXPECT_EQ(retry.msg, "stuck.bin: " + env.store_error("cannot clear"));
  EXPECT_FALSE(retry.after);
}

TEST_F(SendTest, SmallRowHoldingAnUploadGoesInParts) {
  const std::string bytes = "tiny";
  QueueItem item = env.queue_file("tiny.csv", bytes);
  ASSERT_TRUE(env.store->set_multipart(item.id, "mp-lost", 600));
  expect<outcome::Stored>(send(env.row(item.id)));
  auto stored = env.server.stored("tiny.csv");
  ASSERT_TRUE(stored);
  EXPECT_TRUE(stored->multipart);
  EXPECT_EQ(stored->bytes, bytes);
}

// A single-request limit set far above the memory of the computer must not
// take the worker down when such a file comes.
TEST_F(SendTest, FileTooLargeToHoldInOneRequestIsARetryNotACrash) {
  const std::uint64_t physical = platform::physical_memory_bytes();
  if (physical == 0) GTEST_SKIP() << "physical memory size unknown";
  const std::uint64_t size = std::max<std::uint64_t>(physical * 2, std::uint64_t{1} << 36);
  const fs::path p = env.write_file("huge.raw", "");
  std::error_code ec;
  fs::resize_file(p, size, ec);
  if (ec) GTEST_SKIP() << "no sparse file of " << size << " bytes here: " << ec.message();
  QueueItem item = env.queue_unhashed("huge.raw", std::string(64, 'a'));

  const auto retry = expect<outcome::RetryLater>(send(item, EffectiveLimits{std::nullopt, UINT64_MAX}));
  EXPECT_EQ(retry.msg, "huge.raw: a file of " + std::to_string(size) + " bytes is too large to hold in memory");
  EXPECT_FALSE(retry.after);
  EXPECT_EQ(env.server.request_count(), 0u);
}

// A queued file, or a folder on its way, swapped before its turn for a link
// to a file of the same size and time that the agent's account alone may
// read: nothing of that file may reach the server, in one request, in parts,
// or in the parts left of an upload begun before the swap (a restart
// between them changes nothing: every attempt opens the file afresh). Once
// the file is back it goes up as it was.
TEST_F(SendTest, AFileOrFolderSwappedForALinkIsAChangeAndNothingOfTheTargetIsSent) {
  struct Link {
    const char* what;
    std::function<std::optional<std::string>(const fs::path& outside)> swap;
    std::function<void(const fs::path& outside)> restore;
  };
  const fs::path watch = env.watch;
  const std::vector<Link> links = {
      {"the file, for a link to a file outside",
       [&](const fs::path& outside) {
         fs::rename(watch / "sub" / "data.bin", outside / "aside.bin");
         return testing::make_file_link(watch / "sub" / "data.bin", outside / "folder" / "data.bin");
       },
       [&](const fs::path& outside) {
         fs::remove(watch / "sub" / "data.bin");
         fs::rename(outside / "aside.bin", watch / "sub" / "data.bin");
       }},
      {"a folder on the way, for a link (a junction) to a folder outside",
       [&](const fs::path& outside) {
         fs::rename(watch / "sub", outside / "aside");
         auto why = testing::make_folder_link(watch / "sub", outside / "folder");
         if (why) fs::rename(outside / "aside", watch / "sub");
         return why;
       },
       [&](const fs::path& outside) {
         fs::remove(watch / "sub");
         fs::rename(outside / "aside", watch / "sub");
       }},
      // The folder that holds the watch folder is an ordinary user's.
      {"the watch folder itself, for a link of another account to a folder outside",
       [&](const fs::path& outside) {
         fs::rename(watch, outside / "aside");
         fs::create_directories(outside / "tree");
         fs::rename(outside / "folder", outside / "tree" / "sub");
         auto why = testing::make_folder_link_of_another(watch, outside / "tree");
         if (why) fs::rename(outside / "aside", watch);
         return why;
       },
       [&](const fs::path& outside) {
         fs::remove(watch);
         fs::rename(outside / "aside", watch);
       }},
  };
  enum class How { Single, Parts, PartsBegunBefore };
  int seed = 10;
  for (const Link& link : links) {
    for (How how : {How::Single, How::Parts, How::PartsBegunBefore}) {
      const std::string what = std::string(link.what) + (how == How::Single  ? ", in one request"
                                                         : how == How::Parts ? ", in parts"
                                                                             : ", in parts begun before");
      SCOPED_TRACE(what);
      testing::TempDir outside("vi-send-outside");
      fs::create_directories(outside / "folder");
      const std::size_t size = how == How::Single ? 700 : 1500;
      const std::string original = pattern_bytes(size, ++seed);
      const std::string secret = pattern_bytes(size, ++seed);
      QueueItem item = env.queue_file("sub/data.bin", original);
      testing::write_bytes(outside / "folder" / "data.bin", secret);
      env.set_mtime(outside / "folder" / "data.bin", item.mtime_ns);
      env.server.clear_requests();
      if (how == How::PartsBegunBefore) {
        ScriptedAnswer cut = ScriptedAnswer::json(200, R"({"etag":"x"})");
        cut.cut_after = 2;
        env.server.script("PUT", kMultipart, cut);
        expect<outcome::RetryLater>(send(item));
        item = env.row(item.id);
        ASSERT_TRUE(item.server_upload_id);
      }

      if (auto why = link.swap(outside.path())) {
        std::cout << "left out: " << what << ": " << *why << "\n";
        fs::remove_all(watch / "sub");
        continue;
      }
      EXPECT_EQ(expect<outcome::Changed>(send(item)).msg, "the file changed after it was queued");
      for (const auto& r : env.server.requests()) {
        EXPECT_EQ(r.body.find(secret.substr(0, 64)), std::string::npos) << r.method << " " << r.path;
      }
      auto before = env.server.stored("sub/data.bin");  // an earlier round's, if any
      EXPECT_TRUE(!before || before->bytes != secret);
      if (how == How::PartsBegunBefore) {
        EXPECT_EQ(env.server.aborted_multiparts().back(), *item.server_upload_id);
      }

      link.restore(outside.path());
      expect<outcome::Stored>(send(env.row(item.id)));
      auto stored = env.server.stored("sub/data.bin");
      ASSERT_TRUE(stored);
      EXPECT_EQ(stored->bytes, original);
      fs::remove_all(watch / "sub");
    }
  }
}

// The file is opened once per attempt, before it is compared with its row:
// a name swapped once the multipart upload is under way (here when it first
// reports its progress, before any part is read) leaves every part to the
// file that was compared.
TEST_F(SendTest, EveryPartComesFromTheFileOpenedAtTheStart) {
  const std::string original = pattern_bytes(2500, 3);
  const std::string other = pattern_bytes(2500, 4);
  QueueItem item = env.queue_file("data.bin", original);
  testing::TempDir outside("vi-send-outside");
  testing::write_bytes(outside / "other.bin", other);
  env.set_mtime(outside / "other.bin", item.mtime_ns);
  bool swapped = false;
  const UploadOutcome o = upload_item(env.api, *env.store, item, kLimits, [&](std::uint64_t, std::uint64_t) {
    if (swapped) return;
    swapped = true;
    fs::rename(env.watch / "data.bin", outside / "aside.bin");
    fs::rename(outside / "other.bin", env.watch / "data.bin");
  });
  expect<outcome::Stored>(o);
  EXPECT_TRUE(swapped);
  auto stored = env.server.stored("data.bin");
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->bytes, original);
}

TEST_F(SendTest, UnreadableFileIsRetriedWithThePath) {
  QueueItem item = env.queue_file("locked.csv", "secret");
  const fs::path p = env.watch / "locked.csv";
  fs::permissions(p, fs::perms::none);
  if (std::ifstream(p).good()) {
    fs::permissions(p, fs::perms::owner_all);
    GTEST_SKIP() << "this account reads files whatever their permissions";
  }
  const auto retry = expect<outcome::RetryLater>(send(item));
  fs::permissions(p, fs::perms::owner_all);
  EXPECT_TRUE(retry.msg.starts_with(item.abs_path + ": ")) << retry.msg;
  EXPECT_NE(retry.msg.find("(os error "), std::string::npos) << retry.msg;
}

}  // namespace
}  // namespace vi
