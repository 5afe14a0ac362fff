/*
 * Signs identities with a generated RSA key, writes them to a temporary directory beside good or
 * unsuitable key files and checks what set-up makes of them. The helpers build on each other:
 * TestKey supplies the key for both DER encoders and for SignBase64, Pem wraps the DER, and
 * IdentityJson places a signature in the JSON. The fixture gives a test its own directory and
 * captures the log, so that silence can be asserted as well as messages. Polling is driven by a
 * ManualClock from a second thread instead of by real time.
 */
#include "identity/robot.h"

#include <filesystem>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/encoder.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <stdlib.h>

#include <csignal>
#include <fstream>
#include <thread>

#include "log/test_log_support.h"

namespace robotsync {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// One RSA key pair for the whole test binary.
EVP_PKEY* TestKey() {
  // Generated on the first call and kept until the process ends, so signatures and key files come
  // from the same pair.
  static EVP_PKEY* key = EVP_RSA_gen(2048);
  return key;
}

std::string Pem(const std::string& label, const std::string& der) {
  BIO* bio = BIO_new(BIO_s_mem());
  // The empty header string leaves the PEM block without header lines.
  PEM_write_bio(bio, label.c_str(), "", reinterpret_cast<const unsigned char*>(der.data()),
                static_cast<long>(der.size()));
  char* data = nullptr;
  // The pointer leads into the BIO's own memory, so the text has to be copied before BIO_free.
  const long n = BIO_get_mem_data(bio, &data);
  std::string out(data, static_cast<size_t>(n));
  BIO_free(bio);
  return out;
}

std::string Pkcs1PublicDer() {
  // For an RSA public key "type-specific" means the bare PKCS#1 structure, which the verifier
  // takes. SpkiDer yields the same key in the SubjectPublicKeyInfo wrapping, which it refuses.
  OSSL_ENCODER_CTX* ctx = OSSL_ENCODER_CTX_new_for_pkey(TestKey(), EVP_PKEY_PUBLIC_KEY, "DER",
                                                        "type-specific", nullptr);
  unsigned char* data = nullptr;
  size_t len = 0;
  OSSL_ENCODER_to_data(ctx, &data, &len);
  std::string out(reinterpret_cast<char*>(data), len);
  OPENSSL_free(data);
  OSSL_ENCODER_CTX_free(ctx);
  return out;
}

std::string SpkiDer() {
  unsigned char* data = nullptr;
  // With a null pointer passed in, i2d_PUBKEY allocates the buffer itself, and it must be freed
  // with OPENSSL_free.
  const int len = i2d_PUBKEY(TestKey(), &data);
  std::string out(reinterpret_cast<char*>(data), static_cast<size_t>(len));
  OPENSSL_free(data);
  return out;
}

// RSA PKCS#1 v1.5 over the MD5 digest of "text", in standard Base64.
std::string SignBase64(const std::string& text) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int digest_len = 0;
  EVP_Digest(text.data(), text.size(), digest, &digest_len, EVP_md5(), nullptr);
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(TestKey(), nullptr);
  EVP_PKEY_sign_init(ctx);
  EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING);
  // Naming the digest makes the padding include MD5's identifier. The verifier sets the same, and
  // without it here the signatures would not match.
  EVP_PKEY_CTX_set_signature_md(ctx, EVP_md5());
  size_t sig_len = 0;
  // A null output only asks for the largest signature size; the second call signs and stores the
  // real length.
  EVP_PKEY_sign(ctx, nullptr, &sig_len, digest, digest_len);
  std::string sig(sig_len, '\0');
  EVP_PKEY_sign(ctx, reinterpret_cast<unsigned char*>(sig.data()), &sig_len, digest, digest_len);
  EVP_PKEY_CTX_free(ctx);
  // Four characters for each started group of three bytes, plus the NUL that EVP_EncodeBlock
  // appends. A 2048-bit key signs in 256 bytes: 4 * 86 + 1 = 345 are reserved, and the resize to
  // 344 drops the NUL.
  std::string b64(4 * ((sig_len + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(b64.data()),
                                reinterpret_cast<const unsigned char*>(sig.data()),
                                static_cast<int>(sig_len));
  b64.resize(static_cast<size_t>(n));
  return b64;
}

// Starts with neither file present, so a test writes just the ones it is about.
class IdentityTest : public ::testing::Test {
 protected:
  IdentityTest() {
    // mkdtemp overwrites the X's in place and therefore needs a writable array.
    char dir[] = "/tmp/identity-test.XXXXXX";
    dir_ = ::mkdtemp(dir);
    paths_.config = dir_ + "/conf";
    paths_.pubkey = dir_ + "/pubkey";
    log::L().SetOutput(capture_);
  }
  ~IdentityTest() override {
    // The logger outlives the fixture, so its output goes back to standard error.
    log::L().SetOutput(std::make_shared<log::FdOutput>(2));
    // The overload with an error code is used because a destructor must not throw.
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }
  // The temporary stream is closed at the end of the statement, so the text is in the file before
  // the next statement reads it. An existing file is replaced.
  void Write(const std::string& path, const std::string& text) { std::ofstream(path) << text; }

  std::string dir_;
  IdentityPaths paths_;
  std::optional<RobotInitConfig> identity_;  // set by a successful set-up
  std::shared_ptr<log::LogCapture> capture_ = std::make_shared<log::LogCapture>();
};

// Initialised before main runs; TestKey's function-local static makes the key available even then.
const std::string kGoodKey = Pem("RSA PUBLIC KEY", Pkcs1PublicDer());

// An empty "auth" stands for a good signature over "aa:bb:cc@robot-1". The arguments are pasted in
// unescaped, so they must be valid inside a JSON string. "Extra" is there to show that unknown
// keys do no harm.
std::string IdentityJson(const std::string& robot_id_key = "RobotId", const std::string& mac_key = "Mac",
                         const std::string& auth_key = "Auth", std::string auth = "") {
  if (auth.empty()) auth = SignBase64("aa:bb:cc@robot-1");
  return "{\"" + robot_id_key + "\": \"robot-1\", \"" + mac_key + "\": \"aa:bb:cc\", \"" +
         auth_key + "\": \"" + auth + "\", \"Extra\": 5}";
}

TEST_F(IdentityTest, CheckTable) {
  struct Case {
    const char* name;
    std::string identity;
    std::string key;
    bool valid;
    std::string error_starts;  // empty: no error
  };
  // The two Base64 cases fail for different reasons: "QUJD!A==" has a valid length of 8 and fails
  // on "!", while "QUJDRA" has 6 characters and fails on the length. The wrapped key is tried
  // under both labels, since the DER decides and not the label.
  const Case cases[] = {
      {"good signature", IdentityJson(), kGoodKey, true, ""},
      {"any PEM label", IdentityJson(), Pem("WHATEVER", Pkcs1PublicDer()), true, ""},
      {"keys in lower case", IdentityJson("robotid", "mac", "auth"), kGoodKey, true, ""},
      {"signature over RobotId@Mac", IdentityJson("RobotId", "Mac", "Auth", SignBase64("robot-1@aa:bb:cc")),
       kGoodKey, false, "verify fail,err is "},
      {"Auth outside the alphabet", IdentityJson("RobotId", "Mac", "Auth", "QUJD!A=="), kGoodKey,
       false, "illegal base64 data"},
      {"Auth without padding", IdentityJson("RobotId", "Mac", "Auth", "QUJDRA"), kGoodKey, false,
       "illegal base64 data"},
      {"RobotId not a string", "{\"RobotId\": 5}", kGoodKey, false, "json: cannot unmarshal"},
      {"not JSON", "robot-1", kGoodKey, false, "[json.exception"},
      {"SubjectPublicKeyInfo as PUBLIC KEY", IdentityJson(), Pem("PUBLIC KEY", SpkiDer()), false,
       "x509: failed to parse public key"},
      {"SubjectPublicKeyInfo as RSA PUBLIC KEY", IdentityJson(), Pem("RSA PUBLIC KEY", SpkiDer()),
       false, "x509: failed to parse public key"},
      {"no PEM block", IdentityJson(), "just text\n", false,
       "failed to parse PEM block containing the public key"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Write(paths_.config, c.identity);
    Write(paths_.pubkey, c.key);
    // New for each case, so an identity set by an earlier case cannot pass for this one's.
    std::optional<RobotInitConfig> identity;
    const Result<bool> r = checkInitConfig(&identity, paths_);
    EXPECT_EQ(r.value, c.valid);
    if (c.error_starts.empty()) {
      EXPECT_TRUE(r.error.ok()) << r.error.text();
      ASSERT_TRUE(identity.has_value());
      EXPECT_EQ(identity->robotid(), "robot-1");
      EXPECT_EQ(identity->mac(), "aa:bb:cc");
    } else {
      EXPECT_THAT(r.error.text(), StartsWith(c.error_starts));
      EXPECT_FALSE(identity.has_value()) << "a failed check set the identity";
    }
  }
}

TEST(DecodeRobotInitConfigTest, NullAndMissingLeaveFieldsEmpty) {
  // "mAC" matches no key exactly and so exercises the search that ignores case.
  Result<RobotInitConfig> r = DecodeRobotInitConfig("{\"RobotId\": null, \"mAC\": \"m\"}");
  ASSERT_TRUE(r.ok()) << r.error.text();
  EXPECT_EQ(r.value.robotid(), "");
  EXPECT_EQ(r.value.mac(), "m");
  EXPECT_EQ(r.value.auth(), "");
}

// Standard Base64 with padding, line breaks ignored; blanks, a missing pad
// or "=" before the end refused (OpenSSL alone would take all three).
TEST(DecodeRobotInitConfigTest, AuthIsStrictBase64) {
  struct Case {
    const char* auth;
    const char* bytes;  // null: refused
  };
  // The escaped \r\n becomes real line-break characters in the JSON parser, and these are dropped
  // before the length is checked. "aGk=aGk=" has a good length of 8 and pad 1, but its first "="
  // is at 3, below 7, so padding inside the text is refused.
  const Case cases[] = {
      {"", ""},           {"aGk=", "hi"},  {"aGVsbA==", "hell"}, {"aGVs", "hel"},
      {"aG\\r\\nk=", "hi"}, {"aGk", nullptr}, {" aGk=", nullptr},   {"aGk= ", nullptr},
      {"a=Gk", nullptr},  {"aG=k", nullptr}, {"a===", nullptr},   {"aGk=aGk=", nullptr},
      {"aG!k", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.auth);
    Result<RobotInitConfig> r =
        DecodeRobotInitConfig(std::string("{\"Auth\": \"") + c.auth + "\"}");
    if (c.bytes == nullptr) {
      EXPECT_THAT(r.error.text(), HasSubstr("illegal base64 data"));
    } else {
      ASSERT_TRUE(r.ok()) << r.error.text();
      EXPECT_EQ(r.value.auth(), c.bytes);
    }
  }
}

TEST_F(IdentityTest, UnreadableIdentityFileIsAnInvalidConfiguration) {
  // stat succeeds on a directory, so the existence check passes and only the read fails. That is
  // the one way to the message expected below.
  ASSERT_EQ(::mkdir(paths_.config.c_str(), 0755), 0);  // exists, cannot be read as a file
  Write(paths_.pubkey, kGoodKey);
  ManualClock clock;
  Result<IdentityStatus> r = SetupRobotInitConfig(false, &identity_, clock, paths_);
  EXPECT_EQ(r.value, IdentityStatus::kMissing);
  EXPECT_EQ(r.error.text(), "check init config fail");
  EXPECT_THAT(capture_->text(), HasSubstr("[ERROR] [SetupRobotInitConfig] invalid init config"));
}

TEST_F(IdentityTest, MissingFilesWithoutWaiting) {
  ManualClock clock;  // a sleep on it would never end
  // With neither file there, the config is named because it is looked for first.
  EXPECT_EQ(SetupRobotInitConfig(false, &identity_, clock, paths_).error.text(), "config file is not exist");
  Write(paths_.config, IdentityJson());
  EXPECT_EQ(SetupRobotInitConfig(false, &identity_, clock, paths_).error.text(), "pub key file is not exist");
  // Without waiting, a missing file is reported through the error alone.
  EXPECT_EQ(capture_->text(), "");
}

TEST_F(IdentityTest, WaitFlagPollsEveryFiveSeconds) {
  ManualClock clock;
  Result<IdentityStatus> result{IdentityStatus::kMissing, Error("not finished")};
  // Set-up blocks in its sleep, so it runs on a thread of its own while this one moves the clock.
  std::thread setup([&] { result = SetupRobotInitConfig(true, &identity_, clock, paths_); });
  const std::string no_config = "[ERROR] [SetupRobotInitConfig] robot init config is not exist";
  const std::string no_key = "[ERROR] [SetupRobotInitConfig] robot config pub key is not exist";
  auto count = [&](const std::string& needle) {
    const std::string text = capture_->text();
    size_t n = 0;
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
    return n;
  };
  // Once set-up is asleep it has finished logging for this round, so the counts are stable.
  clock.WaitForSleepers(1);
  EXPECT_EQ(count(no_config), 1u);
  // Four of the five seconds are not enough for another poll; the one second added afterwards
  // completes the interval and brings the second message.
  clock.Advance(std::chrono::seconds(4));
  clock.WaitForSleepers(1);
  EXPECT_EQ(count(no_config), 1u);
  clock.Advance(std::chrono::seconds(1));
  clock.WaitForSleepers(1);
  EXPECT_EQ(count(no_config), 2u);

  // Written before the clock moves, so the next poll finds the whole file and goes on to miss the
  // key.
  Write(paths_.config, IdentityJson());
  clock.Advance(std::chrono::seconds(5));
  clock.WaitForSleepers(1);
  EXPECT_EQ(count(no_key), 1u);
  Write(paths_.pubkey, kGoodKey);
  clock.Advance(std::chrono::seconds(5));
  // The thread writes "result" and "identity_" without a lock, so they may be read only after the
  // join.
  setup.join();
  EXPECT_TRUE(result.ok()) << result.error.text();
  EXPECT_EQ(result.value, IdentityStatus::kVerified);
  ASSERT_TRUE(identity_.has_value());
  EXPECT_EQ(identity_->robotid(), "robot-1");
  // Unchanged, as the last poll found both files and had nothing to log.
  EXPECT_EQ(count(no_config), 2u);
  EXPECT_EQ(count(no_key), 1u);
}

// Start-up ends the process on this outcome (the end-to-end tests see it).
TEST_F(IdentityTest, PresentButForgedIdentityIsRejected) {
  // A genuine signature by the right key, but over "robot-2" while the JSON says "robot-1".
  Write(paths_.config, IdentityJson("RobotId", "Mac", "Auth", SignBase64("aa:bb:cc@robot-2")));
  Write(paths_.pubkey, kGoodKey);
  ManualClock clock;
  Result<IdentityStatus> r = SetupRobotInitConfig(false, &identity_, clock, paths_);
  EXPECT_EQ(r.value, IdentityStatus::kRejected);
  EXPECT_THAT(r.error.text(), ::testing::StartsWith("verify fail,err is "));
  EXPECT_FALSE(identity_.has_value());
  EXPECT_EQ(capture_->text(), "");
}

TEST(PathExistsTest, NotFoundIsNoError) {
  Result<bool> r = PathExists("/nonexistent/file");
  EXPECT_TRUE(r.ok());
  EXPECT_FALSE(r.value);
  r = PathExists("/");
  EXPECT_TRUE(r.value);
  // Relies on /etc/hostname being a plain file: looking below it fails with ENOTDIR, which is not
  // taken for "not found".
  r = PathExists("/etc/hostname/below-a-file");
  EXPECT_FALSE(r.ok());
  EXPECT_THAT(r.error.text(), HasSubstr("Not a directory"));
}

}  // namespace
}  // namespace robotsync
