#include "agent/enrol.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "api/api_error.h"
#include "base/text.h"
#include "base/json.h"
#include "platform/env.h"
#include "platform/file.h"
#include "platform/file_lock.h"
#include "platform/fs.h"
#include "platform/process.h"
#include "platform/protect.h"
#include "platform/reserve.h"
#include "platform/user.h"
#include "settings/config.h"
#include "settings/data_dir.h"
#include "settings/pending_enrolment.h"
#include "settings/reserve.h"
#include "settings/token.h"
#include "testing/fake_server.h"
#include "testing/file_mark.h"
#include "testing/helper_process.h"
#include "testing/temp_dir.h"
#include "testing/upload_env.h"

namespace vi {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::ScriptedAnswer;

const std::string kEnroll = "/api/instrument/enroll";

// One of the data folder's files, named from the folder (token_path, say).
using FileOf = fs::path (*)(const fs::path& data_dir);

// Reserve files and temporary siblings in `data`.
std::vector<std::string> leftovers_in(const fs::path& data) {
  std::vector<std::string> out;
  for (const auto& entry : fs::directory_iterator(data)) {
    const std::string name = path_to_text(entry.path().filename());
    if (name.find(".reserve-") != std::string::npos || name.find(".tmp-write") != std::string::npos ||
        name.find(".replaced-") != std::string::npos) {
      out.push_back(name);
    }
  }
  return out;
}

// A data folder that already holds settings of its own (a watch, intervals,
// old instrument settings), to show what the exchange keeps and replaces.
constexpr const char* kOldConfig = R"({
  "server": "https://old.example.org",
  "watches": [
    {
      "folder": "//lab/hplc",
      "remote_prefix": null,
      "recursive": true,
      "mode": "auto",
      "include": [],
      "exclude": [],
      "settle_secs": null
    }
  ],
  "settle_secs": 12,
  "rescan_secs": 60,
  "poll_secs": 15,
  "heartbeat_secs": 60,
  "max_single_put": 67108864,
  "instrument": null
})";

class Enrolment : public ::testing::Test {
 protected:
  Enrolment() { testing::write_bytes(config_file(), kOldConfig); }

  fs::path config_file() const { return config_path(dir.path()); }
  fs::path token_file() const { return token_path(dir.path()); }
  fs::path pending_file() const { return pending_enrolment_path(dir.path()); }

  std::optional<std::string> token() {
    auto t = read_token(token_file());
    EXPECT_TRUE(t.has_value()) << t.error().chain();
    return t ? *t : std::nullopt;
  }

  // Nothing of the exchange reached the data folder.
  void expect_nothing_written() {
    EXPECT_FALSE(fs::exists(token_file()));
    EXPECT_EQ(testing::read_bytes(config_file()), kOldConfig);
  }

  // Whatever the exchange set aside or half wrote and did not clean up.
  std::vector<std::string> leftovers() const { return leftovers_in(dir.path()); }

  // Runs `action` while the server handles the enrolment request, before it
  // answers.
  void while_answering(std::function<void()> action) {
    server.set_interceptor([action = std::move(action)](const httplib::Request& req, httplib::Response&) {
      if (req.path == kEnroll) action();
      return false;
    });
  }

  std::size_t enrol_requests() const {
    std::size_t n = 0;
    for (const auto& r : server.requests()) n += r.path == kEnroll ? 1 : 0;
    return n;
  }

  void save_pending(const std::string& code) { ASSERT_TRUE(save_pending_enrolment(dir.path(), server.base_url(), code)); }

  // The error of an exchange of the pending code, or of `code` as the
  // command gives it; none when it succeeded.
  std::optional<Error> enrol_error(bool pending, const std::string& code) {
    if (pending) {
      if (auto done = enrol_pending(dir.path(), timeouts); !done) return done.error();
    } else {
      if (auto done = enrol(dir.path(), server.base_url(), code, timeouts); !done) return done.error();
    }
    return std::nullopt;
  }

  testing::LogCapture logs;
  testing::TempDir dir{"vi-enrol"};
  testing::FakeServer server;
  EnrolTimeouts timeouts{5s, ApiTimeouts{20s, 1s, 20s}};
};

TEST_F(Enrolment, StoresTheTokenTheServerAndTheSettings) {
  server.add_enrolment_code("ABC-123", "  tok-1 \n", {{"id", 7}, {"name", "HPLC 2"}, {"heartbeatSeconds", 30}});

  // White space around both, and trailing slashes on the address.
  auto enrolled = enrol(dir.path(), "  " + server.base_url() + "//\t", " ABC-123\r\n", timeouts);
  ASSERT_TRUE(enrolled) << enrolled.error().chain();
  EXPECT_EQ(enrolled->name, "HPLC 2");
  EXPECT_EQ(enrolled->heartbeat_seconds, 30u);

  EXPECT_EQ(token(), "tok-1");
  auto config = load_config(config_file());
  ASSERT_TRUE(config) << config.error().chain();
  EXPECT_EQ(config->server, server.base_url());
  ASSERT_TRUE(config->instrument);
  EXPECT_EQ(*config->instrument, *enrolled);
  // The rest of the settings as they were.
  ASSERT_EQ(config->watches.size(), 1u);
  EXPECT_EQ(config->watches[0].folder, fs::path("//lab/hplc"));
  EXPECT_EQ(config->settle_secs, 12u);

  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  const auto& request = requests[0];
  EXPECT_EQ(request.method, "POST");
  EXPECT_EQ(request.path, kEnroll);
  EXPECT_EQ(request.header_count("Authorization"), 0u);
  EXPECT_EQ(request.header("X-Client-Type"), "instrument-agent");
  EXPECT_EQ(request.body, R"({"agentVersion":"0.1.0","code":"ABC-123","hostname":)" +
                              json::dump_compact(json::Value(machine_name())) + "}");
}

