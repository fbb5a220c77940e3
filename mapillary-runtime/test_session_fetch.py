"""Region fetches and project downloads of the metadata program, against the loopback HTTPS fake Graph API."""

import json
import os
import queue
import re
import shutil
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import urllib.request
from unittest import mock

import test_session

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "support"))
import fake_graph_api  # noqa: E402

TOKEN = test_session.TOKEN
FETCH = test_session.FETCH
TRIANGLE = [[8.5, 47.1], [8.6, 47.1], [8.5, 47.2]]


def image(image_id, lon, lat, **extra):
    return {"id": image_id, "geometry": {"type": "Point", "coordinates": [lon, lat]}, "is_pano": True,
            "captured_at": 1620000000000, "thumb_2048_url": "{base}/thumbs/" + image_id, **extra}


# Inside the triangle, inside its bounding box only, and outside both.
IMAGES = {"1": image("1", 8.52, 47.12), "2": image("2", 8.54, 47.13), "3": image("3", 8.58, 47.18),
          "4": image("4", 8.7, 47.15)}


class GraphTest(test_session.SessionTest):
    @classmethod
    def setUpClass(cls):
        cls.tls = tempfile.TemporaryDirectory()
        fake_graph_api.make_test_ca(cls.tls.name)

    @classmethod
    def tearDownClass(cls):
        cls.tls.cleanup()

    def setUp(self):
        super().setUp()
        self.fake = fake_graph_api.FakeGraphApi({"token": TOKEN, "images": IMAGES}, self.tls.name).start()
        self.stopped = False
        self.addCleanup(self.stop_fake)
        patch = mock.patch.dict(os.environ, {"GARVIK_MAPILLARY_GRAPH_URL": self.fake.url,
                                             "GARVIK_CA_FILE": self.fake.ca, "NO_PROXY": "*"})
        patch.start()
        self.addCleanup(patch.stop)

    def stop_fake(self):
        if not self.stopped:
            self.stopped = True
            self.fake.stop()

    def project(self, provider="mapillary", ring=TRIANGLE):
        return self.ok("session_create", name="Area", parentDir=self.root, provider=provider,
                       boundsCoordinates=ring)["workspaceDir"]

    def fetched(self, folder, **fields):
        code, lines, err = self.run_action("session_fetch", workspaceDir=folder, retries=1, timeoutSecs=5, **fields)
        self.assertEqual(code, 0, err)
        return lines


