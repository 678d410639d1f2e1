/*
 * Runs upload_multipart against a scripted fake server with a 1000-byte part size. The tests check
 * the part requests on the wire, the queue row after each step, the progress calls, and which
 * outcome each server answer or local failure becomes. Each test queues a file through UploadEnv,
 * runs one or more attempts through the fixture's attempt helper, and reads back the recorded
 * requests for the multipart path. Failures are injected from inside the progress callback by
 * scripting the next answer. A later attempt with the saved row then shows the resume path. Two
 * tests go through upload_item to see an internal error become a retry that names the file.
 */
#include "upload/multipart.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "base/text.h"
#include "platform/file.h"
#include "platform/memory.h"
#include "testing/upload_env.h"
#include "upload/send.h"

namespace vi {
namespace {

using testing::describe;
using testing::FakeServer;
using testing::pattern_bytes;
using testing::RecordedRequest;
using testing::ScriptedAnswer;
using testing::UploadEnv;

// requests_of keeps only requests to this path, so anything the fake server records elsewhere is
// ignored.
const std::string kMultipart = "/api/instrument/upload/multipart";
// Passed as source_mtime to every attempt; expect_stored_whole checks that the server kept this
// text unchanged.
constexpr const char* kMtime = "2023-11-14T22:13:20.123Z";

// Keeps the recorded order, so callers can assert the sequence in which requests were sent.
std::vector<RecordedRequest> requests_of(const FakeServer& server, const std::string& method) {
  std::vector<RecordedRequest> out;
  for (auto& r : server.requests()) {
    if (r.method == method && r.path == kMultipart) out.push_back(r);
  }
  return out;
}

// Part numbers as text, in the order their PUTs went out; a resume after two confirmed parts of
// five gives {"3", "4", "5"}.
std::vector<std::string> part_numbers(const FakeServer& server) {
  std::vector<std::string> out;
  for (auto& r : requests_of(server, "PUT")) out.push_back(r.param("partNumber"));
  return out;
}

class MultipartTest : public ::testing::Test {
 protected:
  // A max-parts value of 0 lets the 5-part files below through, while
  // TooManyPartsAbortsTheNewUploadAndRefuses sets 4 to refuse one.
  void SetUp() override { env.server.set_multipart_limits(1000, 0); }

  // Runs one attempt; `on_progress` sees every progress call after it is recorded.
  UploadOutcome attempt(const QueueItem& item, std::function<void(std::uint64_t, std::uint64_t)> on_progress = {}) {
    // Each attempt starts with an empty progress list, so resume tests can check progress.front()
    // of the second attempt alone.
    progress.clear();
    auto file = platform::InputFile::open_below(env.watch, path_from_text(item.rel));
    // A file that cannot be opened fails the test but still yields an outcome, so the calling test
    // can go on reporting.
    if (!file) {
      ADD_FAILURE() << file.error().message();
      return UploadOutcome{outcome::RetryLater{"internal", std::nullopt}};
    }
    // The handle's stamp is passed as `opened`, as check_and_send does; if info fails, nullopt is
    // passed and the EXPECT records the failure.
    auto info = file->info();
    EXPECT_TRUE(info) << info.error().message();
    auto r = upload_multipart(
        env.api, *env.store, item, kMtime,
        [&](std::uint64_t sent, std::uint64_t size) {
          progress.emplace_back(sent, size);
          if (on_progress) on_progress(sent, size);
        },
        *file, info ? info->stamp() : std::nullopt);
    // An internal error fails the test, and a RetryLater named "internal" is returned so the
    // caller still gets an outcome.
    EXPECT_TRUE(r) << r.error().chain();
    return r ? *r : UploadOutcome{outcome::RetryLater{"internal", std::nullopt}};
  }

  // Cuts the connection of the next part request once `after` parts were confirmed.
  std::function<void(std::uint64_t, std::uint64_t)> cut_part_after(std::size_t after) {
    // progress holds the opening (0, size) call plus one call per confirmed part, so a size of
    // after + 1 means `after` parts are confirmed; this is true once per attempt. The scripted cut
    // breaks the next PUT, so its ETag never reaches the row. For example, with 4200 bytes and
    // after = 2, part 3 is cut and the row keeps parts 1 and 2.
    return [this, after](std::uint64_t, std::uint64_t) {
      if (progress.size() == after + 1) {
        ScriptedAnswer cut = ScriptedAnswer::json(200, R"({"etag":"never-seen"})");
        cut.cut_after = 3;
        env.server.script("PUT", kMultipart, cut);
      }
    };
  }

