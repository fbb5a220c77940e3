#pragma once
// HolderHashes: who holds each name of a manifest (the newest row with a panoid that names it), kept by hashes so
// that a manifest of a million rows of long names costs 32 bytes for each name it asks about, whatever the length
// of the names. Names and holders are kept by text_hash, keyed in each process, so no manifest or id list can make two
// names or two panoids meet in it. A name that more than one panorama held is then told by its whole text, read in a
// second pass over the rows (needs_exact, record_exact): a hand-merged manifest or a folder whose files were moved
// about holds a few of them.
//
// Not thread safe: its owner guards it.

#include <cstdint>
#include <string_view>

#include "core/hash_slots.h"
#include "core/text_map.h"

namespace garvik::core {

class HolderHashes {
 public:
  // Records the holders of every name, or only of names watched.
  explicit HolderHashes(bool every_name) : every_name_(every_name) {}

  // A name whose holder will be asked.
  void watch(std::string_view name) { (void)slots_.at(text_hash(name)); }
  // A row, newer than every row recorded before it, holds `name` for `panoid` (not empty).
  void record(std::string_view name, std::string_view panoid);

  // Whether some names must be read again whole: then each row that holds one of them, from the first to the last,
  // is given to record_exact (and may be given to it as to record, every row that holds a name).
  bool needs_exact() const { return exact_count_ > 0; }
  void record_exact(std::string_view name, std::string_view panoid);

  enum class Holder { none, this_one, another };
  // Who holds `name`, as `panoid` sees it.
  Holder holder(std::string_view name, std::string_view panoid) const;

 private:
  bool every_name_;
  HashSlots slots_;  // name hash -> the newest holder's panoid hash, with the flags of holder_hashes.cpp
  TextMap exact_;    // name -> the newest holder, for the names told by their whole text
  std::size_t exact_count_ = 0;
};

}  // namespace garvik::core
