// The population: ids of added persons, when they join the step, the groups
// of a step, the rows the persons give to the outputs and the day's summary.

#include "person/person_manager.h"

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "map/aoi.h"
#include "map/aoi_manager.h"
#include "map/lane.h"
#include "tools/citygen/grid_city.h"
#include "world_fixture.h"

namespace veloria::person {
namespace {

namespace pb = city::person::v2;
using ::testing::HasSubstr;

// Both ids must exist in the 2 by 2 grid city that Population builds, because Add refuses a record
// whose home names an unknown AOI.
constexpr int32_t kAoiA = citygen::kAoiIdBase;
constexpr int32_t kAoiB = citygen::kAoiIdBase + 5;

// A record that Add accepts as it stands, so a test can spoil one field and know which check
// refused it. Id 0 leaves the choice of the id to the manager. Without a schedule the person stays
// asleep at home.
pb::Person MakePerson(int32_t id) {
  pb::Person p;
  p.set_id(id);
  p.mutable_home()->mutable_aoi_position()->set_aoi_id(kAoiA);
  pb::VehicleAttribute* v = p.mutable_vehicle_attribute();
  v->set_length(5);
  v->set_width(2);
  v->set_max_speed(15);
  v->set_max_acceleration(3);
  // Braking limits are negative accelerations: -10 is the hardest braking, -4.5 the usual one.
  v->set_max_braking_acceleration(-10);
  v->set_usual_acceleration(2);
  v->set_usual_braking_acceleration(-4.5);
  v->set_min_gap(1);
  v->set_headway(1.5);
  return p;
}

// MakePerson plus one trip by car from kAoiA to kAoiB. No departure time is set, so the trip
// departs in the first step the person takes part in and the car is driving one step later.
pb::Person Driver(int32_t id) {
  pb::Person p = MakePerson(id);
  city::trip::v2::Schedule* s = p.add_schedules();
  s->set_loop_count(1);
  city::trip::v2::Trip* trip = s->add_trips();
  trip->set_mode(city::trip::v2::TRIP_MODE_DRIVE_ONLY);
  trip->mutable_end()->mutable_aoi_position()->set_aoi_id(kAoiB);
  trip->set_activity("work");
  return p;
}

// The manager is declared after the fixture and so is destroyed first, while the world it was
// built on still exists.
struct Population {
  testing::WorldFixture fx;
  std::unique_ptr<PersonManager> manager;

  // The map has to be built before the manager is made on its world. The population is still empty
  // afterwards: a test calls Init before its first step.
  Population() {
    fx.Build(citygen::MakeGridCity({.rows = 2, .cols = 2, .block = 200, .lanes = 1}));
    manager = std::make_unique<PersonManager>(fx.world);
  }
  void Step() { fx.Step(*manager); }
};

TEST(PersonManagerTest, AddedPersonsGetTheNextFreeId) {
  Population pop;
  pop.manager->Init({MakePerson(3), MakePerson(7), MakePerson(12)});
  // The counter starts one past the largest id, here 12 + 1 = 13. The gaps between 3, 7 and 12 are
  // not filled.
  EXPECT_EQ(pop.manager->Add(MakePerson(0)).value(), 13);
  EXPECT_EQ(pop.manager->Add(MakePerson(0)).value(), 14);
  // An explicit id moves the counter past it, so a later automatic id never
  // meets it.
  EXPECT_EQ(pop.manager->Add(MakePerson(20)).value(), 20);
  // The explicit 20 moved the counter from 15 to 21, so 15 to 19 are skipped.
  EXPECT_EQ(pop.manager->Add(MakePerson(0)).value(), 21);
  // An explicit id below the counter is fine when free.
  EXPECT_EQ(pop.manager->Add(MakePerson(5)).value(), 5);
  // Added persons enter the population in a step. The three of Init and the added 13, 14, 20, 21
  // and 5 make eight.
  pop.Step();
  EXPECT_EQ(pop.manager->persons().size(), 8u);
  // A person's index must be its place in persons(), also for those appended later.
  for (size_t i = 0; i < pop.manager->persons().size(); ++i) {
    EXPECT_EQ(pop.manager->persons()[i]->Index(), i);
  }

  // With nobody to count from, the first id is 1. Zero stays free to mean "choose an id".
  Population empty;
  empty.manager->Init({});
  EXPECT_EQ(empty.manager->Add(MakePerson(0)).value(), 1);
}

TEST(PersonManagerTest, DuplicateAndBadRecordsAreRefused) {
  Population pop;
  pop.manager->Init({MakePerson(3), MakePerson(7)});
  // Taken by the population, then by a person added in the same step.
  Result<int32_t> dup = pop.manager->Add(MakePerson(7));
  ASSERT_FALSE(dup.ok());
  EXPECT_EQ(dup.error(), "Person ID 7 already exists!");
  // Person 8 is still pending here and not yet in persons(), so refusing the second 8 takes a look
  // at the pending additions as well.
  ASSERT_TRUE(pop.manager->Add(MakePerson(8)).ok());
  dup = pop.manager->Add(MakePerson(8));
  ASSERT_FALSE(dup.ok());
  EXPECT_EQ(dup.error(), "Person ID 8 already exists!");

  pb::Person bad = MakePerson(0);
  // A length of exactly 0 is refused too, not just a negative one.
  bad.mutable_vehicle_attribute()->set_length(0);
  Result<int32_t> refused = pop.manager->Add(bad);
  ASSERT_FALSE(refused.ok());
  EXPECT_THAT(refused.error(), HasSubstr("vehicle length is less than 0, please check the data"));
  // Had this record been accepted, the next automatic id would be 31. The 9 given below shows that
  // the counter did not move.
  pb::Person nowhere = MakePerson(30);
  nowhere.mutable_home()->mutable_aoi_position()->set_aoi_id(1);
  refused = pop.manager->Add(nowhere);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), "person 30 home: no id 1 in aoi data");
  // A refused record takes no id.
  EXPECT_EQ(pop.manager->Add(MakePerson(0)).value(), 9);

