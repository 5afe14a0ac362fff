// robot-syncd -verify against the real peers: a robot in sync, then one
// that drifted behind the service's back in every way the audit names, and
// a cloud it cannot reach; it must write nothing.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/xattr.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include "e2e.h"
#include "pull/listing_reader.h"

namespace robotsync::testing {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;

// Lets the service fill the robot's database and map directory from a test cloud, stops it, then
// runs the same binary with -verify and checks its exit code and printed lines. The tests expect 0
// for in sync, 1 for a difference and 2 when something could not be checked. Each test must set
// config_ and call StartWithIdentity before Verify, which reuses that config and the identity
// directory. Snapshot, taken before and after an audit, shows whether the run changed rows or
// files.
class VerifyE2eTest : public E2eTest {
 protected:
  // The audit, as an operator runs it next to the service.
  ProcessResult Verify(bool with_identity = true) {
    const std::string conf = dir_ + "/conf";  // written by StartWithIdentity
    // With false the identity directory is simply not mounted, while the CA mount below stays, so
    // a missing identity is the one thing that differs between the two kinds of run.
    std::vector<Mount> mounts = with_identity ? IdentityMounts(conf) : std::vector<Mount>{};
    mounts.push_back({SharedTestCerts().ca_cert, "/etc/ssl/certs/ca-certificates.crt"});
    ProcessOptions options = SyncdOptions();
    return RunProcess(InMountNamespace(mounts, {ROBOT_SYNCD_PATH, "-verify", "-c", config_}),
                      options);
  }

  // Every row and every file under the map root, with its inode, time and
  // attribute: what the audit must leave as it was.
  std::string Snapshot() {
    std::string out;
    // EXTENDED makes the server read the tables row by row, so an added, removed or altered row
    // changes the sum. A NULL checksum becomes an empty string.
    for (const Row& r : db_->Query("CHECKSUM TABLE cron_task, work_map EXTENDED")) {
      out += r.at("Table").value_or("") + " " + r.at("Checksum").value_or("") + "\n";
    }
    // The inode shows a file replaced by an identical copy, and the nanosecond time shows one
    // rewritten in place; content alone would reveal neither.
    for (const auto& e : fs::recursive_directory_iterator(dir_ + "/maps")) {
      struct stat st;
      ::lstat(e.path().c_str(), &st);
      char attr[4096];
      // The value is not NUL-terminated, so the string below is built from the returned length. A
      // missing attribute gives -1 and is recorded as "-".
      const ssize_t n = ::lgetxattr(e.path().c_str(), "user.robot-sync.object", attr, sizeof(attr));
      out += e.path().string() + " " + std::to_string(st.st_ino) + " " +
             std::to_string(st.st_mtim.tv_sec) + "." + std::to_string(st.st_mtim.tv_nsec) + " " +
             std::to_string(st.st_size) + " " + (n > 0 ? std::string(attr, n) : "-") + "\n";
    }
    return out;
  }

  void Upload(const std::string& key, const std::string& content) {
    PutTestObject(SharedTestS3Endpoint(), key, content, dir_);
  }

