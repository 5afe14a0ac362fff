/*
 * Opens the record stream that a watch event calls for, checks each element's place in it and
 * decides when received elements are due to be written. The pull's loop asks TimeLeft how long to
 * wait, receives with ReceiveWithin, passes the element to Check and only then counts it with
 * Added; Full tells it to write, after which the group is cleared. Both classes keep state between
 * calls, so a ListingOrder serves one listing.
 */
#include "pull/listing_pull.h"

#include "common/liveness.h"

namespace robotsync {
namespace {

// How long the stream waits for an element while no record waits to be
// written. Bounded only so that every wait is: the call's stall limit ends
// a silent listing long before.
constexpr Duration kIdleWait = std::chrono::minutes(10);

}  // namespace

Result<std::unique_ptr<ResourceCall>> OpenListing(ResourceApi* api,
                                                  robot_api_server::ResourceType type,
                                                  const WatchEvent* event) {
  ListResourceReq request;
  request.mutable_resource_desc()->set_type(type);
  request.mutable_resource_desc()->set_resourceversion(0);
  if (event == nullptr) return {nullptr, Error("event is nil")};
  switch (event->eventtype()) {
    case robot_api_server::EventFullUpdate:
      break;
    case robot_api_server::EventIncrementalUpdate:
      request.mutable_resource_desc()->set_uuid(event->uuid());
      break;
    default:
      return {nullptr, Error(log::Sprintf("not support eventType. event %v", *event))};
  }
  // Checked after the event, so an unsupported event type is reported as such even without a
  // client.
  if (api == nullptr) return {nullptr, Error(kApiClientUnavailable)};
  return api->GetResources(request);
}

Result<ListingOrder::Step> ListingOrder::Check(const ListResourceResp& resp) {
  if (next_ == 0) {
    if (resp.total() <= 0) return {Step::kEmpty, Error::Ok()};
    total_ = resp.total();
  } else if (resp.total() != total_) {
    return {Step::kMore, Error(log::Sprintf("stream error, total changed from %d to %d at index %d",
                                            total_, resp.total(), resp.index()))};
  }
  if (resp.index() != next_) {
    return {Step::kMore,
            Error(log::Sprintf("stream error, index %d where %d was due", resp.index(), next_))};
  }
  if (!resp.has_resource()) return {Step::kMore, Error("stream error, resource is nil")};
  // An absent desc reads as an empty UUID.
  if (!event_uuid_.empty() && resp.resource().desc().uuid() != event_uuid_) {
    return {Step::kMore, Error("stream error, event's uuid is not desc's uuid")};
  }
  // Counts the accepted element; a failed check above leaves next_ as it was. With a total of 3,
  // index 1 makes next_ 2 and gives kMore, index 2 makes it 3 and gives kLast.
  return {++next_ >= total_ ? Step::kLast : Step::kMore, Error::Ok()};
}

void GroupBounds::Added(size_t payload_bytes) {
  if (elements_++ == 0) first_at_ = clock_.Steady();
  bytes_ += payload_bytes;
}

bool GroupBounds::Full() const {
  return elements_ >= kGroupRecords || bytes_ >= kGroupBytes || TimeLeft() == Duration::zero();
}

Duration GroupBounds::TimeLeft() const {
  if (elements_ == 0) return kIdleWait;
  const auto waited = clock_.Steady() - first_at_;
  // Rounded up, so a remainder finer than Duration does not become zero and make Full report the
  // group too early.
  return waited >= kGroupWait ? Duration::zero() : std::chrono::ceil<Duration>(kGroupWait - waited);
}

std::optional<Result<ListResourceResp>> ReceiveWithin(ResourceCall& call, Duration wait) {
  // Bounded by the call's stall limit.
  auto waiting = NormalWaitHere();
  return call.Receive(wait);
}

}  // namespace robotsync
