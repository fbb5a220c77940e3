#include "platform/http/client.h"

#include <curl/curl.h>
#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <mutex>
#include <optional>
#include <stop_token>
#include <unordered_map>
#include <vector>

#include "platform/http/url.h"
#include "platform/text/utf8.h"

namespace garvik::platform::http {

namespace {

bool equals_ignoring_case(std::string_view a, std::string_view b) {
  return std::ranges::equal(a, b, [](char x, char y) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    return lower(x) == lower(y);
  });
}

std::string_view trim_ascii(std::string_view text) {
  // What URL parsers strip around a URL: C0 controls and spaces.
  while (!text.empty() && static_cast<unsigned char>(text.front()) <= 0x20) text.remove_prefix(1);
  while (!text.empty() && static_cast<unsigned char>(text.back()) <= 0x20) text.remove_suffix(1);
  return text;
}

void init_curl_once() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// The proxy text as libcurl should see it, or why it cannot be a proxy. Checked here because libcurl would only
// complain at the first request, and a job must learn at build time that its proxy is unusable.
std::expected<std::string, Error> proxy_address(std::string_view text) {
  const std::string_view trimmed = trim_ascii(text);
  const std::string shown = strip_userinfo(trimmed);
  if (trimmed.empty()) return std::unexpected(Error("invalid proxy URL: empty"));
  std::string url(trimmed);
  if (url.find("://") == std::string::npos) url = "http://" + url;

  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> parsed(curl_url(), curl_url_cleanup);
  if (!parsed) return std::unexpected(Error("invalid proxy URL: out of memory"));
  if (CURLUcode rc = curl_url_set(parsed.get(), CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME); rc != CURLUE_OK) {
    return std::unexpected(Error(fmt::format("invalid proxy URL {}: {}", shown, curl_url_strerror(rc))));
  }
  char* scheme = nullptr;
  if (curl_url_get(parsed.get(), CURLUPART_SCHEME, &scheme, 0) != CURLUE_OK) {
    return std::unexpected(Error(fmt::format("invalid proxy URL {}: no scheme", shown)));
  }
  const std::string scheme_text = scheme;
  curl_free(scheme);
  constexpr std::string_view supported[] = {"http", "https", "socks4", "socks4a", "socks5", "socks5h"};
  if (std::ranges::find(supported, scheme_text) == std::end(supported)) {
    return std::unexpected(Error(fmt::format("invalid proxy URL {}: unsupported scheme {}", shown, scheme_text)));
  }
  return url;
}

struct Transfer {
  CURL* easy = nullptr;
  curl_slist* header_list = nullptr;
  std::string request_body;
  Response response;
  std::size_t cap = 0;
  bool too_large = false;
  char error_buffer[CURL_ERROR_SIZE] = {};

  Transfer() = default;
  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;
  ~Transfer() {
    if (easy) curl_easy_cleanup(easy);
    curl_slist_free_all(header_list);
  }
};

// What a connection is kept for: the URL up to its path ("http://127.0.0.1:8787" of "http://127.0.0.1:8787/x?y").
// Only a key: two spellings of one origin merely keep separate connections.
std::string url_origin(std::string_view url) {
  const std::size_t scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos) return std::string(url.substr(0, url.find_first_of("/?#")));
  const std::size_t end = url.find_first_of("/?#", scheme_end + 3);
  return std::string(url.substr(0, end));
}

size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto* transfer = static_cast<Transfer*>(user);
  const size_t bytes = size * count;
  if (transfer->response.body.size() + bytes > transfer->cap) {
    transfer->too_large = true;
    return 0;  // anything short of `bytes` makes libcurl abort with a write error
  }
  transfer->response.body.append(data, bytes);
  return bytes;
}

size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto* transfer = static_cast<Transfer*>(user);
  const size_t bytes = size * count;
  std::string_view line(data, bytes);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.starts_with("HTTP/")) {
    // A new status line: interim (100, proxy CONNECT) or redirect responses came before; keep only the last.
    transfer->response.headers.clear();
  } else if (auto colon = line.find(':'); colon != std::string_view::npos) {
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
    transfer->response.headers.push_back({std::string(line.substr(0, colon)), std::string(value)});
  }
  return bytes;
}

}  // namespace

std::optional<std::string_view> find_header(const Headers& headers, std::string_view name) {
  for (const auto& header : headers) {
    if (equals_ignoring_case(header.name, name)) return header.value;
  }
  return std::nullopt;
}

std::string Response::text() const { return text::to_valid_utf8(body); }

struct Client::Impl {
  ClientOptions options;
  std::string proxy;  // the checked proxy address when options.proxy is a URL
  // The system's CA bundle followed by GARVIK_CA_FILE, when that is set; empty leaves libcurl's default.
  std::string ca_bundle;

