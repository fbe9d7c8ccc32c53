// Records through base::json: member matching, nulls, optionals, lists, maps, raw and
// generic members, type errors, encoding order and omitempty, round trips.
#include "base/json.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace harbinet::base {
namespace {

using json::field;

struct Participant {
  std::string user_id;
  std::string role;
  friend bool operator==(const Participant&, const Participant&) = default;
  static constexpr auto json_fields() {
    return json::fields(field(&Participant::user_id, "user_id"), field(&Participant::role, "role"));
  }
};

struct Card {
  int64_t id = 0;
  std::string title;
  double position = 0;
  bool pinned = false;
  std::optional<std::string> due_date;
  std::optional<double> budget;
  std::vector<std::string> labels;
  std::vector<Participant> participants;
  std::map<std::string, std::string> context;
  json::Value filters;
  json::RawJson raw;
  std::optional<Participant> owner;
  std::string slug;
  friend bool operator==(const Card&, const Card&) = default;
  static constexpr auto json_fields() {
    return json::fields(
        field(&Card::id, "id"), field(&Card::title, "title"), field(&Card::position, "position"),
        field(&Card::pinned, "pinned"), field(&Card::due_date, "due_date"),
        field(&Card::budget, "budget", json::omitempty), field(&Card::labels, "labels"),
        field(&Card::participants, "participants"), field(&Card::context, "context"),
        field(&Card::filters, "filters"), field(&Card::raw, "raw"),
        field(&Card::owner, "owner", json::omitempty), field(&Card::slug, "slug", json::omitempty));
  }
};

// Two keys that differ only in case: exact matches go to their own field, other spellings
// to the first of the two.
struct TwoNames {
  std::string lower;
  std::string upper;
  static constexpr auto json_fields() {
    return json::fields(field(&TwoNames::lower, "name"), field(&TwoNames::upper, "Name"));
  }
};

// A record that contains itself, as pipeline outcomes do through their branches.
struct Outcome {
  std::string move_to;
  std::map<std::string, Outcome> branches;
  static constexpr auto json_fields() {
    return json::fields(field(&Outcome::move_to, "move_to", json::omitempty),
                        field(&Outcome::branches, "branches", json::omitempty));
  }
};

Card decodeCard(std::string_view body) {
  auto res = json::decode<Card>(body);
  EXPECT_TRUE(res.has_value()) << body << ": " << res.error().message();
  return res.value_or(Card{});
}

TEST(JsonDecode, MatchesMembersExactlyThenWithoutCase) {
  struct Case {
    const char* body;
    int64_t want;
  };
  const Case cases[] = {
      {R"({"id":7})", 7},
      {R"({"ID":7})", 7},
      {R"({"iD":7})", 7},
      {R"({"ID":1,"id":2})", 2},  // each member matches, the last one wins
      {R"({"id":2,"ID":1})", 1},
      {R"({"ident":5,"id":3,"x":{"deep":[1,{"id":9}]},"i d":4})", 3},
      {R"({"\u0069d":6})", 6},  // keys are unescaped before matching
      {R"({})", 0},
      {"null", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(decodeCard(c.body).id, c.want) << c.body;

  struct NameCase {
    const char* body;
    std::string lower, upper;
  };
  const NameCase names[] = {
      {R"({"name":"a"})", "a", ""},
      {R"({"Name":"a"})", "", "a"},
      {R"({"NAME":"a"})", "a", ""},
      {R"({"nAME":"a","Name":"b"})", "a", "b"},
  };
  for (const auto& c : names) {
    auto got = json::decode<TwoNames>(c.body);
    ASSERT_TRUE(got.has_value()) << c.body;
    EXPECT_EQ(got->lower, c.lower) << c.body;
    EXPECT_EQ(got->upper, c.upper) << c.body;
  }
}

TEST(JsonDecode, NullKeepsScalarsAndResetsContainers) {
  Card c = decodeCard(
      R"({"title":null,"labels":null,"due_date":null,"participants":null,"filters":null,
          "context":null,"position":null,"pinned":null,"owner":null})");
  EXPECT_EQ(c, Card{});

  // A later null: no-op for a string, as in Go; resets lists, maps and optionals.
  c = decodeCard(
      R"({"title":"a","title":null,"labels":["x"],"labels":null,"due_date":"d","due_date":null,
          "context":{"k":"v"},"context":null,"owner":{"role":"r"},"owner":null})");
  EXPECT_EQ(c.title, "a");
  EXPECT_TRUE(c.labels.empty());
  EXPECT_FALSE(c.due_date.has_value());
  EXPECT_TRUE(c.context.empty());
  EXPECT_FALSE(c.owner.has_value());
}

TEST(JsonDecode, OptionalTellsAbsentFromZero) {
  struct Case {
    const char* body;
    std::optional<std::string> due;
    std::optional<double> budget;
  };
  const Case cases[] = {
      {R"({})", std::nullopt, std::nullopt},
      {R"({"due_date":null,"budget":null})", std::nullopt, std::nullopt},
      {R"({"due_date":"","budget":0})", "", 0.0},
      {R"({"due_date":"2026-01-02T03:04:05Z","budget":12.5})", "2026-01-02T03:04:05Z", 12.5},
  };
  for (const auto& c : cases) {
    Card card = decodeCard(c.body);
    EXPECT_EQ(card.due_date, c.due) << c.body;
    EXPECT_EQ(card.budget, c.budget) << c.body;
  }
}

TEST(JsonDecode, NestedListsMapsAndRecords) {
  Card c = decodeCard(R"({
    "labels": ["a", "b"],
    "participants": [{"user_id": "u1", "role": "hero", "extra": true}, {"ROLE": "helper"}],
    "context": {"b": "2", "a": "1", "b": "3"},
    "owner": {"user_id": "u9"},
    "labels": ["c"]
  })");
  EXPECT_EQ(c.labels, std::vector<std::string>{"c"});
  EXPECT_EQ(c.participants, (std::vector<Participant>{{"u1", "hero"}, {"", "helper"}}));
  EXPECT_EQ(c.context, (std::map<std::string, std::string>{{"a", "1"}, {"b", "3"}}));
  ASSERT_TRUE(c.owner.has_value());
  EXPECT_EQ(c.owner->user_id, "u9");

