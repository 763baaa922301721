// The RPC handler driven through an in-memory ResponseWriter: every protocol
// and encoding, routing, errors, limits, deadlines, compression, interceptors
// and bidirectional streams.

#include "rpc/rpc_handler.h"

#include <chrono>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <google/protobuf/util/json_util.h>
#include <gtest/gtest.h>

#include "echo_sync_service.h"
#include "fake_response_writer.h"
#include "base/base64.h"
#include "rpc/grpc_frame.h"
#include "rpc/gzip.h"
#include "rpc/percent_encoding.h"

namespace veloria::rpc {
namespace {

using namespace std::chrono_literals;
using city::sync::v2::GetURLRequest;
using city::sync::v2::GetURLResponse;
using ::testing::Contains;
using testing::FakeResponseWriter;
using testing::Gate;
using ::testing::HasSubstr;
using ::testing::Pair;

// The message size limit given to the handler, 65536 bytes. The size tests derive their bodies
// from it, so they follow when it changes.
constexpr std::size_t kLimit = 64 * 1024;

struct Format {
  const char* content_type;
  int http_major;
};

// Plain gRPC is listed with HTTP/2 only, since the handler answers it with 505 on HTTP/1. The
// other protocols are spread over both versions.
const Format kFormats[] = {
    {"application/proto", 1},          {"application/json", 2},
    {"application/grpc", 2},           {"application/grpc+json", 2},
    {"application/grpc-web+proto", 1}, {"application/grpc-web+json", 2},
    {"application/grpc-web-text", 1},
};

// These helpers classify by substring, so parameters and suffixes do not matter. Whatever lacks
// "grpc" counts as Connect, and the dash in "-text" keeps "text/plain" from being taken for the
// base64 variant.
bool IsConnect(std::string_view type) { return type.find("grpc") == std::string_view::npos; }
bool IsJson(std::string_view type) { return type.find("json") != std::string_view::npos; }
bool IsText(std::string_view type) { return type.find("-text") != std::string_view::npos; }
bool IsGrpcWeb(std::string_view type) { return type.find("grpc-web") != std::string_view::npos; }

std::string Serialize(const google::protobuf::Message& message, bool json) {
  std::string out;
  if (json) {
    EXPECT_TRUE(google::protobuf::util::MessageToJsonString(message, &out).ok());
  } else {
    message.SerializeToString(&out);
  }
  return out;
}

// Connect sends the bare message; the gRPC family puts a flag byte and a four-byte length before
// it, and the text variant encodes the whole frame in base64. A request named "a" is 3 bytes in
// binary, 8 as a frame and 12 as base64 text.
std::string RequestBody(std::string_view type, const google::protobuf::Message& message) {
  std::string bytes = Serialize(message, IsJson(type));
  if (IsConnect(type)) return bytes;
  std::string frame = EncodeFrame(0, bytes);
  return IsText(type) ? EncodeBase64(frame) : frame;
}

GetURLRequest Named(std::string name) {
  GetURLRequest request;
  request.set_name(std::move(name));
  return request;
}

// What a client would make of a response.
struct Outcome {
  // A successful Connect answer carries no status of its own, so Decode leaves this at its
  // default, which the tests compare with kOk.
  Status status;
  std::vector<GetURLResponse> messages;
};

// Reads "name: value" lines separated by CRLF, for example "grpc-status: 5\r\ngrpc-message:
// no%20lane\r\n". Names are matched in lower case and other lines are skipped, so a full header
// block can be passed in as well.
Status ParseTrailerBlock(std::string_view block) {
  // The code remains kUnknown unless a grpc-status line replaces it. The text is a marker that is
  // cleared at the end if no grpc-message came, since a status may lack a message.
  Status status{Code::kUnknown, "no grpc-status"};
  while (!block.empty()) {
    auto end = block.find("\r\n");
    std::string_view line = block.substr(0, end);
    // A last line without CRLF is accepted: `end` is npos, the line takes the rest and the empty
    // block ends the loop.
    block = end == std::string_view::npos ? std::string_view() : block.substr(end + 2);
    auto colon = line.find(": ");
    std::string_view name = line.substr(0, colon);
    std::string value(line.substr(colon + 2));
    if (name == "grpc-status") status.code = static_cast<Code>(std::stoi(value));
    if (name == "grpc-message") status.message = PercentDecodeGrpcMessage(value);
  }
  if (status.message == "no grpc-status") status.message.clear();
  return status;
}

// The Connect error body, read strictly: {"code":"...","message":"..."}.
// (Not through protobuf's Struct: its map type differs between our
// ThreadSanitizer build and the system library.)
Status ParseConnectError(const std::string& body) {
  // Group 1 is the code and group 3 the message still in escaped form; group 2 makes the message
  // optional. regex_match has to cover the whole body, so additional fields or spaces count as a
  // failure.
  static const std::regex kError(R"re(\{"code":"([a-z_]+)"(,"message":"((?:[^"\\]|\\.)*)")?\})re");
  std::smatch match;
  if (!std::regex_match(body, match, kError)) {
    ADD_FAILURE() << "not a Connect error body: " << body;
    return Status{Code::kUnknown, body};
  }
  auto code = CodeFromName(match[1].str());
  EXPECT_TRUE(code) << body;
  std::string message;
  std::string escaped = match[3].str();
  for (std::size_t i = 0; i < escaped.size(); ++i) {
    if (escaped[i] == '\\' && i + 1 < escaped.size()) ++i;
    message += escaped[i];
  }
  return Status{code.value_or(Code::kUnknown), message};
}

// Turns a recorded response into status and messages and checks the protocol's own rules on the
// way. Connect responses are settled by the HTTP status; for the gRPC family the body is split
// into frames, and the status comes from the trailer frame for gRPC-Web or from the header blocks
// for plain gRPC.
Outcome Decode(std::string_view type, const FakeResponseWriter::Snapshot& response) {
  Outcome outcome;
  bool json = IsJson(type);
  if (IsConnect(type)) {
    if (response.status == 200) {
      GetURLResponse message;
      if (json) {
        EXPECT_TRUE(google::protobuf::util::JsonStringToMessage(response.body, &message).ok());
      } else {
        EXPECT_TRUE(message.ParseFromString(response.body));
      }
      outcome.messages.push_back(message);
      return outcome;
    }
    // Connect errors are JSON even when the request was binary, so `json` plays no part here.
    EXPECT_EQ(FindHeader(response.headers, "content-type"), "application/json");
    outcome.status = ParseConnectError(response.body);
    // The HTTP status is derived from the error code, so the two must agree.
    EXPECT_EQ(response.status, ConnectHttpStatus(outcome.status.code));
    return outcome;
  }
  // In the gRPC family a failed call still has HTTP status 200; the real result is in grpc-status.
  EXPECT_EQ(response.status, 200);
  std::string body = response.body;
  if (IsText(type)) {
    // The decoder has to consume the whole body and end on a complete group, otherwise the answer
    // was cut off.
    Base64StreamDecoder decoder;
    body.clear();
    EXPECT_TRUE(decoder.Feed(response.body, &body));
    EXPECT_TRUE(decoder.Complete());
  }
  // The reader's limit is far above kLimit, so that the test's own decoding does not refuse an
  // answer.
  FrameReader reader(1 << 30);
  std::vector<Frame> frames;
  EXPECT_TRUE(reader.Feed(body, &frames).ok());
  // Bytes left over from an unfinished frame would mean a wrong length prefix or a truncated
  // answer.
  EXPECT_TRUE(reader.AtBoundary());
  bool have_status = false;
  for (const Frame& frame : frames) {
    if (frame.flags & kFrameTrailers) {
      // Only gRPC-Web may put trailers into the body; plain gRPC has real ones.
      EXPECT_TRUE(IsGrpcWeb(type));
      outcome.status = ParseTrailerBlock(frame.payload);
      have_status = true;
      continue;
    }
    // The trailer frame must be the last one, so a message frame after it is an error.
    EXPECT_FALSE(have_status) << "message after the trailers";
    std::string payload = frame.payload;
    if (frame.flags & kFrameCompressed) {
      EXPECT_TRUE(GzipDecompress(frame.payload, 1 << 30, &payload).ok());
    }
    GetURLResponse message;
    if (json) {
      EXPECT_TRUE(google::protobuf::util::JsonStringToMessage(payload, &message).ok());
    } else {
      EXPECT_TRUE(message.ParseFromString(payload));
    }
    outcome.messages.push_back(message);
  }
  if (!IsGrpcWeb(type)) {
    // Trailers, or the header block alone for a trailers-only answer.
    const Headers& block = response.trailers.empty() ? response.headers : response.trailers;
    std::string text;
    // The header list is written out as text so that the parser for gRPC-Web trailer frames can
    // read it too.
    for (const auto& [name, value] : block) text += name + ": " + value + "\r\n";
    outcome.status = ParseTrailerBlock(text);
    // FindHeader yields an empty string for a missing name, so a response without grpc-status
    // fails the check below.
    have_status = FindHeader(block, "grpc-status") != "";
  }
  EXPECT_TRUE(have_status);
  return outcome;
}

class RpcHandlerTest : public ::testing::Test {
 protected:
  // The echo service gets a pointer to the gate, where a request named "wait" blocks its handler
  // until the gate opens or the call is cancelled.
  RpcHandlerTest() {
    mux_->Register(testing::MakeEchoSyncService(&gate_));
    handler_ = MakeRpcHandler(mux_, pool_, RpcOptions{kLimit});
  }
  // Runs before any member is destroyed, so a handler still waiting at the gate is released even
  // when a test stopped early at a failed assertion.
  ~RpcHandlerTest() override { gate_.Open(); }

  static RequestHead Head(std::string_view type, int http_major, Headers extra = {},
                          std::string path = "/city.sync.v2.SyncService/GetURL") {
    RequestHead head;
    head.method = "POST";
    head.path = std::move(path);
    head.http_major = http_major;
    head.headers = {{"content-type", std::string(type)}};
    // gRPC clients announce with this header that they can receive trailers.
    if (!IsConnect(type)) head.headers.emplace_back("te", "trailers");
    // Extra headers are appended and replace nothing, so passing a second content-type would leave
    // both in the list.
    head.headers.insert(head.headers.end(), extra.begin(), extra.end());
    return head;
  }

  // Sends the head and the body in pieces of `chunk` bytes, then ends it.
  std::shared_ptr<FakeResponseWriter> Send(const RequestHead& head, std::string_view body,
                                           std::size_t chunk = SIZE_MAX) {
    // The answer may still be under way on a worker thread when this returns; use Finished to wait
    // for it.
    auto writer = std::make_shared<FakeResponseWriter>();
    auto sink = handler_(head, writer);
    // A sink is expected even for a request that is refused at once, so callers can deliver the
    // body without checking.
    EXPECT_NE(sink, nullptr);
    // Ten bytes with a chunk of 4 arrive as 4, 4 and 2. With SIZE_MAX the body comes in one piece,
    // and an empty body causes no OnData call at all.
    for (std::size_t pos = 0; pos < body.size(); pos += chunk)
      sink->OnData(body.substr(pos, chunk));
    sink->OnEnd();
    return writer;
  }

  // Waits before taking the snapshot, then checks that the response was started once and finished
  // once. A second head or finish would break the protocol on a real connection.
  FakeResponseWriter::Snapshot Finished(const std::shared_ptr<FakeResponseWriter>& writer) {
    EXPECT_TRUE(writer->WaitFinished());
    auto snapshot = writer->Get();
    EXPECT_EQ(snapshot.heads, 1);
    EXPECT_EQ(snapshot.finishes, 1);
    return snapshot;
  }

  Outcome Call(std::string_view type, int http_major, const GetURLRequest& request,
               Headers extra = {}, std::size_t chunk = SIZE_MAX) {
    return Decode(type, Finished(Send(Head(type, http_major, std::move(extra)),
                                      RequestBody(type, request), chunk)));
  }

  // Declared first and therefore destroyed last: the service, owned through mux_ and the handler,
  // holds a pointer to it.
  Gate gate_;
  std::shared_ptr<ServiceMux> mux_ = std::make_shared<ServiceMux>();
  std::shared_ptr<WorkerPool> pool_ = std::make_shared<WorkerPool>();
  HttpHandler handler_;
};

TEST_F(RpcHandlerTest, EveryProtocolAndEncodingAnswersAndFails) {
  for (const Format& format : kFormats) {
    SCOPED_TRACE(format.content_type);
    // One-byte pieces split frame prefixes, base64 groups and JSON tokens at each possible place,
    // so the handler must keep partial input between calls.
    for (std::size_t chunk : {SIZE_MAX, std::size_t{1}}) {
      Outcome ok = Call(format.content_type, format.http_major, Named("alice"), {}, chunk);
      EXPECT_EQ(ok.status.code, Code::kOk) << ok.status.message;
      ASSERT_EQ(ok.messages.size(), 1u);
      EXPECT_EQ(ok.messages[0].url(), "url-of-alice");
    }
    // The percent sign and the two-byte UTF-8 character must survive percent-encoding in
    // grpc-message as well as JSON strings in Connect. The number in "error:5:..." selects the
    // status code, here kNotFound.
    Outcome failed =
        Call(format.content_type, format.http_major, Named("error:5:no such lane: 50% \xc3\xbc"));
    EXPECT_EQ(failed.status.code, Code::kNotFound);
    EXPECT_EQ(failed.status.message, "no such lane: 50% \xc3\xbc");
    EXPECT_TRUE(failed.messages.empty());

    // An exception thrown by a service becomes an internal error on this call and does not escape
    // from the worker.
    Outcome thrown = Call(format.content_type, format.http_major, Named("throw"));
    EXPECT_EQ(thrown.status.code, Code::kInternal);
    EXPECT_THAT(thrown.status.message, HasSubstr("boom"));
  }
}

TEST_F(RpcHandlerTest, ResponsesCarryTheRequestsContentTypeAndCanonicalJson) {
  // The charset parameter is accepted on the request but not repeated in the answer.
  auto connect = Finished(Send(Head("application/json; charset=utf-8", 1), R"({"name":"bob"})"));
  EXPECT_EQ(connect.status, 200);
  EXPECT_THAT(connect.headers, Contains(Pair("content-type", "application/json")));
  EXPECT_EQ(connect.body, R"({"url":"url-of-bob"})");

  // An empty JSON body is the empty message.
  auto empty = Finished(Send(Head("application/json", 1), ""));
  EXPECT_EQ(empty.body, R"({"url":"url-of-"})");

  // The body is built for "application/grpc" because the "+proto" suffix changes the label and not
  // the framing.
  auto grpc = Finished(
      Send(Head("application/grpc+proto", 2), RequestBody("application/grpc", Named("x"))));
  EXPECT_THAT(grpc.headers, Contains(Pair("content-type", "application/grpc+proto")));
  EXPECT_THAT(grpc.trailers, Contains(Pair("grpc-status", "0")));

  auto web = Finished(Send(Head("application/grpc-web-text+proto", 2),
                           RequestBody("application/grpc-web-text", Named("x"))));
  EXPECT_THAT(web.headers, Contains(Pair("content-type", "application/grpc-web-text+proto")));
  // gRPC-Web places its status in the last frame of the body, so no real trailers may be written.
  EXPECT_TRUE(web.trailers.empty());
}

TEST_F(RpcHandlerTest, RoutesAndRejectsBeforeAnyHandlerRuns) {
  std::string body = RequestBody("application/proto", Named("a"));

  // An unknown service and an unusable path give a plain HTTP 404, whereas an unknown method on a
  // known service, tested further down, gives an RPC error.
  auto unknown_service =
      Finished(Send(Head("application/proto", 1, {}, "/city.nope.v1.X/GetURL"), body));
  EXPECT_EQ(unknown_service.status, 404);
  auto no_path = Finished(Send(Head("application/proto", 1, {}, "/"), body));
  EXPECT_EQ(no_path.status, 404);

  RequestHead get = Head("application/proto", 1);
  get.method = "GET";
  EXPECT_EQ(Finished(Send(get, "")).status, 405);

  auto plain = Finished(Send(Head("text/plain", 1), body));
  EXPECT_EQ(plain.status, 415);
  // A client with the wrong content type is told which types it may post.
  EXPECT_THAT(FindHeader(plain.headers, "accept-post"), HasSubstr("application/grpc-web-text"));

  // Plain gRPC over HTTP/1 is refused as an unsupported HTTP version.
  EXPECT_EQ(Finished(Send(Head("application/grpc", 1), RequestBody("application/grpc", Named("a"))))
                .status,
            505);

  // A known service without the method: unimplemented, in each protocol.
  for (const Format& format : kFormats) {
    auto response = Finished(
        Send(Head(format.content_type, format.http_major, {}, "/city.sync.v2.SyncService/Nope"),
             RequestBody(format.content_type, Named("a"))));
    Outcome outcome = Decode(format.content_type, response);
    EXPECT_EQ(outcome.status.code, Code::kUnimplemented) << format.content_type;
    EXPECT_THAT(outcome.status.message, HasSubstr("Nope"));
  }
  // gRPC answers an immediate error in one header block (trailers-only).
  auto grpc = Finished(Send(Head("application/grpc", 2, {}, "/city.sync.v2.SyncService/Nope"), ""));
  // 12 is the number of kUnimplemented. With no trailers recorded, Decode takes this status from
  // the headers.
  EXPECT_THAT(grpc.headers, Contains(Pair("grpc-status", "12")));
  EXPECT_EQ(grpc.body, "");

  // The bidirectional method needs gRPC.
  for (const char* type : {"application/proto", "application/grpc-web"}) {
    auto response = Finished(Send(Head(type, 2, {}, "/city.sync.v2.SyncService/GetURLStream"),
                                  RequestBody(type, Named("a"))));
    EXPECT_EQ(Decode(type, response).status.code, Code::kUnimplemented) << type;
  }

  // Only version "1" of the Connect protocol is accepted, and a request without the header passes,
  // as the other Connect tests show.
  auto version =
      Finished(Send(Head("application/proto", 1, {{"connect-protocol-version", "2"}}), body));
  EXPECT_EQ(Decode("application/proto", version).status.code, Code::kInvalidArgument);
  auto version_one =
      Finished(Send(Head("application/proto", 1, {{"connect-protocol-version", "1"}}), body));
  EXPECT_EQ(version_one.status, 200);
}

TEST_F(RpcHandlerTest, MalformedRequestsAreRefusedInTheProtocol) {
  struct Case {
    const char* name;
    const char* type;
    std::string body;
    Code code;
    Headers extra = {};
  };
  // Eight bytes: five of prefix and three of message. The cases below cut it short, double it or
  // encode it.
  std::string frame = EncodeFrame(0, Named("a").SerializeAsString());
  // A unary call needs exactly one message, so two frames are as wrong as none. Most rows blame
  // the client's input, but a compressed flag without a declared encoding is kInternal and an
  // encoding the server lacks is kUnimplemented. "base64 cut short" keeps 5 of 12 characters, one
  // full group and a stray character.
  const Case cases[] = {
      {"binary garbage", "application/proto", "\xff\xff\xff", Code::kInvalidArgument},
      {"broken JSON", "application/json", "{\"name\":", Code::kInvalidArgument},
      {"unknown JSON field", "application/json", R"({"name":"a","nope":1})",
       Code::kInvalidArgument},
      {"wrong JSON type", "application/json", R"({"name":5})", Code::kInvalidArgument},
      {"truncated frame", "application/grpc", frame.substr(0, frame.size() - 1),
       Code::kInvalidArgument},
      {"two messages", "application/grpc", frame + frame, Code::kInvalidArgument},
      {"no message", "application/grpc-web", "", Code::kInvalidArgument},
      {"frame of garbage", "application/grpc", EncodeFrame(0, "\xff\xff\xff"),
       Code::kInvalidArgument},
      {"trailers from client", "application/grpc-web", EncodeFrame(0x80, "a: b\r\n"),
       Code::kInvalidArgument},
      {"compressed without encoding", "application/grpc", EncodeFrame(1, "xx"), Code::kInternal},
      {"bad base64", "application/grpc-web-text", "AAAA$AAA", Code::kInvalidArgument},
      {"base64 cut short", "application/grpc-web-text", EncodeBase64(frame).substr(0, 5),
       Code::kInvalidArgument},
      {"bad gzip",
       "application/proto",
       "not gzip",
       Code::kInvalidArgument,
       {{"content-encoding", "gzip"}}},
      {"bad grpc-timeout",
       "application/grpc",
       frame,
       Code::kInvalidArgument,
       {{"grpc-timeout", "5 seconds"}}},
      {"bad connect timeout",
       "application/proto",
       "",
       Code::kInvalidArgument,
       {{"connect-timeout-ms", "-1"}}},
      {"unknown encoding",
       "application/proto",
       "",
       Code::kUnimplemented,
       {{"content-encoding", "br"}}},
      {"unknown grpc encoding",
       "application/grpc",
       frame,
       Code::kUnimplemented,
       {{"grpc-encoding", "snappy"}}},
  };
  for (const Case& c : cases) {
    // The Connect cases run on HTTP/2 here as well, since that protocol is not tied to one
    // version.
    auto response = Finished(Send(Head(c.type, 2, c.extra), c.body));
    EXPECT_EQ(Decode(c.type, response).status.code, c.code) << c.name;
  }
  auto br = Finished(Send(Head("application/proto", 1, {{"content-encoding", "br"}}), ""));
  // The refusal names the encoding that the client could use instead.
  EXPECT_THAT(br.headers, Contains(Pair("accept-encoding", "gzip")));
}

TEST_F(RpcHandlerTest, OversizedRequestsAreRefusedWithoutWaitingForTheBody) {
  // A gRPC frame header announcing more than the limit.
  auto writer = std::make_shared<FakeResponseWriter>();
  auto sink = handler_(Head("application/grpc", 2), writer);
  // Building the full frame and keeping its first 5 bytes gives a valid prefix that announces
  // 65537 bytes, one more than allowed.
  std::string header = EncodeFrame(0, std::string(kLimit + 1, 'x')).substr(0, 5);
  sink->OnData(header);
  // Get is called without waiting: the refusal must already be written when OnData returns.
  auto response = writer->Get();
  ASSERT_TRUE(response.finished);
  EXPECT_EQ(Decode("application/grpc", response).status.code, Code::kResourceExhausted);
  sink->OnData(std::string(1000, 'x'));  // the rest is ignored
  sink->OnEnd();
  // The late data and the end of the request must not cause a second answer.
  EXPECT_EQ(writer->Get().finishes, 1);

  // Connect: from Content-Length, or while the body streams in.
  auto announced = std::make_shared<FakeResponseWriter>();
  // The returned sink is dropped and no body is sent, so the announced length alone has to trigger
  // the refusal.
  handler_(Head("application/proto", 1, {{"content-length", std::to_string(kLimit + 1)}}),
           announced);
  EXPECT_EQ(Decode("application/proto", announced->Get()).status.code, Code::kResourceExhausted);

  auto streamed = std::make_shared<FakeResponseWriter>();
  auto streamed_sink = handler_(Head("application/proto", 1), streamed);
  // 64 pieces of 1024 bytes reach the limit exactly, so 70 are enough to pass it. The loop ends
  // early once the refusal is there, without OnEnd.
  for (int i = 0; i < 70 && !streamed->Get().finished; ++i)
    streamed_sink->OnData(std::string(1024, '\x08'));
  EXPECT_EQ(Decode("application/proto", streamed->Get()).status.code, Code::kResourceExhausted);

  // A small gzip body that inflates past the limit.
  GetURLRequest huge = Named(std::string(kLimit * 2, 'a'));
  // 131072 equal letters compress to far less than the limit, so the limit has to be applied to
  // the inflated size.
  auto bomb = Finished(Send(Head("application/proto", 1, {{"content-encoding", "gzip"}}),
                            GzipCompress(huge.SerializeAsString())));
  EXPECT_EQ(Decode("application/proto", bomb).status.code, Code::kResourceExhausted);

  // Exactly at the limit is fine.
  GetURLRequest fits = Named(std::string(kLimit - 4, 'a'));
  ASSERT_EQ(fits.ByteSizeLong(), kLimit);
  EXPECT_EQ(Call("application/grpc", 2, fits).status.code, Code::kOk);
}

TEST_F(RpcHandlerTest, DeadlinePassesWhileTheHandlerIsBlocked) {
  // The same 50 ms in three notations: Connect counts milliseconds, while grpc-timeout ends in a
  // unit, "m" for milliseconds and "u" for microseconds.
  const std::pair<const char*, Headers> cases[] = {
      {"application/proto", {{"connect-timeout-ms", "50"}}},
      {"application/grpc", {{"grpc-timeout", "50m"}}},
      {"application/grpc-web", {{"grpc-timeout", "50000u"}}},
  };
  for (const auto& [type, timeout] : cases) {
    auto start = std::chrono::steady_clock::now();
    auto writer = Send(Head(type, 2, timeout), RequestBody(type, Named("wait")));
    auto response = Finished(writer);
    auto elapsed = std::chrono::steady_clock::now() - start;
    Outcome outcome = Decode(type, response);
    EXPECT_EQ(outcome.status.code, Code::kDeadlineExceeded) << type;
    // A little below 50 ms to allow for timer rounding; an answer much earlier would mean that the
    // time-out was misread.
    EXPECT_GE(elapsed, 45ms);
    // Without the deadline the handler waits at its gate for ever.
    EXPECT_LT(elapsed, 4s);
    // The handler learns the call was cancelled and gives up; what it
    // returns then is not written.
    EXPECT_TRUE(gate_.WaitForWaiters(0));
    // Gives the worker time to return its late result, so that a forbidden write would show up in
    // the counters checked next.
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(writer->Get().writes_after_finish, 0);
    EXPECT_EQ(writer->Get().finishes, 1);
  }
  // A zero time-out has passed before the handler could start.
  auto zero = Finished(Send(Head("application/grpc", 2, {{"grpc-timeout", "0n"}}),
                            RequestBody("application/grpc", Named("a"))));
  EXPECT_EQ(Decode("application/grpc", zero).status.code, Code::kDeadlineExceeded);
}

TEST_F(RpcHandlerTest, ABlockedCallDelaysNoOtherAndEndsWhenReleased) {
  auto blocked = Send(Head("application/grpc", 2), RequestBody("application/grpc", Named("wait")));
  // Makes sure the handler really occupies a worker before the next call starts; otherwise that
  // call might simply run first.
  ASSERT_TRUE(gate_.WaitForWaiters(1));
  EXPECT_EQ(Call("application/proto", 1, Named("other")).messages.at(0).url(), "url-of-other");
  // The first call must still be open, which proves that the other one finished beside it and not
  // after it.
  EXPECT_FALSE(blocked->Get().finished);
  gate_.Open();
  Outcome released = Decode("application/grpc", Finished(blocked));
  EXPECT_EQ(released.messages.at(0).url(), "released");
}

TEST_F(RpcHandlerTest, ClientGoingAwayCancelsTheCall) {
  auto writer = Send(Head("application/grpc", 2), RequestBody("application/grpc", Named("wait")));
  ASSERT_TRUE(gate_.WaitForWaiters(1));
  writer->Disconnect();
  // The gate was never opened, so the waiter can only have left because of the cancellation. No
  // answer is awaited, as there is no client to receive it.
  EXPECT_TRUE(gate_.WaitForWaiters(0));
}

TEST_F(RpcHandlerTest, GzipInBothDirections) {
  // The echo service answers "big:5000" with 5000 equal letters, long enough for compression to
  // pay off.
  GetURLRequest big = Named("big:5000");
  // Connect: Content-Encoding on the request, Accept-Encoding for the answer.
  auto connect =
      Finished(Send(Head("application/proto", 1,
                         {{"content-encoding", "gzip"}, {"accept-encoding", "br, gzip;q=0.5"}}),
                    GzipCompress(big.SerializeAsString())));
  EXPECT_EQ(connect.status, 200);
  // "br" is passed over and gzip is used, since any weight above zero makes an encoding
  // acceptable.
  EXPECT_THAT(connect.headers, Contains(Pair("content-encoding", "gzip")));
  std::string plain;
  ASSERT_TRUE(GzipDecompress(connect.body, 1 << 20, &plain).ok());
  GetURLResponse response;
  ASSERT_TRUE(response.ParseFromString(plain));
  EXPECT_EQ(response.url(), std::string(5000, 'x'));

  // Not accepted, or too small to gain: sent as is.
  auto refused = Finished(Send(Head("application/proto", 1, {{"accept-encoding", "gzip;q=0"}}),
                               big.SerializeAsString()));
  // A weight of zero forbids gzip explicitly, although the name appears in the header.
  EXPECT_EQ(FindHeader(refused.headers, "content-encoding"), "");
  auto small = Finished(Send(Head("application/proto", 1, {{"accept-encoding", "gzip"}}),
                             Named("a").SerializeAsString()));
  EXPECT_EQ(FindHeader(small.headers, "content-encoding"), "");

  // gRPC: compressed frames under grpc-encoding.
  auto grpc =
      Finished(Send(Head("application/grpc", 2,
                         {{"grpc-encoding", "gzip"}, {"grpc-accept-encoding", "identity,gzip"}}),
                    EncodeFrame(kFrameCompressed, GzipCompress(big.SerializeAsString()))));
  EXPECT_THAT(grpc.headers, Contains(Pair("grpc-encoding", "gzip")));
  // The first byte of a gRPC body is the flag byte of the first frame. The header alone does not
  // say whether a particular message is compressed.
  EXPECT_EQ(static_cast<uint8_t>(grpc.body.at(0)), kFrameCompressed);
  Outcome outcome = Decode("application/grpc", grpc);
  EXPECT_EQ(outcome.status.code, Code::kOk);
  EXPECT_EQ(outcome.messages.at(0).url().size(), 5000u);
}

TEST_F(RpcHandlerTest, InterceptorWrapsEveryUnaryCall) {
  // The interceptor runs on worker threads and is stored in the service, so what it records is
  // shared by pointer and guarded by a mutex.
  struct Seen {
    std::mutex mutex;
    std::vector<std::string> paths;
  };
  auto seen = std::make_shared<Seen>();
  auto service = testing::MakeEchoSyncService(&gate_);
  service->Intercept([seen](CallContext& context, const std::function<Status()>& call) {
    {
      // The inner block releases the lock before call() runs, so handlers are not serialised by
      // the recording.
      std::lock_guard lock(seen->mutex);
      seen->paths.push_back(context.head->path);
    }
    if (FindHeader(context.head->headers, "authorization").empty()) {
      // Returning without call() keeps the handler from running, and this status becomes the
      // answer.
      return Error(Code::kUnauthenticated, "who are you");
    }
    return call();
  });
  mux_->Register(service);  // replaces the plain one

  // The request asks the handler for error 13. Getting kUnauthenticated with the interceptor's
  // text proves that the handler was not reached.
  Outcome denied = Call("application/grpc", 2, Named("error:13:handler ran"));
  EXPECT_EQ(denied.status.code, Code::kUnauthenticated);
  EXPECT_EQ(denied.status.message, "who are you");
  Outcome allowed = Call("application/json", 1, Named("a"), {{"authorization", "Bearer x"}});
  EXPECT_EQ(allowed.messages.at(0).url(), "url-of-a");
  std::lock_guard lock(seen->mutex);
  // Two entries for two calls: the denied call was seen too, and gRPC and Connect pass through the
  // same interceptor.
  EXPECT_THAT(seen->paths, ::testing::ElementsAre("/city.sync.v2.SyncService/GetURL",
                                                  "/city.sync.v2.SyncService/GetURL"));
}

TEST_F(RpcHandlerTest, StreamAnswersEachMessageAsSoonAsItIsReady) {
  // Drives the sink by hand, because Send would end the request at once and hide whether answers
  // come early.
  auto writer = std::make_shared<FakeResponseWriter>();
  auto sink =
      handler_(Head("application/grpc", 2, {}, "/city.sync.v2.SyncService/GetURLStream"), writer);
  auto frame = [](std::string name) {
    return EncodeFrame(0, Named(std::move(name)).SerializeAsString());
  };

  sink->OnData(frame("one"));
  // Answered before the client sends more or half-closes.
  ASSERT_TRUE(writer->WaitFor([](const auto& s) { return !s.body.empty(); }));
  EXPECT_FALSE(writer->Get().finished);

  std::string two_and_three = frame("two") + frame("three");
  // Seven bytes are the prefix of "two" and two of its five message bytes. The second piece
  // completes it and brings all of "three", so one OnData call has to yield two messages.
  sink->OnData(two_and_three.substr(0, 7));
  sink->OnData(two_and_three.substr(7));
  sink->OnEnd();
  Outcome outcome = Decode("application/grpc", Finished(writer));
  EXPECT_EQ(outcome.status.code, Code::kOk);
  ASSERT_EQ(outcome.messages.size(), 3u);
  EXPECT_EQ(outcome.messages[0].url(), "url-of-one");
  EXPECT_EQ(outcome.messages[1].url(), "url-of-two");
  EXPECT_EQ(outcome.messages[2].url(), "url-of-three");

  // An error ends the stream after the answers before it.
  auto failing =
      Finished(Send(Head("application/grpc", 2, {}, "/city.sync.v2.SyncService/GetURLStream"),
                    frame("a") + frame("error:9:stop here") + frame("c")));
  Outcome failed = Decode("application/grpc", failing);
  EXPECT_EQ(failed.status.code, Code::kFailedPrecondition);
  EXPECT_EQ(failed.messages.size(), 1u);

  // No messages at all: just OK.
  auto empty =
      Finished(Send(Head("application/grpc", 2, {}, "/city.sync.v2.SyncService/GetURLStream"), ""));
  // Unlike a unary call, for which a missing message is an invalid argument.
  EXPECT_EQ(Decode("application/grpc", empty).status.code, Code::kOk);
}

}  // namespace
}  // namespace veloria::rpc
