// "robot-syncd -check" against real peers: one line per check, exit status 0
// only when all pass, and nothing written.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <set>

#include "e2e.h"

namespace robotsync::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// Runs the real robot-syncd inside a mount namespace against a database, a cloud and an object
// store, and judges it by exit status, printed lines and what it leaves behind. The table test
// rebuilds the fixture for each case, lets the case's hooks break one thing, then writes the
// configuration and runs the check. The hooks pass their choices to the test body through the
// fixture's three flags, so they must run before the configuration and mounts are made. The other
// two tests run the service on the sample settings, and the check under strace, whose log is then
// searched for writes.
class CheckE2eTest : public E2eTest {
 protected:
  // Takes the mounts by value because it adds one of its own: the test CA laid over the system's
  // bundle, so that the child trusts certificates which that CA signed. Callers pass just the
  // identity mounts, or none.
  ProcessResult RunCheck(const std::string& config, std::vector<Mount> mounts) {
    mounts.push_back({SharedTestCerts().ca_cert, "/etc/ssl/certs/ca-certificates.crt"});
    std::vector<std::string> argv =
        InMountNamespace(mounts, {ROBOT_SYNCD_PATH, "-check", "-c", config});
    // A check that hangs ends, and fails, instead of holding the test.
    argv.insert(argv.begin(), {"/usr/bin/timeout", "60"});
    // When the 60 seconds run out, timeout itself exits with 124. "exited" is then still true, and
    // it is the comparison with 0 or 1 in the caller that fails.
    return RunProcess(argv, SyncdOptions());
  }

  // These flags are set by a case's setup hook and read by the test body afterwards. They belong
  // to the fixture object, which lives through the whole table, so the loop clears them before
  // each hook.
  bool reader_only_ = false;  // the case's database account may only read
  bool no_identity_ = false;  // the case installs no identity
  bool wrong_password_ = false;  // the file's database password is wrong

  // Settings for the test's object store, "json" members added or
  // overriding (a later member keeps the last).
  std::string WriteS3Settings(const std::string& json = "") {
    // The full qualification is needed: this member hides the free function of the same name.
    // "json" is spliced in behind existing members, so it has to begin with a comma, as in
    // ,"Bucket":"no-such-bucket".
    return robotsync::testing::WriteS3Settings(dir_ + "/s3.json", SharedTestS3Endpoint(), json);
  }
};

