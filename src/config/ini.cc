/*
 * Reads INI text into raw values by section and key, and resolves %(name)s references only when a
 * value is asked for. Parse walks the text through one Lines cursor, which quoted and continued
 * values also advance, so the main loop resumes after their last line. It also records each header
 * and key with its line number. Value looks up the raw text and Expand replaces its references
 * recursively, so a bad reference is an error for the key that is read, not for the whole file.
 */
#include "config/ini.h"

#include <algorithm>

#include "common/file_util.h"
#include "log/format.h"

namespace robotsync {
namespace {

constexpr int kMaxReferenceDepth = 99;
constexpr std::string_view kBom = "\xEF\xBB\xBF";
constexpr std::string_view kTripleQuote = "\"\"\"";
constexpr std::string_view kBlanks = " \t\r\f\v";

std::string_view TrimLeft(std::string_view s) {
  const size_t i = s.find_first_not_of(kBlanks);
  return i == std::string_view::npos ? std::string_view() : s.substr(i);
}

std::string_view Trim(std::string_view s) {
  s = TrimLeft(s);
  const size_t j = s.find_last_not_of(kBlanks);
  return j == std::string_view::npos ? std::string_view() : s.substr(0, j + 1);
}

Error LineError(size_t line_no, std::string_view what, std::string_view line) {
  return Error(log::Sprintf("line %d: %s: %s", line_no, what, std::string(Trim(line))));
}

// A cursor over the text that counts lines from 1. The text is viewed, not copied, so it must
// outlive the cursor and the lines it hands out.
class Lines {
 public:
  explicit Lines(std::string_view text) : text_(text) {}
  // The next line without its "\n"; false at the end.
  bool Next(std::string_view* line) {
    if (pos_ > text_.size()) return false;
    const size_t end = text_.find('\n', pos_);
    if (end == std::string_view::npos) {
      *line = text_.substr(pos_);
      // One past the end marks the text as used up. A position equal to the size still yields a
      // last empty line, as after a final newline.
      pos_ = text_.size() + 1;
    } else {
      *line = text_.substr(pos_, end - pos_);
      pos_ = end + 1;
    }
    ++number_;
    return true;
  }
  size_t number() const { return number_; }

