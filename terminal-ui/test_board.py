"""What the board shows: column widths of mixed Chinese and ASCII text, progress totals, speed and ETA, job rows,
controller snapshots and the list of recent runs."""

import unittest

import garvik_curses as gc
from dashboard_testing import IsolatedTest, StubServer, unused_port


RUNNING = {"state": "running", "options": {"outputDir": "/data/sh"},
           "progress": {"total": 10, "completed": 4, "failed": 1, "skippedExisting": 3}}
CANCELLED = {"state": "cancelled", "progress": {"total": 5, "completed": 5}}


class WidthTest(IsolatedTest):
    def test_display_width(self):
        for text, expected in [("ab中文c", 7), ("", 0), ("Ｇarvik", 7), ("完成(有失败)", 12), (1234, 4)]:
            with self.subTest(text=text):
                self.assertEqual(gc.display_width(text), expected)

    def test_fit(self):
        cases = [
            ("中文测试文字", 5, "中文"),
            ("ab中", 3, "ab"),
            ("ab中", 4, "ab中"),
            ("a\tb", 10, "a  b"),
            ("a\tb", 2, "a "),
            ("abc", 0, ""),
            ("abc", -3, ""),
            ("abc", 10, "abc"),
            (12345, 3, "123"),
        ]
        for text, width, expected in cases:
            with self.subTest(text=text, width=width):
                fitted = gc.fit(text, width)
                self.assertEqual(fitted, expected)
                self.assertLessEqual(gc.display_width(fitted), max(0, width))

    def test_pad_fills_but_never_cuts(self):
        for text, width, expected in [("中文", 6, "中文  "), ("中文字", 4, "中文字"), ("ab", 0, "ab"), ("ab", 3, "ab ")]:
            with self.subTest(text=text, width=width):
                self.assertEqual(gc.pad(text, width), expected)


class ProgressTest(IsolatedTest):
    def test_aggregate_skips_cancelled_jobs(self):
        totals = gc.aggregate_progress([RUNNING, CANCELLED])
        self.assertEqual((totals["total"], totals["completed"], totals["failed"], totals["remaining"]), (10, 4, 1, 5))
        self.assertAlmostEqual(totals["percent"], 50.0)
        self.assertIsNone(totals["imagesPerSecond"])
        self.assertIsNone(totals["etaSeconds"])

    def test_aggregate_odd_jobs(self):
        cases = [
            ([], (0, 0, 0, 0, 0.0)),
            ([{"state": "CANCELLED", "progress": {"total": 5}}], (0, 0, 0, 0, 0.0)),
            ([{"state": "running", "progress": "broken"}, {"progress": {"total": "8", "completed": "2"}}],
             (8, 2, 0, 6, 25.0)),
            ([{"state": "completed", "progress": {"total": 3, "completed": 4}}], (3, 4, 0, 0, 400 / 3)),
        ]
        for jobs, expected in cases:
            with self.subTest(jobs=jobs):
                totals = gc.aggregate_progress(jobs)
                got = (totals["total"], totals["completed"], totals["failed"], totals["remaining"])
                self.assertEqual(got, expected[:4])
                self.assertAlmostEqual(totals["percent"], expected[4])

    def test_progress_bar_text(self):
        cases = [
            (25.0, 30, "[#####---------------]  25.0%"),
            (0.0, 30, "[--------------------]   0.0%"),
            (100.0, 30, "[####################] 100.0%"),
            (60.0, 5, "[#]  60.0%"),
        ]
        for percent, width, expected in cases:
            with self.subTest(percent=percent, width=width):
                self.assertEqual(gc.progress_bar_text(percent, width), expected)

    def test_format_eta(self):
        cases = [(120, "2 分钟"), (150, "2 分钟"), (210, "4 分钟"), (7200, "2.0 小时"), (5400, "1.5 小时"),
                 (90000, "1 天 1 小时"), (None, "-"), (0, "-"), (-5, "-"), (float("inf"), "-"),
                 (float("nan"), "-"), ("120", "-")]
        for seconds, expected in cases:
            with self.subTest(seconds=seconds):
                self.assertEqual(gc.format_eta(seconds), expected)


