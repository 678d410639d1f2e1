/*
 * Checks how instrument settings are read, compared and written: which texts count as equal, the
 * exact error messages with line and column, the positional array form, the answers of the
 * settings and enrolment calls, and both written forms with a read-back.
 */
#include "api/instrument_config.h"

#include <gtest/gtest.h>

namespace vi {
namespace {

// Fails the test on a reading error but still returns a default config, so the remaining
// expectations keep running.
InstrumentConfig read(const std::string& text) {
  auto c = json::parse(text, instrument_config_record());
  EXPECT_TRUE(c.has_value()) << text << ": " << c.error().message();
  return c.value_or(InstrumentConfig{});
}

// The reverse of read: fails the test when the text is accepted and then returns an empty message.
std::string read_error(const std::string& text) {
  auto c = json::parse(text, instrument_config_record());
  EXPECT_FALSE(c.has_value()) << text;
  return c ? "" : c.error().message();
}

TEST(InstrumentConfig, EqualityTellsKindsAndAbsenceApart) {
  // Each text differs from every other one under the equality.
  const char* distinct[] = {
      "{}",
      R"({"id":null})",
      R"({"id":7})",
      R"({"id":7.0})",
      R"({"id":"7"})",
      R"({"id":-7})",
      R"({"id":[7]})",
      R"({"id":{"a":7}})",
      R"({"limits":{}})",
      R"({"limits":{"maxParts":0}})",
      R"({"lockDays":-3})",
      R"({"lockDays":3})",
      R"({"paused":false})",
      R"({"name":""})",
  };
  // Every ordered pair is checked, including each text with itself. Equality must hold exactly
  // when the two strings match, so ids of 7, 7.0, "7" and null stay apart, and so do an empty
  // Limits and none.
  for (const char* a : distinct) {
    for (const char* b : distinct) {
      EXPECT_EQ(read(a) == read(b), std::string(a) == b) << a << " vs " << b;
    }
  }
  EXPECT_TRUE(read("{}") == InstrumentConfig{});
  // For members other than id, an explicit null reads as none, the same as an empty object.
  EXPECT_TRUE(read(R"({"limits":null,"name":null})") == InstrumentConfig{});
  // Unknown keys such as "x" are ignored, and the key order inside the id value does not change
  // equality.
  EXPECT_TRUE(read(R"({"id":{"b":1,"a":[1.5]},"x":{}})") == read(R"({"id":{"a":[1.5],"b":1}})"));
  // Inside the id value a repeated key keeps its last value, whereas a repeated top-level key is
  // an error.
  EXPECT_TRUE(read(R"({"id":{"a":1,"a":2}})") == read(R"({"id":{"a":2}})"));
}

TEST(InstrumentConfig, ReadingErrors) {
  // A duplicate counts even when the first occurrence was null; the column points at the end of
  // the repeated key.
  EXPECT_EQ(read_error(R"({"name":null,"name":"x"})"), "duplicate field `name` at line 1 column 19");
  EXPECT_EQ(read_error(R"({"id":1,"id":1})"), "duplicate field `id` at line 1 column 12");
  // u64 members refuse negatives and floats, even with a zero fraction; i64 refuses one above its
  // largest value.
  EXPECT_EQ(read_error(R"({"heartbeatSeconds":-1})"), "invalid value: integer `-1`, expected u64 at line 1 column 22");
  EXPECT_EQ(read_error(R"({"heartbeatSeconds":30.0})"),
            "invalid type: floating point `30.0`, expected u64 at line 1 column 24");
  EXPECT_EQ(read_error(R"({"lockDays":9223372036854775808})"),
            "invalid value: integer `9223372036854775808`, expected i64 at line 1 column 31");
  // Limits has five members, so its array form stops at five and the sixth element is reported as
  // trailing; the twelve-element config array fails the same way at its twelfth element.
  EXPECT_EQ(read_error(R"({"limits":[1,2,3,4,5,6]})"), "trailing characters at line 1 column 22");
  EXPECT_EQ(read_error(R"({"limits":true})"), "invalid type: boolean `true`, expected struct Limits at line 1 column 14");
  EXPECT_EQ(read_error(R"(["a",null,null,null,null,null,null,null,null,null,null,null])"),
            "trailing characters at line 1 column 56");
  EXPECT_EQ(read_error(R"({"name":1})"), "invalid type: integer `1`, expected a string at line 1 column 9");
  EXPECT_EQ(read_error(R"({"paused":"no"})"), "invalid type: string \"no\", expected a boolean at line 1 column 14");
}

TEST(InstrumentConfig, ArrayFormAndValues) {
  // The array form fills members by position; a one-element array sets only id and leaves the rest
  // none.
  InstrumentConfig a = read(R"(["abc"])");
  ASSERT_TRUE(a.id.has_value());
  EXPECT_EQ(*a.id, "abc");
  InstrumentConfig expected;
  expected.id = json::Value("abc");
  EXPECT_TRUE(a == expected);

  InstrumentConfig b = read(R"([1,"n","t","d",true,false,-3,[1,2,3,4,5],0,"2030-01-01",true])");
  EXPECT_EQ(b.name, "n");
  EXPECT_EQ(b.lock_days, -3);
  ASSERT_TRUE(b.limits.has_value());
  EXPECT_EQ(b.limits->max_parts, 5u);
  EXPECT_EQ(b.heartbeat_seconds, 0u);
  EXPECT_EQ(b.token_expiring_soon, true);
}

TEST(InstrumentConfig, AnswersOfTheServer) {
  // In the settings answer, an absent or null instrument gives none, while an empty object gives a
  // default config.
  auto none = json::parse("{}", config_answer_record());
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(none->instrument.has_value());
  auto null = json::parse(R"({"instrument":null})", config_answer_record());
  ASSERT_TRUE(null.has_value());
  EXPECT_FALSE(null->instrument.has_value());
  auto some = json::parse(R"({"instrument":{}})", config_answer_record());
  ASSERT_TRUE(some.has_value());
  EXPECT_TRUE(some->instrument == InstrumentConfig{});
  EXPECT_EQ(json::parse("null", config_answer_record()).error().message(),
            "invalid type: null, expected struct ConfigAnswer at line 1 column 4");

  struct Case {
    const char* body;
    const char* error;
  };
  // An empty array fails with the two-member count, yet ["t"] below is accepted because only token
  // is required.
  const Case enrolled[] = {
      {"{}", "missing field `token` at line 1 column 2"},
      {"[]", "invalid length 0, expected struct Enrolled with 2 elements at line 1 column 2"},
      {R"({"token":"t","instrument":null})",
       "invalid type: null, expected struct InstrumentConfig at line 1 column 30"},
      {R"({"token":null})", "invalid type: null, expected a string at line 1 column 13"},
      {R"({"token":"t","token":"t"})", "duplicate field `token` at line 1 column 20"},
  };
  for (const auto& c : enrolled) {
    auto e = json::parse(c.body, enrolled_record());
    ASSERT_FALSE(e.has_value()) << c.body;
    EXPECT_EQ(e.error().message(), c.error);
  }
  auto e = json::parse(R"(["t"])", enrolled_record());
  ASSERT_TRUE(e.has_value());
  EXPECT_EQ(e->token, "t");
  EXPECT_TRUE(e->instrument == InstrumentConfig{});
  // An empty token is accepted, because required means present, not non-empty.
  auto empty_token = json::parse(R"({"token":"","instrument":{"name":"N"}})", enrolled_record());
  ASSERT_TRUE(empty_token.has_value());
  EXPECT_EQ(empty_token->instrument.name, "N");
}

TEST(InstrumentConfig, WrittenForms) {
  // The key order is scrambled and id holds nested kinds. This shows that the record form restores
  // member order, sorts the keys inside id, keeps 7.0 a float and escapes only the quote in the
  // name.
  InstrumentConfig c = read(
      R"({"tokenExpiringSoon":false,"id":{"b":[],"a":{}, "c":[1,-2,7.0]},"lockDays":-3,"limits":{"partSize":8},"name":"Ä\""})");
  EXPECT_EQ(json::dump_pretty(instrument_config_json(c)),
            "{\n"
            "  \"id\": {\n"
            "    \"a\": {},\n"
            "    \"b\": [],\n"
            "    \"c\": [\n"
            "      1,\n"
            "      -2,\n"
            "      7.0\n"
            "    ]\n"
            "  },\n"
            "  \"name\": \"Ä\\\"\",\n"
            "  \"target\": null,\n"
            "  \"destination\": null,\n"
            "  \"paused\": null,\n"
            "  \"lockOnUpload\": null,\n"
            "  \"lockDays\": -3,\n"
            "  \"limits\": {\n"
            "    \"maxFileBytes\": null,\n"
            "    \"singlePutMaxBytes\": null,\n"
            "    \"partSize\": 8,\n"
            "    \"maxPartSize\": null,\n"
            "    \"maxParts\": null\n"
            "  },\n"
            "  \"heartbeatSeconds\": null,\n"
            "  \"tokenExpiresAt\": null,\n"
            "  \"tokenExpiringSoon\": false\n"
            "}");
  // The generic value form writes the same members, with every key, nested ones included, in byte
  // order.
  EXPECT_EQ(json::dump_compact(instrument_config_value(c)),
            R"({"destination":null,"heartbeatSeconds":null,"id":{"a":{},"b":[],"c":[1,-2,7.0]},)"
            R"("limits":{"maxFileBytes":null,"maxPartSize":null,"maxParts":null,"partSize":8,"singlePutMaxBytes":null},)"
            R"("lockDays":-3,"lockOnUpload":null,"name":"Ä\"","paused":null,"target":null,)"
            R"("tokenExpiresAt":null,"tokenExpiringSoon":false})");
  EXPECT_EQ(json::dump_compact(instrument_config_value(InstrumentConfig{})),
            R"({"destination":null,"heartbeatSeconds":null,"id":null,"limits":null,"lockDays":null,)"
            R"("lockOnUpload":null,"name":null,"paused":null,"target":null,"tokenExpiresAt":null,)"
            R"("tokenExpiringSoon":null})");

  // Written and read back: equal, except that no id comes back as a null id.
  EXPECT_TRUE(read(json::dump_pretty(instrument_config_json(c))) == c);
  // A missing id is written as null and so reads back as a held null id; the two compare equal
  // only after it is reset.
  InstrumentConfig no_id = read(R"({"name":"x","limits":null})");
  InstrumentConfig back = read(json::dump_pretty(instrument_config_json(no_id)));
  EXPECT_FALSE(back == no_id);
  ASSERT_TRUE(back.id.has_value());
  EXPECT_TRUE(back.id->is_null());
  back.id.reset();
  EXPECT_TRUE(back == no_id);
}

}  // namespace
}  // namespace vi
