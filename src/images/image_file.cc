/*
 * Streams one object's body into a temporary file while hashing it, and lets it take the final
 * name only once length and MD5 agree. A pull runs Recover, Begin, Write as often as needed,
 * Complete and PutInPlace; Keep or Drop ends a transfer that stopped short. Between these calls
 * written_, the file offset and digest_ must describe the same bytes, since a resumed body is
 * appended and hashed from there. What outlives the process is a JSON text in an extended
 * attribute, which Flush writes for a partial file and PutInPlace for a whole one.
 */
#include "images/image_file.h"

#include <fcntl.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/hex.h"
#include "log/log.h"
#include "s3/etag.h"

namespace robotsync {
namespace {

// Bounds both writing and reading: a longer attribute would not fit the read buffers, the call
// would fail, and the file would count as having no state.
constexpr size_t kMaxState = 4096;

int64_t MtimeNs(const struct stat& st) {
  // Widened before multiplying, so a narrow time_t cannot overflow: 12 s and 345 ns give
  // 12000000345.
  return int64_t{st.st_mtim.tv_sec} * 1000000000 + st.st_mtim.tv_nsec;
}

// Whether "state" names the whole image that "st" describes: a regular
// file of the same size, modification time and inode.
bool Names(const ImageState& state, const struct stat& st) {
  // The inode catches a file swapped in by rename even when its size and time were copied from the
  // old one.
  return !state.partial() && S_ISREG(st.st_mode) && state.size == st.st_size &&
         state.mtime_ns == MtimeNs(st) && state.inode == st.st_ino;
}

// Without user extended attributes (tmpfs before Linux 6.6, some network
// file systems) every image is fetched whole; said once.
void WarnNoState(const std::string& path, int err) {
  static std::atomic<bool> warned{false};
  // exchange returns the earlier value, so just one of several threads failing together logs the
  // message.
  if (!warned.exchange(true)) {
    log::Warnf("setxattr %s: %s; images there are fetched whole at every pull", path,
               std::strerror(err));
  }
}

bool WriteAll(int fd, std::string_view bytes) {
  // write may take fewer bytes than asked, so the rest is offered again. On false, errno is still
  // that of the failed write, which Write puts in its message.
  while (!bytes.empty()) {
    const ssize_t w = ::write(fd, bytes.data(), bytes.size());
    if (w < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes.remove_prefix(static_cast<size_t>(w));
  }
  return true;
}

}  // namespace

std::string ImageState::Encode() const {
  if (!s3::IsSendableEtag(etag)) return "";
  nlohmann::json doc = {{"key", key}, {"etag", etag}};
  // The "kept" member is what tells the two kinds apart when Decode reads the text back.
  if (partial()) {
    doc["kept"] = kept;
    doc["object_size"] = object_size;
  } else {
    doc["size"] = size;
    doc["mtime_ns"] = mtime_ns;
    doc["inode"] = inode;
  }
  std::string text;
  try {
    text = doc.dump();
  } catch (const nlohmann::json::exception&) {
    return "";  // a key that is not UTF-8
  }
  return text.size() <= kMaxState ? text : "";
}

std::optional<ImageState> ImageState::Decode(std::string_view text) {
  // With exceptions off, bad JSON yields a discarded value, which is not an object and so fails
  // the next test.
  const nlohmann::json doc = nlohmann::json::parse(text, nullptr, false);
  if (!doc.is_object()) return std::nullopt;
  try {
    ImageState s;
    s.key = doc.at("key").get<std::string>();
    s.etag = doc.at("etag").get<std::string>();
    if (!s3::IsSendableEtag(s.etag)) return std::nullopt;
    if (doc.contains("kept")) {
      const nlohmann::json& kept = doc.at("kept");
      const nlohmann::json& object_size = doc.at("object_size");
      // The types are checked first because get would quietly turn 1.5 into 1 instead of throwing.
      // A missing member or a wrongly typed string does throw, and ends in the catch below.
      if (!kept.is_number_integer() || !object_size.is_number_integer()) return std::nullopt;
      s.kept = kept.get<int64_t>();
      s.object_size = object_size.get<int64_t>();
      if (s.kept < 0 || s.object_size < -1) return std::nullopt;
    } else {
      const nlohmann::json& size = doc.at("size");
      const nlohmann::json& mtime = doc.at("mtime_ns");
      const nlohmann::json& inode = doc.at("inode");
      if (!size.is_number_integer() || !mtime.is_number_integer() ||
          !inode.is_number_unsigned()) {
        return std::nullopt;
      }
      s.size = size.get<int64_t>();
      s.mtime_ns = mtime.get<int64_t>();
      s.inode = inode.get<uint64_t>();
      if (s.size < 0) return std::nullopt;
    }
    return s;
  } catch (const nlohmann::json::exception&) {
    return std::nullopt;  // not a state this service wrote
  }
}

std::optional<ImageState> ReadImageState(const std::string& path) {
  char buf[kMaxState];
  const ssize_t n = ::lgetxattr(path.c_str(), kImageStateAttribute, buf, sizeof(buf));
  if (n <= 0) return std::nullopt;
  return ImageState::Decode(std::string_view(buf, static_cast<size_t>(n)));
}

std::optional<ImageState> ReadImageState(int fd) {
  char buf[kMaxState];
  const ssize_t n = ::fgetxattr(fd, kImageStateAttribute, buf, sizeof(buf));
  if (n <= 0) return std::nullopt;
  return ImageState::Decode(std::string_view(buf, static_cast<size_t>(n)));
}

bool StillAsWritten(const ImageState& state, int fd) {
  struct stat st;
  // Looks at the open file itself, so a new image renamed over its path meanwhile does not matter.
  // A partial state never matches.
  return ::fstat(fd, &st) == 0 && Names(state, st);
}

std::string FileMd5(int fd, const std::function<bool(int64_t)>& pace, int64_t limit) {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_md5(), nullptr) != 1) return "";
  std::vector<char> buf(kMd5Chunk);
  int64_t left = limit;
  // With limit 100000 and 64 KiB chunks, the reads take 65536 and then 34464 bytes, and pace gets
  // 0, 65536 and 34464 before left reaches 0. A negative limit only moves further from 0, so the
  // end of the file stops the loop. A file shorter than the limit is not an error.
  for (ssize_t n = 0;; left -= n) {
    if (pace && !pace(n)) return "";
    if (left == 0) break;
    const size_t want = left < 0 ? buf.size() : std::min<size_t>(buf.size(), static_cast<size_t>(left));
    n = ::read(fd, buf.data(), want);
    if (n < 0 && errno == EINTR) {
      // Keeps the loop's step from subtracting -1 from left, and reports no bytes to pace.
      n = 0;
      continue;
    }
    if (n < 0) return "";
    if (n == 0) break;
    if (EVP_DigestUpdate(ctx.get(), buf.data(), static_cast<size_t>(n)) != 1) return "";
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_DigestFinal_ex(ctx.get(), digest, &len) != 1) return "";
  return LowerHex(digest, len);
}

