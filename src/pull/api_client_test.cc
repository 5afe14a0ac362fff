#include "pull/api_client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <future>

#include "cloudsim/cloudsim.h"
#include "fault_proxy.h"
#include "log/test_log_support.h"
#include "pull/listing_reader.h"
#include "rpc/grpc_util.h"
#include "test_certs.h"

namespace robotsync {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using ::testing::HasSubstr;
using ::testing::StartsWith;

class GrpcResourceApiTest : public ::testing::Test {
 protected:
  GrpcResourceApiTest() {
    const testing::TestCerts& certs = testing::SharedTestCerts();
    sim_ = std::make_unique<cloudsim::CloudSim>(
        cloudsim::CloudSimOptions{certs.server_cert, certs.server_key, 0, 0, data_.path()});
    EXPECT_TRUE(sim_->ok()) << sim_->error();
  }

  std::shared_ptr<grpc::Channel> Channel() {
    auto creds = TlsCredentialsFromCaFile(testing::SharedTestCerts().ca_cert);
    EXPECT_TRUE(creds.ok()) << creds.error.text();
    auto channel = NewTlsChannel("localhost:" + std::to_string(sim_->api_port()), creds.value);
    EXPECT_TRUE(channel.ok()) << channel.error.text();
    return channel.value;
  }

  // A cron-task listing opened through "api".
  static std::unique_ptr<ResourceCall> OpenListing(GrpcResourceApi& api) {
    ListResourceReq request;
    request.mutable_resource_desc()->set_type(robot_api_server::ResourceTypeCronTask);
    auto call = api.GetResources(request);
    EXPECT_TRUE(call.ok()) << call.error.text();
    return std::move(call.value);
  }

