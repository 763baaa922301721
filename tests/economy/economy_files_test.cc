#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "economy/economy_store.h"
#include "economy_test_util.h"

namespace veloria::economy {
namespace {

namespace fs = std::filesystem;
namespace pb = ::city::economy::v2;
using ::testing::ElementsAre;
using testing::EqualsProto;
using testing::ErrorOf;
using testing::Parse;
using ::testing::StartsWith;

class EconomyFilesTest : public ::testing::Test {
 protected:
  EconomyFilesTest() {
    dir_ = fs::path(::testing::TempDir()) /
           ("economy_files_" + std::to_string(::getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    testing::FillStore(store_);
  }
  ~EconomyFilesTest() override { fs::remove_all(dir_); }

  std::string PathOf(const std::string& name) const { return (dir_ / name).string(); }

  // Every record, sorted by id, as text.
  std::string Snapshot() {
    std::string text;
    for (int32_t id : {1, 2, 3, 4, 5, 6, 7}) {
      auto org = store_.GetOrg(id);
      text += org.ok() ? org->ShortDebugString() : "-";
      text += "\n";
    }
    for (int32_t id : {100, 101, 102}) {
      auto agent = store_.GetAgent(id);
      text += agent.ok() ? agent->ShortDebugString() : "-";
      text += "\n";
    }
    return text;
  }

  fs::path dir_;
  EconomyStore store_;
};

TEST_F(EconomyFilesTest, LoadRestoresWhatWasSaved) {
  ASSERT_TRUE(store_.SetList(4, OrgList::kRealGdp, std::vector<float>{1, 2}).ok());
  const std::string path = PathOf("economy.pb");
  const std::string saved = Snapshot();
  ASSERT_TRUE(store_.SaveEntities(path).ok());

  ASSERT_TRUE(store_.AddCurrency(100, 5).ok());
  ASSERT_TRUE(store_.AddOrg(Parse<Org>("id: 7")).ok());
  ASSERT_TRUE(store_.RemoveAgent(101).ok());
  ASSERT_NE(Snapshot(), saved);
  ASSERT_TRUE(store_.LoadEntities(path).ok());
  EXPECT_EQ(Snapshot(), saved);

  // Written in place of the target: mode 0644 and no temporary file left.
  struct stat info {};
  ASSERT_EQ(::stat(path.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0644u);
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir_)) names.push_back(entry.path().filename());
  EXPECT_THAT(names, ElementsAre("economy.pb"));

  // Saving again replaces the file with the new content.
  ASSERT_TRUE(store_.RemoveOrg(5).ok());
  ASSERT_TRUE(store_.SaveEntities(path).ok());
  EconomyStore other;
  ASSERT_TRUE(other.LoadEntities(path).ok());
  EXPECT_EQ(ErrorOf(other.GetOrg(5)), "organization 5 not found");
  EXPECT_TRUE(other.GetOrg(4).ok());
}

TEST_F(EconomyFilesTest, OfTwoRecordsWithOneIdTheLaterStays) {
  pb::EconomyEntities entities;
  *entities.add_orgs() = Parse<Org>("id: 1 type: ORG_TYPE_BANK");
  *entities.add_orgs() = Parse<Org>("id: 1 type: ORG_TYPE_NBS");
  *entities.add_agents() = Parse<Agent>("id: 7 currency: 1");
  *entities.add_agents() = Parse<Agent>("id: 7 currency: 2");
  const std::string path = PathOf("twice.pb");
  std::ofstream(path, std::ios::binary) << entities.SerializeAsString();
  ASSERT_TRUE(store_.LoadEntities(path).ok());
  EXPECT_THAT(store_.GetOrg(1).value(), EqualsProto("id: 1 type: ORG_TYPE_NBS"));
  EXPECT_THAT(store_.GetAgent(7).value(), EqualsProto("id: 7 currency: 2"));
  // The whole store was replaced.
  EXPECT_EQ(ErrorOf(store_.GetOrg(2)), "organization 2 not found");
  EXPECT_EQ(ErrorOf(store_.GetAgent(100)), "agent 100 not found");
}

TEST_F(EconomyFilesTest, AFailedLoadLeavesTheStoreAsItWas) {
  const std::string before = Snapshot();
  const std::string garbage = PathOf("garbage.pb");
  std::ofstream(garbage, std::ios::binary) << "\xff\xff\xff\xff";
  const std::string missing = PathOf("missing.pb");

  EXPECT_EQ(ErrorOf(store_.LoadEntities(missing)),
            "failed to read file: open " + missing + ": no such file or directory");
  EXPECT_EQ(ErrorOf(store_.LoadEntities(dir_.string())),
            "failed to read file: read " + dir_.string() + ": is a directory");
  EXPECT_THAT(ErrorOf(store_.LoadEntities(garbage)), StartsWith("failed to unmarshal entities: "));
  EXPECT_EQ(ErrorOf(store_.LoadEntities("")),
            "failed to read file: open : no such file or directory");
  EXPECT_EQ(Snapshot(), before);
}

TEST_F(EconomyFilesTest, AFailedSaveNamesTheTargetAndLeavesNothingBehind) {
  const std::string nowhere = PathOf("no/such/dir/economy.pb");
  EXPECT_EQ(ErrorOf(store_.SaveEntities(nowhere)),
            "failed to write file: open " + nowhere + ": no such file or directory");
  EXPECT_EQ(ErrorOf(store_.SaveEntities("")),
            "failed to write file: open : no such file or directory");
  // A directory in the way of the rename: the old entry stays, the temporary
  // file is removed.
  fs::create_directories(dir_ / "taken" / "inside");
  EXPECT_THAT(ErrorOf(store_.SaveEntities(PathOf("taken"))),
              StartsWith("failed to write file: rename " + PathOf("taken") + ": "));
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir_)) names.push_back(entry.path().filename());
  EXPECT_THAT(names, ElementsAre("taken"));
}

// Each round changes the store and saves it from several threads at once.
// Every change is followed by its own thread's save, so the last snapshot
// taken holds them all: the file must equal the store once the round is
// over. Saves that passed each other on the way to the disk leave an older
// snapshot behind, which some round catches.
TEST_F(EconomyFilesTest, OfConcurrentSavesToOnePathTheNewestStays) {
  const std::string path = PathOf("economy.pb");
  // Enough records that a write takes a while.
  for (int32_t id = 1000; id < 6000; ++id) {
    ASSERT_TRUE(store_.AddAgent(Parse<Agent>("id: " + std::to_string(id) + " currency: 1")).ok());
  }
  constexpr int kThreads = 4;
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    std::vector<std::thread> savers;
    for (int t = 0; t < kThreads; ++t) {
      savers.emplace_back([&, t] {
        EXPECT_TRUE(store_.AddCurrency(1000 + t, 1).ok());
        EXPECT_TRUE(store_.SaveEntities(path).ok());
      });
    }
    for (auto& saver : savers) saver.join();
    EconomyStore saved;
    ASSERT_TRUE(saved.LoadEntities(path).ok());
    for (int32_t id = 1000; id < 1000 + kThreads; ++id) {
      EXPECT_EQ(saved.GetCurrency(id).value(), store_.GetCurrency(id).value()) << id;
    }
  }
}

}  // namespace
}  // namespace veloria::economy
