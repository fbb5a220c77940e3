#pragma once
// CSV forms of records declared with json::Record: a header of the field keys, one row of cells per record, and
// reading a row by header names (or by position when there is no header). Text cells are taken unchanged;
// unsigned integer cells follow parse_unsigned. Columns the record does not know are skipped, a column given twice
// fails the row with "duplicate field `{}`", and an absent column takes its field's default.

#include <charconv>
#include <limits>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <fmt/format.h>

#include "platform/csv/csv.h"
#include "platform/json/record.h"

namespace garvik::platform::csv {

namespace detail {

template <class M>
std::expected<M, std::string> read_cell(const std::string& cell) {
  if constexpr (std::is_same_v<M, std::string>) {
    return cell;
  } else {
    static_assert(std::is_unsigned_v<M>, "CSV cells are texts or unsigned integers");
    auto value = parse_unsigned(cell, std::numeric_limits<M>::max());
    if (!value) return std::unexpected(std::move(value.error()));
    return static_cast<M>(*value);
  }
}

template <class M>
void append_cell(std::string& out, const M& value) {
  if constexpr (std::is_same_v<M, std::string>) {
    append_field(out, value);
  } else {
    char buffer[24];
    auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value);
    out.append(buffer, end);
  }
}

}  // namespace detail

template <json::IsRecord T>
void append_header(std::string& out) {
  bool first = true;
  json::for_each_field<T>([&](const auto& field) {
    if (!first) out.push_back(',');
    first = false;
    append_field(out, field.key);
  });
  out.push_back('\n');
}

template <json::IsRecord T>
void append_row(std::string& out, const T& record) {
  bool first = true;
  json::for_each_field<T>([&](const auto& field) {
    if (!first) out.push_back(',');
    first = false;
    detail::append_cell(out, record.*field.member);
  });
  out.push_back('\n');
}

// Reads one row. With headers, cells are matched to fields by exact header name; without, by position.
template <json::IsRecord T>
std::expected<T, Error> read_row(const std::vector<std::string>& headers, const Row& row) {
  constexpr std::size_t n = json::field_count<T>;
  T record{};
  std::array<bool, n> seen{};
  std::size_t cells = headers.empty() ? std::min(row.fields.size(), n) : std::min(row.fields.size(), headers.size());
  for (std::size_t cell = 0; cell < cells; ++cell) {
    std::optional<std::size_t> index = headers.empty() ? std::optional(cell) : json::field_index<T>(headers[cell]);
    if (!index) continue;
    std::optional<Error> failure;
    std::size_t i = 0;
    json::for_each_field<T>([&](const auto& field) {
      if (i++ != *index) return;
      using Member = typename std::remove_cvref_t<decltype(field)>::member_type;
      if (seen[*index]) {
        failure = deserialize_error(row.position, fmt::format("duplicate field `{}`", field.key));
        return;
      }
      seen[*index] = true;
      auto value = detail::read_cell<Member>(row.fields[cell]);
      if (!value) {
        failure = deserialize_error(row.position, fmt::format("field {}: {}", cell, value.error()));
        return;
      }
      record.*field.member = std::move(*value);
    });
    if (failure) return std::unexpected(std::move(*failure));
  }
  std::optional<Error> missing;
  std::size_t i = 0;
  json::for_each_field<T>([&](const auto& field) {
    using Member = typename std::remove_cvref_t<decltype(field)>::member_type;
    if (!seen[i] && !missing) {
      if (field.make_default) {
        record.*field.member = field.make_default();
      } else if (field.required) {
        missing = deserialize_error(row.position, fmt::format("missing field `{}`", field.key));
      } else {
        record.*field.member = Member{};
      }
    }
    ++i;
  });
  if (missing) return std::unexpected(std::move(*missing));
  return record;
}

}  // namespace garvik::platform::csv