  // Stored alone is not enough: the server must hold the whole byte string, marked as multipart,
  // with the mtime text passed in.
  void expect_stored_whole(const QueueItem& item, const std::string& bytes, const UploadOutcome& o) {
    ASSERT_TRUE(std::holds_alternative<outcome::Stored>(o)) << describe(o);
    auto stored = env.server.stored(item.remote_path);
    ASSERT_TRUE(stored);
    EXPECT_TRUE(stored->multipart);
    EXPECT_EQ(stored->bytes, bytes);
    EXPECT_EQ(stored->source_mtime, kMtime);
  }

  // Declared before env, so it is constructed first and destroyed last, and it captures env's
  // logging for the whole test.
  testing::LogCapture logs;
  UploadEnv env;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> progress;
};

// 3500 bytes at 1000 per part gives parts of 1000, 1000, 1000 and 500. stored_counts shows that
// each part is written to the row before the progress call that reports it.
TEST_F(MultipartTest, SendsEveryPartInOrderAndRecordsEachInTheRow) {
  const std::string bytes = pattern_bytes(3500);
  QueueItem item = env.queue_file("run 1/data.raw", bytes);
  std::vector<std::size_t> stored_counts;
  auto o = attempt(item, [&](std::uint64_t, std::uint64_t) { stored_counts.push_back(env.row(item.id).parts.size()); });
  expect_stored_whole(item, bytes, o);

  EXPECT_EQ(part_numbers(env.server), (std::vector<std::string>{"1", "2", "3", "4"}));
  std::vector<std::size_t> sizes;
  for (auto& r : requests_of(env.server, "PUT")) sizes.push_back(r.body.size());
  EXPECT_EQ(sizes, (std::vector<std::size_t>{1000, 1000, 1000, 500}));
  EXPECT_EQ(progress, (std::vector<std::pair<std::uint64_t, std::uint64_t>>{
                          {0, 3500}, {1000, 3500}, {2000, 3500}, {3000, 3500}, {3500, 3500}}));
  EXPECT_EQ(stored_counts, (std::vector<std::size_t>{0, 1, 2, 3, 4}));

  QueueItem row = env.row(item.id);
  ASSERT_TRUE(row.server_upload_id);
  EXPECT_EQ(row.part_size, 1000);
  ASSERT_EQ(row.parts.size(), 4u);
  for (std::size_t i = 0; i < 4; ++i) EXPECT_EQ(row.parts[i].first, i + 1);

  // One POST starts the upload and one completes it; the completion body must carry part 1's ETag
  // exactly as the row saved it.
  auto posts = requests_of(env.server, "POST");
  ASSERT_EQ(posts.size(), 2u);
  EXPECT_TRUE(posts[1].body.starts_with(R"({"action":"complete","multipartId":")")) << posts[1].body;
  EXPECT_NE(posts[1].body.find(R"({"etag":)" + nlohmann::json(row.parts[0].second).dump() + R"(,"partNumber":1})"),
            std::string::npos)
      << posts[1].body;
}

// 3000 splits exactly into three parts, and 3001 adds a fourth part of 1 byte. 0 bytes still sends
// one empty PUT, and 999 bytes fits in a single short part.
TEST_F(MultipartTest, PartGeometryOnTheWire) {
  struct Case {
    std::size_t size;
    std::vector<std::size_t> parts;
  };
  const Case cases[] = {{3000, {1000, 1000, 1000}}, {3001, {1000, 1000, 1000, 1}}, {0, {0}}, {999, {999}}};
  for (const Case& c : cases) {
    // Cleared per case so that only this case's PUTs are measured.
    env.server.clear_requests();
    const std::string bytes = pattern_bytes(c.size, static_cast<std::uint32_t>(c.size));
    QueueItem item = env.queue_file("geometry-" + std::to_string(c.size), bytes);
    expect_stored_whole(item, bytes, attempt(item));
    std::vector<std::size_t> sizes;
    for (auto& r : requests_of(env.server, "PUT")) sizes.push_back(r.body.size());
    EXPECT_EQ(sizes, c.parts) << c.size;
  }
}

// 4200 bytes makes 5 parts, and part 3 is cut. The second attempt is given the saved row, not the
// original item, because only the row carries the server upload id and the confirmed parts.
TEST_F(MultipartTest, InterruptedUploadResumesWithOnlyTheMissingParts) {
  const std::string bytes = pattern_bytes(4200);
  QueueItem item = env.queue_file("big.raw", bytes);
  auto first = attempt(item, cut_part_after(2));
  auto* retry = std::get_if<outcome::RetryLater>(&first);
  ASSERT_NE(retry, nullptr) << describe(first);
  EXPECT_TRUE(retry->msg.starts_with("upload (part): ")) << retry->msg;
  QueueItem row = env.row(item.id);
  ASSERT_EQ(row.parts.size(), 2u);

  env.server.clear_requests();
  expect_stored_whole(item, bytes, attempt(row));
  auto all = env.server.requests();
  ASSERT_FALSE(all.empty());
  // A resume first asks the server what it holds, naming both the multipart id from the row and
  // the item's upload id.
  EXPECT_EQ(all.front().method, "GET");
  EXPECT_EQ(all.front().param("multipartId"), *row.server_upload_id);
  EXPECT_EQ(all.front().param("uploadId"), item.upload_id);
  EXPECT_EQ(part_numbers(env.server), (std::vector<std::string>{"3", "4", "5"}));
  // Progress of the resumed attempt starts at the 2000 bytes already held, not at 0.
  EXPECT_EQ(progress.front(), (std::pair<std::uint64_t, std::uint64_t>{2000, 4200}));
}

// 3100 bytes makes 4 parts, and 3 are confirmed before part 4 is cut.
TEST_F(MultipartTest, ResumeSettlesTheServersListBeforeSending) {
  const std::string bytes = pattern_bytes(3100);  // 4 parts
  QueueItem item = env.queue_file("settle.raw", bytes);
  attempt(item, cut_part_after(3));
  QueueItem row = env.row(item.id);
  ASSERT_EQ(row.parts.size(), 3u);
  const std::string e1 = row.parts[0].second, e2 = row.parts[1].second, e3 = row.parts[2].second;

  // The server's list is unsorted and includes part 0, part 9 (beyond the 4 parts) and a second
  // entry for part 1 with another ETag. Settling must keep 1, 2 and 3 with the first ETag of each.
  nlohmann::json listed = {{"parts",
                            {{{"partNumber", 3}, {"etag", e3}},
                             {{"partNumber", 0}, {"etag", "zero"}},
                             {{"partNumber", 2}, {"etag", e2}},
                             {{"partNumber", 1}, {"etag", e1}},
                             {{"partNumber", 9}, {"etag", "nine"}},
                             {{"partNumber", 1}, {"etag", "y"}}}}};
  env.server.script("GET", kMultipart, ScriptedAnswer::json(200, listed.dump()));
  env.server.clear_requests();
  PartList saved_before_sending;
  auto o = attempt(row, [&](std::uint64_t, std::uint64_t) {
    // The first progress call comes before any part is sent, so the row read here shows what was
    // saved from the settled list.
    if (progress.size() == 1) saved_before_sending = env.row(item.id).parts;
  });
  expect_stored_whole(item, bytes, o);
  EXPECT_EQ(saved_before_sending, (PartList{{1, e1}, {2, e2}, {3, e3}}));
  auto resumed = logs.starting("resuming upload");
  ASSERT_EQ(resumed.size(), 1u);
  // The log reports the server's raw entry count, 6, not the 3 that remain after settling.
  EXPECT_EQ(resumed[0].field("parts"), "6");
  EXPECT_EQ(resumed[0].field("file"), "settle.raw");
  EXPECT_EQ(part_numbers(env.server), (std::vector<std::string>{"4"}));
}

// 2500 bytes makes 3 parts. Once the last part is reported, completion is scripted to break. The
// next attempt finds every part held, sends no PUT, and its progress starts at 2500 of 2500.
TEST_F(MultipartTest, EveryPartHeldGoesStraightToCompletion) {
  const std::string bytes = pattern_bytes(2500);
  QueueItem item = env.queue_file("held.raw", bytes);
  auto first = attempt(item, [&](std::uint64_t sent, std::uint64_t size) {
    if (sent == size) {
      ScriptedAnswer cut = ScriptedAnswer::json(200, R"({"upload":{}})");
      cut.cut_after = 2;
      env.server.script("POST", kMultipart, cut);
    }
  });
  ASSERT_TRUE(std::holds_alternative<outcome::RetryLater>(first)) << describe(first);
  env.server.clear_requests();
  expect_stored_whole(item, bytes, attempt(env.row(item.id)));
  EXPECT_EQ(progress.front(), (std::pair<std::uint64_t, std::uint64_t>{2500, 2500}));
  EXPECT_TRUE(part_numbers(env.server).empty());
}

// The row names an upload id the fake server never issued, so the resume GET fails. The same call
// then starts a new upload with a POST instead of returning a retry.
TEST_F(MultipartTest, GoneOnResumeStartsANewUploadInTheSameCall) {
  const std::string bytes = pattern_bytes(1800);
  QueueItem item = env.queue_file("gone.raw", bytes);
  ASSERT_TRUE(env.store->set_multipart(item.id, "mp-forgotten", 1000));
  std::optional<std::string> id_while_sending;
  auto o = attempt(env.row(item.id), [&](std::uint64_t, std::uint64_t) {
    // Only the first progress call is captured, which shows the id the row holds while parts are
    // being sent.
    if (!id_while_sending) id_while_sending = env.row(item.id).server_upload_id.value_or("");
  });
  expect_stored_whole(item, bytes, o);
  auto all = env.server.requests();
  ASSERT_GE(all.size(), 2u);
  EXPECT_EQ(all[0].method, "GET");
  EXPECT_EQ(all[1].method, "POST");
  ASSERT_TRUE(id_while_sending);
  EXPECT_FALSE(id_while_sending->empty());
  EXPECT_NE(*id_while_sending, "mp-forgotten");
  auto gone = logs.starting("server no longer has the upload, starting again: ");
  ASSERT_EQ(gone.size(), 1u);
  EXPECT_EQ(gone[0].message,
            "server no longer has the upload, starting again: upload (resume): no such multipart upload");
  EXPECT_EQ(gone[0].field("file"), "gone.raw");
}

// The 404 is scripted for part 2 (after the progress call for part 1) or for completion. Either
// way the result is a RetryLater with no fixed delay, the error's message is prefixed by the
// failing step, and the row's upload id, part size and parts are all cleared.
TEST_F(MultipartTest, GoneOnAPartOrAtCompletionClearsTheRowAndRetries) {
  for (bool at_completion : {false, true}) {
    SCOPED_TRACE(at_completion ? "completion" : "part");
    QueueItem item = env.queue_file(at_completion ? "gone-c.raw" : "gone-p.raw", pattern_bytes(2500));
    auto o = attempt(item, [&](std::uint64_t sent, std::uint64_t size) {
      if (at_completion ? sent == size : progress.size() == 2) {
        env.server.script(at_completion ? "POST" : "PUT", kMultipart,
                          ScriptedAnswer::error(404, "UPLOAD_NOT_FOUND", "no such upload", "60"));
      }
    });
    auto* retry = std::get_if<outcome::RetryLater>(&o);
    ASSERT_NE(retry, nullptr) << describe(o);
    EXPECT_FALSE(retry->after);
    EXPECT_EQ(retry->msg, std::string(at_completion ? "upload (finish)" : "upload (part)") + ": no such upload");
    QueueItem row = env.row(item.id);
    EXPECT_FALSE(row.server_upload_id);
    EXPECT_FALSE(row.part_size);
    EXPECT_TRUE(row.parts.empty());
  }
}

// A checksum mismatch at completion makes upload_multipart itself abort the server's upload once
// and clear the row. The result is Changed, carrying the finish step's message.
TEST_F(MultipartTest, HashMismatchAtCompletionAbortsClearsAndSupersedes) {
  QueueItem item = env.queue_file("mismatch.raw", pattern_bytes(1500));
  auto o = attempt(item, [&](std::uint64_t sent, std::uint64_t size) {
    if (sent == size) env.server.script("POST", kMultipart, ScriptedAnswer::error(422, "CHECKSUM_MISMATCH", "bad sum"));
  });
  auto* changed = std::get_if<outcome::Changed>(&o);
  ASSERT_NE(changed, nullptr) << describe(o);
  EXPECT_EQ(changed->msg, "upload (finish): bad sum");
  EXPECT_EQ(env.server.aborted_multiparts().size(), 1u);
  QueueItem row = env.row(item.id);
  EXPECT_FALSE(row.server_upload_id);
  EXPECT_FALSE(row.part_size);
}

// A 422 on a part is also Changed, but here the row keeps its upload and nothing is aborted. In
// send.cc, upload_item aborts the upload of a row left with an id after Changed, and this test
// calls upload_multipart directly.
TEST_F(MultipartTest, HashMismatchOnAPartKeepsTheRowsUpload) {
  QueueItem item = env.queue_file("mismatch-part.raw", pattern_bytes(1500));
  env.server.script("PUT", kMultipart, ScriptedAnswer::error(422, "PART_EXCEEDS_SIZE", "too big"));
  auto o = attempt(item);
  ASSERT_TRUE(std::holds_alternative<outcome::Changed>(o)) << describe(o);
  EXPECT_TRUE(env.row(item.id).server_upload_id);
  EXPECT_TRUE(env.server.aborted_multiparts().empty());
}

// 4001 bytes needs 5 parts against a limit of 4. The upload just started is aborted and the row
// cleared before any part goes out. 4000 bytes needs exactly 4 parts and is accepted.
TEST_F(MultipartTest, TooManyPartsAbortsTheNewUploadAndRefuses) {
  env.server.set_multipart_limits(1000, 4);
  QueueItem five = env.queue_file("five.raw", pattern_bytes(4001));
  auto o = attempt(five);
  auto* rejected = std::get_if<outcome::Rejected>(&o);
  ASSERT_NE(rejected, nullptr) << describe(o);
  EXPECT_EQ(rejected->msg, "file too large: needs 5 parts, the server allows 4");
  EXPECT_EQ(env.server.aborted_multiparts().size(), 1u);
  EXPECT_FALSE(env.row(five.id).server_upload_id);
  EXPECT_TRUE(part_numbers(env.server).empty());

  const std::string bytes = pattern_bytes(4000);
  QueueItem four = env.queue_file("four.raw", bytes);
  expect_stored_whole(four, bytes, attempt(four));
}

// Each answer lacks a usable id (missing or empty) or part size (missing or 0). The last case has
// both problems and is reported as a missing id, so the id is checked first. The result is a retry
// with no delay after the single POST, and no id is written to the row.
TEST_F(MultipartTest, StartAnswerWithoutIdOrPartSizeRetriesAndLeavesTheRow) {
  struct Case {
    const char* answer;
    const char* msg;
  };
  const Case cases[] = {
      {R"({"partSize":1000})", "upload (start): no multipartId in the answer"},
      {R"({"multipartId":"","partSize":1000})", "upload (start): no multipartId in the answer"},
      {R"({"multipartId":"m"})", "upload (start): no partSize in the answer"},
      {R"({"multipartId":"m","partSize":0,"maxParts":1})", "upload (start): no partSize in the answer"},
      {R"({"partSize":0})", "upload (start): no multipartId in the answer"},
  };
  // One item serves every case because a refused start never writes an upload id to the row.
  QueueItem item = env.queue_file("start.raw", pattern_bytes(1500));
  for (const Case& c : cases) {
    env.server.clear_requests();
    env.server.script("POST", kMultipart, ScriptedAnswer::json(200, c.answer));
    auto o = attempt(item);
    auto* retry = std::get_if<outcome::RetryLater>(&o);
    ASSERT_NE(retry, nullptr) << describe(o);
    EXPECT_EQ(retry->msg, c.msg) << c.answer;
    EXPECT_FALSE(retry->after);
    EXPECT_EQ(env.server.request_count(), 1u);
    EXPECT_FALSE(env.row(item.id).server_upload_id);
  }
}

// After part 1, the file is cut to 1500 bytes, so reading part 2's 1000 bytes from offset 1000
// finds only 500. This is Changed, not a retry, and only part 1 was sent.
TEST_F(MultipartTest, FileShrinkingDuringTheUploadIsAChange) {
  QueueItem item = env.queue_file("shrinks.raw", pattern_bytes(3000));
  auto o = attempt(item, [&](std::uint64_t sent, std::uint64_t) {
    if (sent == 1000) std::filesystem::resize_file(env.watch / "shrinks.raw", 1500);
  });
  auto* changed = std::get_if<outcome::Changed>(&o);
  ASSERT_NE(changed, nullptr) << describe(o);
  EXPECT_EQ(changed->msg, "the file shrank or became unreadable during the upload: failed to fill whole buffer");
  EXPECT_EQ(part_numbers(env.server), (std::vector<std::string>{"1"}));
}

// An id with a NULL or zero part size cannot be resumed, because the parts could not be placed.
// The first request is a new start, and the row ends up with a new id.
TEST_F(MultipartTest, RowWithAnIdButNoUsablePartSizeStartsAgain) {
  for (const char* part_size : {"NULL", "0"}) {
    QueueItem item = env.queue_file("half-" + std::string(part_size) + ".raw", pattern_bytes(1200));
    env.sql("UPDATE items SET server_upload_id = 'mp-old', part_size = " + std::string(part_size) +
            " WHERE id = " + std::to_string(item.id));
    env.server.clear_requests();
    auto o = attempt(env.row(item.id));
    ASSERT_TRUE(std::holds_alternative<outcome::Stored>(o)) << describe(o);
    auto all = env.server.requests();
    ASSERT_FALSE(all.empty());
    EXPECT_EQ(all.front().method, "POST") << "no resume of the old upload";
    EXPECT_NE(env.row(item.id).server_upload_id.value_or("mp-old"), "mp-old");
  }
}

TEST_F(MultipartTest, StoreFailureIsAnInternalError) {
  QueueItem item = env.queue_file("store.raw", pattern_bytes(1500));
  // The trigger refuses any update that writes a non-empty parts list, so saving the first
  // confirmed part fails inside the queue store.
  env.sql(
      "CREATE TRIGGER no_parts BEFORE UPDATE OF parts ON items WHEN NEW.parts <> '[]' "
      "BEGIN SELECT RAISE(ABORT, 'parts are read-only'); END");
  auto file = platform::InputFile::open_below(env.watch, path_from_text(item.rel));
  ASSERT_TRUE(file) << file.error().message();
  // Called directly, the failure comes back as an error carrying the store's message, not as an
  // outcome.
  auto r = upload_multipart(env.api, *env.store, item, kMtime, {}, *file, file->info().value().stamp());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), env.store_error("parts are read-only"));