class FetchTest(GraphTest):
    def test_a_region_fetch_keeps_only_the_images_inside_the_polygon_and_a_rerun_reads_the_cache(self):
        folder = self.project()
        lines = self.fetched(folder)
        session = lines[-1]["workspace"]
        self.assertEqual(session["summary"]["count"], 2)
        self.assertEqual(sorted(row["id"] for row in session["page"]["rows"]), ["1", "2"])
        self.assertEqual({row["provider"] for row in session["page"]["rows"]}, {"mapillary"})
        fetch_lines = [line for line in lines[:-1] if line["stage"] == "fetch"]
        self.assertTrue(fetch_lines)
        self.assertTrue(all(isinstance(line[key], int) for line in fetch_lines
                            for key in ("completed", "total", "images")))
        self.assertEqual(lines[-2]["stage"], "saving")

        self.stop_fake()
        again = self.fetched(folder)[-1]["workspace"]
        self.assertEqual((again["revision"], again["summary"]["count"]), ("raw", 2))
        self.assertEqual([e["id"] for e in again["manifest"]["rawRevisions"]], ["raw-0001", "raw-0002"])
        cache = os.path.join(folder, "metadata", "cache", "mapillary")
        for base, _, names in os.walk(cache):
            for name in names:
                with open(os.path.join(base, name), encoding="utf-8") as source:
                    self.assertNotIn("paging", source.read())

    def test_fetch_failures_are_one_line_and_keep_the_project(self):
        folder = self.project()
        self.assertIn("MAPILLARY_ACCESS_TOKEN", self.fails("session_fetch", workspaceDir=folder, accessToken=""))
        self.stop_fake()
        self.assertIn("Graph API", self.fails("session_fetch", workspaceDir=folder, retries=1, timeoutSecs=5))
        empty = self.ok("session_create", kind="project", name="Empty", parentDir=self.root,
                        provider="mapillary")["workspaceDir"]
        self.assertIn("no region", self.fails("session_fetch", workspaceDir=empty))
        self.assertEqual(self.ok("session_inspect", workspaceDir=folder)["manifest"]["rawRevisions"], [])

    def test_a_graph_api_refusal_inside_the_box_walk_is_the_session_failure(self):
        # A probe loaded at start-up notes, when the program exits, where every distinct FetchError class loaded was
        # defined: the session must catch the very class the box walk raises, so there is exactly one.
        probe = os.path.join(self.root, "probe")
        os.mkdir(probe)
        found = os.path.join(self.root, "fetch-errors.json")
        with open(os.path.join(probe, "sitecustomize.py"), "w", encoding="utf-8") as out:
            out.write("import atexit, json, os, sys\n"
                      "def note():\n"
                      "    with open(os.environ['FETCH_ERROR_PROBE'], 'w') as out:\n"
                      "        classes = {c for m in list(sys.modules.values())\n"
                      "                   for c in [getattr(m, '__dict__', {}).get('FetchError')] if c}\n"
                      "        json.dump(sorted(c.__module__ for c in classes), out)\n"
                      "atexit.register(note)\n")
        folder = self.project()
        with mock.patch.dict(os.environ, {"PYTHONPATH": probe, "FETCH_ERROR_PROBE": found}):
            error = self.fails("session_fetch", workspaceDir=folder, accessToken="tok-other", retries=1,
                               timeoutSecs=5)
        self.assertRegex(error, r"^Graph API HTTP 401 for box [0-9._-]+$")
        with open(found, encoding="utf-8") as source:
            self.assertEqual(json.load(source), ["garvik_meta.area_fetch"])

    def test_request_bounds_replace_the_region_only_while_the_project_is_empty(self):
        folder = self.ok("session_create", kind="project", name="Blank", parentDir=self.root,
                         provider="mapillary")["workspaceDir"]
        first = self.fetched(folder, boundsCoordinates=TRIANGLE)[-1]["workspace"]
        self.assertEqual((first["summary"]["count"], first["manifest"]["boundsCoordinates"]), (2, TRIANGLE))
        wider = [[8.5, 47.1], [8.8, 47.1], [8.8, 47.2], [8.5, 47.2]]
        second = self.fetched(folder, boundsCoordinates=wider)[-1]["workspace"]
        self.assertEqual((second["summary"]["count"], second["manifest"]["boundsCoordinates"]), (2, TRIANGLE))

    def test_quick_fetch_and_the_console_fetch(self):
        output = os.path.join(self.root, "not", "yet", "quick.json")  # its folders are made, as a download's are
        reply = self.ok("quick_fetch", provider="mapillary", boundsCoordinates=TRIANGLE, outputPath=output,
                        workspaceDir=self.root, retries=1)
        self.assertEqual((reply["count"], reply["summary"]), (2, {"count": 2}))
        with open(output, encoding="utf-8") as source:
            self.assertEqual(sorted(r["id"] for r in json.load(source)), ["1", "2"])
        self.assertIn("MAPILLARY_ACCESS_TOKEN", self.fails("quick_fetch", provider="mapillary", accessToken=" ",
                                                           boundsCoordinates=TRIANGLE, outputPath=output))

        folder = os.path.join(self.root, "console")
        session = self.ok("fetch", workspaceDir=folder, bbox=[8.5, 47.1, 8.6, 47.2], inputPaths=[], steps=[],
                          revision="raw", page=1, workers=8, timeoutSecs=20, retries=1, proxyUrl=None)
        self.assertEqual((session["manifest"]["provider"], session["summary"]["count"]), ("mapillary", 3))
        self.fails("fetch", workspaceDir=os.path.join(self.root, "other"), bbox=[8.6, 47.1, 8.5, 47.2])


