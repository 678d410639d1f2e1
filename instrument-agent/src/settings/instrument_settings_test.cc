#include "settings/instrument_settings.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "base/text.h"
#include "testing/temp_dir.h"

namespace vi {
namespace {

namespace fs = std::filesystem;

class InstrumentSettings : public ::testing::Test {
 protected:
  InstrumentSettings() {
    in_use.server = "https://lab.example.org";
    WatchConfig watch;
    watch.folder = path_from_text("//lab/in-use");
    in_use.watches = {watch};
    in_use.instrument = InstrumentConfig{};
    in_use.instrument->name = "HPLC";
  }

  AgentConfig loaded() {
    auto c = load_config(path);
    EXPECT_TRUE(c) << c.error().chain();
    return c ? *c : AgentConfig{};
  }

  testing::TempDir dir{"vi-instrument-settings"};
  fs::path path = dir / "config.json";
  AgentConfig in_use;
  const platform::TrustedAccounts trusted = platform::trusted_accounts();
};

TEST_F(InstrumentSettings, ReplacesOnlyTheInstrumentOfTheFile) {
  AgentConfig on_disk;
  on_disk.server = "https://other.example.org";
  on_disk.settle_secs = 99;
  WatchConfig added;
  added.folder = path_from_text("//lab/added");
  on_disk.watches = {added};
  ASSERT_TRUE(save_config(path, on_disk));

  ASSERT_TRUE(save_instrument_settings(path, in_use, trusted));
  AgentConfig want = on_disk;
  want.instrument = in_use.instrument;
  EXPECT_EQ(testing::read_bytes(path), *config_text(want));
}

TEST_F(InstrumentSettings, MissingFileGetsTheDefaultsWithTheInstrument) {
  ASSERT_TRUE(save_instrument_settings(path, in_use, trusted));
  AgentConfig want;
  want.instrument = in_use.instrument;
  EXPECT_EQ(testing::read_bytes(path), *config_text(want));
}

// A file that cannot be loaded gets the settings in force, as before the
// file was read again.
TEST_F(InstrumentSettings, FileThatCannotBeLoadedGetsTheSettingsInForce) {
  for (const char* text : {"{ damaged", R"({"heartbeat_secs": 0})"}) {
    testing::write_bytes(path, text);
    ASSERT_TRUE(save_instrument_settings(path, in_use, trusted));
    EXPECT_EQ(testing::read_bytes(path), *config_text(in_use)) << text;
  }
}

// Nothing of a file that another account could have written is taken: it is
// replaced by the settings in force. (No account of this process's trusted
// ones makes the test's own file another account's.)
TEST_F(InstrumentSettings, FileOfAnotherAccountGetsTheSettingsInForce) {
  AgentConfig on_disk = in_use;
  WatchConfig planted;
  planted.folder = path_from_text("//elsewhere/planted");
  on_disk.watches.push_back(planted);
  on_disk.server = "https://elsewhere.example.org";
  ASSERT_TRUE(save_config(path, on_disk));
  ASSERT_TRUE(save_instrument_settings(path, in_use, platform::TrustedAccounts{}));
  EXPECT_EQ(testing::read_bytes(path), *config_text(in_use));
}

TEST_F(InstrumentSettings, WriteFailureKeepsTheFile) {
  ASSERT_TRUE(save_config(path, in_use));
  const std::string before = testing::read_bytes(path);
  fs::create_directories(dir / "config.tmp-write" / "x");
  AgentConfig changed = in_use;
  changed.instrument->name = "other";
  auto saved = save_instrument_settings(path, changed, trusted);
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().message(), "write " + path_to_text(path));
  EXPECT_EQ(testing::read_bytes(path), before);
}

// The file writes an absent id as null, so only those two count as the same;
// everything else compares exactly.
TEST(SameAsStored, AbsentAndNullIdAreTheSameAndNothingElseIs) {
  InstrumentConfig fresh;
  fresh.name = "HPLC";
  InstrumentConfig null_id = fresh;
  null_id.id = json::Value(nullptr);
  InstrumentConfig zero_id = fresh;
  zero_id.id = json::Value(0);
  InstrumentConfig renamed = null_id;
  renamed.name = "other";

  EXPECT_TRUE(same_as_stored(fresh, fresh));
  EXPECT_TRUE(same_as_stored(null_id, fresh));
  EXPECT_TRUE(same_as_stored(fresh, null_id));
  EXPECT_FALSE(same_as_stored(zero_id, fresh));
  EXPECT_FALSE(same_as_stored(fresh, zero_id));
  EXPECT_FALSE(same_as_stored(renamed, fresh)) << "the other members still count";
  EXPECT_FALSE(same_as_stored(std::nullopt, fresh));
  EXPECT_FALSE(same_as_stored(std::nullopt, InstrumentConfig{})) << "no settings differ from empty ones";

  // What the file gives back of settings without id.
  testing::TempDir dir{"vi-same-as-stored"};
  AgentConfig config;
  config.instrument = fresh;
  ASSERT_TRUE(save_config(dir / "config.json", config));
  auto loaded = load_config(dir / "config.json");
  ASSERT_TRUE(loaded) << loaded.error().chain();
  EXPECT_NE(loaded->instrument, config.instrument) << "InstrumentConfig's own equality tells them apart";
  EXPECT_TRUE(same_as_stored(loaded->instrument, fresh));
}

}  // namespace
}  // namespace vi
