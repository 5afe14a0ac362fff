#include "cloudsim/cloudsim.h"

#include <functional>
#include <map>
#include <sstream>

#include "common/file_util.h"

namespace robotsync::cloudsim {
namespace {

// "-" stands for an empty word.
std::string Word(std::istringstream& in) {
  // Stays empty when the line has run out, so a missing word reads the same as "-".
  std::string w;
  in >> w;
  return w == "-" ? "" : w;
}

}  // namespace

// Reports failure through error_ and ok() rather than by throwing: each early return leaves at
// least one server pointer null.
CloudSim::CloudSim(const CloudSimOptions& options) : api_(options.data_dir) {
  Result<std::string> key = ReadWholeFile(options.key_file, -1);
  Result<std::string> cert = ReadWholeFile(options.cert_file, -1);
  if (!key.ok() || !cert.ok()) {
    error_ = (key.ok() ? cert.error : key.error).text();
    return;
  }
  grpc::SslServerCredentialsOptions ssl;
  ssl.pem_key_cert_pairs.push_back({key.value, cert.value});
  creds_ = grpc::SslServerCredentials(ssl);
  // Must be set before SetPingPolicy reads it, here and in each later StartApi.
  ping_options_ = options;
  grpc::ServerBuilder builder;
  SetPingPolicy(builder);
  // port_ is filled in by BuildAndStart, with the port actually bound when options.port is 0.
  builder.AddListeningPort("127.0.0.1:" + std::to_string(options.port), creds_, &port_);
  builder.RegisterService(&watch_);
  server_ = builder.BuildAndStart();
  if (!server_ || port_ == 0) {
    // Dropped even if a server object came back without a port, since ok() goes by the pointer.
    server_.reset();
    error_ = "cannot listen on port " + std::to_string(options.port);
    return;
  }
  // Set without the lock, as no other thread can know the object yet. StartApi takes the lock
  // itself, so it must not be held here.
  api_port_ = options.api_port;
  if (!StartApi()) error_ = "cannot listen on port " + std::to_string(options.api_port);
}

// Shutdown may already have run; it passes over servers that are gone.
CloudSim::~CloudSim() { Shutdown(); }

void CloudSim::SetPingPolicy(grpc::ServerBuilder& builder) const {
  // Zero or less leaves gRPC's defaults for both settings, so max_ping_strikes has no effect
  // without an interval.
  if (ping_options_.min_ping_interval_ms <= 0) return;
  builder.AddChannelArgument(GRPC_ARG_HTTP2_MIN_RECV_PING_INTERVAL_WITHOUT_DATA_MS,
                             ping_options_.min_ping_interval_ms);
  builder.AddChannelArgument(GRPC_ARG_HTTP2_MAX_PING_STRIKES, ping_options_.max_ping_strikes);
}

// Both servers must be up, so this is also false between api-stop and api-start.
bool CloudSim::ok() const {
  MutexLock lock(api_mu_);
  return server_ != nullptr && api_server_ != nullptr;
}

int CloudSim::api_port() const {
  MutexLock lock(api_mu_);
  return api_port_;
}

// Returns true at once when already running. After a failure api_port_ is unchanged, so the call
// can be repeated.
bool CloudSim::StartApi() {
  MutexLock lock(api_mu_);
  if (api_server_) return true;
  grpc::ServerBuilder builder;
  SetPingPolicy(builder);
  int port = 0;
  builder.AddListeningPort("127.0.0.1:" + std::to_string(api_port_), creds_, &port);
  builder.RegisterService(&api_);
  api_server_ = builder.BuildAndStart();
  if (!api_server_ || port == 0) {
    api_server_.reset();
    return false;
  }
  // Keeps the bound port for restarts: if api_port was 0 and the system chose 40123, the next
  // start asks for 40123 and clients find the service where it was.
  api_port_ = port;
  return true;
}

void CloudSim::StopApi() {
  MutexLock lock(api_mu_);
  if (!api_server_) return;
  // Calls get 200 ms to finish and are then cancelled, which is what releases a listing in
  // "silent" mode. The lock is held through Wait, so a StartApi on another thread does not try the
  // port before this server is gone.
  api_server_->Shutdown(std::chrono::system_clock::now() + std::chrono::milliseconds(200));
  api_server_->Wait();
  api_server_.reset();
}

void CloudSim::Shutdown() {
  StopApi();
  if (!server_) return;
  server_->Shutdown(std::chrono::system_clock::now() + std::chrono::milliseconds(200));
  server_->Wait();
  server_.reset();
}

std::string CloudSim::Command(const std::string& line) {
  // Each verb reads its arguments from the rest of the line and returns its
  // reply, which ends with "ok" or is one "error ..." line.
  using Handler = std::string (*)(CloudSim& sim, std::istringstream& in);
  using In = std::istringstream;
  // Built once and only read afterwards, so connections can look up verbs at the same time.
  // Lambdas without captures convert to the plain Handler pointer and, being written inside a
  // member function, may call private members.
  static const std::map<std::string, Handler, std::less<>> kVerbs = {
      {"event", [](CloudSim& sim, In& in) { return sim.SendEvent(in); }},
      {"events", [](CloudSim& sim, In& in) { return sim.SendEvents(in); }},
      {"ack-count",
       [](CloudSim& sim, In&) { return std::to_string(sim.watch_.AckCount()) + "\nok\n"; }},
      {"end",
       [](CloudSim& sim, In&) {
         sim.watch_.EndStream();
         // The explicit std::string gives the lambda the return type that Handler needs; a bare
         // literal would make it const char* and the conversion would fail.
         return std::string("ok\n");
       }},
      {"streams",
       [](CloudSim& sim, In&) { return std::to_string(sim.watch_.StreamsOpened()) + "\nok\n"; }},
      {"acks", [](CloudSim& sim, In&) { return sim.AckList(); }},
      {"wait-acks", [](CloudSim& sim, In& in) { return sim.WaitAcks(in); }},
      {"wait-streams", [](CloudSim& sim, In& in) { return sim.WaitStreams(in); }},
      {"put", [](CloudSim& sim, In& in) { return sim.Put(in, true); }},
      {"put-quiet", [](CloudSim& sim, In& in) { return sim.Put(in, false); }},
      {"generate", [](CloudSim& sim, In& in) { return sim.Generate(in); }},
      {"api-mode", [](CloudSim& sim, In& in) { return sim.ApiMode(in); }},
      {"api-stop",
       [](CloudSim& sim, In&) {
         sim.StopApi();
         return std::string("ok\n");
       }},
      {"api-start",
       [](CloudSim& sim, In&) { return std::string(sim.StartApi() ? "ok\n" : "error cannot listen\n"); }},
      {"requests", [](CloudSim& sim, In&) { return sim.RequestList(); }},
      {"request-times", [](CloudSim& sim, In&) { return sim.RequestTimes(); }},
      {"stream-times", [](CloudSim& sim, In&) { return sim.StreamTimes(); }},
      {"bytes-sent",
       [](CloudSim& sim, In&) { return std::to_string(sim.api_.BytesSent()) + "\nok\n"; }},
      {"clock",
       [](CloudSim& sim, In&) {
         return std::to_string(sim.Since(std::chrono::steady_clock::now())) + "\nok\n";
       }},
  };
  std::istringstream in(line);
  std::string verb;
  in >> verb;
  const auto handler = kVerbs.find(verb);
  if (handler == kVerbs.end()) return "error unknown command: " + verb + "\n";
  // The stream stands just behind the verb, so the handler reads on from its first argument.
  return handler->second(*this, in);
}

// "event TYPE SEQ TABLE UUID"
std::string CloudSim::SendEvent(std::istringstream& in) {
  // SEQ is sent as given and next_seq_ does not move, so a test can repeat a number or go
  // backwards.
  int type = 0;
  int64_t seq = 0;
  in >> type >> seq;
  WatchEvent e;
  e.set_eventtype(static_cast<robot_api_server::EventType>(type));
  e.set_seq(seq);
  e.set_table(Word(in));
  e.set_uuid(Word(in));
  watch_.Send(e);
  return "ok\n";
}

// "events N TYPE TABLE UUID": N events numbered on from the last.
std::string CloudSim::SendEvents(std::istringstream& in) {
  long n = 0;
  int type = 0;
  in >> n >> type;
  const std::string table = Word(in), uuid = Word(in);
  for (long i = 0; i < n; ++i) {
    WatchEvent e;
    e.set_eventtype(static_cast<robot_api_server::EventType>(type));
    // The counter is atomic and shared with Put, so no two of these events get the same number. In
    // a fresh simulator, "events 3 ..." sends 1000 to 1002 and a following put sends 1003.
    e.set_seq(next_seq_++);
    e.set_table(table);
    e.set_uuid(uuid);
    watch_.Send(e);
  }
  return "ok\n";
}

// One line per acknowledgement: "STREAM ACK STATUS ROBOT".
std::string CloudSim::AckList() {
  std::string out;
  for (const AckRecord& a : watch_.Acks()) {
    out += std::to_string(a.stream) + " " + std::to_string(a.ack.ack()) + " " +
           robot_api_server::AckStatus_Name(a.ack.status()) + " " +
           (a.ack.robot_id().empty() ? "-" : a.ack.robot_id()) + "\n";
  }
  return out + "ok\n";
}

// "wait-acks N [SECONDS]"
std::string CloudSim::WaitAcks(std::istringstream& in) {
  // With SECONDS left out, the second read fails at the end of the line and leaves the 10 in
  // place.
  long n = 0, seconds = 10;
  in >> n >> seconds;
  return watch_.WaitForAcks(n, std::chrono::seconds(seconds)) ? "ok\n" : "error timeout\n";
}

// "wait-streams N [SECONDS]"
std::string CloudSim::WaitStreams(std::istringstream& in) {
  int n = 0;
  long seconds = 10;
  in >> n >> seconds;
  return watch_.WaitForStreams(n, std::chrono::seconds(seconds)) ? "ok\n" : "error timeout\n";
}

// "generate work_map|cron_task COUNT ROBOT [KEYS...]"; for cron tasks, the
// word after ROBOT is an edition that their names end with.
std::string CloudSim::Generate(std::istringstream& in) {
  std::string type, robot;
  // -1 makes a missing COUNT an error, while an explicit 0 is accepted and empties the generated
  // set of that type.
  int count = -1;
  in >> type >> count >> robot;
  std::vector<std::string> images;
  for (std::string key; in >> key;) images.push_back(key);
  // The type must be one of the names TypeDir returns, or no listing would look the records up.
  if ((type != "work_map" && type != "cron_task") || count < 0 || robot.empty()) {
    return "error usage: generate work_map|cron_task COUNT ROBOT [KEYS...]\n";
  }
  api_.Generate(type, count, robot, images);
  return "ok\n";
}

// "api-mode MODE..."
std::string CloudSim::ApiMode(std::istringstream& in) {
  std::string mode;
  // Skipping the blanks matters because SetMode takes everything before the first space as the
  // verb.
  std::getline(in >> std::ws, mode);
  return api_.SetMode(mode) ? "ok\n" : "error unknown mode\n";
}

std::string CloudSim::RequestList() {
  std::string out;
  for (const std::string& r : api_.Requests()) out += r + "\n";
  return out + "ok\n";
}

// Drops the fraction of a millisecond. The "clock" command uses the same origin, so its reply
// compares directly with the times in the lists.
int64_t CloudSim::Since(std::chrono::steady_clock::time_point t) const {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t - started_).count();
}

