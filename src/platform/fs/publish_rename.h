#pragma once
// The renames that put a written temporary file in place within one open folder, checked afterwards: a rename moves
// whatever stands at the temporary's name, which anyone who may write the folder can replace (by a link to a file
// outside, say) between the write and the rename. So the entry landed at the name is compared, never through a
// link, with the written file's device and inode, and put back as it was when it is another.

#include <sys/types.h>

#include <cstdint>
#include <functional>

namespace garvik::platform::fs {

struct WrittenFile {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
};

// What publish_* return beside 0 and an errno: another entry than the written file stood at the temporary's name.
inline constexpr int publish_swapped = -1;

// Puts the temporary `temp` of `folder_fd` at `name`, over whatever is there, when it is still `written`. A hard link
// under a hidden ".garvik-keep" name holds the old target while the name may leave it. Where the file system can, the
// two entries are exchanged, the one landed checked, and the old target, now at the temporary's name, removed
// (exchanged back, with EISDIR, when it is a folder: a file never replaces one) or given back. Elsewhere a plain rename
// lands and is checked. On publish_swapped the old target is back at the name; where it cannot be put back (the name
// was taken meanwhile), it stays under its keep name or at the temporary's. Nothing but the written file is ever
// removed: what was swapped in is at the temporary's name, for remove_unpublished.
int publish_replacing(int folder_fd, const char* temp, const char* name, const WrittenFile& written,
                      bool plain_only);

// The same where nothing is at the name (a dangling link counts as something): EEXIST when the name is taken. On
// publish_swapped nothing of it is left at the name.
int publish_if_free(int folder_fd, const char* temp, const char* name, const WrittenFile& written, bool plain_only);

// After a refused publish: removes what stands at the temporary's name when it is the written file, a link, or a second
// name of a file named elsewhere too; never a file whose only name it is.
void remove_unpublished(int folder_fd, const char* temp, const WrittenFile& written);

// A test seam, process-wide: called once a rename or exchange has landed something at the name, before it is checked,
// so a test can change what stands at either name in that moment. Empty to clear. Tests only.
using LandedProbe = std::function<void(int folder_fd, const char* temp, const char* name)>;
void set_landed_probe(LandedProbe probe);

}  // namespace garvik::platform::fs
