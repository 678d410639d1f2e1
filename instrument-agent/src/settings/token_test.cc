#include "settings/token.h"

#include <gtest/gtest.h>

#include <random>

#include "platform/env.h"
#include "platform/fs.h"
#include "platform/os_words.h"
#include "platform/protect.h"
#include "testing/temp_dir.h"

namespace vi {
namespace {

namespace fs = std::filesystem;

// The decryption message with the key file in use (on Linux it names it).
std::string decrypt_message() {
  return platform::unprotect_failed_text(platform::host_words(), platform::protect_key_file().value_or("")) + ": ";
}

class TokenTest : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = token_path(dir_);
    shown_ = path_.string();
  }
  void put(std::string_view bytes) { ASSERT_TRUE(platform::write_atomic(path_, bytes)); }
  std::string read_error() {
    auto r = read_token(path_);
    if (r) return "<no error>";
    return r.error().chain();
  }

  testing::TempDir tmp_{"vi-token-test"};
  fs::path dir_ = tmp_.path();
  fs::path path_;
  std::string shown_;
};

TEST_F(TokenTest, MissingFileIsNoTokenAndNoError) {
  EXPECT_EQ(read_token(path_).value(), std::nullopt);
  EXPECT_EQ(read_token(dir_ / "no-such-folder" / "token.bin").value(), std::nullopt);
  EXPECT_TRUE(delete_token(path_));
  EXPECT_EQ(token_mtime(dir_), std::nullopt);
}

TEST_F(TokenTest, StoresTheTrimmedTokenProtected) {
  struct Case {
    std::string given;
    std::string stored;
  } cases[] = {
      {"abc123", "abc123"},
      {"  tok en \r\n", "tok en"},
      {"\t\xE3\x80\x80wide-space\xC2\xA0", "wide-space"},  // U+3000 and U+00A0 around it
      {"\xC3\xA9t\xC3\xA9", "\xC3\xA9t\xC3\xA9"},
  };
  for (const auto& c : cases) {
    auto written = write_token(path_, c.given);
    ASSERT_TRUE(written) << written.error().chain();
    std::string raw = platform::read_file(path_).value();
    EXPECT_EQ(raw.substr(0, 4), "WQM1");
    EXPECT_EQ(raw.find(c.stored), std::string::npos) << "token stored in clear";
    auto back = read_token(path_);
    ASSERT_TRUE(back) << back.error().chain();
    EXPECT_EQ(back->value_or("<none>"), c.stored);
  }
  EXPECT_FALSE(fs::exists(dir_ / "token.tmp-write"));
  ASSERT_TRUE(delete_token(path_));
  EXPECT_FALSE(fs::exists(path_));
  EXPECT_EQ(read_token(path_).value(), std::nullopt);
}

TEST_F(TokenTest, RefusesAnEmptyTokenWithoutWriting) {
  for (std::string_view token : {"", "   ", " \r\n\t", "\xE2\x80\x83"}) {
    auto r = write_token(path_, token);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().chain(), "refusing to store an empty token");
    EXPECT_FALSE(fs::exists(path_));
  }
  // an existing token stays
  ASSERT_TRUE(write_token(path_, "kept"));
  EXPECT_FALSE(write_token(path_, " "));
  EXPECT_EQ(read_token(path_).value(), "kept");
}

TEST_F(TokenTest, DamagedAndUnprotectedFilesFailWithThePath) {
  const std::string not_protected = platform::host_is_windows()
                                        ? "token file is not DPAPI-protected; enrol again"
                                        : "token file is not protected with the account's key file; enrol again";
  struct Case {
    std::string content;
    std::string message;
  } cases[] = {
      {"", "token file is damaged"},
      {"WQM", "token file is damaged"},
      {"wqm1xxxxxxxx", "token file is damaged"},
      {"JUNKJUNKJUNKJUNKJUNKJUNKJUNKJUNKJUNKJUNK", "token file is damaged"},
      {"WQK1", not_protected},
      {"WQK1plain-token", not_protected},
  };
  for (const auto& c : cases) {
    put(c.content);
    EXPECT_EQ(read_error(), shown_ + ": " + c.message) << c.content;
  }
}