// "MS TYPE UUID" per listing request: when it arrived, and what it asked.
std::string CloudSim::RequestTimes() {
  // The two lists are copied under separate locks, and a request may arrive in between. The times
  // are read second and may be longer; the loop stops at the shorter list and the pairs still
  // match.
  const std::vector<std::string> requests = api_.Requests();
  const auto times = api_.RequestTimes();
  std::string out;
  for (size_t i = 0; i < requests.size() && i < times.size(); ++i) {
    out += std::to_string(Since(times[i])) + " " + requests[i] + "\n";
  }
  return out + "ok\n";
}

// "MS" per watch stream opened.
std::string CloudSim::StreamTimes() {
  std::string out;
  for (const auto& t : watch_.StreamTimes()) out += std::to_string(Since(t)) + "\n";
  return out + "ok\n";
}

// "put TYPE JSON" stores the record; with "event", its change event follows.
std::string CloudSim::Put(std::istringstream& in, bool event) {
  std::string type;
  in >> type;
  std::string json;
  // Takes the rest of the line with its inner spaces, so the JSON must fit on one line.
  std::getline(in >> std::ws, json);
  // Checked before storing, because the type becomes a directory name.
  if (type != "work_map" && type != "cron_task") return "error type is work_map or cron_task\n";
  // The record is in place before the event goes out, so a client that lists on receiving it finds
  // the new version.
  const std::string uuid = api_.Put(type, json);
  if (uuid.empty()) return "error the record has no uuid\n";
  if (event) {
    WatchEvent e;
    e.set_eventtype(robot_api_server::EventIncrementalUpdate);
    e.set_seq(next_seq_++);
    e.set_table(type == "work_map" ? "cloud_work_map" : "cloud_cron_task");
    e.set_uuid(uuid);
    watch_.Send(e);
  }
  return "ok\n";
}

}  // namespace robotsync::cloudsim
