/*
 * Stores entries by appending them to blocks and finds them through an open-addressed table of
 * references with linear probing. A look-up hashes the key, walks the table from that slot and
 * compares the key text in the blocks. Replacing or erasing changes only the table, so the old
 * bytes stay in their block and views already handed out stay readable while the map keeps its
 * blocks.
 */
#include "core/text_map.h"

#include <algorithm>
#include <cstring>
#include <functional>
#include <limits>
#include <stdexcept>

#include "core/hash_slots.h"

namespace garvik::core {

namespace {

constexpr std::size_t block_bytes = std::size_t{1} << 20;

// Keyed: keys whose hashes meet are told apart by their text, but a file written to make thousands of them meet would
// make every look-up walk them all.
std::uint64_t hash_of(std::string_view key) { return text_hash(key); }

std::uint32_t length_at(const char* at) {
  std::uint32_t length;
  std::memcpy(&length, at, sizeof length);
  return length;
}

}  // namespace

std::uint64_t TextMap::append(std::string_view key, std::string_view value) {
  constexpr auto limit = std::numeric_limits<std::uint32_t>::max();
  // With each text below 2^30 bytes, an entry and its header stay under 2^32, so both lengths and
  // every offset in a block fit in 32 bits.
  if (key.size() > limit / 4 || value.size() > limit / 4) throw std::length_error("text map entry too long");
  const std::size_t size = 8 + key.size() + value.size();
  if (blocks_.empty() || blocks_.back().size - blocks_.back().used < size) {
    // An entry larger than a standard block gets one of exactly its own size.
    const std::size_t bytes = std::max(block_bytes, size);
    blocks_.push_back({std::make_unique_for_overwrite<char[]>(bytes), 0, bytes});
  }
  Block& block = blocks_.back();
  char* at = block.bytes.get() + block.used;
  const auto key_length = static_cast<std::uint32_t>(key.size());
  const auto value_length = static_cast<std::uint32_t>(value.size());
  std::memcpy(at, &key_length, 4);
  std::memcpy(at + 4, &value_length, 4);
  std::memcpy(at + 8, key.data(), key.size());
  std::memcpy(at + 8 + key.size(), value.data(), value.size());
  // Block 2, offset 100 gives 2 * 2^32 + 100 + 1 = 8589934693. Without the added one, the very
  // first entry would be 0, which means an empty slot.
  const std::uint64_t ref = ((static_cast<std::uint64_t>(blocks_.size() - 1) << 32) | block.used) + 1;
  block.used += size;
  return ref;
}

std::string_view TextMap::key_at(std::uint64_t ref) const {
  const std::uint64_t place = ref - 1;
  const char* at = blocks_[place >> 32].bytes.get() + (place & 0xFFFFFFFFu);
  return {at + 8, length_at(at)};
}

std::string_view TextMap::value_at(std::uint64_t ref) const {
  const std::uint64_t place = ref - 1;
  const char* at = blocks_[place >> 32].bytes.get() + (place & 0xFFFFFFFFu);
  return {at + 8 + length_at(at), length_at(at + 4)};
}

// Needs a table whose size is a power of two, for the mask, and at least one empty slot, or the
// walk for an absent key would not end.
std::size_t TextMap::slot_for(std::string_view key, std::uint64_t hash) const {
  const std::size_t mask = slots_.size() - 1;
  std::optional<std::size_t> first_erased;
  for (std::size_t i = hash & mask;; i = (i + 1) & mask) {
    const std::uint64_t ref = slots_[i];
    if (ref == empty_slot) return first_erased.value_or(i);
    if (ref == erased_slot) {
      // The walk goes on past an erased slot because the key may still lie further along; the slot
      // is remembered so that an insert can reuse it.
      if (!first_erased) first_erased = i;
    } else if (key_at(ref) == key) {
      return i;
    }
  }
}

std::optional<std::string_view> TextMap::find(std::string_view key) const {
  // Also covers the table before its first insert, which has no slots to probe.
  if (size_ == 0) return std::nullopt;
  const std::uint64_t ref = slots_[slot_for(key, hash_of(key))];
  if (ref == empty_slot || ref == erased_slot) return std::nullopt;
  return value_at(ref);
}

// Rebuilds the table without erased marks, at most a quarter full. With 16 slots and 8 used, the
// next insert gets 64 slots if all 8 are live, but 16 again if only 3 are.
void TextMap::grow() {
  std::size_t capacity = 16;
  while (capacity < (size_ + 1) * 4) capacity *= 2;
  std::vector<std::uint64_t> old = std::move(slots_);
  slots_.assign(capacity, empty_slot);
  for (std::uint64_t ref : old) {
    if (ref == empty_slot || ref == erased_slot) continue;
    const std::size_t mask = capacity - 1;
    std::size_t i = hash_of(key_at(ref)) & mask;
    while (slots_[i] != empty_slot) i = (i + 1) & mask;
    slots_[i] = ref;
  }
  used_slots_ = size_;
}

void TextMap::insert_or_assign(std::string_view key, std::string_view value) {
  // At most half the slots in use, erased marks included, so every probe ends soon at an empty slot.
  if ((used_slots_ + 1) * 2 > slots_.size()) grow();
  const std::size_t i = slot_for(key, hash_of(key));
  const std::uint64_t ref = slots_[i];
  if (ref != empty_slot && ref != erased_slot) {
    // A new value leaves the old entry behind, unread.
    if (value_at(ref) != value) slots_[i] = append(key, value);
    return;
  }
  // An erased slot was already counted when it was first filled.
  if (ref == empty_slot) ++used_slots_;
  slots_[i] = append(key, value);
  ++size_;
}

void TextMap::erase(std::string_view key) {
  if (size_ == 0) return;
  const std::size_t i = slot_for(key, hash_of(key));
  if (slots_[i] == empty_slot || slots_[i] == erased_slot) return;
  // Marking it empty would cut off keys that were placed beyond it; the slot therefore still
  // counts as used until the table is rebuilt.
  slots_[i] = erased_slot;
  --size_;
}

}  // namespace garvik::core
