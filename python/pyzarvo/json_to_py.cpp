#include "json_to_py.hpp"

#include <cstdint>
#include <limits>

namespace zarvo::py {
namespace nb = nanobind;

nb::object json_value_to_py(const nlohmann::json& value) {
  using T = nlohmann::json::value_t;
  switch (value.type()) {
    case T::null:
    case T::discarded:
      return nb::none();
    case T::boolean:
      return nb::bool_(value.get<bool>());
    case T::number_integer:
      return nb::int_(value.get<int64_t>());
    case T::number_unsigned: {
      auto u = value.get<uint64_t>();
      if (u <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
        return nb::int_(static_cast<int64_t>(u));
      return nb::float_(static_cast<double>(u));
    }
    case T::number_float:
      return nb::float_(value.get<double>());
    case T::string: {
      const auto& s = value.get_ref<const std::string&>();
      return nb::bytes(s.data(), s.size());
    }
    case T::binary: {
      const auto& b = value.get_binary();
      return nb::bytes(reinterpret_cast<const char*>(b.data()), b.size());
    }
    case T::array: {
      nb::list out;
      for (const auto& element : value) out.append(json_value_to_py(element));
      return out;
    }
    case T::object: {
      nb::dict out;
      for (const auto& [key, member] : value.items())
        out[nb::bytes(key.data(), key.size())] = json_value_to_py(member);
      return out;
    }
  }
  return nb::none();
}

}  // namespace zarvo::py
