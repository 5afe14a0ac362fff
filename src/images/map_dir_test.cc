/*
 * Checks MapDir's removal against real files in a temporary tree, and its path and name rules by
 * comparing strings without touching the disk. Both tests run tables of named cases, with
 * SCOPED_TRACE putting the case's name in a failure. The removal cases share one root, which is
 * emptied before each of them, so their order does not matter.
 */
#include "images/map_dir.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "test_certs.h"

namespace robotsync {
namespace {

namespace fs = std::filesystem;

// A directory is removed only when everything in it is the service's own:
// its three images and their temporary names, as files.
TEST(MapDirTest, OnlyADirectoryOfTheServicesOwnFilesIsRemoved) {
  const std::string root = testing::MakeTempDir("map-dir");
  const std::string dir = root + "/6ba7b810-9dad-11d1-80b4-00c04fd430c8";
  struct Case {
    const char* name;
    std::function<void()> make;
    bool removed;
    std::string foreign;  // relative to dir
  };
  const Case cases[] = {
      {"the images", [&] {
         fs::create_directories(dir);
         for (const MapImage& image : kMapImages) std::ofstream(dir + "/" + image.names.final) << "P5";
         std::ofstream(dir + "/tmp_map.pgm") << "P5 part";
       }, true, ""},
      {"empty", [&] { fs::create_directories(dir); }, true, ""},
      {"absent", [] {}, false, ""},
      {"a file of the operator's", [&] {
         // The listing order is up to the file system, but map.pgm passes the check, so notes.txt
         // is the entry reported either way.
         fs::create_directories(dir);
         std::ofstream(dir + "/map.pgm") << "P5";
         std::ofstream(dir + "/notes.txt") << "keep";
       }, false, "/notes.txt"},
      {"a subdirectory of an image's name", [&] { fs::create_directories(dir + "/map.pgm"); },
       false, "/map.pgm"},
      {"a link of an image's name", [&] {
         // The name is one of the service's own, so it is the file type alone that makes this
         // entry foreign. The link is never followed, so its target need not exist.
         fs::create_directories(dir);
         fs::create_symlink("/etc/hostname", dir + "/usemap.pgm");
       }, false, "/usemap.pgm"},
      {"a link in place of the directory", [&] {
         // An empty "foreign" in a case whose entry stays stands for the directory's own path,
         // which is what Remove reports for a link.
         fs::create_directories(root + "/elsewhere");
         fs::create_directory_symlink(root + "/elsewhere", dir);
       }, false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // remove_all deletes a link itself and not what it points to, so the linked case leaves
    // nothing behind for the next.
    fs::remove_all(root);
    fs::create_directories(root);
    c.make();
    const Result<MapDirRemoval> r =
        MapDir(root, UUID::Parse("6ba7b810-9dad-11d1-80b4-00c04fd430c8").value).Remove();
    // Finding something foreign, or nothing at all, is a result and not an error, so each case
    // must succeed.
    ASSERT_TRUE(r.ok()) << r.error.text();
    EXPECT_EQ(r.value.removed, c.removed);
    if (c.removed) {
      // symlink_status looks at the entry itself; a plain exists() would follow a link and report
      // on its target.
      EXPECT_FALSE(fs::exists(fs::symlink_status(dir)));
    }
    // The "absent" case skips this block, as there is no entry to report.
    if (!c.removed && fs::exists(fs::symlink_status(dir))) {
      EXPECT_EQ(r.value.foreign, c.foreign.empty() ? dir : dir + c.foreign);
      EXPECT_TRUE(fs::exists(fs::symlink_status(dir))) << "left as it was";
    }
  }
  fs::remove_all(root);
}

// Every part that reads or writes a map directory finds the same rules
// here: the path, the image of each field, and the names that are the
// service's own, as a directory name and as a file name.
TEST(MapDirTest, TheRulesOfAMapDirectory) {
  // Parse takes braces and capitals that MapOfName refuses; the path below shows the canonical
  // lower-case text.
  const UUID map = UUID::Parse("{6BA7B810-9DAD-11D1-80B4-00C04FD430C8}").value;
  const MapDir dir("/srv/maps/", map);
  EXPECT_EQ(dir.path(), "/srv/maps//6ba7b810-9dad-11d1-80b4-00c04fd430c8") << "the root as given";
  EXPECT_EQ(MapDir("", map).path(), "/6ba7b810-9dad-11d1-80b4-00c04fd430c8");
  WorkMap record;
  record.InuseAddr = "k/inuse";
  record.OriginalAddr = "k/original";
  record.Thumbnail = "k/thumb";
  std::vector<std::string> files;
  for (const MapImage& image : kMapImages) {
    // image.key binds before ".*", so this reads the record's field that the table entry points
    // to. Cutting off the directory's path leaves "/map.pgm" for the first image.
    files.push_back(record.*image.key + " -> " + dir.FinalPath(image).substr(dir.path().size()) +
                    " via " + dir.TemporaryPath(image).substr(dir.path().size()));
  }
  EXPECT_EQ(files, (std::vector<std::string>{"k/inuse -> /map.pgm via /tmp_map.pgm",
                                             "k/original -> /usemap.pgm via /tmp_usemap.pgm",
                                             "k/thumb -> /thumbnail.pgm via /tmp_thumbnail.pgm"}));
  struct Case {
    const char* name;
    bool map_dir;  // MapOfName
    bool own;      // IsOwnName
  };
  // The first four rows are all UUIDs, yet only the canonical, non-nil one names a map directory.
  // "map.pgm.bak" shows that a file name must match in full, not just at its start.
  const Case cases[] = {
      {"6ba7b810-9dad-11d1-80b4-00c04fd430c8", true, false},
      {"6BA7B810-9DAD-11D1-80B4-00C04FD430C8", false, false},
      {"{6ba7b810-9dad-11d1-80b4-00c04fd430c8}", false, false},
      {"00000000-0000-0000-0000-000000000000", false, false},
      {"map.pgm", false, true},
      {"tmp_thumbnail.pgm", false, true},
      {"notes.txt", false, false},
      {"map.pgm.bak", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(MapDir::MapOfName(c.name).has_value(), c.map_dir);
    EXPECT_EQ(MapDir::IsOwnName(c.name), c.own);
  }
}

}  // namespace
}  // namespace robotsync
