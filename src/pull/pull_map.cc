#include "pull/pull_map.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "log/log.h"
#include "s3/downloader.h"

namespace robotsync {
namespace {

// Makes "path" durable in its directory: the directory entry itself is
// flushed, so a rename survives a power cut.
void SyncDirectory(const std::string& dir) {
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

// Flushes a downloaded file to disk before it replaces the old one, so that
// after a power cut the final name holds either the old or the new image.
Error SyncFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return Error(log::Sprintf("open %s: %s", path, std::strerror(errno)));
  const int rc = ::fsync(fd);
  const int saved = errno;
  ::close(fd);
  if (rc != 0) return Error(log::Sprintf("fsync %s: %s", path, std::strerror(saved)));
  return Error::Ok();
}

// mkdir -p with mode 0755 (less the file-creation mask).
Error MakeDirectories(const std::string& path) {
  for (size_t at = path.find('/', 1);; at = path.find('/', at + 1)) {
    const std::string prefix = path.substr(0, at);
    if (!prefix.empty() && ::mkdir(prefix.c_str(), 0755) != 0 && errno != EEXIST) {
      return Error(log::Sprintf("mkdir %s: %s", prefix, std::strerror(errno)));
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

}  // namespace

Error PullerTraits<WorkMap>::AfterStore(const PullDeps& deps, const WorkMap& map) {
  const std::string dir = log::Sprintf("%s/%s", deps.map_dir, map.UUID.String());
  if (Error err = MakeDirectories(dir)) log::Infof("Mkdir err:%v", err);
  // Only this service writes under the map root: a link in place of a map
  // directory was planted, and the images are not written through it.
  if (struct stat st; ::lstat(dir.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
    log::Infof("Mkdir err:%v",
               log::Sprintf("%s is a symbolic link; the map's images are not written", dir));
    return Error::Ok();
  }

  for (const MapFile& f : kMapFiles) {
    const std::string tmp = log::Sprintf("%s/%s", dir, f.tmp_name);
    const std::string final_path = log::Sprintf("%s/%s", dir, f.final_name);
    if (Error err = deps.downloader->DownloadObjectVersions(map.*f.key, "", tmp)) {
      log::Infof("Download %s err:%v", f.final_name, err);
      // What a failed or interrupted download left is never an image; the
      // final file keeps the last whole one.
      if (::unlink(tmp.c_str()) != 0 && errno != ENOENT) {
        log::Error(log::Sprintf("remove %s: %s", tmp, std::strerror(errno)));
      }
      if (err.Is(ErrorKind::kNotFound) || err.Is(ErrorKind::kInvalidParameter)) continue;
      return err;
    }
    Error synced = SyncFile(tmp);
    if (synced.ok() && std::rename(tmp.c_str(), final_path.c_str()) != 0) {
      synced = Error(log::Sprintf("rename %s %s: %s", tmp, final_path, std::strerror(errno)));
    }
    if (synced) {
      log::Error(synced.text());
      continue;
    }
    SyncDirectory(dir);
  }
  return Error::Ok();
}

Error PullerTraits<WorkMap>::CheckDeps(const PullDeps* deps) {
  if (deps == nullptr || deps->store == nullptr || deps->downloader == nullptr) {
    return Error("the work-map pull has no store or downloader");
  }
  return Error::Ok();
}

}  // namespace robotsync
