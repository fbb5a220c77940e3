"""Background sessions: local downloads and the worker run in tmux sessions of their own, on a private tmux socket
here, with fake garvik-tui and garvik-worker programs that record how they were started."""

import glob
import json
import os
import secrets
import shlex
import signal
import subprocess
import time
import unittest

import garvik_curses as gc
from dashboard_testing import TMUX, IsolatedTest

FIELD = "\x1f"


def wait_until(condition, limit=10.0, what="condition"):
    """Polls `condition` until it gives a true value, for at most `limit` seconds."""
    deadline = time.monotonic() + limit
    while True:
        value = condition()
        if value:
            return value
        if time.monotonic() > deadline:
            raise AssertionError("gave up waiting for " + what)
        time.sleep(0.05)


class SessionTest(IsolatedTest):
    """A fresh temporary HOME, XDG folders and config.json, a private tmux server (killed afterwards) and a
    folder for fake programs that GARVIK_BIN_DIR points at."""

    def setUp(self):
        super().setUp()
        self.bin = os.path.join(self.folder, "bin")
        self.records = os.path.join(self.folder, "records")
        for folder in (self.bin, self.records):
            os.makedirs(folder)
        os.environ["GARVIK_BIN_DIR"] = self.bin

    def tmux(self, *args):
        done = subprocess.run([TMUX, "-L", self.socket] + list(args), stdout=subprocess.PIPE,
                              stderr=subprocess.PIPE, timeout=10)
        return done.returncode, done.stdout.decode("utf-8", "replace")

    def fake(self, name, then="exec sleep 30"):
        """A fake program that records its arguments, the pairing code and config.json it was given, and its pid,
        then does `then`."""
        record = os.path.join(self.records, name)
        script = "\n".join([
            "#!/bin/sh",
            "printf '%s\\037' \"$@\" >> {}".format(shlex.quote(record + ".argv")),
            "printf '\\n' >> {}".format(shlex.quote(record + ".argv")),
            "printf '%s\\037%s\\n' \"${{GARVIK_WORKER_PAIRING_CODE-<unset>}}\" \"${{GARVIK_CLI_CONFIG-<unset>}}\""
            " >> {}".format(shlex.quote(record + ".env")),
            "echo $$ > {}".format(shlex.quote(record + ".pid")),
            then,
            "",
        ])
        path = os.path.join(self.bin, name)
        with open(path, "w") as out:
            out.write(script)
        os.chmod(path, 0o755)
        return path

    def _lines(self, name, kind):
        try:
            with open(os.path.join(self.records, name + kind)) as handle:
                return [line.rstrip("\n").split(FIELD) for line in handle if line.strip("\n")]
        except FileNotFoundError:
            return []

    def calls(self, name, count=1):
        """The argument lists of the first `count` runs of fake `name`, once they have been recorded."""
        wait_until(lambda: len(self._lines(name, ".env")) >= count, what=name + " to start")
        return [fields[:-1] for fields in self._lines(name, ".argv")]

    def environments(self, name):
        return self._lines(name, ".env")

    def pid(self, name):
        path = os.path.join(self.records, name + ".pid")

        def recorded():
            try:
                with open(path) as handle:
                    return handle.read().strip()
            except FileNotFoundError:
                return ""

        return int(wait_until(recorded, what=name + " pid"))

    def config(self, **terminal):
        config = gc.load_config()
        config["terminalUi"].update(terminal)
        gc.save_config(config)
        return config