class SpeedTrackerTest(IsolatedTest):
    def feed(self, tracker, observations):
        return [tracker.observe(done, now) for done, now in observations]

    def test_average_of_samples(self):
        tracker = gc.SpeedTracker(limit=5, min_interval=0)
        self.assertEqual(self.feed(tracker, [(0, 100), (10, 102), (20, 104), (24, 106)]), [None, 5.0, 5.0, 4.0])

    def test_count_going_down_is_a_zero_sample(self):
        tracker = gc.SpeedTracker(limit=5, min_interval=0)
        self.assertEqual(self.feed(tracker, [(10, 100), (5, 102)]), [None, 0.0])

    def test_time_going_backwards_restarts_the_interval(self):
        tracker = gc.SpeedTracker(limit=5, min_interval=0)
        # the clock jumps back to 90: no sample then, and the next interval counts from 90 and 20 images
        self.assertEqual(self.feed(tracker, [(0, 100), (10, 102), (20, 90), (40, 92)]), [None, 5.0, 5.0, 7.5])

    def test_short_interval_is_ignored_without_moving_the_start(self):
        tracker = gc.SpeedTracker(limit=5, min_interval=0.5)
        self.assertEqual(self.feed(tracker, [(0, 100), (10, 100.2), (20, 101)]), [None, None, 20.0])

    def test_window_keeps_the_last_samples(self):
        tracker = gc.SpeedTracker(limit=5, min_interval=0)
        # per-second rates 100, 100, 1, 2, 3, 4, 5: the first two fall out of the window
        done, observations = 0, [(0, 0)]
        for second, rate in enumerate([100, 100, 1, 2, 3, 4, 5], start=1):
            done += rate
            observations.append((done, second))
        self.assertEqual(self.feed(tracker, observations)[-1], 3.0)


class JobTextTest(IsolatedTest):
    def test_state_label(self):
        cases = [("running", "运行中"), ("RUNNING", "运行中"), ("completed_with_errors", "完成(有失败)"),
                 ("paused", "paused"), ("", "未知"), ("  ", "未知"), (None, "未知")]
        for state, expected in cases:
            with self.subTest(state=state):
                self.assertEqual(gc.job_state_label(state), expected)

    def test_location(self):
        cases = [
            ({"options": {"outputDir": "/data/garvik/images/beijing"}}, "images/beijing"),
            ({"outputDir": "D:\\data\\output\\shanghai"}, "output/shanghai"),
            ({}, "?"),
            ({"options": {"outputDir": ""}, "outputDir": "/x/y/z"}, "y/z"),
            ({"options": "broken", "outputDir": "/data/out/"}, "data/out"),
            ({"outputDir": "/single"}, "single"),
            ({"outputDir": "C:\\"}, "?"),
        ]
        for job, expected in cases:
            with self.subTest(job=job):
                self.assertEqual(gc.job_location(job), expected)

    def test_row_text(self):
        text = gc.job_row_text(RUNNING)
        self.assertTrue(text.startswith("分布式   data/sh"), text)
        self.assertTrue(text.endswith("    4/10       50.0% 失败1 跳过3"), text)
        plain = gc.job_row_text({"state": "completed", "progress": {"total": 2, "completed": 2}})
        self.assertNotIn("失败", plain)
        self.assertNotIn("跳过", plain)

    def test_row_columns_line_up_with_chinese_text(self):
        jobs = [
            {"state": "running", "options": {"outputDir": "/data/数据/北京"}, "progress": {"total": 10}},
            {"state": "completed", "options": {"outputDir": "/data/images/beijing"}, "progress": {"total": 10}},
            {"state": "paused", "progress": {"total": 10}},
        ]
        label_columns, count_columns = set(), set()
        for job in jobs:
            text = gc.job_row_text(job)
            label = gc.job_state_label(job["state"])
            label_columns.add(gc.display_width(text[:text.index(label)]))
            count_columns.add(gc.display_width(text[:text.index("/10")]))
        self.assertEqual(label_columns, {28})
        self.assertEqual(len(count_columns), 1)


class RecentRunsTest(IsolatedTest):
    def test_order_and_texts(self):
        snapshot = {"jobs": [
            {"state": "running", "createdAtMillis": 100},
            {"state": "completed", "createdAtMillis": 300},
            {"state": "queued", "createdAtMillis": 500},
            {"state": "completed"},  # older controllers leave the creation time out
            {"state": "failed", "createdAtMillis": "250"},
            {"state": "completed", "createdAtMillis": None},
        ]}
        config = {"history": [
            {"id": "run-1", "state": "completed_with_errors", "startedAtMillis": 200, "summary": "3 failed"},
            {"id": "run-2", "kind": "area", "state": "completed"},
            "not an entry",
            {"id": "run-3", "state": "cancelled", "startedAtMillis": 400},
            {"id": "run-4", "state": "completed", "startedAtMillis": 150,
             "summary": "success=1 failed=0 exists=0; not written: manifest"},
        ]}
        rows = gc.recent_run_rows(config, snapshot, 20)
        self.assertEqual([(when, label) for when, label, _ in rows], [
            (500, "排队中"), (100, "运行中"),
            (400, "已取消"), (300, "已完成"), (250, "失败"), (200, "完成(有失败)"), (150, "已完成·记录未写全"),
            (0, "已完成"), (0, "已完成"), (0, "已完成"),
        ])
        texts = [text for _, _, text in rows]
        self.assertTrue(texts[5].startswith("local    完成(有失败) run-1"), texts[5])
        self.assertTrue(texts[5].endswith(" 3 failed"), texts[5])
        self.assertTrue(texts[6].endswith("; not written: manifest"), texts[6])
        self.assertTrue(texts[9].startswith("area     已完成"), texts[9])
        self.assertTrue(texts[0].startswith("分布式"))

    def test_limit(self):
        config = {"history": [{"id": "run-{}".format(i), "startedAtMillis": i} for i in range(5)]}
        for limit, expected in [(2, [4, 3]), (0, []), (-1, [])]:
            with self.subTest(limit=limit):
                self.assertEqual([when for when, _, _ in gc.recent_run_rows(config, {"jobs": []}, limit)], expected)


