/*
 * Runs pulls of cron task listings against a scripted stream and an in-memory store, then checks
 * the returned error, the committed records, the order of transactions, the log text and the
 * metrics. A test fills api_ and store_ and calls Pull, which builds a command from one event and
 * runs it; the command reads from a FakeCall opened through FakeApi and writes to FakeStore. The
 * script is copied into the call when it is opened, so it has to be complete before Pull. Where
 * waiting matters, one ManualClock is shared by the call and the command. The fakes keep their
 * settings between pulls, so a test that loops over cases sets them again for each one.
 */
#include "pull/listing_pull.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <future>
#include <optional>

#include "log/test_log_support.h"
#include "metrics/metrics.h"
#include "pull/pull_registry.h"

namespace robotsync {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// The four ids start with different characters, 6, 7, 8 and 9, because the store's journal notes a
// write by the first character alone. The letters are lower case, which the case-sensitive
// comparison with a desc's uuid relies on.
const std::string kA = "6ba7b810-9dad-11d1-80b4-00c04fd430c8";
const std::string kB = "7ca7b810-9dad-11d1-80b4-00c04fd430c9";
const std::string kC = "8da7b810-9dad-11d1-80b4-00c04fd430ca";
const std::string kD = "9ea7b810-9dad-11d1-80b4-00c04fd430cb";

// One scripted stream element.
struct Element {
  // Lets a script be written as nested braces, with the desc left out where it does not matter. A
  // desc given without a payload has no effect, since Receive sets it on the resource that the
  // payload creates.
  Element(int32_t i, int32_t t, std::optional<std::string> p,
          std::optional<std::string> d = std::nullopt)
      : index(i), total(t), payload(std::move(p)), desc_uuid(std::move(d)) {}
  int32_t index;
  int32_t total;
  std::optional<std::string> payload;    // absent: no resource at all
  std::optional<std::string> desc_uuid;  // absent: no desc
};

// Plays its elements in order, then an optional silence, then the end error. It owns copies of the
// script, so a later change in FakeApi does not reach a call already open. A silence above zero
// needs a clock; without silence the clock may be null.
class FakeCall : public ResourceCall {
 public:
  FakeCall(std::vector<Element> elements, Error end, ManualClock* clock, Duration step,
           Duration silence)
      : elements_(std::move(elements)), end_(end), clock_(clock), step_(step), silence_(silence) {}
  // Has three outcomes: an element with an ok error, nullopt when "wait" ran out while the server
  // was still silent, or an empty response with the end error. Once the script and the silence are
  // used up, each further call returns the end error again.
  std::optional<Result<ListResourceResp>> Receive(Duration wait) override {
    if (next_ >= elements_.size()) {
      // The server goes quiet for "silence_"; the test moves the clock.
      if (silence_ > Duration::zero()) {
        // Sleeps for the shorter of the caller's wait and the silence left, and keeps the rest for
        // the next call. With 50 s of silence and a wait of 1 s it sleeps 1 s, leaves 49 s and
        // returns nullopt, so the caller gets control back to write what it holds.
        const Duration slept = std::min(wait, silence_);
        clock_->SleepFor(slept);
        silence_ -= slept;
        if (silence_ > Duration::zero()) return std::nullopt;
      }
      return Result<ListResourceResp>{{}, end_};
    }
    // The element arrives "step_" after the last one.
    if (clock_ != nullptr) clock_->Advance(step_);
    const Element& e = elements_[next_++];
    ListResourceResp resp;
    resp.set_index(e.index);
    resp.set_total(e.total);
    // An absent payload leaves the response without a resource, which is not the same as a
    // resource with an empty payload. The test for "resource is nil" depends on that.
    if (e.payload) {
      resp.mutable_resource()->set_msg_pack(*e.payload);
      if (e.desc_uuid) resp.mutable_resource()->mutable_desc()->set_uuid(*e.desc_uuid);
    }
    return Result<ListResourceResp>{resp, Error::Ok()};
  }

