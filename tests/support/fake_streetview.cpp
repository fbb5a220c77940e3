/*
 * Imitates a street-imagery service in process: metadata, tiles, coordinate lookups, a
 * connectivity check and its own counters. start() binds the server to handle(), which counts the
 * request, applies the latency and routes by path. Metadata and tile answers first take a scripted
 * fault from next_fault(), then ask panorama(), which makes up unknown panoramas and remembers
 * them. Lookup answers are computed from the coordinates alone, and their ids lead panorama() back
 * to the same place and date. Handlers and tests share counters, scripts, panoramas and cached
 * tiles under mutex_, which is not held during waits or JPEG encoding.
 */
#include "tests/support/fake_streetview.h"

#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <functional>

#include "platform/image/jpeg.h"
#include "platform/json/value.h"
#include "platform/sync/clock.h"

namespace garvik::testing {

namespace http = platform::http;
namespace image = platform::image;
using Json = platform::json::Value;

namespace {

// Put in front of the metadata JSON, so the answer does not parse as JSON until the client strips
// this line.
constexpr std::string_view guard = ")]}'\n";
constexpr std::size_t max_seen = 10000;
constexpr std::size_t depth_grid_bytes = 512 * 256;

// Packs three bytes into 24 bits and emits four 6-bit characters, with '=' for those that have no
// input byte. The single byte "M" (77) gives indices 19 and 16, hence "TQ==".
std::string base64(std::string_view bytes) {
  static constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  for (std::size_t i = 0; i < bytes.size(); i += 3) {
    std::uint32_t chunk = static_cast<std::uint8_t>(bytes[i]) << 16;
    if (i + 1 < bytes.size()) chunk |= static_cast<std::uint8_t>(bytes[i + 1]) << 8;
    if (i + 2 < bytes.size()) chunk |= static_cast<std::uint8_t>(bytes[i + 2]);
    out += alphabet[(chunk >> 18) & 63];
    out += alphabet[(chunk >> 12) & 63];
    out += i + 1 < bytes.size() ? alphabet[(chunk >> 6) & 63] : '=';
    out += i + 2 < bytes.size() ? alphabet[chunk & 63] : '=';
  }
  return out;
}

// A depth grid with a horizon: near ground below, open sky (0, no depth) above.
const std::string& depth_payload() {
  // Built once, on first use, and shared by all later answers; initialisation of a function-local
  // static is thread-safe.
  static const std::string payload = [] {
    std::string grid(depth_grid_bytes, '\0');
    // Rows 0 to 127 stay 0. Below them the value falls towards the bottom edge: row 128 gives 1 +
    // 127 = 128 and row 255 gives 1, so no ground cell is 0.
    for (std::size_t row = 128; row < 256; ++row) {
      for (std::size_t col = 0; col < 512; ++col) grid[row * 512 + col] = static_cast<char>(1 + (255 - row) % 200);
    }
    return base64(grid);
  }();
  return payload;
}

// Sets the value at a JSON pointer of array indices, growing arrays with nulls on the way.
void set_at(Json& root, std::string_view pointer, Json value) {
  Json* current = &root;
  while (!pointer.empty()) {
    // Drops the leading '/', so a non-empty pointer must start with one. An empty pointer replaces
    // the root itself.
    pointer.remove_prefix(1);
    const std::size_t end = std::min(pointer.find('/'), pointer.size());
    std::size_t index = 0;
    std::from_chars(pointer.data(), pointer.data() + end, index);
    pointer.remove_prefix(end);
    // Turns a null left by earlier growth into an array. It would also discard any other value
    // found on the way, so a path must not run through a scalar that is already set.
    if (!current->is_array()) *current = Json::array();
    while (current->size() <= index) current->push_back(nullptr);
    // Taken after the growth loop, because push_back may move the elements and leave an earlier
    // pointer dangling.
    current = &(*current)[index];
  }
  *current = std::move(value);
}

// Returns the first match exactly as it was sent, without percent-decoding. A name without '='
// gives an empty string, which differs from nullopt for an absent name.
std::optional<std::string> query_value(std::string_view target, std::string_view name) {
  const std::size_t question = target.find('?');
  if (question == std::string_view::npos) return std::nullopt;
  std::string_view query = target.substr(question + 1);
  while (!query.empty()) {
    // Without a further '&', find() returns npos and min() makes the pair run to the end; the
    // second min() keeps remove_prefix() within the text.
    const std::size_t amp = std::min(query.find('&'), query.size());
    std::string_view pair = query.substr(0, amp);
    query.remove_prefix(std::min(amp + 1, query.size()));
    const std::size_t eq = pair.find('=');
    if (pair.substr(0, eq) == name) return std::string(eq == std::string_view::npos ? "" : pair.substr(eq + 1));
  }
  return std::nullopt;
}

// Accepts the text only if all of it is a number that fits T. For std::uint8_t, "12" parses, while
// "12a", an empty string and "300" give nullopt, which the callers turn into a 400.
template <class T>
std::optional<T> number(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  T value{};
  auto [end, error] = std::from_chars(text->data(), text->data() + text->size(), value);
  if (error != std::errc() || end != text->data() + text->size()) return std::nullopt;
  return value;
}

http::ServerResponse reply(std::uint16_t status, std::string body, std::string type = "text/plain") {
  http::ServerResponse out;
  out.status = status;
  out.body = std::move(body);
  out.headers.push_back({"Content-Type", std::move(type)});
  return out;
}

// Serves both scripts_ and counts_. The "tile/" prefix keeps these keys apart from the "meta/"
// keys in the same maps.
std::string tile_key(const std::string& panoid, std::uint8_t zoom, std::uint32_t x, std::uint32_t y) {
  return fmt::format("tile/{}/{}/{}/{}", panoid, zoom, x, y);
}

// The lookup world: one cell per 0.001 degrees, each empty, failing or holding one panorama at its centre.
constexpr double cells_per_degree = 1000;

// Derives everything from row and column, so the same cell gives the same panorama in every run.
// Row 52376 and column 4900 have kind 2 and stand for latitude 52.3765, longitude 4.9005 and the
// date 2012-01.
struct GridCell {
  std::int64_t row = 0;
  std::int64_t column = 0;
  // The second modulo lifts negative remainders into 0 to 22: row -1, column 0 gives -7, then 16.
  // month() does the same with 12.
  std::int64_t kind() const { return (((7 * row + 13 * column) % 23) + 23) % 23; }
  std::string panoid() const {
    // Writes negatives with an 'm', so that row -5 and column 7 become "grid_m5_7", the form
    // grid_part() reads back.
    auto part = [](std::int64_t v) { return v < 0 ? fmt::format("m{}", -v) : fmt::format("{}", v); };
    return fmt::format("grid_{}_{}", part(row), part(column));
  }
  double lat() const { return (static_cast<double>(row) + 0.5) / cells_per_degree; }
  double lng() const { return (static_cast<double>(column) + 0.5) / cells_per_degree; }
  std::int64_t year() const { return 2010 + kind() % 12; }
  std::int64_t month() const { return 1 + (((row + column) % 12) + 12) % 12; }
};

std::optional<std::int64_t> grid_part(std::string_view text) {
  const bool negative = text.starts_with('m');
  if (negative) text.remove_prefix(1);
  std::int64_t value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return negative ? -value : value;
}

std::optional<GridCell> grid_cell_of(std::string_view panoid) {
  if (!panoid.starts_with("grid_")) return std::nullopt;
  panoid.remove_prefix(5);
  const std::size_t split = panoid.find('_');
  if (split == std::string_view::npos) return std::nullopt;
  auto row = grid_part(panoid.substr(0, split));
  auto column = grid_part(panoid.substr(split + 1));
  if (!row || !column) return std::nullopt;
  GridCell cell{*row, *column};
  // Only the spelling that panoid() itself produces counts as a grid id. "grid_007_5" and
  // "grid_-5_1" parse as numbers but fail this comparison, so panorama() treats them as ordinary
  // ids.
  if (cell.panoid() != std::string("grid_").append(panoid)) return std::nullopt;
  return cell;
}

}  // namespace

std::vector<image::Size> FakePanorama::default_levels() {
  std::vector<image::Size> levels;
  // Each zoom doubles both sides, from 512 x 256 at zoom 0 to 16384 x 8192 at zoom 5. The index in
  // the list is the zoom that answer_tile() looks up.
  for (std::uint32_t zoom = 0; zoom <= 5; ++zoom) levels.push_back({512u << zoom, 256u << zoom});
  return levels;
}

Fault Fault::http(std::uint16_t status) {
  Fault fault;
  fault.status = status;
  fault.body = fmt::format("scripted {}", status);
  return fault;
}

Fault Fault::stall_for(std::chrono::milliseconds duration) {
  Fault fault;
  fault.kind = Kind::stall;
  fault.stall = duration;
  return fault;
}

// hold runs inside the request handler, after which the request gets its normal answer. It must be
// callable, since it is invoked without a check.
Fault Fault::held_until(std::function<void()> hold) {
  Fault fault;
  fault.kind = Kind::held;
  fault.hold = std::move(hold);
  return fault;
}

Fault Fault::cut() {
  Fault fault;
  fault.kind = Kind::cut_body;
  return fault;
}

Fault Fault::answer(std::uint16_t status, std::string body) {
  Fault fault;
  fault.kind = Kind::body;
  fault.status = status;
  fault.body = std::move(body);
  return fault;
}

std::unique_ptr<FakeStreetView> FakeStreetView::start(Options options) {
  std::unique_ptr<FakeStreetView> fake(new FakeStreetView());
  // Set before the server starts, because handle() reads the options without taking the lock.
  fake->options_ = options;
  http::ServerOptions server_options;
  server_options.port = options.port;
  server_options.address = options.address;
  FakeStreetView* raw = fake.get();
  auto server = http::Server::start(server_options, [raw](const http::ServerRequest& request) {
    return raw->handle(request);
  });
  if (!server) return nullptr;
  fake->server_ = std::move(*server);
  return fake;
}

FakeStreetView::~FakeStreetView() {
  // Stops the server before the members that its handlers use are destroyed. server_ is null if
  // start() failed.
  if (server_) server_->stop();
}

std::string FakeStreetView::url() const { return server_->url(); }

std::string FakeStreetView::metadata_url_template() const { return url() + "/maps/photometa/v1?panoid={panoid}"; }

std::string FakeStreetView::tile_url_template() const {
  return url() + "/v1/tile?cb_client=maps_sv.tactile&panoid={panoid}&zoom={zoom}&x={x}&y={y}";
}

std::string FakeStreetView::lookup_url_template() const {
  return url() + "/maps/api/streetview/metadata?location={lat},{lng}&radius={radius}&source={source}";
}

std::string FakeStreetView::connectivity_check_url() const { return url() + "/generate_204"; }

// Gives code under test the addresses of this instance, so the server must already be running when
// it is called.
platform::process::FixedEnvironment FakeStreetView::environment() const {
  platform::process::FixedEnvironment environment;
  environment.set("GARVIK_PHOTO_META_URL_TEMPLATE", metadata_url_template());
  environment.set("GARVIK_TILE_URL_TEMPLATE", tile_url_template());
  environment.set("GARVIK_AREA_LOOKUP_URL_TEMPLATE", lookup_url_template());
  environment.set("GARVIK_CONNECTIVITY_CHECK_URL", connectivity_check_url());
  return environment;
}

// Replaces whatever is stored under the id, including a panorama that an earlier request caused to
// be made up.
void FakeStreetView::add(FakePanorama panorama) {
  std::lock_guard lock(mutex_);
  std::string id = panorama.panoid;
  panoramas_[id] = std::move(panorama);
}

// Replaces any faults still queued for this id. The request count under the same key is left
// alone.
void FakeStreetView::script_metadata(const std::string& panoid, std::vector<Fault> faults, bool repeat_last) {
  std::lock_guard lock(mutex_);
  scripts_["meta/" + panoid] = Script{{faults.begin(), faults.end()}, repeat_last};
}

void FakeStreetView::script_tile(const std::string& panoid, std::uint8_t zoom, std::uint32_t x, std::uint32_t y,
                                 std::vector<Fault> faults, bool repeat_last) {
  std::lock_guard lock(mutex_);
  scripts_[tile_key(panoid, zoom, x, y)] = Script{{faults.begin(), faults.end()}, repeat_last};
}

// Lets a test work out which tile it received. Zoom 3, x 3, y 2 gives {189, 224, 78}; the channels
// stay within 30 to 229, and red repeats only after 200 columns and green after 200 rows.
std::array<std::uint8_t, 3> FakeStreetView::tile_colour(std::uint8_t zoom, std::uint32_t x, std::uint32_t y) {
  return {static_cast<std::uint8_t>(30 + (x * 53) % 200), static_cast<std::uint8_t>(30 + (y * 97) % 200),
          static_cast<std::uint8_t>(30 + ((x + y + zoom) * 31) % 200)};
}

std::size_t FakeStreetView::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

std::size_t FakeStreetView::metadata_requests(const std::string& panoid) const {
  std::lock_guard lock(mutex_);
  auto it = counts_.find("meta/" + panoid);
  return it == counts_.end() ? 0 : it->second;
}

std::size_t FakeStreetView::tile_requests(const std::string& panoid, std::uint8_t zoom, std::uint32_t x,
                                          std::uint32_t y) const {
  std::lock_guard lock(mutex_);
  auto it = counts_.find(tile_key(panoid, zoom, x, y));
  return it == counts_.end() ? 0 : it->second;
}

std::size_t FakeStreetView::lookup_requests() const {
  std::lock_guard lock(mutex_);
  return lookups_;
}

std::size_t FakeStreetView::max_in_flight() const {
  std::lock_guard lock(mutex_);
  return max_in_flight_;
}

std::chrono::nanoseconds FakeStreetView::tile_busy_time() const {
  std::lock_guard lock(mutex_);
  return tile_busy_;
}

// Read from the server and not from a counter here, so reset_counters() does not affect it.
std::uint64_t FakeStreetView::connections() const { return server_->connections_accepted(); }

std::vector<FakeStreetView::SeenRequest> FakeStreetView::seen() const {
  std::lock_guard lock(mutex_);
  return {seen_.begin(), seen_.end()};
}

// Clears the measurements but keeps scripts, panoramas and cached tiles.
void FakeStreetView::reset_counters() {
  std::lock_guard lock(mutex_);
  counts_.clear();
  seen_.clear();
  requests_ = 0;
  lookups_ = 0;
  metadata_ = 0;
  // Requests still running will decrement in_flight_ when they leave, so that counter is not reset
  // and the new peak starts from it.
  max_in_flight_ = in_flight_;
  tile_busy_ = {};
}

http::ServerResponse FakeStreetView::handle(const http::ServerRequest& request) {
  {
    std::lock_guard lock(mutex_);
    ++requests_;
    max_in_flight_ = std::max(max_in_flight_, ++in_flight_);
    seen_.push_back({request.target, request.headers, request.connection});
    if (seen_.size() > max_seen) seen_.pop_front();
  }
  // Does the closing bookkeeping on every return path of handle(). Its destructor takes mutex_, so
  // handle() must not hold the lock when it returns. The busy time starts before the configured
  // latency and therefore includes it.
  struct Leave {
    FakeStreetView* self;
    std::chrono::steady_clock::time_point entered = std::chrono::steady_clock::now();
    bool tile = false;
    ~Leave() {
      const auto busy = std::chrono::steady_clock::now() - entered;
      std::lock_guard lock(self->mutex_);
      --self->in_flight_;
      if (tile) self->tile_busy_ += busy;
    }
  } leave{this};

  // Waits on the server's stopping flag, so that a shutdown can cut the latency short.
  if (options_.latency.count() > 0) (void)platform::sync::sleep_or_cancel(options_.latency, server_->stopping());
  if (request.method != "GET") return reply(405, "method not allowed");

  const std::string_view target = request.target;
  const std::string_view path = target.substr(0, target.find('?'));
  if (path == "/maps/photometa/v1") {
    std::optional<std::string> panoid = query_value(target, "panoid");
    if (!panoid) {
      // The built-in URL carries the id inside the pb value: "...!1e2!2s{id}!4m57...".
      const std::string pb = query_value(target, "pb").value_or("");
      const std::size_t at = pb.find("!1e2!2s");
      if (at != std::string::npos) {
        const std::size_t start = at + 7;
        // If no '!' follows, find() returns npos and the oversized length makes substr() take the
        // rest of the text, so an id at the very end is found too.
        panoid = pb.substr(start, pb.find('!', start) - start);
      }
    }
    if (!panoid) return reply(400, "no panorama id");
    {
      std::lock_guard lock(mutex_);
      ++metadata_;
    }
    return answer_metadata(*panoid);
  }
  if (path == "/maps/api/streetview/metadata") return answer_lookup(target);
  if (path == "/fake/stats") return answer_stats();
  if (path == "/generate_204") return reply(204, "");
  if (path == "/v1/tile") {
    // Set before the address is checked, so tile requests answered with 400 add to the busy time
    // as well.
    leave.tile = true;
    const auto panoid = query_value(target, "panoid");
    const auto zoom = number<std::uint8_t>(query_value(target, "zoom"));
    const auto x = number<std::uint32_t>(query_value(target, "x"));
    const auto y = number<std::uint32_t>(query_value(target, "y"));
    if (!panoid || !zoom || !x || !y) return reply(400, "bad tile address");
    return answer_tile(*panoid, *zoom, *x, *y);
  }
  return reply(404, "not found");
}

// Returns a copy, which the caller can use after the lock is released. Registered panoramas come
// first, so a test can add an id that starts with "missing"; otherwise such ids and the empty id
// have no panorama.
std::optional<FakePanorama> FakeStreetView::panorama(const std::string& panoid) {
  std::lock_guard lock(mutex_);
  if (auto it = panoramas_.find(panoid); it != panoramas_.end()) return it->second;
  if (panoid.empty() || panoid.starts_with("missing")) return std::nullopt;
  FakePanorama generated;
  generated.panoid = panoid;
  // An id handed out by answer_lookup() gets the position and date that the lookup reported for
  // its cell.
  if (auto cell = grid_cell_of(panoid)) {
    generated.lat = cell->lat();
    generated.lon = cell->lng();
    generated.date = std::pair<std::int64_t, std::int64_t>{cell->year(), cell->month()};
    panoramas_[panoid] = generated;
    return generated;
  }
  // The hash is stable within one run but may differ between standard libraries, so tests should
  // not expect fixed values. The ranges are latitude -60 to 59.999, longitude -180 to 179.999,
  // heading 0 to 359.9 and years 2008 to 2023.
  const std::size_t hash = std::hash<std::string>{}(panoid);
  generated.lat = -60.0 + static_cast<double>(hash % 120000) / 1000.0;
  generated.lon = -180.0 + static_cast<double>((hash / 120000) % 360000) / 1000.0;
  generated.raw_heading = static_cast<double>((hash / 7) % 3600) / 10.0;
  generated.date = std::pair<std::int64_t, std::int64_t>{2008 + static_cast<std::int64_t>(hash % 16),
                                                         1 + static_cast<std::int64_t>((hash / 16) % 12)};
  // Stored so that later metadata and tile requests for this id see the same panorama.
  panoramas_[panoid] = generated;
  return generated;
}

// Counts the request even if no fault is scripted, which is what metadata_requests() and
// tile_requests() report.
std::optional<Fault> FakeStreetView::next_fault(const std::string& key) {
  std::lock_guard lock(mutex_);
  ++counts_[key];
  auto it = scripts_.find(key);
  if (it == scripts_.end() || it->second.faults.empty()) return std::nullopt;
  Fault fault = it->second.faults.front();
  // With faults 500 and 503, repeat_last gives 500, 503, 503 and so on; without it the third
  // request gets the normal answer.
  if (it->second.faults.size() > 1 || !it->second.repeat_last) it->second.faults.pop_front();
  return fault;
}

http::ServerResponse FakeStreetView::apply(const Fault& fault) {
  switch (fault.kind) {
    case Fault::Kind::status:
    case Fault::Kind::body:
      return reply(fault.status, fault.body);
    case Fault::Kind::stall:
      (void)platform::sync::sleep_or_cancel(fault.stall, server_->stopping());
      return reply(503, "stalled");
    case Fault::Kind::held:
      break;  // answered as normal by the caller, once held
    // Asks the server to break off after 1000 of the 4096 body bytes, so the client gets a good
    // status but an incomplete body.
    case Fault::Kind::cut_body: {
      http::ServerResponse out = reply(200, std::string(4096, 'x'), "image/jpeg");
      out.cut_body_after = 1000;
      return out;
    }
  }
  return reply(500, "unknown fault");
}

http::ServerResponse FakeStreetView::answer_metadata(const std::string& panoid) {
  if (auto fault = next_fault("meta/" + panoid)) {
    if (fault->kind != Fault::Kind::held) return apply(*fault);
    // next_fault() has already released mutex_, so hold can block or read the fake's counters
    // without stopping other requests.
    fault->hold();
  }
  const auto found = panorama(panoid);
  if (!found) return reply(404, "");

  Json document = Json::array();
  set_at(document, "/0", "fake-streetview");
  set_at(document, "/1/0/1/1", found->panoid);
  Json levels = Json::array();
  // Height goes before width in each entry, and the entries stay in zoom order.
  for (const auto& level : found->levels) levels.push_back(Json::array({Json::array({level.height, level.width})}));
  set_at(document, "/1/0/2/3/0", std::move(levels));
  set_at(document, "/1/0/5/0/1/0/2", found->lat);
  set_at(document, "/1/0/5/0/1/0/3", found->lon);
  set_at(document, "/1/0/5/0/1/2/0", found->raw_heading);
  // The depth map is a long base64 text that needs no escaping: it goes in after the dump, so the server does not
  // spend on every answer a character-by-character escape of it (the server shares the processors with the engine
  // under test).
  constexpr std::string_view depth_marker = "\"fake-depth-map\"";
  // A short placeholder, swapped for the real payload once the document has been dumped.
  if (found->depth_map) set_at(document, "/1/0/5/0/5/3/2", "fake-depth-map");
  if (found->date) {
    set_at(document, "/1/0/6/7/0", found->date->first);
    set_at(document, "/1/0/6/7/1", found->date->second);
  }
  std::string body = std::string(guard) + document.dump();
  if (found->depth_map) {
    const std::size_t at = body.rfind(depth_marker);  // after the id, which could spell the marker too
    // The marker includes its quotes, so the replacement has to bring its own.
    body.replace(at, depth_marker.size(), "\"" + depth_payload() + "\"");
  }
  return reply(200, std::move(body), "application/json; charset=UTF-8");
}

// Reads only the location; the radius and source in the URL template have no effect on the answer.
// Malformed requests are counted too.
http::ServerResponse FakeStreetView::answer_lookup(std::string_view target) {
  {
    std::lock_guard lock(mutex_);
    ++lookups_;
  }
  // The location arrives as "LAT,LNG", the comma possibly percent-encoded.
  std::string location = query_value(target, "location").value_or("");
  // Accepts both spellings of the escape. Each pass removes one, so "48.1%2C11.5" becomes
  // "48.1,11.5" and the loop ends.
  for (std::size_t at; (at = location.find("%2C")) != std::string::npos || (at = location.find("%2c")) != std::string::npos;) {
    location.replace(at, 3, ",");
  }
  const std::size_t comma = location.find(',');
  const auto lat = number<double>(location.substr(0, comma));
  // Without a comma the latitude above takes the whole text, and the missing longitude leads to
  // the 400 below.
  const auto lng = comma == std::string::npos ? std::nullopt : number<double>(location.substr(comma + 1));
  if (!lat || !lng) return reply(400, R"({"status":"INVALID_REQUEST"})", "application/json");
  // floor() and not a plain cast, which rounds towards zero: -0.0004 degrees belongs to cell -1,
  // while a cast would put it in cell 0 with its positive neighbour.
  const GridCell cell{static_cast<std::int64_t>(std::floor(*lat * cells_per_degree)),
                      static_cast<std::int64_t>(std::floor(*lng * cells_per_degree))};
  const std::int64_t kind = cell.kind();
  // Four of the 23 kinds yield no panorama: two are empty, one is a server error and one is a 200
  // whose body is not JSON, so that clients meet each case at predictable places.
  if (kind == 0 || kind == 11) return reply(200, R"({"status":"ZERO_RESULTS"})", "application/json");
  if (kind == 5) return reply(500, "scripted lookup failure");
  if (kind == 17) return reply(200, "<html>not a lookup answer</html>", "text/html");
  Json answer = Json::object();
  answer["status"] = "OK";
  answer["pano_id"] = cell.panoid();
  answer["location"] = Json::object({{"lat", cell.lat()}, {"lng", cell.lng()}});
  answer["date"] = fmt::format("{:04}-{:02}", cell.year(), cell.month());
  answer["copyright"] = "© Fake Imagery";
  return reply(200, answer.dump(), "application/json; charset=UTF-8");
}

http::ServerResponse FakeStreetView::answer_stats() {
  // handle() has already counted this request, so "requests" includes the stats call itself.
  // "metadata" covers only requests that carried a panorama id.
  std::lock_guard lock(mutex_);
  Json stats = Json::object({{"requests", requests_}, {"lookups", lookups_}, {"metadata", metadata_}});
  return reply(200, stats.dump(), "application/json");
}

http::ServerResponse FakeStreetView::answer_tile(const std::string& panoid, std::uint8_t zoom, std::uint32_t x,
                                                 std::uint32_t y) {
  if (auto fault = next_fault(tile_key(panoid, zoom, x, y))) {
    if (fault->kind != Fault::Kind::held) return apply(*fault);
    fault->hold();
  }
  const auto found = panorama(panoid);
  if (!found || zoom >= found->levels.size()) return reply(404, "");
  const auto level = found->levels[zoom];
  // The grid always uses 512-pixel steps, whatever tile_side is; zoom 0 of the default levels has
  // the single tile 0, 0. The 64-bit product matters: in 32 bits, x = 8388608 times 512 wraps to 0
  // and would pass as the first column.
  if (std::uint64_t{x} * 512 >= level.width || std::uint64_t{y} * 512 >= level.height) return reply(404, "");

  const auto colour = tile_colour(zoom, x, y);
  // The image depends only on side and colour, so different panoramas share cached tiles and the
  // id is left out of the key.
  const std::string key = fmt::format("{}/{}/{}/{}", found->tile_side, colour[0], colour[1], colour[2]);
  {
    std::lock_guard lock(mutex_);
    if (auto it = tile_cache_.find(key); it != tile_cache_.end()) return reply(200, it->second, "image/jpeg");
  }
  // Drawn and encoded without the lock, so other requests can proceed. Two requests may build the
  // same tile at once, but they store identical bytes.
  auto tile = image::RgbImage::create(found->tile_side, found->tile_side);
  if (!tile) return reply(500, tile.error().message());
  auto pixels = tile->pixels();
  for (std::size_t i = 0; i < pixels.size(); i += 3) {
    pixels[i] = colour[0];
    pixels[i + 1] = colour[1];
    pixels[i + 2] = colour[2];
  }
  // JPEG is lossy, so decoded pixels may differ slightly from tile_colour() and comparisons need a
  // tolerance.
  auto jpeg = image::encode_jpeg(*tile, 90);
  if (!jpeg) return reply(500, jpeg.error().message());
  std::string bytes(jpeg->begin(), jpeg->end());
  {
    std::lock_guard lock(mutex_);
    tile_cache_[key] = bytes;
  }
  return reply(200, std::move(bytes), "image/jpeg");
}

}  // namespace garvik::testing
