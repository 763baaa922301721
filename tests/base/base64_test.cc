#include "base/base64.h"

#include <gtest/gtest.h>

namespace veloria {
namespace {

TEST(Base64Test, DecodesPaddedTextAndSkipsLineBreaks) {
  const struct {
    const char* text;
    const char* bytes;
  } kCases[] = {{"", ""}, {"YQ==", "a"}, {"YWI=", "ab"}, {"YWJj", "abc"},
                {"Y29udHJv\nbDoK", "control:\n"}, {"Y29udHJv\r\nbDoK\n", "control:\n"}};
  for (const auto& c : kCases) {
    Result<std::string> decoded = DecodeBase64(c.text);
    ASSERT_TRUE(decoded.ok()) << c.text << ": " << decoded.error();
    EXPECT_EQ(*decoded, c.bytes);
  }
}

TEST(Base64Test, RefusesWhatIsNotStandardPaddedBase64) {
  const struct {
    const char* text;
    const char* error;
  } kCases[] = {
      {"YQ", "illegal base64 data at input byte 2"},      // missing padding
      {"Y===", "illegal base64 data at input byte 1"},    // padding too early
      {"YQ==YQ==", "illegal base64 data at input byte 4"},  // data after padding
      {"YW-j", "illegal base64 data at input byte 2"},    // URL alphabet
      {"YQ=a", "illegal base64 data at input byte 3"},
  };
  for (const auto& c : kCases) {
    Result<std::string> decoded = DecodeBase64(c.text);
    ASSERT_FALSE(decoded.ok()) << c.text;
    EXPECT_EQ(decoded.error(), c.error) << c.text;
  }
}

}  // namespace
}  // namespace veloria
