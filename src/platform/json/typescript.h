#pragma once
// TypeScript declarations of records, derived from their field tables, so a front end reads exactly the shapes the
// writers produce. Each record becomes an `export interface` named after the record, and each named enumeration an
// `export type` union of its texts, nested ones first;
// a field the writers may leave out is optional (`key?:`), one they never write is missing, and an absent optional
// value is `| null`. Numbers that may not be finite are written as null, so a floating field is `number | null`.
// The read form (what a reader accepts, for arguments) is declared from the same tables: a key that may be missing
// is optional there.

#include <array>
#include <concepts>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <span>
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

// How a type is seen: as the writers produce it (a reply), or as the readers accept it (arguments a page sends).
enum class Form : std::uint8_t { written, read };

class TypeScriptWriter {
 public:
  // Adds the record's interface, and before it those of the records it holds, each once.
  template <IsRecord T>
  TypeScriptWriter& add() {
    (void)type<T>();
    return *this;
  }

  // Adds `export const NAME: readonly E[] = [...]`: the values of a closed set (all of the enumeration's values
  // when none are given), after the enumeration's union type.
  template <NamedEnum E>
  TypeScriptWriter& add_values(std::string_view const_name, std::span<const E> values = {}) {
    const std::string type_name = type<E>();
    std::string list;
    auto append = [&](std::string_view text) { list += fmt::format("{}'{}'", list.empty() ? "" : ", ", text); };
    if (values.empty()) {
      for (std::string_view text : EnumNames<E>::names) append(text);
    } else {
      for (E value : values) append(enum_name(value));
    }
    append_declaration(fmt::format("export const {}: readonly {}[] = [{}];\n", const_name, type_name, list));
    return *this;
  }

  // Adds any text (a declaration made of the types named so far), separated like the others.
  TypeScriptWriter& add_text(std::string_view declaration) {
    append_declaration(std::string(declaration));
    return *this;
  }

  // The TypeScript type of T as the writers produce it, declaring what it needs.
  template <class T>
  std::string type() {
    return type_of<T, Form::written>();
  }

  // The TypeScript type of T as the readers accept it: fields that may be missing are optional, whatever the writers
  // would always emit. A record whose read form differs from a written form declared before it is named
  // `<Name>Input`; a record without fields accepts only an empty object. Read forms are object type aliases.
  template <class T>
  std::string read_type() {
    return type_of<T, Form::read>();
  }

  // The declarations, in the order they were needed.
  const std::string& text() const { return text_; }

  // Names a record's written form took after a read form of the same name had been declared differently; such a
  // pair cannot both be exported under one name, so callers must ask for written forms first.
  const std::vector<std::string>& conflicts() const { return conflicts_; }

 private:
  template <class T, Form form>
  std::string type_of() {
    if constexpr (std::is_same_v<T, std::string>) {
      return "string";
    } else if constexpr (std::is_same_v<T, bool>) {
      return "boolean";
    } else if constexpr (std::is_floating_point_v<T>) {
      // Writers turn a number that is not finite into null; readers want a number.
      return form == Form::written ? "number | null" : "number";
    } else if constexpr (std::is_integral_v<T>) {
      return "number";
    } else if constexpr (NamedEnum<T>) {
      const std::string name(EnumNames<T>::name);
      if (enums_.insert(name).second) {
        std::string values;
        for (std::string_view text : EnumNames<T>::names) values += fmt::format("{}'{}'", values.empty() ? "" : " | ", text);
        append_declaration(fmt::format("export type {} = {};\n", name, values));
      }
      return name;
    } else if constexpr (std::is_same_v<T, Value>) {
      return "unknown";
    } else if constexpr (std::is_same_v<T, std::array<double, 4>>) {
      return "[number, number, number, number]";
    } else if constexpr (std::is_same_v<T, std::array<double, 2>>) {
      return "[number, number]";
    } else if constexpr (requires { typename detail::OptionalOf<T>::type; }) {
      return fmt::format("{} | null", type_of<typename detail::OptionalOf<T>::type, form>());
    } else if constexpr (requires { typename detail::ListOf<T>::type; }) {
      const std::string element = type_of<typename detail::ListOf<T>::type, form>();
      return element.find(' ') == std::string::npos ? element + "[]" : fmt::format("({})[]", element);
    } else if constexpr (requires { typename detail::TextMapOf<T>::type; }) {
      return fmt::format("Record<string, {}>", type_of<typename detail::TextMapOf<T>::type, form>());
    } else {
      static_assert(IsRecord<T>, "no TypeScript form for this field type");
      return form == Form::written ? written_record<T>() : read_record<T>();
    }
  }

