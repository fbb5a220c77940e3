#include "platform/http/url.h"

namespace garvik::platform::http {

std::string strip_userinfo(std::string_view url) {
  std::size_t authority = 0;
  if (auto scheme = url.find("://"); scheme != std::string_view::npos) authority = scheme + 3;
  std::size_t authority_end = url.find_first_of("/?#", authority);
  if (authority_end == std::string_view::npos) authority_end = url.size();
  std::size_t at = url.rfind('@', authority_end);
  if (at == std::string_view::npos || at < authority) return std::string(url);
  return std::string(url.substr(0, authority)) + std::string(url.substr(at + 1));
}

}  // namespace garvik::platform::http
