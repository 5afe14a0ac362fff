/*
 * Checks how the service's configuration is loaded, validated and dumped. The fixture gives each
 * test its own temporary directory, writes INI text to client.conf there and has LoadConfig fill a
 * Config from it. Tests then compare fields, or hand the Config to CheckConfig, which yields an
 * error and the name of the section at fault. Table rows pair a setting's text with the outcome
 * wanted; for accepted text, accessors such as ResyncIntervalOf and MeteredOf must return the
 * parsed value, while refused text must name its section.
 */
#include "config/conf.h"

#include <filesystem>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <fstream>

namespace robotsync {
namespace {

class ConfTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A writable array, because mkdtemp replaces the XXXXXX in place and returns a pointer into
    // it; assigning to dir_ copies the name before the array goes out of scope.
    char dir[] = "/tmp/conf-test.XXXXXX";
    dir_ = ::mkdtemp(dir);
  }
  void TearDown() override {
    // With an error_code, remove_all reports a file system failure here instead of throwing, so a
    // failed cleanup does not fail the test.
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }

  // The check of a configuration whose [map_path] and [sync] sections end
  // with "map_path" and "sync": its error, and the section at fault.
  std::pair<Error, std::string> Check(const std::string& map_path, const std::string& sync = "") {
    // Host and Dir hold values that CheckConfig accepts, so an error comes from the lines passed
    // in. Text for [map_path] must end in a newline, or the [sync] header would not start a line
    // of its own.
    const Config config = Load("[database]\nHost = db\n[map_path]\nDir = /m\n" + map_path +
                               "[sync]\n" + sync);
    std::string section;
    Error err = CheckConfig(config, &section);
    return {std::move(err), section};
  }

  // Writes the text and loads it back. Failures are recorded with EXPECT because ASSERT needs a
  // function returning void; the test goes on with whatever was loaded.
  Config Load(const std::string& text) {
    const std::string path = dir_ + "/client.conf";
    // The temporary stream is closed at the end of this statement, so the text is on file before
    // LoadConfig opens it. Opening truncates, so a second Load in one test replaces the first
    // text.
    std::ofstream(path) << text;
    Config config;
    Error err = LoadConfig(path, &config);
    EXPECT_TRUE(err.ok()) << err.text();
    EXPECT_EQ(config.filePath, path);
    return config;
  }

  std::string dir_;
};

TEST_F(ConfTest, FullFileFillsEveryField) {
  // The backquotes keep # and ; in the password, where bare text would be cut at the #. "Host:
  // db:3307" splits at its first colon only, which leaves db:3307 whole. The [unknown] section
  // must not make the load fail.
  const Config c = Load(
      "[api_server]\nAddress = api:443\n"
      "[watch_server]\nAddress = watch:443\n"
      "[database]\nType = mysql\nUser = robot\nPassword = `p#w;d`\nName = robotdb\n"
      "Host: db:3307\n"
      "[map_path]\nDir = /data/maps\n"
      "[object_storage]\nConfigFile = /etc/robot/s3.json\n"
      "[metrics]\nTextfile = /var/lib/node-exporter/robot-syncd.prom\n"
      "[unknown]\nAddress = ignored\n");
  EXPECT_EQ(c.ApiServer.Address, "api:443");
  EXPECT_EQ(c.WatchServer.Address, "watch:443");
  EXPECT_EQ(c.DBConf.Type, "mysql");
  EXPECT_EQ(c.DBConf.User, "robot");
  EXPECT_EQ(c.DBConf.Password, "p#w;d");
  EXPECT_EQ(c.DBConf.Name, "robotdb");
  EXPECT_EQ(c.DBConf.Host, "db:3307");
  EXPECT_EQ(c.MapPath.Dir, "/data/maps");
  EXPECT_EQ(c.ObjectStorage.ConfigFile, "/etc/robot/s3.json");
  EXPECT_EQ(c.Metrics.Textfile, "/var/lib/node-exporter/robot-syncd.prom");
  EXPECT_THAT(DumpConfig(c), ::testing::HasSubstr("ConfigFile: string \"/etc/robot/s3.json\""));
}

TEST_F(ConfTest, EdgeCases) {
  // Loading succeeds without a map directory; it is CheckConfig that insists on one.
  const Config c = Load(
      "[watch_server]\naddress = lower:1\n"
      "[database]\nPassword = ab#cd\nUser = first\nUser = last\n");
  EXPECT_EQ(c.WatchServer.Address, "") << "key names are case-sensitive";
  EXPECT_EQ(c.DBConf.Password, "ab") << "unquoted # starts a comment";
  EXPECT_EQ(c.DBConf.User, "last");
  EXPECT_EQ(c.MapPath.Dir, "") << "a missing section is empty";
}

