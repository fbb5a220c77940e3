// Arbitrary bytes into the JSON text reader. Whatever parses must print to text that parses to the same value,
// and the printed text must be stable.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "platform/json/reader.h"
#include "platform/json/writer.h"

namespace json = garvik::platform::json;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto value = json::parse_value(text);
  if (!value) return 0;
  for (auto layout : {json::Layout::compact, json::Layout::pretty}) {
    json::Writer writer(layout);
    writer.value(*value);
    auto again = json::parse_value(writer.text());
    if (!again || *again != *value) std::abort();
    json::Writer second(layout);
    second.value(*again);
    if (second.text() != writer.text()) std::abort();
  }
  return 0;
}