class SessionNameTest(SessionTest):
    def test_names_from_logins_and_settings(self):
        cases = [
            ({"LOGNAME": "a.b c", "USER": "a.b c"}, "garvik-worker-a-b-c", "garvik-download-a-b-c"),
            ({"LOGNAME": ";rm -rf /"}, "garvik-worker-rm--rf", "garvik-download-rm--rf"),
            ({"LOGNAME": "--"}, "garvik-worker-user", "garvik-download-user"),
            ({"LOGNAME": "u" * 200}, ("garvik-worker-" + "u" * 200)[:80], ("garvik-download-" + "u" * 200)[:80]),
            ({"GARVIK_WORKER_SESSION": "--", "GARVIK_DOWNLOAD_SESSION": " .:. "}, "garvik-worker",
             "garvik-download"),
            ({"GARVIK_WORKER_SESSION": ";rm -rf /", "GARVIK_DOWNLOAD_SESSION": "$(reboot)"}, "rm--rf", "reboot"),
            ({"GARVIK_WORKER_SESSION": "w" * 200, "GARVIK_DOWNLOAD_SESSION": " my.download "}, "w" * 80,
             "my-download"),
        ]
        for variables, worker, download in cases:
            with self.subTest(variables=variables):
                for name in ("GARVIK_WORKER_SESSION", "GARVIK_DOWNLOAD_SESSION"):
                    os.environ.pop(name, None)
                os.environ.update(variables)
                self.assertEqual(gc.worker_session_name(), worker)
                self.assertEqual(gc.download_session_name(), download)


class BinaryLookupTest(SessionTest):
    def test_bin_dir_first_then_path(self):
        on_path = os.path.join(self.folder, "path")
        os.makedirs(on_path)
        os.environ["PATH"] = on_path
        fallback = os.path.join(on_path, "garvik-worker")
        with open(fallback, "w") as out:
            out.write("#!/bin/sh\n")
        self.assertEqual(gc.find_binary("garvik-worker"), fallback)
        beside = self.fake("garvik-worker")
        self.assertEqual(gc.find_binary("garvik-worker"), beside)

    def test_missing_everywhere(self):
        os.environ["PATH"] = self.records
        with self.assertRaises(RuntimeError) as caught:
            gc.find_binary("garvik-worker")
        self.assertEqual(str(caught.exception),
                         "找不到 garvik-worker；请确认 garvik、garvik-tui、garvik-worker 安装在同一目录")


class LocalDownloadTest(SessionTest):
    def setUp(self):
        super().setUp()
        self.input = os.path.join(self.folder, "pano ids.txt")
        self.output = os.path.join(self.folder, "out dir")
        self.session = "garvik-download-tester"

    def test_start_refuse_and_stop(self):
        program = self.fake("garvik-tui")
        config = self.config(panoidFile=self.input, outputDir=self.output)

        self.assertEqual(gc.start_local_download(config, 7890, 6, "balanced"),
                         (True, "本机直连下载已在 tmux 会话 {} 中启动。".format(self.session)))
        self.assertEqual(self.calls("garvik-tui"), [[
            "download", "--input", self.input, "--output", self.output, "--proxy-port", "7890", "--resize",
            "2048x1024", "--zoom", "3", "--workers", "6", "--jpeg-quality", "95"]])
        self.assertEqual(self.environments("garvik-tui")[0][1], gc.config_path())
        self.assertEqual(gc.find_binary("garvik-tui"), program)
        self.assertEqual(gc.download_session_state(), "running")

        self.assertEqual(gc.start_local_download(config, 7890, 6, "quick"),
                         (False, "已有本机下载在运行；请先按 S 停止（会话 {}）。".format(self.session)))
        self.assertEqual(len(self.calls("garvik-tui")), 1)

        self.assertEqual(gc.stop_local_download(), (True, "本机下载已停止。"))
        self.assertEqual(gc.download_session_state(), "stopped")
        self.assertEqual(gc.stop_local_download(), (True, "当前用户没有正在运行的本机下载。"))

    def test_new_start_after_the_program_finished(self):
        self.fake("garvik-tui")
        config = self.config(panoidFile=self.input, outputDir=self.output)
        self.assertTrue(gc.start_local_download(config, 7890, 2, "quality")[0])
        os.kill(self.pid("garvik-tui"), signal.SIGTERM)
        wait_until(lambda: gc.download_session_state() == "exited", what="the finished session")

        os.unlink(os.path.join(self.records, "garvik-tui.pid"))
        self.assertEqual(gc.start_local_download(config, 7891, 2, "quality"),
                         (True, "本机直连下载已在 tmux 会话 {} 中启动。".format(self.session)))
        second = self.calls("garvik-tui", 2)[1]
        self.assertEqual(second[second.index("--proxy-port") + 1], "7891")
        self.assertEqual(second[second.index("--resize") + 1:second.index("--resize") + 4],
                         ["4096x2048", "--zoom", "4"])

    def test_program_that_exits_at_once_is_a_failure(self):
        self.fake("garvik-tui", "echo 'fake download: proxy refused' >&2; exit 3")
        config = self.config(panoidFile=self.input, outputDir=self.output)
        started, text = gc.start_local_download(config, 7890, 6, "balanced")
        self.assertFalse(started)
        self.assertTrue(text.startswith("本机下载启动失败：\n"), text)
        self.assertIn("fake download: proxy refused", text)

    def test_download_done_within_the_start_check_counts_as_started(self):
        # Each start here also starts a tmux server (the finished session is the last one, and goes), the case in
        # which tmux 3.3 may never learn the exit status on its own.
        self.fake("garvik-tui", "echo 'downloaded 3 of 3'; exit 0")
        config = self.config(panoidFile=self.input, outputDir=self.output)
        started = (True, "本机直连下载已在 tmux 会话 {} 中启动。".format(self.session))
        for run in range(1, 4):
            with self.subTest(run=run):
                self.assertEqual(gc.start_local_download(config, 7890, 6, "balanced"), started)
                wait_until(lambda: gc.download_session_state() == "exited", what="the finished download")
        self.assertEqual(gc.capture_download_log(), "\n".join(["downloaded 3 of 3"] * 3))
        self.assertEqual(len(self.calls("garvik-tui", 3)), 3)

    def test_missing_paths(self):
        self.fake("garvik-tui")
        for terminal in ({"panoidFile": "", "outputDir": self.output}, {"panoidFile": self.input, "outputDir": ""}):
            with self.subTest(terminal=terminal):
                config = self.config(**terminal)
                self.assertEqual(gc.start_local_download(config, 7890, 6, "balanced"),
                                 (False, "请先填写 Pano ID 文件与输出目录。"))
        self.assertEqual(self.calls("garvik-tui", 0), [])


