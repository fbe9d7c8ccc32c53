#include "base/flags.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace harbinet::base {
namespace {

using Strings = std::vector<std::string>;

// A flag set with text and Boolean flags, defaults both zero and non-zero.
struct Fixture {
  std::string config;
  std::string name;
  bool doctor = false;
  bool on = false;
  bool v = false;
  FlagSet fs{"prog"};

  Fixture() {
    fs.string_var(&config, "config", "", "Path to config YAML file");
    fs.string_var(&name, "name", "bob", "who to greet");
    fs.bool_var(&doctor, "doctor", false, "run the doctor");
    fs.bool_var(&on, "on", true, "switched on");
    fs.bool_var(&v, "v", false, "verbose");
  }

  Strings setFlags() const {
    Strings out;
    fs.visit([&](std::string_view n) { out.emplace_back(n); });
    return out;
  }
};

TEST(FlagSet, Parse) {
  struct Case {
    Strings args;
    std::string config = "";
    std::string name = "bob";
    bool doctor = false;
    bool on = true;
    Strings rest = {};
    Strings set = {};
  };
  const Case cases[] = {
      {.args = {}},
      {.args = {"-config", "a.yaml"}, .config = "a.yaml", .set = {"config"}},
      {.args = {"--config", "a.yaml"}, .config = "a.yaml", .set = {"config"}},
      {.args = {"-config=a.yaml"}, .config = "a.yaml", .set = {"config"}},
      {.args = {"--config=a=b"}, .config = "a=b", .set = {"config"}},
      // An empty value after "=" is a value, and it counts as set.
      {.args = {"-name="}, .name = "", .set = {"name"}},
      // The next argument is a text flag's value even when it looks like a flag.
      {.args = {"-config", "-doctor"}, .config = "-doctor", .set = {"config"}},
      {.args = {"-config", "a", "-config", "b"}, .config = "b", .set = {"config"}},
      {.args = {"-doctor"}, .doctor = true, .set = {"doctor"}},
      {.args = {"--doctor"}, .doctor = true, .set = {"doctor"}},
      // A bare Boolean flag never takes the next argument: "false" stops parsing.
      {.args = {"-doctor", "false", "-config", "x"},
       .doctor = true,
       .rest = {"false", "-config", "x"},
       .set = {"doctor"}},
      {.args = {"-on=false"}, .on = false, .set = {"on"}},
      {.args = {"-doctor", "-doctor=0"}, .doctor = false, .set = {"doctor"}},
      // Set whatever the value, even the default.
      {.args = {"-on=true"}, .set = {"on"}},
      {.args = {"-doctor", "-config=c"},
       .config = "c",
       .doctor = true,
       .set = {"config", "doctor"}},
      {.args = {"run", "-doctor"}, .rest = {"run", "-doctor"}},
      {.args = {"-doctor", "-", "-on=0"},
       .doctor = true,
       .rest = {"-", "-on=0"},
       .set = {"doctor"}},
      {.args = {"-doctor", "--", "-on=0"}, .doctor = true, .rest = {"-on=0"}, .set = {"doctor"}},
      {.args = {"--", "--"}, .rest = {"--"}},
      {.args = {""}, .rest = {""}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    Fixture f;
    ASSERT_TRUE(f.fs.parse(c.args).has_value());
    EXPECT_EQ(f.config, c.config);
    EXPECT_EQ(f.name, c.name);
    EXPECT_EQ(f.doctor, c.doctor);
    EXPECT_EQ(f.on, c.on);
    EXPECT_EQ(f.fs.args(), c.rest);
    EXPECT_EQ(f.setFlags(), c.set);
    for (const char* n : {"config", "name", "doctor", "on", "v"}) {
      EXPECT_EQ(f.fs.was_set(n), std::ranges::find(c.set, n) != c.set.end()) << n;
    }
  }
}

TEST(FlagSet, BooleanSpellings) {
  struct Case {
    std::string value;
    bool want;
  };
  const Case cases[] = {
      {"1", true},    {"t", true},      {"T", true},      {"TRUE", true},
      {"true", true}, {"True", true},   {"0", false},     {"f", false},
      {"F", false},   {"FALSE", false}, {"false", false}, {"False", false},
  };
  for (const Case& c : cases) {
    Fixture f;
    f.doctor = !c.want;
    ASSERT_TRUE(f.fs.parse(Strings{"-doctor=" + c.value}).has_value()) << c.value;
    EXPECT_EQ(f.doctor, c.want) << c.value;
  }
}

TEST(FlagSet, Errors) {
  struct Case {
    Strings args;
    std::string want;
  };
  const Case cases[] = {
      {{"-x"}, "flag provided but not defined: -x"},
      {{"--x=1"}, "flag provided but not defined: -x"},
      {{"-doctor", "-nope", "-config"}, "flag provided but not defined: -nope"},
      {{"-config"}, "flag needs an argument: -config"},
      {{"--config"}, "flag needs an argument: -config"},
      {{"-doctor=x"}, "invalid boolean value \"x\" for -doctor: parse error"},
      {{"-doctor="}, "invalid boolean value \"\" for -doctor: parse error"},
      {{"-doctor=yes"}, "invalid boolean value \"yes\" for -doctor: parse error"},
      {{"-doctor=tRUE"}, "invalid boolean value \"tRUE\" for -doctor: parse error"},
      {{"-doctor=a\"b\\\n\x01"},
       "invalid boolean value \"a\\\"b\\\\\\n\\x01\" for -doctor: parse error"},
      {{"-doctor=\xe2\x80\x94\xff"},
       "invalid boolean value \"\xe2\x80\x94\\xff\" for -doctor: parse error"},
      {{"---x"}, "bad flag syntax: ---x"},
      {{"---doctor"}, "bad flag syntax: ---doctor"},
      {{"-=x"}, "bad flag syntax: -=x"},
      {{"--=x"}, "bad flag syntax: --=x"},
      {{"-="}, "bad flag syntax: -="},
  };
  for (const Case& c : cases) {
    Fixture f;
    Status st = f.fs.parse(c.args);
    ASSERT_FALSE(st.has_value()) << c.want;
    EXPECT_EQ(st.error().message(), c.want);
    EXPECT_FALSE(is(st.error(), ErrHelp)) << c.want;
  }
}

TEST(FlagSet, ValuesBeforeAnErrorStay) {
  Fixture f;
  Status st = f.fs.parse(Strings{"-doctor", "-config=a", "-x", "rest"});
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(f.doctor);
  EXPECT_EQ(f.config, "a");
  EXPECT_EQ(f.fs.args(), Strings{"rest"});
}

TEST(FlagSet, HelpWhenNotDefined) {
  for (const Strings& args : {Strings{"-h"}, Strings{"-help"}, Strings{"--help"}, Strings{"--h"},
                              Strings{"-help=x"}, Strings{"-doctor", "-h", "-x"}}) {
    Fixture f;
    Status st = f.fs.parse(args);
    ASSERT_FALSE(st.has_value()) << ::testing::PrintToString(args);
    EXPECT_TRUE(is(st.error(), ErrHelp)) << ::testing::PrintToString(args);
  }
}

TEST(FlagSet, HelpNamesCanBeDefined) {
  Fixture f;
  bool h = false;
  f.fs.bool_var(&h, "h", false, "host mode");
  ASSERT_TRUE(f.fs.parse(Strings{"-h"}).has_value());
  EXPECT_TRUE(h);
  EXPECT_FALSE(f.fs.parse(Strings{"-help"}).has_value());
}

TEST(FlagSet, DefineSetsTargetToDefault) {
  std::string s = "junk";
  bool b = false;
  FlagSet fs("prog");
  fs.string_var(&s, "s", "dflt", "");
  fs.bool_var(&b, "b", true, "");
  EXPECT_EQ(s, "dflt");
  EXPECT_TRUE(b);
}

TEST(FlagSetDeathTest, RedefinitionAborts) {
  std::string a, b;
  FlagSet fs("prog");
  fs.string_var(&a, "config", "", "");
  EXPECT_DEATH(fs.string_var(&b, "config", "", ""), "flag redefined: config");
}

TEST(FlagSet, Usage) {
  Fixture f;
  std::string path;
  f.fs.string_var(&path, "out", "", "write the report to `file`\nsecond line");
  const std::string want =
      "Usage of prog:\n"
      "  -config string\n"
      "    \tPath to config YAML file\n"
      "  -doctor\n"
      "    \trun the doctor\n"
      "  -name string\n"
      "    \twho to greet (default \"bob\")\n"
      "  -on\n"
      "    \tswitched on (default true)\n"
      "  -out file\n"
      "    \twrite the report to file\n"
      "    \tsecond line\n"
      "  -v\tverbose\n";
  EXPECT_EQ(f.fs.usage(), want);
  // Parsing changes values, not the listed defaults.
  ASSERT_TRUE(f.fs.parse(Strings{"-name=al", "-on=0"}).has_value());
  EXPECT_EQ(f.fs.usage(), want);
}

}  // namespace
}  // namespace harbinet::base
