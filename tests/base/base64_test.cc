/*
 * Checks base64 decoding and encoding against tables of text and bytes, and a streaming decoder
 * that takes its text in pieces. The one-shot decoder returns either the bytes or an error message
 * with an input offset. The streaming one appends to the caller's string in Feed, and Complete
 * then tells whether the text stopped at a whole group.
 */
#include "base/base64.h"

#include <string>
#include <utility>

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

// The offset is the index of the first character that cannot stand there, or the length when the
// text stops early: "YQ" fails at 2, its end.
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

TEST(Base64Test, EncodesRfcVectors) {
  // The last case passes its length because its third byte is zero, which would otherwise end the
  // string. ff fe 00 splits into the six-bit values 63, 63, 56 and 0, hence "//4A".
  const std::pair<std::string, std::string> cases[] = {{"", ""},
                                                       {"f", "Zg=="},
                                                       {"fo", "Zm8="},
                                                       {"foo", "Zm9v"},
                                                       {"foob", "Zm9vYg=="},
                                                       {"fooba", "Zm9vYmE="},
                                                       {"foobar", "Zm9vYmFy"},
                                                       {std::string("\xff\xfe\x00", 3), "//4A"}};
  for (const auto& [plain, encoded] : cases) EXPECT_EQ(EncodeBase64(plain), encoded) << plain;
}

TEST(Base64Test, StreamDecoderHandlesAnySplitAndPaddingBetweenFlushes) {
  // Two flushes, each padded, as a gRPC-Web client may send them.
  const std::string text = EncodeBase64("hello") + EncodeBase64("\x01\x02 world");
  const std::string expected = "hello\x01\x02 world";
  // The text has 8 + 12 characters, so 21 splits run, with an empty piece at either end.
  for (std::size_t split = 0; split <= text.size(); ++split) {
    Base64StreamDecoder decoder;
    std::string out;
    ASSERT_TRUE(decoder.Feed(text.substr(0, split), &out));
    ASSERT_TRUE(decoder.Feed(text.substr(split), &out));
    EXPECT_TRUE(decoder.Complete());
    EXPECT_EQ(out, expected) << "split at " << split;
  }
}

TEST(Base64Test, StreamDecoderRejectsBadInput) {
  for (std::string bad : {"Zm9v!", "A===", "Zg=a", "=AAA"}) {
    Base64StreamDecoder decoder;
    std::string out;
    bool fed = decoder.Feed(bad, &out);
    EXPECT_FALSE(fed && decoder.Complete()) << bad;
  }
  Base64StreamDecoder truncated;
  std::string out;
  // More text could still finish this group, so Feed accepts it and only Complete reports the gap.
  EXPECT_TRUE(truncated.Feed("Zm9", &out));
  EXPECT_FALSE(truncated.Complete());
}

}  // namespace
}  // namespace veloria