class DownloadTest(GraphTest):
    CONFIG = {"provider": "mapillary", "proxyUrl": "http://user:hunter2@127.0.0.1:3128",
              "mapillary": {"accessToken": TOKEN, "imageSize": "2048", "imageSubdir": "images/mapillary"}}

    def prepare(self, folder, **fields):
        fields = {"downloadId": None, "revision": "raw", "name": "run 1", "mode": "local", "serverUrl": "",
                  "config": self.CONFIG, **fields}
        return self.ok("session_prepare_download", workspaceDir=folder, **fields)

    def test_prepare_writes_the_complete_metadata_file_and_record_follows_the_run(self):
        folder = self.project()
        self.fetched(folder)
        session = self.prepare(folder)
        download = session["download"]
        self.assertEqual(download["id"], "run-0001")
        self.assertEqual(download["inputPath"], download["metadataFile"])
        self.assertEqual((download["outputDir"], download["imageSubdir"], download["name"]),
                         (os.path.join(folder, "images", "run-0001"), "images/mapillary", "run 1"))
        self.assertTrue(os.path.isdir(download["outputDir"]))
        with open(download["metadataFile"], encoding="utf-8") as source:
            self.assertEqual(sorted(r["id"] for r in json.load(source)), ["1", "2"])
        entry = session["manifest"]["downloads"][0]
        self.assertEqual((entry["state"], entry["config"]["proxyUrl"]), ("prepared", "http://127.0.0.1:3128"))
        self.assertNotIn("accessToken", entry["config"]["mapillary"])

        again = self.prepare(folder, downloadId="run-0001")
        self.assertEqual(len(again["manifest"]["downloads"]), 1)

        running = self.ok("session_record_download", workspaceDir=folder, downloadId="run-0001", jobId="job-1",
                          state="running", mode="local", serverUrl="")
        self.assertEqual(running["manifest"]["downloads"][0]["state"], "running")
        snapshot = {"state": "completed", "completed": 2, "failed": 0, "outputDir": download["outputDir"],
                    "tasks": [{"id": "1"}] * 50, "progress": {"done": 2, "total": 2}}
        done = self.ok("session_record_download", workspaceDir=folder, downloadId="run-0001", state="completed",
                       snapshot=snapshot)
        stored = done["manifest"]["downloads"][0]
        self.assertEqual((stored["state"], stored["snapshot"]["completed"], stored["snapshot"]["progress"]),
                         ("completed", 2, {"done": 2, "total": 2}))
        self.assertNotIn("tasks", stored["snapshot"])
        self.prepare(folder, downloadId="run-0001")
        self.assertEqual(self.ok("session_inspect", workspaceDir=folder)["manifest"]["downloads"][0]["state"],
                         "completed")
        with open(os.path.join(folder, "session.json"), encoding="utf-8") as source:
            self.assertNotIn("hunter2", source.read())

    def test_id_lists_for_street_view_and_for_incomplete_mapillary_records(self):
        for provider, suffix in (("google", "panoids"), ("mapillary", "ids")):
            with self.subTest(provider=provider):
                folder = self.ok("session_import", workspaceDir="", parentDir=self.root, name="Imp-" + provider,
                                 provider=provider,
                                 inputPaths=[self.file("ids.csv", "id,lat,lng\nA1,47.1,8.5\nB2,47.2,8.6\nA1,47.1,8.5\n")]
                                 )["workspaceDir"]
                download = self.prepare(folder)["download"]
                self.assertIsNone(download["metadataFile"])
                self.assertTrue(download["inputPath"].endswith(f"run-0001.{suffix}.txt"))
                with open(download["inputPath"], encoding="utf-8") as source:
                    self.assertEqual(source.read(), "A1\nB2\n")
        self.assertIn("complete Mapillary records", self.fails(
            "session_prepare_download", workspaceDir=folder, revision="raw", mode="distributed", config={}))

    def test_bad_download_requests_fail_and_change_nothing(self):
        folder = self.project()
        self.assertIn("no metadata", self.fails("session_prepare_download", workspaceDir=folder, config={}))
        self.fetched(folder)
        before = self.ok("session_inspect", workspaceDir=folder)["manifest"]
        for action, fields in (("session_prepare_download", {"downloadId": "../x"}),
                               ("session_prepare_download", {"mode": "cloud"}),
                               ("session_record_download", {"downloadId": "run-0009", "state": "running"}),
                               ("session_record_download", {"downloadId": "run-0001", "state": "exploded"})):
            with self.subTest(action=action, fields=fields):
                self.fails(action, workspaceDir=folder, **fields)
        after = self.ok("session_inspect", workspaceDir=folder)["manifest"]
        self.assertEqual(after["downloads"], before["downloads"])
        self.assertFalse(os.path.exists(os.path.join(folder, "images", "..", "x")))


