#include "log/journal.h"

#include <sys/stat.h>
#include <unistd.h>

#include <optional>

#include <gtest/gtest.h>

#include "log/test_journal_server.h"

namespace robotsync::log {
namespace {

TEST(StringifyKeyTest, Cases) {
  struct Case {
    const char* in;
    const char* want;
  };
  const Case cases[] = {
      {"code_file", "CODE_FILE"},
      {"CODE_LINE", "CODE_LINE"},
      {"a.b-c", "A_B_C"},
      {"_x", "X"},
      {"__x", "_X"},
      {"caf\xC3\xA9", "CAF_"},  // one "_" for a two-byte character
      {"9lives", "9LIVES"},
      {"", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(StringifyKey(c.in), c.want);
  }
}

TEST(SerializeJournalFieldsTest, PlainAndBinaryForms) {
  const std::string payload =
      SerializeJournalFields({{"PRIORITY", "6"}, {"MESSAGE", "1 [INFO] hi\n"}});
  // "1 [INFO] hi" and its newline make 12 bytes, hence 0x0c. The explicit size of 8 keeps the zero
  // bytes, at which a plain literal would be cut off.
  const std::string want = std::string("PRIORITY=6\nMESSAGE\n") +
                           std::string("\x0c\0\0\0\0\0\0\0", 8) + "1 [INFO] hi\n\n";
  EXPECT_EQ(payload, want);
}

TEST(JournalSocketTest, AvailabilityFollowsTheSocket) {
  TestJournalServer server;
  EXPECT_TRUE(JournalAvailable(server.path()));
  EXPECT_FALSE(JournalAvailable(server.path() + ".missing"));
}

TEST(JournalSocketTest, SendsOneDatagram) {
  TestJournalServer server;
  JournalSocket socket(server.path());
  // The newline in the message selects the length-prefixed form, yet the entry is small enough to
  // go as a plain datagram.
  ASSERT_TRUE(socket.Send({{"PRIORITY", "3"}, {"MESSAGE", "two\nlines"}}).ok());
  const auto d = server.Receive();
  EXPECT_FALSE(d.via_descriptor);
  const DecodedFields want = {{"PRIORITY", "3"}, {"MESSAGE", "two\nlines"}};
  EXPECT_EQ(DecodeJournalPayload(d.payload), want);
}

TEST(JournalSocketTest, LargeEntryTravelsAsUnlinkedFileDescriptor) {
#ifdef ROBOT_SYNC_UNDER_EMULATOR
  GTEST_SKIP() << "qemu-user 7.2 reports a datagram that carries only a file descriptor as "
                  "sent but delivers nothing; this test runs on native builds";
#endif
  TestJournalServer server;
  JournalSocket socket(server.path());
  // 4 << 20 is 4194304 bytes, so sendto is expected to refuse the payload and Send to turn to the
  // temporary file.
  const std::string big(4 << 20, 'x');  // beyond any datagram size limit
  ASSERT_TRUE(socket.Send({{"PRIORITY", "6"}, {"MESSAGE", big + "\n"}}).ok());
  const auto d = server.Receive();
  ASSERT_TRUE(d.via_descriptor);
  EXPECT_EQ(d.file_path.rfind("/dev/shm/", 0), 0u) << d.file_path;
  // Linux adds this mark to the path of an open file whose name has been unlinked.
  EXPECT_NE(d.file_path.find("(deleted)"), std::string::npos) << d.file_path;
  const DecodedFields fields = DecodeJournalPayload(d.payload);
  ASSERT_EQ(fields.size(), 2u);
  EXPECT_EQ(fields[1].second, big + "\n");
}

// Under systemd, standard output is a stream to the journal that makes
// each line an entry: a block of lines goes as one entry instead. Anywhere
// else it is printed unchanged.
TEST(WriteBlockToStdoutTest, OneEntryWhenStandardOutputIsTheJournal) {
  TestJournalServer server;
  char path[] = "/tmp/stdout-test.XXXXXX";
  const int file = ::mkstemp(path);
  ASSERT_GE(file, 0);
  // Keeps the real standard output open under another number, so that it can be put back after the
  // loop.
  const int saved = ::dup(STDOUT_FILENO);
  ::fflush(stdout);
  ::dup2(file, STDOUT_FILENO);
  struct stat st;
  ::fstat(STDOUT_FILENO, &st);
  // Same form as systemd's value, device and inode, but taken from the file that now serves as
  // standard output.
  const std::string ours = std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
  struct Case {
    const char* name;
    std::optional<std::string> stream;  // JOURNAL_STREAM; none: unset
    std::string socket;
    bool to_journal;
  };
  const Case cases[] = {
      {"the journal", ours, server.path(), true},
      {"the journal, its socket gone", ours, server.path() + ".missing", false},
      {"another stream", std::to_string(st.st_dev) + ":1", server.path(), false},
      {"not under systemd", std::nullopt, server.path(), false},
      {"a malformed value", ours + "x", server.path(), false},
  };
  // Printed text is collected here and compared after standard output is restored; a failure
  // message for it inside the loop would go into the file.
  std::vector<std::string> printed;
  for (const Case& c : cases) {
    if (c.stream) {
      ::setenv("JOURNAL_STREAM", c.stream->c_str(), 1);
    } else {
      ::unsetenv("JOURNAL_STREAM");
    }
    EXPECT_EQ(::ftruncate(STDOUT_FILENO, 0), 0);
    // Truncating does not move the offset. Without the seek, the next block would land after a gap
    // of zero bytes.
    EXPECT_EQ(::lseek(STDOUT_FILENO, 0, SEEK_SET), 0);
    WriteBlockToStdout("Config {\n  a: 1\n}\n", c.socket);
    char buf[256] = {};
    // pread reads from the start without moving the offset, which this descriptor shares with
    // standard output.
    printed.push_back(std::string(buf, static_cast<size_t>(::pread(file, buf, sizeof(buf), 0))));
    if (c.to_journal) {
      // The entry lacks the final newline of the block, while the printed form checked below keeps
      // it.
      const DecodedFields want = {{"PRIORITY", "6"}, {"MESSAGE", "Config {\n  a: 1\n}"}};
      EXPECT_EQ(DecodeJournalPayload(server.Receive().payload), want) << c.name;
    }
  }
  ::unsetenv("JOURNAL_STREAM");
  ::dup2(saved, STDOUT_FILENO);
  ::close(saved);
  ::close(file);
  ::unlink(path);
  for (size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(printed[i], cases[i].to_journal ? "" : "Config {\n  a: 1\n}\n") << cases[i].name;
  }
}

TEST(JournalSocketTest, SendToAVanishedJournalIsAnError) {
  std::string path;
  {
    // The server is destroyed at the end of this block, so only its path is left to send to.
    TestJournalServer server;
    path = server.path();
  }
  JournalSocket socket(path);
  EXPECT_FALSE(socket.Send({{"PRIORITY", "6"}}).ok());
}

}  // namespace
}  // namespace robotsync::log
