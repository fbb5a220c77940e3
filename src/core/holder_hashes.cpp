/*
 * Keeps one 64-bit slot per name hash: two flag bits and 62 bits of the newest holder's hash. The
 * first pass, record, fills the slots and flags names seen with two holders; the second,
 * record_exact, stores whole texts for the flagged names only. holder then answers from the text
 * map for a flagged name and from the slot for the others.
 */
#include "core/holder_hashes.h"

namespace garvik::core {

namespace {

constexpr std::uint64_t exact_flag = std::uint64_t{1} << 63;  // told by the name's whole text only
constexpr std::uint64_t held_flag = std::uint64_t{1} << 62;   // a row with a panoid holds the name
constexpr std::uint64_t holder_bits = held_flag - 1;          // the newest holder's panoid hash, 62 bits of it

}  // namespace

void HolderHashes::record(std::string_view name, std::string_view panoid) {
  const std::uint64_t key = text_hash(name);
  if (!every_name_ && !slots_.find(key)) return;
  std::uint64_t& slot = slots_.at(key);
  const std::uint64_t holder = text_hash(panoid) & holder_bits;
  // Rows for panoramas A, B, A flag the name at B and count it once; the flag then survives each
  // later row.
  if ((slot & held_flag) && (slot & holder_bits) != holder && !(slot & exact_flag)) {
    slot |= exact_flag;
    ++exact_count_;
  }
  slot = (slot & exact_flag) | held_flag | holder;
}

void HolderHashes::record_exact(std::string_view name, std::string_view panoid) {
  const auto slot = slots_.find(text_hash(name));
  if (slot && (*slot & exact_flag)) exact_.insert_or_assign(name, panoid);
}

HolderHashes::Holder HolderHashes::holder(std::string_view name, std::string_view panoid) const {
  const auto slot = slots_.find(text_hash(name));
  // A name that was only watched has a slot of 0, so it has no holder.
  if (!slot || !(*slot & (held_flag | exact_flag))) return Holder::none;
  if (*slot & exact_flag) {
    const auto found = exact_.find(name);
    if (!found) return Holder::none;
    return *found == panoid ? Holder::this_one : Holder::another;
  }
  return (text_hash(panoid) & holder_bits) == (*slot & holder_bits) ? Holder::this_one : Holder::another;
}

}  // namespace garvik::core
