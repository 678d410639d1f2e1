#include "settings/pending_enrolment.h"

#include <gtest/gtest.h>

#include <fstream>
#include <random>
#include <sstream>

#include "base/text.h"
#include "testing/temp_dir.h"

namespace vi {
namespace {

class PendingEnrolmentFile : public ::testing::Test {
 protected:
  std::string get() { return testing::read_bytes(pending_enrolment_path(dir_)); }

  testing::TempDir tmp_{"vi-pending"};
  std::filesystem::path dir_ = tmp_.path();
};

TEST_F(PendingEnrolmentFile, SavesTrimmedCodeAndNormalisedServerCompactly) {
  struct Case {
    const char* server;
    const char* code;
    std::string file;
  } cases[] = {
      {" https://x.org/// ", "  ABC-123 \n", R"({"code":"ABC-123","server":"https://x.org"})"},
      {"https://x.org", "", R"({"code":"","server":"https://x.org"})"},
      {"https://x.org", "a\"b\\c", R"({"code":"a\"b\\c","server":"https://x.org"})"},
      {"https://x.org", "\xC3\xA9\x01", "{\"code\":\"\xC3\xA9\\u0001\",\"server\":\"https://x.org\"}"},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(save_pending_enrolment(dir_, c.server, c.code));
    EXPECT_EQ(get(), c.file);
    auto back = parse_pending_enrolment(get());
    ASSERT_TRUE(back) << back.error().message();
    EXPECT_EQ(back->code, std::string(trim(c.code)));
  }
}

TEST_F(PendingEnrolmentFile, SavingAgainReplacesTheCode) {
  ASSERT_TRUE(save_pending_enrolment(dir_, "https://x", "first"));
  ASSERT_TRUE(save_pending_enrolment(dir_, "https://y", "second"));
  EXPECT_EQ(get(), R"({"code":"second","server":"https://y"})");
}

TEST_F(PendingEnrolmentFile, WriteFailureNamesThePath) {
  auto r = save_pending_enrolment(dir_ / "missing", "https://x", "c");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().chain().starts_with("write " + path_to_text(pending_enrolment_path(dir_ / "missing")) + ": "))
      << r.error().chain();
}

TEST(PendingEnrolment, ReadingRules) {
  auto ok = parse_pending_enrolment(" {\n \"server\" : \" https://x/ \" ,\t\"extra\": [1, {}], \"code\": \" c \" } \n");
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_EQ(ok->code, " c ");  // handed over as read; the exchange trims again
  EXPECT_EQ(ok->server, " https://x/ ");

  struct Case {
    const char* text;
    const char* error;
  } bad[] = {
      {R"({"server":"s"})", "missing field `code` at line 1 column 14"},
      {R"({"code":"c"})", "missing field `server` at line 1 column 12"},
      {R"({})", "missing field `code` at line 1 column 2"},
      {R"({"code":"c","Server":"s"})", "missing field `server` at line 1 column 25"},
      {R"({"code":"c","code":"d","server":"s"})", "duplicate field `code` at line 1 column 18"},
      {R"({"code":1,"server":"s"})", "invalid type: integer `1`, expected a string at line 1 column 9"},
      {R"({"code":"c","server":null})", "invalid type: null, expected a string at line 1 column 25"},
      {R"({"code":"c","server":"s"}x)", "trailing characters at line 1 column 26"},
      {R"([])", "invalid length 0, expected struct PendingEnrolment with 2 elements at line 1 column 2"},
      {"", "EOF while parsing a value at line 1 column 0"},
  };
  for (const auto& c : bad) {
    auto r = parse_pending_enrolment(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().message(), c.error) << c.text;
  }
}

}  // namespace
}  // namespace vi
