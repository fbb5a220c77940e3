#pragma once
// HashSlots: 64-bit keys to 64-bit values in one flat table, for what a job must know of every row of a large file
// without holding the rows: 16 bytes a slot, at most half of them in use. A key is usually the text_hash of a text;
// who needs the text itself checks it where the value leads.
//
// Not thread safe: its owner guards it.

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "platform/text/keyed_hash.h"

namespace garvik::core {

class HashSlots {
 public:
  // The value of `key`, if any.
  std::optional<std::uint64_t> find(std::uint64_t key) const {
    if (size_ == 0) return std::nullopt;
    const Slot& slot = slots_[place(key)];
    if (slot.key == empty_key) return std::nullopt;
    return slot.value;
  }
  // The value of `key`, made `made` when there was none.
  std::uint64_t& at(std::uint64_t key, std::uint64_t made = 0) {
    if ((size_ + 1) * 2 > slots_.size()) grow();
    Slot& slot = slots_[place(key)];
    if (slot.key == empty_key) {
      slot = {stored(key), made};
      ++size_;
    }
    return slot.value;
  }
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }

 private:
  static constexpr std::uint64_t empty_key = 0;
  struct Slot {
    std::uint64_t key = empty_key;
    std::uint64_t value = 0;
  };
  // Key 0 marks an empty slot, so it is kept as 1: the two are one key, which a hash of a text makes once in 2^63.
  static std::uint64_t stored(std::uint64_t key) { return key == empty_key ? 1 : key; }
  std::size_t place(std::uint64_t key) const {
    key = stored(key);
    const std::size_t mask = slots_.size() - 1;
    // The keys are hashes already; the mix spreads keys that are not.
    std::size_t i = static_cast<std::size_t>((key * 0x9E3779B97F4A7C15ull) >> 17) & mask;
    while (slots_[i].key != empty_key && slots_[i].key != key) i = (i + 1) & mask;
    return i;
  }
  void grow() {
    std::vector<Slot> old = std::move(slots_);
    slots_.assign(old.empty() ? 16 : old.size() * 2, Slot{});
    for (const Slot& slot : old) {
      if (slot.key != empty_key) slots_[place(slot.key)] = slot;
    }
  }

  std::vector<Slot> slots_;
  std::size_t size_ = 0;
};

// The hash a text is kept by where the text is not kept beside it. The texts come from id lists and manifests, which
// whoever writes them chooses, so the hash is keyed anew in each process: no file can name two panoramas or two file
// names that meet in it, where a fixed hash can be steered to make two of them one.
inline std::uint64_t text_hash(std::string_view text) { return platform::text::keyed_hash(text); }

}  // namespace garvik::core
