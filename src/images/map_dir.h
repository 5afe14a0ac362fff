#ifndef ROBOT_SYNC_IMAGES_MAP_DIR_H_
#define ROBOT_SYNC_IMAGES_MAP_DIR_H_

// A work map's directory under the map root ("<Dir>/<uuid>"): made for its
// images, flushed once they are in place, and removed when the cloud has
// deleted the map and the operator asked for it ("[map_path]
// PruneDeleted").

#include <dirent.h>
#include <sys/types.h>

#include <string>
#include <string_view>

#include "common/error.h"

namespace robotsync {

// The names of one image: its final name and the temporary name it is
// downloaded under.
struct ImageNames {
  const char* tmp;
  const char* final;
};
// The three images of a map, in the order they are fetched.
inline constexpr ImageNames kMapImages[] = {
    {"tmp_map.pgm", "map.pgm"},
    {"tmp_usemap.pgm", "usemap.pgm"},
    {"tmp_thumbnail.pgm", "thumbnail.pgm"},
};

// Closes a directory stream, for std::unique_ptr<DIR, CloseDir>.
struct CloseDir {
  void operator()(DIR* d) const { ::closedir(d); }
};

// A map directory's mode, and that of each directory made above it.
inline constexpr mode_t kMapDirMode = 0755;

// mkdir -p with mode kMapDirMode, whatever the file-creation mask; the
// parent of each directory made is flushed, so that the new entry outlives
// a power cut. An error names the directory and the system's reason.
Error MakeMapDirectory(const std::string& path);

// Flushes a directory's entries to disk, after renames in it.
Error SyncDirectory(const std::string& path);

// What RemoveMapDirectory found.
struct MapDirRemoval {
  bool removed = false;
  // Nothing was there to remove.
  bool absent = false;
  // The first thing there that this service did not write (a file of
  // another name, a subdirectory, a link); the directory stays.
  std::string foreign;
};

// Removes the map directory "path" with its images, when it holds nothing
// but names of kMapImages as regular files; a link in place of the
// directory counts as foreign. An error names the path and the system's
// reason.
Result<MapDirRemoval> RemoveMapDirectory(const std::string& path);

}  // namespace robotsync

#endif  // ROBOT_SYNC_IMAGES_MAP_DIR_H_