  const testing::TempDir data_{"api-client-data"};  // outlives the server
  std::unique_ptr<cloudsim::CloudSim> sim_;
};

// A server that accepts the listing and then sends nothing must not hold
// the engine thread: the call is cancelled once the stall limit passes on
// the monotonic clock, whatever the wall clock does.
TEST_F(GrpcResourceApiTest, SilentListingFailsOnceTheStallLimitPasses) {
  ASSERT_TRUE(sim_->api().SetMode("silent"));
  ManualClock clock;
  GrpcResourceApi api(Channel(), clock);
  std::unique_ptr<ResourceCall> call = OpenListing(api);
  ASSERT_TRUE(call);
  // A receive gives up after its wait, and the call goes on.
  EXPECT_FALSE(call->Receive(std::chrono::milliseconds(50)).has_value());
  clock.StepWall(std::chrono::hours(-24));  // changes nothing
  clock.Advance(seconds(59));
  EXPECT_FALSE(call->Receive(std::chrono::milliseconds(50)).has_value()) << "cancelled before 60 s";
  clock.Advance(seconds(1));
  auto received = std::async(std::launch::async, [&] { return call->Receive(std::chrono::hours(1)); });
  ASSERT_EQ(received.wait_for(seconds(30)), std::future_status::ready);
  std::optional<Result<ListResourceResp>> r = received.get();
  ASSERT_TRUE(r.has_value());
  EXPECT_THAT(r->error.text(), StartsWith(std::string(kStalledStream) + " 60s"));
  EXPECT_TRUE(r->error.Is(ErrorKind::kStalled));
}

// A receive that may wait longer than the stall limit waits only until it:
// on the real clock, an hour's receive of a silent call ends at the limit.
TEST_F(GrpcResourceApiTest, ALongReceiveEndsAtTheStallLimit) {
  ASSERT_TRUE(sim_->api().SetMode("silent"));
  GrpcResourceApi api(Channel(), SystemClock::Get(), std::chrono::milliseconds(300));
  std::unique_ptr<ResourceCall> call = OpenListing(api);
  ASSERT_TRUE(call);
  auto received = std::async(std::launch::async, [&] { return call->Receive(std::chrono::hours(1)); });
  ASSERT_EQ(received.wait_for(seconds(30)), std::future_status::ready);
  std::optional<Result<ListResourceResp>> r = received.get();
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(r->error.Is(ErrorKind::kStalled)) << r->error.text();
}

// A listing that keeps sending is not cut by the limit, however long it is
// in all. Each element comes a moment after the receive begins, so that
// the receive must wait for it.
TEST_F(GrpcResourceApiTest, EachMessageRestartsTheStallLimit) {
  sim_->api().Put("cron_task", "{\"uuid\":\"11111111-1111-4111-8111-111111111111\"}");
  sim_->api().Put("cron_task", "{\"uuid\":\"22222222-2222-4222-8222-222222222222\"}");
  sim_->api().Put("cron_task", "{\"uuid\":\"33333333-3333-4333-8333-333333333333\"}");
  ASSERT_TRUE(sim_->api().SetMode("slow 200"));
  ManualClock clock;
  GrpcResourceApi api(Channel(), clock);
  std::unique_ptr<ResourceCall> call = OpenListing(api);
  ASSERT_TRUE(call);
  for (int i = 0; i < 3; ++i) {
    std::optional<Result<ListResourceResp>> r = call->Receive(seconds(30));
    ASSERT_TRUE(r.has_value());
    ASSERT_TRUE(r->ok()) << r->error.text();
    EXPECT_EQ(r->value.index(), i);
    clock.Advance(seconds(59));
  }
  std::optional<Result<ListResourceResp>> end = call->Receive(seconds(30));
  ASSERT_TRUE(end.has_value());
  EXPECT_EQ(end->error.text(), "EOF");
}

// A busy cloud asks its clients to slow down in the trailer or in the
// status's details; the listing's error carries what it asked, however it
// was written.
TEST_F(GrpcResourceApiTest, ABusyServersPushbackComesWithTheError) {
  using Wait = Pushback::Wait;
  struct Case {
    const char* mode;
    std::optional<Wait> want;  // empty: no pushback
    int64_t want_ms;
    bool connection;  // UNAVAILABLE: a connection error as well
  };
  const Case cases[] = {
      {"pushback 8 20000", Wait::kFor, 20000, false},
      {"pushback 8 -1", Wait::kLongest, 0, false},
      {"pushback 8 soon", Wait::kLongest, 0, false},
      {"retry-info 8 20000", Wait::kFor, 20000, false},
      {"retry-info 8 -5000", Wait::kLongest, 0, false},
      {"pushback 14 1500", Wait::kFor, 1500, true},
      {"retry-info 14 3250", Wait::kFor, 3250, true},
      {"status 8 busy", Wait::kOrdinary, 0, false},
      {"status 14 down", std::nullopt, 0, true},
      {"pushback 13 20000", std::nullopt, 0, false},
  };
  GrpcResourceApi api(Channel(), SystemClock::Get());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    ASSERT_TRUE(sim_->api().SetMode(c.mode));
    std::unique_ptr<ResourceCall> call = OpenListing(api);
    ASSERT_TRUE(call);
    std::optional<Result<ListResourceResp>> r = call->Receive(seconds(30));
    ASSERT_TRUE(r.has_value());
    const Error& err = r->error;
    ASSERT_FALSE(err.ok());
    EXPECT_EQ(err.Is(ErrorKind::kConnection), c.connection) << err.text();
    ASSERT_EQ(err.pushback().has_value(), c.want.has_value()) << err.text();
    if (!c.want) continue;
    EXPECT_EQ(err.pushback()->source, Pushback::Source::kApi);
    EXPECT_EQ(err.pushback()->kind, *c.want);
    if (*c.want == Wait::kFor) {
      EXPECT_EQ(err.pushback()->wait.count(), c.want_ms);
    }
  }
}

