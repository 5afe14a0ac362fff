#include "pull/pull_map.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include <fmt/format.h>

#include "fake_downloader.h"
#include "file_access.h"
#include "link/link_policy.h"
#include "log/test_log_support.h"
#include "metrics/metrics.h"
#include "pull/map_pruner.h"
#include "pull/pull_registry.h"
#include "s3/downloader.h"
#include "s3/etag.h"
#include "test_certs.h"
#include "test_files.h"

namespace robotsync {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;

const std::string kMap = "6ba7b810-9dad-11d1-80b4-00c04fd430c8";

class CountingStore : public RecordStore {
 public:
  class Group : public RecordGroup {
   public:
    explicit Group(CountingStore& store) : store_(store) { store_.in_group = true; }
    ~Group() override {
      store_.in_group = false;
      store_.uncommitted = 0;  // rolled back, if not committed
    }
    Error UpSertOneCronTask(CronTask& t) override { return store_.UpSertOneCronTask(t); }
    Error UpSertOneWorkMap(WorkMap& m) override { return store_.UpSertOneWorkMap(m); }
    Error Commit() override {
      store_.in_group = false;
      store_.uncommitted = 0;
      return Error::Ok();
    }

   private:
    CountingStore& store_;
  };
  // As the upsert rule leaves them: every row of a UUID takes the latest
  // record's "deleted".
  Result<MapRowCounts> CountWorkMapRows(const UUID& uuid) override {
    MapRowCounts counts;
    for (const WorkMap& m : maps) {
      if (m.UUID != uuid) continue;
      ++counts.all;
      counts.live = m.Deleted == 0 ? counts.all : 0;
    }
    return {counts, Error::Ok()};
  }
  Result<std::unique_ptr<RecordGroup>> BeginGroup() override {
    return {std::make_unique<Group>(*this), Error::Ok()};
  }
  Error UpSertOneCronTask(CronTask&) override { return Error("not expected"); }
  Error UpSertOneWorkMap(WorkMap& m) override {
    if (m.UUID.String() == roll_back_at) {
      return Error(ErrorKind::kRolledBack, "Error 1205 (HY000): Lock wait timeout exceeded");
    }
    maps.push_back(m);
    if (in_group) ++uncommitted;
    return Error::Ok();
  }
  std::vector<WorkMap> maps;
  std::string roll_back_at;  // the UUID of a map whose write rolls the group back
  bool in_group = false;
  int uncommitted = 0;  // rows written in the open group
};

class OneElementApi : public ResourceApi {
 public:
  class Call : public ResourceCall {
   public:
    explicit Call(std::vector<std::string> payloads) : payloads_(std::move(payloads)) {}
    std::optional<Result<ListResourceResp>> Receive(Duration) override {
      if (next_ >= payloads_.size()) return Result<ListResourceResp>{{}, Error("EOF")};
      ListResourceResp r;
      r.set_index(static_cast<int32_t>(next_));
      r.set_total(static_cast<int32_t>(payloads_.size()));
      r.mutable_resource()->set_msg_pack(payloads_[next_++]);
      return Result<ListResourceResp>{r, Error::Ok()};
    }

