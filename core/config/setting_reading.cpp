#include "config/setting_reading.hpp"

namespace zarvo::config {

std::optional<uint64_t> document_size(const nlohmann::json& v) {
  // The JSON library keeps integers built in C++ code as signed even when they are not negative;
  // those count as sizes too, exactly like parsed ones.
  if (!v.is_number_integer()) return std::nullopt;
  if (v.is_number_unsigned()) return v.get<uint64_t>();
  const auto s = v.get<int64_t>();
  if (s < 0) return std::nullopt;
  return static_cast<uint64_t>(s);
}

std::optional<bool> document_flag(const nlohmann::json& v) {
  if (!v.is_boolean()) return std::nullopt;
  return v.get<bool>();
}

std::optional<std::string> document_text(const nlohmann::json& v) {
  if (!v.is_string()) return std::nullopt;
  return v.get<std::string>();
}

std::optional<std::string> document_key(std::string_view pattern, const std::optional<std::string>& target) {
  const size_t star = pattern.find('*');
  if (star == std::string_view::npos) return std::string(pattern);
  if (!target) return std::nullopt;
  std::string key(pattern);
  key.replace(star, 1, *target);
  return key;
}

}  // namespace zarvo::config
