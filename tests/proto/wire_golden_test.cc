// Golden encodings of records that mix optional, repeated, nested and enum
// fields. The expected bytes were worked out by hand from the field numbers
// and wire types, so a changed number, type or label breaks these tests.
#include <string>

#include <google/protobuf/util/json_util.h>
#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>

#include "city/map/v2/map.pb.h"
#include "city/trip/v2/trip.pb.h"

namespace veloria {
namespace {

using google::protobuf::Message;
using google::protobuf::util::JsonStringToMessage;
using google::protobuf::util::MessageDifferencer;
using google::protobuf::util::MessageToJsonString;

std::string Bytes(std::initializer_list<unsigned char> bytes) {
  return std::string(bytes.begin(), bytes.end());
}

std::string ToJson(const Message& m) {
  std::string out;
  EXPECT_TRUE(MessageToJsonString(m, &out).ok());
  return out;
}

// A polygon AOI with an explicit zero area, a deprecated enum set, packed ids.
city::map::v2::Aoi GoldenAoi() {
  city::map::v2::Aoi aoi;
  aoi.set_id(7);
  aoi.set_name("A");
  aoi.set_type(city::map::v2::AOI_TYPE_OTHER);
  auto* dp = aoi.add_driving_positions();
  dp->set_lane_id(3);
  dp->set_s(0.5);
  auto* p = aoi.add_positions();
  p->set_x(1);
  p->set_y(2);
  aoi.set_area(0);  // present although zero
  aoi.set_land_use(city::map::v2::LAND_USE_TYPE_PUBLIC);
  aoi.add_poi_ids(4);
  aoi.add_poi_ids(300);
  return aoi;
}

const std::string kAoiBinary = Bytes({
    0x08, 0x07,                                            // id 7
    0x10, 0x02,                                            // type OTHER
    0x1a, 0x0b, 0x08, 0x03,                                // driving_positions { lane_id 3
    0x11, 0, 0, 0, 0, 0, 0, 0xe0, 0x3f,                    //   s 0.5 }
    0x2a, 0x12, 0x09, 0, 0, 0, 0, 0, 0, 0xf0, 0x3f,        // positions { x 1
    0x11, 0, 0, 0, 0, 0, 0, 0, 0x40,                       //   y 2 }
    0x41, 0, 0, 0, 0, 0, 0, 0, 0,                          // area 0 (explicit)
    0x4a, 0x03, 0x04, 0xac, 0x02,                          // poi_ids [4, 300] packed
    0x50, 0x08,                                            // land_use PUBLIC
    0x5a, 0x01, 'A',                                       // name "A"
});

const char kAoiJson[] =
    R"({"id":7,"type":"AOI_TYPE_OTHER","drivingPositions":[{"laneId":3,"s":0.5}],)"
    R"("positions":[{"x":1,"y":2}],"area":0,"poiIds":[4,300],)"
    R"("landUse":"LAND_USE_TYPE_PUBLIC","name":"A"})";

// A schedule whose trip ends at a POI with id 0 set explicitly.
city::trip::v2::Schedule GoldenSchedule() {
  city::trip::v2::Schedule schedule;
  auto* trip = schedule.add_trips();
  trip->set_mode(city::trip::v2::TRIP_MODE_BUS_WALK);
  auto* aoi = trip->mutable_end()->mutable_aoi_position();
  aoi->set_aoi_id(5);
  aoi->set_poi_id(0);
  trip->set_departure_time(28800);
  trip->set_activity("work");
  schedule.set_loop_count(1);
  return schedule;
}

const std::string kScheduleBinary = Bytes({
    0x0a, 0x19,                                  // trips {
    0x08, 0x04,                                  //   mode BUS_WALK
    0x12, 0x06, 0x12, 0x04, 0x08, 0x05, 0x10, 0x00,  // end { aoi_position { aoi_id 5 poi_id 0 } }
    0x19, 0, 0, 0, 0, 0, 0x20, 0xdc, 0x40,       //   departure_time 28800
    0x32, 0x04, 'w', 'o', 'r', 'k',              //   activity "work" }
    0x10, 0x01,                                  // loop_count 1
});

const char kScheduleJson[] =
    R"({"trips":[{"mode":"TRIP_MODE_BUS_WALK","end":{"aoiPosition":{"aoiId":5,"poiId":0}},)"
    R"("departureTime":28800,"activity":"work"}],"loopCount":1})";

struct GoldenCase {
  const char* name;
  const Message* message;
  const std::string* binary;
  const char* json;
};

void PrintTo(const GoldenCase& c, std::ostream* os) { *os << c.name; }

class WireGoldenTest : public ::testing::TestWithParam<GoldenCase> {};

TEST_P(WireGoldenTest, EncodesAndDecodesBinaryAndJson) {
  const GoldenCase& c = GetParam();
  std::string binary;
  ASSERT_TRUE(c.message->SerializeToString(&binary));
  EXPECT_EQ(binary, *c.binary);
  EXPECT_EQ(ToJson(*c.message), c.json);

  std::unique_ptr<Message> from_binary(c.message->New());
  ASSERT_TRUE(from_binary->ParseFromString(*c.binary));
  EXPECT_TRUE(MessageDifferencer::Equals(*from_binary, *c.message));

  std::unique_ptr<Message> from_json(c.message->New());
  ASSERT_TRUE(JsonStringToMessage(c.json, from_json.get()).ok());
  EXPECT_TRUE(MessageDifferencer::Equals(*from_json, *c.message));
}

const city::map::v2::Aoi kAoi = GoldenAoi();
const city::trip::v2::Schedule kSchedule = GoldenSchedule();

INSTANTIATE_TEST_SUITE_P(Records, WireGoldenTest,
                         ::testing::Values(GoldenCase{"Aoi", &kAoi, &kAoiBinary, kAoiJson},
                                           GoldenCase{"Schedule", &kSchedule, &kScheduleBinary,
                                                      kScheduleJson}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(WireGolden, OptionalPresenceSurvivesBothEncodings) {
  city::map::v2::Aoi unset;
  unset.set_id(1);
  city::map::v2::Aoi zero = unset;
  zero.set_area(0);

  city::map::v2::Aoi back;
  ASSERT_TRUE(back.ParseFromString(zero.SerializeAsString()));
  EXPECT_TRUE(back.has_area());
  ASSERT_TRUE(back.ParseFromString(unset.SerializeAsString()));
  EXPECT_FALSE(back.has_area());

  EXPECT_EQ(ToJson(unset), R"({"id":1})");
  EXPECT_EQ(ToJson(zero), R"({"id":1,"area":0})");
}

TEST(WireGolden, EnumsDecodeFromNumbersAndUnknownValues) {
  // JSON clients may send enum numbers; binary peers may send values this
  // build does not know, which must decode rather than fail.
  city::map::v2::Lane lane;
  ASSERT_TRUE(JsonStringToMessage(R"({"id":2,"type":2,"turn":"LANE_TURN_LEFT"})", &lane).ok());
  EXPECT_EQ(lane.type(), city::map::v2::LANE_TYPE_WALKING);
  EXPECT_EQ(lane.turn(), city::map::v2::LANE_TURN_LEFT);

  ASSERT_TRUE(lane.ParseFromString(Bytes({0x08, 0x02, 0x10, 0x63})));  // type 99
  EXPECT_EQ(static_cast<int>(lane.type()), 99);
  EXPECT_EQ(lane.SerializeAsString(), Bytes({0x08, 0x02, 0x10, 0x63}));
}

}  // namespace
}  // namespace veloria
