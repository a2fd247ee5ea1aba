// Member kinds that records may hold, shared by the JSON writer and reader.
// Internal to the json module; callers include json/json.h.
#pragma once

#include <concepts>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "base/instant.h"

namespace brakmor::json {

// OmitEmpty: the member is left out when "" / 0 / false / absent instant /
// absent-or-empty list / empty map / absent record. A plain Instant or a
// nested record is always written, whatever the rule says.
enum Omit { Always, OmitEmpty };

namespace detail {

// Accepts any member; used only to recognise types that describe their fields.
struct FieldProbe {
  template <class V>
  void field(std::string_view, V&, Omit = Always) {}
};

template <class T>
concept Record = requires(FieldProbe& probe, T& record) {
  T::jsonFields(probe, record);
};

template <class T>
concept Integer =
    std::signed_integral<T> && !std::same_as<T, char> && !std::same_as<T, signed char> && !std::same_as<T, wchar_t>;

template <class T>
struct IsVector : std::false_type {};
template <class X, class A>
struct IsVector<std::vector<X, A>> : std::true_type {};
template <class T>
concept Vector = IsVector<T>::value;

template <class T>
struct IsOptionalVector : std::false_type {};
template <class X, class A>
struct IsOptionalVector<std::optional<std::vector<X, A>>> : std::true_type {};
template <class T>
concept OptionalVector = IsOptionalVector<T>::value;

template <class T>
struct IsOptionalRecord : std::false_type {};
template <Record X>
struct IsOptionalRecord<std::optional<X>> : std::true_type {};
template <class T>
concept OptionalRecord = IsOptionalRecord<T>::value;

template <class T>
concept TextMap = std::same_as<T, std::map<std::string, std::string>>;

template <class T>
inline constexpr bool kUnsupported = false;

}  // namespace detail
}  // namespace brakmor::json