  pop.Step();
  // Persons 3 and 7 from Init, then 8 and 9.
  EXPECT_EQ(pop.manager->persons().size(), 4u);
  // Get answers an unknown id with null, GetOrError with a message that names the id.
  EXPECT_EQ(pop.manager->Get(30), nullptr);
  EXPECT_THAT(pop.manager->GetOrError(30).error(), "no id 30 in person data");
}

// A person added during the update of step k is seen from the prepare of
// step k + 1 on, and takes part in that step.
TEST(PersonManagerTest, PersonAddedDuringAStepJoinsTheNext) {
  Population pop;
  pop.manager->Init({MakePerson(1)});
  // The step is spelt out here instead of calling Step(), so that Add can fall between the prepare
  // and the update.
  pop.manager->PrepareNode();
  pop.fx.network->PrepareLanesAndLights();
  pop.fx.network->PrepareAois();
  pop.manager->Prepare();
  // The id is settled at once, although Get does not find the person until the next step.
  ASSERT_EQ(pop.manager->Add(Driver(2)).value(), 2);
  EXPECT_EQ(pop.manager->Get(2), nullptr);
  pop.manager->Update(1);
  pop.fx.network->Update(1);
  pop.fx.SetStep(1);
  EXPECT_EQ(pop.manager->Get(2), nullptr);
  EXPECT_EQ(pop.manager->persons().size(), 1u);

  pop.Step();
  Person* added = pop.manager->Get(2);
  ASSERT_NE(added, nullptr);
  EXPECT_EQ(pop.manager->persons().size(), 2u);
  EXPECT_EQ(added->runtime.Status, pb::STATUS_WAIT_ROUTE);  // its trip departed in that step
  // Person 2 still waits for its route, so it has not left home and counts there beside person 1.
  EXPECT_EQ(pop.fx.world.aois().Get(kAoiA)->HeadCount(), 2);
}

