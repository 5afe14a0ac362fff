#ifndef ROBOT_SYNC_PULL_LISTING_READER_H_
#define ROBOT_SYNC_PULL_LISTING_READER_H_

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/clock.h"
#include "common/error.h"
#include "log/log.h"
#include "pull/api_client.h"
#include "pull/pull_command.h"
#include "store/records.h"

namespace robotsync {

// Opens the GetResources call of "type" for "event": the whole type for a
// full update (even when the event names a UUID), the event's UUID for an
// incremental one.
Result<std::unique_ptr<ResourceCall>> OpenListing(ResourceApi* api,
                                                  robot_api_server::ResourceType type,
                                                  const WatchEvent* event);

// The order a listing keeps: indexes from 0 up by one under the first
// element's total, each element with a resource, whose desc names the
// event's UUID when the event names one. A server that repeats or skips an
// index, or changes the total, is not trusted to end the listing.
class ListingOrder {
 public:
  enum class Step {
    kEmpty,  // the first element's total is 0 or less: nothing to list
    kMore,   // a good element, more to come
    kLast,   // a good element that completes the listing
  };
  explicit ListingOrder(std::string event_uuid) : event_uuid_(std::move(event_uuid)) {}
  Result<Step> Check(const ListResourceResp& resp);
  // The index the next element must have.
  int32_t next() const { return next_; }

 private:
  const std::string event_uuid_;
  int32_t next_ = 0;
  int32_t total_ = 0;
};

// The largest payload a listed record may have: the receive limit that
// gRPC has by default, so every record kept before is kept. A larger one is
// skipped alone. A listed element larger than the channel takes
// (kLargestMessage) cannot even be read: the call ends at it, and so does
// the listing.
inline constexpr size_t kLargestRecord = size_t{4} << 20;

// Waits at most "wait" for the listing's next element (see
// ResourceCall::Receive); the watchdog counts it a normal wait.
std::optional<Result<ListResourceResp>> ReceiveWithin(ResourceCall& call, Duration wait);

// The UUID an element that does not decode names, for its log line: its
// desc's, else its payload's, when either reads as a UUID; "unknown"
// otherwise. Never the payload's text.
std::string UndecodableUuid(const ListResourceResp& resp);

// Logs, at error level, an element whose payload does not decode: the
// type, the index and the UUID when one can be read, and what the decoder
// found; never the payload.
void LogUndecodable(const std::string& type_key, const ListResourceResp& resp, const Error& err);
// Logs, at error level, an element whose payload is over kLargestRecord:
// the type, the index, the UUID of its desc when it reads as one, and the
// size.
void LogTooLarge(const std::string& type_key, const ListResourceResp& resp);
// Logs, at error level, the element at "index" that the call refused as too
// large to read ("err", of kind kTooLarge): nothing of it is known but its
// place.
void LogUnreadable(const std::string& type_key, int32_t index, const Error& err);

// Reads one listing as every reader of it keeps it: the order
// (ListingOrder), each payload decoded into its record, and the keep rule
// (this robot's records that have a UUID, with the cloud's numbering
// dropped). A payload that does not decode, or is over kLargestRecord,
// costs only its element: it is logged (LogUndecodable, LogTooLarge) and
// reported, and the listing goes on. An element too large for the call to
// read is logged (LogUnreadable) and ends the listing with its error, of
// kind kTooLarge. What the
// caller does with a kept record (the pull writes it, -verify compares it)
// is its own.
//
// REQUIRES: "call" outlives the reader; one thread.
template <typename Record>
class ListingReader {
 public:
  using Decoder = Result<Record> (*)(std::string_view);

  struct Names {
    const char* type_key;  // "ROBOT.cron_task", for the log
    // Logged at info level for this robot's record without a UUID; null:
    // nothing is logged.
    const char* nil_line;
  };

  // One element, read.
  struct Item {
    enum class Kind {
      kNothingYet,   // nothing arrived within the wait; the listing goes on
      kEmpty,        // the listing has nothing (a first total of 0 or less)
      kKept,         // "record" is this robot's
      kSkipped,      // another robot's record, or one without a UUID
      kUndecodable,  // its payload does not decode; already logged
      kTooLarge,     // its payload is over kLargestRecord; already logged
    };
    Kind kind = Kind::kNothingYet;
    Record record;  // kKept only
    int32_t index = 0;
    int32_t total = 0;
    size_t payload_bytes = 0;
    // The element completes the listing (kKept, kSkipped, kUndecodable,
    // kTooLarge).
    bool last = false;
  };

  ListingReader(ResourceCall& call, Names names, Decoder decode, std::string event_uuid,
                std::string robot_id)
      : call_(call),
        names_(names),
        decode_(decode),
        order_(std::move(event_uuid)),
        robot_id_(std::move(robot_id)) {}

  // The next element, waiting at most "wait" for it. An error ends the
  // listing: the call's (the end of the stream before the listing is
  // complete is "EOF"), or a server that broke the order.
  Result<Item> Next(Duration wait) {
    std::optional<Result<ListResourceResp>> element = ReceiveWithin(call_, wait);
    if (!element) return {Item{}, Error::Ok()};
    if (!element->ok()) {
      if (element->error.Is(ErrorKind::kTooLarge)) {
        LogUnreadable(names_.type_key, order_.next(), element->error);
      }
      return {Item{}, std::move(element->error)};
    }
    const ListResourceResp& resp = element->value;
    const Result<ListingOrder::Step> step = order_.Check(resp);
    if (!step.ok()) return {Item{}, step.error};
    Item item;
    if (step.value == ListingOrder::Step::kEmpty) {
      item.kind = Item::Kind::kEmpty;
      return {std::move(item), Error::Ok()};
    }
    item.index = resp.index();
    item.total = resp.total();
    item.payload_bytes = resp.resource().msg_pack().size();
    item.last = step.value == ListingOrder::Step::kLast;
    if (item.payload_bytes > kLargestRecord) {
      LogTooLarge(names_.type_key, resp);
      item.kind = Item::Kind::kTooLarge;
      return {std::move(item), Error::Ok()};
    }
    Result<Record> record = decode_(resp.resource().msg_pack());
    if (!record.ok()) {
      LogUndecodable(names_.type_key, resp, record.error);
      item.kind = Item::Kind::kUndecodable;
      return {std::move(item), Error::Ok()};
    }
    if (!Keep(record.value)) {
      item.kind = Item::Kind::kSkipped;
      return {std::move(item), Error::Ok()};
    }
    item.kind = Item::Kind::kKept;
    item.record = std::move(record.value);
    return {std::move(item), Error::Ok()};
  }

 private:
  // This robot's record with a UUID; the cloud's numbering is never stored.
  bool Keep(Record& record) const {
    if (record.RobotID != robot_id_) return false;
    if (record.UUID.IsNil()) {
      if (names_.nil_line != nullptr) log::Infof("%s", names_.nil_line);
      return false;
    }
    record.ID = 0;
    return true;
  }

  ResourceCall& call_;
  const Names names_;
  const Decoder decode_;
  ListingOrder order_;
  const std::string robot_id_;
};

}  // namespace robotsync

#endif  // ROBOT_SYNC_PULL_LISTING_READER_H_