  template <IsRecord T>
  std::string written_record() {
    const std::string name(Record<T>::name);
    if (auto done = written_.find(name); done != written_.end()) return name;
    std::string body = written_body<T>();
    if (auto read = read_.find(name); read != read_.end() && read->second.first == name) {
      // Declared already under this name in its read form.
      if (read->second.second != body) conflicts_.push_back(name);
      written_.emplace(name, std::move(body));
      return name;
    }
    append_declaration(fmt::format("export interface {} {{\n{}}}\n", name, body));
    written_.emplace(name, std::move(body));
    return name;
  }

  template <IsRecord T>
  std::string read_record() {
    const std::string name(Record<T>::name);
    if (auto done = read_.find(name); done != read_.end()) return done->second.first;
    std::string body = read_body<T>();
    std::string ts_name = name;
    if (auto written = written_.find(name); written != written_.end()) {
      if (written->second == body) {
        read_.emplace(name, std::pair{name, std::move(body)});
        return name;
      }
      ts_name = name + "Input";
    }
    // A type alias rather than an interface: an object type that is no interface may be passed where any object is
    // taken (a bridge's `Record<string, unknown>`).
    append_declaration(body.empty() ? fmt::format("export type {} = Record<string, never>;\n", ts_name)
                                    : fmt::format("export type {} = {{\n{}}};\n", ts_name, body));
    read_.emplace(name, std::pair{ts_name, std::move(body)});
    return ts_name;
  }

  template <IsRecord T>
  std::string written_body() {
    std::string body;
    for_each_field<T>([&](const auto& field) {
      using Member = typename std::remove_cvref_t<decltype(field)>::member_type;
      if (field.emit == Emit::never) return;
      const bool may_be_left_out = field.emit == Emit::when_present || field.emit == Emit::when_not_empty;
      std::string type;
      if constexpr (requires { typename detail::OptionalOf<Member>::type; }) {
        // Left out when absent, so a value that is there is never null.
        type = field.emit == Emit::when_present ? type_of<typename detail::OptionalOf<Member>::type, Form::written>()
                                                : type_of<Member, Form::written>();
      } else {
        type = type_of<Member, Form::written>();
      }
      body += fmt::format("  {}{}: {};\n", field.key, may_be_left_out ? "?" : "", type);
    });
    return body;
  }

  template <IsRecord T>
  std::string read_body() {
    std::string body;
    for_each_field<T>([&](const auto& field) {
      using F = std::remove_cvref_t<decltype(field)>;
      using Member = typename F::member_type;
      // Argument kinds say themselves whether the member may be missing; record fields by being required.
      bool may_be_missing = !field.required;
      if constexpr (requires { F::codec::needed; }) may_be_missing = !F::codec::needed;
      // A kind that holds raw JSON for its handler to read may name the record it will be read as, or describe
      // itself.
      std::string type;
      if constexpr (requires { typename F::codec::shape; }) {
        type = type_of<typename F::codec::shape, Form::read>();
      } else if constexpr (requires(TypeScriptWriter& writer) {
                             { F::codec::typescript(writer) } -> std::convertible_to<std::string>;
                           }) {
        type = F::codec::typescript(*this);
      } else {
        type = type_of<Member, Form::read>();
      }
      body += fmt::format("  {}{}: {};\n", field.key, may_be_missing ? "?" : "", type);
    });
    return body;
  }

  void append_declaration(const std::string& declaration) {
    text_ += fmt::format("{}{}", text_.empty() ? "" : "\n", declaration);
  }

  std::set<std::string> enums_;
  std::map<std::string, std::string> written_;                    // record name -> body
  std::map<std::string, std::pair<std::string, std::string>> read_;  // record name -> TypeScript name, body
  std::vector<std::string> conflicts_;
  std::string text_;
};

}  // namespace garvik::platform::json
