#include "s3/s3_settings.h"

#include "config/conf.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <tuple>
#include <utility>

#include <nlohmann/json.hpp>

#include "common/file_util.h"
#include "common/json_keys.h"
#include "log/log.h"

namespace robotsync::s3 {
namespace {

// Used just when no path is given: a settings file without "Bucket" leaves the bucket empty.
constexpr const char* kDefaultBucket = "bucket001";

}  // namespace

Result<Settings> LoadSettings(const std::string& path) {
  Result<std::string> text = ReadWholeFile(path, kLargestSettingsFile);
  if (!text.ok()) {
    // A file that is missing only costs downloads until it appears; one
    // that is no settings file at all (kBadSettings) is a fault of the
    // configuration, as a malformed one is.
    return {{}, Error(text.error.kind(), "load config conf failed: " + text.error.text())};
  }
  return ParseSettings(text.value, path);
}

Result<Settings> ParseSettings(std::string_view text, const std::string& path) {
  auto fail = [&](const std::string& why) -> Result<Settings> {
    return {{}, Error(ErrorKind::kBadSettings,
                      log::Sprintf("%s: %s, error: %s", kUndecodableSettings, path, why))};
  };
  nlohmann::json doc;
  try {
    doc = nlohmann::json::parse(text);
  } catch (const nlohmann::json::parse_error& e) {
    // The library's own texts quote what it read: only the position, or
    // the kind of fault, goes into ours.
    return fail(log::Sprintf("invalid JSON at byte %d", e.byte));
  } catch (const nlohmann::json::out_of_range&) {
    return fail("a number is out of range");
  } catch (const nlohmann::json::exception&) {
    return fail("invalid JSON");
  }
  if (!doc.is_object()) return fail("the settings are not a JSON object");

  Settings config;
  const std::pair<const char*, std::string*> texts[] = {{"AccessKey", &config.AccessKey},
                                                        {"SecretKey", &config.SecretKey},
                                                        {"Endpoint", &config.Endpoint},
                                                        {"Bucket", &config.Bucket}};
  for (const auto& [key, field] : texts) {
    const nlohmann::json* v = FieldValue(doc, key);
    if (v == nullptr) continue;
    if (!v->is_string()) return fail(std::string(key) + " is not a string");
    *field = v->get<std::string>();
    // Each goes into the requests' URL or headers (a CR LF in a key would
    // add headers of its own); the value is not quoted, as it may be secret.
    if (std::any_of(field->begin(), field->end(), [](char c) {
          return static_cast<unsigned char>(c) < 0x20 || c == 0x7f;
        })) {
      return fail(std::string(key) + " holds a control character");
    }
  }
  for (const char* key : {"DisableSSL", "Debug", "CheckMD5"}) {
    const nlohmann::json* v = FieldValue(doc, key);
    if (v != nullptr && !v->is_boolean()) {
      return fail(std::string(key) + " is not a boolean");
    }
  }
  if (const nlohmann::json* v = FieldValue(doc, "CheckMD5")) config.CheckMD5 = v->get<bool>();
  int64_t timeout_seconds = config.DownloadTimeout.count();
  // The least each may be: a size and a time of zero make no sense, a cap
  // of zero is none.
  const std::tuple<const char*, int64_t*, int64_t, const char*> numbers[] = {
      {"MaxObjectSize", &config.MaxObjectSize, 1, "a positive whole number"},
      {"DownloadTimeout", &timeout_seconds, 1, "a positive whole number of seconds"},
      {"MaxBytesPerSecond", &config.MaxBytesPerSecond, 0, "a whole number of bytes, 0 or more"}};
  for (const auto& [key, field, least, what] : numbers) {
    const nlohmann::json* v = FieldValue(doc, key);
    if (v == nullptr) continue;
    const bool too_large = v->is_number_unsigned() && v->get<uint64_t>() > uint64_t{INT64_MAX};
    if (!v->is_number_integer() || too_large || v->get<int64_t>() < least) {
      return fail(log::Sprintf("%s is not %s", key, what));
    }
    *field = v->get<int64_t>();
  }
  if (timeout_seconds > kLongestDownloadTimeout.count()) {
    return fail(log::Sprintf("DownloadTimeout is more than %d seconds (%d days)",
                             kLongestDownloadTimeout.count(),
                             std::chrono::duration_cast<std::chrono::days>(kLongestDownloadTimeout).count()));
  }
  config.DownloadTimeout = std::chrono::seconds(timeout_seconds);
  if (const nlohmann::json* v = FieldValue(doc, "BandwidthSchedule")) {
    if (!v->is_string()) return fail("BandwidthSchedule is not a string");
    Result<robotsync::BandwidthSchedule> schedule = robotsync::BandwidthSchedule::Parse(v->get<std::string>());
    if (!schedule.ok()) return fail("BandwidthSchedule: " + schedule.error.text());
    config.BandwidthSchedule = std::move(schedule.value);
  }
  return {std::move(config), Error::Ok()};
}

Result<Settings> NewConfig(const std::string& path) {
  Result<Settings> config;
  if (!path.empty()) {
    config = LoadSettings(path);
    if (!config.ok()) return config;
  } else {
    config.value.Bucket = kDefaultBucket;
  }
  config.value.DisableSSL = true;
  return config;
}

Result<Settings> SettingsFile::Current() {
  MutexLock lock(mu_);
  struct stat st;
  // A file that is not there is looked for again at every use.
  if (path_.empty() || ::stat(path_.c_str(), &st) != 0) {
    read_.reset();
    return read_file_(path_);
  }
  const Identity now{st.st_dev, st.st_ino, st.st_size,
                     int64_t{st.st_mtim.tv_sec} * 1000000000 + st.st_mtim.tv_nsec,
                     int64_t{st.st_ctim.tv_sec} * 1000000000 + st.st_ctim.tv_nsec};
  if (read_ && *read_ == now) return last_;
  // Taken before the read: a change during it is read at the next use.
  last_ = read_file_(path_);
  read_ = now;
  return last_;
}

void UseCredentials(const Credentials& credentials, Settings* settings) {
  if (credentials.s3_access_key) settings->AccessKey = *credentials.s3_access_key;
  if (credentials.s3_secret_key) settings->SecretKey = *credentials.s3_secret_key;
}

std::vector<std::string> Placeholders(const Settings& settings) {
  std::vector<std::string> out;
  if (IsPlaceholderAddress(settings.Endpoint)) out.push_back("Endpoint");
  if (IsPlaceholderAccessKey(settings.AccessKey)) out.push_back("AccessKey");
  if (IsPlaceholderSecret(settings.SecretKey)) out.push_back("SecretKey");
  return out;
}

}  // namespace robotsync::s3
