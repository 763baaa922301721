#ifndef VELORIA_TESTS_ECONOMY_ECONOMY_TEST_UTIL_H_
#define VELORIA_TESTS_ECONOMY_ECONOMY_TEST_UTIL_H_

// Records written as protobuf text, and results read as their error text.

#include <gmock/gmock.h>
#include <google/protobuf/text_format.h>
#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <string_view>

#include "base/result.h"
#include "economy/economy_store.h"

namespace veloria::economy::testing {

// `Parse<Org>("id: 1 type: ORG_TYPE_FIRM inventory: 5")`.
template <typename Message>
Message Parse(std::string_view text) {
  Message message;
  EXPECT_TRUE(google::protobuf::TextFormat::ParseFromString(std::string(text), &message)) << text;
  return message;
}

// A message equal to `text` parsed as the same type.
MATCHER_P(EqualsProto, text, "equals " + std::string(text)) {
  auto expected = std::unique_ptr<google::protobuf::Message>(arg.New());
  if (!google::protobuf::TextFormat::ParseFromString(text, expected.get())) return false;
  *result_listener << "is " << arg.ShortDebugString();
  return google::protobuf::util::MessageDifferencer::Equals(arg, *expected);
}

// The error message, or "ok".
template <typename T>
std::string ErrorOf(const Result<T>& result) {
  return result.ok() ? std::string("ok") : result.error();
}

// A store holding one organisation of each kind (ids 1 to 5), a firm
// without inventory or price (6) and two agents (100, 101).
inline void FillStore(EconomyStore& store) {
  for (const char* org : {
           "id: 1 type: ORG_TYPE_FIRM inventory: 10 price: 2",
           "id: 2 type: ORG_TYPE_BANK interest_rate: 0.05",
           "id: 3 type: ORG_TYPE_GOVERNMENT",
           "id: 4 type: ORG_TYPE_NBS",
           "id: 5",
           "id: 6 type: ORG_TYPE_FIRM",
       }) {
    EXPECT_TRUE(store.AddOrg(Parse<Org>(org)).ok()) << org;
  }
  EXPECT_TRUE(store.AddAgent(Parse<Agent>("id: 100 currency: 50")).ok());
  EXPECT_TRUE(store.AddAgent(Parse<Agent>("id: 101")).ok());
}

}  // namespace veloria::economy::testing

#endif  // VELORIA_TESTS_ECONOMY_ECONOMY_TEST_UTIL_H_