// A message larger than the client takes is its own refusal, not a busy
// server's: no pushback, of kind kTooLarge, whether gRPC's size limit or the
// channel's memory bound refused it. A record over kLargestRecord but under
// the channel's limit still arrives, for the puller to skip alone. The
// channel serves the next listing either way.
TEST_F(GrpcResourceApiTest, AnElementTooLargeToReadEndsItsCallWithoutPushback) {
  struct Case {
    const char* name;
    size_t name_bytes;  // of the middle record's name
    bool want_read;     // the element arrives; else the call ends at it
  };
  const Case cases[] = {
      {"over the largest record, under the channel's limit", kLargestRecord + 1, true},
      {"over the channel's limit", size_t{kLargestMessage} + (1 << 20), false},
      {"over the channel's memory bound", kChannelMemory + (16 << 20), false},
  };
  GrpcResourceApi api(Channel(), SystemClock::Get());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(data_.path() + "/cron_task");
    sim_->api().Put("cron_task", "{\"uuid\":\"11111111-1111-4111-8111-111111111111\"}");
    sim_->api().Put("cron_task", "{\"uuid\":\"22222222-2222-4222-8222-222222222222\",\"name\":\"" +
                                     std::string(c.name_bytes, 'x') + "\"}");
    ASSERT_TRUE(sim_->api().SetMode("normal"));
    std::unique_ptr<ResourceCall> call = OpenListing(api);
    ASSERT_TRUE(call);
    std::optional<Result<ListResourceResp>> first = call->Receive(seconds(60));
    ASSERT_TRUE(first.has_value());
    ASSERT_TRUE(first->ok()) << first->error.text();
    std::optional<Result<ListResourceResp>> second = call->Receive(seconds(60));
    ASSERT_TRUE(second.has_value());
    if (c.want_read) {
      ASSERT_TRUE(second->ok()) << second->error.text();
      EXPECT_GT(second->value.resource().msg_pack().size(), kLargestRecord);
    } else {
      EXPECT_TRUE(second->error.Is(ErrorKind::kTooLarge)) << second->error.text();
      EXPECT_FALSE(second->error.pushback().has_value()) << second->error.text();
    }
    call.reset();

    std::filesystem::remove_all(data_.path() + "/cron_task");
    std::unique_ptr<ResourceCall> next = OpenListing(api);
    std::optional<Result<ListResourceResp>> empty = next->Receive(seconds(60));
    ASSERT_TRUE(empty.has_value());
    EXPECT_TRUE(empty->ok()) << "the next listing: " << empty->error.text();
  }
}

