#pragma once
// TypeScript declarations of records, derived from their field tables, so a front end reads exactly the shapes the
// writers produce. Each record becomes an `export interface` named after the record, and each named enumeration an
// `export type` union of its texts, nested ones first;
// a field the writers may leave out is optional (`key?:`), one they never write is missing, and an absent optional
// value is `| null`. Numbers that may not be finite are written as null, so a floating field is `number | null`.

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <fmt/format.h>

#include "platform/json/record.h"

namespace garvik::platform::json {

namespace detail {
template <class T>
struct OptionalOf {};
template <class T>
struct OptionalOf<std::optional<T>> {
  using type = T;
};
template <class T>
struct ListOf {};
template <class T>
struct ListOf<std::vector<T>> {
  using type = T;
};
template <class T>
struct TextMapOf {};
template <class T>
struct TextMapOf<std::map<std::string, T>> {
  using type = T;
};
}  // namespace detail

class TypeScriptWriter {
 public:
  // Adds the record's interface, and before it those of the records it holds, each once.
  template <IsRecord T>
  TypeScriptWriter& add() {
    (void)type_of<T>();
    return *this;
  }

  // The declarations, in the order they were needed.
  const std::string& text() const { return text_; }

 private:
  template <class T>
  std::string type_of() {
    if constexpr (std::is_same_v<T, std::string>) {
      return "string";
    } else if constexpr (std::is_same_v<T, bool>) {
      return "boolean";
    } else if constexpr (std::is_floating_point_v<T>) {
      return "number | null";
    } else if constexpr (std::is_integral_v<T>) {
      return "number";
    } else if constexpr (NamedEnum<T>) {
      const std::string name(EnumNames<T>::name);
      if (done_.insert(name).second) {
        std::string values;
        for (std::string_view text : EnumNames<T>::names) values += fmt::format("{}'{}'", values.empty() ? "" : " | ", text);
        text_ += fmt::format("{}export type {} = {};\n", text_.empty() ? "" : "\n", name, values);
      }
      return name;
    } else if constexpr (std::is_same_v<T, Value>) {
      return "unknown";
    } else if constexpr (std::is_same_v<T, std::array<double, 4>>) {
      return "[number, number, number, number]";
    } else if constexpr (requires { typename detail::OptionalOf<T>::type; }) {
      return fmt::format("{} | null", type_of<typename detail::OptionalOf<T>::type>());
    } else if constexpr (requires { typename detail::ListOf<T>::type; }) {
      const std::string element = type_of<typename detail::ListOf<T>::type>();
      return element.find(' ') == std::string::npos ? element + "[]" : fmt::format("({})[]", element);
    } else if constexpr (requires { typename detail::TextMapOf<T>::type; }) {
      return fmt::format("Record<string, {}>", type_of<typename detail::TextMapOf<T>::type>());
    } else {
      static_assert(IsRecord<T>, "no TypeScript form for this field type");
      const std::string name(Record<T>::name);
      if (done_.insert(name).second) declare<T>(name);
      return name;
    }
  }

  template <IsRecord T>
  void declare(const std::string& name) {
    std::string body;
    for_each_field<T>([&](const auto& field) {
      using Member = typename std::remove_cvref_t<decltype(field)>::member_type;
      if (field.emit == Emit::never) return;
      const bool may_be_left_out = field.emit == Emit::when_present || field.emit == Emit::when_not_empty;
      std::string type;
      if constexpr (requires { typename detail::OptionalOf<Member>::type; }) {
        // Left out when absent, so a value that is there is never null.
        type = field.emit == Emit::when_present ? type_of<typename detail::OptionalOf<Member>::type>()
                                                : type_of<Member>();
      } else {
        type = type_of<Member>();
      }
      body += fmt::format("  {}{}: {};\n", field.key, may_be_left_out ? "?" : "", type);
    });
    text_ += fmt::format("{}export interface {} {{\n{}}}\n", text_.empty() ? "" : "\n", name, body);
  }

  std::set<std::string> done_;
  std::string text_;
};

}  // namespace garvik::platform::json
