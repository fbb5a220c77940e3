#pragma once
// View: one read-only JSON value as record readers see it, either a free Value (objects in key order, no
// positions) or a Node parsed from text (objects in document order, repeated keys kept, positions known).
// Errors made through a text view carry " at line L column C".

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "platform/error/error.h"
#include "platform/json/reader.h"
#include "platform/json/value.h"

namespace garvik::platform::json {

class View {
 public:
  explicit View(const Value& value) : value_(&value) {}
  explicit View(const Node& node) : node_(&node) {}

  Kind kind() const { return node_ ? node_->kind : kind_of(*value_); }
  bool from_text() const { return node_ != nullptr; }

  bool boolean() const { return node_ ? node_->boolean : value_->get<bool>(); }
  std::uint64_t unsigned_integer() const;  // Kind::unsigned_integer
  std::int64_t negative_integer() const;   // Kind::negative_integer
  double number() const;                   // any of the three number kinds, as a double
  const std::string& string() const { return node_ ? node_->text : value_->get_ref<const std::string&>(); }

  // Arrays and objects.
  std::size_t size() const { return node_ ? node_->children.size() : value_->size(); }
  View element(std::size_t index) const { return node_ ? View(node_->children[index]) : View((*value_)[index]); }

  // Calls visit(key, value) for each entry of an object in its order, stopping at the first error.
  template <class Visit>
  std::expected<void, Error> for_each_entry(Visit&& visit) const {
    if (node_) {
      for (std::size_t i = 0; i < node_->children.size(); ++i) {
        if (auto r = visit(std::string_view(node_->keys[i]), View(node_->children[i])); !r) return r;
      }
    } else {
      for (const auto& [key, value] : value_->items()) {
        if (auto r = visit(std::string_view(key), View(value)); !r) return r;
      }
    }
    return {};
  }

  // An independent copy as a free value (a repeated key keeps its last value).
  Value to_value() const { return node_ ? json::to_value(*node_) : *value_; }

  // How error texts name this value: "null", "boolean `true`", "integer `-5`", "floating point `3.0`",
  // "string \"a\"", "sequence", "map".
  std::string describe() const;

  // An error about this value; from text, positioned at its last (or first) character.
  Error error(std::string_view message) const;
  Error error_at_start(std::string_view message) const;

 private:
  const Value* value_ = nullptr;
  const Node* node_ = nullptr;
};

Error invalid_type(const View& value, std::string_view expecting);
Error invalid_value(const View& value, std::string_view expecting);

}  // namespace garvik::platform::json
