// The protocol's pure pieces: percent-encoding, time-out headers, framing,
// gzip, Connect error bodies and content types.

#include <chrono>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "rpc/connect_error.h"
#include "rpc/grpc_frame.h"
#include "rpc/gzip.h"
#include "rpc/percent_encoding.h"
#include "rpc/timeout_header.h"
#include "rpc/wire_format.h"

namespace veloria::rpc {
namespace {

using namespace std::chrono_literals;

// Each pair of expectations covers one direction, and the full byte range ties them together.
// Bytes outside printable ASCII are escaped one at a time, so the two-byte UTF-8 character here
// becomes two escapes.
TEST(PercentEncodingTest, EncodesAllButPrintableAsciiAndRoundTrips) {
  // The percent sign is escaped as well; left bare, it could be mistaken for the start of an
  // escape when decoded.
  EXPECT_EQ(PercentEncodeGrpcMessage("50% done: \xc3\xbc\n"), "50%25 done: %C3%BC%0A");
  EXPECT_EQ(PercentEncodeGrpcMessage("plain ~text!"), "plain ~text!");
  std::string all;
  // Pushing bytes one by one keeps the zero byte, which would end the string if it were built from
  // a C literal.
  for (int b = 0; b < 256; ++b) all.push_back(static_cast<char>(b));
  EXPECT_EQ(PercentDecodeGrpcMessage(PercentEncodeGrpcMessage(all)), all);
  // Malformed escapes are kept as they are.
  EXPECT_EQ(PercentDecodeGrpcMessage("100%"), "100%");
  // "%zz" has no hex digits and "%4" ends after one, so neither is a full escape.
  EXPECT_EQ(PercentDecodeGrpcMessage("%zz%4"), "%zz%4");
  // Decoding takes hex digits in either case, though encoding writes upper case.
  EXPECT_EQ(PercentDecodeGrpcMessage("a%20b%c3%BC"), "a b\xc3\xbc");
}

TEST(TimeoutHeaderTest, ParsesGrpcTimeouts) {
  EXPECT_EQ(ParseGrpcTimeout("1H"), 3600s);
  EXPECT_EQ(ParseGrpcTimeout("2M"), 120s);
  EXPECT_EQ(ParseGrpcTimeout("3S"), 3s);
  EXPECT_EQ(ParseGrpcTimeout("250m"), 250ms);
  EXPECT_EQ(ParseGrpcTimeout("7u"), 7us);
  EXPECT_EQ(ParseGrpcTimeout("99999999n"), 99999999ns);
  // Zero is a valid time-out and must stay distinct from nullopt, which means unparsable.
  EXPECT_EQ(ParseGrpcTimeout("0m"), 0ns);
  // The largest value must not overflow into a negative duration.
  EXPECT_GT(*ParseGrpcTimeout("99999999H"), 24h * 365 * 50);
  // At most eight digits are accepted: 99999999n passes above, the nine digits here fail. A
  // missing number or unit, a sign, a fraction and a leading space fail too.
  for (const char* bad : {"", "S", "10", "123456789S", "10s", "-1S", "1.5S", " 1S"}) {
    EXPECT_EQ(ParseGrpcTimeout(bad), std::nullopt) << bad;
  }
}

// The Connect form is a bare count of milliseconds with no unit, up to ten digits long; the
// eleven-digit value is refused.
TEST(TimeoutHeaderTest, ParsesConnectTimeouts) {
  EXPECT_EQ(ParseConnectTimeout("0"), 0ms);
  EXPECT_EQ(ParseConnectTimeout("1500"), 1500ms);
  EXPECT_EQ(ParseConnectTimeout("9999999999"), 9999999999ms);
  for (const char* bad : {"", "12345678901", "1e3", "-5", "10ms"}) {
    EXPECT_EQ(ParseConnectTimeout(bad), std::nullopt) << bad;
  }
}

// The finest unit whose count fits in eight digits wins. 1500ms is 1500000000n, ten digits, so it
// becomes 1500000u; 100s would be 100000000u, nine digits, so it becomes 100000m.
TEST(TimeoutHeaderTest, FormatsTheShortestTextThatIsNotShorterThanAsked) {
  EXPECT_EQ(FormatGrpcTimeout(1500ms), "1500000u");
  EXPECT_EQ(FormatGrpcTimeout(250ns), "250n");
  EXPECT_EQ(FormatGrpcTimeout(100s), "100000m");
  EXPECT_EQ(FormatGrpcTimeout(200000s), "200000S");
  // 100000001 ns needs nine digits, so it moves to microseconds, where 100000.001 is rounded up.
  // Rounding down would shorten the caller's deadline.
  EXPECT_EQ(FormatGrpcTimeout(std::chrono::nanoseconds(100000001)), "100001u");
  for (std::chrono::nanoseconds d : {1000000ns, 1000000000ns, 3600000000000ns, 123456789ns}) {
    EXPECT_GE(*ParseGrpcTimeout(FormatGrpcTimeout(d)), d);
  }
}

// The stream is 26 bytes: payloads of 5, 0 and 6 bytes, each behind a 5-byte header. The cuts
// therefore fall inside headers, inside payloads and between frames, and cuts 0 and 26 also feed
// an empty piece.
TEST(GrpcFrameTest, ReaderSplitsAStreamCutAtEveryByte) {
  const std::string stream =
      EncodeFrame(0, "first") + EncodeFrame(kFrameCompressed, "") + EncodeFrame(0x80, "t: 1\r\n");
  for (std::size_t cut = 0; cut <= stream.size(); ++cut) {
    FrameReader reader(100);
    std::vector<Frame> frames;
    ASSERT_TRUE(reader.Feed(stream.substr(0, cut), &frames).ok());
    ASSERT_TRUE(reader.Feed(stream.substr(cut), &frames).ok());
    // This must be an ASSERT, since the lines below index three frames.
    ASSERT_EQ(frames.size(), 3u) << "cut at " << cut;
    EXPECT_EQ(frames[0].payload, "first");
    EXPECT_EQ(frames[1].flags, kFrameCompressed);
    EXPECT_EQ(frames[1].payload, "");
    EXPECT_EQ(frames[2].flags, 0x80);
    EXPECT_TRUE(reader.AtBoundary());
  }
  FrameReader partial(100);
  std::vector<Frame> frames;
  // Six bytes are the whole header and one of three payload bytes, so no frame may come out yet.
  ASSERT_TRUE(partial.Feed(EncodeFrame(0, "abc").substr(0, 6), &frames).ok());
  EXPECT_TRUE(frames.empty());
  EXPECT_FALSE(partial.AtBoundary());
}

TEST(GrpcFrameTest, ReaderRefusesAnOversizedFrameFromItsHeaderAlone) {
  FrameReader reader(1000);
  std::vector<Frame> frames;
  // A header lying about a 4 GiB payload, with no payload behind it.
  Status status = reader.Feed(std::string("\x00\xff\xff\xff\xff", 5), &frames);
  EXPECT_EQ(status.code, Code::kResourceExhausted);
  EXPECT_THAT(status.message, ::testing::HasSubstr("1000"));
  // The refusal is permanent: a valid frame fed afterwards gets the same error and is not
  // delivered.
  EXPECT_EQ(reader.Feed(EncodeFrame(0, "ok"), &frames).code, Code::kResourceExhausted);
  EXPECT_TRUE(frames.empty());

  // The limit is inclusive: three payload bytes pass a limit of three, and the header does not
  // count towards it.
  FrameReader exact(3);
  EXPECT_TRUE(exact.Feed(EncodeFrame(0, "abc"), &frames).ok());
  EXPECT_EQ(frames.size(), 1u);
}

TEST(GzipTest, RoundTripsAndRejectsDamage) {
  std::string text;
  for (int i = 0; i < 5000; ++i) text += "lane " + std::to_string(i % 17) + ";";
  std::string packed = GzipCompress(text);
  EXPECT_LT(packed.size(), text.size() / 4);
  std::string out;
  // The second argument caps the unpacked size and is inclusive, so the exact size passes and one
  // byte less fails below.
  ASSERT_TRUE(GzipDecompress(packed, text.size(), &out).ok());
  EXPECT_EQ(out, text);
  // `out` still holds the long text here, so the empty result also shows that old content is
  // replaced, not appended to.
  ASSERT_TRUE(GzipDecompress(GzipCompress(""), 0, &out).ok());
  EXPECT_EQ(out, "");

  EXPECT_EQ(GzipDecompress(packed, text.size() - 1, &out).code, Code::kResourceExhausted);
  EXPECT_EQ(GzipDecompress(packed.substr(0, packed.size() / 2), text.size(), &out).code,
            Code::kInvalidArgument);
  // Losing three bytes damages just the 8-byte gzip trailer, so even a stream with all its
  // compressed data must be refused as incomplete.
  EXPECT_EQ(GzipDecompress(packed.substr(0, packed.size() - 3), text.size(), &out).code,
            Code::kInvalidArgument);
  EXPECT_EQ(GzipDecompress("not gzip at all, clearly", 100, &out).code, Code::kInvalidArgument);
}

TEST(ConnectErrorTest, WritesCodeAndEscapedMessage) {
  // An empty message leaves the key out altogether.
  EXPECT_EQ(ConnectErrorJson(Error(Code::kNotFound, "")), R"({"code":"not_found"})");
  EXPECT_EQ(ConnectErrorJson(Error(Code::kInvalidArgument, "bad \"x\"\\\n\x01 \xc3\xbc")),
            "{\"code\":\"invalid_argument\",\"message\":\"bad \\\"x\\\"\\\\\\n\\u0001 \xc3\xbc\"}");
}

TEST(WireFormatTest, RecognisesEveryContentType) {
  struct Case {
    const char* header;
    Protocol protocol;
    bool json;
    bool base64;
    // The content type to answer with: lower case and without parameters such as the charset,
    // whatever the request looked like.
    const char* response_type;
  };
  const Case cases[] = {
      {"application/proto", Protocol::kConnect, false, false, "application/proto"},
      {"application/json; charset=utf-8", Protocol::kConnect, true, false, "application/json"},
      {"Application/JSON", Protocol::kConnect, true, false, "application/json"},
      {"application/grpc", Protocol::kGrpc, false, false, "application/grpc"},
      {"application/grpc+proto", Protocol::kGrpc, false, false, "application/grpc+proto"},
      {"application/grpc+json", Protocol::kGrpc, true, false, "application/grpc+json"},
      {"application/grpc-web", Protocol::kGrpcWeb, false, false, "application/grpc-web"},
      {"application/grpc-web+proto", Protocol::kGrpcWeb, false, false,
       "application/grpc-web+proto"},
      {"application/grpc-web+json", Protocol::kGrpcWeb, true, false, "application/grpc-web+json"},
      {"application/grpc-web-text", Protocol::kGrpcWeb, false, true, "application/grpc-web-text"},
      {"application/grpc-web-text+proto", Protocol::kGrpcWeb, false, true,
       "application/grpc-web-text+proto"},
  };
  for (const Case& c : cases) {
    auto format = ParseContentType(c.header);
    ASSERT_TRUE(format) << c.header;
    EXPECT_EQ(format->protocol, c.protocol) << c.header;
    EXPECT_EQ(format->json, c.json) << c.header;
    EXPECT_EQ(format->base64, c.base64) << c.header;
    EXPECT_EQ(format->content_type, c.response_type);
  }
  // Near misses matter most here: "application/protobuf" begins with the accepted
  // "application/proto", so a plain prefix match would let it through.
  for (const char* other : {"", "text/plain", "application/connect+proto", "application/grpc+xml",
                            "application/protobuf", "application/x-www-form-urlencoded"}) {
    EXPECT_FALSE(ParseContentType(other)) << other;
  }
}

}  // namespace
}  // namespace veloria::rpc