   private:
    std::vector<std::string> payloads_;
    size_t next_ = 0;
  };
  Result<std::unique_ptr<ResourceCall>> GetResources(const ListResourceReq& req) override {
    EXPECT_EQ(req.resource_desc().type(), robot_api_server::ResourceTypeMap);
    return {std::make_unique<Call>(payloads), Error::Ok()};
  }
  std::vector<std::string> payloads;
};

std::string MapJson(const std::string& uuid, const std::string& robot = "robot-1",
                    const std::string& inuse = "k/inuse.pgm",
                    const std::string& original = "k/original.pgm",
                    const std::string& thumbnail = "k/thumb.pgm") {
  return "{\"uuid\": \"" + uuid + "\", \"robot_id\": \"" + robot + "\", \"inuse_addr\": \"" +
         inuse + "\", \"original_addr\": \"" + original + "\", \"thumbnail\": \"" + thumbnail +
         "\"}";
}

using testing::ReadFile;

// The same map as MapJson, deleted in the cloud.
std::string DeletedMapJson(const std::string& uuid) {
  std::string json = MapJson(uuid);
  json.back() = ',';
  return json + " \"deleted\": 1}";
}

class MapPullTest : public ::testing::Test {
 protected:
  MapPullTest() : root_(testing::MakeTempDir("map-pull")) {
    log::L().SetOutput(capture_);
    deps_->api = &api_;
    deps_->store = &store_;
    deps_->robot_id = "robot-1";
    deps_->map_dir = root_ + "/maps";
    deps_->downloader = &downloader_;
    deps_->clock = &SystemClock::Get();
    // A map's row is committed before its images.
    downloader_.check = [this](const std::string&) { EXPECT_EQ(store_.uncommitted, 0); };
    downloader_.objects = {{"k/inuse.pgm", "P5 inuse"},
                           {"k/original.pgm", "P5 original"},
                           {"k/thumb.pgm", "P5 thumb"}};
  }
  ~MapPullTest() override {
    log::L().SetOutput(std::make_shared<log::FdOutput>(2));
    fs::remove_all(root_);
  }

  Error Pull() {
    auto event = std::make_shared<WatchEvent>();
    event->set_eventtype(robot_api_server::EventFullUpdate);
    event->set_table("cloud_work_map");
    auto registry = MakePullCommandRegistry(deps_);
    return NewPullCommand(registry, event).value->GetResource();
  }

  fs::path Dir(const std::string& uuid = kMap) { return fs::path(root_) / "maps" / uuid; }
  std::vector<std::string> Files(const fs::path& dir) {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename());
    std::sort(out.begin(), out.end());
    return out;
  }

  std::string root_;
  OneElementApi api_;
  CountingStore store_;
  testing::FakeDownloader downloader_;
  std::shared_ptr<PullDeps> deps_ = std::make_shared<PullDeps>();
  std::shared_ptr<log::LogCapture> capture_ = std::make_shared<log::LogCapture>();
};

TEST_F(MapPullTest, ThreeImagesUnderTheirFinalNames) {
  api_.payloads = {MapJson(kMap)};
  ASSERT_TRUE(Pull().ok());
  EXPECT_EQ(Files(Dir()), (std::vector<std::string>{"map.pgm", "thumbnail.pgm", "usemap.pgm"}));
  EXPECT_EQ(ReadFile(Dir() / "map.pgm"), "P5 inuse");
  EXPECT_EQ(ReadFile(Dir() / "usemap.pgm"), "P5 original");
  EXPECT_EQ(ReadFile(Dir() / "thumbnail.pgm"), "P5 thumb");
  const mode_t mask = ::umask(0);
  ::umask(mask);
  EXPECT_EQ((fs::status(Dir()).permissions() & fs::perms::all),
            fs::perms(0755) & ~fs::perms(mask & 0777));
  EXPECT_EQ(downloader_.calls,
            (std::vector<std::string>{"k/inuse.pgm", "k/original.pgm", "k/thumb.pgm"}));
  EXPECT_THAT(capture_->text(), HasSubstr("[INFO] index is:0,total is:1"));
  EXPECT_THAT(capture_->text(), HasSubstr("[INFO] finish pull all map"));
}