def _fake_streetview():
    program = os.environ.get("GARVIK_TEST_FAKE_STREETVIEW") or os.path.join(HERE, "..", "build", "fake-streetview")
    return program if os.path.exists(program) else None


class Program:
    """A helper program run for one test: its output lines are read as they come, and it is killed at the end."""

    def __init__(self, test, command, env, ready):
        self.process = subprocess.Popen(command, env=env, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                                        text=True)
        test.addCleanup(self.stop)
        self.lines = queue.Queue()
        threading.Thread(target=self._read, daemon=True).start()
        self.settings = {}
        deadline = time.monotonic() + 20
        while True:
            line = self.lines.get(timeout=max(0.1, deadline - time.monotonic()))
            if "=" in line and " " not in line:
                key, value = line.split("=", 1)
                self.settings[key] = value
            match = re.search(r"listening on (\S+)", line)
            if match:
                self.url = match.group(1)
            if getattr(self, "url", None) and ready(self):
                return

    def _read(self):
        for line in self.process.stdout:
            self.lines.put(line.strip())

    def stop(self):
        if self.process.poll() is None:
            self.process.kill()
        self.process.wait(timeout=20)
        self.process.stdout.close()


# The fake's lookup world: cells of 0.001 degrees, kind (7 row + 13 column) mod 23; kinds 0 and 11 hold no
# panorama, 5 and 17 fail. The triangle's probes 25 m apart land in the cells i + j <= 4 from its corner.
SV_TRIANGLE = [[20, 10], [20.0052, 10], [20, 10.0052], [20, 10]]


def expected_panoramas():
    found = []
    for i in range(5):
        for j in range(5 - i):
            if (7 * (10000 + i) + 13 * (20000 + j)) % 23 not in (0, 11, 5, 17):
                found.append(f"grid_{10000 + i}_{20000 + j}")
    return sorted(found)


