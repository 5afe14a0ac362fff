#ifndef ROBOT_SYNC_CONFIG_INI_H_
#define ROBOT_SYNC_CONFIG_INI_H_

// A reader for INI files as our configuration files are written:
// - "#" or ";" at the start of a line is a comment; blank lines are skipped;
// - "[name]" opens a section; lines before the first belong to "DEFAULT";
// - "name = value" or "name: value", split at the first "=" or ":";
// - a value starting with ` or """ runs literally to the matching quote,
//   possibly on a later line; otherwise a trailing backslash continues it
//   on the next line; otherwise "#" or ";" starts an inline comment, and one
//   pair of surrounding quotes is removed;
// - "%(name)s" is replaced by the value of "name" in the same section or in
//   "DEFAULT", nested at most 99 deep; a reference that leads back to a
//   key on its own path, or a value that grows past kMaxValueSize, is an
//   error;
// - a repeated section continues the first, a repeated key keeps the last;
// - a leading byte-order mark is skipped.
// Names are case-sensitive.

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace robotsync {

inline constexpr const char* kDefaultSection = "DEFAULT";
// The longest value that references may expand to.
inline constexpr size_t kMaxValueSize = 64 * 1024;

class IniFile {
 public:
  // Parses text; the error names the offending line.
  static Result<IniFile> Parse(std::string_view text);
  static Result<IniFile> Load(const std::string& path);

  // A section's header or a key as the file writes it, with its line.
  struct Name {
    std::string section;
    std::string key;  // empty for the section's header
    size_t line = 0;
  };
  // Every section header and key, in the file's order; a repeated one once
  // for each line that writes it.
  const std::vector<Name>& names() const { return names_; }

  bool HasSection(const std::string& section) const;
  // The value with references resolved; nullopt when the key is absent.
  // The error names the key and the reference that failed.
  Result<std::optional<std::string>> Value(const std::string& section,
                                           const std::string& key) const;

 private:
  struct Section {
    std::map<std::string, std::string> values;  // raw values
  };
  const std::string* RawValue(const std::string& section, const std::string& key) const;
  // "text" with its references resolved in "section"; "path" holds the
  // keys being expanded, outermost first.
  Result<std::string> Expand(const std::string& section, const std::string& text,
                             std::vector<std::string>* path) const;

  std::map<std::string, Section> sections_;
  std::vector<Name> names_;
};

}  // namespace robotsync

#endif  // ROBOT_SYNC_CONFIG_INI_H_
