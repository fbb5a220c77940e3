"""config.json handling of the dashboard: defaults, normalisation, atomic saves, merging with what garvik-tui
wrote meanwhile, and the checks the prompts run on typed values."""

import glob
import json
import os
import stat
import subprocess
import unittest
from unittest import mock

import garvik_curses as gc
from dashboard_testing import IsolatedTest


class ConfigTest(IsolatedTest):
    def write_raw(self, text):
        os.makedirs(os.path.dirname(self.path), exist_ok=True)
        with open(self.path, "w", encoding="utf-8") as out:
            out.write(text)

    def write(self, value):
        self.write_raw(json.dumps(value, ensure_ascii=False))

    def on_disk(self):
        with open(self.path, encoding="utf-8") as handle:
            return json.load(handle)


class LoadTest(ConfigTest):
    def test_missing_file_gives_defaults_and_writes_nothing(self):
        os.environ["GARVIK_PUBLIC_SERVER_URL"] = "http://10.0.0.5:8787"
        config = gc.load_config()
        self.assertEqual(config["serverUrl"], "http://127.0.0.1:8787")
        self.assertEqual(config["pairingCode"], "")
        self.assertEqual(config["history"], [])
        self.assertEqual(config["terminalUi"], {
            "proxyPort": None,
            "panoidFile": "",
            "outputDir": "",
            "profile": "balanced",
            "workerCount": 8,
            "publicServerUrl": "http://10.0.0.5:8787",
            "workerName": "Garvik Worker tester",
            "workerSpec": "",
        })
        self.assertFalse(os.path.exists(os.path.dirname(self.path)))

    def test_service_url_variable_is_the_default_server(self):
        os.environ["GARVIK_SERVICE_URL"] = "http://controller.lan:9000"
        self.assertEqual(gc.load_config()["serverUrl"], "http://controller.lan:9000")

    def test_json_array_loads_as_defaults(self):
        self.write([1, 2, 3])
        config = gc.load_config()
        self.assertEqual(config["serverUrl"], "http://127.0.0.1:8787")
        self.assertEqual(config["terminalUi"]["profile"], "balanced")

    def test_invalid_json_names_the_file(self):
        self.write_raw('{"serverUrl": ')
        with self.assertRaises(RuntimeError) as caught:
            gc.load_config()
        text = str(caught.exception)
        prefix = "无法读取配置 {}: ".format(self.path)
        self.assertTrue(text.startswith(prefix), text)
        self.assertGreater(len(text), len(prefix))

    def test_file_without_final_newline_loads(self):
        self.write_raw('{"serverUrl":"http://ctl:1","history":[{"id":"a"}]}')
        config = gc.load_config()
        self.assertEqual(config["serverUrl"], "http://ctl:1")
        self.assertEqual(config["history"], [{"id": "a"}])

    def test_worker_count_is_normalised(self):
        cases = [("16", 16), (0, 1), (999, 128), (8.5, 8), (None, 8), ("１６", 16), (True, 8), ("-4", 1),
                 (" 12 ", 12), ("abc", 8), ("1_6", 8), (12, 12)]
        for value, expected in cases:
            with self.subTest(value=value):
                self.write({"terminalUi": {"workerCount": value}})
                self.assertEqual(gc.load_config()["terminalUi"]["workerCount"], expected)

    def test_unknown_profile_becomes_balanced(self):
        for value, expected in [("fast", "balanced"), ("", "balanced"), (None, "balanced"), ("quality", "quality"),
                                ("quick", "quick")]:
            with self.subTest(value=value):
                self.write({"terminalUi": {"profile": value}})
                self.assertEqual(gc.load_config()["terminalUi"]["profile"], expected)

    def test_present_values_are_kept(self):
        stored = {
            "serverUrl": "",
            "pairingCode": "KITE",
            "history": [{"id": "run-1", "state": "completed"}],
            "futureKey": {"nested": [1, 2]},
            "terminalUi": {"outputDir": "/data/out", "workerName": "", "proxyPort": 7890, "futureUiKey": True},
        }
        self.write(stored)
        config = gc.load_config()
        self.assertEqual(config["serverUrl"], "")
        self.assertEqual(config["pairingCode"], "KITE")
        self.assertEqual(config["history"], stored["history"])
        self.assertEqual(config["futureKey"], stored["futureKey"])
        terminal = config["terminalUi"]
        self.assertEqual((terminal["outputDir"], terminal["workerName"], terminal["proxyPort"],
                          terminal["futureUiKey"]), ("/data/out", "", 7890, True))
        self.assertEqual(terminal["profile"], "balanced")

    def test_terminal_section_that_is_not_an_object_is_replaced(self):
        self.write({"terminalUi": ["x"]})
        self.assertEqual(gc.load_config()["terminalUi"]["workerCount"], 8)


