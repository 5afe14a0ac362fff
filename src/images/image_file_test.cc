#include "images/image_file.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>


#include "file_access.h"
#include "images/map_dir.h"
#include "test_certs.h"
#include "test_files.h"

namespace robotsync {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

using testing::Md5Hex;
using testing::ReadFile;

std::string Pattern(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>(i * 13 % 251);
  return s;
}

// A body as the download hands it over: the head, then the bytes.
s3::BodyHead Head(const std::string& object, int64_t first_byte = 0, bool md5 = true) {
  s3::BodyHead h;
  h.first_byte = first_byte;
  h.object_size = static_cast<int64_t>(object.size());
  h.etag = "\"" + Md5Hex(object) + "\"";
  if (md5) h.md5 = Md5Hex(object);
  return h;
}

class ImageFileTest : public ::testing::Test {
 protected:
  ImageFileTest() : dir_(testing::MakeTempDir("image-file")) {}
  ~ImageFileTest() override { fs::remove_all(dir_); }

  std::unique_ptr<ImageFile> File(const std::string& key = "k/map.pgm",
                                  const KeepFree* reserve = nullptr) {
    return std::make_unique<ImageFile>(tmp(), final(), key, reserve);
  }
  std::string tmp() const { return dir_ + "/tmp_map.pgm"; }
  std::string final() const { return dir_ + "/map.pgm"; }

  // Writes "object" whole through "file" and puts it in place.
  void WriteWhole(ImageFile& file, const std::string& object) {
    ASSERT_TRUE(file.Begin(Head(object)).ok());
    ASSERT_TRUE(file.Write(object).ok());
    ASSERT_TRUE(file.Complete().ok());
    ASSERT_TRUE(file.PutInPlace().ok());
  }