TEST_F(Enrolment, CreatesTheDataFolderAndStoresEmptySettingsWhenTheAnswerHasNone) {
  server.script("POST", kEnroll, ScriptedAnswer::json(200, R"({"token":"tok-2"})"));
  const fs::path fresh = dir / "new" / "data";

  auto enrolled = enrol(fresh, server.base_url(), "X", timeouts);
  ASSERT_TRUE(enrolled) << enrolled.error().chain();
  EXPECT_EQ(*enrolled, InstrumentConfig{});
  EXPECT_TRUE(fs::is_directory(logs_path(fresh)));
  auto config = load_config(config_path(fresh));
  ASSERT_TRUE(config) << config.error().chain();
  InstrumentConfig empty;
  empty.id = json::Value(nullptr);  // how config.json gives back a missing id
  EXPECT_EQ(config->instrument, empty);
  EXPECT_EQ(config->server, server.base_url());
}

struct ExchangeFailure {
  std::string name;
  std::optional<ScriptedAnswer> answer;  // none: the default rules (unknown code)
  ApiError::Kind kind;
  std::string message_start;  // of the error's display form
  // The request's time-out: short only where the case is the time-out, so
  // that a loaded machine does not turn the other answers into one.
  std::chrono::milliseconds deadline = 20s;
};

class EnrolmentExchangeFails : public Enrolment, public ::testing::WithParamInterface<ExchangeFailure> {};

TEST_P(EnrolmentExchangeFails, WithTheServersErrorAndWritesNothing) {
  const ExchangeFailure& c = GetParam();
  if (c.answer) server.script("POST", kEnroll, *c.answer);
  timeouts.api.standard = c.deadline;

  auto enrolled = enrol(dir.path(), server.base_url(), "WRONG", timeouts);
  ASSERT_FALSE(enrolled);
  const ApiError* api = enrolled.error().find<ApiError>();
  ASSERT_NE(api, nullptr) << enrolled.error().chain();
  EXPECT_EQ(api->kind(), c.kind) << api->debug();
  // Carried without context of its own: the message is the display form.
  EXPECT_EQ(enrolled.error().message(), api->display());
  EXPECT_EQ(enrolled.error().cause(), nullptr);
  EXPECT_TRUE(enrolled.error().message().starts_with(c.message_start)) << enrolled.error().message();
  expect_nothing_written();
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, EnrolmentExchangeFails,
    ::testing::Values(
        ExchangeFailure{"InvalidCode", std::nullopt, ApiError::Kind::BadCode,
                        "enrolment code not accepted: enrol: this enrolment code is not valid"},
        ExchangeFailure{"Refused", ScriptedAnswer::error(403, "FORBIDDEN", "instruments are off"),
                        ApiError::Kind::Refused, "refused: enrol: instruments are off"},
        ExchangeFailure{"Unavailable", ScriptedAnswer::error(503, "UNAVAILABLE", "", "7"), ApiError::Kind::Transient,
                        "enrol: HTTP 503"},
        ExchangeFailure{"NotJson", ScriptedAnswer::json(200, "<html>"), ApiError::Kind::Transient,
                        "enrol: unexpected answer: "},
        ExchangeFailure{"NoToken", ScriptedAnswer::json(200, R"({"instrument":{}})"), ApiError::Kind::Transient,
                        "enrol: unexpected answer: "},
        ExchangeFailure{"TimedOut", [] { auto a = ScriptedAnswer::json(200, R"({"token":"t"})"); a.delay = 5s; return a; }(),
                        ApiError::Kind::Transient, "enrol: timed out: ", 300ms}),
    [](const auto& info) { return info.param.name; });

TEST_F(Enrolment, NoServerListeningIsTransient) {
  auto enrolled = enrol(dir.path(), "http://127.0.0.1:1", "CODE", timeouts);
  ASSERT_FALSE(enrolled);
  const ApiError* api = enrolled.error().find<ApiError>();
  ASSERT_NE(api, nullptr) << enrolled.error().chain();
  EXPECT_TRUE(api->is(ApiError::Kind::Transient));
  EXPECT_TRUE(api->message().starts_with("enrol: could not connect: ")) << api->message();
  expect_nothing_written();
}

TEST_F(Enrolment, PlainHttpToAnotherHostIsRefusedBeforeSending) {
  auto enrolled = enrol(dir.path(), " http://lab.example.org/ ", "CODE", timeouts);
  ASSERT_FALSE(enrolled);
  EXPECT_EQ(enrolled.error().chain(), "server must be an https:// address (got \"http://lab.example.org\")");
  EXPECT_EQ(enrolled.error().find<ApiError>(), nullptr);
  expect_nothing_written();
}

// The server issued a token, but storing the result fails: the code is spent,
// and token.bin is as it was, so that a new token never stands beside
// settings that name another server.
constexpr std::string_view kSpent =
    "the enrolment code was used, but the token could not be stored (a new code is needed): ";

struct StoreFailure {
  std::string name;
  std::string token;                    // as the server sends it
  FileOf made_meanwhile;                // none, or a file made a folder while the server answers
  std::optional<std::string> old_token;  // token.bin before, when there is one
  std::string message_start;            // after kSpent; {token} and {config} stand for the paths
};

