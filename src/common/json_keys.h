#ifndef ROBOT_SYNC_COMMON_JSON_KEYS_H_
#define ROBOT_SYNC_COMMON_JSON_KEYS_H_

#include <cctype>
#include <string>

#include <nlohmann/json.hpp>

#include "common/error.h"

namespace robotsync {

inline bool EqualFoldAscii(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

// The member of "object" for a field's key: the exact key first, else one
// that differs only in letter case. Null when there is none.
inline const nlohmann::json* FindMember(const nlohmann::json& object, const std::string& key) {
  if (auto it = object.find(key); it != object.end()) return &*it;
  for (auto it = object.begin(); it != object.end(); ++it) {
    if (EqualFoldAscii(it.key(), key)) return &*it;
  }
  return nullptr;
}

// The value for a field, or null when its member is missing or JSON null:
// both leave the field as it was.
inline const nlohmann::json* FieldValue(const nlohmann::json& object, const std::string& key) {
  const nlohmann::json* v = FindMember(object, key);
  return v == nullptr || v->is_null() ? nullptr : v;
}

// A member of the wrong JSON type, in the wording the record and identity
// decoders share: "json: cannot unmarshal <JSON type> into field <key> of
// type <wanted type>".
inline Error WrongJsonType(const nlohmann::json& value, const std::string& key,
                           const std::string& want) {
  return Error(std::string("json: cannot unmarshal ") + value.type_name() + " into field " + key +
               " of type " + want);
}

}  // namespace robotsync

#endif  // ROBOT_SYNC_COMMON_JSON_KEYS_H_
