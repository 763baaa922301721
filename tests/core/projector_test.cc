/*
 * Exercises a projector whose two conversions return their input pair whatever projection string
 * it was built from. The string still matters for empty() and for logging: only the empty one is
 * expected to write to stderr. The last test compares the banner text with what the printing
 * function puts into a file.
 */
#include "core/projector.h"

#include <cstdio>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/log.h"

namespace veloria::core {
namespace {

using ::testing::HasSubstr;
using ::testing::IsEmpty;

TEST(Projector, ConversionsAreIdentity) {
  for (const Projector& p : {Projector::New("+proj=tmerc +lat_0=39.9"), Projector::New("")}) {
    EXPECT_EQ(p.LngLat2XY(116.39, 39.9), std::make_pair(116.39, 39.9));
    EXPECT_EQ(p.XY2LngLat(-12.5, 3e6), std::make_pair(-12.5, 3e6));
  }
}

TEST(Projector, EmptyProjectionIsLogged) {
  // One of the expected lines is a DEBUG line, so the level is lowered before the first capture.
  // The level outlives this test, which is why it goes back to kInfo before the expectations.
  SetLogLevel(LogLevel::kDebug);
  testing::internal::CaptureStderr();
  const Projector empty = Projector::New("");
  empty.LngLat2XY(1, 2);
  const std::string empty_log = testing::internal::GetCapturedStderr();

  testing::internal::CaptureStderr();
  const Projector given = Projector::New("+proj=tmerc");
  given.XY2LngLat(1, 2);
  const std::string given_log = testing::internal::GetCapturedStderr();
  SetLogLevel(LogLevel::kInfo);

  EXPECT_TRUE(empty.empty());
  EXPECT_FALSE(given.empty());
  EXPECT_THAT(empty_log, HasSubstr("[projector] ["));
  EXPECT_THAT(empty_log, HasSubstr("[WARNING] projector is empty\n"));
  EXPECT_THAT(empty_log, HasSubstr("[DEBUG] projector is empty\n"));
  EXPECT_THAT(given_log, IsEmpty());
}

TEST(Projector, BannerLines) {
  const std::string rule = "====================================\n";
  EXPECT_EQ(std::string(NoProjBanner()),
            rule + "WARNING: NO-PROJ Version\n" + rule +
                "This is NO-PROJ Version, the projector is disabled, all the coordinates are XY "
                "coordinates, the XY2LngLat and LngLat2XY will return the same value rather than "
                "the real value.\n\nAffected functions\n"
                "- All outputs involving latitude and longitude will no longer be correct.\n"
                "- The setting of the microscopic_range will no longer work correctly.\n" +
                rule);

  std::FILE* file = std::tmpfile();
  ASSERT_NE(file, nullptr);
  PrintNoProjBanner(file);
  std::rewind(file);
  // The buffer has one spare byte, so output longer than the banner gives a longer string and
  // fails the comparison; the resize cuts it to the bytes actually read.
  std::string written(NoProjBanner().size() + 1, '\0');
  written.resize(std::fread(written.data(), 1, written.size(), file));
  std::fclose(file);
  EXPECT_EQ(written, NoProjBanner());
}

}  // namespace
}  // namespace veloria::core
