#pragma once
// The file trees built into the garvik program at build time (see cmake/embed_files.cmake). Defined by generated
// code in the garvik_embedded library, which only programs link.

#include <optional>
#include <string_view>

#include "platform/embed/file_tree.h"

namespace garvik::platform::embed {

// The web front end's built files (web/dist); empty when the front end was not built.
const FileTree& web_front_end();

// The terminal dashboard script, or none when the build found none.
std::optional<std::string_view> terminal_dashboard_script();

}  // namespace garvik::platform::embed