  // Per origin ("scheme://host:port" as the URL spells it), the multi handles not in use, each keeping its one
  // connection open. The one given back last is taken first, so a steady load keeps reusing warm connections.
  std::mutex mutex;
  std::unordered_map<std::string, std::vector<CURLM*>> idle;
  std::size_t idle_count = 0;  // over all origins

  Impl() = default;
  Impl(const Impl&) = delete;
  Impl& operator=(const Impl&) = delete;

  ~Impl() {
    for (auto& [origin, multis] : idle) {
      for (CURLM* multi : multis) curl_multi_cleanup(multi);
    }
  }

  CURLM* take_multi(const std::string& origin) {
    {
      std::lock_guard lock(mutex);
      if (auto it = idle.find(origin); it != idle.end() && !it->second.empty()) {
        CURLM* multi = it->second.back();
        it->second.pop_back();
        --idle_count;
        return multi;
      }
    }
    CURLM* multi = curl_multi_init();
    if (multi) curl_multi_setopt(multi, CURLMOPT_MAXCONNECTS, 1L);
    return multi;
  }

  // Keeps at most `idle_connections` handles per origin and four times that in all; one beyond either closes its
  // connection.
  void give_back(const std::string& origin, CURLM* multi) {
    {
      std::lock_guard lock(mutex);
      const std::size_t per_origin = std::max<std::size_t>(options.idle_connections, 1);
      auto& multis = idle[origin];
      if (multis.size() < per_origin && idle_count < 4 * per_origin) {
        multis.push_back(multi);
        ++idle_count;
        return;
      }
      if (multis.empty()) idle.erase(origin);
    }
    curl_multi_cleanup(multi);
  }

  std::expected<std::unique_ptr<Transfer>, Error> prepare(const Request& request) const {
    auto transfer = std::make_unique<Transfer>();
    transfer->easy = curl_easy_init();
    if (!transfer->easy) return std::unexpected(Error("could not create an HTTP transfer"));
    transfer->cap = request.max_body_bytes.value_or(options.max_body_bytes);
    transfer->request_body = request.body;
    CURL* easy = transfer->easy;

    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, transfer->error_buffer);
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, transfer.get());
    curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(easy, CURLOPT_HEADERDATA, transfer.get());
    curl_easy_setopt(easy, CURLOPT_TCP_NODELAY, 1L);
    // Only web schemes: a URL template must not be able to read local files or reach other protocols.
    curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(easy, CURLOPT_MAXREDIRS, 10L);
    const auto total = request.total_timeout ? request.total_timeout : options.total_timeout;
    if (total) curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(total->count()));
    const auto connect = options.connect_timeout ? options.connect_timeout : total;
    if (connect) curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(connect->count()));
    if (options.stall_timeout) {
      curl_easy_setopt(easy, CURLOPT_LOW_SPEED_LIMIT,
                       static_cast<long>(std::max<std::size_t>(options.stall_bytes_per_second, 1)));
      curl_easy_setopt(easy, CURLOPT_LOW_SPEED_TIME, static_cast<long>(options.stall_timeout->count()));
    }

    if (!ca_bundle.empty()) {
      curl_blob blob{const_cast<char*>(ca_bundle.data()), ca_bundle.size(), CURL_BLOB_NOCOPY};  // only read
      curl_easy_setopt(easy, CURLOPT_CAINFO_BLOB, &blob);
    }

    switch (options.proxy.mode()) {
      case Proxy::Mode::environment:
        break;
      case Proxy::Mode::none:
        curl_easy_setopt(easy, CURLOPT_PROXY, "");
        break;
      case Proxy::Mode::url:
        curl_easy_setopt(easy, CURLOPT_PROXY, proxy.c_str());
        curl_easy_setopt(easy, CURLOPT_NOPROXY, "");  // an empty list: no host bypasses it, NO_PROXY included
        break;
    }

    if (curl_easy_setopt(easy, CURLOPT_URL, request.url.c_str()) != CURLE_OK) {
      return std::unexpected(Error("URL using bad/illegal format or missing URL"));
    }
    const bool has_body = !request.body.empty() || request.method == "POST" || request.method == "PUT" ||
                          request.method == "PATCH";
    if (request.method == "HEAD") {
      curl_easy_setopt(easy, CURLOPT_NOBODY, 1L);
    } else if (has_body) {
      curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(transfer->request_body.size()));
      curl_easy_setopt(easy, CURLOPT_POSTFIELDS, transfer->request_body.data());
      if (request.method != "POST") curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    } else if (request.method != "GET") {
      curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    }

    for (const auto& header : request.headers) {
      const std::string line = header.value.empty() ? header.name + ";" : header.name + ": " + header.value;
      transfer->header_list = curl_slist_append(transfer->header_list, line.c_str());
    }
    // libcurl's own additions that callers never asked for: the 100-continue pause before large bodies and a
    // form content type on bodies sent without one.
    transfer->header_list = curl_slist_append(transfer->header_list, "Expect:");
    if (has_body && !find_header(request.headers, "Content-Type")) {
      transfer->header_list = curl_slist_append(transfer->header_list, "Content-Type:");
    }
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, transfer->header_list);
    return transfer;
  }
};