Error DropImageState(int fd, const std::string& path) {
  // ENODATA means there was no state to remove, which is the wanted outcome.
  if (::fremovexattr(fd, kImageStateAttribute) == 0 || errno == ENODATA) return Error::Ok();
  return Error(ErrorKind::kLocalIo,
               log::Sprintf("removexattr %s: %s", path, std::strerror(errno)));
}

ImageFile::ImageFile(std::string tmp_path, std::string final_path, std::string key,
                     const KeepFree* reserve)
    : tmp_path_(std::move(tmp_path)),
      final_path_(std::move(final_path)),
      key_(std::move(key)),
      reserve_(reserve) {}

ImageFile::~ImageFile() {
  // Bytes without a recorded state could never be continued.
  if (fd_ >= 0 && flushed_ == 0) {
    Discard();
  } else {
    Close();
  }
}

Error ImageFile::LocalError(const char* what, const std::string& path, int err) const {
  return Error(ErrorKind::kLocalIo, log::Sprintf("%s %s: %s", what, path, std::strerror(err)));
}

std::string ImageFile::HeldEtag() const {
  struct stat st;
  if (::lstat(final_path_.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return "";
  const std::optional<ImageState> s = ReadImageState(final_path_);
  // The lstat above has ruled out links, and Names rejects a partial state or a file changed since
  // it was recorded.
  if (!s || s->key != key_ || !Names(*s, st)) return "";
  return s->etag;
}

void ImageFile::Recover() {
  Close();
  struct stat st;
  if (::lstat(tmp_path_.c_str(), &st) != 0) return;  // nothing left there
  // For example, kept 12000 of 20000 with 12007 bytes in the file is usable and is cut to 12000
  // below. A kept length equal to the object size is not, as no byte would be left to ask for.
  const std::optional<ImageState> s = ReadImageState(tmp_path_);
  // Continued only when the whole file can be checked at the end, since
  // nothing else vouches for bytes written before this pull.
  const bool usable = S_ISREG(st.st_mode) && s && s->partial() && s->key == key_ &&
                      s3::IsPlainMd5(s->etag) && s->kept > 0 && st.st_size >= s->kept &&
                      (s->object_size < 0 || s->kept < s->object_size);
  if (!usable) {
    Discard();
    return;
  }
  // O_NOFOLLOW makes the open fail if a link took the name after the lstat.
  fd_ = ::open(tmp_path_.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC);
  digest_.reset(EVP_MD_CTX_new());
  if (fd_ < 0 || ::fchmod(fd_, kImageMode) != 0 || !digest_ ||
      EVP_DigestInit_ex(digest_.get(), EVP_md5(), nullptr) != 1) {
    Discard();
    return;
  }
  char buf[64 * 1024];
  int64_t at = 0;
  // Hashing the kept bytes again brings digest_ to where the cut transfer had it. A read of 0
  // means the file is shorter than it was at the lstat, so it is given up.
  while (at < s->kept) {
    const ssize_t n = ::pread(fd_, buf, static_cast<size_t>(std::min<int64_t>(sizeof(buf), s->kept - at)), at);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0 || EVP_DigestUpdate(digest_.get(), buf, static_cast<size_t>(n)) != 1) {
      Discard();
      return;
    }
    at += n;
  }
  // Bytes past the claimed length were never flushed: they may be anything.
  if (::ftruncate(fd_, s->kept) != 0 || ::lseek(fd_, s->kept, SEEK_SET) != s->kept) {
    Discard();
    return;
  }
  // A nonzero flushed_ also makes the destructor leave the recovered file in place if no body
  // follows. md5_ stays empty until Begin brings it.
  written_ = flushed_ = s->kept;
  etag_ = s->etag;
  object_size_ = s->object_size;
  from_earlier_pull_ = true;
}

s3::BodySink::Held ImageFile::held() const {
  if (fd_ < 0 || written_ == 0 || etag_.empty()) return {};
  return {written_, etag_, object_size_, from_earlier_pull_};
}

Error ImageFile::Begin(const s3::BodyHead& head) {
  complete_ = false;
  // A body from byte 0 replaces whatever is held. Any other must start exactly at written_: with
  // 12000 bytes held, one from 12000 goes on with the same file and digest, and one from 8000 is
  // refused.
  if (head.first_byte == 0) {
    Discard();
    // A stale file or a planted link at the path is removed, never
    // followed; the new file is created exclusively.
    fd_ = ::open(tmp_path_.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                 kImageMode);
    if (fd_ < 0) return LocalError("open", tmp_path_, errno);
    // The mode is the service's, whatever the file-creation mask.
    if (::fchmod(fd_, kImageMode) != 0) return LocalError("chmod", tmp_path_, errno);
    digest_.reset(EVP_MD_CTX_new());
    if (digest_ && EVP_DigestInit_ex(digest_.get(), EVP_md5(), nullptr) != 1) digest_.reset();
  } else if (fd_ < 0 || head.first_byte != written_) {
    return Error(log::Sprintf("%s holds %d bytes; a body from byte %d cannot go on from there",
                              tmp_path_, written_, head.first_byte));
  }
  // Set after the branches, because Discard clears these fields.
  etag_ = head.etag;
  object_size_ = head.object_size;
  md5_ = head.md5;
  if (reserve_ != nullptr) {
    // Only the bytes still to come count: 20000 with 12000 written asks for 8000. With an unknown
    // size it asks for 0.
    const int64_t more = object_size_ >= 0 ? object_size_ - written_ : 0;
    if (Error err = reserve_->Check(fd_, tmp_path_, more)) return err;
  }
  next_space_check_ = written_ + kCheckSpaceEvery;
  return Error::Ok();
}

Error ImageFile::Write(std::string_view bytes) {
  if (fd_ < 0) return Error(log::Sprintf("%s is not open for a body", tmp_path_));
  if (!WriteAll(fd_, bytes)) return LocalError("write", tmp_path_, errno);
  if (digest_ && EVP_DigestUpdate(digest_.get(), bytes.data(), bytes.size()) != 1) {
    digest_.reset();
  }
  written_ += static_cast<int64_t>(bytes.size());
  if (reserve_ != nullptr && written_ >= next_space_check_) {
    // Counted from written_, so one large write leads to one check, not one for each interval it
    // crossed.
    next_space_check_ = written_ + kCheckSpaceEvery;
    const int64_t more = object_size_ >= 0 ? object_size_ - written_ : 0;
    if (Error err = reserve_->Check(fd_, tmp_path_, more)) return err;
  }
  // If a flush fails, flushed_ stays put and the next Write tries again.
  if (written_ - flushed_ >= kFlushEvery) Flush();
  return Error::Ok();
}

void ImageFile::Flush() {
  // Only bytes whose whole file can be checked at the end are continued by
  // a later pull: there is nothing to keep the others for.
  if (fd_ < 0 || md5_.empty() || etag_.empty() || written_ == flushed_) return;
  // The data must reach the disk before the attribute that claims it; the other way round, a power
  // cut could leave a state naming bytes that were never stored. On failure the older state still
  // holds, as the file only grows.
  if (::fdatasync(fd_) != 0) return;
  ImageState s;
  s.key = key_;
  s.etag = etag_;
  s.kept = written_;
  s.object_size = object_size_;
  const std::string text = s.Encode();
  if (text.empty()) return;
  if (::fsetxattr(fd_, kImageStateAttribute, text.data(), text.size(), 0) != 0) {
    WarnNoState(tmp_path_, errno);
    return;
  }
  flushed_ = written_;
}

Error ImageFile::Complete() {
  if (fd_ < 0) return Error(log::Sprintf("%s is not open for a body", tmp_path_));
  // An unknown size (-1) skips this test.
  if (object_size_ >= 0 && written_ != object_size_) {
    return Error(log::Sprintf("%s holds %d bytes of an object of %d", tmp_path_, written_,
                              object_size_));
  }
  if (!md5_.empty() && digest_) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    // Finalising ends the digest: no more bytes can be added until Begin starts a new file.
    if (EVP_DigestFinal_ex(digest_.get(), digest, &n) == 1) {
      const std::string got = LowerHex(digest, n);
      if (got != md5_) {
        return Error(log::Sprintf("the body of %q has MD5 %s, but its ETag says %s", key_, got,
                                  md5_));
      }
    }
  }
  complete_ = true;
  return Error::Ok();
}

