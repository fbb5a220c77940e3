#include "service/service_url.h"

#include "platform/text/utf8.h"

namespace garvik::service {

std::string normalize_service_url(std::string_view url) {
  std::string_view text = platform::text::trim(url);
  while (text.ends_with('/')) text.remove_suffix(1);
  return text.empty() ? std::string(default_service_url) : std::string(text);
}

}  // namespace garvik::service
