/*
 * Pins the exact texts of the status lines and labels, and the arithmetic of the speed estimate.
 * Jobs and workers are written as JSON and read through the tolerant reader, so the cases also
 * cover members that are missing or of the wrong kind. The estimator gets made-up time points
 * instead of the clock, which keeps its test free of waiting. Its calls share one estimator and
 * depend on their order.
 */
#include "console/status_lines.h"

#include <gtest/gtest.h>

#include "platform/json/tolerant.h"

namespace garvik::console {
namespace {

using namespace std::chrono_literals;

// The caller names the view type, since it cannot be deduced from the text.
template <class View>
View parse(const char* text) {
  return platform::json::read_tolerant<View>(platform::json::Value::parse(text));
}

TEST(AreaJobStatusLine, PartsAppearOnlyWhenGiven) {
  struct Case {
    const char* job;
    const char* line;
  };
  // The last case gives a negative count, numbers as strings and a fraction where a whole number
  // belongs. All of them are read as absent: the counts fall back to 0, and the rate and
  // concurrency parts vanish. Its total of 0 also drops the "/total" part.
  const Case cases[] = {
      {R"({"jobId":"a"})", "area job state=unknown checked=0 unique=0 errors=0\n"},
      {R"({"state":"running","stage":"crawl","message":"busy","progress":{"checkedLocations":5,"totalLocations":9,
          "uniquePanoIds":3,"errorCount":1,"elapsedMillis":1999,"requestsPerSecond":2,"concurrency":4}})",
       "area job state=running stage=crawl checked=5/9 unique=3 errors=1 elapsed=1s 2.0 req/s concurrency=4 "
       "message=busy\n"},
      {R"({"state":"x","stage":"","message":"","progress":{"checkedLocations":-1,"totalLocations":0,
          "uniquePanoIds":"3","requestsPerSecond":"2","concurrency":1.5}})",
       "area job state=x checked=0 unique=0 errors=0\n"},
  };
  // The job text is streamed into the failure message to show which case broke.
  for (const auto& c : cases) EXPECT_EQ(area_job_status_line(parse<protocol::AreaMetadataJob>(c.job)), c.line) << c.job;
}

TEST(ThroughputEstimate, MovingAverageOfAcceptedSamples) {
  ThroughputEstimator estimator;
  const auto start = std::chrono::steady_clock::time_point{} + 1h;
  EXPECT_EQ(update_throughput_estimate(estimator, start, 0), std::nullopt);
  EXPECT_EQ(update_throughput_estimate(estimator, start + 100ms, 5), std::nullopt);  // too close, nothing stored
  // The rate runs from the baseline at start, 10 images in 1 s, because the sample at 100 ms was
  // not stored.
  EXPECT_DOUBLE_EQ(*update_throughput_estimate(estimator, start + 1s, 10), 10.0);
  // A count that goes down (controller restart) is a rate of 0, not a negative one.
  EXPECT_DOUBLE_EQ(*update_throughput_estimate(estimator, start + 2s, 4), 5.0);
  // The 400 must leave no trace: the baseline stays at 4 images and 2 s, on which the rates of the
  // loop below rely.
  EXPECT_DOUBLE_EQ(*update_throughput_estimate(estimator, start + 2100ms, 400), 5.0);  // too close: unchanged
  // The counts are 6, 8, 10 and 12, one second apart, so each step adds a rate of 2.
  for (int i = 3; i <= 6; ++i) update_throughput_estimate(estimator, start + std::chrono::seconds(i), 4 + (i - 2) * 2);
  // Six rates were accepted (10, 0, 2, 2, 2, 2): the first has left the average.
  EXPECT_DOUBLE_EQ(*update_throughput_estimate(estimator, start + 6s + 100ms, 0), 8.0 / 5);
}

