// Typed, non-throwing access to the members of an accessory parameter document.
#pragma once

#include <cmath>
#include <cstdint>
#include <limits>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace tovik::lt::accessory {

using nlohmann::json;

// A member by key; null when the object is not an object or has no such key.
inline const json* At(const json& object, const char* key) {
  if (!object.is_object()) return nullptr;
  const auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

// Integer fields take any number (a fraction cut toward zero) or a boolean.
inline bool ToInt(const json* value, std::int32_t& out) {
  if (value == nullptr) return false;
  if (value->is_boolean()) {
    out = value->get<bool>() ? 1 : 0;
    return true;
  }
  if (!value->is_number()) return false;
  const double number = std::trunc(value->get<double>());
  if (!(number >= std::numeric_limits<std::int32_t>::min() &&
        number <= std::numeric_limits<std::int32_t>::max()))
    return false;
  out = static_cast<std::int32_t>(number);
  return true;
}

// Float fields take any number in the float range or a boolean.
inline bool ToFloat(const json* value, float& out) {
  if (value == nullptr) return false;
  if (value->is_boolean()) {
    out = value->get<bool>() ? 1.0f : 0.0f;
    return true;
  }
  if (!value->is_number()) return false;
  const double number = value->get<double>();
  if (!(std::fabs(number) <= static_cast<double>(std::numeric_limits<float>::max()))) return false;
  out = static_cast<float>(number);
  return true;
}

inline bool ToDouble(const json* value, double& out) {
  if (value == nullptr || !value->is_number()) return false;
  out = value->get<double>();
  return true;
}

inline bool ToString(const json* value, std::string& out) {
  if (value == nullptr || !value->is_string()) return false;
  out = value->get<std::string>();
  return true;
}

// Lists: arrays of numbers.
template <typename T>
bool ToList(const json* value, std::vector<T>& out) {
  if (value == nullptr || !value->is_array()) return false;
  out.clear();
  out.reserve(value->size());
  for (const auto& element : *value) {
    if (!element.is_number()) return false;
    const double number = element.get<double>();
    if (sizeof(T) == sizeof(float) &&
        !(std::fabs(number) <= static_cast<double>(std::numeric_limits<float>::max())))
      return false;
    out.push_back(static_cast<T>(number));
  }
  return true;
}

// Matrices: arrays of lists.
inline bool ToMatrix(const json* value, std::vector<std::vector<double>>& out) {
  if (value == nullptr || !value->is_array()) return false;
  out.clear();
  out.reserve(value->size());
  for (const auto& row : *value) {
    out.emplace_back();
    if (!ToList(&row, out.back())) return false;
  }
  return true;
}

}  // namespace tovik::lt::accessory
