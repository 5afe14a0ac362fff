#include "pull/pull_map.h"

#include <sys/stat.h>

#include <cstdint>
#include <iterator>
#include <optional>
#include <vector>

#include "common/file_util.h"
#include "images/image_file.h"
#include "images/map_dir.h"
#include "link/link_policy.h"
#include "log/log.h"
#include "pull/map_pruner.h"
#include "s3/downloader.h"

namespace robotsync {
namespace {

// A whole image of at most this many bytes waits to be put in place with
// the map's other images: flushed one after the other, they share the
// metadata blocks each flush writes. A bigger one is put in place at once.
// Beside the images they replace, a map's waiting images take at most
// twice this much more space.
constexpr int64_t kMostHeldBytes = int64_t{1} << 20;

}  // namespace

PullMapResource::PullMapResource(std::shared_ptr<const PullDeps> deps, std::string key,
                                 WatchEventPtr event)
    : ListingPull({robot_api_server::ResourceTypeMap, "finish pull all map",
                   "stream error, workMap uuid must not nil", &DecodeWorkMap},
                  std::move(deps), std::move(key), std::move(event)) {}

Error PullMapResource::AfterStore(const WorkMap& map) const {
  if (deps()->pruner != nullptr && map.Deleted != 0) {
    return deps()->pruner->PruneIfDeleted(map.UUID);
  }
  const MapDir dir(deps()->map_dir, map.UUID);
  // An image that cannot be put in place fails the pull (the engine logs
  // it at error level and its global sync tries again); only an object
  // that S3 does not have, or a key the cloud left empty, is skipped.
  if (Error err = dir.Make()) {
    log::Infof("Mkdir err:%v", err);
    return err;
  }
  // Only this service writes under the map root: a link in place of a map
  // directory was planted, and the images are not written through it.
  if (struct stat st; ::lstat(dir.path().c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
    Error err(ErrorKind::kLocalIo,
              log::Sprintf("%s is a symbolic link; the map's images are not written", dir.path()));
    log::Infof("Mkdir err:%v", err);
    return err;
  }

  Error result;
  bool renamed = false;  // the directory's entries are then flushed once, at the end
  std::optional<ImageFile> files[std::size(kMapImages)];
  std::vector<ImageFile*> held;  // downloaded whole, to be put in place
  for (size_t i = 0; i < std::size(kMapImages); ++i) {
    const MapImage& image = kMapImages[i];
    const std::string& key = map.*image.key;
    ImageFile& file = files[i].emplace(dir.TemporaryPath(image), dir.FinalPath(image), key,
                                       &deps()->keep_free);
    // What an earlier pull left of this object is continued, not fetched
    // again; an image still as written is only asked about.
    file.Recover();
    ObjectFetch fetch;
    fetch.if_none_match = file.HeldEtag();
    Error err = deps()->downloader->DownloadObjectVersions(key, "", file, fetch);
    if (err.Is(ErrorKind::kDeferred) && deps()->link != nullptr &&
        !deps()->link->Owe(map.UUID.String())) {
      // The link turned unmetered since: nothing waits any longer.
      fetch.if_none_match = file.HeldEtag();
      err = deps()->downloader->DownloadObjectVersions(key, "", file, fetch);
      if (err.Is(ErrorKind::kDeferred)) deps()->link->Owe(map.UUID.String());
    }
    if (err) {
      if (fetch.body_failed) WriteToStdout(err.text() + "\n");
      log::Infof("Download %s err:%v", image.names.final, err);
    }
    CountImage(err, fetch);
    if (!err && fetch.not_modified) continue;
    // A link that holds downloads back: the row stays stored, and the map is
    // owed to the link, fetched again once it is unmetered. What came of the
    // image is kept to be continued.
    if (err.Is(ErrorKind::kDeferred)) continue;
    if (!err && file.written() <= kMostHeldBytes) {
      held.push_back(&file);
      continue;
    }
    if (!err) err = file.PutInPlace();
    if (!err) {
      renamed = true;
      continue;
    }
    // The final file keeps the last whole image. A cut download stays
    // behind to be continued (the file keeps only what it can continue);
    // bytes of an object that is gone, or of no key, do not.
    if (err.Is(ErrorKind::kNotFound) || err.Is(ErrorKind::kInvalidParameter)) {
      file.Drop();
      continue;
    }
    result = std::move(err);
    break;
  }
  // The waiting images, fetched before anything failed, go in place in
  // their order. One that cannot ends it there, as one put in place at once
  // would have, and what was fetched after it goes; the pull's error is the
  // first one met.
  for (ImageFile* file : held) {
    if (Error err = file->PutInPlace()) {
      if (result.ok()) result = std::move(err);
      break;
    }
    renamed = true;
  }
  if (renamed) {
    if (Error err = dir.Flush(); err && result.ok()) result = std::move(err);
  }
  return result;
}

void PullMapResource::AfterListing() const {
  if (deps()->pruner != nullptr && IsFullUpdate()) deps()->pruner->Sweep();
}

void PullMapResource::CountImage(const Error& err, const ObjectFetch& fetch) const {
  metrics::Metrics* m = deps()->metrics;
  if (m == nullptr) return;
  // No key, or one refused before sending: nothing was asked for.
  if (err.Is(ErrorKind::kInvalidParameter)) return;
  const metrics::ImageResult result = err.Is(ErrorKind::kNoSpace)  ? metrics::ImageResult::kNoSpace
                                      : err.Is(ErrorKind::kDeferred) ? metrics::ImageResult::kDeferred
                                      : err                        ? metrics::ImageResult::kFailed
                                      : fetch.not_modified        ? metrics::ImageResult::kUnchanged
                                                                  : metrics::ImageResult::kDownloaded;
  m->ImageDone(result, fetch.body_bytes);
}

Error PullMapResource::CheckDeps() const {
  if (deps() == nullptr || deps()->store == nullptr || deps()->downloader == nullptr ||
      deps()->clock == nullptr) {
    return Error("the work-map pull has no store, downloader or clock");
  }
  return Error::Ok();
}

PullCommandPtr PullMapResource::Make(std::string key, WatchEventPtr event) const {
  return std::make_shared<PullMapResource>(deps(), std::move(key), std::move(event));
}

}  // namespace robotsync
