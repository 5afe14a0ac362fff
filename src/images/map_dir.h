#ifndef ROBOT_SYNC_IMAGES_MAP_DIR_H_
#define ROBOT_SYNC_IMAGES_MAP_DIR_H_

// A work map's directory under the map root ("<Dir>/<uuid>") and every rule
// of it, for each part that reads or writes one (the pull, the pruner,
// -verify, the scrub): which object goes in which file, the directory's
// path, which names are the service's own, and what the service recorded
// of each image. The directory is made for its images, flushed once they
// are in place, and removed when the cloud has deleted the map and the
// operator asked for it ("[map_path] PruneDeleted").

#include <dirent.h>
#include <sys/types.h>

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/free_space.h"
#include "images/image_file.h"
#include "store/records.h"
#include "store/uuid.h"

namespace robotsync {

// The names of one image: its final name and the temporary name it is
// downloaded under.
struct ImageNames {
  const char* tmp;
  const char* final;
};

// One image of a work map: the field of the record that names its object,
// and its names in the map's directory.
struct MapImage {
  std::string WorkMap::*key;
  ImageNames names;
};

// The three images of a map, in the order they are fetched. The InuseAddr
// object becomes "map.pgm" and the OriginalAddr object "usemap.pgm", not
// the reverse.
inline constexpr MapImage kMapImages[] = {
    {&WorkMap::InuseAddr, {"tmp_map.pgm", "map.pgm"}},
    {&WorkMap::OriginalAddr, {"tmp_usemap.pgm", "usemap.pgm"}},
    {&WorkMap::Thumbnail, {"tmp_thumbnail.pgm", "thumbnail.pgm"}},
};

// A map directory's mode, and that of each directory made above it.
inline constexpr mode_t kMapDirMode = 0755;

// Closes a directory stream, for std::unique_ptr<DIR, CloseDir>.
struct CloseDir {
  void operator()(DIR* d) const { ::closedir(d); }
};

// Flushes a directory's entries to disk, after renames in it.
Error SyncDirectory(const std::string& path);

// What MapDir::Remove found.
struct MapDirRemoval {
  bool removed = false;
  // Nothing was there to remove.
  bool absent = false;
  // The first thing there that this service did not write (a file of
  // another name, a subdirectory, a link); the directory stays.
  std::string foreign;
};

// The directory of one work map. A value; nothing is touched until asked.
class MapDir {
 public:
  // "<root>/<uuid>", the UUID in its canonical text: plain formatting, the
  // root used as given (a trailing "/" doubles, an empty root is "/").
  MapDir(const std::string& root, const UUID& map);

  // The map whose directory "name" (an entry of the root) is: only a
  // map's canonical UUID text, as this service writes it, names one.
  static std::optional<UUID> MapOfName(std::string_view name);
  // Whether "name" (an entry of a map's directory) is one of the
  // service's own: an image's final or temporary name.
  static bool IsOwnName(std::string_view name);
  // The maps whose directories are under "root" (MapOfName), in UUID
  // order; none when the root does not exist. An error names the root and
  // the system's reason.
  static Result<std::vector<UUID>> MapsUnder(const std::string& root);

  const std::string& path() const { return path_; }
  const UUID& map() const { return map_; }
  std::string FinalPath(const MapImage& image) const;
  std::string TemporaryPath(const MapImage& image) const;

  // The image's file, to download object "key" into. "reserve" (may be
  // null) must outlive it.
  ImageFile File(const MapImage& image, const std::string& key, const KeepFree* reserve) const;

  // mkdir -p with mode kMapDirMode, whatever the file-creation mask; the
  // parent of each directory made is flushed, so that the new entry
  // outlives a power cut. An error names the directory and the system's
  // reason.
  Error Make() const;
  // Flushes the directory's entries, after its images were renamed into it.
  Error Flush() const { return SyncDirectory(path_); }
  // Removes the directory with its images, when it holds nothing but the
  // service's own names as regular files; a link in place of the directory
  // counts as foreign. An error names the path and the system's reason.
  Result<MapDirRemoval> Remove() const;

 private:
  UUID map_;
  std::string path_;
};

}  // namespace robotsync

#endif  // ROBOT_SYNC_IMAGES_MAP_DIR_H_
