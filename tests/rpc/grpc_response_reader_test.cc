/*
 * Plays scripted HTTP/2 responses into a GrpcResponseReader and checks the status that comes out.
 * Header blocks go to OnHeaders and DATA chunks to OnData in arrival order; Finish then takes the
 * stream's reset code, fills in the response and gives the final status. A table covers split
 * frames, compression, HTTP and gRPC errors and resets. A separate test covers the size limit,
 * where OnData itself refuses the input.
 */
#include "rpc/grpc_response_reader.h"

#include <string>
#include <variant>
#include <vector>

#include <gtest/gtest.h>
#include <nghttp2/nghttp2.h>

#include "city/sync/v2/sync.pb.h"
#include "rpc/grpc_frame.h"
#include "rpc/gzip.h"

namespace veloria::rpc {
namespace {

using city::sync::v2::GetURLResponse;

std::string Message(const std::string& url) {
  GetURLResponse response;
  response.set_url(url);
  return response.SerializeAsString();
}

const Headers kHead = {{":status", "200"}, {"content-type", "application/grpc"}};
const Headers kOk = {{"grpc-status", "0"}};

// What arrives on the stream, in order: header blocks and DATA chunks.
using Event = std::variant<Headers, std::string>;

struct Case {
  const char* name;
  std::vector<Event> events;
  // NGHTTP2_NO_ERROR is 0, so a plain 0 in the table means the stream ended without a reset.
  uint32_t reset = NGHTTP2_NO_ERROR;
  Code code;
  // Left empty in a failure row, it switches the message check off and the code alone is compared.
  std::string message_or_url;  // the decoded message, or the url on success
};

TEST(GrpcResponseReader, ResultOfAStream) {
  // A gRPC frame starts with a 5-byte prefix: one flag byte and a four-byte length. Cutting at 2
  // and 7 therefore splits once inside the prefix and once inside the message, while a cut at 6
  // leaves a whole prefix and a single message byte.
  std::string frame = EncodeFrame(0, Message("ok"));
  Headers gzip_head = kHead;
  gzip_head.emplace_back("grpc-encoding", "gzip");
  const Case cases[] = {
      {"one message", {kHead, frame, kOk}, 0, Code::kOk, "ok"},
      {"message split across chunks",
       {kHead, frame.substr(0, 2), frame.substr(2, 5), frame.substr(7), kOk},
       0,
       Code::kOk,
       "ok"},
      {"informational head first",
       {Headers{{":status", "100"}}, kHead, frame, kOk},
       0,
       Code::kOk,
       "ok"},
      {"gzip message",
       {gzip_head, EncodeFrame(kFrameCompressed, GzipCompress(Message("z"))), kOk},
       0,
       Code::kOk,
       "z"},
      {"compressed without a known encoding",
       {kHead, EncodeFrame(kFrameCompressed, Message("z")), kOk},
       0,
       Code::kInternal,
       ""},
      {"trailers-only error, percent-encoded message",
       {Headers{{":status", "200"},
                {"content-type", "application/grpc+proto"},
                {"grpc-status", "5"},
                {"grpc-message", "not found: 100%25 %E2%9C%93 %zz"}}},
       0,
       Code::kNotFound,
       "not found: 100% \xe2\x9c\x93 %zz"},
      {"error in trailers after a message",
       {kHead, frame, Headers{{"grpc-status", "9"}, {"grpc-message", "later"}}},
       0,
       Code::kFailedPrecondition,
       "later"},
      {"HTTP error status", {Headers{{":status", "503"}}}, 0, Code::kUnavailable, ""},
      {"HTTP 404",
       {Headers{{":status", "404"}, {"content-type", "text/plain"}}},
       0,
       Code::kUnimplemented,
       ""},
      {"not a gRPC content type",
       {Headers{{":status", "200"}, {"content-type", "application/json"}}, std::string("{}"), kOk},
       0,
       Code::kUnknown,
       ""},
      {"no grpc-status", {kHead, frame}, 0, Code::kInternal, ""},
      {"grpc-status out of range", {kHead, Headers{{"grpc-status", "17"}}}, 0, Code::kUnknown, ""},
      {"grpc-status not a number", {kHead, Headers{{"grpc-status", "0x"}}}, 0, Code::kUnknown, ""},
      {"no message", {kHead, kOk}, 0, Code::kInternal, ""},
      {"two messages", {kHead, frame + frame, kOk}, 0, Code::kInternal, ""},
      {"ends inside a message", {kHead, frame.substr(0, 6), kOk}, 0, Code::kInternal, ""},
      {"not the expected message",
       {kHead, EncodeFrame(0, "\xff\xff"), kOk},
       0,
       Code::kInternal,
       ""},
      {"reset by the server", {kHead}, NGHTTP2_CANCEL, Code::kCanceled, ""},
      {"refused stream", {}, NGHTTP2_REFUSED_STREAM, Code::kUnavailable, ""},
      {"calm down", {}, NGHTTP2_ENHANCE_YOUR_CALM, Code::kResourceExhausted, ""},
      {"trailers win over a late reset",
       {kHead, frame, kOk},
       NGHTTP2_STREAM_CLOSED,
       Code::kOk,
       "ok"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    GrpcResponseReader reader(1 << 20);
    for (const Event& event : c.events) {
      if (const auto* block = std::get_if<Headers>(&event)) {
        reader.OnHeaders(*block);
      } else {
        // Expected to hold in the failing rows too: a second message, a wrong content type or a
        // cut-off frame is reported by Finish, not here.
        EXPECT_TRUE(reader.OnData(std::get<std::string>(event)));
      }
    }
    GetURLResponse response;
    // The reset code does not decide alone: once grpc-status 0 has arrived, NGHTTP2_STREAM_CLOSED
    // still has to give kOk.
    Status status = reader.Finish(c.reset, &response);
    EXPECT_EQ(status.code, c.code) << status.message;
    if (c.code == Code::kOk) {
      EXPECT_EQ(response.url(), c.message_or_url);
    } else if (!c.message_or_url.empty()) {
      EXPECT_EQ(status.message, c.message_or_url);
    }
  }
}

TEST(GrpcResponseReader, OversizedMessageStopsTheStreamBeforeItArrives) {
  GrpcResponseReader reader(16);
  reader.OnHeaders(kHead);
  // One byte over the reader's limit of 16.
  std::string frame = EncodeFrame(0, std::string(17, 'x'));
  // These five bytes are the whole prefix, so the declared length of 17 is known and refused
  // before any message byte.
  EXPECT_FALSE(reader.OnData(frame.substr(0, 5)));
  // The refusal has to stick for later chunks.
  EXPECT_FALSE(reader.OnData(frame.substr(5)));
  // The client resets the stream; the size is what the caller hears about.
  EXPECT_EQ(reader.Finish(NGHTTP2_CANCEL, nullptr).code, Code::kResourceExhausted);
}

}  // namespace
}  // namespace veloria::rpc