  // Through upload_item it becomes a retry naming the file.
  auto o = upload_item(env.api, *env.store, env.row(item.id), EffectiveLimits{std::nullopt, 1000}, {});
  auto* retry = std::get_if<outcome::RetryLater>(&o);
  ASSERT_NE(retry, nullptr) << describe(o);
  EXPECT_EQ(retry->msg, "store.raw: " + env.store_error("parts are read-only"));
}

TEST_F(MultipartTest, PartTooLargeToHoldIsARetryNotACrash) {
  const std::uint64_t physical = platform::physical_memory_bytes();
  if (physical == 0) GTEST_SKIP() << "physical memory size unknown";
  // At least twice physical memory and at least 2^36 bytes. The file is made sparse by resizing,
  // so no real data is written.
  const std::uint64_t size = std::max<std::uint64_t>(physical * 2, std::uint64_t{1} << 36);
  const std::filesystem::path p = env.write_file("huge.raw", "");
  std::error_code ec;
  std::filesystem::resize_file(p, size, ec);
  if (ec) GTEST_SKIP() << "no sparse file of " << size << " bytes here: " << ec.message();
  QueueItem item = env.queue_unhashed("huge.raw", std::string(64, 'a'));
  // A part size of 2^62 puts the whole file in one part, which cannot be held, so the attempt
  // fails before any PUT.
  env.server.set_multipart_limits(std::uint64_t{1} << 62, 0);

  auto o = upload_item(env.api, *env.store, item, EffectiveLimits{std::nullopt, 1000}, {});
  auto* retry = std::get_if<outcome::RetryLater>(&o);
  ASSERT_NE(retry, nullptr) << describe(o);
  // The message names the part's size, which here equals the file size, and is prefixed with the
  // relative path by upload_item.
  EXPECT_EQ(retry->msg, "huge.raw: a part of " + std::to_string(size) + " bytes is too large to hold in memory");
  EXPECT_TRUE(part_numbers(env.server).empty());
}

}  // namespace
}  // namespace vi
