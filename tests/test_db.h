#ifndef ROBOT_SYNC_TESTS_TEST_DB_H_
#define ROBOT_SYNC_TESTS_TEST_DB_H_

// Test only: the MariaDB server that scripts/test starts, a scratch database
// on it per test, and servers of a test's own.

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace robotsync::testing {

struct TestDbServer {
  std::string host;  // host:port
  std::string user;
  std::string password;
};

// From ROBOT_SYNC_TEST_DB_HOST, _USER and _PASSWORD, which scripts/test sets.
// Aborts with a message when they are missing: these tests need the server.
const TestDbServer& SharedTestDb();

// The S3 server's host:port, from ROBOT_SYNC_TEST_S3_ENDPOINT (set by
// scripts/test); aborts with a message when it is missing.
const std::string& SharedTestS3Endpoint();

// Stores "content" under "key" in the test bucket of the S3 server at
// "endpoint" (host:port), through a file in "scratch_dir". Aborts on failure.
void PutTestObject(const std::string& endpoint, const std::string& key, const std::string& content,
                   const std::string& scratch_dir);

using Row = std::map<std::string, std::optional<std::string>>;

// A database of its own, with the schema loaded; dropped when destroyed.
class ScratchDatabase {
 public:
  explicit ScratchDatabase(const TestDbServer& server = SharedTestDb());
  ~ScratchDatabase();
  ScratchDatabase(const ScratchDatabase&) = delete;
  ScratchDatabase& operator=(const ScratchDatabase&) = delete;

  const std::string& name() const { return name_; }
  const TestDbServer& server() const { return server_; }
  // Runs SQL text (test-made, never from outside input) and returns the rows.
  std::vector<Row> Query(const std::string& sql);
  void Exec(const std::string& sql);

 private:
  TestDbServer server_;
  std::string name_;
};

// One connection to a scratch database that stays open, for statements
// whose effect lasts as long as their session (LOCK TABLES).
class DbSession {
 public:
  explicit DbSession(const ScratchDatabase& db);
  ~DbSession();
  DbSession(const DbSession&) = delete;
  DbSession& operator=(const DbSession&) = delete;
  void Exec(const std::string& sql);

 private:
  void* mysql_;  // MYSQL*, kept out of this header
};

// A MariaDB server started by the test itself on a free port, to stop and
// start at will.
class OwnMariaDb {
 public:
  OwnMariaDb();
  ~OwnMariaDb();
  void Start();
  void Stop();
  std::string host() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  std::string dir_;
  int port_ = 0;
};

int FreeTcpPort();
// A free loopback TCP port below the range the kernel hands out to bind(0)
// and to outgoing connections, for a server that must get the same port
// back after a restart: nothing else is given it while the server is down.
int FreeFixedTcpPort();
// A socket listening on a free loopback port, which "port" receives.
int ListenOnLoopback(int* port);

}  // namespace robotsync::testing

#endif  // ROBOT_SYNC_TESTS_TEST_DB_H_
