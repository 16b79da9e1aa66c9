// How a setting's value is read from an environment variable and from a document value, by the
// reading named in its declaration (setting_list.hpp).
//
//   size       a whole number; a variable as env::read_u64, a document value of at least 0
//   size32     the same in 32 bits: a variable must fit, a document value keeps its low 32 bits
//   flag       env::read_flag; a document value that is true or false
//   flag_key_inverted   the variable as flag, the document key says the opposite
//   flag_inverted       both say the opposite of the field
//   text, secret        any text (a secret is never shown)
//   port       text; a document value may also be a number
//   fixed      read from neither (the environment step sets it)
//   internal   read from neither, and not in the table of settings
#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "config/config_map.hpp"
#include "config/env.hpp"

namespace zarvo::config {

enum class ValueKind { size, flag, text, port, secret };

enum class Reading { size, size32, flag, flag_key_inverted, flag_inverted, text, secret, port, fixed, internal };

constexpr ValueKind kind_of(Reading r) {
  switch (r) {
    case Reading::flag:
    case Reading::flag_key_inverted:
    case Reading::flag_inverted: return ValueKind::flag;
    case Reading::text: return ValueKind::text;
    case Reading::secret: return ValueKind::secret;
    case Reading::port: return ValueKind::port;
    default: return ValueKind::size;
  }
}

// Whether the setting has a row in the table of settings.
constexpr bool listed(Reading r) { return r != Reading::internal; }

// A document value as a size, flag or text; nullopt for a value of another kind.
std::optional<uint64_t> document_size(const nlohmann::json& v);
std::optional<bool> document_flag(const nlohmann::json& v);
std::optional<std::string> document_text(const nlohmann::json& v);

// The first of `variables` that reads as `R`.
template <Reading R, class T>
std::optional<T> read_variables(std::initializer_list<const char*> variables) {
  for (const char* name : variables) {
    std::optional<T> value;
    if constexpr (R == Reading::size) {
      value = env::read_u64(name);
    } else if constexpr (R == Reading::size32) {
      value = env::read_u32(name);
    } else if constexpr (R == Reading::flag || R == Reading::flag_key_inverted) {
      value = env::read_flag(name);
    } else if constexpr (R == Reading::flag_inverted) {
      if (auto f = env::read_flag(name)) value = !*f;
    } else if constexpr (R == Reading::text || R == Reading::secret || R == Reading::port) {
      value = env::read_text(name);
    }
    if (value) return value;
  }
  return std::nullopt;
}

// One document value read as `R`.
template <Reading R, class T>
std::optional<T> read_document_value(const nlohmann::json& v) {
  if constexpr (R == Reading::size) {
    return document_size(v);
  } else if constexpr (R == Reading::size32) {
    if (auto n = document_size(v)) return static_cast<uint32_t>(*n);  // low 32 bits
  } else if constexpr (R == Reading::flag) {
    return document_flag(v);
  } else if constexpr (R == Reading::flag_key_inverted || R == Reading::flag_inverted) {
    if (auto f = document_flag(v)) return !*f;
  } else if constexpr (R == Reading::text || R == Reading::secret) {
    return document_text(v);
  } else if constexpr (R == Reading::port) {
    if (auto n = document_size(v)) return std::to_string(*n);
    return document_text(v);
  }
  return std::nullopt;
}

// The document key that names `pattern`, its "*" replaced by the target; nullopt when the pattern
// has a "*" and no target is named.
std::optional<std::string> document_key(std::string_view pattern, const std::optional<std::string>& target);

// The first of `keys` present in `map` whose value reads as `R`.
template <Reading R, class T>
std::optional<T> read_document(const FlatConfigMap& map, std::initializer_list<std::string_view> keys,
                               const std::optional<std::string>& target) {
  for (std::string_view pattern : keys) {
    const auto key = document_key(pattern, target);
    if (!key) continue;
    const auto it = map.find(*key);
    if (it == map.end()) continue;
    if (auto value = read_document_value<R, T>(it->second)) return value;
  }
  return std::nullopt;
}

}  // namespace zarvo::config