TEST_F(CheckE2eTest, EachBrokenSetUpNamesItsReason) {
  struct Case {
    const char* name;
    bool trusted_cloud = true;
    // A function and not a string, because the table is built before the loop gives each case a
    // fresh directory. Called later, it sees the current dir_ and writes its files there.
    std::function<std::string()> config;  // extra sections
    std::function<void()> setup;
    bool forged_identity = false;
    std::string want;  // the failing line; empty: every check passes
    bool passes = false;  // "want" is a line of a check that passes
    std::map<std::string, std::string> credentials = {};  // name → value, as systemd hands them
  };
  auto settings = [this] { return "[object_storage]\nConfigFile = " + WriteS3Settings() + "\n"; };
  // Returns a function that keeps its own copy of "json": the argument is gone by the time the
  // loop calls it.
  auto s3 = [this](const std::string& json) {
    return [this, json] { return "[object_storage]\nConfigFile = " + WriteS3Settings(json) + "\n"; };
  };
  auto more = [settings](const std::string& sections) {
    return [settings, sections] { return settings() + sections; };
  };
  // A case ends in one of three ways. An empty "want" expects exit status 0 and the full set of
  // good lines; "want" with "passes" expects status 0 and that text; "want" alone expects status 1
  // and that text. The fields are given by position, so a new field belongs at the end of Case,
  // with a default.
  const Case cases[] = {
      {"all good", true, settings, nullptr, false, ""},
      {"no database", true,
       [&] { return settings() + "[database]\nUser = robot\nHost = 127.0.0.1:1\nName = x\n"; },
       nullptr, false, "database 127.0.0.1:1: Error 2002"},
      {"a missing table", true, settings, [this] { db_->Exec("DROP TABLE work_map"); },
       false, "table work_map is missing"},
      {"a forged identity", true, settings, nullptr, true, "identity: verify fail"},
      {"an untrusted server certificate", false, settings, nullptr, false,
       "certificate not trusted"},
      {"a missing settings file", true,
       [this] { return "[object_storage]\nConfigFile = " + dir_ + "/none.json\n"; },
       nullptr, false, "object storage: load config conf failed: open "},
      {"a bandwidth timetable that does not read", true,
       [this] {
         const std::string path = dir_ + "/timetable.json";
         // The first slot reads well and the second has hour 25, so the wanted message says "slot
         // 2 of 2".
         std::ofstream(path) << R"({"Endpoint": "127.0.0.1:9", "BandwidthSchedule": "08:00,512k 25:00,1M"})";
         return "[object_storage]\nConfigFile = " + path + "\n";
       },
       nullptr, false,
       "/timetable.json, error: BandwidthSchedule: slot 2 of 2: the time is not HH:MM"},
      // Settings files are read safely: no wait for a FIFO's writer, no
      // device read for ever, nothing read past a bound.
      {"the settings file a FIFO with no writer", true,
       [this] {
         const std::string path = dir_ + "/fifo.json";
         ::mkfifo(path.c_str(), 0644);
         return "[object_storage]\nConfigFile = " + path + "\n";
       },
       nullptr, false, "/fifo.json: a FIFO, not a regular file"},
      {"the settings file a link to /dev/zero", true,
       [this] {
         const std::string path = dir_ + "/zero.json";
         // The wanted line names a character device, so the kind must be that of the link's
         // target, not of the link.
         std::filesystem::create_symlink("/dev/zero", path);
         return "[object_storage]\nConfigFile = " + path + "\n";
       },
       nullptr, false, "/zero.json: a character device, not a regular file"},
      {"a settings file of 1 GiB", true,
       [this] {
         const std::string path = dir_ + "/huge.json";
         std::ofstream(path) << "{}";
         // 1 << 30 is 1073741824, the size the wanted line quotes, against a bound of 1048576 (1
         // << 20).
         std::filesystem::resize_file(path, int64_t{1} << 30);  // sparse
         return "[object_storage]\nConfigFile = " + path + "\n";
       },
       nullptr, false, "/huge.json: 1073741824 bytes, more than the 1048576 such a file may have"},
      {"a key holding CR LF", true,
       [this] {
         const std::string path = dir_ + "/crlf.json";
         // In a raw string \r\n stays as four characters, so the file holds JSON escapes, and it
         // is the decoder that turns them into CR and LF. The X-Injected expectation after the run
         // checks that the refused value is not echoed.
         std::ofstream(path) << R"({"AccessKey": "a\r\nX-Injected: 1", "SecretKey": "b", "Endpoint": "127.0.0.1:9"})";
         return "[object_storage]\nConfigFile = " + path + "\n";
       },
       nullptr, false, "/crlf.json, error: AccessKey holds a control character"},
      {"a DownloadTimeout of 2^63-1 seconds", true,
       [this] {
         const std::string path = dir_ + "/timeout.json";
         // This is the largest signed 64-bit integer, so it still fits such a type and is refused
         // for its range. The bound in the message is 7 * 24 * 3600 = 604800.
         std::ofstream(path) << R"({"Endpoint": "127.0.0.1:9", "DownloadTimeout": 9223372036854775807})";
         return "[object_storage]\nConfigFile = " + path + "\n";
       },
       nullptr, false, "/timeout.json, error: DownloadTimeout is more than 604800 seconds (7 days)"},
      // What the service will do is tried, not only read.
      {"a wrong access key", true, s3(R"(,"AccessKey":"WRONG")"), nullptr, false,
       "the keys are refused (InvalidAccessKeyId"},
      {"a bucket that does not exist", true, s3(R"(,"Bucket":"no-such-bucket")"), nullptr, false,
       "bucket \"no-such-bucket\" does not exist (NoSuchBucket"},
      {"a closed object-store port", true, s3(R"(,"Endpoint":"127.0.0.1:1")"), nullptr, false,
       "object storage 127.0.0.1:1, bucket bucket001: no answer ("},
      {"an account that may only read", true, settings,
       // scripts/test-mariadb's account that may only read.
       [this] { reader_only_ = true; },
       false, "the account may not INSERT, UPDATE on table cron_task"},
      {"a relative map root", true, more("[map_path]\nDir = maps\n"), nullptr, false,
       "map root: [map_path] Dir \"maps\" is not an absolute path"},
      {"a map root under a file", true, more("[map_path]\nDir = /etc/hostname/maps\n"), nullptr,
       false, "map root: [map_path] Dir /etc/hostname is not a directory"},
      {"a metrics directory that does not exist", true,
       more("[metrics]\nTextfile = /nonexistent/robot-syncd.prom\n"), nullptr, false,
       "metrics file: [metrics] Textfile's directory /nonexistent does not exist"},
      {"the sample's placeholders", true, s3(R"(,"SecretKey":"change-me-change-me")"), nullptr,
       false, "not configured: SecretKey in "},
      {"the sample's cloud address", true,
       more("[api_server]\nAddress = api.cloud.example:443\n"), nullptr, false,
       "api server api.cloud.example:443: not configured: [api_server] Address is still the "
       "sample's"},
      {"no identity", true, settings, [this] { no_identity_ = true; }, false,
       "identity: none installed at /opt/brimcoil/data/resource/robot/conf"},
      {"no identity, on purpose", true, more("[identity]\nOptional = true\n"),
       [this] { no_identity_ = true; }, false,
       "identity: none installed, as [identity] Optional allows", true},
      // The service ignores what it does not know; the check names it.
      {"a misspelt section", true, more("[databse]\nHost = db.robot\n"), nullptr, false,
       "/client.conf:15: unknown section [databse]: its keys are ignored; did you mean "
       "[database]?\n",
       true},
      // Secrets from systemd's credentials win over the files' own.
      {"the secrets as credentials", true, s3(R"(,"AccessKey":"WRONG","SecretKey":"WRONG")"),
       [this] { wrong_password_ = true; }, false,
       "secrets: database password from credential db-password, which wins over "
       "{dir}/client.conf's; object-storage access key from credential s3-access-key, which "
       "wins over {dir}/s3.json's, secret key from credential s3-secret-key, which wins over "
       "{dir}/s3.json's\n",
       true,
       {{"db-password", SharedTestDb().password + "\n"},
        {"s3-access-key", "S3RVER"},
        {"s3-secret-key", "S3RVER"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // GoogleTest has already called SetUp once before this body and calls TearDown once after it.
    // Tearing down first keeps the calls paired: the first round undoes GoogleTest's SetUp, and
    // the last round's SetUp is undone by GoogleTest.
    TearDown();
    SetUp();
    StartCloud(c.trusted_cloud);
    reader_only_ = no_identity_ = wrong_password_ = false;
    // Runs after SetUp, because a hook may need the new database (DROP TABLE work_map), and after
    // the flags are cleared, or its choice would be lost.
    if (c.setup) c.setup();
    const std::string conf =
        c.forged_identity ? WriteIdentity("robot-x", "mac-1", "mac-1@robot-forged")
                          : WriteIdentity("robot-x", "mac-1", "mac-1@robot-x");
    // Called once per round and kept, since the call creates files: a second call in the /dev/zero
    // case would throw because the link already exists. The line count below reads the same text.
    const std::string sections = c.config();
    SyncdSetup setup = SetupWith(sections);
    if (reader_only_) {
      setup.db.user = "robot_reader";
    }
    // In the credentials case the password and both keys in the files are wrong, so status 0 is
    // reached only if the credentials really replace them.
    if (wrong_password_) setup.db.password = "not-the-password";
    // The environment is a fixture member too; a directory named for one case must not reach the
    // next.
    syncd_env_.erase("CREDENTIALS_DIRECTORY");
    if (!c.credentials.empty()) {
      const std::string creds = dir_ + "/credentials";
      std::filesystem::create_directory(creds);
      // One file per credential, named after it. Each stream is a temporary that closes at the end
      // of the statement, so the content is on disk before the child starts. The database password
      // is written with a trailing newline, which the check has to tolerate.
      for (const auto& [name, value] : c.credentials) std::ofstream(creds + "/" + name) << value;
      syncd_env_["CREDENTIALS_DIRECTORY"] = creds;
    }
    const ProcessResult r = RunCheck(WriteSyncdConfig(setup),
                                     no_identity_ ? std::vector<Mount>{} : IdentityMounts(conf));
    EXPECT_TRUE(r.exited);
    if (c.passes) {
      EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
      std::string want = c.want;  // "{dir}": the case's own directory
      // Replaces each "{dir}", five characters long; the credentials case has three. The search
      // starts again from the front each time, so it ends only because dir_ does not itself
      // contain "{dir}".
      for (size_t at; (at = want.find("{dir}")) != std::string::npos;) want.replace(at, 5, dir_);
      EXPECT_THAT(r.out, HasSubstr(want));
      EXPECT_THAT(r.out, Not(HasSubstr(SharedTestDb().password))) << "a secret shown";
    } else if (c.want.empty()) {
      EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
      EXPECT_THAT(r.out, HasSubstr("database " + db_->server().host + ": ok\n"));
      EXPECT_THAT(r.out, HasSubstr("identity: ok, robot robot-x\n"));
      EXPECT_THAT(r.out, HasSubstr("secrets: database password from " + dir_ +
                                   "/client.conf; object-storage access key from " + dir_ +
                                   "/s3.json, secret key from " + dir_ + "/s3.json\n"));
      EXPECT_THAT(r.out, HasSubstr("watch server " + cloud_->address() + ": ok\n"));
      EXPECT_THAT(r.out, HasSubstr("api server " + cloud_->api_address() + ": ok\n"));
      EXPECT_THAT(r.out, HasSubstr("object storage " + SharedTestS3Endpoint() +
                                   ", bucket bucket001: ok\n"));
      EXPECT_THAT(r.out, HasSubstr("map root: ok, made in " + dir_ + " when first needed\n"));
    } else {
      EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
      EXPECT_THAT(r.out, HasSubstr(c.want)) << r.err;
    }
    // Eight lines are printed whatever the outcome, so one failing check must not stop those after
    // it. A [metrics] section adds a line, and so does the misspelt section's warning: 8 + 1 + 0 =
    // 9 for the metrics case. The parentheses matter, as + binds tighter than !=.
    EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'),
              8 + (sections.find("[metrics]") != std::string::npos) +
                  (sections.find("[databse]") != std::string::npos))
        << r.out;
    EXPECT_THAT(r.out + r.err, ::testing::Not(HasSubstr("X-Injected"))) << "a secret quoted";
    EXPECT_FALSE(std::filesystem::exists(dir_ + "/maps")) << "the check wrote map files";
    // This works in the missing-table case as well, because that one drops work_map and leaves
    // cron_task.
    EXPECT_EQ(db_->Query("SELECT id FROM cron_task").size(), 0u);
  }
}

// A robot installed and not configured yet: the service, started with the
// sample settings as the package ships them, says once what to edit and
// ends with the status the unit does not restart; it waits for no peer.
TEST_F(CheckE2eTest, TheSampleSettingsEndTheServiceAtOnceWithOneLine) {
  const std::string source = ROBOT_SYNC_SOURCE_DIR;
  const std::string s3 = dir_ + "/s3.json";
  std::filesystem::copy_file(source + "/config/s3.json", s3);
  std::ifstream in(source + "/config/client.conf");
  std::ofstream out(dir_ + "/client.conf");
  for (std::string line; std::getline(in, line);) {
    // Points the sample at the copy in the test's directory, which is why the wanted message
    // quotes that path for the three object-storage settings.
    if (line.starts_with("ConfigFile = ")) line = "ConfigFile = " + s3;
    if (line.starts_with("Textfile = ")) continue;  // not this test's
    out << line << "\n";
  }
  // The stream stays in scope during the run, so without this the last buffered lines might not be
  // in the file the service reads.
  out.close();
  std::vector<std::string> argv =
      InMountNamespace({}, {ROBOT_SYNCD_PATH, "-c", dir_ + "/client.conf"});
  argv.insert(argv.begin(), {"/usr/bin/timeout", "60"});
  const ProcessResult r = RunProcess(argv, SyncdOptions());
  ASSERT_TRUE(r.exited) << r.err;
  // Also shows that the service ended by itself, since timeout would have given 124.
  EXPECT_EQ(r.exit_code, 78) << r.err;
  const std::string want =
      "[ERROR] ErrorCode: 101300007, not configured: these settings are still the sample's: "
      "[api_server] Address, [watch_server] Address, [database] Password, " + s3 +
      " Endpoint, " + s3 + " AccessKey, " + s3 + " SecretKey; edit them (robot-syncd -check "
      "tells what else is missing), then start the service";
  EXPECT_THAT(r.err, HasSubstr(want));
  EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 2) << r.err;  // "Use config file", then this
  EXPECT_THAT(r.err, ::testing::Not(HasSubstr("Waiting for db ready")));
}

// -check only looks: traced, it makes no system call that writes, makes,
// moves or removes a file, and writes to no file but its standard output;
// the object store gets the one request it sends.
TEST_F(CheckE2eTest, TheCheckWritesNothingAndAsksTheStoreOnce) {
  StartCloud();
  const std::string conf = WriteIdentity("robot-x", "mac-1", "mac-1@robot-x");
  // Names a metrics file on purpose: its absence at the end then means that the check held back
  // from writing it.
  const std::string config = WriteConfig("[object_storage]\nConfigFile = " + WriteS3Settings() +
                                         "\n[metrics]\nTextfile = " + dir_ + "/robot-syncd.prom\n");
  std::vector<Mount> mounts = IdentityMounts(conf);
  mounts.push_back({SharedTestCerts().ca_cert, "/etc/ssl/certs/ca-certificates.crt"});
  const std::string trace = dir_ + "/trace";
  // strace runs inside the namespace and timeout outside it. The parsing below depends on these
  // options: -f follows threads, -yy prints what each descriptor refers to, and -s 64 keeps enough
  // of the data to see a request's method.
  std::vector<std::string> argv = InMountNamespace(
      mounts, {"/usr/bin/strace", "-f", "-qq", "-yy", "-s", "64", "-o", trace, "-e",
               "trace=%file,%desc,write,writev,pwrite64,pwritev,sendto,sendmsg", ROBOT_SYNCD_PATH,
               "-check", "-c", config});
  argv.insert(argv.begin(), {"/usr/bin/timeout", "120"});
  ProcessOptions options = SyncdOptions();
  // LeakSanitizer cannot run under ptrace: leaks are left to the other
  // tests of a sanitizer build.
  const char* asan = std::getenv("ASAN_OPTIONS");
  // Options already in the environment are kept, and detect_leaks=0 goes last because a later
  // value wins. An unset or empty variable gives just "detect_leaks=0", without a stray colon.
  options.env["ASAN_OPTIONS"] =
      std::string(asan != nullptr && *asan != '\0' ? std::string(asan) + ":" : "") + "detect_leaks=0";
  const ProcessResult r = RunProcess(argv, options);
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;

  const std::string s3_port = SharedTestS3Endpoint().substr(SharedTestS3Endpoint().rfind(':'));
  std::ifstream lines(trace);
  int store_requests = 0;
  std::vector<std::string> writes;
  for (std::string line; std::getline(lines, line);) {
    // "<pid>  name(args) = result"
    const size_t name_at = line.find_first_not_of(' ', line.find(' '));
    // For "1234  openat(AT_FDCWD, ..." the name is "openat". A call that strace splits between
    // threads is judged by its first half, which has the name and arguments; the "<... resumed>"
    // half gives a name that matches nothing below.
    const std::string name = line.substr(name_at, line.find('(', name_at) - name_at);
    // Without a "(" find returns npos, and npos + 1 wraps to 0, so "args" is then the whole line
    // and substr does not throw.
    const std::string args = line.substr(line.find('(') + 1);
    // The arrow comes before the peer's address, so a socket whose local end has this port does
    // not match.
    const bool to_store = args.find("->127.0.0.1" + s3_port + "]>") != std::string::npos;
    if (to_store && (args.find(", \"GET ") != std::string::npos ||
                     args.find(", \"HEAD ") != std::string::npos ||
                     args.find(", \"PUT ") != std::string::npos)) {
      ++store_requests;
    }
    static const std::set<std::string> kChanges = {
        "mkdir", "mkdirat", "unlink", "unlinkat", "rmdir", "rename", "renameat", "renameat2",
        "truncate", "ftruncate", "chmod", "fchmod", "fchmodat", "chown", "fchown", "fchownat",
        "lchown", "link", "linkat", "symlink", "symlinkat", "utimensat", "setxattr", "lsetxattr",
        "fsetxattr", "removexattr", "lremovexattr", "fremovexattr", "mknod", "mknodat", "creat"};
    // Its own output, opened again to be written without blocking, is no
    // file it writes.
    const bool own_output = args.find("\"/proc/self/fd/1\"") != std::string::npos ||
                            args.find("\"/proc/self/fd/2\"") != std::string::npos;
    const bool opens_to_write =
        (name == "open" || name == "openat" || name == "openat2") && !own_output &&
        (args.find("O_WRONLY") != std::string::npos || args.find("O_RDWR") != std::string::npos ||
         args.find("O_CREAT") != std::string::npos || args.find("O_TRUNC") != std::string::npos);
    // A write to a file: its descriptor decoded as a path ("3</x/y>"),
    // not a socket, pipe, event or terminal.
    const bool writes_a_file = (name == "write" || name == "writev" || name == "pwrite64" ||
                                name == "pwritev") &&
                               args.find("</") != std::string::npos &&
                               args.find("</") < args.find(',') &&
                               args.find("</dev/") == std::string::npos;
    // The thread sanitizer's runtime keeps a file of its own.
    const bool sanitizer_own = args.find("/tmp/tsan.") != std::string::npos;
    // The call's result is not looked at, so an attempt that failed is listed as well.
    if ((kChanges.count(name) || opens_to_write || writes_a_file) && !sanitizer_own) {
      writes.push_back(line);
    }
  }
  // Comparing with an empty list, not a count, makes a failure print the offending calls.
  EXPECT_EQ(writes, std::vector<std::string>{});
  // Guards the expectation above too: an empty trace would show no writes, but no request either.
  EXPECT_EQ(store_requests, 1);
  EXPECT_FALSE(std::filesystem::exists(dir_ + "/robot-syncd.prom"));
}

}  // namespace
}  // namespace robotsync::testing