class FixedTracker:
    def __init__(self, speed):
        self.speed = speed
        self.seen = []

    def observe(self, done, now):
        self.seen.append(done)
        return self.speed


class SnapshotTest(IsolatedTest):
    def serve(self, routes):
        stub = StubServer(routes)
        self.addCleanup(stub.stop)
        return {"serverUrl": stub.url}

    def test_workers_failure_after_version(self):
        config = self.serve({"/version": (200, {"version": "0.3.1"}), "/v1/distributed/workers": (500, b"boom")})
        snapshot = gc.load_snapshot(config, FixedTracker(None))
        self.assertEqual(snapshot["controller"], "online")
        self.assertEqual(snapshot["version"], "0.3.1")
        self.assertEqual(snapshot["error"], "HTTP 500: boom")
        self.assertEqual((snapshot["jobs"], snapshot["totals"]), ([], None))

    def test_controller_without_job_list(self):
        config = self.serve({"/version": (200, {"version": 7}), "/v1/distributed/workers": (200, {"summary": {}})})
        snapshot = gc.load_snapshot(config, FixedTracker(None))
        self.assertEqual((snapshot["controller"], snapshot["version"], snapshot["error"]), ("online", "7", ""))
        self.assertEqual(snapshot["workers"], {"summary": {}})
        self.assertEqual((snapshot["jobs"], snapshot["totals"]), ([], None))

    def test_jobs_speed_and_eta(self):
        config = self.serve({
            "/version": (200, {}),
            "/v1/distributed/workers": (200, {}),
            "/v1/distributed/jobs": (200, {"jobs": [RUNNING, CANCELLED, "junk", None]}),
        })
        cases = [(2.0, 2.5), (None, None), (0.0, None)]
        for speed, eta in cases:
            with self.subTest(speed=speed):
                tracker = FixedTracker(speed)
                snapshot = gc.load_snapshot(config, tracker)
                self.assertEqual(snapshot["version"], "-")
                self.assertEqual(snapshot["jobs"], [RUNNING, CANCELLED])
                self.assertEqual(tracker.seen, [4])
                totals = snapshot["totals"]
                self.assertEqual((totals["remaining"], totals["imagesPerSecond"], totals["etaSeconds"]),
                                 (5, speed, eta))

    def test_job_list_that_is_not_a_list(self):
        config = self.serve({"/version": (200, {}), "/v1/distributed/workers": (200, {}),
                             "/v1/distributed/jobs": (200, {"jobs": {"id": "x"}})})
        snapshot = gc.load_snapshot(config, FixedTracker(None))
        self.assertEqual(snapshot["jobs"], [])
        self.assertEqual(snapshot["totals"]["total"], 0)

    def test_offline_controller(self):
        snapshot = gc.load_snapshot({"serverUrl": "http://127.0.0.1:{}".format(unused_port())}, FixedTracker(None))
        self.assertEqual(snapshot["controller"], "offline")
        self.assertEqual(snapshot["error"], "Connection refused")
        self.assertEqual((snapshot["jobs"], snapshot["totals"], snapshot["stale"]), ([], None, False))

    def test_carry_last_snapshot(self):
        totals = gc.aggregate_progress([RUNNING])
        previous = {"jobs": [RUNNING], "totals": totals, "workers": {"summary": {"online": 1}}, "version": "0.2.19"}
        failed = dict(gc.empty_snapshot("http://ctl"), error="Connection refused")
        carried = gc.carry_last_snapshot(previous, failed)
        self.assertTrue(carried["stale"])
        self.assertEqual((carried["jobs"], carried["totals"], carried["workers"], carried["version"]),
                         ([RUNNING], totals, previous["workers"], "0.2.19"))
        self.assertEqual(carried["error"], "控制器连接失败，显示上次状态：Connection refused")

        fresh = dict(gc.empty_snapshot("http://ctl"), controller="online")
        self.assertIs(gc.carry_last_snapshot(previous, fresh), fresh)
        self.assertFalse(fresh["stale"])
        for earlier in (None, {"jobs": []}):
            with self.subTest(previous=earlier):
                current = dict(gc.empty_snapshot("http://ctl"), error="timed out")
                self.assertEqual(gc.carry_last_snapshot(earlier, current)["error"], "timed out")
                self.assertFalse(current["stale"])


if __name__ == "__main__":
    unittest.main()
