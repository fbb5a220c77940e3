/*
 * Tests the metadata request from its pure functions outward. URL templates, back-off, zoom choice
 * and parsing run on literal input, and the fixture's tests then call fetch_panorama_metadata
 * against a fake endpoint. The fixture ties the endpoint, its environment, a client and a manual
 * clock together through a FetchContext, so a test steers the run by scripting faults or editing
 * config before it fetches. Recorded sleeps show the back-off without real waiting, while the
 * cancel tests use a second thread and measure elapsed time.
 */
#include "core/streetview_metadata.h"

#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "core/engine_limits.h"
#include "platform/json/reader.h"
#include "tests/support/fake_proxy.h"
#include "tests/support/fake_streetview.h"

namespace garvik::core {
namespace {

using namespace std::chrono_literals;
using garvik::testing::FakePanorama;
using garvik::testing::FakeStreetView;
using garvik::testing::Fault;
using Kind = MetadataOutcome::Kind;
using platform::json::Value;
using Steady = std::chrono::steady_clock;

// Meant for literals known to parse: value() throws on bad JSON and so fails the test.
Value json(std::string_view text) { return platform::json::parse_value(text).value(); }

// A fake endpoint, a client for it, and a clock whose back-off waits return at once and are recorded.
class MetadataRequest : public ::testing::Test {
 protected:
  // The context keeps pointers to the fixture's own members, so later changes to environment or
  // clock are seen by the next fetch.
  MetadataRequest() : fake(FakeStreetView::start()), environment(fake->environment()) {
    context.environment = &environment;
    context.clock = &clock;
    config.metadata_retries = 3;
  }

  MetadataOutcome fetch(const std::string& panoid, const platform::sync::CancelFlag& cancel = {}) {
    return fetch_panorama_metadata(panoid, client, config, cancel, context);
  }

  // Converts the clock's recorded durations to milliseconds, the unit in which the back-off limits
  // below are written.
  std::vector<std::chrono::milliseconds> sleeps() const {
    std::vector<std::chrono::milliseconds> out;
    for (auto d : clock.sleeps()) out.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(d));
    return out;
  }

