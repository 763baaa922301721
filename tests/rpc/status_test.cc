/*
 * Checks the tables that translate RPC codes to names and to HTTP statuses, and back. The names
 * convert both ways without loss, but the two HTTP mappings are separate tables and not inverses
 * of each other.
 */
#include "rpc/status.h"

#include <gtest/gtest.h>

namespace veloria::rpc {
namespace {

TEST(StatusTest, CodeNamesRoundTrip) {
  // The codes run from 0 to 16 without gaps; a new code needs this bound raised to be covered.
  for (int i = 0; i <= 16; ++i) {
    auto code = static_cast<Code>(i);
    EXPECT_EQ(CodeFromName(CodeName(code)), code) << CodeName(code);
  }
  EXPECT_EQ(CodeName(Code::kCanceled), "canceled");
  EXPECT_EQ(CodeName(Code::kDeadlineExceeded), "deadline_exceeded");
  // Only the spelling with one l is a code name; other text gives nullopt and not a default code.
  EXPECT_EQ(CodeFromName("cancelled"), std::nullopt);
  EXPECT_EQ(CodeFromName(""), std::nullopt);
}

TEST(StatusTest, MapsCodesToAndFromHttp) {
  // Several codes share a status, such as kAlreadyExists and kAborted on 409, so the status alone
  // cannot restore the code.
  const std::pair<Code, int> to_http[] = {
      {Code::kCanceled, 499},           {Code::kUnknown, 500},
      {Code::kInvalidArgument, 400},    {Code::kDeadlineExceeded, 504},
      {Code::kNotFound, 404},           {Code::kAlreadyExists, 409},
      {Code::kPermissionDenied, 403},   {Code::kResourceExhausted, 429},
      {Code::kFailedPrecondition, 400}, {Code::kAborted, 409},
      {Code::kOutOfRange, 400},         {Code::kUnimplemented, 501},
      {Code::kInternal, 500},           {Code::kUnavailable, 503},
      {Code::kDataLoss, 500},           {Code::kUnauthenticated, 401}};
  for (auto [code, http] : to_http) EXPECT_EQ(ConnectHttpStatus(code), http) << CodeName(code);

  // kNotFound goes out as 404, but a bare 404 comes back as kUnimplemented. Statuses without an
  // entry of their own, such as 418, become kUnknown.
  const std::pair<int, Code> from_http[] = {
      {400, Code::kInternal},      {401, Code::kUnauthenticated}, {403, Code::kPermissionDenied},
      {404, Code::kUnimplemented}, {429, Code::kUnavailable},     {502, Code::kUnavailable},
      {503, Code::kUnavailable},   {504, Code::kUnavailable},     {418, Code::kUnknown},
      {500, Code::kUnknown}};
  for (auto [http, code] : from_http) EXPECT_EQ(CodeFromHttpStatus(http), code) << http;
}

}  // namespace
}  // namespace veloria::rpc