// A second pull asks about each image it wrote, with the ETag it was
// written with, and leaves it alone when the object is unchanged; anything
// that makes the file or the object another one fetches it whole.
TEST_F(MapPullTest, AnImageIsFetchedAgainOnlyWhenItOrItsObjectChanged) {
  struct Case {
    const char* name;
    std::function<void()> change;  // between the two pulls
    std::string inuse_key;         // of the second listing
    bool asks;                     // the second pull sends map.pgm's ETag
    bool written;                  // and map.pgm is written again
    std::string want;              // map.pgm afterwards
  };
  const fs::path map = Dir() / "map.pgm";
  const Case cases[] = {
      {"unchanged", [] {}, "k/inuse.pgm", true, false, "P5 inuse"},
      {"changed in place", [&] { downloader_.objects["k/inuse.pgm"] = "P5 inuse v2"; },
       "k/inuse.pgm", true, true, "P5 inuse v2"},
      {"a new key", [&] { downloader_.objects["k/inuse2.pgm"] = "P5 inuse"; }, "k/inuse2.pgm",
       false, true, "P5 inuse"},
      {"the file rewritten, same size", [&] { std::ofstream(map) << "P5 INUSE"; }, "k/inuse.pgm",
       false, true, "P5 inuse"},
      {"the file truncated", [&] { fs::resize_file(map, 2); }, "k/inuse.pgm", false, true,
       "P5 inuse"},
      {"the file removed", [&] { fs::remove(map); }, "k/inuse.pgm", false, true, "P5 inuse"},
      {"another file put in its place",
       [&] {
         std::ofstream(Dir() / "copy") << "P5 inuse";
         fs::rename(Dir() / "copy", map);
       },
       "k/inuse.pgm", false, true, "P5 inuse"},
      {"a state this service did not write",
       [&] { ::setxattr(map.c_str(), "user.robot-sync.object", "{\"key\":1}", 9, 0); },
       "k/inuse.pgm", false, true, "P5 inuse"},
      {"a server that ignores the condition", [&] { downloader_.ignore_conditions = true; },
       "k/inuse.pgm", true, true, "P5 inuse"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(root_);
    fs::create_directories(root_);
    downloader_.ignore_conditions = false;
    downloader_.objects["k/inuse.pgm"] = "P5 inuse";
    api_.payloads = {MapJson(kMap)};
    ASSERT_TRUE(Pull().ok());
    ASSERT_EQ(downloader_.conditions, std::vector<std::string>(3, "")) << "nothing held yet";
    c.change();
    struct stat before{};
    ::stat(map.c_str(), &before);
    downloader_.conditions.clear();
    downloader_.calls.clear();

    api_.payloads = {MapJson(kMap, "robot-1", c.inuse_key)};
    ASSERT_TRUE(Pull().ok());
    ASSERT_EQ(downloader_.conditions.size(), 3u);
    EXPECT_EQ(!downloader_.conditions[0].empty(), c.asks);
    EXPECT_FALSE(downloader_.conditions[1].empty()) << "the untouched usemap.pgm is asked about";
    struct stat after{};
    ASSERT_EQ(::stat(map.c_str(), &after), 0);
    EXPECT_EQ(after.st_ino != before.st_ino, c.written) << "map.pgm written again or not";
    EXPECT_EQ(ReadFile(map), c.want);
    EXPECT_EQ(Files(Dir()), (std::vector<std::string>{"map.pgm", "thumbnail.pgm", "usemap.pgm"}));

    // Whatever the second pull wrote, it recorded: a third one asks.
    downloader_.conditions.clear();
    ASSERT_TRUE(Pull().ok());
    ASSERT_FALSE(downloader_.conditions.empty());
    EXPECT_FALSE(downloader_.conditions[0].empty());
    downloader_.conditions.clear();
  }
}

// An ETag that cannot go back to the server (bytes that are not UTF-8,
// control characters, an absurd length) is not kept: the image is in place
// and is fetched whole next time, and nothing in the pull throws.
TEST_F(MapPullTest, AnETagUnfitToSendBackIsNotKept) {
  const std::string unfit[] = {"\"\xff\xfe" "abc\"", "\"a\x01z\"", "\"" + std::string(300, 'e') + "\""};
  for (const std::string& etag : unfit) {
    SCOPED_TRACE(::testing::PrintToString(etag));
    fs::remove_all(root_);
    fs::create_directories(root_);
    downloader_.etags["k/inuse.pgm"] = etag;
    api_.payloads = {MapJson(kMap)};
    ASSERT_TRUE(Pull().ok());
    EXPECT_EQ(ReadFile(Dir() / "map.pgm"), "P5 inuse");
    downloader_.conditions.clear();
    ASSERT_TRUE(Pull().ok());
    ASSERT_EQ(downloader_.conditions.size(), 3u);
    EXPECT_EQ(downloader_.conditions[0], "") << "map.pgm is fetched whole";
    EXPECT_NE(downloader_.conditions[1], "") << "usemap.pgm's ETag is kept";
    downloader_.conditions.clear();
  }
}

TEST_F(MapPullTest, MissingObjectsKeepEarlierFilesAndThePullGoesOn) {
  fs::create_directories(Dir());
  std::ofstream(Dir() / "usemap.pgm") << "earlier usemap";
  std::ofstream(Dir() / "map.pgm") << "earlier map";
  std::ofstream(Dir() / "notes.txt") << "untouched";
  api_.payloads = {MapJson(kMap, "robot-1", "k/inuse.pgm", "k/gone.pgm", "")};
  ASSERT_TRUE(Pull().ok());
  EXPECT_EQ(ReadFile(Dir() / "map.pgm"), "P5 inuse");
  EXPECT_EQ(ReadFile(Dir() / "usemap.pgm"), "earlier usemap");
  EXPECT_EQ(ReadFile(Dir() / "notes.txt"), "untouched");
  EXPECT_FALSE(fs::exists(Dir() / "thumbnail.pgm"));
  const std::string log = capture_->text();
  EXPECT_THAT(log, HasSubstr("[INFO] Download usemap.pgm err:NoSuchKey"));
  EXPECT_THAT(log, HasSubstr("[INFO] Download thumbnail.pgm err:InvalidParameter"));
  EXPECT_THAT(log, HasSubstr("finish pull all map"));
}

// A link that turns metered (OnMetered wait) during a map's images: the row
// and the images before stay, the pull succeeds, the map is owed to the
// link and handed back once it is unmetered, and the next pull fetches only
// what waited.
TEST_F(MapPullTest, ImagesThatWaitForAnUnmeteredLinkLeaveTheMapOwed) {
  LinkPolicy link(OnMetered::kWait, 0);
  std::vector<std::string> handed_back;
  link.SetChangeHook([&](bool metered, std::vector<std::string> owed) {
    if (!metered) handed_back = std::move(owed);
  });
  metrics::Metrics m("test");
  deps_->link = &link;
  deps_->metrics = &m;
  downloader_.link = &link;
  downloader_.before = [&](const std::string& key) {
    if (key == "k/original.pgm") link.SetMetered(true);
  };
  api_.payloads = {MapJson(kMap)};
  ASSERT_TRUE(Pull().ok());
  EXPECT_EQ(store_.maps.size(), 1u);
  EXPECT_EQ(Files(Dir()), (std::vector<std::string>{"map.pgm"}));
  EXPECT_EQ(link.owed(), 1u);
  EXPECT_THAT(m.Render(), HasSubstr("robot_syncd_image_downloads_total{result=\"deferred\"} 2\n"));
  EXPECT_THAT(m.Render(), HasSubstr("robot_syncd_image_downloads_total{result=\"failed\"} 0\n"));

  downloader_.before = nullptr;
  link.SetMetered(false);
  EXPECT_EQ(handed_back, (std::vector<std::string>{kMap}));
  downloader_.calls.clear();
  downloader_.conditions.clear();
  ASSERT_TRUE(Pull().ok());
  EXPECT_EQ(Files(Dir()), (std::vector<std::string>{"map.pgm", "thumbnail.pgm", "usemap.pgm"}));
  EXPECT_EQ(downloader_.conditions,
            (std::vector<std::string>{testing::Md5Etag("P5 inuse"), "", ""}))
      << "map.pgm is only asked about; the others are fetched";
  EXPECT_EQ(link.owed(), 0u);
}

// Any other download error ends the pull there, after the row; the images
// fetched before it are in place all the same.
TEST_F(MapPullTest, OtherDownloadErrorsEndThePullAfterTheRow) {
  struct Case {
    const char* failing_key;
    size_t want_calls;
    std::vector<std::string> want_files;
  };
  const Case cases[] = {
      {"k/inuse.pgm", 1, {}},
      {"k/original.pgm", 2, {"map.pgm"}},
      {"k/thumb.pgm", 3, {"map.pgm", "usemap.pgm"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.failing_key);
    fs::remove_all(root_);
    fs::create_directories(root_);
    store_.maps.clear();
    downloader_.calls.clear();
    downloader_.errors.clear();
    downloader_.errors[c.failing_key] =
        Error(ErrorKind::kConnection, "RequestError: send request failed: Connection refused");
    api_.payloads = {MapJson(kMap)};
    Error err = Pull();
    EXPECT_EQ(err.text(), "RequestError: send request failed: Connection refused");
    ASSERT_EQ(store_.maps.size(), 1u) << "the row is written before the files";
    EXPECT_EQ(downloader_.calls.size(), c.want_calls);
    EXPECT_EQ(Files(Dir()), c.want_files);
    EXPECT_THAT(capture_->text(), Not(HasSubstr("index is:")));
  }
}

// What the error is decides, never words in its text: a download that
// stalls on a key whose name reads like an S3 error code ends the pull.
TEST_F(MapPullTest, AStalledDownloadEndsThePullWhateverItsKeyReads) {
  for (const std::string key : {"maps/NoSuchKey.pgm", "maps/InvalidParameter.pgm"}) {
    SCOPED_TRACE(key);
    downloader_.errors[key] =
        Error(ErrorKind::kStalled, "read body of http://s3:12000/bucket001/" + key +
                                       ": Operation too slow. Less than 1 bytes/sec transferred");
    api_.payloads = {MapJson(kMap, "robot-1", key)};
    Error err = Pull();
    EXPECT_THAT(err.text(), HasSubstr("Operation too slow"));
    EXPECT_THAT(capture_->text(), Not(HasSubstr("finish pull all map")));
  }
}

// What a cut download leaves stays only while a later pull can continue
// it; a file a killed run left without a usable state, or one of an object
// that is gone, is removed. The last whole image stays.
TEST_F(MapPullTest, NoPartialDownloadIsLeftBehindThatCannotBeContinued) {
  fs::create_directories(Dir());
  std::ofstream(Dir() / "map.pgm") << "earlier map";
  std::ofstream(Dir() / "tmp_thumbnail.pgm") << "P5 cut short by a kill";
  std::ofstream(Dir() / "tmp_usemap.pgm") << "P5 cut short by a kill";
  downloader_.errors["k/inuse.pgm"] =
      Error(ErrorKind::kConnection, "read body: Recv failure: Connection reset by peer");
  api_.payloads = {MapJson(kMap, "robot-1", "k/inuse.pgm", "k/gone.pgm", "")};
  EXPECT_THAT(Pull().text(), HasSubstr("Connection reset by peer"));
  EXPECT_EQ(Files(Dir()), (std::vector<std::string>{"map.pgm", "tmp_thumbnail.pgm",
                                                    "tmp_usemap.pgm"}));
  EXPECT_EQ(ReadFile(Dir() / "map.pgm"), "earlier map");

  downloader_.errors.clear();
  downloader_.objects.erase("k/inuse.pgm");
  ASSERT_TRUE(Pull().ok());
  EXPECT_EQ(Files(Dir()), std::vector<std::string>{"map.pgm"});
  EXPECT_EQ(ReadFile(Dir() / "map.pgm"), "earlier map");
}

// A download cut part-way is continued by the next pull from the bytes it
// kept, and only the rest comes; an object replaced meanwhile comes whole,
// never spliced onto the old one's bytes.
TEST_F(MapPullTest, ACutDownloadIsContinuedByTheNextPull) {
  const std::string big(100000, 'b');
  for (const bool replaced : {false, true}) {
    SCOPED_TRACE(replaced ? "the object replaced between the pulls" : "the same object");
    fs::remove_all(root_);
    downloader_.objects["k/inuse.pgm"] = big;
    downloader_.cuts["k/inuse.pgm"] = 40000;
    downloader_.continued_from.clear();
    api_.payloads = {MapJson(kMap)};
    EXPECT_THAT(Pull().text(), HasSubstr("Connection reset by peer"));
    EXPECT_EQ(Files(Dir()), std::vector<std::string>{"tmp_map.pgm"});

    downloader_.cuts.clear();
    const std::string want = replaced ? std::string(100000, 'c') : big;
    downloader_.objects["k/inuse.pgm"] = want;
    ASSERT_TRUE(Pull().ok());
    EXPECT_EQ(ReadFile(Dir() / "map.pgm"), want);
    ASSERT_EQ(downloader_.continued_from.size(), 4u);
    EXPECT_EQ(downloader_.continued_from[1], 40000) << "the second pull found the kept bytes";
    EXPECT_EQ(Files(Dir()), (std::vector<std::string>{"map.pgm", "thumbnail.pgm", "usemap.pgm"}));
  }
}

// With PruneDeleted, a map the cloud deleted loses its directory once no
// live row is left: at once when its record comes, and in the sweep after a
// full listing for maps deleted earlier. Only a directory named by a map's
// UUID, with rows and none live, that holds nothing but the service's own
// files, goes; anything else stays, with one warning.
TEST_F(MapPullTest, DeletedMapsLoseTheirDirectoriesWhenAskedTo) {
  const std::string kB = "7ca7b810-9dad-11d1-80b4-00c04fd430c9";
  const std::string kC = "8da7b810-9dad-11d1-80b4-00c04fd430ca";
  const std::string kD = "9ea7b810-9dad-11d1-80b4-00c04fd430cb";
  metrics::Metrics metrics("1");
  MapPruner pruner(root_ + "/maps", store_, &metrics);
  deps_->metrics = &metrics;
  // A, B, C and D get their images while pruning is off; B and C are then
  // deleted while it is still off.
  api_.payloads = {MapJson(kMap), MapJson(kB), MapJson(kC), MapJson(kD)};
  ASSERT_TRUE(Pull().ok());
  api_.payloads = {MapJson(kMap), DeletedMapJson(kB), DeletedMapJson(kC), MapJson(kD)};
  ASSERT_TRUE(Pull().ok());
  EXPECT_TRUE(fs::exists(Dir(kB))) << "kept while PruneDeleted is off";
  std::ofstream(Dir(kC) / "notes.txt") << "the operator's";
  fs::create_directories(fs::path(root_) / "maps" / "not-a-map");
  fs::create_directories(fs::path(root_) / "maps" / "0DA7B810-9DAD-11D1-80B4-00C04FD430CC");

  deps_->pruner = &pruner;
  downloader_.calls.clear();
  // A full listing without B, C and D's records; D is deleted now.
  api_.payloads = {MapJson(kMap), DeletedMapJson(kD)};
  ASSERT_TRUE(Pull().ok());
  EXPECT_FALSE(fs::exists(Dir(kD))) << "removed when its record came";
  EXPECT_FALSE(fs::exists(Dir(kB))) << "removed by the sweep";
  EXPECT_TRUE(fs::exists(Dir(kC) / "notes.txt")) << "a file not the service's keeps it";
  EXPECT_TRUE(fs::exists(Dir(kMap))) << "a live map";
  EXPECT_TRUE(fs::exists(fs::path(root_) / "maps" / "not-a-map"));
  EXPECT_TRUE(fs::exists(fs::path(root_) / "maps" / "0DA7B810-9DAD-11D1-80B4-00C04FD430CC"));
  EXPECT_EQ(downloader_.calls.size(), 3u) << "only the live map's images were asked for";
  EXPECT_THAT(metrics.Render(), HasSubstr("robot_syncd_map_dirs_pruned_total 2"));

  ASSERT_TRUE(Pull().ok());
  const std::string log = capture_->text();
  const std::string warning = "[WARN] map " + kC + " is deleted, but its directory stays: " +
                              (Dir(kC) / "notes.txt").string() + " is not one of its images";
  EXPECT_THAT(log, HasSubstr(warning));
  EXPECT_EQ(log.find(warning), log.rfind(warning)) << "warned once";
}

TEST_F(MapPullTest, DirectoryIsTheCanonicalUuid) {
  for (const std::string& form :
       {std::string("6BA7B810-9DAD-11D1-80B4-00C04FD430C8"), "{" + kMap + "}"}) {
    SCOPED_TRACE(form);
    fs::remove_all(root_ + "/maps");
    api_.payloads = {MapJson(form)};
    ASSERT_TRUE(Pull().ok());
    EXPECT_EQ(Files(fs::path(root_) / "maps"), std::vector<std::string>{kMap});
  }
}

// A group's rows are committed, then each map's images follow in order; a
// download that ends the pull leaves the later maps' rows without images
// until the next pull.
TEST_F(MapPullTest, AGroupsRowsAreCommittedBeforeAnyOfItsImages) {
  const std::string kB = "7ca7b810-9dad-11d1-80b4-00c04fd430c9";
  const std::string kC = "8da7b810-9dad-11d1-80b4-00c04fd430ca";
  downloader_.objects["k/b-inuse.pgm"] = "P5 b";
  downloader_.errors["k/b-original.pgm"] =
      Error(ErrorKind::kConnection, "RequestError: send request failed: Connection refused");
  api_.payloads = {MapJson(kMap), MapJson(kB, "robot-1", "k/b-inuse.pgm", "k/b-original.pgm"),
                   MapJson(kC)};
  EXPECT_THAT(Pull().text(), HasSubstr("Connection refused"));
  EXPECT_EQ(store_.maps.size(), 3u);
  EXPECT_EQ(downloader_.calls, (std::vector<std::string>{"k/inuse.pgm", "k/original.pgm",
                                                         "k/thumb.pgm", "k/b-inuse.pgm",
                                                         "k/b-original.pgm"}));
  EXPECT_EQ(Files(Dir(kMap)), (std::vector<std::string>{"map.pgm", "thumbnail.pgm", "usemap.pgm"}));
  EXPECT_EQ(Files(Dir(kB)), (std::vector<std::string>{"map.pgm"}));
  EXPECT_FALSE(fs::exists(Dir(kC)));
  const std::string log = capture_->text();
  EXPECT_THAT(log, HasSubstr("index is:0,total is:3"));
  EXPECT_THAT(log, Not(HasSubstr("index is:1,")));
}

// A group that the database rolled back has no rows: none of its maps gets
// images, and the pull fails so that a global sync writes it again.
TEST_F(MapPullTest, AGroupRolledBackGetsNoImages) {
  const std::string kB = "7ca7b810-9dad-11d1-80b4-00c04fd430c9";
  store_.roll_back_at = kB;
  api_.payloads = {MapJson(kMap), MapJson(kB)};
  EXPECT_THAT(Pull().text(), HasSubstr("Lock wait timeout exceeded"));
  EXPECT_TRUE(downloader_.calls.empty());
  EXPECT_FALSE(fs::exists(Dir(kMap)));
}

TEST_F(MapPullTest, SkippedRecordsGetNoDirectory) {
  api_.payloads = {MapJson(kMap, "robot-2"), "{\"robot_id\": \"robot-1\"}"};
  ASSERT_TRUE(Pull().ok());
  EXPECT_FALSE(fs::exists(root_ + "/maps"));
  EXPECT_TRUE(downloader_.calls.empty());
  EXPECT_THAT(capture_->text(), HasSubstr("stream error, workMap uuid must not nil"));
}

TEST_F(MapPullTest, ALinkInPlaceOfTheMapDirectoryIsNotWrittenThrough) {
  const fs::path elsewhere = fs::path(root_) / "elsewhere";
  fs::create_directories(elsewhere);
  fs::create_directories(Dir().parent_path());
  fs::create_directory_symlink(elsewhere, Dir());
  api_.payloads = {MapJson(kMap)};
  Error err = Pull();
  EXPECT_EQ(err.kind(), ErrorKind::kLocalIo);
  EXPECT_EQ(err.text(), Dir().string() + " is a symbolic link; the map's images are not written");
  EXPECT_TRUE(Files(elsewhere).empty());
  EXPECT_TRUE(downloader_.calls.empty());
  EXPECT_THAT(capture_->text(), Not(HasSubstr("finish pull all map")));
}

// An image that cannot be put in place fails the pull, with the path and
// the system's reason, so that the engine logs it at error level and its
// global sync tries again; the images put in place before it stay.
TEST_F(MapPullTest, AnImageThatCannotBePutInPlaceFailsThePull) {
  const fs::path root = fs::path(root_) / "maps";
  struct Case {
    const char* name;
    std::function<void()> set_up;
    std::string want_error;
    std::vector<std::string> want_files;  // in the map directory afterwards
  };
  const Case cases[] = {
      {"a file where the map root should be",
       [&] { std::ofstream(root) << "a file where the directory should be"; },
       "mkdir " + Dir().string() + ": Not a directory",
       {}},
      {"a read-only map root",
       [&] {
         fs::create_directories(root);
         fs::permissions(root, fs::perms(0555));
       },
       "mkdir " + Dir().string() + ": Permission denied",
       {}},
      {"a read-only map directory",
       [&] {
         fs::create_directories(Dir());
         fs::permissions(Dir(), fs::perms(0555));
       },
       "open " + (Dir() / "tmp_map.pgm").string() + ": Permission denied",
       {}},
      {"the map directory removed under the pull",
       [&] {
         downloader_.before = [&](const std::string& key) {
           if (key == "k/original.pgm") fs::remove_all(Dir());
         };
       },
       "open " + (Dir() / "tmp_usemap.pgm").string() + ": No such file or directory",
       {}},
      {"a directory in place of the final name",
       [&] { fs::create_directories(Dir() / "usemap.pgm" / "inside"); },
       "rename " + (Dir() / "tmp_usemap.pgm").string() + " " + (Dir() / "usemap.pgm").string(),
       {"map.pgm", "usemap.pgm"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(root_);
    fs::create_directories(root_);
    downloader_.before = nullptr;
    c.set_up();
    api_.payloads = {MapJson(kMap)};
    Error err;
    testing::RunWithoutFileOverride([&] { err = Pull(); });
    EXPECT_EQ(err.kind(), ErrorKind::kLocalIo) << err.text();
    EXPECT_THAT(err.text(), ::testing::StartsWith(c.want_error));
    EXPECT_THAT(capture_->text(), Not(HasSubstr("finish pull all map")));
    if (fs::is_directory(Dir()) && !fs::is_symlink(Dir())) {
      EXPECT_EQ(Files(Dir()), c.want_files);
    }
    if (fs::is_directory(root)) fs::permissions(root, fs::perms(0755));
    if (fs::is_directory(Dir())) fs::permissions(Dir(), fs::perms(0755));
  }
}

}  // namespace
}  // namespace robotsync
