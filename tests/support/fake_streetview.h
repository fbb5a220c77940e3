#pragma once
// FakeStreetView: a stand-in for the Street View metadata and tile endpoints on 127.0.0.1, for tests and
// benchmarks. It answers metadata with the 5-byte guard and the JSON positions the engine reads, and tiles as
// JPEGs of one flat colour per tile (tile_colour), so a test can tell from the canvas which tile landed where.
//
// Panoramas are added explicitly or, for any other valid id, generated from the id (six zoom levels from 512 x 256
// to 16384 x 8192); ids that start with "missing" answer 404. Faults can be scripted per metadata or tile URL.
// Everything it sees is counted: requests, connections, and the largest number of requests in flight at once.
//
// Metadata: GET /maps/photometa/v1 with the id in `panoid=` or inside the `pb=` value of the built-in URL.
// Tiles:    GET /v1/tile?panoid=&zoom=&x=&y=
// Lookup:   GET /maps/api/streetview/metadata?location=LAT,LNG (nearest panorama; radius and source are ignored).
//           The world is cut into cells of 0.001 degrees, row = floor(lat * 1000), column = floor(lng * 1000).
//           With k = (7 * row + 13 * column) mod 23 (never negative), a cell with k = 0 or 11 is empty (status
//           "ZERO_RESULTS"), k = 5 answers 500, k = 17 answers 200 with a body that is not JSON; every other cell
//           holds one panorama, "grid_{row}_{column}" ("m" for a minus sign), at the cell's centre, taken in year
//           2010 + k mod 12, month 1 + (row + column) mod 12. Its metadata answers with the same position and date.
// Stats:    GET /fake/stats -> {"requests","lookups","metadata"}, for tests that run the fake as a program.
// Check:    GET /generate_204 -> 204, the connectivity check that proxy checks ask for first.

#include <array>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/http/server.h"
#include "platform/image/canvas.h"
#include "platform/process/environment.h"

namespace garvik::testing {

struct FakePanorama {
  std::string panoid;
  // Width and height of each zoom level, zoom 0 first.
  std::vector<platform::image::Size> levels = default_levels();
  double lat = 37.7749;
  double lon = -122.4194;
  double raw_heading = 90;  // as the answer carries it; the engine's heading is (180 - raw) mod 360
  std::optional<std::pair<std::int64_t, std::int64_t>> date = std::pair<std::int64_t, std::int64_t>{2021, 5};
  bool depth_map = true;
  std::uint32_t tile_side = 512;  // side of the JPEG tiles served

  static std::vector<platform::image::Size> default_levels();
};

// One scripted answer in place of the normal one.
struct Fault {
  enum class Kind { status, stall, cut_body, body, held };
  Kind kind = Kind::status;
  std::uint16_t status = 200;
  std::string body;
  std::chrono::milliseconds stall{0};
  std::function<void()> hold;

  static Fault http(std::uint16_t status);
  // Holds the request without answering until the duration passes or the server stops; then answers 503.
  static Fault stall_for(std::chrono::milliseconds duration = std::chrono::seconds(30));
  // A 200 that announces a body and breaks off halfway through it.
  static Fault cut();
  // The normal answer, sent once `hold` returns: a test decides when a request is answered. `hold` must end by
  // itself within a bounded time.
  static Fault held_until(std::function<void()> hold);
  // Exactly this status and body.
  static Fault answer(std::uint16_t status, std::string body);
};

class FakeStreetView {
 public:
  struct Options {
    std::uint16_t port = 0;
    // Any loopback address; one other than 127.0.0.1 makes the templates look like a remote endpoint.
    std::string address = "127.0.0.1";
    std::chrono::milliseconds latency{0};  // added to every answer, counted as in flight
  };

  static std::unique_ptr<FakeStreetView> start(Options options);
  static std::unique_ptr<FakeStreetView> start() { return start(Options{}); }
  ~FakeStreetView();

  std::string url() const;
  std::string metadata_url_template() const;   // for GARVIK_PHOTO_META_URL_TEMPLATE
  std::string tile_url_template() const;       // for GARVIK_TILE_URL_TEMPLATE
  std::string lookup_url_template() const;     // for GARVIK_AREA_LOOKUP_URL_TEMPLATE
  std::string connectivity_check_url() const;  // for GARVIK_CONNECTIVITY_CHECK_URL
  // An environment whose URL templates, and the connectivity check of proxy checks, point here.
  platform::process::FixedEnvironment environment() const;

  void add(FakePanorama panorama);
  // The faults answer the next requests of that URL, one each; then normal answers resume, unless
  // `repeat_last` keeps the last fault for every later request.
  void script_metadata(const std::string& panoid, std::vector<Fault> faults, bool repeat_last = false);
  void script_tile(const std::string& panoid, std::uint8_t zoom, std::uint32_t x, std::uint32_t y,
                   std::vector<Fault> faults, bool repeat_last = false);

  static std::array<std::uint8_t, 3> tile_colour(std::uint8_t zoom, std::uint32_t x, std::uint32_t y);

  struct SeenRequest {
    std::string target;
    platform::http::Headers headers;
    std::uint64_t connection = 0;
  };
  std::size_t requests() const;
  std::size_t metadata_requests(const std::string& panoid) const;
  std::size_t tile_requests(const std::string& panoid, std::uint8_t zoom, std::uint32_t x, std::uint32_t y) const;
  std::size_t lookup_requests() const;
  std::size_t max_in_flight() const;
  // The time tile requests spent in flight here, summed over them (the added latency included); over a span of
  // wall time it gives the mean number of tile requests in flight.
  std::chrono::nanoseconds tile_busy_time() const;
  std::uint64_t connections() const;
  // The last 10000 requests, oldest first.
  std::vector<SeenRequest> seen() const;
  void reset_counters();

 private:
  struct Script {
    std::deque<Fault> faults;
    bool repeat_last = false;
  };
  FakeStreetView() = default;
  platform::http::ServerResponse handle(const platform::http::ServerRequest& request);
  platform::http::ServerResponse answer_metadata(const std::string& panoid);
  platform::http::ServerResponse answer_lookup(std::string_view target);
  platform::http::ServerResponse answer_stats();
  platform::http::ServerResponse answer_tile(const std::string& panoid, std::uint8_t zoom, std::uint32_t x,
                                             std::uint32_t y);
  std::optional<FakePanorama> panorama(const std::string& panoid);
  std::optional<Fault> next_fault(const std::string& key);
  platform::http::ServerResponse apply(const Fault& fault);

  Options options_;
  std::unique_ptr<platform::http::Server> server_;
  mutable std::mutex mutex_;
  std::map<std::string, FakePanorama> panoramas_;
  std::map<std::string, Script> scripts_;
  std::map<std::string, std::size_t> counts_;
  std::map<std::string, std::string> tile_cache_;  // encoded JPEG per side and colour
  std::deque<SeenRequest> seen_;
  std::size_t requests_ = 0;
  std::size_t lookups_ = 0;
  std::size_t metadata_ = 0;
  std::size_t in_flight_ = 0;
  std::size_t max_in_flight_ = 0;
  std::chrono::nanoseconds tile_busy_{0};
};

}  // namespace garvik::testing
