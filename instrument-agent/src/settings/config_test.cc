/*
 * Tests the settings file end to end. A save writes exactly kSampleText, and loading that file and
 * saving again gives the same bytes. A missing file yields the defaults. Unknown and missing keys
 * are tolerated, while malformed values fail with the parser's message and leave the file
 * untouched. validate_config applies its rules in a fixed order, and folder comparison follows the
 * Windows or the Linux rule. ConfigFile gives each file test a fresh temporary folder; the other
 * tests work on configs in memory only.
 */
#include "settings/config.h"

#include <gtest/gtest.h>

#include <fstream>
#include <random>
#include <sstream>

#include "base/text.h"
#include "platform/env.h"
#include "platform/fs.h"
#include "testing/temp_dir.h"

namespace vi {
namespace {

// config.json does not exist until put or save_config writes it, which the missing-file test
// relies on.
class ConfigFile : public ::testing::Test {
 protected:
  // Raw bytes in and out, so tests can compare files byte for byte and plant malformed encodings.
  void put(const std::string& bytes) { testing::write_bytes(path_, bytes); }
  std::string get() { return testing::read_bytes(path_); }

  testing::TempDir dir_{"vi-config"};
  // This is initialised after dir_ because it is declared after it; reordering the members would
  // read dir_ before it exists.
  std::filesystem::path path_ = dir_ / "config.json";
};

// Sets each kind of field away from its default. It includes an optional that is present and one
// that is absent, a non-default mode, include patterns, a negative integer in the instrument, and
// a second watch left almost at its defaults.
AgentConfig sample() {
  AgentConfig c;
  c.server = "https://lab.example.org";
  WatchConfig a;
  // The backslash and the quote check JSON escaping on the way out and back in.
  a.folder = path_from_text("//lab/Data\\Run \"1\"");  // absolute on both platforms
  a.remote_prefix = "results/2024";
  a.recursive = false;
  a.mode = WatchMode::Poll;
  a.include = {"*.raw", "*.csv"};
  a.settle_secs = 5;
  WatchConfig b;
  b.folder = path_from_text("//lab/\xC3\xA9quipe");
  c.watches = {a, b};
  c.heartbeat_secs = 120;
  InstrumentConfig i;
  i.name = "HPLC 2";
  // A negative value, to show the signed instrument field survives the round trip.
  i.lock_days = -3;
  c.instrument = i;
  return c;
}

// Must equal the saved file exactly: two-space indentation, field order, null for each absent
// optional, camelCase instrument keys, and no line break after the final brace.
constexpr const char* kSampleText = R"({
  "server": "https://lab.example.org",
  "watches": [
    {
      "folder": "//lab/Data\\Run \"1\"",
      "remote_prefix": "results/2024",
      "recursive": false,
      "mode": "poll",
      "include": [
        "*.raw",
        "*.csv"
      ],
      "exclude": [],
      "settle_secs": 5
    },
    {
      "folder": "//lab/équipe",
      "remote_prefix": null,
      "recursive": true,
      "mode": "auto",
      "include": [],
      "exclude": [],
      "settle_secs": null
    }
  ],
  "settle_secs": 30,
  "rescan_secs": 60,
  "poll_secs": 15,
  "heartbeat_secs": 120,
  "max_single_put": 67108864,
  "instrument": {
    "id": null,
    "name": "HPLC 2",
    "target": null,
    "destination": null,
    "paused": null,
    "lockOnUpload": null,
    "lockDays": -3,
    "limits": null,
    "heartbeatSeconds": null,
    "tokenExpiresAt": null,
    "tokenExpiringSoon": null
  }
})";

TEST_F(ConfigFile, SaveWritesTheRecordAndReadsBackToTheSameBytes) {
  // The second save, from the loaded record, proves that load then save is stable and not just
  // that save works once.
  ASSERT_TRUE(save_config(path_, sample()));
  EXPECT_EQ(get(), kSampleText);
  auto loaded = load_config(path_);
  ASSERT_TRUE(loaded) << loaded.error().chain();
  EXPECT_EQ(loaded->watches[0].folder, sample().watches[0].folder);
  EXPECT_EQ(loaded->watches[0].mode, WatchMode::Poll);
  // A null in the file reads back as an empty optional, not as zero.
  EXPECT_EQ(loaded->watches[1].settle_secs, std::nullopt);
  ASSERT_TRUE(save_config(path_, *loaded));
  EXPECT_EQ(get(), kSampleText);
}

