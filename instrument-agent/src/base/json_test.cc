/*
 * Tests the JSON module through its public calls: the strict record reader (both object and array
 * forms, default values, error messages with positions), unit-variant reading, the nesting limit,
 * generic value parsing with exact equality, and the pretty and compact writers. Two small
 * records, Inner nested inside Sample as an optional and as a vector, give most tests a realistic
 * shape. The error tests compare whole message strings, so any change to the wording or to how the
 * column is counted must be matched here.
 */
#include "base/json.h"

#include <gtest/gtest.h>

#include <array>

namespace vi::json {
namespace {

// Read with `n` required and `s` optional, so the array form `[3]` is complete and leaves `s` as
// none.
struct Inner {
  std::uint64_t n = 0;
  std::optional<std::string> s;
};

// Field order matters: the array form follows the order of the record table, which lists these
// seven members in this order. `count` starts at 5 so a test can show that a missing key keeps the
// default.
struct Sample {
  std::string name;
  std::uint64_t count = 5;
  std::optional<std::int64_t> delta;
  bool flag = false;
  std::vector<std::string> tags;
  std::optional<Inner> inner;
  std::vector<Inner> list;
};

// Static storage is needed because sample_record's nested fields capture this record by reference.
const Record<Inner>& inner_record() {
  static const Record<Inner> r{"struct Inner", {required("n", &Inner::n), field("s", &Inner::s)}};
  return r;
}

// Only `name` is required, so an array form of Sample may stop after its first element, while `[]`
// fails.
const Record<Sample>& sample_record() {
  static const Record<Sample> r{"struct Sample",
                                {
                                    required("name", &Sample::name),
                                    field("count", &Sample::count),
                                    field("delta", &Sample::delta),
                                    field("flag", &Sample::flag),
                                    field("tags", &Sample::tags),
                                    field("inner", &Sample::inner, inner_record()),
                                    field("list", &Sample::list, inner_record()),
                                }};
  return r;
}

// One input and the exact message its parse must produce, position suffix included.
struct ErrorCase {
  const char* input;
  const char* error;
};

// Columns count the bytes read on the line: `{"name":"a","count":-1}` fails at column 22 because
// the 20-byte prefix plus `-1` has been read. Scalars are consumed before a type error, but `[1]`
// and `{}` fail at column 20, before their bracket. Duplicate and missing fields settle after the
// key and any white space, or after the closing brace; the trailing newline in `{"count":1}\n` is
// never reached. Numbers that do not fit u64, and `-0`, become floating point before the check.
TEST(JsonReader, ErrorsNameTheFaultAndItsPosition) {
  const ErrorCase cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"   ", "EOF while parsing a value at line 1 column 3"},
      {"\xEF\xBB\xBF{\"name\":\"a\"}", "expected value at line 1 column 1"},
      {R"({"name":"a","name":"b"})", "duplicate field `name` at line 1 column 18"},
      {R"({"name":"a", "name" : "b"})", "duplicate field `name` at line 1 column 20"},
      {R"({"delta":null,"delta":null,"name":"a"})", "duplicate field `delta` at line 1 column 21"},
      {"{}", "missing field `name` at line 1 column 2"},
      {"{\"count\":1}\n", "missing field `name` at line 1 column 11"},
      {R"({"name":"a","count":-1})", "invalid value: integer `-1`, expected u64 at line 1 column 22"},
      {R"({"name":"a","count":7.5})", "invalid type: floating point `7.5`, expected u64 at line 1 column 23"},
      {R"({"name":"a","count":30.0})", "invalid type: floating point `30.0`, expected u64 at line 1 column 24"},
      {R"({"name":"a","count":1e3})", "invalid type: floating point `1000.0`, expected u64 at line 1 column 23"},
      {R"({"name":"a","count":18446744073709551616})",
       "invalid type: floating point `1.8446744073709552e19`, expected u64 at line 1 column 40"},
      {R"({"name":"a","count":-0})", "invalid type: floating point `-0.0`, expected u64 at line 1 column 22"},
      {R"({"name":"a","count":"7"})", "invalid type: string \"7\", expected u64 at line 1 column 23"},
      {R"({"name":"a","count":null})", "invalid type: null, expected u64 at line 1 column 24"},
      {R"({"name":"a","count":[1]})", "invalid type: sequence, expected u64 at line 1 column 20"},
      {R"({"name":"a","count":{}})", "invalid type: map, expected u64 at line 1 column 20"},
      {R"({"name":7})", "invalid type: integer `7`, expected a string at line 1 column 9"},
      {R"({"name":"a","flag":1})", "invalid type: integer `1`, expected a boolean at line 1 column 20"},
      {R"({"name":"a","delta":9223372036854775808})",
       "invalid value: integer `9223372036854775808`, expected i64 at line 1 column 39"},
      {R"({"name":"a","delta":1.0})", "invalid type: floating point `1.0`, expected i64 at line 1 column 23"},
      {R"({"name":"a"} x)", "trailing characters at line 1 column 14"},
      {R"({"name":"a"}{})", "trailing characters at line 1 column 13"},
      {"7", "invalid type: integer `7`, expected struct Sample at line 1 column 1"},
      {"null", "invalid type: null, expected struct Sample at line 1 column 4"},
      {"\"x\"", "invalid type: string \"x\", expected struct Sample at line 1 column 3"},
      {"[]", "invalid length 0, expected struct Sample with 7 elements at line 1 column 2"},
      {R"(["a",1,2,true,[],null,[],5])", "trailing characters at line 1 column 26"},
      {R"(["a",1,2,true,[],null,[],])", "trailing comma at line 1 column 26"},
      {R"(["a",])", "trailing comma at line 1 column 6"},
      {R"({"name":"a",})", "trailing comma at line 1 column 13"},
      {R"({"name":"a" "count":1})", "expected `,` or `}` at line 1 column 13"},
      {R"({"name" "a"})", "expected `:` at line 1 column 9"},
      {R"({name:"a"})", "key must be a string at line 1 column 2"},
      {R"({"name":"a")", "EOF while parsing an object at line 1 column 11"},
      {R"({"name":"a)", "EOF while parsing a string at line 1 column 10"},
      {R"({"name":"a","tags":null})", "invalid type: null, expected a sequence at line 1 column 23"},
      {R"({"name":"a","tags":[1]})", "invalid type: integer `1`, expected a string at line 1 column 21"},
      {R"({"name":"a","tags":["x" "y"]})", "expected `,` or `]` at line 1 column 25"},
      {R"({"name":"a","inner":{"n":1,"n":2}})", "duplicate field `n` at line 1 column 30"},
      {R"({"name":"a","inner":{}})", "missing field `n` at line 1 column 22"},
      {R"({"name":"a","inner":5})", "invalid type: integer `5`, expected struct Inner at line 1 column 21"},
      {R"({"name":"a","list":[{"n":1},[]]})", "invalid length 0, expected struct Inner with 2 elements at line 1 column 30"},
      {"{\n  \"name\": \"a\",\n  \"count\": true\n}", "invalid type: boolean `true`, expected u64 at line 3 column 15"},
      {R"({"name":"\q"})", "invalid escape at line 1 column 11"},
      {R"({"name":"\u12x4"})", "invalid escape at line 1 column 14"},
      {R"({"name":"\udc00"})", "lone leading surrogate in hex escape at line 1 column 15"},
      {R"({"name":"\ud800x"})", "unexpected end of hex escape at line 1 column 16"},
      {"{\"name\":\"a\nb\"}", "control character (\\u0000-\\u001F) found while parsing a string at line 2 column 0"},
      {"{\"name\":\"\xff\"}", "invalid unicode code point at line 1 column 11"},
      {R"({"name":"a","count":01})", "invalid number at line 1 column 22"},
      {R"({"name":"a","count":1.})", "invalid number at line 1 column 23"},
      {R"({"name":"a","count":-x})", "invalid number at line 1 column 22"},
      {R"({"name":"a","count":1e999})", "number out of range at line 1 column 25"},
      {R"({"name":"a","flag":tru})", "expected ident at line 1 column 23"},
      {R"({"name":"a","x":[1,2,}]})", "expected value at line 1 column 22"},
      {R"({"name":"a","x":{"k" 1}})", "expected `:` at line 1 column 22"},
      {R"({"name":"a","x":[1 2]})", "expected `,` or `]` at line 1 column 20"},
      {R"({"name":"a","x":[)", "EOF while parsing a list at line 1 column 17"},
      {R"({"name":"a","x":@})", "expected value at line 1 column 17"},
      // A value ends the same way whether it is read or skipped.
      {R"({"count":-)", "EOF while parsing a value at line 1 column 10"},
      {R"({"other":-)", "EOF while parsing a value at line 1 column 10"},
      {R"({"count":1.)", "EOF while parsing a value at line 1 column 11"},
      {R"({"other":1.)", "EOF while parsing a value at line 1 column 11"},
      {R"({"count":1e+)", "EOF while parsing a value at line 1 column 12"},
      {R"({"other":1e+)", "EOF while parsing a value at line 1 column 12"},
      {R"({"other":[-x]})", "invalid number at line 1 column 12"},
      {R"({"other":1.x})", "invalid number at line 1 column 12"},
      {R"({"other":1ex})", "invalid number at line 1 column 12"},
      {R"({"other":"\q"})", "invalid escape at line 1 column 12"},
      {R"({"other":"\u12x4"})", "invalid escape at line 1 column 15"},
      {"{\"other\":\"a\nb\"}", "control character (\\u0000-\\u001F) found while parsing a string at line 2 column 0"},
      {R"({"other":"a)", "EOF while parsing a string at line 1 column 11"},
  };
  // Each case is parsed as a whole Sample, so trailing text and the array form are checked as
  // well.
  for (const auto& c : cases) {
    std::string input = c.input;
    std::string want = c.error;
    auto got = parse(input, sample_record());
    ASSERT_FALSE(got.has_value()) << input;
    EXPECT_EQ(got.error().message(), want) << input;
  }
}

