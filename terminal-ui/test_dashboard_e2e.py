"""The dashboard as a user meets it: `garvik tui` in a terminal of fixed size (a detached tmux session), driven by
keys and read off the screen, with the real garvik-tui, garvik-worker and controller service, the fake Street View
server and the fake proxy, all on loopback.

Needs a build: GARVIK_BUILD_DIR names it (ctest sets it); without it the module is skipped."""

import json
import os
import re
import queue
import shutil
import socket
import subprocess
import tempfile
import threading
import time
import unittest
import urllib.request

BUILD = os.environ.get("GARVIK_BUILD_DIR", "")
PROGRAMS = ("garvik", "garvik-tui", "garvik-worker", "fake-streetview", "fake-proxy", "service-runtime/server.js")
CODE = "E2E-PAIR-9"
PANOIDS = ("AbCdEfGhIjKlMn01", "AbCdEfGhIjKlMn02", "AbCdEfGhIjKlMn03")


def build_ready():
    return bool(BUILD) and all(os.path.exists(os.path.join(BUILD, p)) for p in PROGRAMS)


def read_line(process, pattern, limit=30.0):
    """Reads the program's standard output until a line matches; the match, or an assertion error."""
    deadline = time.monotonic() + limit
    seen = []
    while time.monotonic() < deadline:
        try:
            line = process.lines.get(timeout=max(0.01, deadline - time.monotonic()))
        except queue.Empty:
            break
        if line is None:
            break
        seen.append(line)
        found = re.search(pattern, line)
        if found:
            return found
    raise AssertionError("no line matching {!r} in {!r}".format(pattern, seen))


def pump_lines(process):
    """Hands the program's output lines to a queue, so waiting for one never blocks past its time limit."""
    process.lines = queue.Queue()

    def pump():
        for line in process.stdout:
            process.lines.put(line)
        process.lines.put(None)

    threading.Thread(target=pump, daemon=True).start()


def free_port():
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


class Terminal:
    """One `garvik tui` in a detached tmux session of a fixed size, on a tmux server of the test's own."""

    def __init__(self, socket_name, environment, width, height, folder):
        self.socket = socket_name
        self.folder = folder
        # The shell waits out a Ctrl-C meant for the dashboard, as an interactive shell does.
        command = "trap : INT; {} tui; echo EXIT=$?; stty -a; echo SETTINGS-END; sleep 120".format(
            os.path.join(BUILD, "garvik"))
        args = ["new-session", "-d", "-s", "ui", "-x", str(width), "-y", str(height)]
        for key, value in environment.items():
            args += ["-e", "{}={}".format(key, value)]
        self.tmux(*args, "sh -c '{}'".format(command))

    def tmux(self, *args):
        done = subprocess.run(["tmux", "-L", self.socket] + list(args), capture_output=True, timeout=10)
        if done.returncode != 0:
            raise AssertionError("tmux {} failed: {}".format(args, done.stderr.decode(errors="replace")))
        return done.stdout.decode("utf-8", "replace")

    def screen(self):
        return self.tmux("capture-pane", "-p", "-t", "ui")

    def keys(self, *keys):
        self.tmux("send-keys", "-t", "ui", *keys)

    def type(self, text):
        self.tmux("send-keys", "-t", "ui", "-l", text)

    def answer(self, text, clear=0):
        if clear:
            self.keys(*["BSpace"] * clear)
        if text:
            self.type(text)
        self.keys("Enter")

    def resize(self, width, height):
        self.tmux("resize-window", "-t", "ui", "-x", str(width), "-y", str(height))

    def wait(self, *texts, absent=(), limit=60.0):
        """The screen once it shows every text and none of `absent`."""
        deadline = time.monotonic() + limit
        shown = ""
        while time.monotonic() < deadline:
            shown = self.screen()
            if all(t in shown for t in texts) and not any(t in shown for t in absent):
                return shown
            time.sleep(0.1)
        raise AssertionError("screen never showed {} without {}:\n{}".format(texts, absent, shown))