 private:
  std::vector<Element> elements_;
  Error end_;
  ManualClock* clock_;
  Duration step_;
  Duration silence_;
  size_t next_ = 0;
};

// Records each request and hands out a new call that plays the script from its start, so several
// pulls in one test see the same listing unless the test changes it in between.
class FakeApi : public ResourceApi {
 public:
  Result<std::unique_ptr<ResourceCall>> GetResources(const ListResourceReq& request) override {
    requests.push_back(request);
    return {std::make_unique<FakeCall>(elements, end, clock, step, silence), Error::Ok()};
  }
  std::vector<Element> elements;
  Error end = Error("EOF");
  ManualClock* clock = nullptr;  // when set, advanced by "step" before each element
  Duration step{};
  // After the elements nothing arrives for this long on "clock", then "end".
  Duration silence{};
  std::vector<ListResourceReq> requests;
};

// Keeps the records of a group aside until the group is committed, as a
// transaction would, and notes each step in "journal".
class FakeStore : public RecordStore {
 public:
  // Writes through the store into its "group" until Commit.
  class Group : public RecordGroup {
   public:
    // Marks the store as being inside a group, which sends later writes to "group" instead of
    // "tasks". The expectation fails the test if a second group is begun while one is still open.
    explicit Group(FakeStore& store) : store_(store) {
      EXPECT_FALSE(store_.in_group);
      store_.in_group = true;
      store_.journal.push_back("begin");
    }
    ~Group() override {
      // Commit clears in_group, so a committed group leaves nothing to do here. A group destroyed
      // without a commit drops its records and journals a rollback, which is how a test sees that
      // a transaction was abandoned.
      if (!store_.in_group) return;
      store_.journal.push_back("rollback");
      store_.group.clear();
      store_.in_group = false;
    }
    Error UpSertOneCronTask(CronTask& t) override { return store_.UpSertOneCronTask(t); }
    Error UpSertOneWorkMap(WorkMap& m) override { return store_.UpSertOneWorkMap(m); }
    std::vector<Error> UpSertCronTasks(std::vector<CronTask>& tasks) override {
      return store_.UpSertCronTasks(tasks);
    }
    Error Commit() override {
      store_.journal.push_back("commit");
      // Records become visible in "tasks" at this point and in one step, in the order they were
      // written. StoredUuids reads "tasks", so it shows nothing of a group that is still open.
      store_.tasks.insert(store_.tasks.end(), store_.group.begin(), store_.group.end());
      store_.group.clear();
      store_.in_group = false;
      return Error::Ok();
    }

   private:
    FakeStore& store_;
  };

  Result<MapRowCounts> CountWorkMapRows(const UUID&) override {
    // Pulling a listing has no need for row counts, so a call to this gets an error instead of a
    // made-up answer.
    return {{}, Error("not expected")};
  }
  Result<std::unique_ptr<RecordGroup>> BeginGroup() override {
    return {std::make_unique<Group>(*this), Error::Ok()};
  }
  // The three failures are checked before anything is noted, so a record that fails leaves no
  // trace in the journal or in the stored records. They differ in kind: a plain error ends the
  // pull but keeps earlier records, kRolledBack loses the whole group, and kRecordRefused costs
  // the one record.
  Error UpSertOneCronTask(CronTask& t) override {
    if (fail || t.UUID.String() == fail_at) {
      return Error("Error 1146 (42S02): Table 'x.cron_task' doesn't exist");
    }
    if (t.UUID.String() == roll_back_at) {
      return Error(ErrorKind::kRolledBack,
                   "Error 1213 (40001): Deadlock found when trying to get lock; try restarting "
                   "transaction");
    }
    if (t.UUID.String() == refuse) {
      return Error(ErrorKind::kRecordRefused,
                   std::string(kRecordRefused) +
                       ": Error 1406 (22001): Data too long for column 'name' at row 1");
    }
    // Noting the write here, inside or outside a group, lets a test tell a transaction from a lone
    // write: {"begin", "6", "commit"} against just {"6"}.
    journal.push_back(t.UUID.String().substr(0, 1));
    (in_group ? group : tasks).push_back(t);
    return Error::Ok();
  }
  std::vector<Error> UpSertCronTasks(std::vector<CronTask>& tasks) override {
    // The base class does the writing and the results are cut afterwards, so the records are in
    // the store even though the caller gets no answer for them. With three records and a limit of
    // 2, the journal shows three writes and the caller sees two results.
    std::vector<Error> results = RecordStore::UpSertCronTasks(tasks);
    // A store that answers for fewer records than it was given, without a
    // failure to say why.
    if (answer_at_most < results.size()) results.resize(answer_at_most);
    return results;
  }
  Error UpSertOneWorkMap(WorkMap& m) override {
    maps.push_back(m);
    return Error::Ok();
  }
  bool fail = false;
  std::string fail_at;  // the UUID of a record whose write fails with the table
  std::string refuse;   // the UUID of a record refused for its content
  std::string roll_back_at;  // the UUID of a record whose write rolls the transaction back
  size_t answer_at_most = SIZE_MAX;  // results a batch returns
  bool in_group = false;
  std::vector<CronTask> group;  // written, not committed
  std::vector<std::string> journal;  // first character of each UUID, begin, commit
  std::vector<CronTask> tasks;
  std::vector<WorkMap> maps;
};

// Builds a payload by plain joining, with no escaping, which lets a test put broken text into it.
// "extra" goes in just before the closing brace and therefore has to begin with a comma. An empty
// uuid leaves the field out altogether.
std::string Task(const std::string& uuid, const std::string& robot = "robot-1",
                 const std::string& extra = "") {
  std::string json = "{\"robot_id\": \"" + robot + "\", \"desc\": \"{}\"";
  if (!uuid.empty()) json += ", \"uuid\": \"" + uuid + "\"";
  return json + extra + "}";
}

// Holds the fakes and the dependencies that point at them. Tests replace the store's contents with
// "store_ = FakeStore()", which assigns in place, so the pointer in deps_ stays valid.
class TaskPullTest : public ::testing::Test {
 protected:
  TaskPullTest() {
    // The logger is global to the process. The fixture takes its output for the length of one
    // test, and the destructor points it back at descriptor 2, so later tests do not write into
    // this capture.
    log::L().SetOutput(capture_);
    deps_->store = &store_;
    deps_->clock = &SystemClock::Get();
  }
  ~TaskPullTest() override { log::L().SetOutput(std::make_shared<log::FdOutput>(2)); }

