// The text level of base::json: syntax errors, string and number decoding, string escapes,
// float texts, loose bodies and deep nesting.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "base/json.h"

namespace harbinet::base {
namespace {

// Decode target for the tests below. A key other than id, title and done, such as x, takes the
// path for unknown members, where the syntax of the value is still checked.
struct Item {
  int64_t id = 0;
  std::string title;
  bool done = false;
  static constexpr auto json_fields() {
    using json::field;
    return json::fields(field(&Item::id, "id"), field(&Item::title, "title"),
                        field(&Item::done, "done"));
  }
};

TEST(JsonSyntax, ErrorsUseGoTextsAndOffsets) {
  struct Case {
    std::string body;
    const char* want;
    // Zero-based index of the offending byte, or the length of the body when the input ends too
    // early.
    size_t offset;
  };
  // In {"id":1,} the bytes 0 to 7 are well formed, so the brace is reported at 8. In {"id":01} the
  // zero already ends the number, so the 1 at index 7 is an error after the pair and not inside a
  // numeric literal. The byte 0xC3 is shown as the character U+00C3, which takes the two bytes C3
  // 83. The last rows put the error inside the value of the unknown key x.
  const Case cases[] = {
      {"", "unexpected end of JSON input", 0},
      {" \n\t", "unexpected end of JSON input", 3},
      {R"({"id":1)", "unexpected end of JSON input", 7},
      {R"({"title":"ab)", "unexpected end of JSON input", 12},
      {R"({"id":1,})", "invalid character '}' looking for beginning of object key string", 8},
      {R"({'id':1})", R"(invalid character '\'' looking for beginning of object key string)", 1},
      {R"({"id" 1})", "invalid character '1' after object key", 6},
      {R"({"id":1 "done":true})", "invalid character '\"' after object key:value pair", 8},
      {R"({"id":01})", "invalid character '1' after object key:value pair", 7},
      {R"({"id":1}x)", "invalid character 'x' after top-level value", 8},
      {R"({"id":1} {})", "invalid character '{' after top-level value", 9},
      {R"({"id":-})", "invalid character '}' in numeric literal", 7},
      {R"({"id":1.})", "invalid character '}' after decimal point in numeric literal", 8},
      {R"({"id":1e+})", "invalid character '}' in exponent of numeric literal", 9},
      {R"({"id":+1})", "invalid character '+' looking for beginning of value", 6},
      {R"({"title":"a\qb"})", "invalid character 'q' in string escape code", 12},
      {R"({"title":"\u12g4"})", R"(invalid character 'g' in \u hexadecimal character escape)", 14},
      {"{\"title\":\"a\nb\"}", R"(invalid character '\n' in string literal)", 11},
      {"{\"title\":\"a\x01\"}", R"(invalid character '\x01' in string literal)", 11},
      {R"({"done":tru})", "invalid character '}' in literal true (expecting 'e')", 11},
      {R"({"done":fals})", "invalid character '}' in literal false (expecting 'e')", 12},
      {R"({"title":nul})", "invalid character '}' in literal null (expecting 'l')", 12},
      {R"({"done":True})", "invalid character 'T' looking for beginning of value", 8},
      {"{\"id\":\xC3\xA9}", "invalid character '\xC3\x83' looking for beginning of value", 6},
      {R"({"x":[1,,2]})", "invalid character ',' looking for beginning of value", 8},
      {R"({"x":[1 2]})", "invalid character '2' after array element", 8},
      {R"({"x":[1,]})", "invalid character ']' looking for beginning of value", 8},
      {R"({"x":{"a" "b"}})", "invalid character '\"' after object key", 10},
  };
  for (const auto& c : cases) {
    auto res = json::decode<Item>(c.body);
    ASSERT_FALSE(res.has_value()) << c.body;
    EXPECT_EQ(res.error().message(), c.want) << c.body;
    const auto* se = as<json::SyntaxError>(res.error());
    // Fatal on purpose, since the offset is read through this pointer next.
    ASSERT_NE(se, nullptr) << c.body;
    EXPECT_EQ(se->offset, c.offset) << c.body;
  }
}

TEST(JsonSyntax, NestingLimitIsTenThousand) {
  // Builds balanced empty arrays: depth 2 gives [[]].
  auto nested = [](size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  auto ok = json::decode<json::Value>(nested(json::kMaxDepth));
  ASSERT_TRUE(ok.has_value()) << ok.error().message();
  EXPECT_EQ(json::encode(*ok), nested(json::kMaxDepth));

  // Both bodies open one level too many. In the second the object takes the first level, so the
  // last bracket goes over the limit. Its closing brace can be left out because the error comes
  // before the end of the input.
  for (std::string body : {nested(json::kMaxDepth + 1), "{\"x\":" + nested(json::kMaxDepth)}) {
    auto res = json::decode<json::Value>(body);
    ASSERT_FALSE(res.has_value());
    EXPECT_EQ(res.error().message(), "invalid character '[' exceeded max depth");
  }
  // Inside a record the limit counts the record's own levels too.
  auto rec = json::decode<Item>("{\"x\":" + nested(json::kMaxDepth) + "}");
  ASSERT_FALSE(rec.has_value());
  EXPECT_EQ(rec.error().message(), "invalid character '[' exceeded max depth");
}

TEST(JsonStrings, DecodeEscapesAndRepairUtf8) {
  struct Case {
    const char* name;
    std::string body;
    std::string want;
  };
  const std::string fffd = "\xEF\xBF\xBD";
  const Case cases[] = {
      {"short escapes", R"("a\"b\\c\/d\b\f\n\r\t")", "a\"b\\c/d\b\f\n\r\t"},
      {"bmp escapes", R"("\u00e9\u4E2D\u0000")", std::string("\xC3\xA9\xE4\xB8\xAD\0", 6)},
      {"surrogate pair", R"("\ud83d\ude00")", "\xF0\x9F\x98\x80"},
      {"lone high", R"("\ud83dx")", fffd + "x"},
      {"lone high at end", R"("\ud83d")", fffd},
      {"lone low", R"("\ude00")", fffd},
      {"high then non-low", R"("\ud83d\u0041")", fffd + "A"},
      {"two highs", R"("\ud83d\ud83d\ude00")", fffd + "\xF0\x9F\x98\x80"},
      {"valid multibyte", "\"\xC3\xA9\xE4\xB8\xAD\xF0\x9F\x98\x80\"",
       "\xC3\xA9\xE4\xB8\xAD\xF0\x9F\x98\x80"},
      {"stray byte",
       "\"a\xFF"
       "b\"",
       "a" + fffd + "b"},
      {"cut sequence", "\"\xE2\x82\"", fffd + fffd},
      {"encoded surrogate", "\"\xED\xA0\x80\"", fffd + fffd + fffd},
      {"overlong", "\"\xC0\x80\"", fffd + fffd},
      {"past U+10FFFF", "\"\xF4\x90\x80\x80\"", fffd + fffd + fffd + fffd},
      {"replacement kept", "\"\xEF\xBF\xBD\"", fffd},
  };
  for (const auto& c : cases) {
    auto got = json::decode<std::string>(c.body);
    ASSERT_TRUE(got.has_value()) << c.name << ": " << got.error().message();
    EXPECT_EQ(*got, c.want) << c.name;
  }

  // The first key decodes to titl plus U+00E9, which names no member of Item. It must not stop the
  // decoding, and the real title after it is still read.
  auto item = json::decode<Item>("{\"t\\u0069tl\xC3\xA9\":\"x\",\"title\":\"y\"}");
  ASSERT_TRUE(item.has_value());
  EXPECT_EQ(item->title, "y");
}

TEST(JsonNumbers, IntegersAndDoublesByGoRules) {
  // The upper end must be exact; a detour through double would round it to 2^63, which is out of
  // range.
  EXPECT_EQ(json::decode<int64_t>("9223372036854775807").value(), INT64_MAX);
  EXPECT_EQ(json::decode<int64_t>("-9223372036854775808").value(), INT64_MIN);
  EXPECT_EQ(json::decode<int64_t>("-0").value(), 0);
  EXPECT_EQ(json::decode<int>(" 42 ").value(), 42);
  // An integer target refuses a fraction even when the value is whole.
  EXPECT_FALSE(json::decode<int64_t>("1.0").has_value());

  struct Case {
    const char* text;
    double want;
  };
  // Too small a magnitude is no error: 1e-400 lies below the smallest subnormal and decodes to
  // zero with its sign kept.
  const Case doubles[] = {
      {"3", 3.0},
      {"-0.5e1", -5.0},
      {"1E2", 100.0},
      {"0.1", 0.1},
      {"1e-400", 0.0},
      {"-1e-400", -0.0},
      {"1.7976931348623157e308", 1.7976931348623157e308},
      {"4.9e-324", 4.9e-324},
      {"0.00000000000000000000000000000000000000000000000000000001", 1e-56},
  };
  for (const auto& c : doubles) {
    auto got = json::decode<double>(c.text);
    ASSERT_TRUE(got.has_value()) << c.text;
    EXPECT_EQ(*got, c.want) << c.text;
    // -0.0 == 0.0 holds, so the comparison above cannot notice a lost sign.
    EXPECT_EQ(std::signbit(*got), std::signbit(c.want)) << c.text;
  }
  // Overflow, unlike underflow, is an error. The largest double is about 1.7977e308, so -1.8e308
  // is just past it, and the last exponent does not even fit in 64 bits.
  for (const char* text : {"1e309", "-1.8e308", "1e99999999999999999999"}) {
    EXPECT_FALSE(json::decode<double>(text).has_value()) << text;
  }
}

TEST(JsonStrings, EncodeWithGoEscapes) {
  struct Case {
    const char* name;
    std::string in;
    const char* want;
  };
  const Case cases[] = {
      {"html", "<a href=\"x\">&</a>", R"("\u003ca href=\"x\"\u003e\u0026\u003c/a\u003e")"},
      {"backslash", "a\\b/c", R"("a\\b/c")"},
      {"short controls", "\b\f\n\r\t", R"("\b\f\n\r\t")"},
      {"other controls", std::string("\x01\x1f\0", 3), R"("\u0001\u001f\u0000")"},
      {"delete", "\x7f", "\"\x7f\""},
      {"line separators",
       "a\xE2\x80\xA8"
       "b\xE2\x80\xA9",
       R"("a\u2028b\u2029")"},
      {"valid multibyte", "\xC3\xA9\xE4\xB8\xAD\xF0\x9F\x98\x80",
       "\"\xC3\xA9\xE4\xB8\xAD\xF0\x9F\x98\x80\""},
      {"stray byte",
       "a\xFF"
       "b",
       R"("a\ufffdb")"},
      {"cut sequence", "\xE2\x82", R"("\ufffd\ufffd")"},
      {"cut at end", "ok\xF0\x9F\x98", R"("ok\ufffd\ufffd\ufffd")"},
      {"encoded surrogate", "\xED\xA0\x80", R"("\ufffd\ufffd\ufffd")"},
      {"replacement kept", "\xEF\xBF\xBD", "\"\xEF\xBF\xBD\""},
  };
  for (const auto& c : cases) EXPECT_EQ(json::encode(c.in), c.want) << c.name;
}

TEST(JsonNumbers, EncodeFloatsAsGo) {
  struct Case {
    double in;
    const char* want;
  };
  // Apart from zero, magnitudes from 1e-6 up to but not including 1e21 are written in plain digits
  // and the others with an exponent, which is not padded: 1e-7, not 1e-07. A whole double gets no
  // decimal point. JSON has no NaN or infinity, so they go out as null.
  const Case cases[] = {
      {0.0, "0"},
      {-0.0, "-0"},
      {1.5, "1.5"},
      {100, "100"},
      {0.1, "0.1"},
      {123456.789, "123456.789"},
      {1e20, "100000000000000000000"},
      {1.2345678901234568e20, "123456789012345680000"},
      {1e21, "1e+21"},
      {1.5e300, "1.5e+300"},
      {0.000001, "0.000001"},
      {2.5e-5, "0.000025"},
      {1e-7, "1e-7"},
      {-1.25e-10, "-1.25e-10"},
      {5e-324, "5e-324"},
      {std::numeric_limits<double>::quiet_NaN(), "null"},
      {-std::numeric_limits<double>::infinity(), "null"},
  };
  for (const auto& c : cases) EXPECT_EQ(json::encode(c.in), c.want) << c.want;
}

TEST(JsonLoose, ObjectsGoOutSortedAndEscaped) {
  EXPECT_EQ(json::encode({{"role", "x"}, {"board_id", "b<1>"}}),
            R"({"board_id":"b\u003c1\u003e","role":"x"})");

  // Keys come out in byte order, not as written here: B is 0x42 and precedes a at 0x61, and U+00E9
  // starts with 0xC3 and goes last. The number 18446744073709551615 is 2^64 - 1 and needs an
  // unsigned type.
  nlohmann::json body = {
      {"b", {{"z", 1}, {"a", nullptr}}},
      {"B", true},
      {"a&", {1.0, -2, 18446744073709551615ull, 0.5, "s"}},
      {"\xC3\xA9", nlohmann::json::object()},
      {"empty", nlohmann::json::array()},
  };
  EXPECT_EQ(json::encode(body),
            R"({"B":true,"a\u0026":[1,-2,18446744073709551615,0.5,"s"],"b":{"a":null,"z":1},)"
            "\"empty\":[],\"\xC3\xA9\":{}}");
}

TEST(JsonRaw, EncodeCompactsAndChecks) {
  struct Case {
    std::string raw;
    const char* want;
  };
  // Whitespace goes outside strings and stays inside them. Number text passes through unchanged,
  // as 2.50 shows. Text that is not one complete value, be it empty, cut short or followed by a
  // second value, is replaced by null.
  const Case cases[] = {
      {R"({"z":1,  "b" : [1, 2.50]})", R"({"z":1,"b":[1,2.50]})"},
      {" \"a b \\\" <c>\" ", R"("a b \" \u003cc\u003e")"},
      {"\"\xE2\x80\xA8\"", R"("\u2028")"},
      {"1.0E+2", "1.0E+2"},
      {"", "null"},
      {"{", "null"},
      {"1 2", "null"},
  };
  for (const auto& c : cases) EXPECT_EQ(json::encode(json::RawJson{c.raw}), c.want) << c.raw;
}

// Strings are read in blocks where they are plain; a byte that needs a look must be found
// wherever it stands in a block, for decoding and for skipping alike.
TEST(JsonStrings, SpecialBytesAnywhereInLongStrings) {
  struct Special {
    std::string raw;      // as it stands between the quotes
    std::string decoded;  // empty with ok == false: the text is refused
    bool ok;
  };
  const Special specials[] = {
      {"\\\"", "\"", true},
      {"\\n", "\n", true},
      {"\xC3\xA9", "\xC3\xA9", true},
      {"\xFF", "\xEF\xBF\xBD", true},  // invalid UTF-8 becomes U+FFFD
      {"\x01", "", false},
      {"\x1F", "", false},
      {"\x7F", "\x7F", true},
      {" ", " ", true},
  };
  // n counts the plain bytes and pos those in front of the special one, so it stands at both ends
  // and at each place between. That makes 861 placements per special.
  for (size_t n = 0; n <= 40; ++n) {
    for (size_t pos = 0; pos <= n; ++pos) {
      for (const Special& sp : specials) {
        std::string body = std::string(pos, 'a') + sp.raw + std::string(n - pos, 'b');
        std::string text = "\"" + body + "\"";
        SCOPED_TRACE(::testing::PrintToString(text));
        auto decoded = json::decode<std::string>(text);
        json::Reader skip(text);
        // finish() is needed too: a skip that stopped early, say at an escaped quote, could report
        // success with bytes left over.
        bool skipped = skip.skipValue() && skip.finish();
        EXPECT_EQ(decoded.has_value(), sp.ok);
        EXPECT_EQ(skipped, sp.ok);
        // EXPECT_EQ does not end the test, so decoded is checked again before it is read.
        if (sp.ok && decoded) {
          EXPECT_EQ(*decoded, std::string(pos, 'a') + sp.decoded + std::string(n - pos, 'b'));
        }
        if (!sp.ok && !decoded) {
          auto* err = as<json::SyntaxError>(decoded.error());
          ASSERT_NE(err, nullptr);
          // The opening quote counts: with pos 3 the bad byte is at index 4 of the text.
          EXPECT_EQ(err->offset, pos + 1);
        }
      }
    }
  }
}

// Laid out as Go's json.MarshalIndent lays out the same value.
TEST(JsonIndent, OneMemberPerLine) {
  struct Case {
    std::string compact;
    std::string want;
  };
  const Case cases[] = {
      {"1", "1"},
      {"{}", "{}"},
      {"[]", "[]"},
      {R"({"a":[],"b":{}})", "{\n  \"a\": [],\n  \"b\": {}\n}"},
      {R"({"a":[1,{"b":null}]})", "{\n  \"a\": [\n    1,\n    {\n      \"b\": null\n    }\n  ]\n}"},
      // Brackets, commas, colons and escaped quotes inside strings are text.
      {R"({"k:,{":"v\"],[{"})", "{\n  \"k:,{\": \"v\\\"],[{\"\n}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.compact);
    EXPECT_EQ(json::indent(c.compact, "  "), c.want);
  }
  // The string x sits inside three objects and one array, so it is indented by four tabs.
  nlohmann::json doc = {{"mcpServers", {{"keldra", {{"args", {"x"}}}}}}};
  EXPECT_EQ(json::indent(json::encode(doc), "\t"),
            "{\n\t\"mcpServers\": {\n\t\t\"keldra\": {\n\t\t\t\"args\": [\n\t\t\t\t\"x\"\n"
            "\t\t\t]\n\t\t}\n\t}\n}");
}

}  // namespace
}  // namespace harbinet::base