void ImageFile::Keep() {
  if (fd_ < 0) return;
  // Bytes with an ETag but no MD5 stay open, so held still offers them to a retry on this object.
  // Flush records nothing for them, so the destructor removes them.
  if (etag_.empty() || written_ == 0) {
    Discard();
    return;
  }
  Flush();
}

void ImageFile::Drop() { Discard(); }

void ImageFile::Discard() {
  Close();
  // unlink removes a link itself, not its target. A name that is already gone is no error.
  if (::unlink(tmp_path_.c_str()) != 0 && errno != ENOENT && errno != ENOTDIR) {
    log::Errorf("remove %s: %s", tmp_path_, std::strerror(errno));
  }
}

void ImageFile::Close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  written_ = flushed_ = 0;
  etag_.clear();
  md5_.clear();
  object_size_ = -1;
  from_earlier_pull_ = false;
  complete_ = false;
  digest_.reset();
}

Error ImageFile::PutInPlace() {
  if (fd_ < 0 || !complete_) return Error(log::Sprintf("%s is not a whole image", tmp_path_));
  struct stat st;
  // Taken after the last write, so size and time are final. Setting the attribute and renaming
  // change neither these nor the inode, so the state still matches under the final name.
  if (::fstat(fd_, &st) != 0) return LocalError("stat", tmp_path_, errno);
  ImageState s;
  s.key = key_;
  s.etag = etag_;
  s.size = st.st_size;
  s.mtime_ns = MtimeNs(st);
  s.inode = st.st_ino;
  // The state travels with the file: it is set before the rename. Without
  // one the image is only fetched whole next time, so a failure costs no
  // more; a partial's state must not stay behind on a whole image.
  const std::string text = s.Encode();
  if (text.empty()) {
    ::fremovexattr(fd_, kImageStateAttribute);
  } else if (::fsetxattr(fd_, kImageStateAttribute, text.data(), text.size(), 0) != 0) {
    WarnNoState(tmp_path_, errno);
  }
  // Flushed before it replaces the old one, so that after a power cut the
  // final name holds either the old or the new image.
  if (::fsync(fd_) != 0) return LocalError("fsync", tmp_path_, errno);
  Close();
  if (std::rename(tmp_path_.c_str(), final_path_.c_str()) != 0) {
    // Saved first, since Discard's own system calls may overwrite errno.
    const int err = errno;
    Discard();
    return LocalError("rename", tmp_path_ + " " + final_path_, err);
  }
  return Error::Ok();
}

}  // namespace robotsync
