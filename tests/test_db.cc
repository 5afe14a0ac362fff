/*
 * Gives tests their database, object-store uploads and loopback ports. ScratchDatabase opens a new
 * connection for each call, while DbSession holds one open; both go through Connect and RunAll.
 * Set-up failures mostly end in Die, which aborts the whole test binary rather than failing one
 * test. OwnMariaDb drives a separate server through a script, on a port chosen once.
 */
#include "test_db.h"

#include <filesystem>
#include <arpa/inet.h>
#include <mysql.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>

#include "test_certs.h"

namespace robotsync::testing {
namespace {

[[noreturn]] void Die(const std::string& why) {
  std::fprintf(stderr, "test database: %s\n", why.c_str());
  std::abort();
}

MYSQL* Connect(const TestDbServer& s, const std::string& db) {
  MYSQL* m = mysql_init(nullptr);
  // Without this the client library would take the host name "localhost" to mean the Unix socket
  // and ignore the port.
  const unsigned protocol = MYSQL_PROTOCOL_TCP;
  mysql_optionsv(m, MYSQL_OPT_PROTOCOL, &protocol);
  mysql_optionsv(m, MYSQL_SET_CHARSET_NAME, "utf8mb4");
  const size_t colon = s.host.rfind(':');
  const std::string host = s.host.substr(0, colon);
  const unsigned port = static_cast<unsigned>(std::stoul(s.host.substr(colon + 1)));
  if (!mysql_real_connect(m, host.c_str(), s.user.c_str(), s.password.c_str(),
                          db.empty() ? nullptr : db.c_str(), port, nullptr,
                          CLIENT_MULTI_STATEMENTS)) {
    Die(std::string("connect: ") + mysql_error(m));
  }
  return m;
}

void RunAll(MYSQL* m, const std::string& sql) {
  if (mysql_real_query(m, sql.data(), sql.size()) != 0) Die(mysql_error(m) + (": " + sql));
  do {
    // Every result has to be fetched and freed before the connection accepts another command,
    // which matters to DbSession, whose connection is used again.
    if (MYSQL_RES* r = mysql_store_result(m)) mysql_free_result(r);
  } while (mysql_next_result(m) == 0);
}

}  // namespace

const TestDbServer& SharedTestDb() {
  // The environment is read once, at the first call; later changes to it have no effect.
  static const TestDbServer server = [] {
    const char* host = std::getenv("ROBOT_SYNC_TEST_DB_HOST");
    const char* user = std::getenv("ROBOT_SYNC_TEST_DB_USER");
    const char* password = std::getenv("ROBOT_SYNC_TEST_DB_PASSWORD");
    if (!host || !user || !password) {
      Die("ROBOT_SYNC_TEST_DB_HOST/_USER/_PASSWORD are not set; run the tests with scripts/test");
    }
    return TestDbServer{host, user, password};
  }();
  return server;
}

const std::string& SharedTestS3Endpoint() {
  static const std::string endpoint = [] {
    const char* e = std::getenv("ROBOT_SYNC_TEST_S3_ENDPOINT");
    if (e == nullptr) Die("ROBOT_SYNC_TEST_S3_ENDPOINT is not set; run the tests with scripts/test");
    return std::string(e);
  }();
  return endpoint;
}

void PutTestObject(const std::string& endpoint, const std::string& key, const std::string& content,
                   const std::string& scratch_dir) {
  const std::string file = scratch_dir + "/upload.bin";
  // The temporary stream closes here, so curl reads a complete file. The name is fixed, so uploads
  // sharing a scratch directory must not overlap.
  std::ofstream(file, std::ios::binary) << content;
  const std::string cmd =
      "curl -sf --aws-sigv4 aws:amz:us-east-1:s3 -u S3RVER:S3RVER -H 'x-amz-content-sha256: "
      "UNSIGNED-PAYLOAD' -T " + file + " 'http://" + endpoint + "/bucket001/" + key +
      "' >/dev/null 2>&1";
  if (std::system(cmd.c_str()) != 0) Die("cannot upload " + key + " to " + endpoint);
}

ScratchDatabase::ScratchDatabase(const TestDbServer& server) : server_(server) {
  std::random_device rd;
  name_ = "robot_test_" + std::to_string(::getpid()) + "_" + std::to_string(rd() % 1000000);
  std::ifstream in(std::string(ROBOT_SYNC_SOURCE_DIR) + "/schema/schema.sql");
  std::ostringstream schema;
  schema << in.rdbuf();
  // Connects without a database, since this one does not exist yet; the USE below then directs the
  // schema's unqualified names into it.
  MYSQL* m = Connect(server_, "");
  RunAll(m, "CREATE DATABASE `" + name_ + "`; USE `" + name_ + "`; " + schema.str());
  mysql_close(m);
}

ScratchDatabase::~ScratchDatabase() {
  // The server must still be running here, because Connect aborts when it cannot reach it.
  MYSQL* m = Connect(server_, "");
  RunAll(m, "DROP DATABASE IF EXISTS `" + name_ + "`");
  mysql_close(m);
}

// Session state such as a lock or a variable ends with this call's connection.
void ScratchDatabase::Exec(const std::string& sql) {
  MYSQL* m = Connect(server_, name_);
  RunAll(m, sql);
  mysql_close(m);
}

std::vector<Row> ScratchDatabase::Query(const std::string& sql) {
  MYSQL* m = Connect(server_, name_);
  if (mysql_real_query(m, sql.data(), sql.size()) != 0) Die(mysql_error(m));
  std::vector<Row> rows;
  MYSQL_RES* res = mysql_store_result(m);
  // A statement that yields no result set, such as an UPDATE, leaves this null and returns no
  // rows.
  if (res != nullptr) {
    const unsigned n = mysql_num_fields(res);
    MYSQL_FIELD* fields = mysql_fetch_fields(res);
    while (MYSQL_ROW r = mysql_fetch_row(res)) {
      unsigned long* lengths = mysql_fetch_lengths(res);
      Row row;
      for (unsigned i = 0; i < n; ++i) {
        // The explicit length keeps NUL bytes inside a value, and SQL NULL becomes nullopt,
        // distinct from an empty string. Columns sharing a name share one entry, where the last
        // wins.
        row[fields[i].name] =
            r[i] ? std::optional<std::string>(std::string(r[i], lengths[i])) : std::nullopt;
      }
      rows.push_back(std::move(row));
    }
    mysql_free_result(res);
  }
  mysql_close(m);
  return rows;
}

DbSession::DbSession(const ScratchDatabase& db) : mysql_(Connect(db.server(), db.name())) {}

DbSession::~DbSession() { mysql_close(static_cast<MYSQL*>(mysql_)); }

void DbSession::Exec(const std::string& sql) { RunAll(static_cast<MYSQL*>(mysql_), sql); }

namespace {

// A TCP socket bound to "port" on loopback (0: one the kernel picks); -1
// when the port is taken.
int BoundOnLoopback(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  // SO_REUSEADDR is not set, so a port with connections still in TIME_WAIT also counts as taken.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0) return fd;
  ::close(fd);
  return -1;
}

}  // namespace

// Binds port 0 and asks the kernel which port it chose. The caller owns the returned descriptor
// and must close it.
int ListenOnLoopback(int* port) {
  const int fd = BoundOnLoopback(0);
  sockaddr_in addr{};
  socklen_t len = sizeof(addr);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  *port = ntohs(addr.sin_port);
  ::listen(fd, 4);
  return fd;
}

int FreeTcpPort() {
  int port = 0;
  ::close(ListenOnLoopback(&port));
  return port;
}

int FreeFixedTcpPort() {
  int ephemeral_low = 32768;
  // Takes the first number, the low end of the range. If the file cannot be opened, 32768 stands,
  // giving picks from 22767 to 32767.
  std::ifstream("/proc/sys/net/ipv4/ip_local_port_range") >> ephemeral_low;
  const int high = ephemeral_low - 1;
  const int low = std::max(1024, high - 10000);
  // A range starting at 1024 gives high 1023 and low 1024, leaving nothing below it to pick from,
  // so an ordinary free port has to do.
  if (high <= low) return FreeTcpPort();
  std::mt19937 rng(std::random_device{}());
  std::uniform_int_distribution<int> pick(low, high);
  for (int attempt = 0; attempt < 100; ++attempt) {
    const int port = pick(rng);
    if (const int fd = BoundOnLoopback(port); fd >= 0) {
      ::close(fd);
      return port;
    }
  }
  return FreeTcpPort();
}

// The port is fixed here, so host() stays the same across Stop and Start; the server itself runs
// only after Start.
OwnMariaDb::OwnMariaDb() : dir_(MakeTempDir("own-mariadb")), port_(FreeFixedTcpPort()) {}

OwnMariaDb::~OwnMariaDb() {
  // The server is stopped before its directory goes. Stop merely reports a failure, so clean-up
  // carries on.
  Stop();
  std::error_code ignored;
  std::filesystem::remove_all(dir_, ignored);
}

void OwnMariaDb::Start() {
  const std::string cmd = std::string(ROBOT_SYNC_SOURCE_DIR) + "/scripts/test-mariadb start " +
                          dir_ + " " + std::to_string(port_);
  if (std::system(cmd.c_str()) != 0) Die("cannot start " + cmd);
}

void OwnMariaDb::Stop() {
  const std::string cmd =
      std::string(ROBOT_SYNC_SOURCE_DIR) + "/scripts/test-mariadb stop " + dir_;
  if (std::system(cmd.c_str()) != 0) std::fprintf(stderr, "test database: %s failed\n", cmd.c_str());
}

}  // namespace robotsync::testing