class EnrolmentStoreFails : public Enrolment, public ::testing::WithParamInterface<StoreFailure> {};

TEST_P(EnrolmentStoreFails, SaysTheCodeWasUsedAndKeepsTokenBinAsItWas) {
  const StoreFailure& c = GetParam();
  server.script("POST", kEnroll, ScriptedAnswer::json(200, json::dump_compact(json::Value{{"token", c.token}})));
  if (c.old_token) {
    ASSERT_TRUE(write_token(token_file(), *c.old_token));
  }
  if (c.made_meanwhile != nullptr) {
    while_answering([&] {
      fs::remove(c.made_meanwhile(dir.path()));
      fs::create_directories(c.made_meanwhile(dir.path()) / "x");
    });
  }

  auto enrolled = enrol(dir.path(), server.base_url(), "C", timeouts);
  ASSERT_FALSE(enrolled);
  std::string want = std::string(kSpent) + c.message_start;
  if (auto at = want.find("{token}"); at != std::string::npos) want.replace(at, 7, path_to_text(token_file()));
  if (auto at = want.find("{config}"); at != std::string::npos) want.replace(at, 8, path_to_text(config_file()));
  EXPECT_TRUE(enrolled.error().chain().starts_with(want)) << enrolled.error().chain();
  EXPECT_EQ(enrolled.error().find<ApiError>(), nullptr);
  if (c.old_token) {
    EXPECT_EQ(token(), *c.old_token);
  } else {
    EXPECT_FALSE(fs::is_regular_file(token_file()));
  }
  if (c.made_meanwhile != &config_path) {
    EXPECT_EQ(testing::read_bytes(config_file()), kOldConfig);
  }
  EXPECT_EQ(leftovers(), std::vector<std::string>{});
  EXPECT_EQ(enrol_requests(), 1u);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, EnrolmentStoreFails,
    ::testing::Values(StoreFailure{"TokenMadeAFolderMeanwhile", "tok", &token_path, std::nullopt, "write {token}: "},
                      StoreFailure{"SettingsMadeAFolderMeanwhile", "tok", &config_path, std::nullopt,
                                   "write {config}: "},
                      StoreFailure{"SettingsMadeAFolderMeanwhileWithAnOldToken", "tok", &config_path, "old-tok",
                                   "write {config}: "}),
    [](const auto& info) { return info.param.name; });

// A token that no request could carry in its Authorization header: stored,
// it would leave every later call failing. Refused before anything is
// stored, saying that the code was used, for the command's code and the
// pending one alike.
struct UnusableToken {
  std::string name;
  std::string token;  // as the server sends it
  std::string why;
};

class EnrolmentTokenUnusable : public Enrolment, public ::testing::WithParamInterface<UnusableToken> {};

TEST_P(EnrolmentTokenUnusable, IsRefusedSayingTheCodeWasUsedAndNothingIsStored) {
  const UnusableToken& c = GetParam();
  ScriptedAnswer answer =
      ScriptedAnswer::json(200, json::dump_compact(json::Value{{"token", c.token}, {"instrument", {{"name", "X"}}}}));
  answer.times = 2;
  server.script("POST", kEnroll, answer);
  ASSERT_TRUE(write_token(token_file(), "old-tok"));
  save_pending("C");
  const std::string pending_before = testing::read_bytes(pending_file());
  const std::string refusal = "the server gave a token that cannot be used: " + c.why +
                              "; the enrolment code was used, so a new code is needed";
  for (bool pending : {false, true}) {
    SCOPED_TRACE(pending ? "the pending code" : "the command's code");
    const std::optional<Error> error = enrol_error(pending, "C");
    ASSERT_TRUE(error);
    EXPECT_EQ(error->chain(), refusal);
    EXPECT_EQ(token(), "old-tok");
    EXPECT_EQ(testing::read_bytes(config_file()), kOldConfig);
    EXPECT_EQ(leftovers(), std::vector<std::string>{});
  }
  EXPECT_EQ(enrol_requests(), 2u);
  // Only a refused code removes the pending one: the next try is told so.
  EXPECT_EQ(testing::read_bytes(pending_file()), pending_before);
}

constexpr const char* kBeyondAscii =
    "it holds a space or a character beyond visible ASCII, which the server may not read as it was sent";

INSTANTIATE_TEST_SUITE_P(
    Cases, EnrolmentTokenUnusable,
    ::testing::Values(
        UnusableToken{"CarriageReturn", "to\rken", "it holds a control character, which no request header can carry"},
        UnusableToken{"LineFeed", "to\nken", "it holds a control character, which no request header can carry"},
        UnusableToken{"OtherControl", "to\x01ken", "it holds a control character, which no request header can carry"},
        UnusableToken{"Delete", "to\x7fken", "it holds a control character, which no request header can carry"},
        UnusableToken{"Space", "to ken", kBeyondAscii},
        UnusableToken{"Umlaut", "t\u00f6k", kBeyondAscii},
        UnusableToken{"NoBreakSpace", "to\u00a0ken", kBeyondAscii},
        UnusableToken{"Empty", "", "it is empty"},
        UnusableToken{"Blank", " \n\t ", "it is empty"}),
    [](const auto& info) { return info.param.name; });

