#include "platform/protect.h"

#include <gtest/gtest.h>

#include <random>
#include <set>
#include <thread>
#include <vector>

#include "base/text.h"
#include "platform/fs.h"
#include "platform/os_words.h"
#include "platform/trust.h"

namespace vi::platform {
namespace {

namespace fs = std::filesystem;

fs::path unique_temp(const std::string& stem) {
  std::random_device rd;
  return fs::temp_directory_path() / (stem + std::to_string(rd()) + std::to_string(rd()));
}

// Keeps every test of this program away from the account's real key file, and
// from the real system key folder under /var/lib (which `service install`
// prepares for a service's account).
class PrivateKeyFile : public ::testing::Environment {
 public:
  void SetUp() override {
    dir_ = unique_temp("vi-protect-key-");
    // The system key folder's parent exists, as /var/lib does.
    std::error_code ec;
    fs::create_directories(dir_, ec);
    set_protect_key_file(dir_ / "share" / "protect.key");
    set_system_key_folder(dir_ / "system-keys");
  }
  void TearDown() override {
    set_protect_key_file({});
    set_system_key_folder({});
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

 private:
  fs::path dir_;
};

[[maybe_unused]] ::testing::Environment* const g_private_key_file =
    ::testing::AddGlobalTestEnvironment(new PrivateKeyFile);

constexpr std::string_view kEntropy = "0123456789012345678901234567";
// The messages with the key file in use (on Linux they name it).
std::string decrypt_message() { return unprotect_failed_text(host_words(), protect_key_file().value_or("")) + ": "; }
std::string encrypt_message() { return protect_failed_text(host_words(), protect_key_file().value_or("")) + ": "; }

// Points the key file at a fresh folder for one test, then back.
class ProtectTest : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_ = protect_key_file();
    dir_ = unique_temp("vi-protect-test-");
    if (saved_) set_protect_key_file(dir_ / "a" / "b" / "protect.key");
  }
  void TearDown() override {
    if (saved_) set_protect_key_file(*saved_);
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  bool has_key_file() const { return saved_.has_value(); }

  std::optional<fs::path> saved_;
  fs::path dir_;
};

TEST_F(ProtectTest, RoundTripsAndHidesTheData) {
  const std::string data = "secret-token-\xC3\xA9-value";
  auto blob = dpapi_protect(data, kEntropy);
  ASSERT_TRUE(blob) << blob.error().chain();
  EXPECT_EQ(blob->find(data), std::string::npos);
  auto back = dpapi_unprotect(*blob, kEntropy);
  ASSERT_TRUE(back) << back.error().chain();
  EXPECT_EQ(*back, data);
  // a second protection of the same data differs (fresh nonce or salt)
  EXPECT_NE(dpapi_protect(data, kEntropy).value(), *blob);
}

TEST_F(ProtectTest, RefusesOtherEntropyDamageAndEmptyBlobs) {
  auto blob = dpapi_protect("token", kEntropy).value();
  // the end of a blob is its signature or tag on every platform
  std::string flipped = blob;
  flipped.back() ^= 0x01;
  std::string shortened = blob.substr(0, blob.size() - 1);
  struct Case {
    const char* name;
    std::string blob;
    std::string_view entropy;
  } cases[] = {
      {"other entropy", blob, "9999999999999999999999999999"},
      {"last bit flipped", flipped, kEntropy},
      {"cut short", shortened, kEntropy},
      {"empty", "", kEntropy},
      {"one byte", "\x01", kEntropy},
  };
  for (const auto& c : cases) {
    auto r = dpapi_unprotect(c.blob, c.entropy);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().chain().rfind(decrypt_message(), 0), 0u) << c.name << ": " << r.error().chain();
    EXPECT_TRUE(r.error().find_os_code()) << c.name;
  }
}

TEST_F(ProtectTest, KeyFileIsOwnerOnlyAndAnotherKeyFails) {
  if (!has_key_file()) GTEST_SKIP() << "the operating system keeps the keys";
  auto blob = dpapi_protect("token", kEntropy).value();
  fs::path key = dir_ / "a" / "b" / "protect.key";
  ASSERT_TRUE(fs::exists(key));
  EXPECT_EQ(fs::file_size(key), 32u);
  EXPECT_EQ(fs::status(key).permissions(), fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(fs::status(key.parent_path()).permissions(), fs::perms::owner_all);
  EXPECT_EQ(fs::status(dir_ / "a").permissions(), fs::perms::owner_all);
  // no temporary file is left beside it
  EXPECT_EQ(std::distance(fs::directory_iterator(key.parent_path()), fs::directory_iterator()), 1);

  // the same key opens it again; another account's key does not
  EXPECT_EQ(dpapi_unprotect(blob, kEntropy).value(), "token");
  set_protect_key_file(dir_ / "other" / "protect.key");
  ASSERT_TRUE(dpapi_protect("x", kEntropy));
  auto r = dpapi_unprotect(blob, kEntropy);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().chain().rfind(decrypt_message(), 0), 0u) << r.error().chain();
}

TEST_F(ProtectTest, MissingOrDamagedKeyFileFailsWithoutReplacingIt) {
  if (!has_key_file()) GTEST_SKIP() << "the operating system keeps the keys";
  fs::path key = dir_ / "a" / "b" / "protect.key";
  // unprotecting never creates a key
  auto missing = dpapi_unprotect(std::string(40, '\x01'), kEntropy);
  ASSERT_FALSE(missing);
  EXPECT_FALSE(fs::exists(key));

  ASSERT_TRUE(platform::create_directories(key.parent_path()));
  ASSERT_TRUE(write_atomic(key, "too short"));
  auto r = dpapi_protect("token", kEntropy);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().chain().rfind(encrypt_message(), 0), 0u) << r.error().chain();
  EXPECT_EQ(read_file(key).value(), "too short");
}