class PathTest(ConfigTest):
    def test_config_path_sources(self):
        cases = [
            ("  ~/x.json  ", None, os.path.join(self.home, "x.json")),
            ("", os.path.join(self.folder, "xdg"), os.path.join(self.folder, "xdg", "garvik", "config.json")),
            (None, None, os.path.join(self.home, ".config", "garvik", "config.json")),
        ]
        for override, xdg, expected in cases:
            with self.subTest(override=override, xdg=xdg):
                for name, value in (("GARVIK_CLI_CONFIG", override), ("XDG_CONFIG_HOME", xdg)):
                    if value is None:
                        os.environ.pop(name, None)
                    else:
                        os.environ[name] = value
                self.assertEqual(gc.config_path(), expected)

    def test_tilde_override_is_written_in_the_home_folder(self):
        os.environ["GARVIK_CLI_CONFIG"] = "  ~/x.json  "
        config = gc.load_config()
        config["pairingCode"] = "LAMP"
        gc.save_config(config)
        with open(os.path.join(self.home, "x.json"), encoding="utf-8") as handle:
            self.assertEqual(json.load(handle)["pairingCode"], "LAMP")
        self.assertEqual(gc.load_config()["pairingCode"], "LAMP")

    def test_expand_path(self):
        os.environ["GARVIK_DATA"] = os.path.join(self.folder, "data")
        cases = [
            ("  ~/a/../b  ", os.path.join(self.home, "b")),
            ("$GARVIK_DATA/ids.txt", os.path.join(self.folder, "data", "ids.txt")),
            ("relative/x", os.path.join(os.path.realpath(os.getcwd()), "relative", "x")),
        ]
        for text, expected in cases:
            with self.subTest(text=text):
                self.assertEqual(gc.expand_path(text), expected)


class SaveTest(ConfigTest):
    def test_saved_file_format(self):
        self.write_raw("{}\n")
        os.chmod(self.path, 0o644)
        config = gc.load_config()
        config["terminalUi"]["outputDir"] = "/data/北京"
        config["unknownTopKey"] = {"keep": [1, "二"]}
        gc.save_config(config)

        self.assertEqual(stat.S_IMODE(os.stat(self.path).st_mode), 0o600)
        with open(self.path, "rb") as handle:
            raw = handle.read().decode("utf-8")
        self.assertTrue(raw.endswith("}\n") and not raw.endswith("\n\n"))
        self.assertIn('\n  "serverUrl": ', raw)
        self.assertIn('\n    "outputDir": "/data/北京"', raw)
        self.assertNotIn("\\u", raw)
        self.assertEqual(json.loads(raw), config)
        self.assertEqual(glob.glob(os.path.join(os.path.dirname(self.path), ".config-*")), [])

    def test_save_removes_temporaries_of_killed_saves_only(self):
        # A dashboard killed mid-save leaves its temporary file, pairing code and all; a save of another dashboard
        # running now must not lose its file.
        self.write({"pairingCode": "OLD"})
        folder = os.path.dirname(self.path)
        gone = subprocess.Popen(["true"])
        gone.wait()
        killed = os.path.join(folder, ".config-{}-abc.tmp".format(gone.pid))
        old = os.path.join(folder, ".config-{}-old.tmp".format(os.getpid()))
        running = os.path.join(folder, ".config-{}-now.tmp".format(os.getpid()))
        foreign = os.path.join(folder, ".config-notes.tmp")
        for path in (killed, old, running, foreign):
            with open(path, "w") as out:
                out.write('{"pairingCode": "SECRET"}')
        os.utime(old, (0, 0))
        gc.save_config(gc.load_config())
        self.assertEqual(sorted(os.listdir(folder)),
                         sorted(["config.json", os.path.basename(running), ".config-notes.tmp"]))

    def test_failed_replace_keeps_the_old_file(self):
        self.write({"pairingCode": "OLD"})
        with open(self.path, "rb") as handle:
            before = handle.read()
        config = gc.load_config()
        config["pairingCode"] = "NEW"
        with mock.patch.object(gc.os, "replace", side_effect=OSError(28, "No space left on device")):
            with self.assertRaises(OSError):
                gc.save_config(config)
        with open(self.path, "rb") as handle:
            self.assertEqual(handle.read(), before)
        self.assertEqual(os.listdir(os.path.dirname(self.path)), ["config.json"])


