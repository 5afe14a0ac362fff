// The fleet dashboard as it will be used: a real Prometheus scrapes the
// real node_exporter of each of two running services, and every query of
// every panel of contrib/grafana/robot-syncd-fleet.json parses and returns
// data. A panel that would stay empty fails.

#include <curl/curl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "e2e.h"
#include "http_get.h"

namespace robotsync::testing {
namespace {

namespace fs = std::filesystem;

class DashboardE2eTest : public E2eTest {
 protected:
  // Prometheus's answer to the instant query "expr", parsed; null when it
  // did not answer.
  nlohmann::json Query(const std::string& expr) {
    std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
    char* escaped = curl_easy_escape(curl.get(), expr.c_str(), static_cast<int>(expr.size()));
    const std::string url = "http://127.0.0.1:" + std::to_string(prometheus_port_) +
                            "/api/v1/query?query=" + escaped;
    curl_free(escaped);
    // A query Prometheus cannot parse is answered 400, with its error.
    const std::string body = HttpGet(url, /*fail_on_status=*/false);
    return nlohmann::json::parse(body, nullptr, /*allow_exceptions=*/false);
  }
  // The first sample's value of an instant query, or -1.
  double Value(const std::string& expr) {
    const nlohmann::json answer = Query(expr);
    if (!answer.is_object() || answer.value("status", "") != "success") return -1;
    const nlohmann::json& result = answer["data"]["result"];
    if (!result.is_array() || result.empty()) return -1;
    const nlohmann::json& value = result[0]["value"];
    if (!value.is_array() || value.size() != 2 || !value[1].is_string()) return -1;
    // Prometheus writes a sample's value as a decimal text.
    char* end = nullptr;
    const std::string text = value[1].get<std::string>();
    const double v = std::strtod(text.c_str(), &end);
    return end != nullptr && *end == '\0' ? v : -1;
  }

  int prometheus_port_ = 0;
};

TEST_F(DashboardE2eTest, EveryPanelsQueryReturnsData) {
  StartCloud();
  Put("cron_task", TaskJson(kT1, "robot-e2e", "mop"));
  // The database refuses its desc (not JSON): a refused record to show.
  Put("cron_task", R"({"uuid":"22222222-2222-4222-8222-222222222222","robot_id":"robot-e2e","desc":"{x"})");
  const std::string conf = WriteIdentity("robot-e2e", "mac-1", "mac-1@robot-e2e");

  // Two robots, each with its map root, metrics directory and node_exporter.
  std::vector<std::unique_ptr<BackgroundProcess>> robots, exporters;
  std::vector<int> exporter_ports;
  for (const char* name : {"r1", "r2"}) {
    const std::string home = dir_ + "/" + name;
    fs::create_directories(home + "/node-exporter");
    SyncdSetup s = SetupWith("[metrics]\nTextfile = " + home + "/node-exporter/robot-syncd.prom\n");
    s.dir = home;
    s.map_dir = home + "/maps";
    s.s3_settings = WriteS3Settings(home + "/s3.json", SharedTestS3Endpoint());
    robots.push_back(std::make_unique<BackgroundProcess>(
        SyncdCommand(WriteSyncdConfig(s), IdentityMounts(conf), SharedTestCerts().ca_cert),
        SyncdOptions()));
    const int port = FreeTcpPort();
    exporter_ports.push_back(port);
    exporters.push_back(std::make_unique<BackgroundProcess>(std::vector<std::string>{
        "/usr/bin/prometheus-node-exporter", "--collector.disable-defaults", "--collector.textfile",
        "--collector.textfile.directory=" + home + "/node-exporter",
        "--web.listen-address=127.0.0.1:" + std::to_string(port)}));
  }
  prometheus_port_ = FreeTcpPort();
  const std::string config = dir_ + "/prometheus.yml";
  std::ofstream(config) << "global:\n  scrape_interval: 1s\n  evaluation_interval: 1s\n"
                        << "scrape_configs:\n  - job_name: robots\n    static_configs:\n"
                        << "      - targets: ['127.0.0.1:" << exporter_ports[0] << "', '127.0.0.1:"
                        << exporter_ports[1] << "']\n";
  BackgroundProcess prometheus({"/usr/bin/prometheus", "--config.file=" + config,
                                "--storage.tsdb.path=" + dir_ + "/tsdb",
                                "--web.listen-address=127.0.0.1:" + std::to_string(prometheus_port_)});

  // Both robots synced, and scraped a few times since.
  ASSERT_TRUE(Eventually(
      [&] { return Value("count(robot_syncd_full_syncs_total{result=\"success\"} > 0)") == 2; },
      std::chrono::seconds(90)))
      << "robots: " << robots[0]->Stderr().substr(0, 2000) << "\nprometheus: "
      << prometheus.Stderr().substr(0, 2000);
  std::this_thread::sleep_for(std::chrono::seconds(5));

  std::ifstream in(std::string(ROBOT_SYNC_SOURCE_DIR) + "/contrib/grafana/robot-syncd-fleet.json");
  const nlohmann::json dashboard = nlohmann::json::parse(in, nullptr, false);
  ASSERT_TRUE(dashboard.is_object()) << "the dashboard is no JSON object";
  int queries = 0;
  for (const nlohmann::json& panel : dashboard["panels"]) {
    if (panel.value("type", "") == "row") continue;
    ASSERT_TRUE(panel.contains("targets")) << panel.value("title", "?");
    for (const nlohmann::json& target : panel["targets"]) {
      const std::string expr = target.value("expr", "");
      SCOPED_TRACE(panel.value("title", "?") + ": " + expr);
      const nlohmann::json answer = Query(expr);
      ASSERT_TRUE(answer.is_object());
      EXPECT_EQ(answer.value("status", ""), "success") << answer.dump();
      EXPECT_FALSE(answer["data"]["result"].empty()) << "the panel would stay empty";
      ++queries;
    }
  }
  EXPECT_GE(queries, 20);
  // What a glance at it must show for this fleet.
  EXPECT_EQ(Value("count(robot_syncd_full_sync_consecutive_failures == 0) or vector(0)"), 2);
  EXPECT_EQ(Value("sum(robot_syncd_watch_connected) or vector(0)"), 2);
}

}  // namespace
}  // namespace robotsync::testing