  // Path handed to both the service and the audit, so that the two work from the same settings.
  std::string config_;
};

// The stages build on each other: the clean audit needs the untouched state, the drift is then
// made on top of it, and the cloud's API is stopped last because nothing here starts it again.
TEST_F(VerifyE2eTest, InSyncThenEveryDriftThenNoCloud) {
  StartCloud();
  // The process id keeps the object keys of separate test runs apart on the shared S3 endpoint.
  const std::string prefix = "verify-" + std::to_string(::getpid()) + "/";
  for (const char* m : {"m1", "m2"}) {
    Upload(prefix + m + "/map.pgm", std::string("P5 map ") + m);
    Upload(prefix + m + "/orig.pgm", std::string("P5 orig ") + m);
    Upload(prefix + m + "/thumb.pgm", std::string("P5 thumb ") + m);
  }
  auto map = [&](const char* uuid, const char* m) {
    return MapJson(uuid, "robot-e2e", prefix + m + "/map.pgm", prefix + m + "/orig.pgm",
                   prefix + m + "/thumb.pgm");
  };
  Put("cron_task", TaskJson(kT1, "robot-e2e", "mop"));
  Put("cron_task", TaskJson(kT2, "robot-e2e", "sweep"));
  // Another robot's task: the summaries below must still say 2 records, not 3.
  Put("cron_task", TaskJson(kT3, "robot-other", "not ours"));
  Put("work_map", map(kM1, "m1"));
  Put("work_map", map(kM2, "m2"));
  config_ = WriteSyncConfig(SharedTestS3Endpoint(), "", MetricsSection());
  StartWithIdentity(config_);
  ASSERT_TRUE(WaitForRows("SELECT * FROM work_map", 2));
  ASSERT_TRUE(Eventually([&] {
    return fs::exists(dir_ + "/maps/" + kM2 + "/thumbnail.pgm") &&
           fs::exists(dir_ + "/maps/" + kM1 + "/thumbnail.pgm");
  })) << syncd_->Stderr();
  ASSERT_TRUE(WaitForGlobalSyncs(1)) << syncd_->Stderr();
  syncd_.reset();  // the service would mend what the test breaks

  const ProcessResult in_sync = Verify();
  EXPECT_EQ(in_sync.exit_code, 0) << in_sync.out << in_sync.err;
  EXPECT_THAT(in_sync.out, HasSubstr("cron_task: 2 records: 2 in sync, 0 differing, 0 missing; 0 extra rows\n"));
  EXPECT_THAT(in_sync.out, HasSubstr("work_map: 2 records: 2 in sync, 0 differing, 0 missing; 0 extra rows\n"));
  // Two maps with three images each make the 6.
  EXPECT_THAT(in_sync.out, HasSubstr("map images: 6 in sync, 0 differing, 0 missing; 0 not checked\n"));
  EXPECT_THAT(in_sync.out, ::testing::EndsWith("in sync\n"));

  // Drift, behind the service's back.
  db_->Exec(std::string("UPDATE cron_task SET name = 'changed' WHERE uuid = '") + kT1 + "'");
  db_->Exec(std::string("DELETE FROM cron_task WHERE uuid = '") + kT2 + "'");
  // The row carries this robot's id but a uuid the cloud was never given, which is what makes it
  // extra.
  db_->Exec("INSERT INTO cron_task (uuid, robot_id, name, `desc`) VALUES "
            "('44444444-4444-4444-8444-444444444444', 'robot-e2e', 'stray', '{}')");
  // Marks the record deleted by reopening its JSON: the closing brace becomes a comma, so {...}
  // turns into {...,"deleted":1}. This needs the brace to be the very last character of what
  // MapJson returns. The local row stays live because the service is stopped.
  std::string deleted = map(kM2, "m2");
  deleted.back() = ',';
  Put("work_map", deleted + "\"deleted\":1}");
  const std::string m1 = dir_ + "/maps/" + kM1;
  std::ofstream(m1 + "/map.pgm", std::ios::app) << "!";
  fs::remove(m1 + "/usemap.pgm");
  // Here the cloud's object changes and the robot's file does not, so the mismatch must be found
  // from the other side too.
  Upload(prefix + "m1/thumb.pgm", "P5 thumb m1, replaced");

  // Taken after the drift is in place, so that a later difference can come from the audit alone.
  const std::string before = Snapshot();
  const ProcessResult drift = Verify();
  EXPECT_EQ(drift.exit_code, 1) << drift.out << drift.err;
  const std::string& out = drift.out;
  EXPECT_THAT(out, HasSubstr(std::string("cron_task ") + kT1 + ": name: robot \"changed\", cloud \"mop\"\n"));
  EXPECT_THAT(out, HasSubstr(std::string("cron_task ") + kT2 + ": missing: no row\n"));
  EXPECT_THAT(out, HasSubstr("cron_task 44444444-4444-4444-8444-444444444444: extra: a live row of "
                             "this robot that the cloud no longer lists\n"));
  EXPECT_THAT(out, HasSubstr(std::string("work_map ") + kM2 + ": deleted in the cloud, but 1 row(s) live\n"));
  EXPECT_THAT(out, HasSubstr(std::string("work_map ") + kM1 + " map.pgm: robot's file has MD5 "));
  EXPECT_THAT(out, HasSubstr(std::string("work_map ") + kM1 + " usemap.pgm: missing: "));
  EXPECT_THAT(out, HasSubstr(std::string("work_map ") + kM1 + " thumbnail.pgm: robot's file has MD5 "));
  EXPECT_THAT(out, HasSubstr("cron_task: 2 records: 0 in sync, 1 differing, 1 missing; 1 extra rows\n"));
  // The kM2 row is the differing one. The kM1 row still counts as in sync although its files do
  // not match, since images are counted separately.
  EXPECT_THAT(out, HasSubstr("work_map: 2 records: 1 in sync, 1 differing, 0 missing; 0 extra rows\n"));
  // These are kM1's three images: map.pgm and thumbnail.pgm differ, usemap.pgm is missing. Those
  // of the deleted kM2 are not counted, so the total falls from 6 to 3.
  EXPECT_THAT(out, HasSubstr("map images: 0 in sync, 2 differing, 1 missing; 0 not checked\n"));
  EXPECT_THAT(out, Not(HasSubstr("S3RVER"))) << "no secret is shown";
  EXPECT_EQ(Snapshot(), before) << "the audit wrote something";

  // Without the identity it cannot tell this robot's records: it says so,
  // and says nothing of them.
  const ProcessResult blind = Verify(false);
  // Compared as a whole rather than by substring, so any further line about records would fail the
  // test.
  EXPECT_EQ(blind.exit_code, 2) << blind.out << blind.err;
  EXPECT_EQ(blind.out, "could not check: identity: none installed at "
                       "/opt/brimcoil/data/resource/robot/conf: this robot's records cannot be "
                       "told from others' (set [identity] Optional = true where the robot runs "
                       "without one on purpose)\n");

  ASSERT_TRUE(cloud_->Ok("api-stop"));
  const ProcessResult unreachable = Verify();
  EXPECT_EQ(unreachable.exit_code, 2) << unreachable.out << unreachable.err;
  EXPECT_THAT(unreachable.out, HasSubstr("could not check: cron_task: "));
  EXPECT_THAT(unreachable.out, HasSubstr("could not check: work_map: "));
  // No counts of what was never compared.
  EXPECT_THAT(unreachable.out, Not(HasSubstr("records:")));
  // Also rules out the closing verdict of a clean run.
  EXPECT_THAT(unreachable.out, Not(HasSubstr("in sync")));
}

// A record the cloud lists but that does not decode, or that is larger
// than a record may be, is skipped, as the pull skips it, and named: the
// robot cannot be in step with it.
TEST_F(VerifyE2eTest, ARecordThatCannotBeSyncedIsADifference) {
  struct Case {
    const char* name;
    std::string payload;
    std::string want_line;
    std::string want_summary;
  };
  // The bytes ff and fe never occur in valid UTF-8. In the second case the name alone is
  // kLargestRecord long, so the JSON around it takes the record over that size.
  const Case cases[] = {
      {"not UTF-8", TaskJson(kT2, "robot-e2e", "bad \xff\xfe"),
       "cron_task: the record at index 1 does not decode, and cannot be synced\n",
       "; 1 listed records do not decode\n"},
      {"too large", TaskJson(kT2, "robot-e2e", std::string(kLargestRecord, 'x')),
       "cron_task: the record at index 1 is larger than the service takes, and cannot be "
       "synced\n",
       "; 1 listed records are too large\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::error_code ignored;
    fs::remove_all(fs::path(dir_) / "cloud", ignored);
    // Rows left by the previous case would otherwise satisfy the wait for two rows before this
    // case had synced anything.
    db_->Exec("DELETE FROM cron_task");
    StartCloud();
    Put("cron_task", TaskJson(kT1, "robot-e2e", "mop"));
    Put("cron_task", TaskJson(kT3, "robot-e2e", "sweep"));
    // Written straight into the cloud's directory instead of through Put, so the payload arrives
    // byte for byte. The temporary stream closes at the end of the statement, before the service
    // starts.
    std::ofstream(fs::path(dir_) / "cloud" / "cron_task" / (std::string(kT2) + ".json"),
                  std::ios::binary)
        << c.payload;
    config_ = WriteSyncConfig(SharedTestS3Endpoint(), "", MetricsSection());
    StartWithIdentity(config_);
    ASSERT_TRUE(WaitForGlobalSyncs(1)) << syncd_->Stderr();
    // The two good records must arrive despite the bad one listed with them.
    ASSERT_TRUE(WaitForRows("SELECT * FROM cron_task", 2));
    syncd_.reset();

    const ProcessResult result = Verify();
    EXPECT_EQ(result.exit_code, 1) << result.out << result.err;
    EXPECT_THAT(result.out, HasSubstr(c.want_line));
    // The skipped record is left out of the 2 and appears only in the suffix, yet it alone turns
    // the exit code to 1.
    EXPECT_THAT(result.out, HasSubstr("cron_task: 2 records: 2 in sync, 0 differing, 0 missing; 0 "
                                      "extra rows" + c.want_summary));
    // The audit must name the bad record without echoing its content: neither the raw byte nor a
    // run of the filler may reach either output stream.
    EXPECT_THAT(result.out + result.err, Not(HasSubstr("\xff")));
    EXPECT_THAT(result.out + result.err, Not(HasSubstr("xxxx")));
  }
}

}  // namespace
}  // namespace robotsync::testing