  // Takes the event type as a plain int so that a test can send values the pull does not support.
  // In these tests 1 is a full update and 2 an incremental one.
  Error Pull(int event_type, const std::string& uuid) {
    auto event = std::make_shared<WatchEvent>();
    event->set_eventtype(static_cast<robot_api_server::EventType>(event_type));
    event->set_uuid(uuid);
    event->set_table("cloud_cron_task");
    // The client and the robot id are copied into deps_ on each call, so a test changes api_set_
    // or robot_id_ and the next Pull uses the new value.
    deps_->api = api_set_ ? &api_ : nullptr;
    deps_->robot_id = robot_id_;
    auto registry = MakePullCommandRegistry(deps_);
    auto cmd = NewPullCommand(registry, event);
    return cmd.value->GetResource();
  }

  std::vector<std::string> StoredUuids() {
    std::vector<std::string> out;
    for (const CronTask& t : store_.tasks) out.push_back(t.UUID.String());
    return out;
  }

  FakeApi api_;
  bool api_set_ = true;
  FakeStore store_;
  std::string robot_id_ = "robot-1";
  std::shared_ptr<PullDeps> deps_ = std::make_shared<PullDeps>();
  std::shared_ptr<log::LogCapture> capture_ = std::make_shared<log::LogCapture>();
};

// Covers how a listing starts, advances and ends. The next index has to be exactly one more than
// the last, the total may not change, and the listing is complete at index total - 1: with a total
// of 3, index 2 ends it and a fourth element in the script is not read.
TEST_F(TaskPullTest, Listings) {
  struct Case {
    const char* name;
    int event_type;
    std::string event_uuid;
    std::vector<Element> elements;
    std::string want_error;  // empty: success
    std::vector<std::string> want_stored;
    // Success alone does not imply the finish line. A first total of 0 or below ends the pull with
    // success but without the line, while reaching the last index writes it even if that record
    // was skipped.
    bool want_finish_line;
  };
  // In the error cases the records that came before the bad element are still stored. For example,
  // index 7 after index 0 fails with "where 1 was due" and leaves kA in the store.
  const Case cases[] = {
      {"total 0 ends with success", 1, "", {{0, 0, Task(kA)}}, "", {}, false},
      {"total -1 with a resource ends with success", 1, "", {{0, -1, Task(kA)}}, "", {}, false},
      {"stream ending early fails with EOF", 1, "", {{0, 3, Task(kA)}, {1, 3, Task(kB)}}, "EOF",
       {kA, kB}, false},
      {"stream without any element fails with EOF", 1, "", {}, "EOF", {}, false},
      {"index 2 of 3 completes", 1, "",
       {{0, 3, Task(kA)}, {1, 3, Task(kB)}, {2, 3, Task(kC)}, {3, 3, Task(kD)}}, "",
       {kA, kB, kC}, true},
      {"a first index other than 0", 1, "", {{2, 3, Task(kA)}}, "stream error, index 2 where 0 was due",
       {}, false},
      {"index 7 of 3", 1, "", {{0, 3, Task(kA)}, {7, 3, Task(kB)}},
       "stream error, index 7 where 1 was due", {kA}, false},
      {"index -1", 1, "", {{-1, 3, Task(kA)}}, "stream error, index -1 where 0 was due", {}, false},
      {"a repeated index never ends the listing", 1, "",
       {{0, 2, Task(kA)}, {0, 2, Task(kA)}, {0, 2, Task(kA)}},
       "stream error, index 0 where 1 was due", {kA}, false},
      {"a changed total", 1, "", {{0, 3, Task(kA)}, {1, 2, Task(kB)}},
       "stream error, total changed from 3 to 2 at index 1", {kA}, false},
      {"a later total of 0 is a change too", 1, "", {{0, 2, Task(kA)}, {1, 0, Task(kB)}},
       "stream error, total changed from 2 to 0 at index 1", {kA}, false},
      {"another robot's record is skipped silently", 1, "",
       {{0, 2, Task(kA, "ROBOT-1")}, {1, 2, Task(kB, "robot-2")}}, "", {}, true},
      {"nil uuid skipped, pull goes on", 1, "", {{0, 2, Task("")}, {1, 2, Task(kB)}}, "", {kB},
       true},
      {"incremental A against desc B", 2, kA, {{0, 1, Task(kA), kB}},
       "stream error, event's uuid is not desc's uuid", {}, false},
      {"upper case differs", 2, kA, {{0, 1, Task(kA), "6BA7B810-9DAD-11D1-80B4-00C04FD430C8"}},
       "stream error, event's uuid is not desc's uuid", {}, false},
      {"incremental without desc", 2, kA, {{0, 1, Task(kA)}},
       "stream error, event's uuid is not desc's uuid", {}, false},
      {"incremental A with desc A", 2, kA, {{0, 1, Task(kA), kA}}, "", {kA}, true},
      {"full update accepts any desc or none", 1, "", {{0, 2, Task(kA), kB}, {1, 2, Task(kB)}},
       "", {kA, kB}, true},
      {"full update carrying a uuid checks each desc", 1, kA,
       {{0, 2, Task(kA), kA}, {1, 2, Task(kB), kB}},
       "stream error, event's uuid is not desc's uuid", {kA}, false},
      {"element without resource", 1, "", {{0, 1, std::nullopt}},
       "stream error, resource is nil", {}, false},
      {"a last payload that does not decode still ends the listing", 1, "",
       {{0, 2, Task(kA)}, {1, 2, "{\"uuid\": 5}"}}, "", {kA}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    api_.elements = c.elements;
    store_.tasks.clear();
    // The capture keeps the text of all cases so far. Remembering its length lets each case look
    // at its own lines, so a finish line from an earlier case cannot satisfy this one.
    const size_t log_before = capture_->text().size();
    Error err = Pull(c.event_type, c.event_uuid);
    if (c.want_error.empty()) {
      EXPECT_TRUE(err.ok()) << err.text();
    } else {
      EXPECT_THAT(err.text(), HasSubstr(c.want_error));
    }
    EXPECT_EQ(StoredUuids(), c.want_stored);
    const std::string log = capture_->text().substr(log_before);
    EXPECT_EQ(log.find("[INFO] finish pull all task") != std::string::npos, c.want_finish_line)
        << log;
  }
}

TEST_F(TaskPullTest, RequestFollowsTheEvent) {
  // A total of 0 ends the listing before the desc is compared with the event's uuid. The
  // incremental pull below can therefore succeed although the element has no desc, and the test
  // can look at the requests alone.
  api_.elements = {{0, 0, Task(kA)}};
  ASSERT_TRUE(Pull(2, "Upper-As-Received").ok());
  ASSERT_TRUE(Pull(1, kA).ok());
  ASSERT_EQ(api_.requests.size(), 2u);
  EXPECT_EQ(api_.requests[0].resource_desc().type(), robot_api_server::ResourceTypeCronTask);
  EXPECT_EQ(api_.requests[0].resource_desc().uuid(), "Upper-As-Received");
  EXPECT_EQ(api_.requests[0].resource_desc().resourceversion(), 0);
  EXPECT_EQ(api_.requests[1].resource_desc().uuid(), "") << "a full update asks for everything";
}

TEST_F(TaskPullTest, UnsupportedEventTypesOpenNoCall) {
  // The values next to the two supported ones, 0 below and 3 above. The error has to carry the
  // event's text, and the request list has to stay empty, which shows that the type is checked
  // before the call is opened.
  for (int type : {0, 3}) {
    SCOPED_TRACE(type);
    Error err = Pull(type, kA);
    EXPECT_THAT(err.text(), ::testing::StartsWith("not support eventType. event "));
    EXPECT_THAT(err.text(), HasSubstr("uuid: \"" + kA + "\""));
  }
  EXPECT_TRUE(api_.requests.empty());
}

TEST_F(TaskPullTest, LinesAndStoredRecord) {
  // Gives each record a different fate: no uuid, so skipped with a line of its own; stored, with
  // 77 sent under "_"; and another robot's, skipped without a line. An "index is" line therefore
  // appears for index 1 alone.
  api_.elements = {{0, 3, Task("", "robot-1")},
                   {1, 3, Task(kA, "robot-1", ", \"_\": 77, \"name\": \"n\"")},
                   {2, 3, Task(kB, "other")}};
  ASSERT_TRUE(Pull(1, "").ok());
  ASSERT_EQ(store_.tasks.size(), 1u);
  EXPECT_EQ(store_.tasks[0].ID, 0) << "the cloud's numbering is never stored";
  EXPECT_EQ(store_.tasks[0].Name, "n");
  const std::string log = capture_->text();
  EXPECT_THAT(log, HasSubstr("[INFO] stream error, cronTask uuid must not nil"));
  EXPECT_THAT(log, HasSubstr("[INFO] index is:1,total is:3 "));
  EXPECT_THAT(log, Not(HasSubstr("index is:0,")));
  EXPECT_THAT(log, Not(HasSubstr("index is:2,")));
  EXPECT_THAT(log, HasSubstr("[INFO] finish pull all task"));
}

TEST_F(TaskPullTest, WithoutIdentityOnlyRecordsWithoutRobotIdAreStored) {
  robot_id_ = "";
  // The record that names a robot is passed over without an error: the pull succeeds and reaches
  // the last index.
  api_.elements = {{0, 2, Task(kA, "")}, {1, 2, Task(kB, "robot-1")}};
  ASSERT_TRUE(Pull(1, "").ok());
  ASSERT_EQ(StoredUuids(), std::vector<std::string>{kA});
}

TEST_F(TaskPullTest, RecordTheDatabaseRefusesIsSkippedAndThePullGoesOn) {
  store_.refuse = kA;
  // The refused record stands between two good ones, so the stored list shows both that the
  // earlier write is kept and that the later one still takes place.
  api_.elements = {{0, 3, Task(kB)}, {1, 3, Task(kA)}, {2, 3, Task(kC)}};
  Error err = Pull(1, "");
  EXPECT_TRUE(err.ok()) << err.text();
  EXPECT_EQ(StoredUuids(), (std::vector<std::string>{kB, kC}));
  const std::string log = capture_->text();
  EXPECT_THAT(log, HasSubstr("[ERROR] skip record " + kA + ": " + kRecordRefused +
                             ": Error 1406 (22001): Data too long"));
  EXPECT_THAT(log, HasSubstr("[INFO] finish pull all task"));
}

// One record the cloud cannot express must not stop the others: the ones
// before and after it land, and the skip is logged and counted without the
// payload's text.
TEST_F(TaskPullTest, RecordsThatDoNotDecodeCostOnlyThemselves) {
  struct Case {
    const char* name;
    std::string payload;
    std::string desc_uuid;  // empty: none
    std::string want_uuid;  // as the log line names it
  };
  // Placed in the broken payloads to prove that the decoder's message does not carry payload text
  // into the log.
  const std::string secret = "SECRET-PAYLOAD";
  // The numbers sit just outside their types: 18446744073709551616 is 2^64, far over int64's
  // largest value, and 2147483648 is one more than int32's largest. The uuid in the log line comes
  // from the payload or the desc when either gives one, as in the last case, where a desc in
  // braces is named without them; otherwise it is "unknown".
  const Case cases[] = {
      {"a text that is not UTF-8", Task(kD, "robot-1", ", \"name\": \"" + secret + "\xff\xfe\""),
       "", "unknown"},
      {"a number out of int64's range", Task(kD, "robot-1", ", \"name\": \"" + secret +
                                                               "\", \"cron\": 18446744073709551616"),
       "", kD},
      {"an int32 out of range", Task(kD, "robot-1", ", \"user_id\": 2147483648"), "", kD},
      {"a wrong JSON type", Task(kD, "robot-1", ", \"name\": [\"" + secret + "\"]"), kD, kD},
      {"not JSON at all", secret + " {", "", "unknown"},
      {"not an object", "[\"" + secret + "\"]", "{" + kD + "}", kD},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new registry of counters for each case makes the expected count exactly 1. The newline at
    // the end of the expected text keeps a value such as 10 from matching.
    metrics::Metrics metrics("test");
    deps_->metrics = &metrics;
    std::optional<std::string> desc;
    if (!c.desc_uuid.empty()) desc = c.desc_uuid;
    api_.elements = {{0, 3, Task(kA)}, {1, 3, c.payload, desc}, {2, 3, Task(kB)}};
    store_ = FakeStore();
    const size_t log_before = capture_->text().size();
    Error err = Pull(1, "");
    EXPECT_TRUE(err.ok()) << err.text();
    EXPECT_EQ(StoredUuids(), (std::vector<std::string>{kA, kB}));
    const std::string log = capture_->text().substr(log_before);
    EXPECT_THAT(log, HasSubstr("[ERROR] skip record at index 1 of ROBOT.cron_task, uuid " +
                               c.want_uuid + ": its payload does not decode: "));
    EXPECT_THAT(log, Not(HasSubstr(secret)));
    EXPECT_THAT(log, Not(HasSubstr("\xff")));
    EXPECT_THAT(log, HasSubstr("[INFO] finish pull all task"));
    EXPECT_THAT(metrics.Render(),
                HasSubstr("robot_syncd_records_skipped_total{type=\"cron_task\",reason=\"undecodable\"} 1\n"));
    // deps_ outlives this case's metrics object, so the pointer has to be taken back before the
    // object goes out of scope.
    deps_->metrics = nullptr;
  }
}

// A record too large to be kept costs only itself when the call could
// read it; one too large for the call to read ends the listing there, as
// that type's failure alone (no pushback: no server asked for a wait).
TEST_F(TaskPullTest, ARecordTooLargeCostsOnlyItself) {
  struct Case {
    const char* name;
    std::vector<Element> elements;
    Error end;
    std::vector<std::string> want_stored;
    std::string want_line;
    bool want_ok;
  };
  // As long as the limit by itself, so the JSON around it pushes the payload over. The expected
  // size in the log line is computed from the same Task call.
  const std::string padding(kLargestRecord, 'x');
  const Error unreadable(ErrorKind::kTooLarge,
                         "rpc error: code = ResourceExhausted desc = Received message larger "
                         "than max (41943153 vs. 33554432)");
  // In the first case the oversized element was received, so its uuid is known and the listing
  // goes on to kB. In the second the call itself fails after index 0, so the skip is logged for
  // index 1, the one that was due, with an unknown uuid; kA is committed and the pull fails.
  const Case cases[] = {
      {"a payload over the largest a record may have",
       {{0, 3, Task(kA)}, {1, 3, Task(kD, "robot-1", ", \"name\": \"" + padding + "\""), kD},
        {2, 3, Task(kB)}},
       Error("EOF"),
       {kA, kB},
       "[ERROR] skip record at index 1 of ROBOT.cron_task, uuid " + kD + ": its payload of " +
           std::to_string(Task(kD, "robot-1", ", \"name\": \"" + padding + "\"").size()) +
           " bytes is over the 4194304 bytes a record may have",
       true},
      {"an element the call cannot read",
       {{0, 3, Task(kA)}},
       unreadable,
       {kA},
       "[ERROR] skip record at index 1 of ROBOT.cron_task, uuid unknown: it is too large to be "
       "read, and the listing cannot go on past it: rpc error: code = ResourceExhausted",
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    metrics::Metrics metrics("test");
    deps_->metrics = &metrics;
    api_.elements = c.elements;
    api_.end = c.end;
    store_ = FakeStore();
    const size_t log_before = capture_->text().size();
    Error err = Pull(1, "");
    EXPECT_EQ(err.ok(), c.want_ok) << err.text();
    if (!c.want_ok) {
      EXPECT_TRUE(err.Is(ErrorKind::kTooLarge)) << err.text();
      EXPECT_FALSE(err.pushback().has_value());
    }
    EXPECT_EQ(StoredUuids(), c.want_stored);
    const std::string log = capture_->text().substr(log_before);
    EXPECT_THAT(log, HasSubstr(c.want_line));
    // Part of the padding in the log would mean that the payload's text had been written there.
    EXPECT_THAT(log, Not(HasSubstr("xxxx")));
    EXPECT_THAT(metrics.Render(),
                HasSubstr("robot_syncd_records_skipped_total{type=\"cron_task\",reason=\"too_large\"} 1\n"));
    deps_->metrics = nullptr;
  }
  api_.end = Error("EOF");
}

TEST_F(TaskPullTest, FailuresOfTheCallAndTheStore) {
  api_.elements = {{0, 2, Task(kA)}};
  api_.end = Error(ErrorKind::kConnection,
                   "rpc error: code = Unavailable desc = connection error: refused");
  EXPECT_THAT(Pull(1, "").text(), HasSubstr("connection error"));

  // The stream still ends with the connection error from above, so two things now go wrong in one
  // pull. The failure to write the record already received has to show in the result.
  store_.fail = true;
  EXPECT_THAT(Pull(1, "").text(), HasSubstr("doesn't exist"));

  api_set_ = false;
  EXPECT_THAT(Pull(1, "").text(), HasSubstr("cloud API client is not available"));
}

// Records are written in transactions of their listing: a reader sees a
// group's rows together, and a failure keeps what was written before it.
TEST_F(TaskPullTest, RecordsAreWrittenInGroups) {
  struct Case {
    const char* name;
    std::vector<Element> elements;
    std::string fail_at;
    std::string refuse;
    size_t answer_at_most = SIZE_MAX;
    std::vector<std::string> want_journal;
    std::vector<std::string> want_stored;
    std::string want_error;
    std::string roll_back_at = "";
  };
  // The journal shows the path of each listing. A group is begun when there is a record to write,
  // not when the listing opens, so records of other robots leave it empty. After the failed write
  // of kB no "8" appears: kC is not written, and the group is committed with kA. A rollback
  // instead takes kA with it.
  const Case cases[] = {
      {"a listing of three is one group", {{0, 3, Task(kA)}, {1, 3, Task(kB)}, {2, 3, Task(kC)}},
       "", "", SIZE_MAX, {"begin", "6", "7", "8", "commit"}, {kA, kB, kC}, ""},
      {"a single record stands alone", {{0, 1, Task(kA)}}, "", "", SIZE_MAX, {"6"}, {kA}, ""},
      {"a refused record costs only itself", {{0, 3, Task(kA)}, {1, 3, Task(kB)}, {2, 3, Task(kC)}},
       "", kB, SIZE_MAX, {"begin", "6", "8", "commit"}, {kA, kC}, ""},
      {"a failed write commits the records before it",
       {{0, 3, Task(kA)}, {1, 3, Task(kB)}, {2, 3, Task(kC)}}, kB, "", SIZE_MAX,
       {"begin", "6", "commit"}, {kA}, "doesn't exist"},
      {"a broken stream commits what arrived", {{0, 3, Task(kA)}, {1, 3, Task(kB)}}, "", "",
       SIZE_MAX, {"begin", "6", "7", "commit"}, {kA, kB}, "EOF"},
      {"a bad element commits what came before it", {{0, 3, Task(kA)}, {1, 3, Task(kB)}, {7, 3, Task(kC)}},
       "", "", SIZE_MAX, {"begin", "6", "7", "commit"}, {kA, kB}, "index 7 where 2 was due"},
      {"records of other robots open no transaction",
       {{0, 2, Task(kA, "robot-2")}, {1, 2, Task(kB, "robot-2")}}, "", "", SIZE_MAX, {}, {}, ""},
      {"records the store left unanswered fail the pull",
       {{0, 3, Task(kA)}, {1, 3, Task(kB)}, {2, 3, Task(kC)}}, "", "", 2,
       {"begin", "6", "7", "8", "commit"}, {kA, kB, kC}, "1 of 3 records were not written"},
      {"a group the database rolled back fails whole",
       {{0, 3, Task(kA)}, {1, 3, Task(kB)}, {2, 3, Task(kC)}}, "", "", SIZE_MAX,
       {"begin", "6", "rollback"}, {}, "Deadlock found", kB},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    api_.elements = c.elements;
    // Clears the records, the journal and the failure settings of the last case, so it has to come
    // before the settings of this one.
    store_ = FakeStore();
    store_.fail_at = c.fail_at;
    store_.refuse = c.refuse;
    store_.answer_at_most = c.answer_at_most;
    store_.roll_back_at = c.roll_back_at;
    Error err = Pull(1, "");
    if (c.want_error.empty()) {
      EXPECT_TRUE(err.ok()) << err.text();
    } else {
      EXPECT_THAT(err.text(), HasSubstr(c.want_error));
    }
    EXPECT_EQ(store_.journal, c.want_journal);
    EXPECT_EQ(StoredUuids(), c.want_stored);
  }
}

// A listing that goes quiet commits what it received a second after its
// first record arrived, on monotonic time, while the call is still open.
TEST_F(TaskPullTest, AQuietListingCommitsItsGroupAfterASecond) {
  // The wall clock is moved a day back and a day forward. A deadline kept in wall time would then
  // come far too late or at once, and one of the two rounds would fail.
  for (const auto step : {std::chrono::hours(-24), std::chrono::hours(24)}) {
    SCOPED_TRACE(step.count());
    ManualClock clock;
    deps_->clock = &clock;
    api_.clock = &clock;
    api_.silence = std::chrono::seconds(50);
    // Three of five announced elements, so the listing is still open when the script runs out.
    // With no step set they arrive at the same instant, and the group's second counts from there.
    api_.elements = {{0, 5, Task(kA)}, {1, 5, Task(kB)}, {2, 5, Task(kC)}};
    store_ = FakeStore();
    auto pulled = std::async(std::launch::async, [&] { return Pull(1, ""); });
    // The store is read while the pull sleeps on the clock.
    ASSERT_TRUE(clock.WaitForSleepers(1, std::chrono::seconds(10)));
    EXPECT_TRUE(StoredUuids().empty());
    clock.StepWall(step);
    // At 999 ms the group must still be open; the single millisecond that follows completes the
    // second. The two checks together pin the limit from both sides.
    clock.Advance(std::chrono::milliseconds(999));
    ASSERT_TRUE(clock.WaitForSleepers(1, std::chrono::seconds(10)));
    EXPECT_TRUE(StoredUuids().empty()) << "committed before the second passed";
    clock.Advance(std::chrono::milliseconds(1));
    // A pull that sleeps again has finished its commit, so the store can be read at this point.
    ASSERT_TRUE(clock.WaitForSleepers(1, std::chrono::seconds(10)));
    EXPECT_EQ(StoredUuids(), (std::vector<std::string>{kA, kB, kC}))
        << "not committed a second after the first record";
    // Goes past the 49 s of silence that are left after the first second. The stream then ends two
    // elements short of its total, which is why the pull returns EOF, and the journal shows that
    // no second group was begun.
    clock.Advance(std::chrono::seconds(60));
    EXPECT_EQ(pulled.get().text(), "EOF");
    EXPECT_EQ(store_.journal, (std::vector<std::string>{"begin", "6", "7", "8", "commit"}));
    // The fixture outlives the clock of this round, so both pointers to it are taken back before
    // it is destroyed.
    deps_->clock = &SystemClock::Get();
    api_.clock = nullptr;
    api_.silence = {};
  }
}

TEST_F(TaskPullTest, GroupsAreBoundedByCountAndByWaiting) {
  // Returns the number of records in each group, in order: "begin" opens a new count and each
  // later step other than "commit" adds one. Writes before the first "begin" are not counted.
  auto groups = [&] {
    std::vector<size_t> sizes;
    for (const std::string& step : store_.journal) {
      if (step == "begin") {
        sizes.push_back(0);
      } else if (step != "commit" && !sizes.empty()) {
        ++sizes.back();
      }
    }
    return sizes;
  };
  // Two full groups and a remainder of 3. The remainder is more than one because a record left
  // alone is written without a transaction and would not appear as a group.
  constexpr int kTotal = 2 * static_cast<int>(kGroupRecords) + 3;
  api_.elements.clear();
  for (int i = 0; i < kTotal; ++i) api_.elements.push_back({i, kTotal, Task(UUID::NewV4().String())});
  ASSERT_TRUE(Pull(1, "").ok());
  EXPECT_EQ(groups(), (std::vector<size_t>{kGroupRecords, kGroupRecords, 3}));
  EXPECT_EQ(store_.tasks.size(), static_cast<size_t>(kTotal));

  // Elements 600 ms apart: a group is written once its first record has
  // waited a second.
  ManualClock clock;
  deps_->clock = &clock;
  api_.clock = &clock;
  // The elements arrive at 600, 1200, 1800, 2400 and 3000 ms. The third finds the first record
  // 1200 ms old, past the second, so three are written together; the last two form a group when
  // the listing ends.
  api_.step = std::chrono::milliseconds(600);
  api_.elements = {{0, 5, Task(kA)}, {1, 5, Task(kB)}, {2, 5, Task(kC)}, {3, 5, Task(kD)},
                   {4, 5, Task(UUID::NewV4().String())}};
  store_ = FakeStore();
  ASSERT_TRUE(Pull(1, "").ok());
  EXPECT_EQ(groups(), (std::vector<size_t>{3, 2}));
}

// A full group is written while the next one is read. A failure of that
// write still ends the pull there: what was committed before it is kept,
// with its own steps run in order, and no later group is begun.
TEST_F(TaskPullTest, AGroupWrittenBehindThatFailsEndsThePullThere) {
  constexpr int kGroup = static_cast<int>(kGroupRecords);
  // The record left over after two full groups is written alone, without "begin" or "commit".
  // Success therefore shows two transactions, although all kTotal records are stored.
  constexpr int kTotal = 2 * kGroup + 1;
  std::vector<std::string> uuids;
  api_.elements.clear();
  for (int i = 0; i < kTotal; ++i) {
    uuids.push_back(UUID::NewV4().String());
    api_.elements.push_back({i, kTotal, Task(uuids.back())});
  }
  struct Case {
    const char* name;
    int fail_at;
    int roll_back_at;
    std::vector<std::string> want_transactions;
    int want_stored;
    std::string want_error;
  };
  // A failed write at position 2 keeps positions 0 and 1 of its group, so 2 records are stored. A
  // rollback at kGroup + 5 loses the whole second group, also the five records written before it,
  // and leaves the kGroup records of the first.
  const Case cases[] = {
      {"every group written", -1, -1, {"begin", "commit", "begin", "commit"}, kTotal, ""},
      {"a failed write in the first group", 2, -1, {"begin", "commit"}, 2, "doesn't exist"},
      {"the first group rolled back", -1, 5, {"begin", "rollback"}, 0, "Deadlock found"},
      {"the second group rolled back", -1, kGroup + 5,
       {"begin", "commit", "begin", "rollback"}, kGroup, "Deadlock found"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    store_ = FakeStore();
    if (c.fail_at >= 0) store_.fail_at = uuids[c.fail_at];
    if (c.roll_back_at >= 0) store_.roll_back_at = uuids[c.roll_back_at];
    const size_t log_before = capture_->text().size();
    const Error err = Pull(1, "");
    if (c.want_error.empty()) {
      EXPECT_TRUE(err.ok()) << err.text();
    } else {
      EXPECT_THAT(err.text(), HasSubstr(c.want_error));
    }
    std::vector<std::string> transactions;
    for (const std::string& step : store_.journal) {
      // Record writes are noted as one character, so the length separates them from "begin",
      // "commit" and "rollback".
      if (step.size() > 1) transactions.push_back(step);
    }
    EXPECT_EQ(transactions, c.want_transactions);
    EXPECT_EQ(StoredUuids(),
              std::vector<std::string>(uuids.begin(), uuids.begin() + c.want_stored));
    // Each stored record's line, in the listing's order, and no other.
    const std::string log = capture_->text().substr(log_before);
    std::string want_lines;
    for (int i = 0; i < c.want_stored; ++i) {
      want_lines += "index is:" + std::to_string(i) + ",total is:" + std::to_string(kTotal) + "\n";
    }
    std::string lines;
    // Collects each "index is:N,total is:M" up to the space after the total; 9 is the length of
    // "total is:". Comparing the whole text checks number and order at once, and in the rollback
    // cases it shows that records which were written but not committed get no line.
    for (size_t at = 0; (at = log.find("index is:", at)) != std::string::npos;) {
      const size_t end = log.find(' ', log.find("total is:", at) + 9);
      lines += log.substr(at, end - at) + "\n";
      at = end;
    }
    EXPECT_EQ(lines, want_lines);
  }
}

}  // namespace
}  // namespace robotsync