  auto list = json::decode<std::vector<Participant>>(R"([{"role":"a"},null,{"role":"b"}])");
  ASSERT_TRUE(list.has_value());
  EXPECT_EQ(*list, (std::vector<Participant>{{"", "a"}, {}, {"", "b"}}));

  auto tree = json::decode<Outcome>(
      R"({"branches":{"approve":{"move_to":"done"},"reject":{"branches":{"again":{"move_to":"active"}}}}})");
  ASSERT_TRUE(tree.has_value());
  EXPECT_EQ(tree->branches.at("approve").move_to, "done");
  EXPECT_EQ(tree->branches.at("reject").branches.at("again").move_to, "active");
}

TEST(JsonDecode, RecursiveRecordsStopAtTheTypedDepthLimit) {
  // Each level is a record and its branches map: 2 * levels + 1 objects in all.
  auto nested = [](size_t levels) {
    std::string body;
    for (size_t i = 0; i < levels; ++i) body += R"({"branches":{"x":)";
    body += R"({"move_to":"end"})";
    for (size_t i = 0; i < levels; ++i) body += "}}";
    return body;
  };
  const size_t fits = (json::kMaxTypedDepth - 1) / 2;
  auto ok = json::decode<Outcome>(nested(fits));
  ASSERT_TRUE(ok.has_value()) << ok.error().message();
  const Outcome* o = &*ok;
  for (size_t i = 0; i < fits; ++i) o = &o->branches.at("x");
  EXPECT_EQ(o->move_to, "end");
  EXPECT_EQ(json::encode(*ok), nested(fits));

  auto deep = json::decode<Outcome>(nested(fits + 1));
  ASSERT_FALSE(deep.has_value());
  EXPECT_EQ(deep.error().message(), "invalid character '{' exceeded max depth");
}