TEST(JsonReader, ReadsObjectAndArrayFormsWithDefaults) {
  auto a = parse(R"( {"x":{"y":[1,{"z":null}],"w":"\u0000"},"name":"a\u00e9\ud83d\ude00\"\\\/\b\f\n\r\t",
                      "x":1,"delta":-3,"tags":["p","q"],"inner":null,"list":[{"n":2,"s":"t"},[3]]} )",
                 sample_record());
  ASSERT_TRUE(a.has_value()) << a.error().message();
  EXPECT_EQ(a->name, "a\xC3\xA9\xF0\x9F\x98\x80\"\\/\b\f\n\r\t");
  EXPECT_EQ(a->count, 5u);
  EXPECT_EQ(a->delta, -3);
  EXPECT_EQ(a->tags, (std::vector<std::string>{"p", "q"}));
  EXPECT_FALSE(a->inner.has_value());
  ASSERT_EQ(a->list.size(), 2u);
  EXPECT_EQ(a->list[0].s, "t");
  EXPECT_EQ(a->list[1].n, 3u);
  EXPECT_FALSE(a->list[1].s.has_value());

  // Four of seven elements: the rest are not required and keep their defaults. The values are the
  // largest u64 and i64.
  auto b = parse(R"(["b", 18446744073709551615, 9223372036854775807, true])", sample_record());
  ASSERT_TRUE(b.has_value()) << b.error().message();
  EXPECT_EQ(b->name, "b");
  EXPECT_EQ(b->count, UINT64_MAX);
  EXPECT_EQ(b->delta, INT64_MAX);
  EXPECT_TRUE(b->flag);
  EXPECT_TRUE(b->tags.empty());

  // The smallest i64 is accepted, and an empty string satisfies a required field.
  auto c = parse(R"({"delta":-9223372036854775808,"name":""})", sample_record());
  ASSERT_TRUE(c.has_value());
  EXPECT_EQ(c->delta, INT64_MIN);
}