// A file whose new content is in place when what completes its replacement
// fails (the data folder cannot be flushed after the rename) is stored: the
// code was not spent for nothing, and the exchange goes on with a warning.
class EnrolmentCompletionFails : public Enrolment, public ::testing::WithParamInterface<std::vector<FileOf>> {
 protected:
  ~EnrolmentCompletionFails() override { platform::set_after_rename({}); }
};

TEST_P(EnrolmentCompletionFails, StoresTheTokenAndTheSettings) {
  std::vector<fs::path> failing;
  for (FileOf file : GetParam()) failing.push_back(file(dir.path()));
  platform::set_after_rename([failing](const fs::path& target) -> Result<void> {
    if (std::find(failing.begin(), failing.end(), target) == failing.end()) return {};
    return fail(Error("the folder cannot be flushed"));
  });
  server.add_enrolment_code("GOOD", "tok", {{"name", "HPLC"}});

  auto enrolled = enrol(dir.path(), server.base_url(), "GOOD", timeouts);
  ASSERT_TRUE(enrolled) << enrolled.error().chain();
  EXPECT_EQ(enrolled->name, "HPLC");
  EXPECT_EQ(token(), "tok");
  auto config = load_config(config_file());
  ASSERT_TRUE(config && config->instrument) << (config ? "no instrument" : config.error().chain());
  EXPECT_EQ(config->server, server.base_url());
  EXPECT_EQ(config->instrument->name, "HPLC");
  EXPECT_EQ(leftovers(), std::vector<std::string>{});
  const auto warnings = logs.starting("the enrolment is stored; ");
  ASSERT_EQ(warnings.size(), failing.size());
  for (std::size_t i = 0; i < failing.size(); ++i) {
    EXPECT_EQ(warnings[i].level, log::Level::Warn);
    EXPECT_EQ(warnings[i].message, "the enrolment is stored; write " + path_to_text(failing[i]) +
                                       ": the new content is in place, but the replacement did not complete: "
                                       "the folder cannot be flushed");
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, EnrolmentCompletionFails,
                         ::testing::Values(std::vector<FileOf>{&token_path}, std::vector<FileOf>{&config_path},
                                           std::vector<FileOf>{&token_path, &config_path}),
                         [](const auto& info) {
                           std::string name;
                           for (FileOf file : info.param) name += file == &token_path ? "Token" : "Settings";
                           return name;
                         });

// The token and the settings are written from room of their own: what other
// writers left in their temporary files' places does not matter.
TEST_F(Enrolment, LeftoversOfOtherWritersDoNotStopIt) {
  server.add_enrolment_code("GOOD", "tok", {{"name", "HPLC"}});
  for (const char* name : {"token.tmp-write", "config.tmp-write"}) testing::write_bytes(dir / name, "left");
  auto enrolled = enrol(dir.path(), server.base_url(), "GOOD", timeouts);
  ASSERT_TRUE(enrolled) << enrolled.error().chain();
  EXPECT_EQ(token(), "tok");
  auto config = load_config(config_file());
  ASSERT_TRUE(config && config->instrument) << (config ? "no instrument" : config.error().chain());
  EXPECT_EQ(config->instrument->name, "HPLC");
  for (const char* name : {"token.tmp-write", "config.tmp-write"}) EXPECT_FALSE(fs::is_directory(dir / name));
}

// Another program takes a file after the check and before the write: the
// replace fails (Windows: once the short wait for it has passed), the code
// is spent, and token.bin is as it was.
TEST_F(Enrolment, AFileTakenByAnotherProgramDuringTheExchange) {
  if (!platform::host_is_windows()) GTEST_SKIP() << "Linux renames over a file that another program holds open";
  ASSERT_TRUE(write_token(token_file(), "old-tok"));
  for (const fs::path& taken : {token_file(), config_file()}) {
    SCOPED_TRACE(path_to_text(taken));
    server.add_enrolment_code("GOOD", "tok");
    std::optional<platform::FileLock> held;
    while_answering([&] {
      auto lock = platform::FileLock::try_lock(taken);
      ASSERT_TRUE(lock && *lock);
      held = std::move(*lock);
    });
    auto enrolled = enrol(dir.path(), server.base_url(), "GOOD", timeouts);
    held.reset();
    ASSERT_FALSE(enrolled);
    EXPECT_TRUE(enrolled.error().chain().starts_with(std::string(kSpent) + "write " + path_to_text(taken) + ": "))
        << enrolled.error().chain();
    EXPECT_EQ(token(), "old-tok");
    EXPECT_EQ(testing::read_bytes(config_file()), kOldConfig);
    EXPECT_EQ(leftovers(), std::vector<std::string>{});
  }
}

// A code that is blank once trimmed could never be accepted: it is refused
// before anything is written or sent, whether given at once or saved for the
// service.
TEST_F(Enrolment, ABlankCodeIsRefusedBeforeAnythingIsSent) {
  for (const std::string code : {"", " ", "\t\r\n", "\u3000\u00a0 "}) {
    SCOPED_TRACE("code of " + std::to_string(code.size()) + " bytes");
    auto direct = enrol(dir / "fresh", server.base_url(), code, timeouts);
    ASSERT_FALSE(direct);
    EXPECT_EQ(direct.error().chain(), "the enrolment code is empty");
    EXPECT_FALSE(fs::exists(dir / "fresh"));

    save_pending(code);
    const std::string pending_before = testing::read_bytes(pending_file());
    auto pending = enrol_pending(dir.path(), timeouts);
    ASSERT_FALSE(pending);
    EXPECT_EQ(pending.error().chain(), "the enrolment code is empty");
    EXPECT_EQ(testing::read_bytes(pending_file()), pending_before);
  }
  EXPECT_EQ(server.request_count(), 0u);
  expect_nothing_written();
  EXPECT_EQ(leftovers(), std::vector<std::string>{});
}

// The room that an exchange killed while it waited for the server set aside
// is given back by the next exchange; the room of an exchange still under
// way, and files of other names, stay.
TEST_F(Enrolment, RemovesTheReservesThatKilledExchangesLeft) {
  server.add_enrolment_code("GOOD", "tok");
  const std::vector<std::string> abandoned = {".token.bin.reserve-0123456789abcdef",
                                              ".config.json.reserve-fedcba9876543210"};
  const std::vector<std::string> others = {".token.bin.reserve-0123", ".notes.txt.reserve-0123456789abcdef",
                                           "token.bin.reserve-0123456789abcdef", ".token.bin.reserve-0123456789abcdefg"};
  for (const std::string& name : abandoned) testing::write_bytes(dir / name, std::string(64 * 1024, '\0'));
  for (const std::string& name : others) testing::write_bytes(dir / name, "kept");
  auto under_way = reserve_space(token_file(), 4096);
  ASSERT_TRUE(under_way) << under_way.error().chain();

  auto enrolled = enrol(dir.path(), server.base_url(), "GOOD", timeouts);
  ASSERT_TRUE(enrolled) << enrolled.error().chain();
  for (const std::string& name : abandoned) EXPECT_FALSE(fs::exists(dir / name)) << name;
  for (const std::string& name : others) EXPECT_EQ(testing::read_bytes(dir / name), "kept") << name;
  ASSERT_TRUE(fs::is_regular_file(under_way->path()));
  ASSERT_TRUE(write_from_reserve(std::move(*under_way), dir / "scratch", "its room"));
  EXPECT_EQ(testing::read_bytes(dir / "scratch"), "its room");
  EXPECT_EQ(token(), "tok");
}

// --- a token that could not be kept: the code is not sent -----------------------
//
// The server spends a code when it answers; a token that cannot be stored
// then is lost with it. Both the command's exchange and the service's pending
// one therefore stop before sending, and the pending code is kept.

// Both exchanges fail with `message` (the start of it) and send nothing.
void expect_code_kept(const fs::path& data, const std::string& server, const std::string& message) {
  const std::string pending_before = testing::read_bytes(pending_enrolment_path(data));
  auto pending = enrol_pending(data);
  ASSERT_FALSE(pending);
  EXPECT_TRUE(pending.error().chain().starts_with(message)) << pending.error().chain();
  EXPECT_EQ(pending.error().find<ApiError>(), nullptr);
  EXPECT_EQ(testing::read_bytes(pending_enrolment_path(data)), pending_before);
  auto direct = enrol(data, server, "GOOD");
  ASSERT_FALSE(direct);
  EXPECT_TRUE(direct.error().chain().starts_with(message)) << direct.error().chain();
  EXPECT_FALSE(fs::is_regular_file(token_path(data)));
  EXPECT_EQ(leftovers_in(data), std::vector<std::string>{});
}

// The settings that the exchange will save are loaded and checked first: a
// file that cannot be read, parsed or validated is named, and no code is sent.
struct SettingsCase {
  std::string name;
  std::string content;        // of config.json; "" for a folder in its place
  std::string message_start;  // after the path of config.json
};

class SettingsRefusedBeforeSending : public Enrolment, public ::testing::WithParamInterface<SettingsCase> {};

TEST_P(SettingsRefusedBeforeSending, KeepsTheCode) {
  const SettingsCase& c = GetParam();
  server.add_enrolment_code("GOOD", "tok", {{"name", "HPLC"}});
  save_pending("GOOD");
  fs::remove(config_file());
  if (c.content.empty()) {
    fs::create_directories(config_file() / "x");
  } else {
    testing::write_bytes(config_file(), c.content);
  }
  const std::string shown = path_to_text(config_file());
  // A folder in its place is not of its kind: the data folder is refused.
  expect_code_kept(dir.path(), server.base_url(),
                   c.content.empty() ? "data folder " + path_to_text(dir.path()) + " holds config.json, which " +
                                           c.message_start
                                     : shown + c.message_start);
  EXPECT_EQ(enrol_requests(), 0u);

  // Fixed, the same code goes through, and the settings name the server.
  fs::remove_all(config_file());
  testing::write_bytes(config_file(), kOldConfig);
  auto done = enrol_pending(dir.path(), timeouts);
  ASSERT_TRUE(done) << done.error().chain();
  EXPECT_EQ(token(), "tok");
  auto config = load_config(config_file());
  ASSERT_TRUE(config) << config.error().chain();
  EXPECT_EQ(config->server, server.base_url());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SettingsRefusedBeforeSending,
    ::testing::Values(SettingsCase{"NotJson", "{ not json", " is not valid settings JSON: "},
                      SettingsCase{"Refused", R"({"poll_secs": 0})",
                                   ": settle, rescan, poll and heartbeat intervals must be at least 1 second"},
                      SettingsCase{"RelativeWatch", R"({"watches": [{"folder": "exports"}]})",
                                   ": watch folder \"exports\" must be an absolute path"},
                      SettingsCase{"AFolder", "", "is a folder, not a file"}),
    [](const auto& info) { return info.param.name; });

// A rename cannot replace a folder: refused before the code goes out.
TEST_F(Enrolment, ATokenBinThatIsAFolderSendsNoCode) {
  server.add_enrolment_code("GOOD", "tok");
  save_pending("GOOD");
  fs::create_directories(token_file() / "x");
  expect_code_kept(dir.path(), server.base_url(),
                   "data folder " + path_to_text(dir.path()) + " holds token.bin, which is a folder, not a file");
  EXPECT_EQ(enrol_requests(), 0u);

  fs::remove_all(token_file());
  auto done = enrol_pending(dir.path(), timeouts);
  ASSERT_TRUE(done) << done.error().chain();
  EXPECT_EQ(token(), "tok");
}

// What keeps a rename from replacing either file and shows beforehand: the
// marks that Linux keeps, the read-only attribute and another program's
// handle on Windows, whatever it shares.
struct Unreplaceable {
  std::string name;
  bool windows;               // a case of Windows, else of Linux
  FileOf file;                // the token's, the settings' or none for the data folder
  std::string why;            // after "cannot replace {path}: "
};

class ReplacementRefusedBeforeSending : public Enrolment, public ::testing::WithParamInterface<Unreplaceable> {};

TEST_P(ReplacementRefusedBeforeSending, KeepsTheCode) {
  const Unreplaceable& c = GetParam();
  if (c.windows != platform::host_is_windows()) GTEST_SKIP() << "a case of the other system";
  server.add_enrolment_code("GOOD", "tok");
  save_pending("GOOD");
  // An old token, so that both files are there to be replaced.
  ASSERT_TRUE(write_token(token_file(), "old-tok"));
  const fs::path target = c.file == nullptr ? token_file() : c.file(dir.path());
  const fs::path marked = c.file == nullptr ? dir.path() : target;
  {
    std::optional<testing::FileMark> mark;
    std::optional<platform::FileLock> held;
    std::optional<platform::InputFile> reader;
    const auto writable = fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write;
    if (c.name.ends_with("ReadOnly")) {
      fs::permissions(target, writable, fs::perm_options::remove);
    } else if (c.name.ends_with("HeldSharingDeletion")) {
      // Read, write and delete shared: a rename replaces it all the same.
      auto opened = platform::InputFile::open(target);
      ASSERT_TRUE(opened) << opened.error().chain();
      reader = std::move(*opened);
    } else if (c.name.ends_with("Held")) {
      auto lock = platform::FileLock::try_lock(target);
      ASSERT_TRUE(lock && *lock);
      held = std::move(*lock);
    } else {
      mark.emplace(marked, c.name.ends_with("Immutable") ? testing::FileMark::Kind::Immutable
                                                         : testing::FileMark::Kind::AppendOnly);
      if (mark->why_not()) GTEST_SKIP() << *mark->why_not();
    }
    const std::string pending_before = testing::read_bytes(pending_file());
    const std::string refusal = "cannot replace " + path_to_text(target) + ": " + c.why;
    for (bool pending : {true, false}) {
      SCOPED_TRACE(pending ? "the pending code" : "the command's code");
      const std::optional<Error> error = enrol_error(pending, "GOOD");
      ASSERT_TRUE(error);
      EXPECT_TRUE(error->chain().starts_with(refusal)) << error->chain();
    }
    EXPECT_EQ(testing::read_bytes(pending_file()), pending_before);
    EXPECT_EQ(enrol_requests(), 0u);
    if (c.name.ends_with("ReadOnly")) fs::permissions(target, fs::perms::owner_write, fs::perm_options::add);
  }
  EXPECT_EQ(token(), "old-tok");
  EXPECT_EQ(testing::read_bytes(config_file()), kOldConfig);
  EXPECT_EQ(leftovers(), std::vector<std::string>{});

  auto done = enrol_pending(dir.path(), timeouts);
  ASSERT_TRUE(done) << done.error().chain();
  EXPECT_EQ(token(), "tok");
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ReplacementRefusedBeforeSending,
    ::testing::Values(
        Unreplaceable{"TokenImmutable", false, &token_path, "it is marked immutable or append-only"},
        Unreplaceable{"SettingsImmutable", false, &config_path, "it is marked immutable or append-only"},
        Unreplaceable{"FolderAppendOnly", false, nullptr, "its folder is marked immutable or append-only"},
        Unreplaceable{"TokenReadOnly", true, &token_path, "it is read-only"},
        Unreplaceable{"SettingsReadOnly", true, &config_path, "it is read-only"},
        Unreplaceable{"TokenHeld", true, &token_path, "another program holds it open: "},
        Unreplaceable{"SettingsHeld", true, &config_path, "another program holds it open: "},
        Unreplaceable{"TokenHeldSharingDeletion", true, &token_path, "another program holds it open: "},
        Unreplaceable{"SettingsHeldSharingDeletion", true, &config_path, "another program holds it open: "}),
    [](const auto& info) { return info.param.name; });

// Held as an indexer, a virus scanner or a property reader holds a file
// (open for its attributes, its access rules, waiting, or nothing), from
// before the exchange or taken while the server answers: the check
// cannot see such a holder, and neither file's replace stops on it, so the
// command's code and the pending one each store what they bought.
struct MetadataHolder {
  std::string name;
  FileOf file;
  platform::MetadataAccess access;
};

void PrintTo(const MetadataHolder& c, std::ostream* os) { *os << c.name; }

class MetadataHolderSpendsNoCode : public Enrolment, public ::testing::WithParamInterface<MetadataHolder> {};

TEST_P(MetadataHolderSpendsNoCode, BothCodesStoreTheirToken) {
  const MetadataHolder& c = GetParam();
  ASSERT_TRUE(write_token(token_file(), "old-tok"));
  const fs::path held_file = c.file(dir.path());
  server.add_enrolment_code("GOOD", "tok", {{"name", "HPLC"}});
  server.add_enrolment_code("NEXT", "tok-2", {{"name", "HPLC 2"}});
  std::optional<platform::OsHandle> holder;
  auto hold = [&] {
    auto opened = platform::open_for_metadata(held_file, c.access);
    ASSERT_TRUE(opened) << opened.error().chain();
    holder = std::move(*opened);
  };

  hold();
  auto enrolled = enrol(dir.path(), server.base_url(), "GOOD", timeouts);
  ASSERT_TRUE(enrolled) << enrolled.error().chain();
  EXPECT_EQ(token(), "tok");
  holder.reset();

  // Taken after the check, before the answer.
  save_pending("NEXT");
  while_answering(hold);
  auto done = enrol_pending(dir.path(), timeouts);
  ASSERT_TRUE(done) << done.error().chain();
  EXPECT_TRUE(*done);
  EXPECT_EQ(token(), "tok-2");
  auto config = load_config(config_file());
  ASSERT_TRUE(config && config->instrument) << (config ? "no instrument" : config.error().chain());
  EXPECT_EQ(config->instrument->name, "HPLC 2");
  EXPECT_EQ(enrol_requests(), 2u);
  holder.reset();
  EXPECT_EQ(leftovers(), std::vector<std::string>{});
}

std::vector<MetadataHolder> metadata_holders() {
  std::vector<MetadataHolder> out;
  for (const platform::MetadataAccess& access : platform::kMetadataAccesses) {
    out.push_back({std::string("Token") + access.name, &token_path, access});
    out.push_back({std::string("Settings") + access.name, &config_path, access});
  }
  return out;
}

INSTANTIATE_TEST_SUITE_P(Cases, MetadataHolderSpendsNoCode, ::testing::ValuesIn(metadata_holders()),
                         [](const auto& info) { return info.param.name; });

TEST_F(Enrolment, AKeyThatCannotBeMadeSendsNoCode) {
  auto saved = platform::protect_key_file();
  if (!saved) GTEST_SKIP() << "the operating system keeps the keys; DPAPI cannot be made to fail from a test";
  server.add_enrolment_code("GOOD", "tok");
  save_pending("GOOD");
  testing::write_bytes(dir / "not-a-folder", "");
  const fs::path key = dir / "not-a-folder" / "protect.key";
  platform::set_protect_key_file(key);
  expect_code_kept(dir.path(), server.base_url(),
                   "could not encrypt the token with the key file " + path_to_text(key) + ": ");
  platform::set_protect_key_file(*saved);
  EXPECT_EQ(enrol_requests(), 0u);
  EXPECT_EQ(testing::read_bytes(config_file()), kOldConfig);

  // With a key that can be made, the same code goes through.
  auto done = enrol_pending(dir.path(), timeouts);
  ASSERT_TRUE(done) << done.error().chain();
  EXPECT_EQ(token(), "tok");
}

constexpr const char* kUnwritableData = "VI_ENROL_UNWRITABLE_DATA";
constexpr const char* kUnwritableServer = "VI_ENROL_UNWRITABLE_SERVER";

std::string unwritable_message(const fs::path& data) {
  return "cannot write in the data folder " + path_to_text(data) + ": ";
}

// As an account that may not write the data folder; root writes every folder.
VI_HELPER_PROCESS(EnrolmentAsAnotherAccount) {
  const auto data = platform::env_text(kUnwritableData);
  const auto server = platform::env_text(kUnwritableServer);
  ASSERT_TRUE(data && server) << "run by the enrolment tests only";
  ASSERT_TRUE(platform::become_user("nobody"));
  testing::TempDir key_dir("vi-enrol-key");  // a key file of nobody's own
  platform::set_protect_key_file(key_dir / "protect.key");
  expect_code_kept(path_from_text(*data), *server, unwritable_message(path_from_text(*data)));
}

TEST_F(Enrolment, ADataFolderThatCannotBeWrittenSendsNoCode) {
  if (platform::host_is_windows()) GTEST_SKIP() << "folder permissions cannot be set from a test here";
  server.add_enrolment_code("GOOD", "tok");
  save_pending("GOOD");
  fs::create_directories(logs_path(dir.path()));
  const auto read_only = fs::perms::owner_read | fs::perms::owner_exec | fs::perms::group_read |
                         fs::perms::group_exec | fs::perms::others_read | fs::perms::others_exec;
  fs::permissions(dir.path(), read_only);
  fs::permissions(logs_path(dir.path()), read_only);
  // Root's files, which the program makes for root alone: the second
  // process's account may read them as it may read the folder.
  fs::permissions(pending_file(), fs::perms::others_read, std::filesystem::perm_options::add);
  if (!platform::running_as_superuser()) {
    expect_code_kept(dir.path(), server.base_url(), unwritable_message(dir.path()));
  } else {
    auto child = testing::run_helper_process("EnrolmentAsAnotherAccount", {{kUnwritableData, path_to_text(dir.path())},
                                                                           {kUnwritableServer, server.base_url()}});
    ASSERT_TRUE(child);
    EXPECT_EQ(child->exit_code, 0) << child->out << child->err;
  }
  fs::permissions(dir.path(), fs::perms::owner_all);
  fs::permissions(logs_path(dir.path()), fs::perms::owner_all);
  EXPECT_EQ(enrol_requests(), 0u);
  EXPECT_TRUE(fs::exists(pending_file()));
}

// --- the pending code ---------------------------------------------------------

TEST_F(Enrolment, NoPendingFileSendsNothing) {
  auto done = enrol_pending(dir.path(), timeouts);
  ASSERT_TRUE(done) << done.error().chain();
  EXPECT_FALSE(*done);
  auto missing_folder = enrol_pending(dir / "absent", timeouts);
  ASSERT_TRUE(missing_folder) << missing_folder.error().chain();
  EXPECT_FALSE(*missing_folder);
  EXPECT_EQ(server.request_count(), 0u);
}

TEST_F(Enrolment, PendingCodeExchangedRemovesTheFile) {
  server.add_enrolment_code("PEND-1", "tok-p", {{"name", "Balance"}});
  save_pending("PEND-1");

  auto done = enrol_pending(dir.path(), timeouts);
  ASSERT_TRUE(done) << done.error().chain();
  EXPECT_TRUE(*done);
  EXPECT_FALSE(fs::exists(pending_file()));
  EXPECT_EQ(token(), "tok-p");
  auto events = logs.starting("enrolled with the pending code");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].level, log::Level::Info);
  EXPECT_EQ(events[0].field("name"), "Balance");
}

