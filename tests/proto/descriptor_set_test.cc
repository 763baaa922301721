// The descriptor set written next to the binaries is what server reflection
// serves; it must hold every file with its imports, so that a pool built from
// it alone resolves every service a client may call.
#include <fstream>
#include <sstream>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>
#include <gtest/gtest.h>

namespace veloria {
namespace {

using google::protobuf::DescriptorPool;
using google::protobuf::FileDescriptorSet;

// Reads the whole file in binary mode and parses it. The checks are EXPECT because a fatal ASSERT
// returns no value and cannot be used in a function that has a result. A file that cannot be
// opened therefore still yields a set, an empty one, since empty input parses; the caller then
// stops at its first service lookup.
FileDescriptorSet LoadDescriptorSet() {
  std::ifstream in(VELORIA_DESCRIPTOR_SET, std::ios::binary);
  EXPECT_TRUE(in) << "cannot open " << VELORIA_DESCRIPTOR_SET;
  std::stringstream buffer;
  buffer << in.rdbuf();
  FileDescriptorSet set;
  EXPECT_TRUE(set.ParseFromString(buffer.str()));
  return set;
}

TEST(DescriptorSet, ResolvesEveryServiceWithItsMethods) {
  const FileDescriptorSet set = LoadDescriptorSet();
  DescriptorPool pool;
  for (const auto& file : set.file()) {
    // The pool resolves imports against the files already built into it, so the set has to list a
    // file after those it imports. An import that is missing or comes later gives null here.
    ASSERT_NE(pool.BuildFile(file), nullptr) << file.name();
  }

  struct Expected {
    const char* service;
    int methods;
  };
  const Expected expected[] = {
      {"city.clock.v1.ClockService", 1},        {"city.ping.v1.PingService", 1},
      {"city.sync.v2.SyncService", 4},          {"city.map.v2.LaneService", 4},
      {"city.map.v2.RoadService", 3},           {"city.map.v2.TrafficLightService", 4},
      {"city.map.v2.AoiService", 1},            {"city.person.v2.PersonService", 10},
      {"city.routing.v2.RoutingService", 3},    {"city.economy.v2.OrgService", 66},
  };
  for (const auto& e : expected) {
    const auto* service = pool.FindServiceByName(e.service);
    ASSERT_NE(service, nullptr) << e.service;
    // The count must match exactly, so adding or removing a method means changing the table above
    // as well.
    EXPECT_EQ(service->method_count(), e.methods) << e.service;
  }

  for (const char* record :
       {"city.map.v2.Map", "city.person.v2.Person", "city.person.v1.Person",
        "city.routing.v2.Journey", "city.economy.v2.EconomyEntities", "city.event.v1.Events",
        "microstatistics.v1.VehicleMicroStatistics", "lanestatistics.v1.LaneStatistics",
        "roadstatistics.v1.RoadStatistics", "emission.v1.Emission"}) {
    EXPECT_NE(pool.FindMessageTypeByName(record), nullptr) << record;
  }
}

}  // namespace
}  // namespace veloria
