#ifndef ROBOT_SYNC_TESTS_TEST_FILES_H_
#define ROBOT_SYNC_TESTS_TEST_FILES_H_

// Test only: what a test reads of files and objects.

#include <filesystem>
#include <string>
#include <string_view>

namespace robotsync::testing {

// The whole content of a file; empty when it cannot be read.
std::string ReadFile(const std::filesystem::path& path);

// The MD5 of "bytes" in lower-case hex, as S3's ETag of an object stored in
// one part has it between its quotes.
std::string Md5Hex(std::string_view bytes);
// The same between double quotes: the ETag itself.
std::string Md5Etag(std::string_view bytes);

}  // namespace robotsync::testing

#endif  // ROBOT_SYNC_TESTS_TEST_FILES_H_