TEST_F(Enrolment, PendingCodeWithoutSettingsLogsNoName) {
  server.script("POST", kEnroll, ScriptedAnswer::json(200, R"({"token":"t"})"));
  save_pending("P");
  auto done = enrol_pending(dir.path(), timeouts);
  ASSERT_TRUE(done && *done);
  auto events = logs.starting("enrolled with the pending code");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].field("name"), "-");
}

TEST_F(Enrolment, RefusedPendingCodeRemovesTheFile) {
  save_pending("UNKNOWN");
  auto done = enrol_pending(dir.path(), timeouts);
  ASSERT_FALSE(done);
  const ApiError* api = done.error().find<ApiError>();
  ASSERT_NE(api, nullptr);
  EXPECT_TRUE(api->is(ApiError::Kind::BadCode));
  EXPECT_FALSE(fs::exists(pending_file()));
  EXPECT_TRUE(logs.events().empty());
}

// Every other failure keeps the file, so the next call tries the same code.
struct KeptCase {
  std::string name;
  std::optional<ScriptedAnswer> answer;
  std::string file;  // the pending file's content; "" for a valid one
  std::string message_start;
};

class PendingFileKept : public Enrolment, public ::testing::WithParamInterface<KeptCase> {};

TEST_P(PendingFileKept, AfterTheFailure) {
  const KeptCase& c = GetParam();
  if (c.answer) server.script("POST", kEnroll, *c.answer);
  if (c.file.empty()) {
    server.add_enrolment_code("GOOD", "tok");
    save_pending("GOOD");
  } else {
    testing::write_bytes(pending_file(), c.file);
  }
  const std::string before = testing::read_bytes(pending_file());

  auto done = enrol_pending(dir.path(), timeouts);
  ASSERT_FALSE(done);
  std::string message_start = c.message_start;
  if (message_start.starts_with("{file}")) message_start.replace(0, 6, path_to_text(pending_file()));
  EXPECT_TRUE(done.error().chain().starts_with(message_start)) << done.error().chain();
  EXPECT_EQ(testing::read_bytes(pending_file()), before);
  EXPECT_TRUE(logs.events().empty());

  // A later call with a server that accepts it completes the enrolment.
  if (c.file.empty()) {
    server.clear_script();
    auto again = enrol_pending(dir.path(), timeouts);
    ASSERT_TRUE(again) << again.error().chain();
    EXPECT_TRUE(*again);
    EXPECT_FALSE(fs::exists(pending_file()));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Failures, PendingFileKept,
    ::testing::Values(
        KeptCase{"Unauthorized", ScriptedAnswer::error(401, "INVALID_TOKEN", "no"), "",
                 "the instrument token was rejected (revoked or unknown): enrol: no"},
        KeptCase{"Unavailable", ScriptedAnswer::error(503, "UNAVAILABLE", "down"), "", "enrol: down"},
        KeptCase{"CutAnswer", [] { auto a = ScriptedAnswer::json(200, R"({"token":"tok","instrument":{}})"); a.cut_after = 5; return a; }(), "",
                 "enrol: "},
        KeptCase{"NoAnswer", std::nullopt, R"({"code":"GOOD","server":"http://127.0.0.1:1"})",
                 "enrol: could not connect: "},
        // The message alone is logged: it names the file to mend.
        KeptCase{"NoServer", std::nullopt, R"({"code":"GOOD"})",
                 "{file} is not a valid pending enrolment: missing field `server` at line 1 column 15"},
        KeptCase{"NotJson", std::nullopt, "{\"code\":",
                 "{file} is not a valid pending enrolment: EOF while parsing a value at line 1 column 8"}),
    [](const auto& info) { return info.param.name; });

TEST_F(Enrolment, UnreadablePendingFileIsAnError) {
  fs::create_directories(pending_file() / "x");
  auto done = enrol_pending(dir.path(), timeouts);
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().message(), "read " + path_to_text(pending_file()));
  EXPECT_TRUE(platform::is_not_regular_file(done.error())) << done.error().chain();
  EXPECT_TRUE(fs::exists(pending_file()));
  EXPECT_EQ(server.request_count(), 0u);
}

}  // namespace
}  // namespace vi