class SavePreferencesTest(ConfigTest):
    def test_history_written_meanwhile_survives(self):
        self.write({"serverUrl": "http://ctl:8787", "pairingCode": "OLD", "history": [{"id": "run-1"}]})
        config = gc.load_config()
        # garvik-tui finishes a run while the dashboard holds its copy
        disk = self.on_disk()
        disk["history"].append({"id": "run-2", "state": "completed"})
        self.write(disk)

        config["terminalUi"]["outputDir"] = "/data/out"
        gc.save_preferences(config)

        saved = self.on_disk()
        self.assertEqual([entry["id"] for entry in saved["history"]], ["run-1", "run-2"])
        self.assertEqual(saved["terminalUi"]["outputDir"], "/data/out")
        self.assertEqual(saved["pairingCode"], "OLD")
        self.assertEqual(config, saved)

    def test_pairing_code_rules(self):
        cases = [("cleared", {"pairingCode": ""}, ""), ("absent", {}, "OLD"),
                 ("replaced", {"pairingCode": "NEW"}, "NEW")]
        for what, caller, expected in cases:
            with self.subTest(what):
                self.write({"pairingCode": "OLD"})
                gc.save_preferences(dict(caller))
                self.assertEqual(self.on_disk()["pairingCode"], expected)

    def test_terminal_keys_only_on_disk_stay(self):
        self.write({"terminalUi": {"futureKey": "x", "proxyPort": 1, "outputDir": "/kept"}})
        config = {"terminalUi": {"proxyPort": 7890}}
        gc.save_preferences(config)
        terminal = self.on_disk()["terminalUi"]
        self.assertEqual((terminal["futureKey"], terminal["proxyPort"], terminal["outputDir"]), ("x", 7890, "/kept"))
        self.assertEqual(config, self.on_disk())

    def test_server_url(self):
        cases = [("http://ctl:1", "", "http://ctl:1"), ("http://ctl:1", "http://new:2", "http://new:2"),
                 ("", "", "http://127.0.0.1:8787")]
        for stored, given, expected in cases:
            with self.subTest(stored=stored, given=given):
                self.write({"serverUrl": stored})
                gc.save_preferences({"serverUrl": given})
                self.assertEqual(self.on_disk()["serverUrl"], expected)


class SafeIntTest(ConfigTest):
    def test_values(self):
        cases = [("42", 42), (" +7 ", 7), ("-3", -3), ("１６", 16), ("٣", 3), (5, 5), (True, -1), (False, -1),
                 (None, -1), (4.0, -1), ("4.0", -1), ("1_000", -1), ("", -1), ("  ", -1), ("0x10", -1), ([], -1)]
        for value, expected in cases:
            with self.subTest(value=value):
                self.assertEqual(gc.safe_int(value, -1), expected)


class ValidatorTest(ConfigTest):
    def test_port_and_workers(self):
        port_error = "代理端口必须是 1-65535 的整数。"
        workers_error = "Worker 并发必须是 1-128 的整数。"
        cases = [
            (gc.validate_port, "1", None), (gc.validate_port, "65535", None), (gc.validate_port, " 7890 ", None),
            (gc.validate_port, "0", port_error), (gc.validate_port, "65536", port_error),
            (gc.validate_port, "78.9", port_error), (gc.validate_port, "", port_error),
            (gc.validate_port, "port", port_error),
            (gc.validate_workers, "1", None), (gc.validate_workers, "128", None),
            (gc.validate_workers, "0", workers_error), (gc.validate_workers, "129", workers_error),
            (gc.validate_workers, "-1", workers_error), (gc.validate_workers, "eight", workers_error),
        ]
        for check, value, expected in cases:
            with self.subTest(check=check.__name__, value=value):
                self.assertEqual(check(value), expected)

    def test_input_file(self):
        ids = os.path.join(self.home, "ids.txt")
        with open(ids, "w") as out:
            out.write("abc\n")
        self.assertIsNone(gc.validate_input_file("~/ids.txt"))
        self.assertEqual(gc.validate_input_file("  ~/missing.txt "),
                         "Pano ID 文件不存在：{}".format(os.path.join(self.home, "missing.txt")))
        self.assertEqual(gc.validate_input_file("~"), "Pano ID 文件不存在：{}".format(self.home))

    def test_output(self):
        for value in ("", "   "):
            with self.subTest(value=value):
                self.assertEqual(gc.validate_output(value), "输出目录不能为空。")
        self.assertIsNone(gc.validate_output("~/not-yet-created"))

    def test_profile_and_server(self):
        self.assertIsNone(gc.validate_profile("quick"))
        self.assertEqual(gc.validate_profile("fast"), "配置只能是 quick、balanced 或 quality。")
        self.assertIsNone(gc.validate_server("http://ctl:8787/"))
        self.assertEqual(gc.validate_server("ctl:8787"), "控制器地址必须以 http:// 或 https:// 开头")


if __name__ == "__main__":
    unittest.main()
