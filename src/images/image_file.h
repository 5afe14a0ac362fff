#ifndef ROBOT_SYNC_IMAGES_IMAGE_FILE_H_
#define ROBOT_SYNC_IMAGES_IMAGE_FILE_H_

// One map image on disk and its whole life: the temporary file a download
// writes, the MD5 of its bytes, the record of which object it holds, the
// flushes, and the rename that puts it in place.
//
// Two names per image in the map's directory:
//   final      ("map.pgm")     the last whole image. Its state attribute
//                              names the object (key, ETag) and the file as
//                              written (size, modification time, inode);
//                              while both still hold, the object is only
//                              asked about (If-None-Match).
//   temporary  ("tmp_map.pgm") a download in progress, or one that was cut.
//                              Its state attribute names the object (key,
//                              ETag, size) and how many of its first bytes
//                              are on disk; a later attempt asks only for
//                              the rest.
//
// Power cuts: the final name holds the old or the new whole image, never a
// part or a mix. The new one is flushed with its state before the rename
// (the caller flushes the directory after). A temporary file is flushed,
// data first and then its state, every kFlushEvery bytes and whenever a
// transfer stops short, so its state never claims bytes that are not on
// disk; whatever lies past the claimed length is cut off before the file
// is continued, and a continued file must have its object's MD5 before it
// is put in place.

#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <openssl/evp.h>

#include "common/error.h"
#include "common/free_space.h"
#include "s3/body_sink.h"

namespace robotsync {

// The content of an image's state attribute. A value.
struct ImageState {
  std::string key;
  std::string etag;
  // A whole image: the file as written.
  int64_t size = -1;
  int64_t mtime_ns = 0;
  uint64_t inode = 0;
  // A partial one: its first "kept" bytes are on disk, of an object of
  // "object_size" bytes (-1: not known). -1 for a whole image.
  int64_t kept = -1;
  int64_t object_size = -1;

  bool partial() const { return kept >= 0; }
  // The attribute's text; empty when it cannot be written (an ETag not fit
  // to send back, a key that is not UTF-8, or too long).
  std::string Encode() const;
  // Nothing for a text this service did not write.
  static std::optional<ImageState> Decode(std::string_view text);
  bool operator==(const ImageState&) const = default;
};

inline constexpr const char* kImageStateAttribute = "user.robot-sync.object";
// An image's mode, set by the service whatever the file-creation mask.
inline constexpr mode_t kImageMode = 0644;

// The state recorded on the file at "path" (not followed if a link);
// nothing when it has none this service wrote.
std::optional<ImageState> ReadImageState(const std::string& path);

// The same for the open file "fd".
std::optional<ImageState> ReadImageState(int fd);
// Whether the open file "fd" is still the whole image that "state" names:
// the same size, modification time and inode.
bool StillAsWritten(const ImageState& state, int fd);

// Bytes read at once by FileMd5.
inline constexpr size_t kMd5Chunk = 64 * 1024;
// The MD5 of the rest of the open file "fd", or of at most "limit" bytes of
// it when "limit" is not negative, in lower-case hex; empty when it cannot
// be read, or when "pace" (if set) returns false. "pace" is called before
// each read with the bytes of the one before (0 at first), and may wait: a
// reader at its own rate.
std::string FileMd5(int fd, const std::function<bool(int64_t)>& pace = nullptr,
                    int64_t limit = -1);

// Removes the state recorded with the open file "fd" ("path" names it in
// the error), so that the next download of its image asks for the object
// whole instead of only whether it changed.
Error DropImageState(int fd, const std::string& path);

class ImageFile final : public s3::BodySink {
 public:
  // Data of a temporary file is flushed at least this often.
  static constexpr int64_t kFlushEvery = int64_t{4} << 20;
  // The reserve is checked again after this many bytes written.
  static constexpr int64_t kCheckSpaceEvery = int64_t{1} << 20;

  // The image of object "key" at "final_path", downloaded through
  // "tmp_path" (both in one directory, which exists). "reserve" must
  // outlive the file; null keeps none.
  ImageFile(std::string tmp_path, std::string final_path, std::string key,
            const KeepFree* reserve);
  // Leaves behind at the temporary name only bytes that a later pull can
  // continue (their state recorded); anything else there goes.
  ~ImageFile() override;
  ImageFile(const ImageFile&) = delete;
  ImageFile& operator=(const ImageFile&) = delete;

  // The ETag of the object that the final file still holds exactly; empty
  // when anything (the key, the file, its state) says otherwise.
  std::string HeldEtag() const;

  // Takes up what an earlier pull left at the temporary name: the first
  // bytes of this key's object, whose claimed length is on disk and whose
  // ETag is a plain MD5, are continued (hashed and cut to that length);
  // anything else there is removed. Only bytes of an object whose whole
  // file can be checked against its MD5 are ever recorded for this.
  void Recover();

  // BodySink.
  Held held() const override;
  Error Begin(const s3::BodyHead& head) override;
  Error Write(std::string_view bytes) override;
  Error Complete() override;
  void Keep() override;
  void Drop() override;

  // The object's bytes in the temporary file, from its first.
  int64_t written() const { return written_; }

  // After Complete: records the whole image's state on the temporary file,
  // flushes it and renames it over the final name. The caller flushes the
  // directory. An error names the path and the system's reason.
  Error PutInPlace();

 private:
  Error LocalError(const char* what, const std::string& path, int err) const;
  // Flushes the data written and records how much of it is on disk.
  void Flush();
  // Closes and removes the temporary file, and forgets what it held.
  void Discard();
  // Forgets what it held, leaving the file as it is.
  void Close();

  const std::string tmp_path_;
  const std::string final_path_;
  const std::string key_;
  const KeepFree* const reserve_;

  int fd_ = -1;             // of the temporary file, while one is open
  int64_t written_ = 0;     // the object's bytes in the file, from byte 0
  int64_t flushed_ = 0;     // of which on disk and recorded
  int64_t next_space_check_ = 0;
  std::string etag_;        // of the object written; empty: none to resume by
  int64_t object_size_ = -1;
  std::string md5_;         // that the whole object must have; empty: none
  bool from_earlier_pull_ = false;  // the held bytes were recovered
  bool complete_ = false;
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> digest_{nullptr, &EVP_MD_CTX_free};
};

}  // namespace robotsync

#endif  // ROBOT_SYNC_IMAGES_IMAGE_FILE_H_