class WorkerTest(SessionTest):
    def setUp(self):
        super().setUp()
        self.session = "garvik-worker-tester"

    def start(self, code, server=None, port=7890, workers=4, name="Garvik Worker tester"):
        config = gc.load_config()
        config["pairingCode"] = code
        gc.save_config(config)
        with gc.StubController(code) as controller:
            return config, controller.url, gc.start_worker(config, server or controller.url, port, workers, name)

    def test_start_reuse_refuse_and_stop(self):
        self.fake("garvik-worker")
        config, url, result = self.start("KITE LAMP")
        self.assertEqual(result, (True, "Worker 已在 tmux 会话 {} 中后台运行。".format(self.session)))
        self.assertEqual(self.calls("garvik-worker"), [[
            "run", "--server", url, "--name", "Garvik Worker tester", "--workers", "4", "--real", "--proxy-port",
            "7890", "--temp-dir", gc.worker_work_folder()]])
        described = gc.worker_spec(url, 7890, 4, "Garvik Worker tester")
        self.assertEqual(gc.load_config()["terminalUi"]["workerSpec"], described)

        for server in (url, url + "/"):
            with self.subTest(server=server):
                self.assertEqual(gc.start_worker(config, server, 7890, 4, "Garvik Worker tester"),
                                 (True, "已复用当前用户正在后台运行的 Worker。"))
        for port, workers, name in ((7891, 4, "Garvik Worker tester"), (7890, 5, "Garvik Worker tester"),
                                    (7890, 4, "other")):
            with self.subTest(port=port, workers=workers, name=name):
                self.assertEqual(gc.start_worker(config, url, port, workers, name),
                                 (False, "已有 Worker 使用不同配置运行；请先按 S 停止，再重新启动。"))
        self.assertEqual(len(self.calls("garvik-worker")), 1)

        self.assertEqual(gc.stop_worker(config), (True, "当前用户的后台 Worker 已停止。"))
        self.assertEqual(gc.worker_session_state(), "stopped")
        self.assertEqual(gc.load_config()["terminalUi"]["workerSpec"], described)
        self.assertEqual(config["terminalUi"]["workerSpec"], described)
        self.assertEqual(gc.stop_worker(config), (True, "当前用户没有后台 Worker。"))

    def test_pairing_code_never_on_a_command_line(self):
        self.fake("garvik-worker")
        code = "pairing-" + secrets.token_hex(8)
        planted = os.path.join(self.folder, "planted")
        name = "it's $(touch {0}) `touch {0}`".format(planted)
        config, url, result = self.start(code, name=name)
        self.assertTrue(result[0], result)
        argv = self.calls("garvik-worker")[0]
        self.assertEqual(argv[argv.index("--name") + 1], name)
        self.assertNotIn("--pairing-code", argv)
        self.assertEqual(self.environments("garvik-worker")[0][0], code)
        self.assertFalse(os.path.exists(planted))

        needle = code.encode()
        for entry in glob.glob("/proc/[0-9]*/cmdline"):
            try:
                with open(entry, "rb") as handle:
                    line = handle.read()
            except OSError:
                continue  # a process that ended meanwhile
            self.assertNotIn(needle, line, entry)
        status, commands = self.tmux("list-panes", "-a", "-F", "#{pane_start_command}")
        self.assertEqual(status, 0)
        self.assertIn("garvik-worker", commands)
        self.assertNotIn(code, commands)
        status, environment = self.tmux("show-environment", "-t", "=" + self.session)
        self.assertEqual(status, 0)
        self.assertNotIn(code, environment)
        self.assertEqual(glob.glob(os.path.join(gc.log_folder(), ".worker-pairing-*")), [])

    def test_program_that_exits_at_once_is_a_failure(self):
        self.fake("garvik-worker", "echo 'fake worker: controller unreachable' >&2; exit 1")
        _, _, (started, text) = self.start("KITE")
        self.assertFalse(started)
        self.assertTrue(text.startswith("Worker 启动失败：\n"), text)
        self.assertIn("fake worker: controller unreachable", text)
        self.assertEqual(glob.glob(os.path.join(gc.log_folder(), ".worker-pairing-*")), [])

    def test_refused_pairing_code_starts_nothing(self):
        self.fake("garvik-worker")
        config = gc.load_config()
        config["pairingCode"] = "WRONG"
        with gc.StubController("RIGHT") as controller:
            result = gc.start_worker(config, controller.url, 7890, 4, "w")
        self.assertEqual(result, (False, "控制器拒绝了当前保存的配对码；请重新输入控制器提供的配对码。"))
        self.assertEqual(gc.worker_session_state(), "stopped")
        self.assertEqual(self.calls("garvik-worker", 0), [])


