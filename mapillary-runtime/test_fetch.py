"""Tests of fetch.py against the loopback HTTPS fake Graph API (python3 -m unittest test_fetch)."""

import ast
import json
import os
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "support"))
import fake_graph_api  # noqa: E402

FETCH = os.path.join(HERE, "fetch.py")
TOKEN = "MLY|secret-token"


def image(image_id, lon, lat):
    return {"id": image_id, "geometry": {"type": "Point", "coordinates": [lon, lat]}, "is_pano": True,
            "thumb_2048_url": "{base}/thumbs/" + image_id}


class FetchTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tls = tempfile.TemporaryDirectory()
        fake_graph_api.make_test_ca(cls.tls.name)

    @classmethod
    def tearDownClass(cls):
        cls.tls.cleanup()

    def setUp(self):
        self.out = tempfile.TemporaryDirectory()
        self.addCleanup(self.out.cleanup)

    def serve(self, **config):
        config.setdefault("token", TOKEN)
        fake = fake_graph_api.FakeGraphApi(config, self.tls.name).start()
        self.addCleanup(fake.stop)
        return fake

    def fetch(self, fake, bbox=(10.0, 50.0, 10.1, 50.1), token=TOKEN, env=None, **extra):
        request = {"accessToken": token, "bbox": list(bbox), "outputDir": self.out.name, "proxyUrl": None,
                   "retries": 3, "timeoutSecs": 10, "workers": 4, **extra}
        env = dict(os.environ, GARVIK_MAPILLARY_GRAPH_URL=fake.url, GARVIK_CA_FILE=fake.ca, NO_PROXY="*", **(env or {}))
        done = subprocess.run([sys.executable, "-u", FETCH], input=json.dumps(request, separators=(",", ":")),
                              capture_output=True, text=True, env=env, timeout=60)
        lines = [json.loads(line) for line in done.stdout.splitlines()]
        return done, lines

    def test_gathers_the_area_into_one_file_with_progress_lines(self):
        fake = self.serve(images={"1": image("1", 10.05, 50.05), "2": image("2", 10.02, 50.01),
                                  "9": image("9", 11.5, 50.05)})
        done, lines = self.fetch(fake)
        self.assertEqual(done.returncode, 0, done.stderr)
        results = [line["result"] for line in lines if "result" in line]
        self.assertEqual(len(results), 1)
        with open(results[0], encoding="utf-8") as source:
            records = json.load(source)
        self.assertEqual([r["id"] for r in records], ["1", "2"])
        self.assertTrue(records[0]["thumb_2048_url"].startswith(fake.url))
        self.assertIn({"completed": 2, "total": 2}, lines)
        self.assertTrue(all(set(line) <= {"completed", "total", "result"} for line in lines))

    def test_a_full_reply_splits_the_box_until_every_image_is_found(self):
        images = {str(i): image(str(i), 10.0 + 0.01 * i + 0.001, 50.0 + 0.009 * i + 0.001) for i in range(1, 10)}
        fake = self.serve(images=images)
        done, lines = self.fetch(fake, env={"GARVIK_MAPILLARY_AREA_LIMIT": "3"})
        self.assertEqual(done.returncode, 0, done.stderr)
        with open(lines[-1]["result"], encoding="utf-8") as source:
            self.assertEqual(sorted(r["id"] for r in json.load(source)), sorted(images))
        self.assertGreater(fake.stats()["/images"], 1)

    def test_a_rerun_of_the_same_area_reads_its_cache(self):
        fake = self.serve(images={"1": image("1", 10.05, 50.05)})
        first, _ = self.fetch(fake)
        asked = fake.stats()["/images"]
        second, lines = self.fetch(fake)
        self.assertEqual((first.returncode, second.returncode), (0, 0))
        self.assertEqual(fake.stats()["/images"], asked)
        self.assertIn("result", lines[-1])

    def test_failure_exits_1_without_printing_the_token(self):
        fake = self.serve(images={"1": image("1", 10.05, 50.05)}, token="another-token")
        done, _ = self.fetch(fake)
        self.assertEqual(done.returncode, 1)
        self.assertIn("HTTP 401", done.stderr)
        self.assertNotIn(TOKEN, done.stderr + done.stdout)

    def test_a_bad_request_fails_with_a_message(self):
        fake = self.serve()
        for bad in ({"bbox": [1, 2, 3]}, {"accessToken": " "}, {"outputDir": " "}):
            with self.subTest(bad=bad):
                done, _ = self.fetch(fake, **bad)
                self.assertEqual(done.returncode, 1)
                self.assertTrue(done.stderr.startswith("mapillary area fetch failed: "))


def local_imports(path, package):
    """The program's own modules that one source file imports ("fetch", "garvik_meta.x", ...)."""
    with open(path, encoding="utf-8") as source:
        tree = ast.parse(source.read(), path)
    found = set()
    for node in ast.walk(tree):
        if isinstance(node, ast.Import):
            found.update(alias.name for alias in node.names)
        elif isinstance(node, ast.ImportFrom):
            module = ".".join(part for part in (package if node.level else "", node.module) if part)
            found.add(module)
            found.update(f"{module}.{alias.name}" for alias in node.names)
    return found


class ProgramLayoutTest(unittest.TestCase):
    """fetch.py is only the entry point: a module that imported it back would load it a second time (once as
    __main__), with classes of the same name that one copy's except clauses do not catch."""

    def modules(self):
        modules = {"fetch": os.path.join(HERE, "fetch.py")}
        package = os.path.join(HERE, "garvik_meta")
        for name in sorted(os.listdir(package)):
            if name.endswith(".py"):
                module = "garvik_meta" if name == "__init__.py" else "garvik_meta." + name[:-3]
                modules[module] = os.path.join(package, name)
        return modules

    def test_the_import_graph_has_no_circle(self):
        modules = self.modules()
        edges = {name: sorted(local_imports(path, "garvik_meta") & set(modules) - {name})
                 for name, path in modules.items()}
        state = {}

        def visit(name, trail):
            if state.get(name) == "done":
                return
            self.assertNotEqual(state.get(name), "open", " -> ".join(trail + [name]))
            state[name] = "open"
            for target in edges[name]:
                visit(target, trail + [name])
            state[name] = "done"

        for name in modules:
            visit(name, [])
        self.assertFalse(any("fetch" in targets for targets in edges.values()), edges)

    def test_fetch_py_defines_no_class(self):
        with open(os.path.join(HERE, "fetch.py"), encoding="utf-8") as source:
            tree = ast.parse(source.read())
        self.assertEqual([node.name for node in ast.walk(tree) if isinstance(node, ast.ClassDef)], [])


if __name__ == "__main__":
    unittest.main()
