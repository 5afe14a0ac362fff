/*
 * Turns a map's UUID and a root into one directory path, and lists, creates, flushes and removes
 * such directories with direct system calls. The kMapImages table supplies both the paths handed
 * to ImageFile and the names that Remove accepts as the service's own. A MapDir keeps only its
 * UUID and path, so nothing learned about the disk is carried from one call to the next. Failures
 * come back as an Error with the text for errno.
 */
#include "images/map_dir.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <vector>

#include "log/log.h"

namespace robotsync {
namespace {

// "<what> <path>: <the system's reason>", for the errno just set.
Error LocalError(const char* what, const std::string& path, int err = errno) {
  // The default argument is evaluated at each call that leaves it out, so errno must still hold
  // the failure at that point.
  return Error(ErrorKind::kLocalIo, log::Sprintf("%s %s: %s", what, path, std::strerror(err)));
}

// The directory that holds "path"'s entry.
std::string Parent(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  // "/srv/maps/x" gives "/srv/maps", "/srv" gives "/", and a bare "maps" gives ".".
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

// Gives a directory this service made its own mode, whatever the
// file-creation mask (not following a link put in its place).
Error SetDirectoryMode(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return LocalError("open", path);
  // mkdir's mode is cut by the mask (0755 under 0077 becomes 0700); fchmod's is not.
  const bool set = ::fchmod(fd, kMapDirMode) == 0;
  const int saved = errno;
  ::close(fd);
  errno = saved;
  return set ? Error::Ok() : LocalError("chmod", path);
}

}  // namespace

MapDir::MapDir(const std::string& root, const UUID& map)
    : map_(map), path_(log::Sprintf("%s/%s", root, map.String())) {}

std::optional<UUID> MapDir::MapOfName(std::string_view name) {
  const Result<UUID> uuid = UUID::Parse(name);
  // The text must survive a round trip: an upper-case or braced UUID prints back differently, and
  // a MapDir built from it would point at another path than the entry found.
  if (!uuid.ok() || uuid.value.IsNil() || uuid.value.String() != name) return std::nullopt;
  return uuid.value;
}

bool MapDir::IsOwnName(std::string_view name) {
  for (const MapImage& image : kMapImages) {
    if (name == image.names.tmp || name == image.names.final) return true;
  }
  return false;
}

Result<std::vector<UUID>> MapDir::MapsUnder(const std::string& root) {
  std::vector<UUID> maps;
  std::unique_ptr<DIR, CloseDir> dir(::opendir(root.c_str()));
  if (!dir) {
    if (errno == ENOENT) return {maps, Error::Ok()};
    return {maps, LocalError("open", root)};
  }
  while (const dirent* e = ::readdir(dir.get())) {
    // Only the name is tested, so a plain file or a link named like a map is listed too; callers
    // check the type when they open it.
    if (std::optional<UUID> uuid = MapOfName(e->d_name)) maps.push_back(*uuid);
  }
  std::sort(maps.begin(), maps.end(),
            [](const UUID& a, const UUID& b) { return a.bytes() < b.bytes(); });
  return {maps, Error::Ok()};
}

std::string MapDir::FinalPath(const MapImage& image) const {
  return log::Sprintf("%s/%s", path_, image.names.final);
}

std::string MapDir::TemporaryPath(const MapImage& image) const {
  return log::Sprintf("%s/%s", path_, image.names.tmp);
}

ImageFile MapDir::File(const MapImage& image, const std::string& key,
                       const KeepFree* reserve) const {
  return ImageFile(TemporaryPath(image), FinalPath(image), key, reserve);
}

// The map root usually exists, so the whole path is tried first and its
// parents only when one is missing. A directory made here is not there
// after a power cut until its parent's entries are flushed, and the images
// in it would go with it.
Error MapDir::Make() const {
  const std::string& path = path_;
  std::vector<std::string> made;
  if (::mkdir(path.c_str(), kMapDirMode) == 0) {
    made.push_back(path);
  } else if (errno == EEXIST) {
    // A directory that is already there keeps its mode and is not flushed again.
    return Error::Ok();
  } else if (errno != ENOENT) {
    return LocalError("mkdir", path);
  } else {
    // For "/srv/maps/x" the prefixes are "/srv", "/srv/maps" and, once find returns npos, the
    // whole path. Starting at 1 skips the leading slash.
    for (size_t at = path.find('/', 1);; at = path.find('/', at + 1)) {
      const std::string prefix = path.substr(0, at);
      if (!prefix.empty()) {
        if (::mkdir(prefix.c_str(), kMapDirMode) == 0) {
          made.push_back(prefix);
        } else if (errno != EEXIST) {
          return LocalError("mkdir", prefix);
        }
      }
      if (at == std::string::npos) break;
    }
  }
  // Outermost first: if only "/srv" existed, "/srv" is flushed for "maps", then "/srv/maps" for
  // "x".
  for (const std::string& dir : made) {
    if (Error err = SetDirectoryMode(dir)) return err;
    if (Error err = SyncDirectory(Parent(dir))) return err;
  }
  return Error::Ok();
}

Error SyncDirectory(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_DIRECTORY);
  if (fd < 0) return LocalError("open", path);
  const int rc = ::fsync(fd);
  const int saved = errno;
  ::close(fd);
  if (rc != 0) return LocalError("fsync", path, saved);
  return Error::Ok();
}

Result<MapDirRemoval> MapDir::Remove() const {
  const std::string& path = path_;
  MapDirRemoval r;
  struct stat st;
  // lstat reports a link as itself, so even a link to a directory ends as foreign below.
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) {
      r.absent = true;
      return {r, Error::Ok()};
    }
    return {r, LocalError("stat", path)};
  }
  if (!S_ISDIR(st.st_mode)) {
    r.foreign = path;
    return {r, Error::Ok()};
  }
  const int dir_fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (dir_fd < 0) return {r, LocalError("open", path)};
  // On success the stream owns dir_fd and closes it, so it must not be closed separately; it stays
  // usable below while "dir" lives.
  std::unique_ptr<DIR, CloseDir> dir(::fdopendir(dir_fd));
  if (!dir) {
    ::close(dir_fd);
    return {r, LocalError("open", path)};
  }
  // Everything is looked at before anything is removed.
  std::vector<std::string> names;
  // readdir returns null both at the end and on failure; only an errno cleared beforehand tells
  // them apart.
  errno = 0;
  while (const dirent* e = ::readdir(dir.get())) {
    const std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    struct stat f;
    if (!IsOwnName(name) || ::fstatat(dir_fd, name.c_str(), &f, AT_SYMLINK_NOFOLLOW) != 0 ||
        !S_ISREG(f.st_mode)) {
      r.foreign = path + "/" + name;
      return {r, Error::Ok()};
    }
    names.push_back(name);
  }
  if (errno != 0) return {r, LocalError("read", path)};
  for (const std::string& name : names) {
    // Names are resolved against the open directory, not the path, so the files removed are in the
    // directory that was inspected. One that is already gone counts as removed.
    if (::unlinkat(dir_fd, name.c_str(), 0) != 0 && errno != ENOENT) {
      return {r, LocalError("remove", path + "/" + name)};
    }
  }
  // rmdir refuses a directory that is not empty, which protects a file created after the listing.
  if (::rmdir(path.c_str()) != 0) {
    // Something appeared meanwhile: another writer, so the directory stays.
    if (errno == ENOTEMPTY || errno == EEXIST) {
      r.foreign = path;
      return {r, Error::Ok()};
    }
    return {r, LocalError("remove", path)};
  }
  r.removed = true;
  return {r, Error::Ok()};
}

}  // namespace robotsync