 private:
  std::string_view text_;
  size_t pos_ = 0;
  size_t number_ = 0;
};

// A value quoted with "quote", starting right after the opening quote on
// the current line. Reads further lines until the closing quote.
Result<std::string> ReadLiteral(std::string_view rest, std::string_view quote, Lines* lines,
                                size_t start_line) {
  std::string value;
  std::string_view chunk = rest;
  while (true) {
    const size_t close = chunk.find(quote);
    if (close != std::string_view::npos) {
      value.append(chunk.substr(0, close));
      // Whatever follows the closing quote on its line is dropped.
      return {std::move(value), Error::Ok()};
    }
    value.append(chunk);
    // Next removes the newline, so it is put back to keep a literal of several lines as written.
    value += '\n';
    if (!lines->Next(&chunk)) {
      return {"", Error(log::Sprintf("line %d: value quoted with %s is never closed",
                                     start_line, std::string(quote)))};
    }
  }
}

std::string StripInlineCommentAndQuotes(std::string_view value) {
  // The comment is cut before quotes are looked at, so plain quotes do not protect a # or ;.
  const size_t comment = value.find_first_of("#;");
  if (comment != std::string_view::npos) value = Trim(value.substr(0, comment));
  if (value.size() >= 2) {
    const char q = value.front();
    // The closing quote must be the first one after the opening quote: 'a' loses its pair, while
    // 'a' 'b' is kept whole.
    if ((q == '"' || q == '\'') && value.back() == q &&
        value.find(q, 1) == value.size() - 1) {
      value = value.substr(1, value.size() - 2);
    }
  }
  return std::string(value);
}

}  // namespace

Result<IniFile> IniFile::Parse(std::string_view text) {
  if (text.starts_with(kBom)) text.remove_prefix(kBom.size());
  IniFile ini;
  // Created up front, so keys before the first header have a section and DEFAULT exists even in an
  // empty file.
  ini.sections_[kDefaultSection];
  std::string current = kDefaultSection;
  Lines lines(text);
  std::string_view raw;
  while (lines.Next(&raw)) {
    // Taken now because a quoted or continued value moves the cursor on; errors and names refer to
    // the line where the key starts.
    const size_t line_no = lines.number();
    std::string_view line = TrimLeft(raw);
    if (line.empty() || line.front() == '#' || line.front() == ';') continue;
    line = Trim(line);

    if (line.front() == '[') {
      // The last bracket closes the header, so [a]b] names the section a]b, and text after that
      // bracket is ignored.
      const size_t close = line.rfind(']');
      if (close == std::string_view::npos) {
        return {{}, LineError(line_no, "unclosed section header", line)};
      }
      const std::string_view name = Trim(line.substr(1, close - 1));
      if (name.empty()) return {{}, LineError(line_no, "empty section name", line)};
      current = std::string(name);
      // Creates the section even if no key follows; for a repeated header the earlier values stay.
      ini.sections_[current];
      ini.names_.push_back({current, "", line_no});
      continue;
    }

    const size_t sep = line.find_first_of("=:");
    if (sep == std::string_view::npos) {
      return {{}, LineError(line_no, "key line without \"=\" or \":\"", line)};
    }
    const std::string key(Trim(line.substr(0, sep)));
    if (key.empty()) return {{}, LineError(line_no, "empty key name", line)};
    ini.names_.push_back({current, key, line_no});

    std::string_view rest = Trim(line.substr(sep + 1));
    std::string value;
    if (rest.starts_with(kTripleQuote) || rest.starts_with('`')) {
      const std::string_view quote = rest.starts_with('`') ? "`" : kTripleQuote;
      // Untrimmed, so a literal keeps its blanks up to the closing quote.
      std::string_view after = TrimLeft(raw.substr(raw.find_first_of("=:") + 1));
      after.remove_prefix(quote.size());
      Result<std::string> literal = ReadLiteral(after, quote, &lines, line_no);
      if (!literal.ok()) return {{}, literal.error};
      value = std::move(literal.value);
    } else if (rest.ends_with('\\')) {
      value = std::string(rest.substr(0, rest.size() - 1));
      std::string_view next;
      // Continuation lines are trimmed and joined without a separator, and # or ; in them is kept.
      // The end of the text also ends the value.
      while (lines.Next(&next)) {
        next = Trim(next);
        if (!next.ends_with('\\')) {
          value.append(next);
          break;
        }
        value.append(next.substr(0, next.size() - 1));
      }
    } else {
      value = StripInlineCommentAndQuotes(rest);
    }
    ini.sections_[current].values[key] = std::move(value);
  }
  return {std::move(ini), Error::Ok()};
}

Result<IniFile> IniFile::Load(const std::string& path) {
  Result<std::string> text = ReadWholeFile(path, kLargestSettingsFile);
  if (!text.ok()) return {{}, text.error};
  return Parse(text.value);
}

bool IniFile::HasSection(const std::string& section) const {
  return sections_.count(section) > 0;
}

// Finds what a reference points to, trying the section before DEFAULT. The pointer stays owned by
// sections_.
const std::string* IniFile::RawValue(const std::string& section, const std::string& key) const {
  for (const std::string& s : {section, std::string(kDefaultSection)}) {
    auto sec = sections_.find(s);
    if (sec == sections_.end()) continue;
    auto it = sec->second.values.find(key);
    if (it != sec->second.values.end()) return &it->second;
  }
  return nullptr;
}

Result<std::optional<std::string>> IniFile::Value(const std::string& section,
                                                  const std::string& key) const {
  // Looks in the named section only. DEFAULT serves references, so a key found just there counts
  // as absent here.
  auto sec = sections_.find(section);
  if (sec == sections_.end()) return {std::nullopt, Error::Ok()};
  auto it = sec->second.values.find(key);
  if (it == sec->second.values.end()) return {std::nullopt, Error::Ok()};

  // The path starts with the key itself, so a value that refers to its own key is caught as a
  // cycle.
  std::vector<std::string> path = {key};
  Result<std::string> value = Expand(section, it->second, &path);
  if (!value.ok()) {
    return {std::nullopt, Error(log::Sprintf("key %q: %s", key, value.error.text()))};
  }
  return {std::move(value.value), Error::Ok()};
}

Result<std::string> IniFile::Expand(const std::string& section, const std::string& text,
                                    std::vector<std::string>* path) const {
  std::string out;
  size_t pos = 0;
  while (true) {
    const size_t open = text.find("%(", pos);
    const size_t close = open == std::string::npos ? open : text.find(")s", open + 2);
    if (close == std::string::npos) {
      out.append(text, pos);
      break;
    }
    out.append(text, pos, open - pos);
    pos = close + 2;
    const std::string name = text.substr(open + 2, close - open - 2);
    const std::string* target = RawValue(section, name);
    if (target == nullptr) {
      // Copies the reference from its opening %( through )s, so an unknown name is not an error.
      out.append(text, open, pos - open);  // unknown references stay as written
      continue;
    }
    if (std::find(path->begin(), path->end(), name) != path->end()) {
      std::string cycle;
      for (const std::string& k : *path) cycle += "%(" + k + ")s -> ";
      return {"", Error("reference cycle " + cycle + "%(" + name + ")s")};
    }
    // The path counts the starting key too: with 99 references below it the size is 100, and one
    // more is refused.
    if (path->size() > static_cast<size_t>(kMaxReferenceDepth)) {
      return {"", Error(log::Sprintf("references nested more than %d deep", kMaxReferenceDepth))};
    }
    path->push_back(name);
    Result<std::string> inner = Expand(section, *target, path);
    // Only names still being expanded stay on the path, so using one key twice side by side is no
    // cycle.
    path->pop_back();
    if (!inner.ok()) return inner;
    out += inner.value;
    // Checked after each reference, so keys that each name the next one twice cannot keep doubling
    // the text.
    if (out.size() > kMaxValueSize) {
      return {"", Error(log::Sprintf("references expand to more than %d bytes", kMaxValueSize))};
    }
  }
  return {std::move(out), Error::Ok()};
}

}  // namespace robotsync
