// The reference pages follow the code: every key the configuration parser
// and the object-storage settings read, and every metric family the
// service writes, has its row in docs/, and every row names one that
// exists.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <sstream>
#include <string>

#include "config/conf.h"
#include "metrics/metrics.h"
#include "s3/s3_settings.h"

namespace robotsync {
namespace {

std::vector<std::string> Lines(const std::string& page) {
  std::ifstream in(std::string(ROBOT_SYNC_SOURCE_DIR) + "/docs/" + page);
  EXPECT_TRUE(in.good()) << "docs/" << page;
  std::vector<std::string> out;
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// The name in backquotes that starts a table row ("| `Name` | ..."), or "".
std::string RowName(const std::string& line) {
  if (!line.starts_with("| `")) return "";
  const size_t end = line.find('`', 3);
  return end == std::string::npos ? "" : line.substr(3, end - 3);
}

TEST(DocsTest, EveryKeyTheServiceReadsHasItsRowAndNoRowIsStale) {
  std::set<std::string> read, documented;
  for (const auto& [section, keys] : KnownKeys()) {
    for (const std::string& key : keys) read.insert("[" + section + "] " + key);
  }
  for (const char* key : s3::kSettingsKeys) read.insert(std::string("object storage ") + key);
  // "### [section]" heads the table of its keys; "## The object-storage
  // settings" the table of the JSON file's.
  // Only the first table after each head: later ones (the bandwidth
  // timetable's forms) are no keys.
  std::string table;
  bool in_rows = false;
  for (const std::string& line : Lines("configuration.md")) {
    if (line.starts_with("### [")) table = line.substr(4) + " ";
    if (line == "## The object-storage settings") table = "object storage ";
    if (line.starts_with("|")) {
      in_rows = true;
    } else if (in_rows) {
      in_rows = false;
      table.clear();
    }
    if (const std::string name = RowName(line); !name.empty() && !table.empty()) {
      documented.insert(table + name);
    }
  }
  EXPECT_EQ(documented, read);
}

TEST(DocsTest, EveryMetricFamilyHasItsRowAndNoRowIsStale) {
  std::set<std::string> written, documented;
  metrics::Metrics m("1");
  // The families shown only once their source is known, too.
  m.ShowResync(std::chrono::hours(24), [] { return std::optional<Duration>(std::chrono::seconds(5)); });
  std::istringstream text(m.Render());
  for (std::string line; std::getline(text, line);) {
    if (line.starts_with("# TYPE ")) written.insert(line.substr(7, line.find(' ', 7) - 7));
  }
  for (const std::string& line : Lines("metrics.md")) {
    if (const std::string name = RowName(line); name.starts_with("robot_syncd_")) {
      documented.insert(name);
    }
  }
  EXPECT_EQ(documented, written);
}

}  // namespace
}  // namespace robotsync