  std::unique_ptr<FakeStreetView> fake;
  platform::process::FixedEnvironment environment;
  platform::sync::ManualClock clock;
  FetchContext context;
  // Members are initialised in the order they are declared. The environment needs the started
  // fake, and this client needs the environment, so neither may move above what it uses.
  platform::http::Client client = build_http_client(20, 4, std::nullopt, environment).value();
  JobConfig config;
};

TEST(RenderUrlTemplate, FillsEveryOccurrenceInListOrderAndLeavesOtherBraces) {
  EXPECT_EQ(render_url_template("a/{panoid}/{panoid}/{x}{y}", {{"panoid", "P"}, {"x", "1"}}), "a/P/P/1{y}");
  // The first pair turns the text into "{zoom}-{zoom}", and the second then fills both places,
  // including the one that arrived as a value.
  EXPECT_EQ(render_url_template("{panoid}-{zoom}", {{"panoid", "{zoom}"}, {"zoom", "3"}}), "3-3")
      << "a value is open to the pairs after it";
  EXPECT_EQ(render_url_template("no placeholders", {{"panoid", "P"}}), "no placeholders");
  EXPECT_EQ(render_url_template("{panoid}", {{"panoid", "a b&c"}}), "a b&c") << "nothing is escaped";
}

TEST(PhotoMetaUrl, UsesTheTemplateOnlyWhenItIsNotBlank) {
  using platform::process::FixedEnvironment;
  const std::string built_in =
      "https://www.google.com/maps/photometa/v1?authuser=0&hl=en&gl=us&pb=!1m4!1smaps_sv.tactile!11m2!2m1!1b1!2m2!1sen!"
      "2sus!3m3!1m2!1e2!2sAbCdEfGhIjKl!4m57!1e1!1e2!1e3!1e4!1e5!1e6!1e8!1e12!2m1!1e1!4m1!1i48!5m1!1e1!5m1!1e2!6m1!1e1!"
      "6m1!1e2!9m36!1m3!1e2!2b1!3e2!1m3!1e2!2b0!3e3!1m3!1e3!2b1!3e2!1m3!1e3!2b0!3e3!1m3!1e8!2b0!3e3!1m3!1e1!2b0!3e3!1m3!"
      "1e4!2b0!3e3!1m3!1e10!2b1!3e2!1m3!1e10!2b0!3e3";
  EXPECT_EQ(photo_meta_url("AbCdEfGhIjKl", FixedEnvironment()), built_in);
  for (std::string blank : {"", "  \t"}) {
    EXPECT_EQ(photo_meta_url("AbCdEfGhIjKl", FixedEnvironment({{"GARVIK_PHOTO_META_URL_TEMPLATE", blank}})), built_in);
  }
  EXPECT_EQ(photo_meta_url("X1", FixedEnvironment({{"GARVIK_PHOTO_META_URL_TEMPLATE", " http://h/m?id={panoid} "}})),
            " http://h/m?id=X1 ")
      << "the template is used untrimmed";
  EXPECT_EQ(photo_meta_url("X1", FixedEnvironment({{"GARVIK_PHOTO_META_URL_TEMPLATE", "http://h/fixed"}})),
            "http://h/fixed");
}

TEST(RetryBackoff, GrowsWithTheAttemptAndAddsUpToHalfTheBase) {
  std::set<long> first, second;
  // The delay is the base times the attempt number counted from 1, plus 0 to half the base: 500 to
  // 750 for the first call, and 800 to 1000 for base 400 at index 1. The sets are sorted, so their
  // first and last elements are the extremes drawn.
  for (int i = 0; i < 400; ++i) {
    first.insert(retry_backoff(500, 0).count());
    second.insert(retry_backoff(400, 1).count());
  }
  EXPECT_GE(*first.begin(), 500);
  EXPECT_LE(*first.rbegin(), 750);
  EXPECT_GE(*second.begin(), 800);
  EXPECT_LE(*second.rbegin(), 1000);
  EXPECT_GT(first.size(), 20u) << "the jitter is random";
  // Index 4 gives 1 * 5, and half of 1 is 0 in integer division, so the result is exact.
  EXPECT_EQ(retry_backoff(1, 4).count(), 5) << "base 1 halves to no jitter";
}

TEST(AutoSourceZoom, PicksTheLevelByPixelCountAndResizeTarget) {
  JobConfig config;
  config.source_size_mode = "auto";
  config.resize_width = std::nullopt;
  config.resize_height = std::nullopt;
  auto zoom = [&](std::string_view levels) {
    // Places the given text at /1/0/2/3/0, where auto_source_zoom looks for the level list.
    return auto_source_zoom(json(fmt::format("[null,[[null,null,[null,null,null,[{}]]]]]", levels)), config);
  };

  // Entries are written height first, so these are 1024 by 512, 2048 by 1024 and one with height
  // 0. The unusable last entry would otherwise be the one chosen.
  EXPECT_EQ(zoom("[[[512,1024]],[[1024,2048]],[[0,4096]]]"), 1) << "height then width; a 0 side is skipped";
  EXPECT_EQ(zoom("[[[2048,4096]],[[512,1024]]]"), 0) << "the largest level, wherever it stands";
  EXPECT_EQ(zoom("[[[512,1024]],[[1024,512]]]"), 1) << "equal pixel counts: the higher zoom sorts last";
  // 512.0 is not an integer and -1 is not unsigned, so entries 0 and 1 drop out, yet the remaining
  // level keeps its zoom of 2.
  EXPECT_EQ(zoom("[[[512.0,1024]],[[-1,5]],[[256,512]]]"), 2) << "skipped entries still count for the index";
  EXPECT_EQ(zoom("[[[4294967296,1]],[[1,1]]]"), 1) << "sides must fit 32 bits";
  EXPECT_EQ(zoom("[]"), std::nullopt);
  EXPECT_EQ(zoom("[[[0,0]]]"), std::nullopt);
  // No formatting happens here, so the braces are a JSON object standing where the level list
  // belongs.
  EXPECT_EQ(auto_source_zoom(json("[null,[[null,null,[null,null,null,[{}]]]]]"), config), std::nullopt)
      << "not an array";

  config.resize_width = 1500;
  config.resize_height = 700;
  EXPECT_EQ(zoom("[[[512,1024]],[[1024,2048]],[[2048,4096]]]"), 1) << "the smallest level covering both sides";
  // The widest level is 4096, so no level covers the target and the search falls back to the
  // largest.
  config.resize_width = 5000;
  EXPECT_EQ(zoom("[[[512,1024]],[[1024,2048]],[[2048,4096]]]"), 2) << "none large enough: the largest";
  config.resize_width = 0;
  EXPECT_EQ(zoom("[[[512,1024]],[[1024,2048]],[[2048,4096]]]"), 2) << "a 0 side means no target";

  config.source_size_mode = "manual";
  config.zoom = 7;
  EXPECT_EQ(auto_source_zoom(json("null"), config), 7) << "manual mode never looks at the answer";
}

// An answer with every position the parser reads; `tail` replaces the capture date part.
std::string answer(std::string_view heading, std::string_view date = "[null,null,null,null,null,null,null,[2019,7]]") {
  // Zoom 0 is 512 by 256 and zoom 1 is 1024 by 512. Both arguments are inserted as raw JSON, so a
  // caller can also pass a value of the wrong kind.
  return fmt::format(
      "[null,[[null,null,[null,null,null,[[[[256,512]],[[512,1024]]]]],null,null,"
      "[[null,[[null,null,1.5,-2.25],null,[{}]],null,null,null,[null,null,null,[null,null,\"DEPTH\"]]]],{}]]]",
      heading, date);
}

TEST(ParsePhotoMeta, ReadsThePositionsAtTheChosenZoom) {
  auto metadata = parse_photo_meta(json(answer("90")), "AbCdEfGhIjKl", 1);
  ASSERT_TRUE(metadata);
  EXPECT_EQ(metadata->lat, 1.5);
  EXPECT_EQ(metadata->lon, -2.25);
  EXPECT_EQ(metadata->width, 1024u);
  EXPECT_EQ(metadata->height, 512u);
  EXPECT_EQ(metadata->heading, 90);
  EXPECT_EQ(metadata->year, 2019);
  EXPECT_EQ(metadata->month, 7);
  EXPECT_EQ(metadata->depth_map_payload, "DEPTH");
  EXPECT_EQ(metadata->panoid, "AbCdEfGhIjKl");
  EXPECT_EQ(metadata->zoom, 1);
  EXPECT_EQ(metadata->provider, "");
  EXPECT_EQ(metadata->compass_angle, std::nullopt);

  // Only zooms 0 and 1 exist in this answer, so the size lookup for 2 finds nothing and the whole
  // result is empty.
  EXPECT_FALSE(parse_photo_meta(json(answer("90")), "x", 2)) << "a zoom beyond the level list";
  EXPECT_FALSE(parse_photo_meta(json(answer("\"90\"")), "x", 0)) << "a heading must be a number";
}

TEST(ParsePhotoMeta, HeadingTurnsTheRawAngleAroundAndRoundsHalfAway) {
  // 540 leaves a remainder of negative zero, which is not below 0 and stays 0. 180.2 gives 359.8
  // and rounds up to 360 without folding back to 0. 179.5 gives 0.5, which rounds away from zero
  // to 1.
  const std::pair<std::string_view, int> cases[] = {
      {"90", 90}, {"200.4", 340}, {"180.2", 360}, {"180", 0}, {"0", 180}, {"-90", 270}, {"540", 0}, {"179.5", 1}};
  for (const auto& [raw, heading] : cases) {
    EXPECT_EQ(parse_photo_meta(json(answer(raw)), "x", 0)->heading, heading) << raw;
  }
}

TEST(ParsePhotoMeta, CaptureDateNeedsTwoIntegers) {
  // A missing, fractional or quoted part discards the pair as a whole. -5 and 13 pass because no
  // range is checked, 4294969315 wraps to 2019, and 9223372036854775808 is one above the signed
  // 64-bit maximum and is refused.
  const std::pair<std::string_view, std::pair<int, int>> cases[] = {
      {"[null,null,null,null,null,null,null,[2019]]", {2000, 0}},
      {"[null,null,null,null,null,null,null,[2019.0,5]]", {2000, 0}},
      {"[null,null,null,null,null,null,null,[2019,\"5\"]]", {2000, 0}},
      {"null", {2000, 0}},
      {"[null,null,null,null,null,null,null,[-5,13]]", {-5, 13}},
      {"[null,null,null,null,null,null,null,[4294969315,1]]", {2019, 1}},
      {"[null,null,null,null,null,null,null,[9223372036854775808,1]]", {2000, 0}},
  };
  for (const auto& [date, expected] : cases) {
    auto metadata = parse_photo_meta(json(answer("90", date)), "x", 0);
    ASSERT_TRUE(metadata) << date;
    EXPECT_EQ((std::pair{metadata->year, metadata->month}), expected) << date;
  }
}

TEST(ReadPhotoMetaAnswer, ShortBodiesAreNoStreetViewAndTheGuardIsDroppedOnlyAtACharacterStart) {
  JobConfig config;
  // The guard and "[1]" take 8 bytes, and the spaces are plain JSON white space. The two bodies
  // differ only in length, so the 100-byte one parses and fails just for its missing positions.
  const std::string padded_99 = ")]}'\n[1]" + std::string(99 - 8, ' ');
  const std::string padded_100 = ")]}'\n[1]" + std::string(100 - 8, ' ');
  EXPECT_EQ(read_photo_meta_answer(padded_99, "x", config).kind, Kind::no_streetview);
  EXPECT_EQ(read_photo_meta_answer(padded_100, "x", config).kind, Kind::no_metadata);

  // config.zoom counts only in manual mode, so this relies on that being the default mode of
  // JobConfig.
  config.zoom = 0;
  const std::string guarded = ")]}'\n" + answer("90");
  const auto found = read_photo_meta_answer(guarded, "AbCdEfGhIjKl", config);
  ASSERT_EQ(found.kind, Kind::found);
  EXPECT_EQ(found.metadata.width, 512u);

  // Byte 5 is the second byte of "é", so nothing is dropped and the whole text must be the JSON.
  const std::string unguarded = "[\"aa\xc3\xa9\"," + answer("90").substr(std::string_view("[null,").size());
  // Guards the test itself: if the text shifted by a byte, the case of a split character would no
  // longer be exercised.
  ASSERT_EQ(static_cast<unsigned char>(unguarded[5]), 0xa9);
  EXPECT_EQ(read_photo_meta_answer(unguarded, "x", config).kind, Kind::found);

  // Long enough to pass the length check, but an unclosed object once the guard is gone, so it is
  // parsing that fails.
  EXPECT_EQ(read_photo_meta_answer(")]}'\n{" + std::string(200, ' '), "x", config).kind, Kind::no_metadata);
}

TEST_F(MetadataRequest, FindsAPanoramaOfTheFakeEndpoint) {
  FakePanorama panorama;
  panorama.panoid = "AbCdEfGhIjKl";
  panorama.lat = 48.8584;
  panorama.lon = 2.2945;
  panorama.raw_heading = 200.4;
  fake->add(panorama);
  config.zoom = 2;
  const auto outcome = fetch("AbCdEfGhIjKl");
  ASSERT_EQ(outcome.kind, Kind::found) << outcome.message;
  EXPECT_EQ(outcome.metadata.lat, 48.8584);
  EXPECT_EQ(outcome.metadata.lon, 2.2945);
  EXPECT_EQ(outcome.metadata.heading, 340);
  // The fake's level 2 measures 2048 by 1024. The capture date below is not set in this test
  // either and comes from the fake's defaults.
  EXPECT_EQ(outcome.metadata.width, 2048u);
  EXPECT_EQ(outcome.metadata.height, 1024u);
  EXPECT_EQ(outcome.metadata.year, 2021);
  EXPECT_EQ(outcome.metadata.month, 5);
  EXPECT_EQ(outcome.metadata.zoom, 2);
  ASSERT_TRUE(outcome.metadata.depth_map_payload);
  // The length of 131072 bytes in padded base64: 43690 full groups of three give 174760
  // characters, and the two bytes left over take 4 more, 174764 in all.
  EXPECT_EQ(outcome.metadata.depth_map_payload->size(), 131072u / 3 * 4 + 4);
  EXPECT_TRUE(clock.sleeps().empty());
}

TEST_F(MetadataRequest, FinalStatusIsNoStreetViewAfterOneRequest) {
  for (std::uint16_t status : {404, 400, 403, 499}) {
    const std::string id = fmt::format("Final{}Abcdef", status);
    // The last argument makes the fault repeat, so a wrongly retried request would meet the same
    // status and show up in the count.
    fake->script_metadata(id, {Fault::http(status)}, true);
    EXPECT_EQ(fetch(id).kind, Kind::no_streetview) << status;
    EXPECT_EQ(fake->metadata_requests(id), 1u) << status;
  }
  // This id is not scripted, but the fake refuses it, unlike unscripted ids such as Panorama0000,
  // which are found.
  EXPECT_EQ(fetch("missingPanorama1").kind, Kind::no_streetview);
  EXPECT_TRUE(clock.sleeps().empty());
}

TEST_F(MetadataRequest, RetriedStatusesBackOffAndThenFailWithTheStage) {
  fake->script_metadata("AlwaysBusyAbc", {Fault::http(503)}, true);
  const auto outcome = fetch("AlwaysBusyAbc");
  EXPECT_EQ(outcome.kind, Kind::failed);
  EXPECT_EQ(outcome.message, "metadata request failed: HTTP 503 Service Unavailable");
  EXPECT_EQ(fake->metadata_requests("AlwaysBusyAbc"), 3u);
  const auto waits = sleeps();
  ASSERT_EQ(waits.size(), 3u) << "the last failed attempt is followed by a wait too";
  // The expected ranges in milliseconds are 500 to 750, 1000 to 1250 and 1500 to 1750.
  for (std::size_t i = 0; i < waits.size(); ++i) {
    EXPECT_GE(waits[i].count(), 500 * long(i + 1)) << i;
    EXPECT_LE(waits[i].count(), 500 * long(i + 1) + 250) << i;
  }
}

TEST_F(MetadataRequest, TransientFailuresAreRetriedUntilAnAnswerComes) {
  // 429 and 408 are retried although they are 4xx, unlike the statuses in the test of final ones.
  // Without the repeat argument the faults are used up one by one, and then the normal answer
  // follows.
  fake->script_metadata("FlakyPanorama", {Fault::http(429), Fault::http(408), Fault::http(500)});
  // The setting counts attempts in total, so 4 leaves exactly one after the three faults; with 3
  // the request would end as failed.
  config.metadata_retries = 4;
  EXPECT_EQ(fetch("FlakyPanorama").kind, Kind::found);
  EXPECT_EQ(fake->metadata_requests("FlakyPanorama"), 4u);
  EXPECT_EQ(clock.sleeps().size(), 3u);
}

TEST_F(MetadataRequest, ZeroRetriesStillMakeOneAttemptAndOneWait) {
  config.metadata_retries = 0;
  fake->script_metadata("BrokenPanorama", {Fault::cut()}, true);
  const auto outcome = fetch("BrokenPanorama");
  EXPECT_EQ(outcome.kind, Kind::failed);
  EXPECT_TRUE(outcome.message.starts_with("metadata request failed: ")) << outcome.message;
  EXPECT_EQ(outcome.message.find("tile"), std::string::npos) << "the URL never leaks into the text";
  EXPECT_EQ(fake->metadata_requests("BrokenPanorama"), 1u);
  ASSERT_EQ(sleeps().size(), 1u);
  // Even a single attempt is followed by the normal first back-off of 500 to 750 ms.
  EXPECT_GE(sleeps()[0].count(), 500);
  EXPECT_LE(sleeps()[0].count(), 750);
}

TEST_F(MetadataRequest, BodiesOf99And100Bytes) {
  // This body is not JSON at all, yet it counts as no Street View because the length is judged
  // before any parsing.
  fake->script_metadata("ShortAnswer1", {Fault::answer(200, std::string(99, 'x'))});
  fake->script_metadata("ShortAnswer2", {Fault::answer(200, ")]}'\n[1]" + std::string(92, ' '))});
  EXPECT_EQ(fetch("ShortAnswer1").kind, Kind::no_streetview);
  EXPECT_EQ(fetch("ShortAnswer2").kind, Kind::no_metadata);
  EXPECT_EQ(fake->requests(), 2u) << "a read body is decided at once";
}

TEST_F(MetadataRequest, AnUnusableTemplateFailsEveryAttempt) {
  // The bracket of the IPv6 host is never closed, so the URL cannot be used. That is treated like
  // a failed attempt and retried, hence three waits even though the fault is permanent.
  environment.set("GARVIK_PHOTO_META_URL_TEMPLATE", "http://[::1/bad?{panoid}");
  const auto outcome = fetch("AbCdEfGhIjKl");
  EXPECT_EQ(outcome.kind, Kind::failed);
  EXPECT_TRUE(outcome.message.starts_with("metadata request failed: ")) << outcome.message;
  EXPECT_EQ(clock.sleeps().size(), 3u);
}

TEST_F(MetadataRequest, CancelDuringAStalledRequestReturnsPromptly) {
  fake->script_metadata("StalledPanorama", {Fault::stall_for(20s)});
  platform::sync::CancelFlag cancel;
  Steady::time_point set_at;
  // Waiting until the fake has counted the request makes sure that the cancel meets a request in
  // progress and not one still to be sent.
  std::thread canceller([&] {
    while (fake->metadata_requests("StalledPanorama") == 0) std::this_thread::sleep_for(1ms);
    std::this_thread::sleep_for(30ms);
    // Taken before the flag is set, so the measured time covers the whole reaction to it.
    set_at = Steady::now();
    cancel.set();
  });
  const auto outcome = fetch("StalledPanorama", cancel);
  // Read before the join, so the time the other thread takes to finish is not counted.
  const auto returned = Steady::now();
  // The join must come before set_at is read, since the other thread writes it.
  canceller.join();
  EXPECT_EQ(outcome.kind, Kind::failed);
  EXPECT_EQ(outcome.message, "cancelled");
  EXPECT_LT(returned - set_at, 2s);  // far below the 20 s stall, with room for a loaded machine
  // A cancelled request must not be followed by a back-off.
  EXPECT_TRUE(clock.sleeps().empty());
}

TEST_F(MetadataRequest, CancelEndsTheBackOffWait) {
  // The manual clock's waits return at once and leave nothing to interrupt, so this test needs
  // real time.
  context.clock = &platform::sync::system_clock();
  fake->script_metadata("BusyPanorama1", {Fault::http(503)}, true);
  platform::sync::CancelFlag cancel;
  std::thread canceller([&] {
    while (fake->metadata_requests("BusyPanorama1") == 0) std::this_thread::sleep_for(1ms);
    // Leaves time for the 503 to arrive and the back-off to begin; that lasts at least 500 ms, so
    // the flag falls within it.
    std::this_thread::sleep_for(50ms);
    cancel.set();
  });
  const auto start = Steady::now();
  const auto outcome = fetch("BusyPanorama1", cancel);
  canceller.join();
  EXPECT_EQ(outcome.message, "cancelled");
  // A second request would mean that the wait ran to its end.
  EXPECT_EQ(fake->metadata_requests("BusyPanorama1"), 1u);
  EXPECT_LT(Steady::now() - start, 450ms) << "well before the first 500 ms back-off could have ended";

  platform::sync::CancelFlag already;
  // RetryPolicy::run alone still makes a first attempt with the flag set, as its own test shows,
  // so the flag has to be noticed before anything is sent.
  already.set();
  EXPECT_EQ(fetch("AbCdEfGhIjKl", already).message, "cancelled");
  EXPECT_EQ(fake->metadata_requests("AbCdEfGhIjKl"), 0u) << "a set flag is seen before the first attempt";
}

TEST_F(MetadataRequest, SendsBothUserAgentsAndTheAcceptHeaders) {
  // Many requests are needed for both agents to turn up. If each picked one of the two evenly, the
  // chance of missing one in 40 would be 2 in 2^40.
  for (int i = 0; i < 40; ++i) ASSERT_EQ(fetch(fmt::format("Panorama{:04}", i)).kind, Kind::found);
  std::set<std::string> agents;
  for (const auto& request : fake->seen()) {
    agents.insert(std::string(platform::http::find_header(request.headers, "User-Agent").value_or("")));
    EXPECT_EQ(platform::http::find_header(request.headers, "Accept"), "*/*");
    EXPECT_EQ(platform::http::find_header(request.headers, "Accept-Language"), "en-US,en;q=0.9");
  }
  // Comparing whole sets shows that both agents occur and that no request carried another one or
  // none.
  EXPECT_EQ(agents, (std::set<std::string>{"Mozilla/5.0 (Windows NT 10.0; Win64; x64) Chrome/133.0 Safari/537.36",
                                           "Mozilla/5.0 (X11; Linux x86_64) Firefox/131.0"}));
}

TEST_F(MetadataRequest, AJobWithAProxyReachesTheEndpointOnlyThroughIt) {
  auto proxy = garvik::testing::FakeProxy::start();
  ASSERT_TRUE(proxy);
  // The fixture's client was built without a proxy, so this test builds its own and calls the
  // function directly instead of using fetch.
  auto proxied = build_http_client(20, 4, proxy->url(), environment);
  ASSERT_TRUE(proxied) << proxied.error().message();
  for (const char* id : {"ProxiedOne01", "ProxiedTwo02"}) {
    EXPECT_EQ(fetch_panorama_metadata(id, *proxied, config, {}, context).kind, Kind::found);
  }
  EXPECT_EQ(proxy->forwarded(), 2u);
  // Two requests forwarded and two seen mean that none went directly; the Via header then confirms
  // the route for each.
  ASSERT_EQ(fake->seen().size(), 2u);
  for (const auto& request : fake->seen()) {
    EXPECT_EQ(platform::http::find_header(request.headers, "Via"), "1.1 fake-proxy") << request.target;
  }
}

}  // namespace
}  // namespace garvik::core
