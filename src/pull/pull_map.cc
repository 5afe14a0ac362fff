#include "pull/pull_map.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include <nlohmann/json.hpp>

#include "log/log.h"
#include "s3/downloader.h"
#include "s3/etag.h"

namespace robotsync {
namespace {

// "<what> <path>: <the system's reason>", for the errno just set.
Error LocalError(const char* what, const std::string& path, int err = errno) {
  return Error(ErrorKind::kLocalIo, log::Sprintf("%s %s: %s", what, path, std::strerror(err)));
}

// Flushes a file, or a directory's entries, to disk: a downloaded file
// before it replaces the old one, so that after a power cut the final name
// holds either the old or the new image, and the map's directory once its
// images are renamed, before the pull counts them as in place.
Error Sync(const std::string& path, int flags) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | flags);
  if (fd < 0) return LocalError("open", path);
  const int rc = ::fsync(fd);
  const int saved = errno;
  ::close(fd);
  if (rc != 0) return LocalError("fsync", path, saved);
  return Error::Ok();
}

// mkdir -p with mode 0755 (less the file-creation mask). The map root
// usually exists, so the whole path is tried first and its parents only
// when one is missing.
Error MakeDirectories(const std::string& path) {
  if (::mkdir(path.c_str(), 0755) == 0 || errno == EEXIST) return Error::Ok();
  if (errno != ENOENT) return LocalError("mkdir", path);
  for (size_t at = path.find('/', 1);; at = path.find('/', at + 1)) {
    const std::string prefix = path.substr(0, at);
    if (!prefix.empty() && ::mkdir(prefix.c_str(), 0755) != 0 && errno != EEXIST) {
      return LocalError("mkdir", prefix);
    }
    if (at == std::string::npos) return Error::Ok();
  }
}

struct MapFile {
  std::string WorkMap::*key;
  const char* tmp_name;
  const char* final_name;
};

const MapFile kMapFiles[] = {
    {&WorkMap::InuseAddr, "tmp_map.pgm", "map.pgm"},
    {&WorkMap::OriginalAddr, "tmp_usemap.pgm", "usemap.pgm"},
    {&WorkMap::Thumbnail, "tmp_thumbnail.pgm", "thumbnail.pgm"},
};

// What an image file was when this service wrote it, kept in an extended
// attribute of the file itself: the object's key and ETag, and the file's
// size, modification time and inode. The ETag is asked about again only
// while the file is still exactly that file.
constexpr const char* kStateAttribute = "user.robot-sync.object";
constexpr size_t kMaxState = 4096;

struct FileIdentity {
  int64_t size = 0;
  int64_t mtime_ns = 0;
  uint64_t inode = 0;
};

FileIdentity IdentityOf(const struct stat& st) {
  return {st.st_size, int64_t{st.st_mtim.tv_sec} * 1000000000 + st.st_mtim.tv_nsec, st.st_ino};
}

// The ETag of the object "key" that the image at "path" still holds;
// empty when anything (the key, the file, its state) says otherwise.
std::string HeldEtag(const std::string& path, const std::string& key) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return "";
  char buf[kMaxState];
  const ssize_t n = ::lgetxattr(path.c_str(), kStateAttribute, buf, sizeof(buf));
  if (n <= 0) return "";
  const nlohmann::json doc = nlohmann::json::parse(buf, buf + n, nullptr, false);
  if (!doc.is_object()) return "";
  try {
    const FileIdentity now = IdentityOf(st);
    if (doc.at("key").get<std::string>() != key || doc.at("size").get<int64_t>() != now.size ||
        doc.at("mtime_ns").get<int64_t>() != now.mtime_ns ||
        doc.at("inode").get<uint64_t>() != now.inode) {
      return "";
    }
    return doc.at("etag").get<std::string>();
  } catch (const nlohmann::json::exception&) {
    return "";  // not a state this service wrote: fetch the image
  }
}

// Records on the whole download "tmp" which object it is. Without it the
// image is only fetched whole next time, so a failure costs no more.
// An ETag that could not be sent back as a condition is worth nothing
// here, and one that is not UTF-8 cannot even be written as JSON.
void RecordState(const std::string& tmp, const std::string& key, const std::string& etag) {
  struct stat st;
  if (!s3::IsSendableEtag(etag) || ::lstat(tmp.c_str(), &st) != 0) return;
  const FileIdentity id = IdentityOf(st);
  std::string text;
  try {
    text = nlohmann::json{{"key", key},
                          {"etag", etag},
                          {"size", id.size},
                          {"mtime_ns", id.mtime_ns},
                          {"inode", id.inode}}
               .dump();
  } catch (const nlohmann::json::exception&) {
    return;  // a key that is not UTF-8: the image is fetched whole next time
  }
  if (text.size() > kMaxState) return;
  if (::lsetxattr(tmp.c_str(), kStateAttribute, text.data(), text.size(), 0) == 0) return;
  static std::atomic<bool> warned{false};
  if (!warned.exchange(true)) {
    log::Warnf("setxattr %s: %s; images there are fetched whole at every pull", tmp,
               std::strerror(errno));
  }
}