TEST_F(ConfigFile, MissingFileGivesDefaultsAndCreatesNothing) {
  // Covers both a missing file and a missing chain of parent folders.
  for (const auto& path : {path_, dir_ / "no" / "such" / "config.json"}) {
    auto c = load_config(path);
    ASSERT_TRUE(c) << c.error().chain();
    EXPECT_EQ(c->server, kDefaultServer);
    EXPECT_TRUE(c->watches.empty());
    EXPECT_EQ(c->settle_secs, 30u);
    EXPECT_EQ(c->rescan_secs, 60u);
    EXPECT_EQ(c->poll_secs, 15u);
    EXPECT_EQ(c->heartbeat_secs, 60u);
    EXPECT_EQ(c->max_single_put, 67108864u);
    EXPECT_FALSE(c->instrument.has_value());
    // Loading never creates the file or its folders.
    EXPECT_FALSE(std::filesystem::exists(path));
  }
  // The defaults must pass validation, or a fresh install could not save.
  EXPECT_TRUE(validate_config(AgentConfig{}));
}

TEST_F(ConfigFile, LenientAboutMissingAndUnknownKeys) {
  // "extra" appears twice and is still accepted: duplicates are refused only for known fields, as
  // the malformed cases show for server.
  put(R"({"extra":{"a":[1,{"b":null}]},"watches":[{"folder":"//lab/d","zzz":1}],"server":"https://x","extra":2})");
  auto c = load_config(path_);
  ASSERT_TRUE(c) << c.error().chain();
  ASSERT_EQ(c->watches.size(), 1u);
  const WatchConfig& w = c->watches[0];
  EXPECT_EQ(path_to_text(w.folder), "//lab/d");
  EXPECT_FALSE(w.remote_prefix.has_value());
  EXPECT_TRUE(w.recursive);
  EXPECT_EQ(w.mode, WatchMode::Auto);
  EXPECT_TRUE(w.include.empty() && w.exclude.empty());
  EXPECT_FALSE(w.settle_secs.has_value());
  ASSERT_TRUE(save_config(path_, *c));
  std::string saved = get();
  // Unknown keys are not kept, so a save removes them from the file.
  EXPECT_EQ(saved.find("extra"), std::string::npos);
  EXPECT_EQ(saved.find("zzz"), std::string::npos);
  EXPECT_EQ(saved, *config_text(*c));
  EXPECT_NE(saved.back(), '\n');

  // The positional form. The top-level elements fill server, watches, settle_secs, rescan_secs and
  // poll_secs in record order, a watch is an array too, and a mode can be given as an object keyed
  // by its name.
  put(R"(["https://x",[["//lab/e",null,false,{"events":null}]],1,2,3])");
  auto arrays = load_config(path_);
  ASSERT_TRUE(arrays) << arrays.error().chain();
  EXPECT_EQ(arrays->watches[0].mode, WatchMode::Events);
  EXPECT_FALSE(arrays->watches[0].recursive);
  // The numbers 1, 2 and 3 go to settle, rescan and poll, so poll_secs is 3. heartbeat_secs has no
  // element and keeps its default of 60.
  EXPECT_EQ(arrays->poll_secs, 3u);
  EXPECT_EQ(arrays->heartbeat_secs, 60u);
}

TEST_F(ConfigFile, MalformedFilesNameTheFaultAndStayUntouched) {
  // Each case pairs file bytes with the parser message expected after the fixed prefix. A leading
  // byte order mark is refused, not skipped. null is refused for the mode and server fields, which
  // have no optional form. The nine-element array overruns the eight fields and fails at its last
  // element.
  struct Case {
    std::string bytes;
    std::string error;
  } cases[] = {
      {"{\n  \"server\": \"https://a\",\n  \"server\": \"https://b\"\n}", "duplicate field `server` at line 3 column 10"},
      {"{\n  \"watches\": [\n    {\"folder\": \"/d\", \"mode\": \"Poll\"}\n  ]\n}",
       "unknown variant `Poll`, expected one of `auto`, `events`, `poll` at line 3 column 35"},
      {"{\n  \"watches\": [\n    {\"folder\": \"/d\", \"mode\": null}\n  ]\n}", "expected value at line 3 column 30"},
      {"\xEF\xBB\xBF{}", "expected value at line 1 column 1"},
      {"{}\nx", "trailing characters at line 2 column 1"},
      {R"({"settle_secs": "30"})", "invalid type: string \"30\", expected u64 at line 1 column 20"},
      {R"({"poll_secs": -1})", "invalid value: integer `-1`, expected u64 at line 1 column 16"},
      {R"({"max_single_put": 1.5})", "invalid type: floating point `1.5`, expected u64 at line 1 column 22"},
      {R"({"server": null})", "invalid type: null, expected a string at line 1 column 15"},
      {R"({"watches": null})", "invalid type: null, expected a sequence at line 1 column 16"},
      {R"({"watches": [1]})", "invalid type: integer `1`, expected struct WatchConfig at line 1 column 14"},
      {R"({"watches": [{"folder": 1}]})", "invalid type: integer `1`, expected path string at line 1 column 25"},
      {R"({"watches": [{"recursive": "yes"}]})",
       "invalid type: string \"yes\", expected a boolean at line 1 column 32"},
      {R"({"watches": [{"include": ["a", 2]}]})", "invalid type: integer `2`, expected a string at line 1 column 32"},
      {R"({"watches": [{"settle_secs": null, "settle_secs": 1}]})",
       "duplicate field `settle_secs` at line 1 column 48"},
      {R"({"instrument": {"lockDays": "x"}})", "invalid type: string \"x\", expected i64 at line 1 column 31"},
      {"\"x\"", "invalid type: string \"x\", expected struct AgentConfig at line 1 column 3"},
      {"", "EOF while parsing a value at line 1 column 0"},
      {"[\"https://x\",[],1,2,3,4,5,null,9]", "trailing characters at line 1 column 32"},
  };
  for (const auto& c : cases) {
    put(c.bytes);
    auto loaded = load_config(path_);
    ASSERT_FALSE(loaded) << c.bytes;
    // Every parse failure shares one prefix with the path, then the parser's own line and column.
    EXPECT_EQ(loaded.error().chain(), path_to_text(path_) + " is not valid settings JSON: " + c.error) << c.bytes;
    // A failed load leaves the file byte for byte as it was.
    EXPECT_EQ(get(), c.bytes);
  }
}

TEST_F(ConfigFile, LoadAndSaveRefuseInvalidSettings) {
  // Loaded, the refusal names the file that holds the value.
  put(R"({"settle_secs": 0})");
  auto loaded = load_config(path_);
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error().chain(),
            path_to_text(path_) + ": settle, rescan, poll and heartbeat intervals must be at least 1 second");
  // The error has no context layers, so a caller that shows only message() still sees the path.
  EXPECT_EQ(loaded.error().message(), loaded.error().chain()) << "one message, whole where only it is shown";

  // A watch with no folder or a relative one would be resolved against the
  // folder the agent happens to run in.
  for (const char* watches : {R"([{}])", R"([{"folder": ""}])", R"([{"folder": "exports"}])",
                              R"([{"folder": "//lab/ok"}, {"folder": "./exports"}])"}) {
    // Each list of watches is wrapped in a minimal settings object. The empty folder and the valid
    // first watch followed by a relative one are refused the same way as a bare relative name.
    put(std::string(R"({"watches": )") + watches + "}");
    auto refused = load_config(path_);
    ASSERT_FALSE(refused) << watches;
    EXPECT_TRUE(refused.error().chain().starts_with(path_to_text(path_) + ": watch folder \""))
        << refused.error().chain();
    EXPECT_TRUE(refused.error().chain().ends_with("\" must be an absolute path")) << refused.error().chain();
  }

  // A valid save first, so the refused save can be shown to leave that content in place.
  ASSERT_TRUE(save_config(path_, sample()));
  AgentConfig bad = sample();
  bad.server = "http://example.org";
  auto saved = save_config(path_, bad);
  ASSERT_FALSE(saved);
  // Save refusals carry no path prefix, unlike refusals on load.
  EXPECT_EQ(saved.error().chain(), "server must be an https:// address (got \"http://example.org\")");
  EXPECT_EQ(get(), kSampleText);
}

TEST_F(ConfigFile, FolderThatIsNotUnicodeCannotBeSaved) {
  using Native = std::filesystem::path::value_type;
  // A byte that is invalid in UTF-8 for narrow paths, and a lone UTF-16 surrogate for wide ones,
  // so the folder cannot be converted on either platform.
  const Native stray = sizeof(Native) == 1 ? Native(0xFF) : Native(0xD800);
  AgentConfig c = sample();
  c.watches[1].folder = std::filesystem::path(
      std::basic_string<Native>{Native('/'), Native('/'), Native('l'), Native('a'), Native('b'), Native('/'), stray});
  auto saved = save_config(path_, c);
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().chain(), "path contains invalid UTF-8 characters");
  // Validation passes, and then config_text fails before any write, so no file appears.
  EXPECT_FALSE(std::filesystem::exists(path_));
  EXPECT_FALSE(watches_value(c.watches).has_value());
}

TEST_F(ConfigFile, ReadAndWriteFailuresNameThePath) {
  // A folder where the file should be is a read error, not a missing file, so no defaults are
  // returned.
  std::filesystem::create_directories(dir_ / "folder.json");
  auto loaded = load_config(dir_ / "folder.json");
  ASSERT_FALSE(loaded);
  EXPECT_TRUE(loaded.error().chain().starts_with("read " + path_to_text(dir_ / "folder.json") + ": "))
      << loaded.error().chain();
  EXPECT_TRUE(platform::is_not_regular_file(loaded.error())) << loaded.error().chain();

  // The parent folder does not exist, and the failure shows that the save does not create it.
  auto saved = save_config(dir_ / "missing" / "config.json", sample());
  ASSERT_FALSE(saved);
  EXPECT_TRUE(saved.error().chain().starts_with("write " + path_to_text(dir_ / "missing" / "config.json") + ": "))
      << saved.error().chain();
}

TEST(ValidateConfig, RulesInOrder) {
  struct Case {
    const char* server;
    const char* error;  // nullptr: valid
  } servers[] = {
      {"https://app.example.com", nullptr},
      {"https://", nullptr},
      {"http://127.0.0.1", nullptr},
      {"http://localhost", nullptr},
      {"http://localhost:8080/", nullptr},
      {"http://127.0.0.1:3000/api?x=1#y", nullptr},
      {"http://localhost/", nullptr},
      {"http://localhost?x", nullptr},
      {"http://localhost#top", nullptr},
      {"http://localhost.", "server must be an https:// address (got \"http://localhost.\")"},
      {"http://LOCALHOST", "server must be an https:// address (got \"http://LOCALHOST\")"},
      {"http://127.0.0.1@evil", "server must be an https:// address (got \"http://127.0.0.1@evil\")"},
      {"http://localhost:80@evil", "server must be an https:// address (got \"http://localhost:80@evil\")"},
      {"http://[::1]:8080", "server must be an https:// address (got \"http://[::1]:8080\")"},
      {"http://localhost:80:90", "server must be an https:// address (got \"http://localhost:80:90\")"},
      {"http://localhost.example.com", "server must be an https:// address (got \"http://localhost.example.com\")"},
      {"http://127.0.0.10", "server must be an https:// address (got \"http://127.0.0.10\")"},
      {"http://127.0.0.1.nip.io:80", "server must be an https:// address (got \"http://127.0.0.1.nip.io:80\")"},
      {"http://user@localhost", "server must be an https:// address (got \"http://user@localhost\")"},
      {"http://u:p@127.0.0.1:80/", "server must be an https:// address (got \"http://u:p@127.0.0.1:80/\")"},
      {"http://localhost:", "server must be an https:// address (got \"http://localhost:\")"},
      {"http://localhost:http", "server must be an https:// address (got \"http://localhost:http\")"},
      {"http://localhost:65536", "server must be an https:// address (got \"http://localhost:65536\")"},
      {"HTTPS://app.example.com", "server must be an https:// address (got \"HTTPS://app.example.com\")"},
      {"Http://localhost", "server must be an https:// address (got \"Http://localhost\")"},
      {" https://app.example.com", "server must be an https:// address (got \" https://app.example.com\")"},
      {"\thttps://x\n", "server must be an https:// address (got \"\\thttps://x\\n\")"},
      {"", "server must be an https:// address (got \"\")"},
  };
  for (const auto& c : servers) {
    AgentConfig config;
    config.server = c.server;
    // With this set, any accepted server shows up as the interval message and never as success.
    // Each case therefore shows which rule fired.
    config.settle_secs = 0;  // rule 1 is checked first
    auto r = validate_config(config);
    if (c.error == nullptr) {
      ASSERT_FALSE(r) << c.server;
      EXPECT_EQ(r.error().message(), "settle, rescan, poll and heartbeat intervals must be at least 1 second");
    } else {
      ASSERT_FALSE(r) << c.server;
      EXPECT_EQ(r.error().message(), c.error);
    }
  }

  // Each interval is set to zero on its own, to show that every one of the four is checked.
  for (auto field : {&AgentConfig::settle_secs, &AgentConfig::rescan_secs, &AgentConfig::poll_secs,
                     &AgentConfig::heartbeat_secs}) {
    AgentConfig config;
    config.*field = 0;
    auto r = validate_config(config);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "settle, rescan, poll and heartbeat intervals must be at least 1 second");
  }

  // A remote prefix is not judged here: one that breaks the rule of the
  // remote names costs its watch alone (the scan pass leaves it out), and the
  // settings that hold it still load and save.
  for (const char* prefix : {"..", "a//b", "C:\\x", " ", "x\\ .\\y"}) {
    AgentConfig config;
    config.watches.resize(1);
    config.watches[0].folder = "//lab/share";
    config.watches[0].remote_prefix = prefix;
    auto r = validate_config(config);
    EXPECT_TRUE(r) << prefix << ": " << r.error().message();
  }

  // Last, the folders, absolute by the rule of the platform the agent runs on.
  struct Folder {
    const char* folder;
    bool on_linux;
    bool on_windows;
  } folders[] = {
      {"", false, false},
      {"exports", false, false},
      {"./exports", false, false},
      {"../exports", false, false},
      {"C:exports", false, false},
      {"/data/exports", true, false},  // Windows: the current drive's
      {"\\exports", false, false},
      {"C:\\data", false, true},
      {"c:/data", false, true},
      {"\\\\server\\share\\exports", false, true},
      {"\\\\?\\C:\\data", false, true},
      {"//server/share/exports", true, true},
  };
  for (const auto& f : folders) {
    AgentConfig config;
    config.watches.resize(2);
    // A valid first watch shows that a bad second one is still found.
    config.watches[0].folder = "//lab/share";
    config.watches[1].folder = path_from_text(f.folder);
    auto r = validate_config(config);
    const bool valid = platform::host_is_windows() ? f.on_windows : f.on_linux;
    EXPECT_EQ(r.has_value(), valid) << f.folder;
    // The message is checked only when the refusal was expected, so a wrong acceptance is reported
    // once, by the check above.
    if (!valid && !r) {
      EXPECT_EQ(r.error().message(), "watch folder " + quoted_form(f.folder) + " must be an absolute path");
    }
  }
}