TEST(DistributedJobStatusLine, CountsSpeedEtaAndExtras) {
  struct Case {
    const char* job;
    std::optional<double> speed;
    const char* line;
  };
  // The cases cover each optional part. At 60 images left and 10 img/s the eta is 6 s, which
  // rounds to "0 min"; with nothing left or a speed of 0 it is left out. Times of 1000 and 62999
  // ms are 61999 ms apart and show as 61s, while a server time before the creation time shows 0s.
  const Case cases[] = {
      {R"({})", std::nullopt, "distributed job state=unknown total=0 completed=0 failed=0 percent=0.0%\n"},
      // A state the controller names, even an empty one, is shown as it came.
      {R"({"state":""})", std::nullopt, "distributed job state= total=0 completed=0 failed=0 percent=0.0%\n"},
      {R"({"state":7})", std::nullopt, "distributed job state=unknown total=0 completed=0 failed=0 percent=0.0%\n"},
      {R"({"state":"running","progress":{"total":10,"completed":7,"failed":5}})", std::nullopt,
       "distributed job state=running total=10 completed=7 failed=5 percent=100.0%\n"},
      {R"({"state":"running","progress":{"total":100,"completed":40}})", 10.0,
       "distributed job state=running total=100 completed=40 failed=0 percent=40.0% speed=10.0 img/s "
       "est_speed=5.3 MB/s@0.53 MB/img eta=0 min\n"},
      {R"({"state":"running","progress":{"total":10,"completed":8,"failed":2}})", 3.0,
       "distributed job state=running total=10 completed=8 failed=2 percent=100.0% speed=3.0 img/s "
       "est_speed=1.6 MB/s@0.53 MB/img\n"},
      {R"({"state":"running","progress":{"total":10,"completed":1}})", 0.0,
       "distributed job state=running total=10 completed=1 failed=0 percent=10.0% speed=0.0 img/s "
       "est_speed=0.0 MB/s@0.53 MB/img\n"},
      {R"({"state":"s","progress":{"queued":3,"leased":2,"cancelled":1,"skippedExisting":4},
          "createdAtMillis":1000,"serverTimeMillis":62999})",
       std::nullopt,
       "distributed job state=s total=0 completed=0 failed=0 percent=0.0% remaining=5 cancelled=1 "
       "skipped_existing=4 elapsed=61s\n"},
      {R"({"state":"s","createdAtMillis":5000,"serverTimeMillis":1000})", std::nullopt,
       "distributed job state=s total=0 completed=0 failed=0 percent=0.0% elapsed=0s\n"},
      {R"({"state":"s","createdAtMillis":5000})", std::nullopt,
       "distributed job state=s total=0 completed=0 failed=0 percent=0.0%\n"},
      // Controller counters near the 64-bit limit hold there instead of wrapping to small numbers.
      {R"({"state":"s","progress":{"total":18446744073709551615,"completed":18446744073709551615,"failed":5,
          "queued":18446744073709551615,"leased":2}})",
       1.0,
       "distributed job state=s total=18446744073709551615 completed=18446744073709551615 failed=5 percent=100.0% "
       "speed=1.0 img/s est_speed=0.5 MB/s@0.53 MB/img remaining=18446744073709551615\n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(distributed_job_status_line(parse<protocol::DistributedJob>(c.job), c.speed), c.line) << c.job;
  }
}

TEST(FormatEta, Forms) {
  EXPECT_EQ(format_eta(60), "1 min");
  EXPECT_EQ(format_eta(90), "2 min");  // halves away from zero
  EXPECT_EQ(format_eta(6000), "1.7 h");
  // After one whole day 33600 s remain, 9.33 hours, which rounds to 9.
  EXPECT_EQ(format_eta(120000), "1 d 9 h");
  // The remainder is 86300 s, 23.97 hours, and rounds up to 24.
  EXPECT_EQ(format_eta(172700), "1 d 24 h");  // rounded hours are not carried into the days
  EXPECT_EQ(format_eta(0), "-");
  EXPECT_EQ(format_eta(std::numeric_limits<double>::infinity()), "-");
  // The day count is far beyond 64 bits and must stop at the limit. Only the beginning is
  // compared, so the hours left over from so large a number do not matter.
  EXPECT_TRUE(format_eta(1e300).starts_with("18446744073709551615 d "));
}

TEST(WorkerLabels, CurrentTaskAndOutputFolder) {
  EXPECT_EQ(format_worker_current(parse<protocol::DistributedWorker>(R"({"current":null})")), "idle");
  EXPECT_EQ(format_worker_current(parse<protocol::DistributedWorker>(R"({})")), "idle");
  EXPECT_EQ(format_worker_current(parse<protocol::DistributedWorker>(R"({"current":{"jobId":"j1","panoid":"p1"}})")),
            "j1/p1");
  // Without a job id the slash stays, whereas a job id without a panoid, as in the next case,
  // counts as idle.
  EXPECT_EQ(format_worker_current(parse<protocol::DistributedWorker>(R"({"current":{"panoid":"p1"}})")), "/p1");
  EXPECT_EQ(format_worker_current(parse<protocol::DistributedWorker>(R"({"current":{"jobId":"j1"}})")), "idle");

  EXPECT_EQ(output_dir_label("/data/out/Japan/Tokyo"), "Japan/Tokyo");
  EXPECT_EQ(output_dir_label("C:\\out"), "out");
  // The drive name and the empty part after the trailing backslash both go, which leaves two
  // folders.
  EXPECT_EQ(output_dir_label("D:\\a\\b\\"), "a/b");
  EXPECT_EQ(output_dir_label("  "), "?");
  EXPECT_EQ(output_dir_label(""), "?");
  // Separators alone produce nothing but empty parts, so the label is the same as for an empty
  // path.
  EXPECT_EQ(output_dir_label("//"), "?");
}

}  // namespace
}  // namespace garvik::console