// Names match exactly by case. Null and numbers fail at column 1 as "expected value". An object
// must hold exactly one known name with a null value: an extra key fails at its comma (column 12),
// and an unknown key reports its name.
TEST(JsonReader, ReadsUnitVariantsAsTextOrSingleKeyObject) {
  static constexpr std::array<std::string_view, 3> kNames{"auto", "events", "poll"};
  const ErrorCase bad[] = {
      {R"("Poll")", "unknown variant `Poll`, expected one of `auto`, `events`, `poll` at line 1 column 6"},
      {"null", "expected value at line 1 column 1"},
      {"5", "expected value at line 1 column 1"},
      {R"({"poll":1})", "invalid type: integer `1`, expected unit at line 1 column 9"},
      {R"({"poll":null,"x":1})", "expected value at line 1 column 12"},
      {R"({"x":null})", "unknown variant `x`, expected one of `auto`, `events`, `poll` at line 1 column 4"},
  };
  for (const auto& c : bad) {
    Reader r(c.input);
    std::size_t index = 0;
    EXPECT_FALSE(r.read_variant(kNames, index)) << c.input;
    EXPECT_EQ(r.error().message(), c.error) << c.input;
  }
  // The index starts at 9 so the check shows it is overwritten with the name's position.
  for (auto [input, want] : {std::pair{R"("events")", 1u}, std::pair{R"( { "poll" : null } )", 2u}}) {
    Reader r(input);
    std::size_t index = 9;
    EXPECT_TRUE(r.read_variant(kNames, index) && r.finish()) << input;
    EXPECT_EQ(index, want);
  }
}

