#include "pull/resource_stream.h"

#include "common/liveness.h"
#include "log/log.h"

namespace robotsync {

Error RunResourceStream(const PullDeps& deps, const WatchEvent* event, const PullerSettings& settings) {
  const std::string robot_id = deps.robot_id ? deps.robot_id() : std::string();
  ResourceApi* api = deps.api ? deps.api() : nullptr;

  ListResourceReq request;
  request.mutable_resource_desc()->set_type(settings.type);
  request.mutable_resource_desc()->set_resourceversion(0);
  if (event == nullptr) return Error("event is nil");
  switch (event->eventtype()) {
    case robot_api_server::EventFullUpdate:
      break;  // everything of the type, even when the event names a UUID
    case robot_api_server::EventIncrementalUpdate:
      request.mutable_resource_desc()->set_uuid(event->uuid());
      break;
    default:
      return Error(log::Sprintf("not support eventType. event %v", *event));
  }
  if (api == nullptr) {
    return Error("the cloud API client is not available: its set-up failed (tried again at the next pull)");
  }

  Result<std::unique_ptr<ResourceCall>> call = api->GetResources(request);
  if (!call.ok()) return call.error;
  // Every return below ends the call (closing it cancels it).
  // The listing counts from index 0 up by one, under the first element's
  // total; a server that repeats or skips an index, or changes the total,
  // is not trusted to end the listing.
  int32_t want_index = 0;
  int32_t total = 0;
  while (true) {
    Result<ListResourceResp> element;
    {
      // Bounded by the call's stall limit.
      auto waiting = NormalWaitHere();
      element = call.value->Receive();
    }
    if (!element.ok()) return element.error;
    const ListResourceResp& resp = element.value;
    if (want_index == 0) {
      if (resp.total() <= 0) return Error::Ok();
      total = resp.total();
    } else if (resp.total() != total) {
      return Error(log::Sprintf("stream error, total changed from %d to %d at index %d", total,
                                resp.total(), resp.index()));
    }
    if (resp.index() != want_index) {
      return Error(log::Sprintf("stream error, index %d where %d was due", resp.index(),
                                want_index));
    }
    if (!resp.has_resource()) return Error("stream error, resource is nil");
    if (!event->uuid().empty()) {
      const std::string& desc_uuid = resp.resource().desc().uuid();  // empty without desc
      if (desc_uuid != event->uuid()) {
        return Error("stream error, event's uuid is not desc's uuid");
      }
    }
    Result<RecordOutcome> outcome = settings.handle(resp.resource().msg_pack(), robot_id);
    if (!outcome.ok()) return outcome.error;
    if (outcome.value == RecordOutcome::kStored) {
      log::Info("index is:", resp.index(), ",total is:", resp.total());
    }
    if (++want_index < total) continue;
    log::Infof("%s", settings.finish_line);
    return Error::Ok();
  }
}

}  // namespace robotsync
