/*
 * Tests the three inspection commands against a temporary data folder and a fake service manager.
 * The Inspection fixture writes the folder's files directly: settings through save_config, the
 * others through put, and queue rows through row. It then runs cmd_status into a StringOutput, so
 * each test checks the exact printed text or JSON. The cases cover a folder that does not exist,
 * every source present, damaged or unreadable sources, control characters in outside text and the
 * JSON layout. They also cover the queue list and retry commands, including a database that is
 * missing or garbled.
 */
#include "main/inspection_commands.h"

#include <gtest/gtest.h>

#include <functional>

#include "base/text.h"
#include "platform/env.h"
#include "settings/config.h"
#include "settings/data_dir.h"
#include "settings/pending_enrolment.h"
#include "settings/status_file.h"
#include "settings/token.h"
#include "testing/fake_service_manager.h"
#include "testing/special_file.h"
#include "testing/sql.h"
#include "testing/temp_dir.h"

namespace vi {
namespace {

class Inspection : public ::testing::Test {
 protected:
  // Returns the command's error in place of the text, so callers can assert on either.
  Result<std::string> status(bool json = false) {
    StringOutput out;
    VI_TRY(cmd_status(Status{json}, data_, out, services_));
    return out.text();
  }
  // Every writer calls this first, so a test that writes nothing keeps the data folder absent; the
  // first status test relies on that.
  void make_data_dir() { std::filesystem::create_directories(data_); }
  // Writes one of the data folder's files (token_path, say).
  void put(std::filesystem::path (*file)(const std::filesystem::path&), const std::string& bytes) {
    make_data_dir();
    testing::write_bytes(file(data_), bytes);
  }
  // Throws instead of asserting, so it works inside helpers and lambdas that return values.
  std::unique_ptr<QueueStore> store() {
    make_data_dir();
    auto s = open_queue_store(queue_path(data_));
    if (!s) throw std::runtime_error(s.error().chain());
    return std::move(*s);
  }
  // Inserts a row in `state` and returns its id.
  std::int64_t row(QueueStore& s, ItemState state, std::uint64_t size, const std::string& path,
                   std::optional<std::string> error = std::nullopt) {
    // All rows share one watch root and one hash; only the path and the size vary.
    const std::string abs = "/w/" + path;
    const std::string sha(64, 'a');
    NewItem item{"/w", path, path, abs, sha, size, 1};
    // Rows are inserted as queued and moved with set_item_state only when another state or an
    // error is wanted.
    auto id = s.insert_item(item, ItemState::Queued, std::nullopt);
    if (!id) throw std::runtime_error(id.error().chain());
    if (state != ItemState::Queued || error) {
      if (auto set = s.set_item_state(*id, state, error); !set) throw std::runtime_error(set.error().chain());
    }
    return *id;
  }
  void save(const AgentConfig& config) {
    make_data_dir();
    auto r = save_config(config_path(data_), config);
    if (!r) throw std::runtime_error(r.error().chain());
  }