TEST(JsonDecode, RawMemberKeepsItsBytes) {
  struct Case {
    const char* body;
    const char* want;
  };
  const Case cases[] = {
      {R"({"raw": {"z":1,  "b" : [1, 2.50]}})", R"({"z":1,  "b" : [1, 2.50]})"},
      {R"({"raw":"a\u00e9\n" , "id":1})", R"("a\u00e9\n")"},
      {R"({"raw":1.0E+2})", "1.0E+2"},
      {R"({"raw":null})", "null"},
      {R"({"raw":[ ]})", "[ ]"},
      {R"({"id":1})", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(decodeCard(c.body).raw.text, c.want) << c.body;

  auto top = json::decode<json::RawJson>("  [1 ,2]\n");
  ASSERT_TRUE(top.has_value());
  EXPECT_EQ(top->text, "[1 ,2]");
}

TEST(JsonDecode, GenericMemberKeepsNumberKinds) {
  Card c = decodeCard(
      R"({"filters":{"b":[true,null,"x\u00e9",1.5,-2,18446744073709551615,1e2],"a":{},"b2":"\ud800"}})");
  const json::Value& f = c.filters;
  ASSERT_TRUE(f.is_object());
  EXPECT_EQ(f.at("a"), json::Value::object());
  const json::Value& b = f.at("b");
  ASSERT_EQ(b.size(), 7u);
  EXPECT_TRUE(b[0].get<bool>());
  EXPECT_TRUE(b[1].is_null());
  EXPECT_EQ(b[2].get<std::string>(), "x\xC3\xA9");
  EXPECT_TRUE(b[3].is_number_float());
  EXPECT_EQ(b[4].get<int64_t>(), -2);
  EXPECT_TRUE(b[5].is_number_unsigned());
  EXPECT_EQ(b[5].get<uint64_t>(), UINT64_MAX);
  EXPECT_TRUE(b[6].is_number_float());
  // A lone surrogate, which nlohmann's own parser refuses, becomes U+FFFD as in Go.
  EXPECT_EQ(f.at("b2").get<std::string>(), "\xEF\xBF\xBD");
}

TEST(JsonDecode, TypeMismatchNamesTheField) {
  struct Case {
    const char* body;
    const char* want;
    const char* field;
  };
  const Case cases[] = {
      {R"({"id":"7"})", "json: cannot decode string into field id of type int64", "id"},
      {R"({"id":1.5})", "json: cannot decode number 1.5 into field id of type int64", "id"},
      {R"({"id":1e2})", "json: cannot decode number 1e2 into field id of type int64", "id"},
      {R"({"id":9223372036854775808})",
       "json: cannot decode number 9223372036854775808 into field id of type int64", "id"},
      {R"({"labels":{}})", "json: cannot decode object into field labels of type list", "labels"},
      {R"({"labels":["a",2]})", "json: cannot decode number into field labels[1] of type string",
       "labels[1]"},
      {R"({"title":5})", "json: cannot decode number into field title of type string", "title"},
      {R"({"pinned":"true"})", "json: cannot decode string into field pinned of type bool",
       "pinned"},
      {R"({"position":"1"})", "json: cannot decode string into field position of type double",
       "position"},
      {R"({"position":1e400})",
       "json: cannot decode number 1e400 into field position of type double", "position"},
      {R"({"participants":[{"role":"x"},{"role":3}]})",
       "json: cannot decode number into field participants[1].role of type string",
       "participants[1].role"},
      {R"({"context":{"a":"x","b":[]}})",
       "json: cannot decode array into field context.b of type string", "context.b"},
      {R"({"owner":[]})", "json: cannot decode array into field owner of type object", "owner"},
      {R"({"filters":{"n":-1e999}})",
       "json: cannot decode number -1e999 into field filters of type double", "filters"},
      {R"({"TITLE":true})", "json: cannot decode bool into field title of type string", "title"},
      {"[1]", "json: cannot decode array into value of type object", ""},
      {R"("x")", "json: cannot decode string into value of type object", ""},
  };
  for (const auto& c : cases) {
    auto res = json::decode<Card>(c.body);
    ASSERT_FALSE(res.has_value()) << c.body;
    EXPECT_EQ(res.error().message(), c.want) << c.body;
    const auto* te = as<json::TypeError>(res.error());
    ASSERT_NE(te, nullptr) << c.body;
    EXPECT_EQ(te->field, c.field) << c.body;
  }

  auto errorOf = [](const auto& res) {
    return res.has_value() ? std::string("no error") : res.error().message();
  };
  EXPECT_EQ(errorOf(json::decode<int32_t>("3000000000")),
            "json: cannot decode number 3000000000 into value of type int32");
  EXPECT_EQ(errorOf(json::decode<uint64_t>("-1")),
            "json: cannot decode number -1 into value of type uint64");
  EXPECT_EQ(errorOf(json::decode<int64_t>("true")),
            "json: cannot decode bool into value of type int64");
}

TEST(JsonDecode, SyntaxErrorAnywhereOutranksTypeError) {
  auto res = json::decode<Card>(R"({"id":"x","title":})");
  ASSERT_FALSE(res.has_value());
  EXPECT_EQ(res.error().message(), "invalid character '}' looking for beginning of value");
  const auto* se = as<json::SyntaxError>(res.error());
  ASSERT_NE(se, nullptr);
  EXPECT_EQ(se->offset, 18u);
  EXPECT_EQ(as<json::TypeError>(res.error()), nullptr);

  // Unknown members are skipped but still checked.
  res = json::decode<Card>(R"({"zzz":[1,,2],"id":1})");
  ASSERT_FALSE(res.has_value());
  EXPECT_EQ(res.error().message(), "invalid character ',' looking for beginning of value");
}

TEST(JsonDecode, DecodeIntoKeepsWhatTheBodyDoesNotName) {
  Card c;
  c.title = "kept";
  c.labels = {"old"};
  c.context = {{"a", "1"}};
  ASSERT_TRUE(json::decode_into(R"({"id":3,"labels":["new"],"context":{"b":"2"}})", c));
  EXPECT_EQ(c.id, 3);
  EXPECT_EQ(c.title, "kept");
  EXPECT_EQ(c.labels, std::vector<std::string>{"new"});  // lists are replaced
  EXPECT_EQ(c.context, (std::map<std::string, std::string>{{"a", "1"}, {"b", "2"}}));
}

TEST(JsonEncode, FieldsInOrderWithOmitEmptyAndNulls) {
  EXPECT_EQ(json::encode(Card{}),
            R"({"id":0,"title":"","position":0,"pinned":false,"due_date":null,"labels":[],)"
            R"("participants":[],"context":{},"filters":null,"raw":null})");

  Card c;
  c.id = 42;
  c.title = "Fix <b> & co";
  c.position = 1.5;
  c.pinned = true;
  c.due_date = "2026-12-15T02:00:00Z";
  c.budget = 0.0;  // present, so written despite omitempty
  c.labels = {"needs-review"};
  c.participants = {{"u1", "hero"}};
  c.context = {{"z", "1"}, {"B", "2"}, {"a", "3"}};
  c.filters = {{"labels", {"x"}}, {"column", "review"}};
  c.raw.text = R"({"z":1,  "b" : [1, 2.50], "s": "a <b>"})";
  c.owner = Participant{"u2", ""};
  c.slug = "repo";
  EXPECT_EQ(
      json::encode(c),
      R"({"id":42,"title":"Fix \u003cb\u003e \u0026 co","position":1.5,"pinned":true,)"
      R"("due_date":"2026-12-15T02:00:00Z","budget":0,"labels":["needs-review"],)"
      R"("participants":[{"user_id":"u1","role":"hero"}],"context":{"B":"2","a":"3","z":"1"},)"
      R"("filters":{"column":"review","labels":["x"]},)"
      R"("raw":{"z":1,"b":[1,2.50],"s":"a \u003cb\u003e"},"owner":{"user_id":"u2","role":""},)"
      R"("slug":"repo"})");
}

struct Sparse {
  std::string s{};
  bool b = false;
  int64_t i = 0;
  double d = 0;
  std::vector<int64_t> list{};
  std::map<std::string, int64_t> map{};
  std::optional<int64_t> opt{};
  json::RawJson raw{};
  json::Value value{};
  static constexpr auto json_fields() {
    using json::omitempty;
    return json::fields(
        field(&Sparse::s, "s", omitempty), field(&Sparse::b, "b", omitempty),
        field(&Sparse::i, "i", omitempty), field(&Sparse::d, "d", omitempty),
        field(&Sparse::list, "list", omitempty), field(&Sparse::map, "map", omitempty),
        field(&Sparse::opt, "opt", omitempty), field(&Sparse::raw, "raw", omitempty),
        field(&Sparse::value, "value", omitempty));
  }
};

TEST(JsonEncode, OmitEmptyFollowsGoRules) {
  struct Case {
    Sparse value;
    const char* want;
  };
  const Case cases[] = {
      {{}, "{}"},
      {{.value = json::Value::object()}, "{}"},
      {{.value = json::Value::array()}, "{}"},
      {{.s = "x"}, R"({"s":"x"})"},
      {{.b = true}, R"({"b":true})"},
      {{.i = -1}, R"({"i":-1})"},
      {{.d = 0.5}, R"({"d":0.5})"},
      {{.list = {0}}, R"({"list":[0]})"},
      {{.map = {{"k", 0}}}, R"({"map":{"k":0}})"},
      {{.opt = 0}, R"({"opt":0})"},
      {{.raw = {"null"}}, R"({"raw":null})"},
      {{.value = 0}, R"({"value":0})"},
      {{.value = ""}, R"({"value":""})"},
  };
  for (const auto& c : cases) EXPECT_EQ(json::encode(c.value), c.want);
}

TEST(JsonRoundTrip, EncodeThenDecodeGivesTheSameRecord) {
  Card c;
  c.id = -9;
  c.title = "caf\xC3\xA9 \xE2\x80\xA8 <ok> \"q\" \\ \t";
  c.position = 0.1;
  c.due_date = "";
  c.budget = 1e-7;
  c.labels = {"a", ""};
  c.participants = {{"u", "hero"}, {}};
  c.context = {{"k", "v"}};
  c.filters = {{"n", 1}, {"f", 2.25}, {"s", "x"}, {"l", {true, nullptr}}};
  c.raw.text = R"({"a":[1,2]})";
  c.owner = Participant{"o", "helper"};
  c.slug = "s";
  std::string text = json::encode(c);
  auto back = json::decode<Card>(text);
  ASSERT_TRUE(back.has_value()) << back.error().message();
  EXPECT_EQ(*back, c);
  EXPECT_EQ(json::encode(*back), text);

  // Text in canonical form comes back unchanged.
  const char* canonical =
      R"({"id":1,"title":"t","position":2,"pinned":false,"due_date":null,"labels":[],)"
      R"("participants":[],"context":{},"filters":{"a":[1,"b"]},"raw":[1,2.50]})";
  auto decoded = json::decode<Card>(canonical);
  ASSERT_TRUE(decoded.has_value());
  EXPECT_EQ(json::encode(*decoded), canonical);
}

}  // namespace
}  // namespace harbinet::base