// Objects and arrays count toward the same limit. 127 levels pass, as the last check shows, and
// the 128th opening bracket fails at column 128. In the object case the 5-byte prefix plus the
// object's own level put the failure at column 5 + 127 = 132.
TEST(JsonReader, DeepNestingIsAnErrorNotACrash) {
  std::string deep(100000, '[');
  auto v = parse_value(deep);
  ASSERT_FALSE(v.has_value());
  EXPECT_EQ(v.error().message(), "recursion limit exceeded at line 1 column 128");

  auto in_object = parse_value("{\"a\":" + std::string(200, '[') + std::string(200, ']') + "}");
  ASSERT_FALSE(in_object.has_value());
  EXPECT_EQ(in_object.error().message(), "recursion limit exceeded at line 1 column 132");

  // Unknown keys are skipped without recursion, whatever their depth.
  std::string skipped = "{\"x\":" + std::string(100000, '[') + std::string(100000, ']') + ",\"name\":\"a\"}";
  EXPECT_TRUE(parse(skipped, sample_record()).has_value());
  // An unclosed skipped value still reports EOF, at the end of the input: 5 + 100000 bytes.
  std::string unclosed = "{\"x\":" + std::string(100000, '[');
  auto u = parse(unclosed, sample_record());
  ASSERT_FALSE(u.has_value());
  EXPECT_EQ(u.error().message(), "EOF while parsing a list at line 1 column 100005");

  std::string ok = std::string(127, '[') + std::string(127, ']');
  EXPECT_TRUE(parse_value(ok).has_value());
}

// A generic value keeps the last of repeated keys and writes keys in byte order. `7.0` stays
// floating point and `0` unsigned. exact_equal groups unsigned 3 and signed 3 as the same
// non-negative integer kind.
TEST(JsonValue, KeepsNumberKindsAndLastOfRepeatedKeys) {
  auto v = parse_value(R"({"b":1,"a":[true,-3,1.5,"x",null,7.0,0],"b":2})");
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(dump_compact(*v), R"({"a":[true,-3,1.5,"x",null,7.0,0],"b":2})");
  EXPECT_TRUE((*v)["a"][1].is_number_integer());
  EXPECT_TRUE((*v)["a"][6].is_number_unsigned());
  EXPECT_TRUE((*v)["a"][5].is_number_float());

  auto same = [](const char* a, const char* b) { return exact_equal(*parse_value(a), *parse_value(b)); };
  EXPECT_TRUE(same("7", "7"));
  EXPECT_FALSE(same("7", "7.0"));
  EXPECT_FALSE(same("7", "\"7\""));
  EXPECT_FALSE(same("7.0", "\"7\""));
  EXPECT_TRUE(same("-7", "-7"));
  // Adjacent literals join into "7.0", so this compares two separately parsed equal floats.
  EXPECT_TRUE(same("7.0", "7"  ".0"));
  EXPECT_TRUE(same(R"({"a":[1,{"b":null}]})", R"({"a":[1,{"b":null}]})"));
  EXPECT_FALSE(same(R"({"a":[1,{"b":null}]})", R"({"a":[1,{"b":false}]})"));
  EXPECT_FALSE(same(R"({"a":1})", R"({"b":1})"));
  EXPECT_FALSE(same("[1]", "[1,1]"));
  EXPECT_FALSE(same("null", "false"));
  EXPECT_TRUE(exact_equal(Value(std::int64_t{3}), Value(std::uint64_t{3})));
}

TEST(JsonWriter, PrettyAndCompactForms) {
  OrderedValue v = OrderedValue::object();
  v["z"] = OrderedValue::array();
  v["a"] = OrderedValue::object();
  v["m"] = {1, "\x01\b\f\n\r\t\"\\/\xC3\xA9\x7f", nullptr};
  v["f"] = 7.0;
  EXPECT_EQ(dump_pretty(v),
            "{\n  \"z\": [],\n  \"a\": {},\n  \"m\": [\n    1,\n    \"\\u0001\\b\\f\\n\\r\\t\\\"\\\\/\xC3\xA9\x7f\",\n"
            "    null\n  ],\n  \"f\": 7.0\n}");
  EXPECT_EQ(dump_compact(v), "{\"z\":[],\"a\":{},\"m\":[1,\"\\u0001\\b\\f\\n\\r\\t\\\"\\\\/\xC3\xA9\x7f\",null],\"f\":7.0}");

  // Each double must survive the compact form unchanged and still read back as floating point,
  // including the smallest subnormal, the largest finite value and -0.0.
  for (double d : {0.1, 1e300, -1.5e-300, 5e-324, 1.7976931348623157e308, 123456789.125, 1e21, -0.0}) {
    Value written = d;
    auto back = parse_value(dump_compact(written));
    ASSERT_TRUE(back.has_value()) << dump_compact(written);
    EXPECT_TRUE(back->is_number_float());
    EXPECT_EQ(back->get<double>(), d) << dump_compact(written);
  }

  // to_ordered keeps the byte order of a generic value, so both dumps agree, and the pretty form
  // reads back exactly equal.
  Value g = *parse_value(R"({"b":{"d":1,"c":2},"a":-1.5e300})");
  EXPECT_EQ(dump_compact(to_ordered(g)), dump_compact(g));
  EXPECT_TRUE(exact_equal(*parse_value(dump_pretty(g)), g));
}

}  // namespace
}  // namespace vi::json
