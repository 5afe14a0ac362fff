/*
 * Runs RemoveMapDirectory against a table of states that one path can be in, from absent to
 * holding foreign entries, and checks the removed flag together with what is left on disk. A
 * refusal is not an error here: the result is ok in each case, and its value tells whether the
 * directory went and which path stood in the way.
 */
#include "images/map_dir.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>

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
         for (const ImageNames& n : kMapImages) std::ofstream(dir + "/" + n.final) << "P5";
         std::ofstream(dir + "/tmp_map.pgm") << "P5 part";
       }, true, ""},
      {"empty", [&] { fs::create_directories(dir); }, true, ""},
      {"absent", [] {}, false, ""},
      {"a file of the operator's", [&] {
         fs::create_directories(dir);
         std::ofstream(dir + "/map.pgm") << "P5";
         std::ofstream(dir + "/notes.txt") << "keep";
       }, false, "/notes.txt"},
      {"a subdirectory of an image's name", [&] { fs::create_directories(dir + "/map.pgm"); },
       false, "/map.pgm"},
      {"a link of an image's name", [&] {
         fs::create_directories(dir);
         fs::create_symlink("/etc/hostname", dir + "/usemap.pgm");
       }, false, "/usemap.pgm"},
      {"a link in place of the directory", [&] {
         fs::create_directories(root + "/elsewhere");
         fs::create_directory_symlink(root + "/elsewhere", dir);
       }, false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one path and a refused directory stays behind, so the root is emptied before
    // the next state is built.
    fs::remove_all(root);
    fs::create_directories(root);
    c.make();
    const Result<MapDirRemoval> r = RemoveMapDirectory(dir);
    ASSERT_TRUE(r.ok()) << r.error.text();
    EXPECT_EQ(r.value.removed, c.removed);
    if (c.removed) {
      // symlink_status looks at a link itself, so even a dangling link left at dir would count as
      // existing.
      EXPECT_FALSE(fs::exists(fs::symlink_status(dir)));
    }
    // An absent directory is not removed either, but there is no path to report for it.
    if (!c.removed && fs::exists(fs::symlink_status(dir))) {
      // An empty foreign means that dir itself is the obstacle, as with the link in its place.
      EXPECT_EQ(r.value.foreign, c.foreign.empty() ? dir : dir + c.foreign);
      EXPECT_TRUE(fs::exists(fs::symlink_status(dir))) << "left as it was";
    }
  }
  fs::remove_all(root);
}

}  // namespace
}  // namespace robotsync