TEST_F(ConfTest, MissingFileIsAnError) {
  Config config;
  // The system's own reason has to reach the error text, so that a wrong path can be told from a
  // bad file.
  Error err = LoadConfig(dir_ + "/none.conf", &config);
  EXPECT_THAT(err.text(), ::testing::HasSubstr("No such file or directory"));
}

TEST_F(ConfTest, ValuesTheServiceCannotStartWith) {
  struct Case {
    std::string host;
    std::string dir;
    // Compared for accepted rows too, so CheckConfig must leave the section name empty when it
    // finds nothing wrong.
    std::string want_section;  // empty: accepted
    std::string want_error;
  };
  // A host may be empty or lack a port, but a colon must be followed by a port from 1 to 65535.
  // 70842 would pass as 5306 if it were cut to 16 bits, and 33o6 as 33 if reading stopped at the
  // letter. The last two rows sit on either side of the path limit: the slash plus 4094 letters
  // makes 4095 bytes, one more letter makes 4096.
  const Case cases[] = {
      {"db:3306", "/m", "", ""},
      {"", "/m", "", ""},
      {"db", "/m", "", ""},
      {"[::1]:3307", "/m", "", ""},
      {"db:65535", "/m", "", ""},
      {"127.0.0.1:", "/m", "database", "Host: invalid port in \"127.0.0.1:\""},
      {"db:70842", "/m", "database", "Host: invalid port in \"db:70842\""},
      {"db:0", "/m", "database", "Host: invalid port in \"db:0\""},
      {"db:33o6", "/m", "database", "Host: invalid port in \"db:33o6\""},
      {"db:-1", "/m", "database", "Host: invalid port in \"db:-1\""},
      {"[::1]:", "/m", "database", "Host: invalid port in \"[::1]:\""},
      {"db:3306", "", "map_path", "Dir is empty"},
      {"db:3306", "/" + std::string(4094, 'd'), "", ""},
      {"db:3306", "/" + std::string(4095, 'd'), "map_path",
       "Dir is 4096 bytes long; a path has at most 4095"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host + " " + c.dir);
    Config config;
    // The fields are set directly, so the values reach CheckConfig without the INI reader's
    // trimming and comment rules.
    config.DBConf.Host = c.host;
    config.MapPath.Dir = c.dir;
    std::string section;
    Error err = CheckConfig(config, &section);
    EXPECT_EQ(section, c.want_section);
    if (c.want_error.empty()) {
      EXPECT_TRUE(err.ok()) << err.text();
    } else {
      EXPECT_THAT(err.text(), ::testing::StartsWith(c.want_error));
    }
  }
}

// The map directory's reserve and pruning are read as values; one that
// cannot be read stops the start like any bad value of its section.
TEST_F(ConfTest, MapPathReserveAndPruning) {
  struct Case {
    std::string keep_free, prune;
    bool ok;
    // Read for accepted rows only; in the refused ones it is a filler.
    bool want_prune;
  };
  // Empty text stands for the default of either key. Pruning takes true in capitals as well, but
  // not "yes"; a share is written 10%, not in words.
  const Case cases[] = {
      {"", "", true, false},        {"0", "false", true, false}, {"10%", "true", true, true},
      {"512M", "TRUE", true, true}, {"5 percent", "", false, false},
      {"", "yes", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.keep_free + " / " + c.prune);
    // An empty case still writes its key, so these rows test a key with no value rather than an
    // absent one.
    Config config = Load("[database]\nHost = db\n[map_path]\nDir = /m\nKeepFree = " +
                         c.keep_free + "\nPruneDeleted = " + c.prune + "\n");
    std::string section;
    const Error err = CheckConfig(config, &section);
    EXPECT_EQ(err.ok(), c.ok) << err.text();
    if (c.ok) {
      EXPECT_EQ(PruneDeletedOf(config.MapPath).value, c.want_prune);
    } else {
      EXPECT_EQ(section, "map_path");
    }
  }
  // A MapPath with nothing set must give the same reserve as a file that leaves KeepFree out.
  EXPECT_EQ(KeepFreeOf(MapPath{}).value.text(), "5%") << "the default";
}