// A "." segment is not resolved, a trailing space counts, and a doubled separator inside the path
// is not collapsed. Only separator kind, trailing separators and letter case are ignored.
TEST(SameFolder, WindowsRuleIgnoresSeparatorKindTrailingSeparatorsAndCase) {
  struct Case {
    const char* a;
    const char* b;
    bool same;
  } cases[] = {
      {"C:\\Data\\", "c:/data", true},
      {"\\\\Server\\Share", "//server/share//", true},
      {"C:\\Data", "C:\\Data\\.", false},
      {"C:\\Data", "C:\\Data2", false},
      {"C:\\Data", "C:\\Data ", false},
      {"/\xCE\x9F\xCE\x94\xCE\x9F\xCE\xA3", "/\xCE\xBF\xCE\xB4\xCE\xBF\xCF\x82", true},   // ΟΔΟΣ and οδος (final)
      {"/\xCE\x9F\xCE\x94\xCE\x9F\xCE\xA3", "/\xCE\xBF\xCE\xB4\xCE\xBF\xCF\x83", false},  // ... and οδοσ
      {"/\xCE\xA3\xCE\x91/x", "/\xCF\x83\xCE\xb1/X", true},                                 // ΣΑ: not final
      {"D:\\\xC3\x84RGER", "d:/\xC3\xA4rger/", true},
      {"/", "", true},
      {"C:\\a\\\\b", "c:/a/b", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(same_folder(path_from_text(c.a), path_from_text(c.b), platform::PathStyle::Windows), c.same)
        << c.a << " vs " << c.b;
  }
  // Backslashes become "/", the trailing one is removed, and the letters are lower-cased.
  EXPECT_EQ(normalise_folder(path_from_text("\\\\Server\\Share\\"), platform::PathStyle::Windows), "//server/share");
}

// Here "\" is an ordinary character, so a trailing backslash is kept and it never matches "/".
TEST(SameFolder, PosixRuleComparesEveryCharacterButTrailingSlashes) {
  struct Case {
    const char* a;
    const char* b;
    bool same;
  } cases[] = {
      {"/data/A", "/data/A/", true},
      {"/data/A", "/data/A//", true},
      {"/data/A", "/data/a", false},
      {"/data/\xC3\x84", "/data/\xC3\xA4", false},
      {"/data\\a", "/data/a", false},  // "\" is an ordinary character here
      {"/data\\a\\", "/data\\a", false},
      {"/data/a", "/data/./a", false},
      {"/", "", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(same_folder(path_from_text(c.a), path_from_text(c.b), platform::PathStyle::Posix), c.same)
        << c.a << " vs " << c.b;
  }
  // Only the trailing "/" characters go; the backslash and the capitals remain.
  EXPECT_EQ(normalise_folder(path_from_text("/Data\\X//"), platform::PathStyle::Posix), "/Data\\X");
}

TEST(SameFolder, TheHostRuleIsThePlatformsOwn) {
  EXPECT_EQ(platform::native_path_style(),
            platform::host_is_windows() ? platform::PathStyle::Windows : platform::PathStyle::Posix);
  // Paths that differ only in case count as one folder on Windows only.
  EXPECT_EQ(same_folder(path_from_text("/data/A"), path_from_text("/data/a")), platform::host_is_windows());
}

TEST(AddOrReplaceWatch, ReplacesTheFirstSameFolderInPlaceKeepingItsTextOrAppends) {
  AgentConfig c;
  // Indexes 1 and 3 name one Windows folder in two spellings, while "/a" and "/b" match nothing.
  for (const char* f : {"/a", "C:\\Data", "/b", "c:/data"}) {
    WatchConfig w;
    w.folder = path_from_text(f);
    c.watches.push_back(w);
  }
  WatchConfig extra;
  // On Windows this spelling matches index 1 by the case and separator rule; on Linux only index
  // 1's exact text matches. Either way, index 1 is the first match.
  extra.folder = path_from_text(platform::host_is_windows() ? "c:/DATA/" : "C:\\Data");
  extra.mode = WatchMode::Events;
  extra.include = {"*.csv"};
  add_or_replace_watch(c, extra);
  ASSERT_EQ(c.watches.size(), 4u);
  EXPECT_EQ(path_to_text(c.watches[1].folder), "C:\\Data");  // as stored, not as given
  EXPECT_EQ(c.watches[1].mode, WatchMode::Events);
  EXPECT_EQ(c.watches[1].include, std::vector<std::string>{"*.csv"});
  // Index 3 also matches on Windows but is left alone, because only the first match is replaced.
  EXPECT_EQ(c.watches[3].mode, WatchMode::Auto);  // only the first is replaced
  EXPECT_EQ(path_to_text(c.watches[2].folder), "/b");

  WatchConfig other;
  other.folder = path_from_text("/c");
  // No folder matches "/c", so the watch is appended at the end.
  add_or_replace_watch(c, other);
  ASSERT_EQ(c.watches.size(), 5u);
  EXPECT_EQ(path_to_text(c.watches[4].folder), "/c");
}

TEST(AddOrReplaceWatch, FoldersThatDifferOnlyInCaseAreTwoWatchesOnLinux) {
  // On Windows these two folders would match and the second would replace the first, so the
  // expectations below would not hold.
  if (platform::host_is_windows()) GTEST_SKIP() << "folders differing in case are one folder on Windows";
  AgentConfig c;
  WatchConfig upper;
  upper.folder = "/data/A";
  upper.include = {"*.raw"};
  c.watches.push_back(upper);
  WatchConfig lower;
  lower.folder = "/data/a";
  add_or_replace_watch(c, lower);
  ASSERT_EQ(c.watches.size(), 2u);
  EXPECT_EQ(c.watches[0].folder, "/data/A");
  EXPECT_EQ(c.watches[0].include, std::vector<std::string>{"*.raw"});
  EXPECT_EQ(c.watches[1].folder, "/data/a");
}

TEST(WatchesValue, KeysInByteOrder) {
  auto v = watches_value(sample().watches);
  ASSERT_TRUE(v);
  // Keys are sorted by bytes: exclude, folder, include, mode, recursive, remote_prefix,
  // settle_secs.
  EXPECT_EQ(json::dump_compact(*v),
            R"([{"exclude":[],"folder":"//lab/Data\\Run \"1\"","include":["*.raw","*.csv"],"mode":"poll",)"
            R"("recursive":false,"remote_prefix":"results/2024","settle_secs":5},)"
            R"({"exclude":[],"folder":"//lab/équipe","include":[],"mode":"auto","recursive":true,)"
            R"("remote_prefix":null,"settle_secs":null}])");
  // An empty list of watches gives an empty array, not null.
  EXPECT_EQ(json::dump_compact(*watches_value({})), "[]");
}

}  // namespace
}  // namespace vi