// A connection the cloud API's listings found dead is left behind: after a
// listing that stalled behind a relay that froze the connection, or whose
// keepalive went unanswered, or a change of the link, the next listing
// runs on a new connection and lands. One the server ended with its status
// keeps the connection.
TEST(ApiServerClientTest, AConnectionFoundDeadIsLeftBehind) {
  enum class Fault { kStall, kKeepalive, kLinkChange, kServerStatus, kRefused };
  struct Case {
    const char* name;
    Fault fault;
    std::optional<StreamEnd> want_end;  // as the client heard it
    uint64_t want_connections;          // 0: not counted (refused ones are retried)
  };
  const Case cases[] = {
      {"a listing that stalls on a frozen connection", Fault::kStall, StreamEnd::kSilence, 2},
      {"a keepalive unanswered on a frozen connection", Fault::kKeepalive, StreamEnd::kKeepalive,
       2},
      {"a link change", Fault::kLinkChange, std::nullopt, 2},
      {"a status the server sent", Fault::kServerStatus, StreamEnd::kServer, 1},
      // The listing right after the cloud is back (a reload, the first sync
      // after an outage) does not fail on the connection that was refused.
      {"connections refused, then the cloud back", Fault::kRefused, StreamEnd::kError, 0},
  };
  const testing::TestCerts& certs = testing::SharedTestCerts();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const testing::TempDir data("api-client-dead");
    cloudsim::CloudSimOptions options{certs.server_cert, certs.server_key, 0, 0, data.path()};
    options.min_ping_interval_ms = 100;  // keepalives of a second are welcome
    cloudsim::CloudSim sim(options);
    ASSERT_TRUE(sim.ok()) << sim.error();
    sim.api().Put("cron_task", "{\"uuid\":\"11111111-1111-4111-8111-111111111111\"}");
    testing::FaultProxy proxy("127.0.0.1:" + std::to_string(sim.api_port()));
    ASSERT_TRUE(proxy.ok());
    ManualClock clock;
    std::vector<StreamEnd> ends;
    ChannelOptions channel;
    if (c.fault == Fault::kKeepalive) channel = {seconds(1), seconds(1)};
    ApiServerClient client("localhost:" + proxy.address().substr(proxy.address().rfind(':') + 1),
                           certs.ca_cert, clock, channel,
                           [&ends](StreamEnd end) { ends.push_back(end); });
    ListResourceReq request;
    request.mutable_resource_desc()->set_type(robot_api_server::ResourceTypeCronTask);
    const auto list_one = [&]() -> Result<ListResourceResp> {
      Result<std::unique_ptr<ResourceCall>> call = client.GetResources(request);
      if (!call.ok()) return {{}, call.error};
      std::optional<Result<ListResourceResp>> r = call.value->Receive(seconds(30));
      if (!r) return {{}, Error("nothing within 30 s")};
      return std::move(*r);
    };
    ASSERT_TRUE(list_one().ok());

    switch (c.fault) {
      case Fault::kStall: {
        proxy.FreezeOpenConnections();
        Result<std::unique_ptr<ResourceCall>> call = client.GetResources(request);
        ASSERT_TRUE(call.ok());
        EXPECT_FALSE(call.value->Receive(milliseconds(100)).has_value());
        clock.Advance(seconds(60));
        std::optional<Result<ListResourceResp>> r = call.value->Receive(seconds(30));
        ASSERT_TRUE(r.has_value());
        EXPECT_TRUE(r->error.Is(ErrorKind::kStalled)) << r->error.text();
        break;
      }
      case Fault::kKeepalive: {
        proxy.FreezeOpenConnections();
        const Result<ListResourceResp> r = list_one();
        EXPECT_TRUE(r.error.Is(ErrorKind::kConnection)) << r.error.text();
        break;
      }
      case Fault::kLinkChange:
        client.LinkChanged();
        break;
      case Fault::kRefused: {
        proxy.SetMode(testing::FaultProxy::Mode::kRefuse);
        const Result<ListResourceResp> r = list_one();
        EXPECT_TRUE(r.error.Is(ErrorKind::kConnection)) << r.error.text();
        proxy.SetMode(testing::FaultProxy::Mode::kPass);
        break;
      }
      case Fault::kServerStatus: {
        ASSERT_TRUE(sim.api().SetMode("status 13 boom"));
        EXPECT_FALSE(list_one().ok());
        ASSERT_TRUE(sim.api().SetMode("normal"));
        break;
      }
    }
    const Result<ListResourceResp> after = list_one();
    EXPECT_TRUE(after.ok()) << "the listing after: " << after.error.text();
    if (c.want_connections > 0) {
      EXPECT_EQ(proxy.connections(), c.want_connections);
    }
    if (c.want_end) {
      ASSERT_EQ(ends.size(), 1u);
      EXPECT_EQ(ends[0], *c.want_end) << StreamEndName(ends[0]);
    } else {
      EXPECT_TRUE(ends.empty());
    }
  }
}

// A failed TLS set-up is not final: the next pull tries again, and a client
// once set is kept.
TEST(ApiServerClientTest, AFailedSetUpIsTriedAgainAtTheNextCall) {
  auto capture = std::make_shared<log::LogCapture>();
  log::L().SetOutput(capture);
  const testing::TempDir dir("api-client-ca");
  const std::string ca_file = dir.path() + "/ca.pem";
  ManualClock clock;
  ApiServerClient client("localhost:1", ca_file, clock);
  const ListResourceReq request;

  Result<std::unique_ptr<ResourceCall>> first = client.GetResources(request);
  EXPECT_EQ(first.error.text(), kApiClientUnavailable);
  EXPECT_THAT(capture->text(), HasSubstr("[ERROR] net.crt err: "));

  std::filesystem::copy_file(testing::SharedTestCerts().ca_cert, ca_file);
  Result<std::unique_ptr<ResourceCall>> second = client.GetResources(request);
  EXPECT_TRUE(second.ok()) << second.error.text();
  EXPECT_NE(second.value, nullptr);

  std::filesystem::remove(ca_file);
  Result<std::unique_ptr<ResourceCall>> third = client.GetResources(request);
  EXPECT_TRUE(third.ok()) << "the client set up before is kept: " << third.error.text();
  log::L().SetOutput(std::make_shared<log::FdOutput>(2));
}

}  // namespace
}  // namespace robotsync