class ExactTargetTest(SessionTest):
    def test_sessions_with_longer_names_are_not_targets(self):
        os.environ.update({"GARVIK_WORKER_SESSION": "garvik-worker", "GARVIK_DOWNLOAD_SESSION": "garvik-download"})
        for other in ("garvik-worker-x", "garvik-download-x"):
            command = "echo output of {}; exec sleep 30".format(other)
            self.assertEqual(self.tmux("new-session", "-d", "-s", other, command)[0], 0)
        wait_until(lambda: "output of garvik-worker-x" in self.tmux("capture-pane", "-p", "-t", "=garvik-worker-x:")[1],
                   what="the other session's output")

        self.assertEqual(gc.worker_session_state(), "stopped")
        self.assertEqual(gc.capture_worker_log(), "暂无 Worker 日志。")
        self.assertEqual(gc.download_session_state(), "stopped")
        self.assertEqual(gc.stop_worker(gc.load_config()), (True, "当前用户没有后台 Worker。"))
        self.assertEqual(gc.stop_local_download(), (True, "当前用户没有正在运行的本机下载。"))
        for other in ("garvik-worker-x", "garvik-download-x"):
            self.assertEqual(self.tmux("has-session", "-t", "=" + other)[0], 0, other)

        self.fake("garvik-tui")
        config = self.config(panoidFile=os.path.join(self.folder, "ids"), outputDir=os.path.join(self.folder, "o"))
        self.assertEqual(gc.start_local_download(config, 7890, 1, "quick"),
                         (True, "本机直连下载已在 tmux 会话 garvik-download 中启动。"))
        self.assertEqual(self.tmux("has-session", "-t", "=garvik-download-x")[0], 0)