  // data_ is a subfolder that no helper creates until a file is written.
  testing::TempDir dir_{"vi-inspect"};
  std::filesystem::path data_ = dir_ / "data";
  testing::FakeServiceManager services_;
};

TEST_F(Inspection, StatusOfAFolderThatDoesNotExistShowsDefaultsAndCreatesNothing) {
  auto text = status();
  ASSERT_TRUE(text) << text.error().chain();
  EXPECT_EQ(*text, "Data folder : " + path_to_text(data_) +
                       "\n"
                       "Server      : https://app.vestrana.com\n"
                       "Instrument  : not enrolled\n"
                       "Service     : not installed\n"
                       "Folders     : 0\n"
                       "Queue       : 0 waiting (0 bytes), 0 failed, 0 uploaded\n");
  EXPECT_FALSE(std::filesystem::exists(data_));
  // The fake records the service names it was asked about; status asks about exactly one.
  EXPECT_EQ(services_.queried, std::vector<std::string>{"vestrana-instrument"});
}

TEST_F(Inspection, StatusShowsEverySource) {
  AgentConfig config;
  config.server = "https://lab.example.org";
  WatchConfig a;
  a.folder = path_from_text("//lab/data/\xC3\xA9xport");
  a.mode = WatchMode::Poll;
  WatchConfig b;
  b.folder = path_from_text("//lab\\Export");  // absolute on both platforms, a backslash shown as it is
  b.mode = WatchMode::Events;
  config.watches = {a, b};
  InstrumentConfig instrument;
  instrument.name = "HPLC 2";
  config.instrument = instrument;
  save(config);
  put(&token_path, "damaged");  // only its presence counts
  put(&pending_enrolment_path, R"({"code":"C-1","server":"https://lab.example.org"})");
  put(&status_path,
      R"({"at":"2024-05-01T10:00:00Z","heartbeatOk":true,"status":{"revoked":"gone","pausedReason":"quota",)"
      R"("lastError":"disk full"}})");
  auto s = store();
  // Queued bytes are summed beyond 32 bits: 10 + 5000000000 = 5000000010. The skipped and
  // superseded rows count in no column.
  row(*s, ItemState::Queued, 10, "a");
  row(*s, ItemState::Queued, 5000000000, "b");
  row(*s, ItemState::Failed, 7, "c", "refused");
  row(*s, ItemState::Done, 1, "d");
  row(*s, ItemState::Done, 1, "e");
  row(*s, ItemState::Skipped, 1, "f");
  row(*s, ItemState::Superseded, 1, "g");
  services_.state = 4;

  auto text = status();
  ASSERT_TRUE(text) << text.error().chain();
  EXPECT_EQ(*text, "Data folder : " + path_to_text(data_) +
                       "\n"
                       "Server      : https://lab.example.org\n"
                       "Instrument  : HPLC 2  (enrolment code waiting for the service)\n"
                       "Service     : Running\n"
                       "Folders     : 2\n"
                       "  //lab/data/\xC3\xA9xport (Poll)\n"
                       "  //lab\\Export (Events)\n"
                       "Queue       : 2 waiting (5000000010 bytes), 1 failed, 2 uploaded\n"
                       "Heartbeat   : 2024-05-01T10:00:00Z (ok)\n"
                       "REVOKED     : gone\n"
                       "Paused      : quota\n"
                       "Last error  : disk full\n");
}

TEST_F(Inspection, EachWatchLineNamesTheModeItIsServedBy) {
  AgentConfig config;
  // Local watch folders must be absolute on the host, so their form depends on the platform.
  const std::string local = platform::host_is_windows() ? "C:\\srv\\" : "/srv/";
  for (const auto& [folder, mode] : std::vector<std::pair<std::string, WatchMode>>{
           {local + "local", WatchMode::Auto},
           {"//server/share\\export", WatchMode::Auto},
           {"//server/share", WatchMode::Auto},
           {"//server/share\\events", WatchMode::Events},
           {local + "polled", WatchMode::Poll}}) {
    WatchConfig w;
    w.folder = path_from_text(folder);
    w.mode = mode;
    config.watches.push_back(w);
  }
  save(config);
  auto text = status();
  ASSERT_TRUE(text) << text.error().chain();
  // The mode of an automatic watch as the platform sees the path: a share
  // by its text on Windows; on Linux "//server/share" is a local folder, and
  // these folders do not exist, so nothing asks for a network file system.
  const std::string network = platform::host_is_windows() ? "Poll" : "Events";
  // Searched with find, since only the block from Folders to the Queue label is checked.
  EXPECT_NE(text->find("Folders     : 5\n"
                       "  " + local + "local (Events)\n"
                       "  //server/share\\export (" + network + ")\n"
                       "  //server/share (" + network + ")\n"
                       "  //server/share\\events (Events)\n"
                       "  " + local + "polled (Poll)\n"
                       "Queue       : "),
            std::string::npos)
      << *text;
}

TEST_F(Inspection, InstrumentLine) {
  const char* good = R"({"code":"C-1","server":"https://lab.example.org"})";
  // A damaged pending file is said, with what to do: its code is never
  // exchanged as it is.
  const std::string damaged = "  (" + path_to_text(pending_enrolment_path(data_)) +
                              " is damaged: remove it, then run `vestrana-instrument enroll <code>` with a code from "
                              "Settings > Instruments)\n";
  // Covers the token, the pending file and the instrument name crossed together: a name without a
  // token still reads as not enrolled, and an empty, truncated or serverless pending file gets the
  // damage advice.
  struct Case {
    bool token;
    const char* pending;  // the pending file's text; none: no file
    std::optional<std::optional<std::string>> instrument;  // none: no settings; inner none: no name
    std::string line;
  } cases[] = {
      {false, nullptr, std::optional<std::string>("HPLC"), "Instrument  : not enrolled\n"},
      {false, good, std::nullopt, "Instrument  : not enrolled  (enrolment code waiting for the service)\n"},
      {true, nullptr, std::nullopt, "Instrument  : -\n"},
      {true, nullptr, std::optional<std::string>(), "Instrument  : -\n"},
      {true, nullptr, std::optional<std::string>(""), "Instrument  : \n"},
      {true, good, std::optional<std::string>("HPLC"), "Instrument  : HPLC  (enrolment code waiting for the service)\n"},
      {false, "", std::nullopt, "Instrument  : not enrolled" + damaged},
      {false, R"({"code":)", std::nullopt, "Instrument  : not enrolled" + damaged},
      {true, R"({"code":"C-1"})", std::optional<std::string>("HPLC"), "Instrument  : HPLC" + damaged},
  };
  // The folder is cleared per case, so a token or pending file from an earlier case cannot leak
  // into the next.
  for (const auto& c : cases) {
    std::filesystem::remove_all(data_);
    AgentConfig config;
    if (c.instrument) {
      config.instrument = InstrumentConfig{};
      config.instrument->name = *c.instrument;
    }
    save(config);
    // An empty token file still counts as enrolled.
    if (c.token) put(&token_path, "");
    if (c.pending) put(&pending_enrolment_path, c.pending);
    auto text = status();
    ASSERT_TRUE(text) << text.error().chain();
    // The leading newline pins the match to the start of the Instrument line.
    EXPECT_NE(text->find("\n" + c.line), std::string::npos) << *text;
  }
}

TEST_F(Inspection, HeartbeatLinesFollowTheSnapshot) {
  // Trailing text after the JSON fails the parse and prints nothing, like text that is not JSON.
  // An array or null parses but is not an object, so it prints the default heartbeat line. Status
  // values that are not strings are skipped one key at a time.
  struct Case {
    std::string snapshot;
    std::string lines;  // after the queue line
  } cases[] = {
      {"not json", ""},
      {R"({"at":"x"} trailing)", ""},
      {"[1,2]", "Heartbeat   : - (server not reached)\n"},
      {"null", "Heartbeat   : - (server not reached)\n"},
      {R"({"at":5,"heartbeatOk":"true"})", "Heartbeat   : - (server not reached)\n"},
      {R"({"at":"T","heartbeatOk":false,"status":{"revoked":null,"lastError":"boom"}})",
       "Heartbeat   : T (server not reached)\nLast error  : boom\n"},
      {R"({"heartbeatOk":true,"status":{"pausedReason":1,"lastError":["x"],"revoked":"r"}})",
       "Heartbeat   : - (ok)\nREVOKED     : r\n"},
      {R"({"at":"T","heartbeatOk":true,"status":"revoked"})", "Heartbeat   : T (ok)\n"},
  };
  for (const auto& c : cases) {
    // Each round overwrites the same status file; no queue exists, so its line is always zeros.
    put(&status_path, c.snapshot);
    auto text = status();
    ASSERT_TRUE(text) << text.error().chain();
    const std::string queue_line = "Queue       : 0 waiting (0 bytes), 0 failed, 0 uploaded\n";
    ASSERT_NE(text->find(queue_line), std::string::npos) << *text;
    // Everything after the queue line must match exactly, so a stray extra line would fail.
    EXPECT_EQ(text->substr(text->find(queue_line) + queue_line.size()), c.lines) << c.snapshot;
  }
}

TEST_F(Inspection, StatusFailsOnlyOnTheSettings) {
  // A string where a number is expected makes load_config fail, and its message, with line and
  // column, becomes the command's error.
  put(&config_path, "{\"settle_secs\": \"x\"}");
  auto text = status();
  ASSERT_FALSE(text);
  EXPECT_EQ(text.error().chain(), path_to_text(config_path(data_)) +
                                      " is not valid settings JSON: invalid type: string \"x\", expected u64 at line "
                                      "1 column 19");

  // A queue database that is not one, an unreadable status file: neutral
  // values, and the queue's error in place of its counts.
  std::filesystem::remove(config_path(data_));
  // The file exists but is not a database, so the open fails and its error is shown.
  put(&queue_path, std::string(4096, 'x'));
  // A folder at the status path makes read_file fail, so the heartbeat lines are skipped.
  std::filesystem::create_directories(status_path(data_));
  // A failing service query shows as "not installed", as if no service existed.
  services_.state = std::unexpected(Error("systemctl could not be run"));
  text = status();
  ASSERT_TRUE(text) << text.error().chain();
  EXPECT_NE(text->find("Service     : not installed\nFolders     : 0\nQueue       : cannot be read: open "),
            std::string::npos)
      << *text;
}

// Zeros would read as an empty queue: a queue that cannot be read is named,
// with its error, in place of the counts. The JSON keeps the zero counts.
TEST_F(Inspection, AQueueThatCannotBeReadIsNamedInPlaceOfItsCounts) {
  const std::filesystem::path queue = queue_path(data_);
  struct Case {
    const char* what;
    std::function<std::optional<std::string>()> make;  // why it cannot be made here, if it cannot
  } cases[] = {
      {"a folder",
       [&]() -> std::optional<std::string> { return testing::make_not_a_file(queue, testing::NotAFile::Folder); }},
      {"random bytes",
       [&]() -> std::optional<std::string> {
         std::string bytes(4096, '\0');
         for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>((i * 7919 + 13) % 251);
         testing::write_bytes(queue, bytes);
         return std::nullopt;
       }},
      {"a FIFO beside it",
       [&]() -> std::optional<std::string> {
         store().reset();  // a queue the agent made, then a FIFO in the place of its shared memory
         std::filesystem::remove(queue_store_files(queue).shm);
         return testing::make_not_a_file(queue_store_files(queue).shm, testing::NotAFile::Fifo);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove_all(data_);
    make_data_dir();
    if (c.make()) continue;  // Windows: no FIFO
    // The store itself must refuse to open first, so the check below exercises the error path and
    // not a store that happens to open.
    Result<std::unique_ptr<QueueStore>> opened = open_queue_store(queue);
    ASSERT_FALSE(opened) << "the store opens " << c.what;
    const std::string why = opened.error().chain();
    // The open prefix names the queue; the same text must then appear, escaped, in the status.
    ASSERT_TRUE(why.starts_with("open " + path_to_text(queue) + ": ")) << why;

    auto text = status();
    ASSERT_TRUE(text) << text.error().chain();
    EXPECT_NE(text->find("\nFolders     : 0\nQueue       : cannot be read: " + escape_controls(why) + "\n"),
              std::string::npos)
        << *text;
    // No "waiting" anywhere proves the counts line was replaced and not printed beside the error.
    EXPECT_EQ(text->find("waiting"), std::string::npos) << *text;

    auto json = status(true);
    ASSERT_TRUE(json) << json.error().chain();
    // The JSON keeps zero counts in the two-space form even though the text shows the error.
    EXPECT_NE(json->find("\"queue\": {\n    \"done\": 0,\n    \"failed\": 0,\n    \"queued\": 0,\n    "
                         "\"queuedBytes\": 0\n  },"),
              std::string::npos)
        << *json;
  }
}

// What the server, config.json and status.json hold is printed escaped: a
// name cannot set the terminal's title, clear the screen or forge a line.
TEST_F(Inspection, StatusShowsTextsFromOutsideEscaped) {
  AgentConfig config;
  config.server = "https://lab.example.org/\x1b[2J";
  InstrumentConfig instrument;
  // The embedded newline would forge a REVOKED line if it were printed raw.
  instrument.name = "\x1b]0;owned\x07HPLC\nREVOKED     : forged";
  config.instrument = instrument;
  save(config);
  put(&token_path, "t");
  put(&status_path,
      R"({"at":"T\u001b[2J","heartbeatOk":true,"status":{"revoked":"r\r\u009b1m","pausedReason":"q\u0007",)"
      R"("lastError":"upload: /w/a\nb.csv: refused: \u001b[31mno"}})");
  auto text = status();
  ASSERT_TRUE(text) << text.error().chain();
  // Both the server and the name are escaped; the forged text stays on the Instrument line.
  EXPECT_NE(text->find("Server      : https://lab.example.org/\\u{1b}[2J\n"
                       "Instrument  : \\u{1b}]0;owned\\u{7}HPLC\\nREVOKED     : forged\n"),
            std::string::npos)
      << *text;
  // Each snapshot string is escaped, including the C1 control in "revoked".
  EXPECT_NE(text->find("Heartbeat   : T\\u{1b}[2J (ok)\n"
                       "REVOKED     : r\\r\\u{9b}1m\n"
                       "Paused      : q\\u{7}\n"
                       "Last error  : upload: /w/a\\nb.csv: refused: \\u{1b}[31mno\n"),
            std::string::npos)
      << *text;
}

TEST_F(Inspection, StatusCreatesTheQueueDatabaseInAnExistingFolder) {
  make_data_dir();
  auto text = status();
  ASSERT_TRUE(text) << text.error().chain();
  // The only file status creates, and only because the folder already exists.
  EXPECT_TRUE(std::filesystem::exists(queue_path(data_)));
}

// Folders with control characters are shown escaped, as the queue list
// shows names: a line stays one line, and the terminal is not steered.
TEST_F(Inspection, StatusShowsControlCharactersInFoldersEscaped) {
  AgentConfig config;
  WatchConfig w;
  // A newline, an escape, a C1 control and a literal backslash: only the controls are escaped, and
  // the backslash stays as it is.
  w.folder = path_from_text("//lab/run\n2\x1b[2J\xC2\x9b" "1\\x");
  w.mode = WatchMode::Events;
  config.watches = {w};
  save(config);
  auto text = status();
  ASSERT_TRUE(text) << text.error().chain();
  EXPECT_NE(text->find("Folders     : 1\n  //lab/run\\n2\\u{1b}[2J\\u{9b}1\\x (Events)\nQueue       : "), std::string::npos)
      << *text;

  // A data folder that does not exist: its name alone.
  if (platform::host_is_windows()) return;  // no control characters in Windows file names
  // This data folder does not exist, yet its name is still printed escaped.
  data_ = dir_ / path_from_text("data\r\x07");
  text = status();
  ASSERT_TRUE(text) << text.error().chain();
  EXPECT_TRUE(text->starts_with("Data folder : " + path_to_text(dir_.path()) +
                                static_cast<char>(std::filesystem::path::preferred_separator) + "data\\r\\u{7}\n"))
      << *text;
}

TEST_F(Inspection, StatusJsonListsKeysInByteOrderInTheTwoSpaceForm) {
  AgentConfig config;
  WatchConfig w;
  w.folder = path_from_text("//server/share\\export");
  w.include = {"*.csv"};
  w.settle_secs = 5;
  config.watches = {w};
  InstrumentConfig instrument;
  instrument.name = "HPLC \xC3\xA9";
  instrument.id = json::Value(7);
  config.instrument = instrument;
  save(config);
  put(&token_path, "t");
  // Keys written out of order and keys the agent does not interpret come back in byte order and
  // unchanged: "last" holds the whole snapshot.
  put(&status_path,
      R"({"status":{"watching":[],"uploading":null},"heartbeatOk":false,"at":"T","agentVersion":"0.1.0","heartbeat":{},"heartbeatError":"e"})");
  auto s = store();
  row(*s, ItemState::Queued, 3, "q");
  services_.state = 1;

  auto text = status(true);
  ASSERT_TRUE(text) << text.error().chain();
  // The path is JSON-encoded as the command does it, so separators and quotes match on each
  // platform.
  json::Value data_text = path_to_text(data_);
  // Unset instrument fields print as null, and the watch's unset options show their defaults as
  // watches_value gives them.
  EXPECT_EQ(*text, R"({
  "dataDir": )" + data_text.dump() + R"(,
  "enrolled": true,
  "instrument": {
    "destination": null,
    "heartbeatSeconds": null,
    "id": 7,
    "limits": null,
    "lockDays": null,
    "lockOnUpload": null,
    "name": "HPLC é",
    "paused": null,
    "target": null,
    "tokenExpiresAt": null,
    "tokenExpiringSoon": null
  },
  "last": {
    "agentVersion": "0.1.0",
    "at": "T",
    "heartbeat": {},
    "heartbeatError": "e",
    "heartbeatOk": false,
    "status": {
      "uploading": null,
      "watching": []
    }
  },
  "pendingEnrolment": false,
  "queue": {
    "done": 0,
    "failed": 0,
    "queued": 1,
    "queuedBytes": 3
  },
  "server": "https://app.vestrana.com",
  "service": "Stopped",
  "watches": [
    {
      "exclude": [],
      "folder": "//server/share\\export",
      "include": [
        "*.csv"
      ],
      "mode": "auto",
      "recursive": true,
      "remote_prefix": null,
      "settle_secs": 5
    }
  ]
}
)");
}

TEST_F(Inspection, StatusJsonOfAFreshFolder) {
  auto text = status(true);
  ASSERT_TRUE(text) << text.error().chain();
  auto v = json::parse_value(*text);
  ASSERT_TRUE(v) << *text;
  EXPECT_EQ((*v)["instrument"], nullptr);
  EXPECT_EQ((*v)["last"], nullptr);
  EXPECT_EQ((*v)["service"], nullptr);
  EXPECT_EQ((*v)["watches"], json::Value::array());
  EXPECT_EQ((*v)["enrolled"], false);
  EXPECT_EQ((*v)["pendingEnrolment"], false);
  // The JSON output ends with a newline, like the text form.
  EXPECT_EQ(text->back(), '\n');
}

TEST(QueueListLine, ColumnsWidenForLongValues) {
  QueueItem item;
  item.id = 7;
  item.state = ItemState::Failed;
  item.size = 1048576;
  item.detected_at = "2024-05-01T10:00:00.000Z";
  item.remote_path = "run 1/a.csv";
  item.last_error = "refused: too large";
  // Columns: id left-aligned in 6, state left-aligned in 10, size right-aligned in 12, each
  // followed by the fixed spacing.
  EXPECT_EQ(queue_list_line(item),
            "#7      failed          1048576  2024-05-01T10:00:00.000Z  run 1/a.csv  (refused: too large)\n");
  item.id = 12345678;
  item.state = ItemState::Superseded;
  item.size = 1234567890123;
  item.last_error.reset();
  // An 8-digit id and a 13-digit size widen their columns; "superseded" fills its 10 exactly.
  EXPECT_EQ(queue_list_line(item), "#12345678 superseded 1234567890123  2024-05-01T10:00:00.000Z  run 1/a.csv\n");
  item.size = -1;  // a size beyond 2^63 - 1, stored in 64 bits
  // -1 cast to uint64 is 2^64 - 1, which is 18446744073709551615.
  EXPECT_NE(queue_list_line(item).find(" 18446744073709551615  "), std::string::npos);
}

// A name or an error with a control character must not split its row or
// steer the terminal; everything else shows as stored.
TEST(QueueListLine, ControlCharactersShowAsCEscapes) {
  struct Case {
    std::string stored;
    std::string shown;
  } cases[] = {
      {"run 1/a\nb.csv", "run 1/a\\nb.csv"},
      {"a\tb\rc", "a\\tb\\rc"},
      {"\x1b[31mred", "\\u{1b}[31mred"},
      {std::string("a\0b", 3), "a\\0b"},
      {"\x01\x07\x08\x0b\x0c\x1f\x7f", "\\u{1}\\u{7}\\u{8}\\u{b}\\u{c}\\u{1f}\\u{7f}"},
      {"C:\\Export\\x1b.csv", "C:\\Export\\x1b.csv"},  // a backslash stays as it is
      {"\xC2\x80" "a\xC2\x85\xC2\x9b[2J\xC2\x9f", "\\u{80}a\\u{85}\\u{9b}[2J\\u{9f}"},  // the C1 controls, U+0080 to U+009F
      // The rest stays: U+00A0 right after the C1 controls, U+00C5, U+2028.
      {"d\xC3\xA4t\xC3\xA4 \xE2\x80\xA8 \xC2\xA0 \xC3\x85", "d\xC3\xA4t\xC3\xA4 \xE2\x80\xA8 \xC2\xA0 \xC3\x85"},
      {"", ""},
  };
  // The path and the error get the same text, so both are checked for escapes in one line.
  for (const auto& c : cases) {
    QueueItem item;
    item.id = 3;
    item.state = ItemState::Failed;
    item.size = 10;
    item.detected_at = "2024-05-01T10:00:00.000Z";
    item.remote_path = c.stored;
    item.last_error = "refused: " + c.stored;
    EXPECT_EQ(queue_list_line(item), "#3      failed               10  2024-05-01T10:00:00.000Z  " + c.shown +
                                         "  (refused: " + c.shown + ")\n")
        << c.shown;
  }
}

TEST_F(Inspection, QueueListShowsWaitingAndFailedRowsNewestFirst) {
  auto s = store();
  // Every third row is failed. Of the 60 waiting rows the newest 50 run from #60 down to #11.
  for (int i = 1; i <= 60; ++i) row(*s, i % 3 == 0 ? ItemState::Failed : ItemState::Queued, 1, std::to_string(i));
  const std::int64_t done = row(*s, ItemState::Done, 9, "done.csv");
  row(*s, ItemState::Skipped, 9, "skipped.csv");
  row(*s, ItemState::Superseded, 9, "superseded.csv");

  auto list = [&](bool with_done, std::uint32_t limit) {
    StringOutput out;
    auto r = cmd_queue_list(List{with_done, limit}, data_, out);
    EXPECT_TRUE(r) << r.error().chain();
    return out.text();
  };
  std::string text = list(false, 50);
  std::vector<std::string> lines;
  for (std::size_t start = 0; start < text.size();) {
    std::size_t end = text.find('\n', start);
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  ASSERT_EQ(lines.size(), 50u);
  EXPECT_TRUE(lines.front().starts_with("#60     failed     ")) << lines.front();
  EXPECT_TRUE(lines.back().starts_with("#11     queued     ")) << lines.back();
  EXPECT_EQ(list(false, 0), "");
  // With done set only the one done row shows; skipped and superseded rows appear in neither list.
  EXPECT_EQ(list(true, 50), queue_list_line(**s->get_item(done)));
}

TEST_F(Inspection, QueueRetryCountsTheRowsPutBack) {
  auto s = store();
  std::int64_t a = row(*s, ItemState::Failed, 1, "a", "e1");
  row(*s, ItemState::Failed, 1, "b");
  row(*s, ItemState::Failed, 1, "c");
  std::int64_t queued = row(*s, ItemState::Queued, 1, "d");
  std::int64_t done = row(*s, ItemState::Done, 1, "e");
  auto retry = [&](std::vector<std::int64_t> ids) {
    StringOutput out;
    auto r = cmd_queue_retry(Retry{std::move(ids)}, data_, out);
    EXPECT_TRUE(r) << r.error().chain();
    return out.text();
  };
  // Queued, done and unknown ids are not failed, so nothing moves.
  EXPECT_EQ(retry({queued, done, 999}), "0 file(s) back in the queue.\n");
  // A duplicated id counts once.
  EXPECT_EQ(retry({a, a}), "1 file(s) back in the queue.\n");
  EXPECT_EQ((*s->get_item(a))->last_error, "e1");  // kept
  // An empty list retries every remaining failed row, here b and c; a second call finds none.
  EXPECT_EQ(retry({}), "2 file(s) back in the queue.\n");
  EXPECT_EQ(retry({}), "0 file(s) back in the queue.\n");
}

// Unlike status, both queue commands fail on a missing folder with the same open error and create
// nothing.
TEST_F(Inspection, QueueCommandsNeedTheDataFolder) {
  StringOutput out;
  auto list = cmd_queue_list(List{}, data_, out);
  ASSERT_FALSE(list);
  EXPECT_TRUE(list.error().chain().starts_with("open " + path_to_text(queue_path(data_)) + ": "))
      << list.error().chain();
  auto retry = cmd_queue_retry(Retry{}, data_, out);
  ASSERT_FALSE(retry);
  EXPECT_EQ(retry.error().chain(), list.error().chain());
  EXPECT_EQ(out.text(), "");
  EXPECT_FALSE(std::filesystem::exists(data_));
}

// The user is told which file is damaged; nothing is printed and the file
// is left for the user to deal with.
TEST_F(Inspection, QueueCommandsOnAGarbledDatabaseNameIt) {
  {
    // The scope closes the store before its pages are garbled.
    auto s = store();
    row(*s, ItemState::Failed, 10, "a.csv", "no");
  }
  const std::filesystem::path db = queue_path(data_);
  ASSERT_EQ(testing::garble_pages(db), "");
  // The garbled bytes are kept to show below that neither command rewrites the file.
  const std::string garbled = testing::read_bytes(db);
  StringOutput out;
  auto list = cmd_queue_list(List{}, data_, out);
  ASSERT_FALSE(list);
  EXPECT_EQ(list.error().chain(), path_to_text(db) + ": database disk image is malformed");
  auto retry = cmd_queue_retry(Retry{}, data_, out);
  ASSERT_FALSE(retry);
  EXPECT_EQ(retry.error().chain(), list.error().chain());
  EXPECT_EQ(out.text(), "");
  EXPECT_EQ(testing::read_bytes(db), garbled);
}

}  // namespace
}  // namespace vi