namespace {

std::optional<std::string> read_whole(const char* path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream out;
  out << in.rdbuf();
  return std::move(out).str();
}

// An extra CA bundle must add to the trusted roots, not replace them, so it is appended to the system bundle.
std::expected<std::string, Error> ca_bundle_with_extra() {
  const char* extra = std::getenv("GARVIK_CA_FILE");
  if (!extra || !*extra) return std::string();
  auto added = read_whole(extra);
  if (!added) return std::unexpected(Error(fmt::format("GARVIK_CA_FILE cannot be read: {}", extra)));
  std::string bundle;
  const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
  if (info && info->cainfo) {
    if (auto system = read_whole(info->cainfo)) bundle = std::move(*system) + "\n";
  }
  return bundle + *added;
}

}  // namespace

std::expected<Client, Error> Client::build(ClientOptions options) {
  init_curl_once();
  auto impl = std::make_shared<Impl>();
  auto bundle = ca_bundle_with_extra();
  if (!bundle) return std::unexpected(std::move(bundle.error()));
  impl->ca_bundle = std::move(*bundle);
  if (options.proxy.mode() == Proxy::Mode::url) {
    auto address = proxy_address(options.proxy.text());
    if (!address) return std::unexpected(std::move(address.error()));
    impl->proxy = std::move(*address);
  }
  impl->options = std::move(options);
  return Client(std::move(impl));
}

std::expected<Response, Error> Client::send(const Request& request) const { return send(request, sync::CancelFlag()); }

std::expected<Response, Error> Client::send(const Request& request, const sync::CancelFlag& cancel) const {
  if (cancel.is_set()) return std::unexpected(sync::cancelled_error());
  auto prepared = impl_->prepare(request);
  if (!prepared) return std::unexpected(std::move(prepared.error()));
  std::unique_ptr<Transfer> transfer = std::move(*prepared);

  // The calling thread drives its own transfer: no hand-off to another thread on the way out or back, which on
  // a busy machine costs a scheduler wake-up each way.
  const std::string origin = url_origin(request.url);
  CURLM* multi = impl_->take_multi(origin);
  if (!multi) return std::unexpected(Error("could not create the HTTP connection pool"));
  if (curl_multi_add_handle(multi, transfer->easy) != CURLM_OK) {
    impl_->give_back(origin, multi);
    return std::unexpected(Error("could not start the HTTP transfer"));
  }
  std::optional<CURLcode> result;
  bool cancelled = false;
  {
    // Setting the flag interrupts the wait at once; the loop then sees it.
    std::stop_callback wake(cancel.token(), [multi] { curl_multi_wakeup(multi); });
    for (;;) {
      int running = 0;
      curl_multi_perform(multi, &running);
      int left = 0;
      while (CURLMsg* message = curl_multi_info_read(multi, &left)) {
        if (message->msg == CURLMSG_DONE && message->easy_handle == transfer->easy) result = message->data.result;
      }
      if (result) break;
      if (cancel.is_set()) {
        cancelled = true;
        break;
      }
      curl_multi_poll(multi, nullptr, 0, 1000, nullptr);
    }
  }
  curl_multi_remove_handle(multi, transfer->easy);
  impl_->give_back(origin, multi);
  if (cancelled) return std::unexpected(sync::cancelled_error());

  if (*result != CURLE_OK) {
    if (transfer->too_large) {
      return std::unexpected(
          Error(fmt::format("response body exceeds {} bytes", transfer->cap), Error::Kind::too_large));
    }
    const std::string_view detail = transfer->error_buffer;
    return std::unexpected(Error(detail.empty() ? curl_easy_strerror(*result) : std::string(detail)));
  }
  long status = 0;
  curl_easy_getinfo(transfer->easy, CURLINFO_RESPONSE_CODE, &status);
  transfer->response.status = static_cast<std::uint16_t>(std::clamp<long>(status, 0, 65535));
  return std::move(transfer->response);
}

const ClientOptions& Client::options() const { return impl_->options; }

}  // namespace garvik::platform::http