TEST(PersonManagerTest, PrepareSortsPersonsIntoGroups) {
  Population pop;
  pb::Person taxi = MakePerson(3);
  taxi.set_type(pb::PERSON_TYPE_TAXI);
  pop.manager->Init({Driver(1), Driver(2), taxi, MakePerson(4)});
  pop.Step();
  pop.Step();  // 1 and 2 drive now
  ASSERT_EQ(pop.manager->Get(1)->runtime.Status, pb::STATUS_DRIVING);
  // No outside program answers: the controlled vehicle decides itself soon.
  pop.manager->remote_control().set_partner_timeout(std::chrono::milliseconds(10));
  // Person 4 is on the list but sleeps, so it stays among the normal persons. Person 2 drives and
  // moves to the controlled group at the next prepare.
  pop.manager->SetControlledVehicleIDs({2, 4}, {});
  pop.Step();
  // Ids are sorted so that the comparison does not depend on the order of the members within a
  // group.
  auto ids = [&](PersonGroup g) {
    std::vector<int32_t> out;
    for (const Person* p : pop.manager->Members(g)) out.push_back(p->ID());
    std::sort(out.begin(), out.end());
    return out;
  };
  EXPECT_EQ(ids(PersonGroup::kNormalPersons), (std::vector<int32_t>{1, 4}));  // 4 sleeps
  EXPECT_EQ(ids(PersonGroup::kControlledVehicles), (std::vector<int32_t>{2}));
  EXPECT_EQ(ids(PersonGroup::kTaxis), (std::vector<int32_t>{3}));
  EXPECT_TRUE(ids(PersonGroup::kCrowds).empty());
  EXPECT_EQ(pop.manager->Log(), "#persons: (4|0)");

  // Empty lists release the vehicles. The groups change with the prepare of the following step,
  // not with this call.
  pop.manager->SetControlledVehicleIDs({}, {});
  pop.Step();
  EXPECT_EQ(ids(PersonGroup::kNormalPersons), (std::vector<int32_t>{1, 2, 4}));
  EXPECT_TRUE(ids(PersonGroup::kControlledVehicles).empty());

  // The taxi 3 and person 4 sleep, persons 1 and 2 drive, which gives the two counts of 2.
  const std::string summary = pop.manager->DaySummary();
  EXPECT_THAT(summary, HasSubstr("persons at the end of the day: 4"));
  EXPECT_THAT(summary, HasSubstr("STATUS_SLEEP 2"));
  EXPECT_THAT(summary, HasSubstr("STATUS_DRIVING 2 (stuck at a closed lane 0"));
}

TEST(PersonManagerTest, RowsComeFromTheSnapshots) {
  Population pop;
  // The microscopic range covers the town.
  pop.fx.ctx.mutable_runtime_config().MicroscopicRange =
      geometry::BBox{geometry::Point{-1000, -1000, 0}, geometry::Point{1000, 1000, 0}};
  pb::Person repair = Driver(2);
  (*repair.mutable_labels())["repair_type"] = "tow";
  pop.manager->Init({Driver(1), repair, MakePerson(3)});
  // Six steps leave time for the departure, the route and some driving. The check of the status
  // below stops the test if that was not enough.
  for (int i = 0; i < 6; ++i) pop.Step();
  const Person* p = pop.manager->Get(1);
  ASSERT_EQ(p->snapshot.Status, pb::STATUS_DRIVING);
  // Rows carry longitude and latitude, so the expected place is the snapshot's planar position
  // sent through the same projector.
  const auto [lng, lat] = pop.fx.ctx.projector().XY2LngLat(p->snapshot.XYZ.X, p->snapshot.XYZ.Y);

  std::vector<SimpleVehicleRow> simple = pop.manager->ToSimpleVehicleOutput();
  std::sort(simple.begin(), simple.end(), [](auto& a, auto& b) { return a.id < b.id; });
  // The sleeping person 3 gives no vehicle row.
  ASSERT_EQ(simple.size(), 2u);
  EXPECT_EQ(simple[0].id, 1);
  EXPECT_EQ(simple[0].parent_id, p->snapshot.Lane->ID());
  EXPECT_DOUBLE_EQ(simple[0].lng, lng);
  EXPECT_DOUBLE_EQ(simple[0].lat, lat);
  EXPECT_DOUBLE_EQ(simple[0].v, p->snapshot.V);
  EXPECT_DOUBLE_EQ(simple[0].direction, p->snapshot.Direction);

  map::StatRow stat;
  CommonVehicleRows common = pop.manager->ToCommonVehicleOutput(stat);
  ASSERT_EQ(common.vehicles.size(), 2u);
  // Person 2 appears twice: as a plain vehicle and, for its repair_type label, as a special row
  // whose type is the label's value.
  ASSERT_EQ(common.special.size(), 1u);
  EXPECT_EQ(common.special[0].id, 2);
  EXPECT_EQ(common.special[0].type, "tow");
  EXPECT_EQ(common.special[0].activity, "work");
  EXPECT_EQ(stat.num_vehicle, 3);  // every person counts
  // The sleeper adds no speed but counts in the divisor. Speeds of 9 and 12 would give 21 / 3 = 7,
  // not 10.5.
  const double speeds =
      pop.manager->Get(1)->snapshot.V + pop.manager->Get(2)->snapshot.V;
  EXPECT_DOUBLE_EQ(stat.vehicle_average_speed, speeds / 3);

  std::vector<CommonPersonRow> people = pop.manager->ToCommonPersonOutput(stat);
  EXPECT_TRUE(people.empty());  // nobody walks or is in a crowd
  // The statistics are filled even though no person row comes out: two drivers are on the road and
  // the sleeper is in its AOI.
  EXPECT_EQ(stat.num_person_out_of_aoi, 2);
  EXPECT_EQ(stat.num_person_in_aoi, 1);

  // Out of range: no plain vehicle row, the special one stays.
  pop.fx.ctx.mutable_runtime_config().MicroscopicRange =
      geometry::BBox{geometry::Point{5000, 5000, 0}, geometry::Point{6000, 6000, 0}};
  // The range is read when the rows are made, so the new box works without another step.
  EXPECT_TRUE(pop.manager->ToSimpleVehicleOutput().empty());
  common = pop.manager->ToCommonVehicleOutput(stat);
  EXPECT_TRUE(common.vehicles.empty());
  EXPECT_EQ(common.special.size(), 1u);
}

