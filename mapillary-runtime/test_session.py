"""Session actions of fetch.py, run as garvik runs them: one JSON request on stdin, JSON lines back.

Every run is checked against the envelope: each stdout line is JSON; success is exit 0, empty stderr and a last
line holding "workspace"; failure is exit 1 with one stderr line and no "workspace" line; the access token shows
up nowhere, the project folder included.
"""

import hashlib
import json
import os
import struct
import subprocess
import sys
import tempfile
import unittest
import zipfile

HERE = os.path.dirname(os.path.abspath(__file__))
FETCH = os.path.join(HERE, "fetch.py")
TOKEN = "tok-SECRET"
NORTH = [{"name": "filter_by_conditions",
          "conditions": [{"key": "latitude", "op": ">", "value": "47.15", "logic": "and"}]}]
CSV = "Panoid,Lat,Lng,timestamp,note\nAbCdEfGhIjK,47.1,8.5,2021-05-01,nan\nXyZ_0123456,47.2,8.6,,x\n"
WGS84 = 'GEOGCS["GCS_WGS_1984",DATUM["D_WGS_1984",SPHEROID["WGS_1984",6378137.0,298.257223563]]]'


def square(lon, lat, half):
    """A clockwise-free GeoJSON ring (counter-clockwise, as GeoJSON wants) of a square around a point."""
    return [[lon - half, lat - half], [lon + half, lat - half], [lon + half, lat + half], [lon - half, lat + half],
            [lon - half, lat - half]]


