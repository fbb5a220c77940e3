#include "core/template_named_outputs.h"

#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <span>
#include <string_view>
#include <unordered_map>

#include "core/existing_outputs.h"
#include "core/image_file.h"
#include "core/manifest_reader.h"
#include "core/naming.h"
#include "platform/image/format.h"
#include "platform/text/utf8.h"

namespace garvik::core {

namespace {

// What the controller keeps as a file from before: a regular file of one byte or more, within the bound, that begins
// as a JPEG, a PNG or a WebP image does. Only its first bytes are read.
bool holds_image(const platform::fs::FolderHandle& dir, std::string_view name) {
  auto file = open_image_file_at(dir, name);
  if (!file) return false;
  std::array<std::uint8_t, 12> head{};
  std::size_t got = 0;
  while (got < head.size()) {
    const ssize_t n = ::pread(file->fd(), head.data() + got, head.size() - got, static_cast<off_t>(got));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  const std::span<const std::uint8_t> leading(head.data(), got);
  if (platform::image::detect_format(leading)) return true;
  const std::string_view text(reinterpret_cast<const char*>(head.data()), got);
  return got == head.size() && text.starts_with("RIFF") && text.substr(8) == "WEBP";
}

}  // namespace

std::unordered_set<std::string> template_named_outputs(const OutputFolder& folder, const JobConfig& config,
                                                       const std::vector<std::string>& panoids) {
  std::unordered_set<std::string> kept;
  if (config.overwrite || panoids.empty()) return kept;
  // A worker renders the zoom it downloads at; in automatic size mode that is chosen per panorama.
  const KnownNameParts known{
      .provider = config.provider,
      .zoom = config.source_size_mode == "manual" ? std::optional(worker_task_zoom(config.zoom)) : std::nullopt};
  const auto pattern = rendered_name_pattern(config.naming_template, known);
  if (!pattern) return kept;
  const std::unordered_set<std::string_view> wanted(panoids.begin(), panoids.end());

  // Name -> the id the template renders it for, for each such name where an image stands.
  std::unordered_map<std::string, std::string> named;
  walk_output_files(folder, [&](const platform::fs::FolderHandle& dir, std::string_view name,
                                const std::string& relative) {
    if (!platform::text::is_valid_utf8(relative)) return;  // no rendered name holds such bytes
    const auto match = pattern->find(relative);
    if (!match) return;
    const auto id = match->group("panoid");
    if (!id || !wanted.contains(*id) || !holds_image(dir, name)) return;
    named.emplace(relative, std::string(*id));
  });
  if (named.empty()) return kept;

  // A name the manifest records for another panorama is that one's: the controller refuses to count it as this one's.
  std::unordered_map<std::string, std::string> holders;
  if (auto manifest = open_folder_manifest_stream(folder); manifest && *manifest) {
    FolderManifestStream& stream = **manifest;
    ManifestReader reader([&](char* into, std::size_t size) { return stream.read(into, size); });
    read_manifest_holders(reader, [&](std::string name, std::string_view panoid) {
      if (named.contains(name)) holders.insert_or_assign(std::move(name), std::string(panoid));
    });
  }
  for (auto& [name, id] : named) {
    const auto holder = holders.find(name);
    if (holder == holders.end() || holder->second == id) kept.insert(std::move(id));
  }
  return kept;
}

}  // namespace garvik::core
