// Download throughput and peak memory of a 50 MB object: the service's
// downloader next to the curl command, same server, same run. Each download
// runs in a child process, whose peak resident size the kernel reports.
//
//   download_bench ENDPOINT      (an S3 server holding bucket "bucket001"
//                                 that accepts the keys S3RVER/S3RVER)

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <string>

#include "log/log.h"
#include "images/image_file.h"
#include "s3/s3_client.h"

namespace {

// 52,428,800 bytes, a multiple of 8, so the source is written as exactly 6,553,600 random words.
constexpr size_t kSize = 50u << 20;

// What one child process cost; peak_kb is in kilobytes, the unit Linux uses for ru_maxrss.
struct Run {
  double seconds = 0;
  long peak_kb = 0;
  bool ok = false;
};

// Forks, runs "body" in the child and waits for that child by pid, so the usage is this download's
// and not a sum over earlier ones. The time includes the fork and the exit.
template <typename Body>
Run InChild(Body body) {
  const auto t0 = std::chrono::steady_clock::now();
  const pid_t pid = ::fork();
  // _exit skips the exit handlers and stdio flush inherited from the parent, whose buffered output
  // could otherwise be printed twice.
  if (pid == 0) ::_exit(body() ? 0 : 1);
  int status = 0;
  rusage usage{};
  ::wait4(pid, &status, 0, &usage);
  Run r;
  r.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  r.peak_kb = usage.ru_maxrss;
  // A child killed by a signal counts as failed, as does a nonzero exit.
  r.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  return r;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace robotsync;
  if (argc != 2) {
    std::fprintf(stderr, "usage: download_bench ENDPOINT\n");
    return 2;
  }
  log::ConfigureFromEnvironment();
  const std::string endpoint = argv[1];
  char dir_template[] = "/tmp/download-bench.XXXXXX";
  const std::string dir = ::mkdtemp(dir_template);
  const std::string source = dir + "/source.bin";
  {
    // The fixed seed gives the same bytes on every run.
    std::mt19937_64 rng(1);
    // The enclosing block closes the stream, so the whole file is on disk for curl to read.
    std::ofstream out(source, std::ios::binary);
    for (size_t i = 0; i < kSize / 8; ++i) {
      const uint64_t v = rng();
      out.write(reinterpret_cast<const char*>(&v), 8);
    }
  }
  const std::string key = "bench/object-50mb.bin";
  const std::string put = "curl -sf --aws-sigv4 aws:amz:us-east-1:s3 -u S3RVER:S3RVER -H "
                          "'x-amz-content-sha256: UNSIGNED-PAYLOAD' -T " + source + " http://" +
                          endpoint + "/bucket001/" + key;
  if (std::system(put.c_str()) != 0) {
    std::fprintf(stderr, "upload failed\n");
    return 1;
  }

  s3::Settings config;
  config.AccessKey = config.SecretKey = "S3RVER";
  config.Endpoint = endpoint;
  config.Bucket = "bucket001";
  const std::string get_cmd =
      "curl -sf --aws-sigv4 aws:amz:us-east-1:s3 -u S3RVER:S3RVER -H 'x-amz-content-sha256: "
      "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855' -o " + dir +
      "/curl.bin http://" + endpoint + "/bucket001/" + key;
  for (int round = 0; round < 3; ++round) {
    // The client is built inside the child, so its memory counts towards the child's peak. Success
    // needs both the download and the move to ours.bin, the file compared at the end.
    const Run ours = InChild([&] {
      ImageFile file(dir + "/ours.tmp", dir + "/ours.bin", key, nullptr);
      ObjectFetch fetch;
      return s3::S3Client(config, SystemClock::Get()).Download(key, "", file, fetch).ok() &&
             file.PutInPlace().ok();
    });
    // The shell replaces the child, and its exit status becomes the result; "return false" is
    // reached only when execl fails.
    const Run curl = InChild([&] {
      ::execl("/bin/sh", "sh", "-c", get_cmd.c_str(), static_cast<char*>(nullptr));
      return false;
    });
    // The rate is in units of 1,048,576 bytes: 50 of them in 0.5 s print as 100.0 MB/s. A failed
    // download is marked here and the rounds go on.
    std::printf("round %d: downloader %6.1f MB/s peak %6ld KB%s | curl %6.1f MB/s peak %6ld KB%s\n",
                round + 1, kSize / 1048576.0 / ours.seconds, ours.peak_kb, ours.ok ? "" : " FAILED",
                kSize / 1048576.0 / curl.seconds, curl.peak_kb, curl.ok ? "" : " FAILED");
  }
  // cmp also exits nonzero when ours.bin is missing. This comparison alone decides the exit status
  // once the rounds have run.
  const bool same = std::system(("cmp -s " + source + " " + dir + "/ours.bin").c_str()) == 0;
  std::printf("downloaded file identical to the source: %s\n", same ? "yes" : "NO");
  if (std::system(("rm -rf " + dir).c_str()) != 0) std::fprintf(stderr, "could not remove %s\n", dir.c_str());
  return same ? 0 : 1;
}