// The resync is a duration of a minute or more, or 0 for none; a value the
// service cannot use stops the start with its section named.
TEST_F(ConfTest, ResyncInterval) {
  struct Case {
    std::string text;
    bool ok;
    Duration want;
  };
  // 1m and 59s sit on either side of the shortest interval. 0 is the one number that needs no
  // unit, so 6 is refused although 6h is fine.
  const Case cases[] = {
      {"", true, kDefaultResyncInterval},
      {"0", true, Duration::zero()},
      {"6h", true, std::chrono::hours(6)},
      {"1m", true, std::chrono::minutes(1)},
      {"59s", false, {}},
      {"6", false, {}},
      {"soon", false, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const auto [err, section] = Check("", "ResyncInterval = " + c.text + "\n");
    EXPECT_EQ(err.ok(), c.ok) << err.text();
    if (c.ok) {
      // The accessor gets the same text without going through a file, which ties its value to what
      // CheckConfig accepted.
      EXPECT_EQ(ResyncIntervalOf(SyncConf{c.text}).value, c.want);
    } else {
      EXPECT_EQ(section, "sync");
      // The message must open with the key, since the section name alone does not say which
      // setting to correct.
      EXPECT_THAT(err.text(), ::testing::StartsWith("ResyncInterval "));
    }
  }
}

// Each cloud connection's keepalive is a duration of at least 10 s, or 0
// for none; one it cannot use stops the start with its section named.
TEST_F(ConfTest, KeepAlive) {
  struct Case {
    std::string text;
    bool ok;
    Duration want;
  };
  // 10s is the shortest keepalive taken and 9s is refused; 30 fails for want of a unit.
  const Case cases[] = {
      {"", true, kDefaultKeepAlive},
      {"0", true, Duration::zero()},
      {"1m", true, std::chrono::minutes(1)},
      {"10s", true, std::chrono::seconds(10)},
      {"9s", false, {}},
      {"30", false, {}},
  };
  for (const Case& c : cases) {
    // Every row runs for both sections, so a check that covered one server, or named the wrong
    // section, would show up.
    for (const char* section : {"api_server", "watch_server"}) {
      SCOPED_TRACE(c.text + " in " + section);
      const Config config = Load(std::string("[database]\nHost = db\n[map_path]\nDir = /m\n[") +
                                 section + "]\nAddress = x:1\nKeepAlive = " + c.text + "\n");
      std::string at;
      const Error err = CheckConfig(config, &at);
      EXPECT_EQ(err.ok(), c.ok) << err.text();
      // Only the section just written holds the row's text; the other server's KeepAlive is unset.
      const ServerConf& server =
          std::string(section) == "api_server" ? config.ApiServer : config.WatchServer;
      if (c.ok) {
        EXPECT_EQ(KeepAliveOf(server).value, c.want);
      } else {
        EXPECT_EQ(at, section);
        EXPECT_THAT(err.text(), ::testing::StartsWith("KeepAlive "));
      }
    }
  }
}

// The scrub's interval is a duration (0: none) and its rate a size a second
// of at least 64K; a value it cannot use stops the start.
TEST_F(ConfTest, Scrub) {
  struct Case {
    std::string interval, rate;
    bool ok;
    ScrubSettings want;
  };
  // With neither key set, the result must equal a default ScrubSettings. An interval of 0 turns
  // the scrub off, while a rate of 0 is refused. 64K is 65536 bytes a second, the lowest rate
  // allowed, so 1K fails; 4 MiB is not a form the rate is read in.
  const Case cases[] = {
      {"", "", true, {}},
      {"0", "", true, {Duration::zero(), kDefaultScrubBytesPerSecond}},
      {"1d", "64K", true, {std::chrono::hours(24), 64 << 10}},
      {"7d", "16M", true, {std::chrono::hours(168), 16 << 20}},
      {"7", "", false, {}},
      {"", "0", false, {}},
      {"", "1K", false, {}},
      {"", "4 MiB", false, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.interval + " / " + c.rate);
    const auto [err, section] =
        Check("ScrubInterval = " + c.interval + "\nScrubBytesPerSecond = " + c.rate + "\n");
    EXPECT_EQ(err.ok(), c.ok) << err.text();
    if (c.ok) {
      MapPath read;
      read.ScrubInterval = c.interval;
      read.ScrubBytesPerSecond = c.rate;
      EXPECT_EQ(ScrubOf(read).value.interval, c.want.interval);
      EXPECT_EQ(ScrubOf(read).value.bytes_per_second, c.want.bytes_per_second);
    } else {
      EXPECT_EQ(section, "map_path");
      // Both keys start with Scrub, so this holds whichever of the two was refused.
      EXPECT_THAT(err.text(), ::testing::StartsWith("Scrub"));
    }
  }
}

// What a metered link does to downloads; a setting it cannot use, or a cap
// that would do nothing, stops the start.
TEST_F(ConfTest, Metered) {
  struct Case {
    std::string mode, rate;
    const char* error;  // empty: accepted
    MeteredSettings want;
  };
  // An empty mode means the same as ignore. 512k gives 524288 bytes a second, and 1M:256 gives
  // 262144, taken from the figure after the colon. A cap needs a rate that limits something, and a
  // rate given with wait is refused rather than silently dropped.
  const Case cases[] = {
      {"", "", "", {}},
      {"ignore", "", "", {}},
      {"wait", "", "", {OnMetered::kWait, 0}},
      {"cap", "512k", "", {OnMetered::kCap, 512 << 10}},
      {"cap", "1M:256", "", {OnMetered::kCap, 256 << 10}},
      {"cap", "", "OnMetered cap needs a MeteredBytesPerSecond", {}},
      {"cap", "off", "MeteredBytesPerSecond off caps nothing", {}},
      {"cap", "10X", "MeteredBytesPerSecond \"10X\": the rate is not a rate", {}},
      {"wait", "512k", "MeteredBytesPerSecond is only read with OnMetered cap", {}},
      {"hold", "", "OnMetered \"hold\" is not one of ignore, wait, cap", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode + " / " + c.rate);
    const auto [err, section] =
        Check("OnMetered = " + c.mode + "\nMeteredBytesPerSecond = " + c.rate + "\n");
    if (*c.error == '\0') {
      // ASSERT ends the whole test here, because the values read below would mean nothing after an
      // error.
      ASSERT_TRUE(err.ok()) << err.text();
      MapPath read;
      read.OnMetered = c.mode;
      read.MeteredBytesPerSecond = c.rate;
      EXPECT_EQ(MeteredOf(read).value.mode, c.want.mode);
      EXPECT_EQ(MeteredOf(read).value.bytes_per_second, c.want.bytes_per_second);
    } else {
      EXPECT_EQ(section, "map_path");
      EXPECT_THAT(err.text(), ::testing::HasSubstr(c.error));
    }
  }
}

TEST_F(ConfTest, DumpMasksThePasswordWithoutItsLength) {
  // Both texts go to the same path and differ only in the password, 1 character against 23, so a
  // difference between the dumps can only come from it. A mask with one star per character would
  // fail.
  Config short_pw = Load("[database]\nPassword = x\nUser = u\n");
  Config long_pw = Load("[database]\nPassword = averyveryverylongsecret\nUser = u\n");
  const std::string a = DumpConfig(short_pw);
  const std::string b = DumpConfig(long_pw);
  EXPECT_EQ(a, b) << "the dump must not depend on the password";
  EXPECT_THAT(b, ::testing::Not(::testing::HasSubstr("averyveryverylongsecret")));
  EXPECT_THAT(b, ::testing::HasSubstr("User: string \"u\""));
  EXPECT_THAT(b, ::testing::HasSubstr("Password: string ******"));
}

TEST_F(ConfTest, UnknownNamesAreToldWithTheirLineAndTheNearestKnownOne) {
  struct Case {
    const char* name;
    std::string text;
    std::vector<std::string> want;  // after "<path>:"
  };
  const Case cases[] = {
      {"every name known", "[database]\nHost = db\n[map_path]\nDir = /m\n", {}},
      {"a misspelt section, named once for its keys",
       "[databse]\nHost = db\nUser = u\n",
       {"1: unknown section [databse]: its keys are ignored; did you mean [database]?"}},
      {"a key in the wrong case", "[database]\nhost = db\n",
       {"2: unknown key host in [database]: it is ignored; did you mean Host?"}},
      {"a swapped pair of letters", "# c\n[map_path]\nDri = /m\n",
       {"3: unknown key Dri in [map_path]: it is ignored; did you mean Dir?"}},
      {"nothing near", "[database]\nColour = blue\n[robot]\n",
       {"2: unknown key Colour in [database]: it is ignored",
        "3: unknown section [robot]: its keys are ignored"}},
      {"DEFAULT's keys are the file's own", "root = /data\n[map_path]\nDir = %(root)s/m\n", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Load is not used because the list of unknown names is asked for here. Such names must not
    // fail the load, and they come in the file's order.
    const std::string path = dir_ + "/client.conf";
    std::ofstream(path) << c.text;
    Config config;
    std::vector<std::string> unknown;
    ASSERT_TRUE(LoadConfig(path, &config, &unknown).ok());
    std::vector<std::string> want;
    for (const std::string& w : c.want) want.push_back(path + ":" + w);
    EXPECT_EQ(unknown, want);
  }
}

}  // namespace
}  // namespace robotsync
