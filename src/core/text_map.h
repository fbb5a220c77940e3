#pragma once
// TextMap: text keys to text values, for a million entries and more: each entry is its key and value side by side in
// blocks of 1 MiB that never move, and the table holds one offset per slot. An entry costs its bytes and about twenty
// more, where a map of strings costs a node, two strings and their allocations (some 150 bytes beyond the text).
//
// Not thread safe: its owner guards it.

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

namespace garvik::core {

class TextMap {
 public:
  std::optional<std::string_view> find(std::string_view key) const;
  bool contains(std::string_view key) const { return find(key).has_value(); }
  void insert_or_assign(std::string_view key, std::string_view value);
  void erase(std::string_view key);
  std::size_t size() const { return size_; }
  // Every entry, in no particular order; the map must not change meanwhile.
  template <class F>
  void for_each(F f) const {
    for (std::uint64_t ref : slots_) {
      if (ref != empty_slot && ref != erased_slot) f(key_at(ref), value_at(ref));
    }
  }
  bool empty() const { return size_ == 0; }

 private:
  static constexpr std::uint64_t empty_slot = 0;
  static constexpr std::uint64_t erased_slot = ~std::uint64_t{0};

  struct Block {
    std::unique_ptr<char[]> bytes;
    std::size_t used = 0;
    std::size_t size = 0;
  };
  // An entry: its key's and value's lengths (4 bytes each), then both texts.
  std::uint64_t append(std::string_view key, std::string_view value);
  std::string_view key_at(std::uint64_t ref) const;
  std::string_view value_at(std::uint64_t ref) const;
  // The slot holding `key`, or the first free one on its path.
  std::size_t slot_for(std::string_view key, std::uint64_t hash) const;
  void grow();

  std::vector<Block> blocks_;
  std::vector<std::uint64_t> slots_;  // block index << 32 | offset, plus one; or empty_slot / erased_slot
  std::size_t size_ = 0;
  std::size_t used_slots_ = 0;  // entries and erased marks
};

}  // namespace garvik::core