def shapefile(ring):
    """The .shp bytes of one polygon record (rings run clockwise in a shapefile)."""
    points = list(reversed(ring))
    xs, ys = [p[0] for p in points], [p[1] for p in points]
    box = struct.pack("<4d", min(xs), min(ys), max(xs), max(ys))
    content = struct.pack("<i", 5) + box + struct.pack("<2i", 1, len(points)) + struct.pack("<i", 0)
    content += b"".join(struct.pack("<2d", *p) for p in points)
    record = struct.pack(">2i", 1, len(content) // 2) + content
    header = struct.pack(">7i", 9994, 0, 0, 0, 0, 0, (100 + len(record)) // 2) + struct.pack("<2i", 1000, 5) + box
    header += struct.pack("<4d", 0, 0, 0, 0)
    return header + record


class SessionTest(unittest.TestCase):
    def setUp(self):
        folder = tempfile.TemporaryDirectory()
        self.addCleanup(folder.cleanup)
        self.root = folder.name
        self.addCleanup(self.assert_no_token_in_files)

    def assert_no_token_in_files(self):
        for base, _, names in os.walk(self.root):
            for name in names:
                with open(os.path.join(base, name), "rb") as source:
                    self.assertNotIn(TOKEN.encode(), source.read(), os.path.join(base, name))

    def file(self, name, text):
        path = os.path.join(self.root, name)
        with open(path, "w", encoding="utf-8") as out:
            out.write(text)
        return path

    def run_action(self, action, **fields):
        """Runs one request; returns (exit status, stdout values, stderr) after checking the envelope."""
        request = {"accessToken": TOKEN, "action": action, **fields}
        done = subprocess.run([sys.executable, "-u", FETCH], input=json.dumps(request, separators=(",", ":")),
                              capture_output=True, text=True, timeout=60, cwd=self.root)
        self.assertNotIn(TOKEN, done.stdout + done.stderr)
        lines = [json.loads(line) for line in done.stdout.split("\n")[:-1]]
        self.assertTrue(done.stdout == "" or done.stdout.endswith("\n"))
        results = [line for line in lines if isinstance(line, dict) and "workspace" in line]
        if done.returncode == 0:
            self.assertEqual(done.stderr, "")
            self.assertTrue(results and lines[-1] is results[-1], done.stdout)
        else:
            self.assertEqual(done.returncode, 1)
            self.assertEqual(done.stderr.count("\n"), 1, done.stderr)
            self.assertEqual(results, [])
        return done.returncode, lines, done.stderr

    def ok(self, action, **fields):
        code, lines, err = self.run_action(action, **fields)
        self.assertEqual(code, 0, err)
        return lines[-1]["workspace"]

    def fails(self, action, **fields):
        code, _, err = self.run_action(action, **fields)
        self.assertEqual(code, 1)
        return err.strip()

    def imported(self, name="Imp", csv=CSV):
        return self.ok("session_import", workspaceDir="", parentDir=self.root, name=name, provider="google",
                       inputPaths=[self.file("in.csv", csv)])


class ProjectLifeTest(SessionTest):
    def test_create_makes_the_workspace_layout_and_refuses_to_overwrite(self):
        session = self.ok("session_create", kind="project", name=" My/Demo.. ", parentDir=self.root,
                          provider="google")
        folder = os.path.join(self.root, "My-Demo")
        self.assertEqual(session["workspaceDir"], folder)
        self.assertEqual((session["manifest"]["provider"], session["revision"], session["summary"]["count"]),
                         ("google", "raw", 0))
        self.assertEqual(session["page"]["rows"], [])
        for sub in ("images", "processed", "thumbnails", "metadata", "exports"):
            self.assertTrue(os.path.isdir(os.path.join(folder, sub)), sub)
        with open(os.path.join(folder, "workspace.json"), encoding="utf-8") as source:
            self.assertEqual(source.read(), '{\n  "exports": "exports",\n  "folder": "My-Demo",\n  "images": "images",\n'
                             '  "metadata": "metadata",\n  "name": "My/Demo..",\n  "processed": "processed",\n'
                             '  "schemaVersion": 1,\n  "thumbnails": "thumbnails"\n}')

        def digest():
            with open(os.path.join(folder, "session.json"), "rb") as source:
                return hashlib.sha256(source.read()).hexdigest()
        before = digest()
        self.assertIn("already exists", self.fails("session_create", kind="project", name="My/Demo",
                                                   parentDir=self.root, provider="google"))
        self.assertEqual(digest(), before)

    def test_create_from_the_project_view_keeps_the_area_settings(self):
        ring = [[8.5, 47.1], [8.6, 47.1], [8.6, 47.2]]
        session = self.ok("session_create", name="Area", parentDir=self.root, provider="mapillary",
                          boundsCoordinates=ring, crawlingDistanceMeters=30, outdoorOnly=False, includeHistory=True)
        source = session["manifest"]["source"]
        self.assertEqual((source["kind"], source["crawlingDistanceMeters"], source["outdoorOnly"],
                          source["includeHistory"]), ("area", 30, False, True))
        self.assertEqual(session["manifest"]["boundsCoordinates"], ring)
        self.fails("session_create", name="Bad", parentDir=self.root, boundsCoordinates=[[8.5, 47.1], [8.6, 95]])

    def test_requests_that_cannot_be_served(self):
        cases = [
            ({"action": "bogus"}, "元信息任务类型无效"),
            ({"action": 5}, "缺少元信息任务类型"),
            ({"action": "session_inspect", "workspaceDir": os.path.join("/nonexistent", "p")}, "no session.json"),
            ({"action": "session_create", "name": "X", "parentDir": "/tmp", "provider": "bing"}, "unknown provider"),
            ({"action": "session_fetch", "workspaceDir": "/nonexistent/p"}, "no session.json"),
        ]
        for request, text in cases:
            with self.subTest(request=request):
                action = request.pop("action")
                self.assertIn(text, self.fails(action, **request))

    def test_an_edited_session_file_is_checked_before_use(self):
        session = self.imported()
        path = os.path.join(session["workspaceDir"], "session.json")
        with open(path, encoding="utf-8") as source:
            manifest = json.load(source)
        manifest["rawRevisions"][0]["id"] = "../../escape"
        with open(path, "w", encoding="utf-8") as out:
            json.dump(manifest, out)
        self.assertIn("valid id", self.fails("session_inspect", workspaceDir=session["workspaceDir"]))

    def test_each_action_refuses_what_it_cannot_use(self):
        folder = self.imported()["workspaceDir"]
        cases = [
            ("session_rename", {"workspaceDir": folder, "name": " "}, "name is required"),
            ("session_file_columns", {"path": self.file("a.xml", "<a/>")}, "unsupported input file"),
            ("session_file_columns", {"path": os.path.join(self.root, "none.csv")}, "cannot read"),
            ("session_preview", {"workspaceDir": folder, "revision": "raw-0009", "steps": []}, "unknown revision"),
            ("session_process", {"workspaceDir": folder, "steps": NORTH}, "name is required"),
            ("session_import", {"workspaceDir": "", "parentDir": self.root, "name": "X", "inputPaths": []},
             "inputPaths"),
            ("quick_export", {"inputPaths": [self.file("b.txt", "Q\n")], "outputPath": "/nonexistent/o.json"},
             "output folder does not exist"),
            ("session_shape_load", {"workspaceDir": folder, "path": self.file("a.kml", "<kml/>")},
             "unsupported shape file"),
            ("inspect", {"workspaceDir": self.root}, "no session.json"),
        ]
        for action, fields, text in cases:
            with self.subTest(action=action, text=text):
                self.assertIn(text, self.fails(action, **fields))

    def test_console_actions(self):
        folder = os.path.join(self.root, "console")
        imported = self.ok("import", workspaceDir=folder, inputPaths=[self.file("in.csv", CSV)], bbox=[],
                           steps=[], revision="raw", page=1)
        self.assertEqual((imported["workspaceDir"], imported["summary"]["count"]), (folder, 2))
        flow = {"schemaVersion": 1, "format": "garvik-flow", "name": "north", "steps": NORTH}
        processed = self.ok("process", workspaceDir=folder, steps=flow, revision="raw", page=1)
        entry = processed["manifest"]["revisions"][0]
        self.assertRegex(entry["name"], r"^result-\d{8}-\d{6}$")
        self.assertEqual(entry["count"], 1)
        self.assertEqual(self.ok("inspect", workspaceDir=folder, revision=processed["revision"])["summary"]["count"], 1)

    def test_temp_files_of_killed_writers_are_swept(self):
        folder = self.imported()["workspaceDir"]
        ended = subprocess.run([sys.executable, "-c", "import os; print(os.getpid())"], capture_output=True,
                               text=True, check=True).stdout.strip()
        stale = self.file(os.path.join(folder, "metadata", f".raw-0002.jsonl.{ended}.tmp"), "half")
        live = self.file(os.path.join(folder, "processed", f".result-0001.jsonl.{os.getpid()}.tmp"), "busy")
        self.ok("session_rename", workspaceDir=folder, name="again")
        self.assertFalse(os.path.exists(stale))
        self.assertTrue(os.path.exists(live))

    def test_operations_lists_the_built_ins_in_four_languages(self):
        code, lines, _ = self.run_action("operations", provider="mapillary", accessToken="")
        self.assertEqual((code, len(lines)), (0, 1))
        offered = lines[0]["workspace"]["operations"]
        self.assertGreaterEqual(len(offered), 6)
        for op in offered:
            self.assertEqual(len(op["label"]), 4)
            self.assertTrue(all(isinstance(text, str) and text for text in op["label"]), op["name"])

    def test_renames_and_paging(self):
        session = self.imported()
        folder = session["workspaceDir"]
        self.assertEqual(self.ok("session_rename", workspaceDir=folder, name=" Renamed ")["manifest"]["name"],
                         "Renamed")
        self.assertTrue(os.path.isdir(folder))
        page = self.ok("session_inspect", workspaceDir=folder, page=2, pageSize=1)["page"]
        self.assertEqual((page["number"], page["totalRows"], page["totalPages"], page["rows"][0]["id"]),
                         (2, 2, 2, "XyZ_0123456"))
        self.assertEqual(self.ok("session_inspect", workspaceDir=folder, page=9, pageSize=1)["page"]["number"], 2)
        result = self.ok("session_process", workspaceDir=folder, revision="raw", name="north", steps=NORTH)
        renamed = self.ok("result_rename", workspaceDir=folder, revision=result["revision"], name="n2")
        self.assertEqual(renamed["manifest"]["revisions"][0]["name"], "n2")
        self.assertIn("cannot be renamed", self.fails("result_rename", workspaceDir=folder, revision="raw", name="x"))
        self.assertIn("unknown revision", self.fails("result_rename", workspaceDir=folder, revision="../x", name="x"))
        self.assertIn("unknown revision", self.fails("session_inspect", workspaceDir=folder, revision="result-0009"))


class InputsTest(SessionTest):
    def test_file_columns_suggest_the_column_map(self):
        answer = self.ok("session_file_columns", path=self.file("in.csv", CSV), workspaceDir=self.root)
        self.assertEqual(answer["columns"], ["Panoid", "Lat", "Lng", "timestamp", "note"])
        self.assertEqual(len(answer["sample"]), 2)
        self.assertEqual(answer["suggestedMap"],
                         {"id": "Panoid", "latitude": "Lat", "longitude": "Lng", "captured_at": "timestamp"})
        self.assertEqual(self.ok("session_file_columns", path=self.file("ids.txt", "a\nb\n"))["columns"], ["id"])

    def test_import_creates_a_project_with_a_raw_revision(self):
        session = self.imported()
        self.assertEqual((session["summary"]["count"], session["summary"]["missingDates"]), (2, 1))
        self.assertEqual(session["summary"]["timeRange"], {"start": "2021-05-01", "end": "2021-05-01"})
        self.assertEqual(session["manifest"]["source"]["kind"], "import")
        with open(os.path.join(session["workspaceDir"], "metadata", "raw-0001.jsonl"), encoding="utf-8") as source:
            rows = [json.loads(line) for line in source]
        self.assertEqual([row["id"] for row in rows], ["AbCdEfGhIjK", "XyZ_0123456"])
        self.assertEqual((rows[0]["latitude"], rows[0]["longitude"], rows[0]["note"]), (47.1, 8.5, None))
        again = self.ok("session_import", workspaceDir=session["workspaceDir"],
                        inputPaths=[self.file("b.jsonl", '{"id":"Q1","heading":90}\n{"id":"Q2","heading":45.5}\n')])
        self.assertEqual((again["summary"]["count"], len(again["manifest"]["rawRevisions"])), (2, 2))
        heading = next(field for field in again["fields"] if field["key"] == "heading")
        self.assertEqual((heading["type"], heading["min"], heading["max"], heading["missing"]), ("number", 45.5, 90, 0))
        self.assertIn("holds google", self.fails("session_import", workspaceDir=session["workspaceDir"],
                                                 provider="mapillary", inputPaths=[self.file("c.txt", "Q\n")]))

    def test_every_input_format_gives_the_same_records(self):
        inputs = {
            "a.csv": CSV,
            "a.json": json.dumps([{"panoId": "AbCdEfGhIjK", "lat": 47.1, "lng": 8.5, "date": "2021-05-01"},
                                  {"panoId": "XyZ_0123456", "lat": 47.2, "lng": 8.6, "date": None}]),
            "a.jsonl": '{"id":"AbCdEfGhIjK","latitude":47.1,"longitude":8.5,"captured_at":1619827200}\n\n'
                       '{"id":"XyZ_0123456","latitude":47.2,"longitude":8.6,"captured_at":NaN}\n',
            "a.geojson": json.dumps({"type": "FeatureCollection", "features": [
                {"type": "Feature", "geometry": {"type": "Point", "coordinates": [8.5, 47.1]},
                 "properties": {"pano_id": "AbCdEfGhIjK", "timestamp": "2021-05-01T10:00:00Z"}},
                {"type": "Feature", "geometry": {"type": "Point", "coordinates": [8.6, 47.2]},
                 "properties": {"pano_id": "XyZ_0123456"}}]}),
        }
        for name, text in inputs.items():
            with self.subTest(name=name):
                out = os.path.join(self.root, name + ".out.json")
                answer = self.ok("quick_export", provider="google", inputPaths=[self.file(name, text)], outputPath=out)
                self.assertEqual(answer["count"], 2)
                with open(out, encoding="utf-8") as source:
                    records = json.load(source)
                self.assertEqual([(r["id"], r["latitude"], r["longitude"], r["date"]) for r in records],
                                 [("AbCdEfGhIjK", 47.1, 8.5, "2021-05-01"), ("XyZ_0123456", 47.2, 8.6, None)])

    def test_bad_inputs_fail_with_one_line(self):
        cases = {
            "bad.json": '{"a": [1, 2',
            "deep.json": "[" * 100000 + "]" * 100000,
            "latin.csv": None,
            "a.xml": "<a/>",
        }
        for name, text in cases.items():
            with self.subTest(name=name):
                path = os.path.join(self.root, name)
                with open(path, "wb") as out:
                    out.write(b"id\n\xe9t\xe9\n" if text is None else text.encode())
                self.fails("quick_export", provider="google", inputPaths=[path],
                           outputPath=os.path.join(self.root, "o.json"))
        self.assertIn("also an input", self.fails("quick_export", provider="google", inputPaths=[path],
                                                  outputPath=path))


class ProcessingTest(SessionTest):
    def test_process_stores_a_named_result(self):
        folder = self.imported()["workspaceDir"]
        code, lines, _ = self.run_action("session_process", workspaceDir=folder, revision="raw", name="north",
                                         steps=NORTH)
        result = lines[-1]["workspace"]
        self.assertEqual((result["summary"]["count"], result["manifest"]["revisions"][0]["name"]), (1, "north"))
        self.assertEqual(result["report"], [{"name": "filter_by_conditions", "before": 2, "after": 1,
                                             "elapsedMs": result["report"][0]["elapsedMs"]}])
        self.assertTrue(any(line.get("stage") == "process" for line in lines[:-1]))
        with open(result["files"]["revision"], encoding="utf-8") as source:
            self.assertEqual(len(source.readlines()), 1)
        # A result is a revision of its own: processing it again starts from its one record.
        chained = self.ok("session_process", workspaceDir=folder, revision=result["revision"], name="again",
                          steps=[{"name": "limit", "count": 0}])
        self.assertEqual((chained["summary"]["count"], chained["manifest"]["revisions"][1]["parent"]),
                         (0, result["revision"]))

    def test_preview_reports_the_last_step_without_writing(self):
        folder = self.imported()["workspaceDir"]
        steps = [{"name": "sort", "key": "latitude", "descending": True}] + NORTH
        answer = self.ok("session_preview", workspaceDir=folder, revision="raw", operationModules=[], steps=steps)
        self.assertEqual((answer["before"], answer["after"], answer["hitPoints"], answer["bufferGeometry"]),
                         (2, 1, [[8.6, 47.2]], None))
        self.assertIsInstance(answer["elapsedMs"], int)
        self.assertEqual(os.listdir(os.path.join(folder, "processed")), [])

    def test_quick_process_reports_each_step(self):
        out = os.path.join(self.root, "out.json")
        answer = self.ok("quick_process", provider="google", inputPaths=[self.file("in.csv", CSV)], outputPath=out,
                         format="json", steps=NORTH)
        self.assertEqual((answer["count"], answer["report"][0]["before"], answer["report"][0]["after"]), (1, 2, 1))
        with open(out, encoding="utf-8") as source:
            self.assertEqual([r["id"] for r in json.load(source)], ["XyZ_0123456"])

    def test_built_in_operations(self):
        rows = ("id,lat,lng,captured_at,sequence\n"
                "a1,47.0,8.0,2020-01-01,s1\n"
                "a2,47.00001,8.00001,2022-01-01,s1\n"
                "a3,47.1,8.1,2021-01-01,s2\n"
                "a1,47.2,8.2,,s3\n")
        path = self.file("rows.csv", rows)
        cases = [
            ([{"name": "dedupe", "key": "id"}], ["a1", "a2", "a3"]),
            ([{"name": "dedupe", "key": "sequence"}], ["a1", "a3", "a1"]),
            ([{"name": "sort", "key": "date", "descending": True}], ["a2", "a3", "a1", "a1"]),
            ([{"name": "sort", "key": "captured_at"}], ["a1", "a3", "a2", "a1"]),
            ([{"name": "thin_by_distance", "distance": 50, "prefer": "first"}], ["a1", "a3", "a1"]),
            ([{"name": "thin_by_distance", "distance": 50, "prefer": "newest"}], ["a2", "a3", "a1"]),
            ([{"name": "limit", "count": 2}], ["a1", "a2"]),
            ([{"name": "limit", "count": 2}, {"name": "sort", "key": "id", "descending": True}], ["a2", "a1"]),
        ]
        for steps, ids in cases:
            with self.subTest(steps=steps):
                out = os.path.join(self.root, "o.json")
                self.ok("quick_process", provider="google", inputPaths=[path], outputPath=out, steps=steps)
                with open(out, encoding="utf-8") as source:
                    self.assertEqual([r["id"] for r in json.load(source)], ids)

    def test_bad_steps_are_refused(self):
        path = self.file("in.csv", CSV)
        cases = [
            ([{"name": "nope"}], "unknown operation"),
            ([{"name": "limit", "count": -1}], "valid number"),
            ([{"name": "filter_by_conditions", "conditions": [{"key": "a", "op": "~="}]}], "unknown operator"),
            ([{"name": "filter_by_shape", "shape_path": os.path.join(self.root, "none.geojson")}], "cannot read"),
            ([{"name": "limit"}] * 101, "at most 100"),
        ]
        for steps, text in cases:
            with self.subTest(text=text):
                self.assertIn(text, self.fails("quick_process", provider="google", inputPaths=[path], steps=steps,
                                               outputPath=os.path.join(self.root, "o.json")))

    def test_an_operation_module_runs_and_its_output_stays_off_stdout(self):
        module = self.file("drop.py", "import os\nprint('x')\nos.write(1, b'raw\\n')\n"
                                      "def drop_all(records, params, ctx):\n"
                                      "    print('dropping', ctx.provider, ctx.value(records[0])['latitude'])\n"
                                      "    return []\n"
                                      "OPERATIONS = [{'name': 'drop_all', 'label': ['丢弃', 'Drop', 'Soltar', '捨てる'],\n"
                                      "               'apply': drop_all}]\n")
        request = {"accessToken": TOKEN, "action": "operations", "provider": "google", "operationModules": [module]}
        done = subprocess.run([sys.executable, "-u", FETCH], input=json.dumps(request), capture_output=True,
                              text=True, timeout=60)
        self.assertEqual(done.returncode, 0, done.stderr)
        lines = [json.loads(line) for line in done.stdout.splitlines()]
        self.assertEqual(len(lines), 1)
        self.assertIn("drop_all", [op["name"] for op in lines[0]["workspace"]["operations"]])
        self.assertIn("x", done.stderr)
        folder = self.imported()["workspaceDir"]
        request.update(action="session_process", workspaceDir=folder, name="none",
                       steps=[{"name": "drop_all"}])
        done = subprocess.run([sys.executable, "-u", FETCH], input=json.dumps(request), capture_output=True,
                              text=True, timeout=60)
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertIn("dropping google 47.1", done.stderr)
        self.assertEqual(json.loads(done.stdout.splitlines()[-1])["workspace"]["summary"]["count"], 0)

    def test_module_output_is_capped(self):
        chatty = self.file("chatty.py", "import sys\nfor _ in range(5000): print('x' * 99)\n"
                                        "sys.stderr.write('y' * 100000)\n"
                                        "OPERATIONS = [{'name': 'chatty', 'apply': lambda r, p, c: r}]\n")
        request = {"accessToken": TOKEN, "action": "operations", "operationModules": [chatty]}
        done = subprocess.run([sys.executable, "-u", FETCH], input=json.dumps(request), capture_output=True,
                              text=True, timeout=60)
        self.assertEqual(done.returncode, 0)
        self.assertLess(len(done.stderr), 70 * 1024)
        self.assertTrue(done.stderr.endswith("(further output of operation modules dropped)\n"))
        self.assertIn("chatty", done.stdout)

    def test_module_failures(self):
        clash = self.file("clash.py", "OPERATIONS = [{'name': 'limit', 'apply': lambda r, p, c: r}]\n")
        raising = self.file("raising.py", "raise SystemExit(3)\n")
        broken = self.file("broken.py", "OPERATIONS = [{'name': 'boom', 'apply': lambda r, p, c: 1 / 0}]\n")
        quits = self.file("quits.py", "import sys\nOPERATIONS = [{'name': 'quit', 'apply': lambda r, p, c: sys.exit(0)}]\n")
        self.assertIn("SystemExit", self.fails(
            "quick_process", provider="google", inputPaths=[self.file("in.csv", CSV)], operationModules=[quits],
            outputPath=os.path.join(self.root, "o.json"), steps=[{"name": "quit"}]))
        self.assertIn("already defined", self.fails("operations", operationModules=[clash]))
        self.assertIn("failed to load", self.fails("operations", operationModules=[raising]))
        self.assertIn("must be an existing .py", self.fails("operations", operationModules=[self.root]))
        self.assertIn("ZeroDivisionError", self.fails(
            "quick_process", provider="google", inputPaths=[self.file("in.csv", CSV)], operationModules=[broken],
            outputPath=os.path.join(self.root, "o.json"), steps=[{"name": "boom"}]))


class ShapeTest(SessionTest):
    def shape_steps(self, shape_path, buffer):
        return [{"name": "filter_by_shape", "shape_path": shape_path, "buffer": buffer}]

    def test_a_geojson_square_filters_with_and_without_a_buffer(self):
        folder = self.imported()["workspaceDir"]
        source = self.file("sq.geojson", json.dumps({"type": "Feature", "properties": {},
                                                     "geometry": {"type": "Polygon",
                                                                  "coordinates": [square(8.5, 47.1, 0.01)]}}))
        loaded = self.ok("session_shape_load", workspaceDir=folder, path=source)
        self.assertTrue(loaded["shapePath"].startswith(os.path.join(folder, "metadata", "shapes") + os.sep))
        self.assertEqual(loaded["featureCount"], 1)
        for buffer, after, outline in ((0, 1, None), (20000, 2, "Polygon")):
            with self.subTest(buffer=buffer):
                answer = self.ok("session_preview", workspaceDir=folder, steps=self.shape_steps(loaded["shapePath"],
                                                                                                  buffer))
                self.assertEqual(answer["after"], after)
                self.assertEqual(answer["bufferGeometry"] and answer["bufferGeometry"]["type"], outline)

    def test_the_buffer_measures_distance_to_the_edge(self):
        path = self.file("sq.geojson", json.dumps({"type": "Polygon", "coordinates": [square(8.5, 47.1, 0.01)]}))
        # (8.6, 47.2) is 10.0 km north and 6.8 km east of the square's corner (8.51, 47.11): 12.1 km away.
        folder = self.imported()["workspaceDir"]
        for buffer, after in ((12000, 1), (12200, 2)):
            with self.subTest(buffer=buffer):
                self.assertEqual(self.ok("session_preview", workspaceDir=folder,
                                         steps=self.shape_steps(path, buffer))["after"], after)

    def test_a_zipped_shapefile_gives_the_same_counts(self):
        folder = self.imported()["workspaceDir"]
        archive = os.path.join(self.root, "sq.zip")
        with zipfile.ZipFile(archive, "w", zipfile.ZIP_DEFLATED) as out:
            out.writestr("sq.shp", shapefile(square(8.5, 47.1, 0.01)))
            out.writestr("sq.shx", b"\0" * 100)
            out.writestr("sq.dbf", b"\x03" + b"\0" * 31)
            out.writestr("sq.prj", WGS84)
        for buffer, after in ((0, 1), (20000, 2)):
            with self.subTest(buffer=buffer):
                self.assertEqual(self.ok("session_preview", workspaceDir=folder,
                                         steps=self.shape_steps(archive, buffer))["after"], after)
        loaded = self.ok("session_shape_load", workspaceDir=folder, path=archive)
        self.assertEqual(loaded["bounds"], [8.49, 47.09, 8.51, 47.11])

    def test_unusable_shapes_are_refused(self):
        folder = self.imported()["workspaceDir"]
        projected = os.path.join(self.root, "proj.zip")
        with zipfile.ZipFile(projected, "w") as out:
            out.writestr("p.shp", shapefile(square(8.5, 47.1, 0.01)))
            out.writestr("p.prj", 'PROJCS["CH1903+_LV95",GEOGCS["GCS_CH1903+"]]')
        self.assertIn("projected", self.fails("session_shape_load", workspaceDir=folder, path=projected))

        # A member that declares 2 GiB is refused from its header; inflating it is never tried.
        bomb = os.path.join(self.root, "bomb.zip")
        with zipfile.ZipFile(bomb, "w") as out:
            out.writestr("b.shp", shapefile(square(8.5, 47.1, 0.01)))
        with open(bomb, "rb") as source:
            data = bytearray(source.read())
        central = data.rindex(b"PK\x01\x02")
        data[central + 24:central + 28] = struct.pack("<I", 2 * 1024 ** 3)
        with open(bomb, "wb") as out:
            out.write(data)
        self.assertIn("larger than", self.fails("session_shape_load", workspaceDir=folder, path=bomb))

        outside = self.file("far.geojson", json.dumps({"type": "Polygon", "coordinates": [square(2600000, 1200000, 1)]}))
        self.assertIn("WGS84", self.fails("session_shape_load", workspaceDir=folder, path=outside))


class RecordsTest(unittest.TestCase):
    """How input cells become record fields, in-process."""

    @classmethod
    def setUpClass(cls):
        sys.path.insert(0, HERE)
        from garvik_meta import records
        cls.records = records

    def test_cells_become_fields(self):
        cases = [
            ({"date": "2021"}, {"date": "2021", "captured_at": None}),
            ({"date": "2021-05"}, {"date": "2021-05"}),
            ({"date": {"year": 2019, "month": 7}}, {"date": "2019-07"}),
            ({"timestamp": "1619827200"}, {"captured_at": 1619827200000, "date": "2021-05-01"}),
            ({"timestamp": 1619827200000}, {"captured_at": 1619827200000, "date": "2021-05-01"}),
            ({"captured_at": "2021-05-01T23:30:00-02:00"}, {"date": "2021-05-02"}),
            ({"lat": "nan", "lng": "8.5", "note": " NaN "}, {"latitude": None, "longitude": 8.5, "note": None}),
            ({"geometry": {"type": "Point", "coordinates": [8.5, 47.1]}, "compass_angle": 12.5},
             {"latitude": 47.1, "longitude": 8.5, "heading": 12.5}),
            ({"pano_id": " Ab1 ", "sequence": {"id": "s9"}}, {"id": "Ab1", "sequence": "s9", "panoId": "Ab1"}),
        ]
        for row, expected in cases:
            with self.subTest(row=row):
                record = self.records.normalise(row, "google", None)
                self.assertEqual({key: record.get(key) for key in expected}, expected)


class ConditionsTest(unittest.TestCase):
    """The condition rules in-process: operators, value kinds and how and/or group."""

    @classmethod
    def setUpClass(cls):
        sys.path.insert(0, HERE)
        from garvik_meta import conditions
        cls.conditions = conditions

    def keep(self, conditions, record):
        return self.conditions.matcher(self.conditions.check(conditions))(record)

    def test_operators(self):
        record = {"id": "Ab1", "latitude": 47.2, "longitude": 8.6, "date": "2021-05-01", "count": "10",
                  "note": "Old Town", "blank": " ", "tags": [], "nested": {"level": 3}}
        cases = [
            ("latitude", "==", "47.2", True), ("latitude", "==", 47.20, True), ("id", "==", "ab1", False),
            ("count", "==", 10, True), ("note", "!=", "old town", True), ("missing", "!=", "x", True),
            ("missing", "==", "", False),
            ("count", ">", "9", True), ("count", ">=", 10, True), ("count", "<", "9.5", False),
            ("count", "<=", "10", True), ("date", ">", "2021-04-30", True), ("date", "<", "2021", False),
            ("note", ">", "A", False), ("missing", ">", 1, False),
            ("note", "contains", "old", True), ("note", "not_contains", "TOWN", False),
            ("missing", "contains", "", False), ("missing", "not_contains", "x", True),
            ("blank", "empty", None, True), ("tags", "empty", None, True), ("missing", "empty", None, True),
            ("note", "empty", None, False), ("note", "not_empty", None, True), ("tags", "not_empty", None, False),
            ("nested.level", ">=", 3, True),
        ]
        for key, op, value, expected in cases:
            with self.subTest(key=key, op=op, value=value):
                self.assertEqual(self.keep([{"key": key, "op": op, "value": value, "logic": "and"}], record),
                                 expected)

    def test_and_binds_before_or(self):
        yes = {"key": "a", "op": "==", "value": 1, "logic": "and"}
        no = {"key": "a", "op": "==", "value": 2, "logic": "and"}

        def c(base, logic):
            return dict(base, logic=logic)
        cases = [
            ([], True),
            ([c(no, "or")], False),                                 # the first logic is ignored
            ([yes, c(no, "and")], False),
            ([yes, c(no, "or")], True),
            ([no, c(yes, "or")], True),
            ([no, c(yes, "or"), c(no, "and")], False),              # no OR (yes AND no)
            ([yes, c(no, "and"), c(yes, "or"), c(yes, "and")], True),  # (yes AND no) OR (yes AND yes)
        ]
        for conditions, expected in cases:
            with self.subTest(conditions=conditions):
                self.assertEqual(self.keep(conditions, {"a": 1}), expected)


if __name__ == "__main__":
    unittest.main()