@unittest.skipUnless(_fake_streetview() and shutil.which("node"), "needs build/fake-streetview and node")
class StreetViewTest(test_session.SessionTest):
    def start_controller(self, latency_ms=0):
        fake = Program(self, [_fake_streetview(), "--exit-after", "120", "--latency-ms", str(latency_ms)],
                       dict(os.environ), lambda p: "GARVIK_AREA_LOOKUP_URL_TEMPLATE" in p.settings)
        data = os.path.join(self.root, "controller")
        os.makedirs(data)
        env = {"PATH": os.environ["PATH"], "HOME": data, "PORT": "0", "GARVIK_CONTROLLER_HOST": "127.0.0.1",
               "GARVIK_CONTROLLER_DB": os.path.join(data, "controller.sqlite3"), "NO_PROXY": "*",
               "GARVIK_AREA_LOOKUP_URL_TEMPLATE": fake.settings["GARVIK_AREA_LOOKUP_URL_TEMPLATE"],
               "GARVIK_PHOTO_META_URL_TEMPLATE": fake.settings["GARVIK_PHOTO_META_URL_TEMPLATE"]}
        service = Program(self, ["node", os.path.join(HERE, "..", "service-runtime", "server.js")], env,
                          lambda p: True)
        return service.url

    def project(self, url):
        folder = self.ok("session_create", name="SV", parentDir=self.root, provider="google",
                         boundsCoordinates=SV_TRIANGLE, crawlingDistanceMeters=25)["workspaceDir"]
        return folder, {"workspaceDir": folder, "serviceUrl": url, "crawlingDistanceMeters": 25}

    def session_file(self, folder):
        with open(os.path.join(folder, "session.json"), encoding="utf-8") as source:
            return json.load(source)

    def test_a_region_fetch_runs_as_an_area_job_and_keeps_its_result(self):
        url = self.start_controller()
        folder, request = self.project(url)
        code, lines, err = self.run_action("session_fetch", **request)
        self.assertEqual(code, 0, err)
        session = lines[-1]["workspace"]
        self.assertEqual(sorted(row["panoId"] for row in session["page"]["rows"]), expected_panoramas())
        row = session["page"]["rows"][0]
        self.assertEqual((row["provider"], row["id"]), ("google", row["panoId"]))
        self.assertTrue(10 <= row["latitude"] <= 10.0052 and 20 <= row["longitude"] <= 20.0052)
        jobs = [line for line in lines[:-1] if line["stage"] == "area-job"]
        self.assertEqual(jobs[-1]["total"], jobs[-1]["completed"])
        self.assertGreater(jobs[-1]["total"], 0)
        source = session["manifest"]["source"]
        self.assertRegex(source["jobId"], r"^[A-Za-z0-9_-]+$")
        self.assertEqual((source["serviceUrl"], source["jobState"]), (url, "completed_with_errors"))
        self.assertTrue(os.path.isfile(os.path.join(folder, "metadata", f"area-{source['jobId']}.json")))

    def test_a_cancelled_and_killed_fetch_leaves_a_readable_project_and_a_rerun_resumes_its_job(self):
        url = self.start_controller(latency_ms=300)
        folder, request = self.project(url)
        request = {"accessToken": test_session.TOKEN, "action": "session_fetch", **request}
        running = subprocess.Popen([sys.executable, "-u", FETCH], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                   stderr=subprocess.PIPE, text=True, cwd=self.root)
        self.addCleanup(lambda: running.poll() is None and running.kill())
        running.stdin.write(json.dumps(request, separators=(",", ":")))
        running.stdin.close()
        deadline = time.monotonic() + 30
        while "jobId" not in self.session_file(folder)["source"]:
            self.assertLess(time.monotonic(), deadline, "no job id in session.json")
            time.sleep(0.02)
        job_id = self.session_file(folder)["source"]["jobId"]
        # What garvik's cancel does: the controller cancels the job named in session.json, then the program dies.
        cancel = urllib.request.Request(f"{url}/v1/area/jobs/{job_id}/cancel", data=b"", method="POST")
        opener = urllib.request.build_opener(urllib.request.ProxyHandler({}))
        with opener.open(cancel, timeout=30) as reply:
            self.assertEqual(json.load(reply)["state"], "cancelled")
        running.kill()
        running.wait(timeout=20)
        running.stdout.close()
        running.stderr.close()
        self.assertEqual(self.session_file(folder)["source"]["jobId"], job_id)

        again = self.ok("session_fetch", **{k: v for k, v in request.items() if k not in ("action", "accessToken")})
        self.assertEqual(again["manifest"]["source"]["jobId"], job_id)
        self.assertEqual(sorted(row["panoId"] for row in again["page"]["rows"]), expected_panoramas())

    def test_only_a_controller_on_this_machine_is_used(self):
        folder, request = self.project("http://127.0.0.1:1")
        for url in ("http://192.0.2.1:8787", "ftp://127.0.0.1:8787", "", "http://user:pw@127.0.0.1:8787"):
            with self.subTest(url=url):
                self.assertIn("serviceUrl" if not url else "this machine",
                              self.fails("session_fetch", **{**request, "serviceUrl": url}))


if __name__ == "__main__":
    unittest.main()