class RememberedWorkerTest(SessionTest):
    def test_port_without_spec(self):
        for stored, expected in [(True, None), (0, None), (70000, None), ("7890", None), (None, None), (7890, 7890)]:
            with self.subTest(stored=stored):
                config = {"serverUrl": "http://ctl:8787/", "terminalUi": {"proxyPort": stored}}
                self.assertEqual(gc.remembered_worker_settings(config),
                                 ("http://ctl:8787", expected, 8, "Garvik Worker tester"))

    def test_spec_wins_over_the_separate_settings(self):
        terminal = {"workerSpec": gc.worker_spec("http://lan:9000/", 7717, 6, "described worker"), "proxyPort": 1,
                    "workerCount": 2, "workerName": "other", "publicServerUrl": "http://public:1"}
        self.assertEqual(gc.remembered_worker_settings({"terminalUi": terminal}),
                         ("http://lan:9000", 7717, 6, "described worker"))
        for described in ("not json", "[1]", json.dumps({"workers": 500})):
            with self.subTest(described=described):
                terminal = {"workerSpec": described, "publicServerUrl": "http://public:1", "proxyPort": 7890,
                            "workerCount": 3, "workerName": "n"}
                expected_workers = 128 if described.startswith("{") else 3
                self.assertEqual(gc.remembered_worker_settings({"terminalUi": terminal}),
                                 ("http://public:1", 7890, expected_workers, "n"))


class DistributedJobTest(SessionTest):
    def test_outcomes(self):
        printed = "created distributed job dist_x_1 with 3 panoids"
        cases = [
            ("echo '{}'".format(printed), (True, printed)),
            ("echo 'job queued'", (False, "控制器已响应，但无法从输出中识别 JOB_ID：\njob queued")),
            ("exit 1", (False, "创建分布式下载任务失败。")),
            ("echo 'error: controller said 403' >&2; exit 2", (False, "error: controller said 403")),
        ]
        config = {"serverUrl": "http://127.0.0.1:8787/"}
        for tail, expected in cases:
            with self.subTest(tail=tail):
                self.fake("garvik-tui", tail)
                self.assertEqual(gc.create_distributed_job(config, "/data/ids.txt", "/data/out", "balanced"),
                                 expected)
        self.assertEqual(self.calls("garvik-tui")[0], [
            "--server", "http://127.0.0.1:8787", "workers", "job", "create", "--input", "/data/ids.txt", "--output",
            "/data/out", "--zoom", "3", "--resize", "2048x1024", "--jpeg-quality", "95"])


class LogTest(SessionTest):
    def write_log(self, path, lines):
        with open(path, "w") as out:
            out.write("\n".join(lines) + "\n")

    def test_missing_logs(self):
        self.assertEqual(gc.capture_download_log(), "暂无下载日志。")
        self.assertEqual(gc.capture_worker_log(), "暂无 Worker 日志。")
        self.write_log(gc.download_log_path(), ["", "  "])
        self.assertEqual(gc.capture_download_log(), "暂无下载日志。")

    def test_last_lines_of_long_logs(self):
        lines = ["line {}".format(i) for i in range(1, 501)]
        self.write_log(gc.download_log_path(), lines)
        self.write_log(gc.worker_log_path(), lines)
        self.assertEqual(gc.capture_download_log(), "\n".join(lines[-80:]))
        self.assertEqual(gc.capture_worker_log(30), "\n".join(lines[-30:]))

    def test_log_larger_than_the_tail_read(self):
        # ~600 KiB of 100-byte lines: only whole lines come back, never the cut first one of the tail read
        lines = ["{:06d} ".format(i) + "x" * 92 for i in range(6200)]
        self.write_log(gc.download_log_path(), lines)
        captured = gc.tail_lines(gc.download_log_path(), 100000)
        self.assertTrue(all(len(line) == 99 for line in captured))
        self.assertEqual(captured[-1], lines[-1])
        self.assertEqual(captured, lines[-len(captured):])


if __name__ == "__main__":
    unittest.main()
