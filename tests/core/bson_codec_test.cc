#include <bson/bson.h>
#include <google/protobuf/text_format.h>
#include <google/protobuf/util/message_differencer.h>
#include <google/protobuf/wrappers.pb.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "city/map/v2/map.pb.h"
#include "city/person/v2/person.pb.h"
#include "core/bson_decoder.h"
#include "core/bson_encoder.h"
#include "core/record_class.h"

namespace veloria::core {
namespace {

using google::protobuf::Message;
using google::protobuf::TextFormat;
using google::protobuf::util::MessageDifferencer;

// Decodes relaxed extended JSON (21 is an int32, 21.0 a double, {"$numberLong": "21"}
// an int64) into a fresh message of the prototype's type.
Result<void> DecodeJson(const std::string& json, Message* message) {
  bson_error_t error;
  bson_t* document = bson_new_from_json(reinterpret_cast<const uint8_t*>(json.data()), json.size(), &error);
  if (document == nullptr) ADD_FAILURE() << "bad test JSON " << json << ": " << error.message;
  if (document == nullptr) return Error{"bad test JSON"};
  Result<void> decoded = DecodeBson(*document, message);
  bson_destroy(document);
  return decoded;
}

struct Case {
  std::string json;
  // Text format of the expected message, or empty when an error is expected.
  std::string expected;
  // A part of the expected error.
  std::string error = "";
};

void RunCases(const Message& prototype, const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    std::unique_ptr<Message> decoded(prototype.New());
    Result<void> result = DecodeJson(c.json, decoded.get());
    if (!c.error.empty()) {
      ASSERT_FALSE(result.ok()) << decoded->ShortDebugString();
      EXPECT_NE(result.error().find(c.error), std::string::npos) << result.error();
      continue;
    }
    ASSERT_TRUE(result.ok()) << result.error();
    std::unique_ptr<Message> expected(prototype.New());
    ASSERT_TRUE(TextFormat::ParseFromString(c.expected, expected.get()));
    EXPECT_TRUE(MessageDifferencer::Equals(*decoded, *expected))
        << "got " << decoded->ShortDebugString() << ", want " << expected->ShortDebugString();
  }
}

TEST(BsonDecoderTest, NumbersAreAcceptedFromEveryBsonNumericTypeWhenTheyFit) {
  RunCases(google::protobuf::DoubleValue(),
           {
               {R"({"value": 21})", "value: 21"},
               {R"({"value": {"$numberLong": "-7"}})", "value: -7"},
               {R"({"value": 21.5})", "value: 21.5"},
               {R"({"value": "21"})", "", "field value: expected a number, got string"},
               {R"({"value": true})", "", "expected a number, got bool"},
           });
  RunCases(google::protobuf::FloatValue(), {{R"({"value": 2})", "value: 2"}});
  RunCases(google::protobuf::Int32Value(),
           {
               {R"({"value": 21.0})", "value: 21"},
               {R"({"value": -2147483648})", "value: -2147483648"},
               {R"({"value": 21.5})", "", "21.5 is not a whole number"},
               {R"({"value": {"$numberLong": "2147483648"}})", "", "2147483648 is out of range"},
               {R"({"value": 3e9})", "", "out of range"},
           });
  RunCases(google::protobuf::Int64Value(),
           {
               {R"({"value": {"$numberLong": "9007199254740993"}})", "value: 9007199254740993"},
               {R"({"value": {"$numberLong": "9223372036854775807"}})", "value: 9223372036854775807"},
               {R"({"value": 1e19})", "", "out of range"},
           });
  RunCases(google::protobuf::UInt32Value(),
           {
               {R"({"value": {"$numberLong": "4294967295"}})", "value: 4294967295"},
               {R"({"value": -1})", "", "-1 is out of range"},
           });
  RunCases(google::protobuf::UInt64Value(), {
                                                {R"({"value": 1.8e19})", "value: 18000000000000000000"},
                                                {R"({"value": 5})", "value: 5"},
                                            });
}

TEST(BsonDecoderTest, OtherScalarKindsMustMatch) {
  RunCases(google::protobuf::BoolValue(),
           {
               {R"({"value": false})", "value: false"},
               {R"({"value": 1})", "", "field value: expected a bool, got int32"},
           });
  RunCases(google::protobuf::StringValue(), {
                                                {R"({"value": "caf\u00e9"})", "value: \"caf\\303\\251\""},
                                                {R"({"value": 5})", "", "expected a string, got int32"},
                                            });
  RunCases(google::protobuf::BytesValue(),
           {
               {R"({"value": {"$binary": {"base64": "AAH/", "subType": "00"}}})", R"(value: "\000\001\377")"},
               {R"({"value": "AAH/"})", "", "expected binary data, got string"},
           });
}

TEST(BsonDecoderTest, PersonRecordsDecodeByFieldName) {
  RunCases(
      city::person::v2::Person(),
      {
          // Enums by number (of any numeric type) or by name.
          {R"({"id": 4, "type": 1})", "id: 4 type: PERSON_TYPE_TAXI"},
          {R"({"type": 2.0})", "type: PERSON_TYPE_NORMAL"},
          {R"({"type": "PERSON_TYPE_TAXI"})", "type: PERSON_TYPE_TAXI"},
          {R"({"type": "TAXI"})", "", R"(field type: "TAXI" is not a value of city.person.v2.PersonType)"},
          {R"({"type": 1.5})", "", "field type: expected an enum number or name, got double"},
          // Nested and repeated records.
          {R"({"home": {"lane_position": {"lane_id": 3, "s": 12}},
           "schedules": [{"trips": [{"mode": 2, "end": {"aoi_position": {"aoi_id": 10}}}, {"mode": "TRIP_MODE_WALK_ONLY"}],
                          "loop_count": 1}]})",
           R"(home { lane_position { lane_id: 3 s: 12 } }
          schedules { trips { mode: TRIP_MODE_DRIVE_ONLY end { aoi_position { aoi_id: 10 } } }
                      trips { mode: TRIP_MODE_WALK_ONLY } loop_count: 1 })"},
          {R"({"schedules": [{"trips": [{"mode": 1}, {"end": {"lane_position": {"s": "far"}}}]}]})", "",
           "field schedules[0].trips[1].end.lane_position.s: expected a number, got string"},
          {R"({"schedules": {"trips": []}})", "", "field schedules: expected an array, got document"},
          {R"({"home": 5})", "", "field home: expected a document, got int32"},
          // Maps.
          {R"({"labels": {"auto": "", "repair_type": "tow"}})", R"(labels { key: "auto" value: "" }
                                                             labels { key: "repair_type" value: "tow" })"},
          {R"({"labels": {"debug": 1}})", "", "field labels[debug]: expected a string, got int32"},
          // Presence: an optional field set to its zero value is still set.
          {R"({"output_when_sleep": false, "vehicle_attribute": {"model": ""}})",
           R"(output_when_sleep: false vehicle_attribute { model: "" })"},
          // Unknown keys (here the earlier schema's vehicle data) and nulls are skipped.
          {R"({"id": 9, "attribute": {"length": 5}, "bus_attribute": {"model": "x", "capacity": 40}, "legacy": [1],
           "work": null})",
           "id: 9 attribute {} bus_attribute { capacity: 40 }"},
      });
}