TEST(PersonManagerTest, WalkersAppearInThePersonRowsAndTheSummary) {
  Population pop;
  pop.fx.ctx.mutable_runtime_config().MicroscopicRange =
      geometry::BBox{geometry::Point{-1000, -1000, 0}, geometry::Point{1000, 1000, 0}};
  pb::Person walker = Driver(1);
  // Only the mode of the trip changes; the destination set by Driver stays.
  walker.mutable_schedules(0)->mutable_trips(0)->set_mode(city::trip::v2::TRIP_MODE_WALK_ONLY);
  walker.mutable_pedestrian_attribute()->set_model("tourist");
  pop.manager->Init({walker});
  for (int i = 0; i < 6; ++i) pop.Step();
  const Person* p = pop.manager->Get(1);
  ASSERT_EQ(p->snapshot.Status, pb::STATUS_WALKING);
  // The summary at the end expects one moving and no waiting walker, so a person standing at a
  // crossing would not do here.
  ASSERT_GT(p->snapshot.V, 0);
  const auto [lng, lat] = pop.fx.ctx.projector().XY2LngLat(p->snapshot.XYZ.X, p->snapshot.XYZ.Y);

  map::StatRow stat;
  const std::vector<CommonPersonRow> common = pop.manager->ToCommonPersonOutput(stat);
  ASSERT_EQ(common.size(), 1u);
  EXPECT_EQ(common[0].parent_id, p->snapshot.Lane->ID());
  EXPECT_DOUBLE_EQ(common[0].lng, lng);
  EXPECT_DOUBLE_EQ(common[0].direction, p->snapshot.Direction);
  const std::vector<SimplePersonRow> simple = pop.manager->ToSimplePersonOutput();
  ASSERT_EQ(simple.size(), 1u);
  EXPECT_EQ(simple[0].parent_id, p->snapshot.Lane->ID());
  EXPECT_DOUBLE_EQ(simple[0].lat, lat);
  EXPECT_DOUBLE_EQ(simple[0].v, p->snapshot.V);
  // The model is taken from the pedestrian attribute of the person's record.
  EXPECT_EQ(simple[0].model, "tourist");
  // Not a vehicle.
  EXPECT_TRUE(pop.manager->ToSimpleVehicleOutput().empty());
  // The service's record: on its walking lane, at its place.
  const pb::PersonMotion motion = p->ToMotionPb();
  EXPECT_EQ(motion.status(), pb::STATUS_WALKING);
  EXPECT_EQ(motion.position().lane_position().lane_id(), p->snapshot.Lane->ID());
  EXPECT_DOUBLE_EQ(motion.position().lane_position().s(), p->snapshot.S);
  EXPECT_DOUBLE_EQ(motion.position().xy_position().x(), p->snapshot.XYZ.X);
  EXPECT_THAT(pop.manager->DaySummary(), HasSubstr("STATUS_WALKING 1 (waiting 0, moving 1;"));
}

}  // namespace
}  // namespace veloria::person