// A key that another account may write, or in a folder where it may put
// another, is refused: that account could have read or chosen the key.
TEST_F(ProtectTest, KeyThatAnotherAccountMayWriteIsRefused) {
  if (!has_key_file()) GTEST_SKIP() << "the operating system keeps the keys";
  const fs::path key = dir_ / "a" / "b" / "protect.key";
  struct Case {
    const char* name;
    fs::path opened;  // the entry made writable by every account
  };
  const Case cases[] = {
      {"the key file", key},
      {"the key's folder", key.parent_path()},
  };
  for (const Case& c : cases) {
    fs::remove_all(dir_);
    auto blob = dpapi_protect("token", kEntropy);
    ASSERT_TRUE(blob) << c.name << ": " << blob.error().chain();
    const std::string kept = read_file(key).value();
    fs::permissions(c.opened, fs::perms::others_write, fs::perm_options::add);
    for (bool protect : {false, true}) {
      auto r = protect ? dpapi_protect("token", kEntropy) : dpapi_unprotect(*blob, kEntropy);
      ASSERT_FALSE(r) << c.name;
      EXPECT_NE(r.error().chain().find(path_to_text(c.opened) + " can be written by every account"), std::string::npos)
          << c.name << ": " << r.error().chain();
      EXPECT_NE(r.error().find<UntrustedPath>(), nullptr) << c.name;
    }
    EXPECT_EQ(read_file(key).value(), kept) << c.name;
  }
}

TEST_F(ProtectTest, RacingFirstUsesAgreeOnOneKey) {
  if (!has_key_file()) GTEST_SKIP() << "the operating system keeps the keys";
  constexpr int kThreads = 8;
  std::vector<std::string> blobs(kThreads);
  std::vector<int> ok(kThreads, 0);
  {
    std::vector<std::jthread> threads;
    for (int i = 0; i < kThreads; ++i) {
      threads.emplace_back([&, i] {
        auto b = dpapi_protect("token-" + std::to_string(i), kEntropy);
        ok[i] = b.has_value();
        if (b) blobs[i] = *b;
      });
    }
  }
  for (int i = 0; i < kThreads; ++i) {
    ASSERT_TRUE(ok[i]) << i;
    auto back = dpapi_unprotect(blobs[i], kEntropy);
    ASSERT_TRUE(back) << i << ": " << back.error().chain();
    EXPECT_EQ(*back, "token-" + std::to_string(i));
  }
}

}  // namespace
}  // namespace vi::platform