// Moves a whole download to its final name; the caller flushes the
// directory. The state travels with the file: it is set before the rename.
Error PutInPlace(const std::string& tmp, const std::string& final_path) {
  if (Error err = Sync(tmp, 0)) return err;
  if (std::rename(tmp.c_str(), final_path.c_str()) != 0) {
    return LocalError("rename", tmp + " " + final_path);
  }
  return Error::Ok();
}

}  // namespace

PullMapResource::PullMapResource(std::shared_ptr<const PullDeps> deps, std::string key,
                                 WatchEventPtr event)
    : ListingPull({robot_api_server::ResourceTypeMap, "finish pull all map",
                   "stream error, workMap uuid must not nil"},
                  std::move(deps), std::move(key), std::move(event)) {}

Error PullMapResource::AfterStore(const WorkMap& map) const {
  const std::string dir = log::Sprintf("%s/%s", deps()->map_dir, map.UUID.String());
  // An image that cannot be put in place fails the pull (the engine logs
  // it at error level and its global sync tries again); only an object
  // that S3 does not have, or a key the cloud left empty, is skipped.
  if (Error err = MakeDirectories(dir)) {
    log::Infof("Mkdir err:%v", err);
    return err;
  }
  // Only this service writes under the map root: a link in place of a map
  // directory was planted, and the images are not written through it.
  if (struct stat st; ::lstat(dir.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
    Error err(ErrorKind::kLocalIo,
              log::Sprintf("%s is a symbolic link; the map's images are not written", dir));
    log::Infof("Mkdir err:%v", err);
    return err;
  }

  Error result;
  bool renamed = false;  // the directory's entries are then flushed once, at the end
  for (const MapFile& f : kMapFiles) {
    const std::string& key = map.*f.key;
    const std::string tmp = log::Sprintf("%s/%s", dir, f.tmp_name);
    const std::string final_path = log::Sprintf("%s/%s", dir, f.final_name);
    // An image still as written is asked about, not fetched again.
    ObjectFetch fetch;
    fetch.if_none_match = HeldEtag(final_path, key);
    Error err = deps()->downloader->DownloadObjectVersions(key, "", tmp, fetch);
    if (err) log::Infof("Download %s err:%v", f.final_name, err);
    CountImage(err, fetch);
    if (!err && fetch.not_modified) continue;
    if (!err) RecordState(tmp, key, fetch.etag);
    if (!err) err = PutInPlace(tmp, final_path);
    if (!err) {
      renamed = true;
      continue;
    }
    // What a failed or interrupted download left is never an image in
    // place; the final file keeps the last whole one.
    if (::unlink(tmp.c_str()) != 0 && errno != ENOENT && errno != ENOTDIR) {
      log::Errorf("remove %s: %s", tmp, std::strerror(errno));
    }
    if (err.Is(ErrorKind::kNotFound) || err.Is(ErrorKind::kInvalidParameter)) continue;
    result = std::move(err);
    break;
  }
  if (renamed) {
    if (Error err = Sync(dir, O_DIRECTORY); err && result.ok()) result = std::move(err);
  }
  return result;
}

void PullMapResource::CountImage(const Error& err, const ObjectFetch& fetch) const {
  metrics::Metrics* m = deps()->metrics;
  if (m == nullptr) return;
  // No key, or one refused before sending: nothing was asked for.
  if (err.Is(ErrorKind::kInvalidParameter)) return;
  const metrics::ImageResult result = err                  ? metrics::ImageResult::kFailed
                                      : fetch.not_modified ? metrics::ImageResult::kUnchanged
                                                           : metrics::ImageResult::kDownloaded;
  m->ImageDone(result, fetch.body_bytes);
}

Error PullMapResource::CheckDeps() const {
  if (deps() == nullptr || deps()->store == nullptr || deps()->downloader == nullptr) {
    return Error("the work-map pull has no store or downloader");
  }
  return Error::Ok();
}

PullCommandPtr PullMapResource::Make(std::string key, WatchEventPtr event) const {
  return std::make_shared<PullMapResource>(deps(), std::move(key), std::move(event));
}

}  // namespace robotsync
