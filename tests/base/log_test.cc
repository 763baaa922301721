/*
 * Checks the layout of a log line, the mapping of level names, and a panic that logs and then
 * aborts. The log level is process-wide state, so the test that changes it sets it again at its
 * end.
 */
#include "base/log.h"

#include <regex>

#include <gtest/gtest.h>

namespace veloria {
namespace {

TEST(LogLine, HasModuleTimeLevelAndMessage) {
  const std::string line = FormatLogLine("syncer", LogLevel::kWarning, "sync start, waiting...");
  const std::regex pattern(
      R"(\[syncer\] \[\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\.\d{4}\] \[WARNING\] sync start, waiting\.\.\.\n)");
  // The whole line has to match, final newline included; the time has four fraction digits.
  EXPECT_TRUE(std::regex_match(line, pattern)) << line;
}

TEST(LogLine, PlaceholdersInMessagesFollowTheReplacementOrder) {
  struct Case {
    std::string module;
    std::string message;
    std::string expected_tail;  // after the time
  };
  const Case cases[] = {
      // The template's own %lvl% and %module% come first, so the message keeps its copies.
      {"m", "100% done %lvl% %module%", "[INFO] 100% done %lvl% %module%\n"},
      {"", "no module", "[INFO] no module\n"},
  };
  for (const auto& c : cases) {
    const std::string line = FormatLogLine(c.module, LogLevel::kInfo, c.message);
    // With an empty module name the placeholder stays in the line as it is. Head and tail are
    // compared separately because the time between them changes from run to run.
    const std::string head = c.module.empty() ? "[%module%] [" : "[" + c.module + "] [";
    EXPECT_EQ(line.substr(0, head.size()), head) << line;
    EXPECT_EQ(line.substr(line.size() - c.expected_tail.size()), c.expected_tail) << line;
  }
}

TEST(LogLevel, OptionNamesMapToRanks) {
  EXPECT_EQ(ParseLogLevel("warn"), LogLevel::kWarning);
  EXPECT_EQ(ParseLogLevel("critical"), LogLevel::kFatal);
  EXPECT_EQ(ParseLogLevel("off"), LogLevel::kPanic);
  EXPECT_EQ(ParseLogLevel("verbose"), std::nullopt);
  EXPECT_EQ(LogLevelName(LogLevel::kFatal), "FATAL");
}

TEST(LoggerDeathTest, PanicIsWrittenEvenWhenOffAndAborts) {
  // Set before the death test so that the child process runs with logging off too.
  SetLogLevel(LogLevel::kPanic);
  Logger logger("sidecar");
  EXPECT_DEATH(logger.Panic("failed to serve: {}", "port taken"),
               R"(\[sidecar\] .*\[PANIC\] failed to serve: port taken)");
  SetLogLevel(LogLevel::kInfo);
}

}  // namespace
}  // namespace veloria
