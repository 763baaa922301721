/*
 * Checks a command-line parser that writes option values straight into variables registered with
 * it. The fixture binds one variable per option, a test passes an argument list to Parse, then
 * looks at the outcome, the error text and the variables. Values set by one Parse stay in place
 * for the next one on the same fixture.
 */
#include "base/flags.h"

#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace veloria {
namespace {

using ::testing::HasSubstr;

struct Values {
  std::string job = "job0";
  int64_t count = 100;
  uint64_t seed = 0;
  double ratio = 0.5;
  bool fast = false;
  bool randomize = true;
};

class FlagsTest : public ::testing::Test {
 protected:
  // The flag set is given pointers into v_, which is declared before flags_ and so is built first
  // and destroyed last.
  FlagsTest() : flags_("prog") {
    flags_.String(&v_.job, "job", "the job");
    flags_.Int(&v_.count, "log.count", "how many");
    flags_.Uint64(&v_.seed, "rand.seed", "seed");
    flags_.Double(&v_.ratio, "ratio", "a ratio");
    flags_.Bool(&v_.fast, "no-parallel", "go fast");
    flags_.Bool(&v_.randomize, "randomize", "randomize");
  }
  FlagSet::ParseResult Parse(std::vector<std::string> args) { return flags_.Parse(args); }

  Values v_;
  FlagSet flags_;
};

TEST_F(FlagsTest, AcceptsEveryWrittenForm) {
  // Mixes one and two dashes, and values after "=" or in the next argument. The seed is 2^64 - 1,
  // the largest uint64, and a bool option without a value becomes true.
  auto result = Parse({"-job", "a b", "--log.count=-7", "-rand.seed", "18446744073709551615",
                       "-ratio=1e-3", "-no-parallel", "-randomize=false"});
  ASSERT_EQ(result.outcome, FlagSet::Outcome::kOk) << result.error;
  EXPECT_EQ(v_.job, "a b");
  EXPECT_EQ(v_.count, -7);
  EXPECT_EQ(v_.seed, UINT64_MAX);
  EXPECT_DOUBLE_EQ(v_.ratio, 1e-3);
  EXPECT_TRUE(v_.fast);
  EXPECT_FALSE(v_.randomize);
}

TEST_F(FlagsTest, EmptyValuesAndDefaults) {
  auto result = Parse({"-job="});
  ASSERT_EQ(result.outcome, FlagSet::Outcome::kOk);
  EXPECT_EQ(v_.job, "");
  EXPECT_EQ(v_.count, 100);
  EXPECT_TRUE(v_.randomize);
  // A value that looks like an option is still the value.
  ASSERT_EQ(Parse({"-job", "-x"}).outcome, FlagSet::Outcome::kOk);
  EXPECT_EQ(v_.job, "-x");
}

TEST_F(FlagsTest, RefusesWhatIsNotAnOptionOrValue) {
  // Errors are matched as substrings. A bool option does not take the next argument, so in
  // "-no-parallel false" the word "false" is left over and refused. The 20-digit count is beyond
  // the int64 range.
  const struct {
    std::vector<std::string> args;
    const char* error;
  } kCases[] = {
      {{"-nope"}, "not defined: -nope"},
      {{"-log.count=abc"}, "invalid value \"abc\" for int option -log.count"},
      {{"-log.count", "1.5"}, "invalid value \"1.5\""},
      {{"-log.count=99999999999999999999"}, "invalid value"},
      {{"-rand.seed=-1"}, "invalid value \"-1\" for uint64"},
      {{"-ratio=fast"}, "for float option -ratio"},
      {{"-no-parallel=maybe"}, "for bool option -no-parallel"},
      {{"-job"}, "needs an argument: -job"},
      {{"-no-parallel", "false"}, "unexpected argument \"false\""},
      {{"positional"}, "unexpected argument"},
      {{"---job=x"}, "bad option syntax"},
  };
  for (const auto& c : kCases) {
    auto result = Parse(c.args);
    EXPECT_EQ(result.outcome, FlagSet::Outcome::kError) << c.args[0];
    EXPECT_THAT(result.error, HasSubstr(c.error)) << c.args[0];
  }
}

TEST_F(FlagsTest, HelpIsItsOwnOutcome) {
  EXPECT_EQ(Parse({"-h"}).outcome, FlagSet::Outcome::kHelp);
  EXPECT_EQ(Parse({"--help"}).outcome, FlagSet::Outcome::kHelp);
}

TEST_F(FlagsTest, UsageListsEveryOptionSortedWithTypeDefaultAndHelp) {
  const std::string usage = flags_.Usage();
  EXPECT_THAT(usage, HasSubstr("  -job string\n        the job (default \"job0\")\n"));
  EXPECT_THAT(usage, HasSubstr("  -log.count int\n        how many (default 100)\n"));
  EXPECT_THAT(usage, HasSubstr("  -ratio float\n        a ratio (default 0.5)\n"));
  EXPECT_THAT(usage, HasSubstr("  -randomize bool\n        randomize (default true)\n"));
  EXPECT_THAT(usage, HasSubstr("  -rand.seed uint64\n        seed (default 0)\n"));
  EXPECT_LT(usage.find("-job"), usage.find("-log.count"));
  // The fixture registers -rand.seed before -no-parallel, so this order holds only if the usage
  // text is sorted and not in order of registration.
  EXPECT_LT(usage.find("-no-parallel"), usage.find("-rand.seed"));
}

}  // namespace
}  // namespace veloria