@unittest.skipUnless(build_ready(), "needs GARVIK_BUILD_DIR with the programs and the controller service")
class DashboardEndToEnd(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.root = tempfile.mkdtemp(prefix="garvik-dashboard-e2e-")
        cls.processes = []
        streetview = cls.start([os.path.join(BUILD, "fake-streetview"), "--exit-after", "600"])
        cls.streetview_url = read_line(streetview, r"listening on (\S+)").group(1)
        cls.templates = {}
        for _ in range(2):
            name, value = read_line(streetview, r"^(GARVIK_\w+_URL_TEMPLATE)=(\S+)").groups()
            cls.templates[name] = value
        proxy = cls.start([os.path.join(BUILD, "fake-proxy"), "--exit-after", "600"])
        cls.proxy_port = int(read_line(proxy, r"listening on \S+:(\d+)").group(1))
        data = os.path.join(cls.root, "controller")
        controller = cls.start(["node", os.path.join(BUILD, "service-runtime", "server.js")], {
            "PORT": "0", "GARVIK_WORKER_PAIRING_CODE": CODE, "GARVIK_CONTROLLER_HOST": "127.0.0.1",
            "GARVIK_CONTROLLER_DB": os.path.join(data, "controller.sqlite3"),
            "GARVIK_AREA_JOB_STATE_FILE": os.path.join(data, "area", "queue.json"), "XDG_DATA_HOME": data})
        cls.controller_url = read_line(controller, r"listening on (http://\S+)").group(1).rstrip("/")
        cls.ids_file = os.path.join(cls.root, "ids.txt")
        with open(cls.ids_file, "w") as out:
            out.write("\n".join(PANOIDS) + "\n")
        cls.sockets = []

    @classmethod
    def start(cls, args, extra=None):
        environment = dict(os.environ, **(extra or {}))
        process = subprocess.Popen(args, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, stdin=subprocess.DEVNULL,
                                   env=environment, text=True)
        cls.processes.append(process)
        pump_lines(process)
        return process

    @classmethod
    def tearDownClass(cls):
        for name in cls.sockets:
            subprocess.run(["tmux", "-L", name, "kill-server"], capture_output=True, timeout=10)
        for process in cls.processes:
            process.terminate()
        for process in cls.processes:
            try:
                process.wait(10)
            except subprocess.TimeoutExpired:
                process.kill()
        shutil.rmtree(cls.root, ignore_errors=True)

    def open_terminal(self, width=100, height=32, locale_variables=None):
        """A fresh user (home, config, cache) and a dashboard for them; `locale_variables` replace the C.UTF-8
        locale."""
        folder = tempfile.mkdtemp(prefix="user-", dir=self.root)
        tag = "{}-{}".format(os.getpid(), os.path.basename(folder))
        outer, inner = "garvik-e2e-outer-" + tag, "garvik-e2e-inner-" + tag
        self.sockets.extend([outer, inner])
        self.folder = folder
        self.inner = inner
        environment = {
            "HOME": folder, "XDG_CONFIG_HOME": os.path.join(folder, "config"),
            "XDG_CACHE_HOME": os.path.join(folder, "cache"), "XDG_DATA_HOME": os.path.join(folder, "data"),
            "LANG": "C.UTF-8", "LC_ALL": "C.UTF-8", "GARVIK_TMUX_SOCKET": inner,
            "GARVIK_SERVICE_URL": self.controller_url,
            "GARVIK_CONNECTIVITY_CHECK_URL": self.streetview_url + "/generate_204",
        }
        environment.update(self.templates)
        environment.update(locale_variables or {})
        terminal = Terminal(outer, environment, width, height, folder)
        self.addCleanup(subprocess.run, ["tmux", "-L", inner, "kill-server"], capture_output=True, timeout=10)
        self.addCleanup(subprocess.run, ["tmux", "-L", outer, "kill-server"], capture_output=True, timeout=10)
        return terminal

    def config(self):
        with open(os.path.join(self.folder, "config", "garvik", "config.json"), encoding="utf-8") as handle:
            return json.load(handle)

    def new_download(self, terminal, port, output, workers, mode):
        """Key n and its prompts: the proxy port, the id file, `output`, the quick profile, the concurrency and the
        mode ("" keeps what a prompt proposes; the concurrency and the mode replace a one-character default)."""
        terminal.keys("n")
        terminal.wait("当前用户自己的 HTTP/mixed 代理端口")
        terminal.answer(port)
        terminal.wait("Pano ID 文件路径")
        terminal.answer(self.ids_file)
        terminal.wait("输出目录")
        terminal.answer(output)
        terminal.wait("Garvik · 选择下载配置")
        terminal.keys("1", "Enter")
        terminal.wait("本机并发数")
        terminal.answer(workers, clear=1 if workers else 0)
        terminal.wait("下载方式：本机直连[1] / 提交控制器[2]")
        terminal.answer(mode, clear=1 if mode else 0)

    def test_layouts_follow_the_terminal_size_and_q_leaves_with_status_0(self):
        terminal = self.open_terminal(71, 40)
        terminal.wait("终端至少需要 72x20；请放大窗口。")
        for (width, height), shown, hidden in [
            ((72, 20), ["下载进度", "N 新建下载"], ["本机与 Worker", "最近任务", "记忆的下载配置"]),
            ((72, 22), ["本机与 Worker", "Controller workers: online=0"], ["最近任务", "记忆的下载配置"]),
            ((72, 26), ["最近任务", "暂无任务记录。"], ["记忆的下载配置"]),
            ((72, 32), ["记忆的下载配置", "Profile:  balanced", "最近任务"], ["终端至少需要"]),
            ((100, 19), ["终端至少需要 72x20；请放大窗口。"], ["下载进度"]),
        ]:
            with self.subTest(size=(width, height)):
                terminal.resize(width, height)
                terminal.wait(*shown, absent=hidden)
        terminal.resize(100, 32)
        terminal.wait("controller=online")
        terminal.keys("q")
        terminal.wait("EXIT=0")

    def test_local_download_runs_to_completion_and_the_board_shows_it(self):
        terminal = self.open_terminal()
        terminal.wait("controller=online")
        output = os.path.join(self.folder, "images")
        self.new_download(terminal, str(self.proxy_port), output, workers="2", mode="")
        terminal.wait("本机直连下载已在 tmux 会话 garvik-download-")
        shown = terminal.wait("本机下载: exited", "已完成", limit=90)
        self.assertRegex(shown.split("最近任务")[1], r"download +已完成 +tui-\S+ +success=3 failed=0")
        images = [name for name in os.listdir(output) if name.endswith(".jpg")]
        self.assertEqual(len(images), len(PANOIDS), images)
        self.assertTrue(os.path.exists(os.path.join(output, "download_manifest.csv")))
        stored = self.config()
        self.assertEqual(stored["terminalUi"]["profile"], "quick")
        self.assertEqual(stored["terminalUi"]["outputDir"], output)
        self.assertEqual(len(stored["history"]), 1)
        terminal.keys("q")
        terminal.wait("EXIT=0")

    def test_worker_join_log_link_pairing_controller_job_and_stop(self):
        terminal = self.open_terminal()
        terminal.wait("controller=online", "S 启动Worker")

        # w: join the controller as a worker
        terminal.keys("w")
        terminal.wait("要加入的控制器 URL", self.controller_url)
        terminal.answer("")
        terminal.wait("当前用户自己的 HTTP/mixed 代理端口")
        terminal.answer(str(self.proxy_port))
        terminal.wait("Worker 并发数")
        terminal.answer("2", clear=1)
        terminal.wait("Worker 名称")
        terminal.answer("")
        terminal.wait("控制器配对码（输入内容会隐藏）")
        terminal.type(CODE)
        self.assertNotIn(CODE, terminal.wait("*" * len(CODE)))
        terminal.keys("Enter")
        terminal.wait("Worker 已在 tmux 会话 garvik-worker-", "S 停止Worker")
        terminal.wait("Controller workers: online=1")

        # l: the worker's log
        terminal.keys("l")
        terminal.wait("Garvik · Worker 日志", "connected with")
        terminal.keys("q")
        terminal.wait("下载进度")

        # c: the join link for LAN users
        terminal.keys("c")
        terminal.wait("局域网用户可访问的控制器 URL")
        terminal.answer("")
        shown = terminal.wait("Garvik · Worker 连接命令", "garvik://join?server=")
        self.assertIn("code=" + CODE, shown.replace("\n", ""))
        terminal.keys("Escape")
        terminal.wait("下载进度")

        # p: a wrong code is refused and the stored one stays
        terminal.keys("p")
        terminal.wait("新的控制器配对码（输入内容会隐藏）")
        terminal.answer("WRONG-CODE")
        terminal.wait("原配对码保持不变。")
        self.assertEqual(self.config()["pairingCode"], CODE)

        # n in controller mode: a distributed job that the worker completes
        output = os.path.join(self.folder, "distributed")
        self.new_download(terminal, "", output, workers="", mode="2")
        terminal.wait("由本服务器启动后台 Worker？[Y/n]")
        terminal.answer("n", clear=1)
        terminal.wait("Garvik · 消息", "未启动本机 Worker；任务将等待其他在线 Worker。", "created distributed job")
        terminal.keys("Enter")
        terminal.wait("总进度: 已完成 3 / 3 · 100.0%", "已完成", limit=120)
        images = [name for name in os.listdir(output) if name.endswith(".jpg")]
        self.assertEqual(len(images), len(PANOIDS), images)

        # s: stop the worker; the remembered worker can be resumed
        terminal.keys("s")
        terminal.wait("停止当前用户的后台 Worker？正在执行的任务会被中断并由控制器重新排队 [y/N]")
        terminal.answer("y")
        terminal.wait("当前用户的后台 Worker 已停止。", "S 续跑Worker")
        terminal.keys("q")
        terminal.wait("EXIT=0")

    def test_a_locale_this_machine_lacks_falls_back_and_the_dashboard_starts(self):
        missing = "xx_XX.UTF-8"  # installed nowhere, as a LANG brought along over ssh from another machine
        for variables in ({"LANG": missing, "LC_ALL": ""}, {"LANG": missing, "LC_ALL": missing}):
            with self.subTest(**variables):
                terminal = self.open_terminal(locale_variables=variables)
                shown = terminal.wait("controller=online", "下载进度", "N 新建下载")
                self.assertIn("本机未安装语言环境 {}，已改用 C.UTF-8".format(missing), shown)
                self.assertNotIn("Traceback", shown)
                terminal.keys("r")
                terminal.wait("已刷新。")
                terminal.keys("q")
                terminal.wait("EXIT=0")

    def test_ctrl_c_restores_the_terminal_and_garvik_reports_130(self):
        terminal = self.open_terminal()
        terminal.wait("controller=online")
        terminal.keys("C-c")
        # stty's lines may reach the screen one at a time: its settings are read once all of them are there.
        shown = terminal.wait("EXIT=1", "SETTINGS-END")
        self.assertIn("error: Garvik terminal UI exited with status 130", shown)
        settings = shown.split("EXIT=1")[1]
        self.assertRegex(settings, r"(^|\s)icanon\b")
        self.assertRegex(settings, r"(^|\s)echo\b")


if __name__ == "__main__":
    unittest.main()
