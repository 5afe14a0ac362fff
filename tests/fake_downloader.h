#ifndef ROBOT_SYNC_TESTS_FAKE_DOWNLOADER_H_
#define ROBOT_SYNC_TESTS_FAKE_DOWNLOADER_H_

// Test only: an object store in memory behind the ObjectDownloader seam,
// for the work-map pull's tests. It follows the real client's rules of one
// download (S3Client): the download contract test in s3_client_test runs
// one table of outcomes against both, so that the two cannot part.

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "link/link_policy.h"
#include "s3/downloader.h"
#include "s3/etag.h"
#include "test_files.h"

namespace robotsync::testing {

// Objects by key, written through the sink as the real downloader does; a
// key mapped to an error fails with it after some of its body arrived, and
// a key with a cut brings only that many bytes of its body and fails as a
// dropped connection.
class FakeDownloader : public ObjectDownloader {
 public:
  Error DownloadObjectVersions(const std::string& key, const std::string& version_id,
                               s3::BodySink& sink, ObjectFetch& fetch) override {
    calls.push_back(key);
    conditions.push_back(fetch.if_none_match);
    continued_from.push_back(sink.held().bytes);
    if (check) check(key);
    if (before) before(key);
    EXPECT_EQ(version_id, "");
    if (link != nullptr && link->Holding()) {
      return Error(ErrorKind::kDeferred, "the link is metered: the download waits for an unmetered link");
    }
    if (key.empty()) {
      return Error(ErrorKind::kInvalidParameter, "InvalidParameter: 1 validation error(s) found.");
    }
    if (auto e = errors.find(key); e != errors.end()) {
      // Some of the body arrived before the failure, of an object without
      // an ETag to ask again with.
      if (Error err = sink.Begin({0, 100, "", ""})) return err;
      if (Error err = sink.Write("P5 half")) return err;
      sink.Keep();
      return e->second;
    }
    auto it = objects.find(key);
    if (it == objects.end()) {
      return Error(ErrorKind::kNotFound, "NoSuchKey: The specified key does not exist.");
    }
    const std::string& body = it->second;
    std::string etag = Md5Etag(body);
    if (auto e = etags.find(key); e != etags.end()) etag = e->second;
    fetch.etag = s3::IsSendableEtag(etag) ? etag : "";
    if (!ignore_conditions && fetch.if_none_match == etag) {
      fetch.not_modified = true;
      return Error::Ok();
    }
    s3::BodyHead head{0, static_cast<int64_t>(body.size()), fetch.etag,
                      s3::IsPlainMd5(etag) ? etag.substr(1, 32) : ""};
    // Held bytes go on only with their own object, as If-Match makes sure,
    // and only when the server answers with the part asked for.
    const s3::BodySink::Held held = sink.held();
    if (held.bytes > 0 && held.etag == etag && !answer_other_range) {
      head.first_byte = held.bytes;
    } else if (held.bytes > 0) {
      sink.Drop();
    }
    if (Error err = sink.Begin(head)) {
      sink.Drop();
      fetch.body_failed = err.Is(ErrorKind::kLocalIo);
      return err;
    }
    size_t end = body.size();
    if (auto cut = cuts.find(key); cut != cuts.end()) {
      end = std::min(end, static_cast<size_t>(head.first_byte) + cut->second);
    }
    const std::string_view part = std::string_view(body).substr(
        static_cast<size_t>(head.first_byte), end - static_cast<size_t>(head.first_byte));
    if (Error err = sink.Write(part)) {
      sink.Drop();
      return err;
    }
    fetch.body_bytes += static_cast<int64_t>(part.size());
    if (end < body.size()) {
      sink.Keep();
      return Error(ErrorKind::kConnection, "read body: Recv failure: Connection reset by peer");
    }
    Error err = sink.Complete();
    if (err) sink.Drop();
    return err;
  }
  std::map<std::string, std::string> objects;
  std::map<std::string, std::string> etags;  // a key's ETag, when not its MD5
  std::map<std::string, size_t> cuts;        // body bytes a download of the key brings
  bool ignore_conditions = false;  // a server that answers every GET in full
  std::vector<std::string> conditions;  // each download's If-None-Match
  std::vector<int64_t> continued_from;  // the bytes each download found held
  std::map<std::string, Error> errors;
  bool answer_other_range = false;  // a server whose parts are not the ones asked for
  std::function<void(const std::string& key)> check;   // runs as each download begins
  std::function<void(const std::string& key)> before;  // runs after it
  std::vector<std::string> calls;
  // While it holds downloads back, nothing is fetched (kDeferred).
  const LinkPolicy* link = nullptr;
};

}  // namespace robotsync::testing

#endif  // ROBOT_SYNC_TESTS_FAKE_DOWNLOADER_H_
