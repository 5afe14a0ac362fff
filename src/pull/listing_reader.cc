/*
 * Builds the request that opens a listing of one resource type, checks each arriving element
 * against the state of that listing, and words the log lines for elements that are skipped.
 * ListingReader::Next runs the pieces in order: ReceiveWithin, ListingOrder::Check, the payload
 * size, then the decoder. Of these functions only Check keeps state between elements, so each
 * listing needs its own ListingOrder, given its elements in arrival order.
 */
#include "pull/listing_reader.h"

#include "common/liveness.h"

namespace robotsync {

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
  if (api == nullptr) return {nullptr, Error(kApiClientUnavailable)};
  return api->GetResources(request);
}

Result<ListingOrder::Step> ListingOrder::Check(const ListResourceResp& resp) {
  // next_ stays 0 until an element passes every check, so the total is taken from the first one.
  if (next_ == 0) {
    // Returns before the index and resource checks, so an empty listing's element needs neither.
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
  // next_ advances only after every check, so a rejected element leaves next() at the index that
  // was due. With a total of 3, indexes 0 and 1 give kMore, and index 2 raises next_ to 3 and
  // gives kLast.
  return {++next_ >= total_ ? Step::kLast : Step::kMore, Error::Ok()};
}

std::optional<Result<ListResourceResp>> ReceiveWithin(ResourceCall& call, Duration wait) {
  // Bounded by the call's stall limit.
  auto waiting = NormalWaitHere();
  // "waiting" stays in scope until Receive returns, so the mark covers the whole wait.
  return call.Receive(wait);
}

std::string UndecodableUuid(const ListResourceResp& resp) {
  // Only what parses as a UUID is shown, and in its canonical form: the
  // desc's text is the cloud's, as the payload is.
  if (Result<UUID> desc = UUID::Parse(resp.resource().desc().uuid()); desc.ok()) {
    return desc.value.String();
  }
  // Reached only when the desc's text does not parse as a UUID.
  if (std::optional<UUID> own = PayloadUuid(resp.resource().msg_pack())) return own->String();
  return "unknown";
}

void LogUndecodable(const std::string& type_key, const ListResourceResp& resp, const Error& err) {
  log::Errorf("skip record at index %d of %s, uuid %s: its payload does not decode: %v",
              resp.index(), type_key, UndecodableUuid(resp), err);
}

void LogTooLarge(const std::string& type_key, const ListResourceResp& resp) {
  // The payload is not read for its UUID: only its desc is looked at.
  const Result<UUID> desc = UUID::Parse(resp.resource().desc().uuid());
  log::Errorf("skip record at index %d of %s, uuid %s: its payload of %d bytes is over the %d "
              "bytes a record may have",
              resp.index(), type_key, desc.ok() ? desc.value.String() : "unknown",
              resp.resource().msg_pack().size(), kLargestRecord);
}

// The index comes from the caller's count, ListingOrder::next(), because the failed receive left
// no element to read it from.
void LogUnreadable(const std::string& type_key, int32_t index, const Error& err) {
  log::Errorf("skip record at index %d of %s, uuid unknown: it is too large to be read, and "
              "the listing cannot go on past it: %v",
              index, type_key, err);
}

}  // namespace robotsync
