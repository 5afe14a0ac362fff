#ifndef ROBOT_SYNC_S3_S3_CLIENT_H_
#define ROBOT_SYNC_S3_S3_CLIENT_H_

// Object-storage download over the S3 REST API with libcurl: GetObject,
// path-style addressing, AWS Signature Version 4 in region "us-east-1".

#include <string>

#include "common/clock.h"
#include "common/error.h"
#include "common/random.h"
#include "link/link_policy.h"
#include "s3/body_sink.h"
#include "s3/downloader.h"
#include "s3/s3_settings.h"

namespace robotsync::s3 {

// How a download whose connection is cut is tried again within one call.
struct RetryPolicy {
  // Attempts in all, every one within the settings' DownloadTimeout.
  int max_attempts = 10;
  // The pause before the next attempt, lengthened or shortened by a random
  // share of up to a quarter.
  Duration pause = std::chrono::seconds(1);
};

class S3Client {
 public:
  // "clock" bounds the attempts and paces the pauses between them; it must
  // outlive the client. Without "random" the pauses' shares come from a
  // generator seeded here.
  S3Client(Settings settings, Clock& clock, RetryPolicy retry = {}, RandomSource random = {});

  // GetObject of "key" (in "version_id" when not empty) into "sink"; see
  // ObjectDownloader for the errors. A key that is empty or has an empty,
  // "." or ".." segment is refused (kInvalidParameter, "InvalidParameter")
  // before anything is sent.
  //
  // With fetch.if_none_match the request is conditional: a 304 answer
  // leaves the sink alone and sets fetch.not_modified. When the sink holds
  // the object's first bytes, only the rest is asked for ("Range", with
  // "If-Match" on the held bytes' ETag); an answer that does not continue
  // them exactly (a changed object, a range elsewhere, another size) drops
  // them and the object is fetched whole, and a 200 starts the sink afresh.
  // A body that stops short after bringing new bytes is tried again after
  // a short pause, up to the policy's attempts and the settings'
  // DownloadTimeout in all; an attempt that brings nothing ends the call.
  //
  // The body comes no faster than the lowest cap in force as each piece
  // arrives: MaxBytesPerSecond, the BandwidthSchedule's slot at the local
  // time, the link's cap. While the link holds downloads back, nothing is
  // sent, and a body under way stops at its next piece (or within a second
  // when none comes), keeping what arrived: kDeferred.
  Error Download(const std::string& key, const std::string& version_id, BodySink& sink,
                 ObjectFetch& fetch) const;

  // What object "key" is now, from the head of a GetObject of its first
  // byte alone (the transfer stops there): its ETag, the MD5 that ETag
  // promises, its size. Errors as for Download.
  Result<BodyHead> Probe(const std::string& key) const;

  // How the store answers one signed request for the first byte of "key",
  // an object that need not exist: whether the keys, the bucket and the
  // endpoint work. Only the one request is sent, and nothing is written.
  enum class Access {
    kOk,           // answered, the object there or not
    kWrongKey,     // the keys are refused
    kNoBucket,     // the bucket does not exist
    kUnreachable,  // no answer: the endpoint is wrong or the store down
    kTlsRefused,   // the TLS handshake failed
    kRefused,      // any other refusal
  };
  struct AccessAnswer {
    Access access = Access::kOk;
    Error error;  // why, unless kOk
  };
  AccessAnswer CheckAccess(const std::string& key) const;

  // The request URL: endpoint, bucket, then the key percent-encoded per
  // segment, and the versionId query parameter when given.
  std::string ObjectUrl(const std::string& key, const std::string& version_id) const;

  // The link whose state holds downloads back or caps them; none: no such
  // hold or cap. It must outlive the client.
  void set_link(const LinkPolicy* link) { link_ = link; }

 private:
  const Settings settings_;
  Clock& clock_;
  const RetryPolicy retry_;
  const RandomSource random_;
  const LinkPolicy* link_ = nullptr;
};

// The service's downloader: each download with the settings as the file
// holds them now (read again whenever it changed, see SettingsFile).
class S3Downloader final : public ObjectDownloader {
 public:
  // "clock" and "link" (when given) must outlive the downloader.
  // "credentials" take the place of the file's keys.
  S3Downloader(std::string settings_path, Clock& clock, const LinkPolicy* link = nullptr,
               Credentials credentials = {})
      : settings_(std::move(settings_path)),
        clock_(clock),
        link_(link),
        credentials_(std::move(credentials)) {}
  Error DownloadObjectVersions(const std::string& key, const std::string& version_id,
                               BodySink& sink, ObjectFetch& fetch) override;

 private:
  SettingsFile settings_;
  Clock& clock_;
  const LinkPolicy* const link_;
  const Credentials credentials_;
};

}  // namespace robotsync::s3

#endif  // ROBOT_SYNC_S3_S3_CLIENT_H_