TEST(BsonDecoderTest, DecodingInvertsEncoding) {
  city::person::v2::Person person;
  ASSERT_TRUE(TextFormat::ParseFromString(R"(
      id: 7 type: PERSON_TYPE_TAXI output_when_sleep: false
      home { aoi_position { aoi_id: 10 poi_id: 0 } xy_position { x: 1.5 y: -2 } }
      vehicle_attribute { length: 5 width: 2 max_speed: 21 max_braking_acceleration: -6 model: ""
                          emission_attribute { type: VEHICLE_ENGINE_TYPE_HYBRID fuel_efficiency { c_ef: 0.5 } } }
      labels { key: "auto" value: "" } labels { key: "orca.ped_radius" value: "0.4" }
      schedules { trips { mode: TRIP_MODE_TAXI departure_time: 0 activity: "work"
                          routes { type: JOURNEY_TYPE_DRIVING driving { road_ids: [1, 2, 3] eta: 60 } } }
                  loop_count: -1 }
      profile { age: 30 education: EDUCATION_MASTER })",
                                          &person));
  bson_t document;
  bson_init(&document);
  EncodeBson(person, &document);
  city::person::v2::Person decoded;
  Result<void> result = DecodeBson(document, &decoded);
  bson_destroy(&document);
  ASSERT_TRUE(result.ok()) << result.error();
  EXPECT_TRUE(MessageDifferencer::Equals(decoded, person)) << decoded.ShortDebugString();
}

TEST(RecordClassNameTest, LowerCaseWithAHyphenBeforeInnerCapitals) {
  EXPECT_EQ(RecordClassName("Header"), "header");
  EXPECT_EQ(RecordClassName("Aoi"), "aoi");
  EXPECT_EQ(RecordClassName("PublicTransportSubline"), "public-transport-subline");
  EXPECT_EQ(RecordClassName(city::map::v2::Map::descriptor()->field(6)->message_type()->name()),
            "public-transport-subline");
}

}  // namespace
}  // namespace veloria::core