TEST_F(TokenTest, BlobsThatDoNotOpenFailWithTheDecryptionMessage) {
  ASSERT_TRUE(write_token(path_, "tok"));
  std::string valid = platform::read_file(path_).value();
  std::string damaged = valid;
  damaged.back() ^= 0x20;
  auto other_entropy = platform::dpapi_protect("tok", "another-entropy-of-28-chars!").value();
  for (const std::string& content : {std::string("WQM1"), damaged, "WQM1" + other_entropy}) {
    put(content);
    std::string error = read_error();
    EXPECT_EQ(error.rfind(shown_ + ": " + decrypt_message(), 0), 0u) << error;
  }
}

TEST_F(TokenTest, ATokenOfAnotherKeyFailsWithThePath) {
  auto saved = platform::protect_key_file();
  if (!saved) GTEST_SKIP() << "the operating system keeps the keys (another account cannot be simulated)";
  platform::set_protect_key_file(dir_ / "account-a" / "protect.key");
  ASSERT_TRUE(write_token(path_, "token-of-a"));
  platform::set_protect_key_file(dir_ / "account-b" / "protect.key");
  ASSERT_TRUE(write_token(dir_ / "b.bin", "token-of-b"));  // account b has a key of its own
  std::string error = read_error();
  const std::string expected = decrypt_message();
  platform::set_protect_key_file(*saved);
  EXPECT_EQ(error.rfind(shown_ + ": " + expected, 0), 0u) << error;
  EXPECT_EQ(error.find("token-of"), std::string::npos);
}

TEST_F(TokenTest, UnprotectedBytesThatAreNotUtf8AreNotAToken) {
  put("WQM1" + platform::dpapi_protect("\xFF\xFEtok", kTokenEntropy).value());
  EXPECT_EQ(read_error(), shown_ + ": not a token");
}

TEST_F(TokenTest, StoredTokenIsReturnedAsItIs) {
  // what another writer stored is not trimmed or checked on reading
  put("WQM1" + platform::dpapi_protect(" spaced ", kTokenEntropy).value());
  EXPECT_EQ(read_token(path_).value(), " spaced ");
}

TEST_F(TokenTest, EveryRewriteChangesTheModificationTime) {
  ASSERT_TRUE(write_token(path_, "same"));
  auto first = token_mtime(dir_);
  ASSERT_TRUE(first);
  for (int i = 0; i < 3; ++i) {
    // an old time on the current file, so that a rewrite within the clock's
    // resolution still shows
    fs::last_write_time(path_, fs::last_write_time(path_) - std::chrono::hours(1));
    auto before = token_mtime(dir_);
    ASSERT_TRUE(before);
    ASSERT_TRUE(write_token(path_, "same"));
    auto after = token_mtime(dir_);
    ASSERT_TRUE(after);
    EXPECT_NE(*after, *before);
  }
  ASSERT_TRUE(delete_token(path_));
  EXPECT_EQ(token_mtime(dir_), std::nullopt);
}

TEST_F(TokenTest, FileIsReadableByItsOwnerOnly) {
  if (platform::host_is_windows()) GTEST_SKIP() << "access on Windows follows the data folder's rules";
  ASSERT_TRUE(write_token(path_, "tok"));
  EXPECT_EQ(fs::status(path_).permissions(), fs::perms::owner_read | fs::perms::owner_write);
  // also when an earlier failed write left a readable temporary file behind
  put("x");
  ASSERT_TRUE(platform::write_atomic(dir_ / "token.tmp-write", "left over"));
  fs::permissions(dir_ / "token.tmp-write", fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                                                fs::perms::others_read);
  ASSERT_TRUE(write_token(path_, "tok"));
  EXPECT_EQ(fs::status(path_).permissions(), fs::perms::owner_read | fs::perms::owner_write);
}

TEST_F(TokenTest, WriteAndDeleteFailuresNameThePathButNotTheToken) {
  put("");  // make "token.bin" a file, then use it as a folder
  auto w = write_token(path_ / "token.bin", "hidden-token");
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().chain().rfind("write " + (path_ / "token.bin").string() + ": ", 0), 0u) << w.error().chain();
  EXPECT_NE(w.error().chain().find("(os error "), std::string::npos);
  EXPECT_EQ(w.error().chain().find("hidden-token"), std::string::npos);

  // a folder in the way of the file
  fs::create_directories(dir_ / "dir.bin" / "child");
  auto d = delete_token(dir_ / "dir.bin");
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().chain().rfind("delete " + (dir_ / "dir.bin").string() + ": ", 0), 0u) << d.error().chain();
}

}  // namespace
}  // namespace vi