  std::string dir_;
};

TEST_F(ImageFileTest, AWholeImageIsPutInPlaceWithItsState) {
  const std::string object = Pattern(10000);
  std::ofstream(final()) << std::string(50000, 'x');  // an older, longer image
  auto file = File();
  WriteWhole(*file, object);
  EXPECT_EQ(ReadFile(final()), object);
  EXPECT_FALSE(fs::exists(tmp()));
  const std::optional<ImageState> state = ReadImageState(final());
  ASSERT_TRUE(state);
  EXPECT_FALSE(state->partial());
  EXPECT_EQ(state->key, "k/map.pgm");
  EXPECT_EQ(state->size, 10000);
  EXPECT_EQ(File()->HeldEtag(), "\"" + Md5Hex(object) + "\"");
  EXPECT_EQ(File("k/other.pgm")->HeldEtag(), "") << "another key's image";
}

// A robot started by hand under another umask still gets images that only
// the service may write and every reader may read, in directories alike.
TEST_F(ImageFileTest, ModesAreTheServicesWhateverTheUmask) {
  auto mode = [](const std::string& path) {
    struct stat st{};
    EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
  };
  const std::string object = Pattern(3 * 1024 * 1024);
  for (const mode_t mask : {mode_t{0}, mode_t{077}}) {
    SCOPED_TRACE(mask);
    const std::string root = dir_ + "/root" + std::to_string(mask);
    const std::string map_dir = root + "/6ba7b810-9dad-11d1-80b4-00c04fd430c8";
    const mode_t old_mask = ::umask(mask);
    const Error made = MapDir(root, UUID::Parse("6ba7b810-9dad-11d1-80b4-00c04fd430c8").value).Make();
    ImageFile file(map_dir + "/tmp_map.pgm", map_dir + "/map.pgm", "k/map.pgm", nullptr);
    WriteWhole(file, "P5 image");
    // A cut download's file, continued by the next pull, gets the mode too.
    {
      ImageFile cut(map_dir + "/tmp_usemap.pgm", map_dir + "/usemap.pgm", "k/usemap.pgm",
                    nullptr);
      ASSERT_TRUE(cut.Begin(Head(object)).ok());
      ASSERT_TRUE(cut.Write(std::string_view(object).substr(0, 2 * 1024 * 1024)).ok());
      cut.Keep();
    }
    ASSERT_EQ(::chmod((map_dir + "/tmp_usemap.pgm").c_str(), 0666), 0);
    ImageFile next(map_dir + "/tmp_usemap.pgm", map_dir + "/usemap.pgm", "k/usemap.pgm",
                   nullptr);
    next.Recover();
    ::umask(old_mask);
    ASSERT_TRUE(made.ok()) << made.text();
    ASSERT_GT(next.held().bytes, 0) << "the cut file was not continued";
    EXPECT_EQ(mode(root), 0755u);
    EXPECT_EQ(mode(map_dir), 0755u);
    EXPECT_EQ(mode(map_dir + "/map.pgm"), 0644u);
    EXPECT_EQ(mode(map_dir + "/tmp_usemap.pgm"), 0644u);
  }
}

TEST_F(ImageFileTest, AStaleFileOrALinkAtTheTemporaryNameIsReplacedNotFollowed) {
  const std::string victim = dir_ + "/victim";
  std::ofstream(victim) << "precious";
  ASSERT_EQ(::symlink(victim.c_str(), tmp().c_str()), 0);
  WriteWhole(*File(), "new");
  EXPECT_EQ(ReadFile(victim), "precious");
  EXPECT_EQ(ReadFile(final()), "new");
}

// A temporary file that cannot be created fails the body with the path and
// the system's reason; nothing is written.
TEST_F(ImageFileTest, ATemporaryFileThatCannotBeCreatedFailsTheBody) {
  const std::string read_only = dir_ + "/read-only";
  fs::create_directories(read_only);
  fs::permissions(read_only, fs::perms(0555));
  struct Case {
    std::string dir;
    std::string reason;
  };
  const Case cases[] = {{dir_ + "/none", "No such file or directory"},
                        {read_only, "Permission denied"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.dir);
    ImageFile file(c.dir + "/tmp_map.pgm", c.dir + "/map.pgm", "k", nullptr);
    Error err;
    testing::RunWithoutFileOverride([&] { err = file.Begin(Head("x")); });
    EXPECT_EQ(err.kind(), ErrorKind::kLocalIo) << err.text();
    EXPECT_EQ(err.text(), "open " + c.dir + "/tmp_map.pgm: " + c.reason);
    EXPECT_FALSE(fs::exists(c.dir + "/tmp_map.pgm"));
  }
}

// The whole file must have the MD5 its ETag promises: a body corrupted or
// cut on its way, that a proxy passed as whole, is refused, and so is a
// continued file whose kept bytes were damaged.
TEST_F(ImageFileTest, AFileWithoutItsObjectsMd5IsRefused) {
  const std::string object = Pattern(5000);
  auto file = File();
  s3::BodyHead head = Head(object);
  head.md5 = Md5Hex("something else");
  ASSERT_TRUE(file->Begin(head).ok());
  ASSERT_TRUE(file->Write(object).ok());
  const Error err = file->Complete();
  EXPECT_EQ(err.text(), "the body of \"k/map.pgm\" has MD5 " + Md5Hex(object) +
                            ", but its ETag says " + Md5Hex("something else"));
  EXPECT_FALSE(file->PutInPlace().ok()) << "only a whole, checked image goes in place";

  // Kept bytes damaged on disk between two pulls.
  auto first = File();
  ASSERT_TRUE(first->Begin(Head(object)).ok());
  ASSERT_TRUE(first->Write(object.substr(0, 3000)).ok());
  first->Keep();
  first.reset();
  {
    std::fstream f(tmp(), std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(100);
    f.put('!');
  }
  auto second = File();
  second->Recover();
  ASSERT_EQ(second->held().bytes, 3000);
  ASSERT_TRUE(second->Begin(Head(object, 3000)).ok());
  ASSERT_TRUE(second->Write(object.substr(3000)).ok());
  EXPECT_THAT(second->Complete().text(), HasSubstr("has MD5"));
}

// What a cut download kept is continued by the next pull (or the restarted
// service): its claimed bytes are hashed, whatever lies past them is cut
// off, and the rest appended gives the object.
TEST_F(ImageFileTest, KeptBytesAreContinuedByTheNextPull) {
  const std::string object = Pattern(20000);
  auto first = File();
  ASSERT_TRUE(first->Begin(Head(object)).ok());
  ASSERT_TRUE(first->Write(object.substr(0, 12000)).ok());
  first->Keep();
  first.reset();
  // Bytes written after the last flush, which a power cut may leave as
  // anything.
  std::ofstream(tmp(), std::ios::app | std::ios::binary) << "garbage";

  auto second = File();
  second->Recover();
  const s3::BodySink::Held held = second->held();
  EXPECT_EQ(held.bytes, 12000);
  EXPECT_EQ(held.etag, "\"" + Md5Hex(object) + "\"");
  EXPECT_EQ(held.object_size, 20000);
  EXPECT_TRUE(held.needs_md5);
  EXPECT_EQ(fs::file_size(tmp()), 12000u);
  ASSERT_TRUE(second->Begin(Head(object, 12000)).ok());
  ASSERT_TRUE(second->Write(object.substr(12000)).ok());
  ASSERT_TRUE(second->Complete().ok());
  ASSERT_TRUE(second->PutInPlace().ok());
  EXPECT_EQ(ReadFile(final()), object);
  EXPECT_FALSE(ReadImageState(final())->partial());
}

// Only bytes that can be trusted are continued; anything else left at the
// temporary name goes.
TEST_F(ImageFileTest, ATemporaryFileWithoutAUsableStateIsRemoved) {
  const std::string object = Pattern(20000);
  const std::string md5_etag = "\"" + Md5Hex(object) + "\"";
  auto state = [&](const std::string& key, const std::string& etag, int64_t kept) {
    ImageState s;
    s.key = key;
    s.etag = etag;
    s.kept = kept;
    s.object_size = 20000;
    return s.Encode();
  };
  auto set = [&](const std::string& text) {
    ASSERT_EQ(::setxattr(tmp().c_str(), kImageStateAttribute, text.data(), text.size(), 0), 0);
  };
  struct Case {
    const char* name;
    std::function<void()> make;
  };
  const Case cases[] = {
      {"no state", [&] { std::ofstream(tmp()) << object.substr(0, 100); }},
      {"another key's",
       [&] {
         std::ofstream(tmp()) << object.substr(0, 100);
         set(state("k/other.pgm", md5_etag, 100));
       }},
      {"an ETag that is no MD5",
       [&] {
         std::ofstream(tmp()) << object.substr(0, 100);
         set(state("k/map.pgm", "\"abc-2\"", 100));
       }},
      {"more claimed than the file holds",
       [&] {
         std::ofstream(tmp()) << object.substr(0, 100);
         set(state("k/map.pgm", md5_etag, 200));
       }},
      {"nothing claimed",
       [&] {
         std::ofstream(tmp()) << object.substr(0, 100);
         set(state("k/map.pgm", md5_etag, 0));
       }},
      {"a whole image's state",
       [&] {
         std::ofstream(tmp()) << object;
         ImageState s;
         s.key = "k/map.pgm";
         s.etag = md5_etag;
         s.size = 20000;
         set(s.Encode());
       }},
      {"a state this service did not write",
       [&] {
         std::ofstream(tmp()) << object.substr(0, 100);
         set("{\"key\":\"k/map.pgm\",\"etag\":1,\"kept\":100}");
       }},
      {"a link", [&] { ASSERT_EQ(::symlink("/etc/hostname", tmp().c_str()), 0); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(tmp());
    c.make();
    auto file = File();
    file->Recover();
    EXPECT_EQ(file->held().bytes, 0);
    EXPECT_FALSE(fs::exists(fs::symlink_status(tmp()))) << "left behind";
  }
}

// A long body is flushed as it arrives: the state on disk never claims a
// byte that was not flushed, and a power cut loses at most kFlushEvery.
TEST_F(ImageFileTest, ALongBodyIsFlushedAsItArrives) {
  const std::string object = Pattern(ImageFile::kFlushEvery * 2 + 12345);
  auto file = File();
  ASSERT_TRUE(file->Begin(Head(object)).ok());
  for (size_t at = 0; at < object.size(); at += 16384) {
    ASSERT_TRUE(file->Write(std::string_view(object).substr(at, 16384)).ok());
  }
  const std::optional<ImageState> state = ReadImageState(tmp());
  ASSERT_TRUE(state) << "no state before Keep";
  EXPECT_TRUE(state->partial());
  EXPECT_GE(state->kept, ImageFile::kFlushEvery * 2);
  EXPECT_LE(state->kept, static_cast<int64_t>(object.size()));
  EXPECT_EQ(state->object_size, static_cast<int64_t>(object.size()));
}

// An object whose ETag cannot be sent back can never be continued: a cut
// leaves nothing behind.
TEST_F(ImageFileTest, BytesWithoutAnETagToAskByAreNotKept) {
  auto file = File();
  s3::BodyHead head = Head("0123456789");
  head.etag.clear();
  head.md5.clear();
  ASSERT_TRUE(file->Begin(head).ok());
  ASSERT_TRUE(file->Write("01234").ok());
  file->Keep();
  EXPECT_EQ(file->held().bytes, 0);
  EXPECT_FALSE(fs::exists(tmp()));
}

// The reserve is checked before the body, with the size its head announces.
TEST_F(ImageFileTest, ABodyThatWouldEatIntoTheReserveIsRefused) {
  struct statvfs st;
  ASSERT_EQ(::statvfs(dir_.c_str(), &st), 0);
  const int64_t free = static_cast<int64_t>(st.f_bfree) * static_cast<int64_t>(st.f_frsize);
  if (free < (int64_t{3} << 30)) GTEST_SKIP() << "needs 3 GiB free under " << dir_;
  // A reserve 1 GiB below the free space: a 2 GiB object does not fit.
  const Result<KeepFree> reserve =
      KeepFree::Parse(std::to_string((free - (int64_t{1} << 30)) >> 20) + "M");
  ASSERT_TRUE(reserve.ok()) << reserve.error.text();
  auto file = File("k/map.pgm", &reserve.value);
  s3::BodyHead big = Head("x");
  big.object_size = int64_t{2} << 30;
  const Error err = file->Begin(big);
  EXPECT_TRUE(err.Is(ErrorKind::kNoSpace)) << err.text();
  EXPECT_THAT(err.text(), HasSubstr("no space for " + tmp() + ": its file system has "));
  EXPECT_THAT(err.text(), HasSubstr("2048.0 MiB more would leave less than the reserve of"));
  WriteWhole(*File("k/map.pgm", &reserve.value), Pattern(1 << 20));
  EXPECT_EQ(fs::file_size(final()), 1u << 20);
}

TEST(ImageStateTest, EncodeAndDecodeAgree) {
  ImageState whole;
  whole.key = "maps/m 1.pgm";
  whole.etag = "\"0123456789abcdef0123456789abcdef\"";
  whole.size = 12;
  whole.mtime_ns = 1797546892123456789;
  whole.inode = 42;
  ImageState partial = whole;
  partial.size = -1;
  partial.mtime_ns = 0;
  partial.inode = 0;
  partial.kept = 4194304;
  partial.object_size = 25165824;
  for (const ImageState& s : {whole, partial}) {
    const std::string text = s.Encode();
    ASSERT_FALSE(text.empty());
    EXPECT_EQ(ImageState::Decode(text), s) << text;
  }
  // What cannot be written is not: an ETag unfit to send back, a key that
  // is not UTF-8.
  ImageState bad = whole;
  bad.etag = "\"\xff\xfe" "abc\"";
  EXPECT_EQ(bad.Encode(), "");
  bad = whole;
  bad.key = "k\xff";
  EXPECT_EQ(bad.Encode(), "");
  // The state kept by earlier versions reads as before.
  EXPECT_TRUE(ImageState::Decode(
      R"({"etag":"\"e\"","inode":5,"key":"k","mtime_ns":1797546892000000000,"size":3})"));
}

}  // namespace
}  // namespace robotsync
