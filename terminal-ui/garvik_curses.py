#!/usr/bin/env python3
"""Garvik terminal dashboard.

A full-screen curses board for the controller service: overall progress of its distributed jobs, the workers,
recent runs (the controller's jobs and the local history in config.json), and single-key actions that start
`garvik-tui download` and `garvik-worker run` in tmux sessions of their own, so they outlive the dashboard.

It keeps no state of its own: everything it remembers lives in the shared config.json, which garvik-tui writes
too. Standard library only; `garvik tui` writes this file beside config.json and runs it with `python3 -S`.
Every function below the entry works without a terminal, so the self-test and the unit tests can import it.
"""

import base64
import getpass
import http.server
import json
import locale
import math
import os
import re
import shlex
import shutil
import socket
import subprocess
import sys
import tempfile
import textwrap
import threading
import time
import unicodedata
import urllib.error
import urllib.parse
import urllib.request

try:
    import curses
except Exception as _curses_error:  # reported by the entry, which needs curses only for the board
    curses = None
    CURSES_IMPORT_ERROR = _curses_error
else:
    CURSES_IMPORT_ERROR = None


# ---------------------------------------------------------------------------------------------------------------
# Settings and config.json
# ---------------------------------------------------------------------------------------------------------------

DEFAULT_SERVER = "http://127.0.0.1:8787"

# (name, label, zoom, resize, JPEG quality), in the order the chooser shows them.
PROFILES = [
    ("quick", "快速 1024x512 / zoom 2 / JPEG 90", 2, "1024x512", 90),
    ("balanced", "均衡 2048x1024 / zoom 3 / JPEG 95", 3, "2048x1024", 95),
    ("quality", "高质量 4096x2048 / zoom 4 / JPEG 95", 4, "4096x2048", 95),
]
PROFILE_NAMES = [p[0] for p in PROFILES]


def profile_by_name(name):
    """The profile tuple of `name`, or the balanced one for an unknown name."""
    for profile in PROFILES:
        if profile[0] == name:
            return profile
    return PROFILES[1]


def login_name():
    try:
        return getpass.getuser()
    except Exception:
        return ""


def default_worker_name():
    return "Garvik Worker " + login_name()


def home_dir():
    return os.path.expanduser("~")


def config_path():
    override = os.environ.get("GARVIK_CLI_CONFIG", "").strip()
    if override:
        return os.path.expanduser(override)
    base = os.environ.get("XDG_CONFIG_HOME")
    if base is None:
        base = os.path.join(home_dir(), ".config")
    return os.path.join(base, "garvik", "config.json")


def default_terminal_config():
    return {
        "proxyPort": None,
        "panoidFile": "",
        "outputDir": "",
        "profile": "balanced",
        "workerCount": 8,
        "publicServerUrl": os.environ.get("GARVIK_PUBLIC_SERVER_URL", ""),
        "workerName": default_worker_name(),
        "workerSpec": "",
    }


def safe_int(value, default=0):
    """The integer the value's text denotes in decimal (blanks and a sign allowed, digits of any script), else
    `default`. Booleans and numbers with a fractional part give the default."""
    if isinstance(value, bool) or value is None:
        return default
    if isinstance(value, int):
        return value
    if isinstance(value, float):
        return default
    text = str(value).strip()
    if not text or "_" in text:
        return default
    try:
        return int(text, 10)
    except (TypeError, ValueError):
        return default


def clamp(value, low, high):
    return max(low, min(high, value))


def complete_config(config):
    """Adds the missing defaults and normalises the profile and the worker count, in place."""
    config.setdefault("serverUrl", os.environ.get("GARVIK_SERVICE_URL") or DEFAULT_SERVER)
    config.setdefault("pairingCode", "")
    config.setdefault("history", [])
    if not isinstance(config.get("terminalUi"), dict):
        config["terminalUi"] = {}
    terminal = config["terminalUi"]
    for key, value in default_terminal_config().items():
        terminal.setdefault(key, value)
    if terminal.get("profile") not in PROFILE_NAMES:
        terminal["profile"] = "balanced"
    terminal["workerCount"] = clamp(safe_int(terminal.get("workerCount"), 8), 1, 128)
    return config


def load_config():
    path = config_path()
    try:
        with open(path, "rb") as handle:
            raw = handle.read()
    except FileNotFoundError:
        raw = None
    except OSError as error:
        raise RuntimeError("无法读取配置 {}: {}".format(path, error)) from error
    config = {}
    if raw is not None:
        text = raw.decode("utf-8")  # a decoding error is reported as it is
        try:
            parsed = json.loads(text)
        except ValueError as error:
            raise RuntimeError("无法读取配置 {}: {}".format(path, error)) from error
        if isinstance(parsed, dict):
            config = parsed
    return complete_config(config)


STALE_TEMPORARY_SECONDS = 3600
_TEMPORARY_NAME = re.compile(r"^\.config-(\d+)-[^/]*\.tmp$")


def _writer_gone(pid):
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return True
    except OSError:
        return False
    return False


def remove_stale_temporaries(folder):
    """Removes the temporary files of saves that never finished (a dashboard killed mid-save): they may hold the
    pairing code. A file is stale once the process that wrote it is gone, or after an hour."""
    try:
        names = os.listdir(folder)
    except OSError:
        return
    now = time.time()
    for name in names:
        match = _TEMPORARY_NAME.match(name)
        if not match:
            continue
        path = os.path.join(folder, name)
        try:
            old = now - os.lstat(path).st_mtime > STALE_TEMPORARY_SECONDS
            if old or _writer_gone(int(match.group(1))):
                os.unlink(path)
        except OSError:
            pass


def save_config(config):
    path = config_path()
    folder = os.path.dirname(os.path.abspath(path))
    os.makedirs(folder, exist_ok=True)
    remove_stale_temporaries(folder)
    handle, temporary = tempfile.mkstemp(prefix=".config-{}-".format(os.getpid()), suffix=".tmp", dir=folder)
    try:
        with os.fdopen(handle, "w", encoding="utf-8", newline="\n") as out:
            out.write(json.dumps(config, ensure_ascii=False, indent=2))
            out.write("\n")
            out.flush()
            try:
                os.fchmod(out.fileno(), 0o600)
            except OSError:
                pass
            os.fsync(out.fileno())
        os.replace(temporary, path)
    finally:
        try:
            os.unlink(temporary)
        except FileNotFoundError:
            pass


def save_preferences(config):
    """Merges the dashboard's settings into config.json as it is on disk now (history written by garvik-tui
    meanwhile survives), saves, and leaves `config` holding exactly what was saved."""
    latest = load_config()
    if config.get("serverUrl"):
        latest["serverUrl"] = config["serverUrl"]
    elif not latest.get("serverUrl"):
        latest["serverUrl"] = DEFAULT_SERVER
    if "pairingCode" in config:
        latest["pairingCode"] = config["pairingCode"]
    for key, value in (config.get("terminalUi") or {}).items():
        latest["terminalUi"][key] = value
    save_config(latest)
    config.clear()
    config.update(latest)


def expand_path(text):
    expanded = os.path.expandvars(os.path.expanduser(str(text).strip()))
    return os.path.realpath(os.path.abspath(expanded))


def validate_port(value):
    port = safe_int(value, 0)
    return None if 1 <= port <= 65535 else "代理端口必须是 1-65535 的整数。"


def validate_workers(value):
    count = safe_int(value, 0)
    return None if 1 <= count <= 128 else "Worker 并发必须是 1-128 的整数。"


def validate_profile(value):
    return None if value in PROFILE_NAMES else "配置只能是 quick、balanced 或 quality。"


def validate_input_file(value):
    try:
        path = expand_path(value)
    except Exception as error:
        return "输入路径无效：{}".format(error)
    return None if os.path.isfile(path) else "Pano ID 文件不存在：{}".format(path)


def validate_output(value):
    if not str(value).strip():
        return "输出目录不能为空。"
    try:
        expand_path(value)
    except Exception as error:
        return "输出路径无效：{}".format(error)
    return None


def validate_server(value):
    try:
        normalized_server(value)
    except ValueError as error:
        return str(error)
    return None


def stored_server(config):
    return config.get("serverUrl") or DEFAULT_SERVER


# ---------------------------------------------------------------------------------------------------------------
# Controller access, pairing code and proxy check
# ---------------------------------------------------------------------------------------------------------------

SERVER_PATTERN = re.compile(r"^https?://[^/\s]+(?:/.*)?$", re.DOTALL)
PROXY_PROBE_PANOID = "XoqMpBltkgKHqLEhej0Rsg"
PROXY_PROBE_USER_AGENT = "Mozilla/5.0 (X11; Linux x86_64) Firefox/131.0"
PAIRING_ERROR = "invalid_pairing_code"


def _setting_url(variable, default):
    value = os.environ.get(variable, "").strip()
    return value or default


def connectivity_check_url():
    """Google's connectivity check; GARVIK_CONNECTIVITY_CHECK_URL points it at a stand-in, as for the console."""
    return _setting_url("GARVIK_CONNECTIVITY_CHECK_URL", "https://www.google.com/generate_204")


def _probe_tile_url():
    """The Street View tile endpoint; with GARVIK_TILE_URL_TEMPLATE set (the setting that points the downloads at
    another tile server), the probe asks that server."""
    template = os.environ.get("GARVIK_TILE_URL_TEMPLATE", "").strip()
    if template:
        return template.split("?", 1)[0]
    return "https://streetviewpixels-pa.googleapis.com/v1/tile"


PROXY_PROBE_TILE_URL = _probe_tile_url()


class ControllerHttpError(Exception):
    """A final HTTP status outside 200-299 from the controller, with the reply body."""

    def __init__(self, status, body):
        self.status = status
        self.body = body
        super().__init__("HTTP {}: {}".format(status, body.strip()) if body.strip() else "HTTP {}".format(status))


def error_text(error):
    """A short text for a failed request: the reason of a URL error, not its wrapper's repr."""
    if isinstance(error, urllib.error.HTTPError):
        return "HTTP {} {}".format(error.code, error.reason)
    if isinstance(error, urllib.error.URLError):
        reason = error.reason
        if isinstance(reason, BaseException):
            return error_text(reason)
        return str(reason)
    if isinstance(error, (socket.timeout, TimeoutError)):
        return "timed out"
    if isinstance(error, OSError) and error.strerror:
        return error.strerror
    return str(error) or type(error).__name__


def normalized_server(text):
    server = str(text if text is not None else "").strip().rstrip("/")
    if not SERVER_PATTERN.match(server):
        raise ValueError("控制器地址必须以 http:// 或 https:// 开头")
    return server


def endpoint(server, path):
    return normalized_server(server) + "/" + path.lstrip("/")


# Controller calls never go through a proxy, whatever the environment says.
_DIRECT = urllib.request.build_opener(urllib.request.ProxyHandler({}))


def api_json(server, path, method="GET", payload=None, timeout=2.0):
    body = None
    headers = {}
    if payload is not None:
        body = json.dumps(payload).encode("utf-8")
        headers["content-type"] = "application/json"
    request = urllib.request.Request(endpoint(server, path), data=body, headers=headers, method=method)
    try:
        with _DIRECT.open(request, timeout=timeout) as reply:
            text = reply.read().decode("utf-8")
    except urllib.error.HTTPError as error:
        try:
            detail = error.read().decode("utf-8", "replace")
        except Exception:
            detail = ""
        raise ControllerHttpError(error.code, detail) from None
    value = json.loads(text)
    if not isinstance(value, dict):
        raise ValueError("控制器返回了非对象 JSON")
    return value


def test_pairing_code(server, code):
    try:
        reply = api_json(server, "/v1/distributed/connect", "POST", {"pairingCode": code}, timeout=5.0)
    except ControllerHttpError as error:
        if error.status == 403:
            try:
                body = json.loads(error.body)
            except ValueError:
                body = None
            if isinstance(body, dict) and body.get("error") == PAIRING_ERROR:
                return ("invalid", "控制器拒绝了当前保存的配对码；请重新输入控制器提供的配对码。")
        return ("error", "无法校验控制器配对码：HTTP {}".format(error.status))
    except Exception as error:
        return ("error", "无法校验控制器配对码：{}".format(error_text(error)))
    if reply.get("ok") is not True:
        return ("error", "控制器未确认配对码有效，未启动 Worker。")
    return ("valid", "控制器配对码校验通过。")


def _check_code(value):
    return None if value.strip() else "配对码不能为空。"


def ensure_pairing_code(screen, config):
    if str(config.get("pairingCode") or "").strip():
        return True
    code = prompt_checked(screen, "控制器配对码（输入内容会隐藏）", "", _check_code, secret=True)
    if code is None:
        return False
    config["pairingCode"] = code
    save_preferences(config)
    return True


def ensure_valid_pairing_code(screen, config, server):
    while True:
        if not ensure_pairing_code(screen, config):
            return False
        state, text = test_pairing_code(server, config.get("pairingCode", ""))
        if state == "valid":
            return True
        if state == "error":
            message(screen, text)
            return False
        config["pairingCode"] = ""
        save_preferences(config)
        message(screen, text + "\n旧值已从当前用户配置中清除；下一步将要求重新输入。")


def update_pairing_code(screen, config):
    code = prompt_checked(screen, "新的控制器配对码（输入内容会隐藏）", "", _check_code, secret=True)
    if code is None:
        return "已取消。"
    state, text = test_pairing_code(stored_server(config), code)
    if state != "valid":
        return text + " 原配对码保持不变。"
    config["pairingCode"] = code
    save_preferences(config)
    return "配对码已校验并保存。"


def proxy_probe_tile_request():
    query = urllib.parse.urlencode(
        [("cb_client", "maps_sv.tactile"), ("panoid", PROXY_PROBE_PANOID), ("zoom", 0), ("x", 0), ("y", 0)])
    return urllib.request.Request(
        PROXY_PROBE_TILE_URL + "?" + query,
        headers={"User-Agent": PROXY_PROBE_USER_AGENT, "Accept": "*/*", "Accept-Language": "en-US,en;q=0.9"})


class _ThroughProxy(urllib.request.ProxyHandler):
    """Sends every request to the proxy. The plain handler skips it for the hosts NO_PROXY names, which would turn
    the proxy check into a direct one; the downloads with --proxy-port ignore NO_PROXY too."""

    def proxy_open(self, req, proxy, type):
        req.set_proxy(urllib.parse.urlsplit(proxy).netloc, "http")
        return None


def test_proxy(port):
    try:
        socket.create_connection(("127.0.0.1", int(port)), timeout=3).close()
    except Exception as error:
        return (False, "127.0.0.1:{} 无法连接：{}".format(port, error_text(error)))
    proxy = "http://127.0.0.1:{}".format(port)
    opener = urllib.request.build_opener(_ThroughProxy({"http": proxy, "https": proxy}))
    try:
        with opener.open(urllib.request.Request(connectivity_check_url()), timeout=10) as reply:
            status = reply.status
    except Exception as error:
        return (False, "Google 代理预检失败：{}".format(error_text(error)))
    if status not in (200, 204):
        return (False, "Google 代理预检返回 HTTP {}".format(status))
    try:
        with opener.open(proxy_probe_tile_request(), timeout=10) as reply:
            status = reply.status
            content_type = reply.headers.get_content_type() if reply.headers.get("Content-Type") else ""
            head = reply.read(3)
    except urllib.error.HTTPError as error:
        return (False, "街景瓦片代理预检返回 HTTP {}".format(error.code))
    except Exception as error:
        return (False, "街景瓦片代理预检失败：{}".format(error_text(error)))
    if status != 200:
        return (False, "街景瓦片代理预检返回 HTTP {}".format(status))
    if content_type != "image/jpeg" or head != b"\xff\xd8\xff":
        return (False, "街景瓦片代理预检返回了无效内容（{}）。".format(content_type))
    return (True, "代理 {} 已通过 Google 连通性和真实街景瓦片检查。".format(proxy))


# ---------------------------------------------------------------------------------------------------------------
# Board data: snapshots, progress, speed and run rows
# ---------------------------------------------------------------------------------------------------------------

SPEED_SAMPLE_LIMIT = 5
SPEED_MIN_INTERVAL = 0.5
AVERAGE_IMAGE_MEGABYTES = 0.53
ACTIVE_JOB_STATES = ("running", "queued")
JOB_STATE_LABELS = {
    "running": "运行中",
    "queued": "排队中",
    "completed": "已完成",
    "completed_with_errors": "完成(有失败)",
    "failed": "失败",
    "cancelled": "已取消",
}


class SpeedTracker:
    """Images per second over the last few refreshes."""

    def __init__(self, limit=SPEED_SAMPLE_LIMIT, min_interval=SPEED_MIN_INTERVAL):
        self.limit = limit
        self.min_interval = min_interval
        self.samples = []
        self.last_time = None
        self.last_done = 0

    def average(self):
        if not self.samples:
            return None
        return sum(self.samples) / len(self.samples)

    def observe(self, done, now):
        if self.last_time is None or now < self.last_time:
            self.last_time, self.last_done = now, done
            return self.average()
        elapsed = now - self.last_time
        if elapsed < self.min_interval or elapsed <= 0:
            return self.average()
        sample = max(0, done - self.last_done) / elapsed
        self.last_time, self.last_done = now, done
        self.samples.append(sample)
        del self.samples[:-self.limit]
        return self.average()


SPEED = SpeedTracker()


def display_width(text):
    return sum(2 if unicodedata.east_asian_width(ch) in ("W", "F") else 1 for ch in str(text))


def pad(text, width):
    text = str(text)
    return text + " " * max(0, width - display_width(text))


def job_state_label(state):
    text = str(state if state is not None else "").strip()
    if not text:
        return "未知"
    return JOB_STATE_LABELS.get(text.lower(), text)


def _progress(job):
    progress = job.get("progress")
    return progress if isinstance(progress, dict) else {}


def job_location(job):
    options = job.get("options")
    folder = options.get("outputDir") if isinstance(options, dict) else None
    if not folder:
        folder = job.get("outputDir")
    parts = [p for p in re.split(r"[/\\]+", str(folder or "")) if p and not re.fullmatch(r"[A-Za-z]:", p)]
    return "/".join(parts[-2:]) if parts else "?"


def progress_percent(progress):
    total = safe_int(progress.get("total"))
    if total <= 0:
        return 0.0
    done = safe_int(progress.get("completed")) + safe_int(progress.get("failed"))
    return min(100.0, done / total * 100)


def job_row_text(job):
    progress = _progress(job)
    completed = safe_int(progress.get("completed"))
    total = safe_int(progress.get("total"))
    failed = safe_int(progress.get("failed"))
    skipped = safe_int(progress.get("skippedExisting"))
    text = " ".join([
        pad("分布式", 8),
        pad(job_location(job), 18),
        pad(job_state_label(job.get("state")), 12),
        "{:>5}/{:<6}".format(completed, total),
        "{:>6.1f}%".format(progress_percent(progress)),
    ])
    if failed:
        text += " 失败{}".format(failed)
    if skipped:
        text += " 跳过{}".format(skipped)
    return text


def aggregate_progress(jobs):
    total = completed = failed = 0
    for job in jobs:
        if str(job.get("state") or "").lower() == "cancelled":
            continue
        progress = _progress(job)
        total += safe_int(progress.get("total"))
        completed += safe_int(progress.get("completed"))
        failed += safe_int(progress.get("failed"))
    return {
        "total": total,
        "completed": completed,
        "failed": failed,
        "remaining": max(0, total - completed - failed),
        "percent": (completed + failed) / total * 100 if total else 0.0,
        "imagesPerSecond": None,
        "etaSeconds": None,
    }


def format_eta(seconds):
    if seconds is None or not isinstance(seconds, (int, float)) or not math.isfinite(seconds) or seconds <= 0:
        return "-"
    if seconds < 3600:
        return "{} 分钟".format(round(seconds / 60))
    if seconds < 86400:
        return "{:.1f} 小时".format(seconds / 3600)
    days = int(seconds // 86400)
    return "{} 天 {} 小时".format(days, round((seconds - days * 86400) / 3600))


def progress_bar_text(percent, width):
    inner = max(1, width - 10)
    filled = int(clamp(round(clamp(percent, 0.0, 100.0) * inner / 100), 0, inner))
    return "[" + "#" * filled + "-" * (inner - filled) + "] " + "{:5.1f}%".format(percent)


def empty_snapshot(server):
    return {
        "server": server,
        "controller": "offline",
        "version": "-",
        "jobs": [],
        "workers": None,
        "totals": None,
        "stale": False,
        "error": "",
        "checkedAt": time.time(),
    }


def load_snapshot(config, tracker=None):
    tracker = tracker or SPEED
    server = stored_server(config)
    snapshot = empty_snapshot(server)
    try:
        version = api_json(server, "/version", timeout=1.5)
        snapshot["controller"] = "online"
        value = version.get("version")
        snapshot["version"] = "-" if value is None else str(value)
        snapshot["workers"] = api_json(server, "/v1/distributed/workers", timeout=1.5)
    except Exception as error:
        snapshot["error"] = error_text(error)
        return snapshot
    try:
        reply = api_json(server, "/v1/distributed/jobs?limit=50", timeout=1.5)
    except Exception:
        return snapshot  # controllers without the job list are accepted
    jobs = reply.get("jobs")
    snapshot["jobs"] = [job for job in jobs if isinstance(job, dict)] if isinstance(jobs, list) else []
    totals = aggregate_progress(snapshot["jobs"])
    speed = tracker.observe(totals["completed"], time.monotonic())
    totals["imagesPerSecond"] = speed
    if speed is not None and speed > 0 and totals["remaining"] > 0:
        totals["etaSeconds"] = totals["remaining"] / speed
    snapshot["totals"] = totals
    return snapshot


def carry_last_snapshot(previous, current):
    if not current.get("error") or not previous or not previous.get("jobs"):
        return current
    current["jobs"] = previous["jobs"]
    current["totals"] = previous.get("totals")
    if previous.get("workers"):
        current["workers"] = previous["workers"]
    if previous.get("version") not in (None, "-"):
        current["version"] = previous["version"]
    current["stale"] = True
    current["error"] = "控制器连接失败，显示上次状态：" + current["error"]
    return current


# What garvik-tui's history summary says of a run whose manifest, failed lists, run summary or checkpoint were not
# written ("success=1 failed=0 exists=0; not written: manifest"), and how the board labels such a run.
RECORD_NOT_WRITTEN_MARK = "; not written: "
RECORD_INCOMPLETE_LABEL = "记录未写全"


def recent_run_rows(config, snapshot, limit):
    """Rows of (sort time, state label, text): active controller jobs first, then finished jobs and local runs
    interleaved by time, newest first."""
    keyed = []
    for job in snapshot.get("jobs") or []:
        state = str(job.get("state") or "").lower()
        group = 0 if state in ACTIVE_JOB_STATES else 1
        keyed.append((group, safe_int(job.get("createdAtMillis"), 0), job_state_label(job.get("state")),
                      job_row_text(job)))
    for entry in config.get("history") or []:
        if not isinstance(entry, dict):
            continue
        label = job_state_label(entry.get("state"))
        # garvik-tui keeps the run's state, and says in its summary which record files it could not write: such a
        # run is no plain success.
        if RECORD_NOT_WRITTEN_MARK in str(entry.get("summary") or ""):
            label = "{}·{}".format(label, RECORD_INCOMPLETE_LABEL)
        text = " ".join([
            pad(entry.get("kind") or "local", 8),
            pad(label, 12),
            pad(entry.get("id") or "-", 22),
            str(entry.get("summary") or ""),
        ])
        keyed.append((1, safe_int(entry.get("startedAtMillis"), 0), label, text))
    keyed.sort(key=lambda row: (row[0], -row[1]))
    return [(row[1], row[2], row[3]) for row in keyed[:max(0, limit)]]


# ---------------------------------------------------------------------------------------------------------------
# Background sessions (tmux), logs and distributed job creation
# ---------------------------------------------------------------------------------------------------------------

TMUX_SOCKET = os.environ.get("GARVIK_TMUX_SOCKET") or "garvik"
SESSION_NAME_LIMIT = 80


def run_command(args, timeout=30):
    program = args[0]
    try:
        done = subprocess.run(args, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                              timeout=timeout)
    except FileNotFoundError:
        return (127, "command not found: {}".format(program))
    except subprocess.TimeoutExpired:
        return (124, "command timed out: {}".format(program))
    except OSError as error:
        return (126, "{}: {}".format(program, error_text(error)))
    parts = [done.stdout.decode("utf-8", "replace").strip(), done.stderr.decode("utf-8", "replace").strip()]
    return (done.returncode, "\n".join(p for p in parts if p))


def find_binary(name):
    folder = os.path.expanduser(os.environ.get("GARVIK_BIN_DIR", "").strip())
    if os.name == "nt":
        name += ".exe"
    if folder and folder != ".":
        candidate = os.path.join(folder, name)
        if os.path.isfile(candidate):
            return candidate
    for directory in os.environ.get("PATH", "").split(os.pathsep):
        candidate = os.path.join(directory or ".", name)
        if os.path.isfile(candidate):
            return candidate
    raise RuntimeError("找不到 {}；请确认 garvik、garvik-tui、garvik-worker 安装在同一目录".format(name))


def tmux_command(args, timeout=10):
    return run_command(["tmux", "-L", TMUX_SOCKET] + list(args), timeout=timeout)


def _clean_session_part(text):
    return re.sub(r"[^A-Za-z0-9_-]+", "-", text).strip("-")


def _session_name(variable, fixed, prefix):
    chosen = os.environ.get(variable, "").strip()
    if chosen:
        return _clean_session_part(chosen)[:SESSION_NAME_LIMIT] or fixed
    return (prefix + (_clean_session_part(login_name()) or "user"))[:SESSION_NAME_LIMIT]


def worker_session_name():
    return _session_name("GARVIK_WORKER_SESSION", "garvik-worker", "garvik-worker-")


def download_session_name():
    return _session_name("GARVIK_DOWNLOAD_SESSION", "garvik-download", "garvik-download-")


# tmux takes "-t NAME" as a prefix when no session is called exactly NAME; "=" asks for the exact name.
def _session_target(name):
    return "=" + name


def _pane_target(name):
    return "=" + name + ":"


def session_state(name):
    code, _ = tmux_command(["has-session", "-t", _session_target(name)])
    if code != 0:
        return "stopped"
    code, output = tmux_command(["list-panes", "-s", "-t", _session_target(name), "-F", "#{pane_dead}"])
    lines = output.splitlines()
    if code == 0 and lines and all(line.strip() == "1" for line in lines):
        return "exited"
    return "running"


def finished_cleanly(name):
    """True when every pane of the session has ended with exit status 0: the program ran to its end."""
    for attempt in range(40):
        code, output = tmux_command(["list-panes", "-s", "-t", _session_target(name), "-F",
                                     "#{pane_dead} #{pane_dead_status}"])
        lines = [line.split() for line in output.splitlines()] if code == 0 else []
        # tmux sees the pane's terminal close a moment before it learns the exit status
        if not any(fields == ["1"] for fields in lines):
            return bool(lines) and all(fields == ["1", "0"] for fields in lines)
        if attempt == 0:
            # tmux 3.3 can also miss the exit of a fresh server's first pane for good, leaving it a zombie; the next
            # child the server reaps collects it too, so have the server run one.
            tmux_command(["run-shell", "true"])
            continue
        time.sleep(0.05)
    return False


def worker_session_state():
    return session_state(worker_session_name())


def download_session_state():
    return session_state(download_session_name())


def cache_base():
    base = os.environ.get("XDG_CACHE_HOME")
    return base if base is not None else os.path.join(home_dir(), ".cache")


def log_folder():
    folder = os.path.join(cache_base(), "garvik", "terminal-ui")
    os.makedirs(folder, exist_ok=True)
    return folder


def worker_log_path():
    return os.path.join(log_folder(), "worker.log")


def download_log_path():
    return os.path.join(log_folder(), "download.log")


def worker_work_folder():
    return os.path.join(cache_base(), "garvik", "worker")


LOG_TAIL_BYTES = 512 * 1024


def tail_lines(path, count):
    """The last `count` lines of a log that may have grown large; only its end is read."""
    try:
        with open(path, "rb") as handle:
            handle.seek(0, os.SEEK_END)
            size = handle.tell()
            handle.seek(max(0, size - LOG_TAIL_BYTES))
            data = handle.read()
    except OSError:
        return []
    lines = data.decode("utf-8", "replace").splitlines()
    if size > LOG_TAIL_BYTES and lines:
        lines = lines[1:]  # the first line read is likely cut
    return lines[-count:] if count > 0 else []


def capture_worker_log(lines=80):
    collected = tail_lines(worker_log_path(), lines)
    code, pane = tmux_command(["capture-pane", "-p", "-t", _pane_target(worker_session_name()), "-S",
                               "-{}".format(lines)])
    if code == 0 and pane.strip():
        collected += pane.splitlines()
    collected = collected[-lines:]
    return "\n".join(collected) if collected else "暂无 Worker 日志。"


def capture_download_log(lines=80):
    collected = tail_lines(download_log_path(), lines)
    return "\n".join(collected) if collected and any(l.strip() for l in collected) else "暂无下载日志。"


def session_command(args, log_path, prelude=""):
    """The tmux session command: a login shell that becomes the program, appending its output to the log. Every
    argument is quoted, so no path, name or code can change the command."""
    line = "exec " + " ".join(shlex.quote(str(a)) for a in args) + " >> " + shlex.quote(log_path) + " 2>&1"
    return "sh -lc " + shlex.quote(prelude + line)


def start_in_session(name, command, environment=()):
    """Creates the detached session and sets remain-on-exit in the same tmux call, so a program that ends at once
    still leaves its dead pane behind for the state check."""
    args = ["new-session", "-d", "-s", name]
    for key, value in environment:
        args += ["-e", "{}={}".format(key, value)]
    args += [command, ";", "set-option", "-t", _pane_target(name), "remain-on-exit", "on"]
    return tmux_command(args)


def _session_environment():
    # The programs started share this dashboard's config.json, whichever environment the tmux server has.
    return [("GARVIK_CLI_CONFIG", os.path.abspath(config_path()))]


def _started(name):
    return session_state(name) == "running"


def start_local_download(config, proxy_port, workers, profile):
    if shutil.which("tmux") is None:
        return (False, "服务器未安装 tmux，无法在后台运行下载。")
    program = find_binary("garvik-tui")
    terminal = config.get("terminalUi") or {}
    panoid_file = terminal.get("panoidFile") or ""
    output_dir = terminal.get("outputDir") or ""
    if not panoid_file or not output_dir:
        return (False, "请先填写 Pano ID 文件与输出目录。")
    name = download_session_name()
    state = session_state(name)
    if state == "running":
        return (False, "已有本机下载在运行；请先按 S 停止（会话 {}）。".format(name))
    if state == "exited":
        tmux_command(["kill-session", "-t", _session_target(name)])
    _, _, zoom, resize, quality = profile_by_name(profile)
    args = [program, "download", "--input", panoid_file, "--output", output_dir, "--proxy-port", proxy_port,
            "--resize", resize, "--zoom", zoom, "--workers", workers, "--jpeg-quality", quality]
    code, output = start_in_session(name, session_command(args, download_log_path()), _session_environment())
    if code != 0:
        return (False, output or "无法创建本机下载会话。")
    time.sleep(1.0)
    # A small download may be done within that second: a clean end is not a failed start.
    if not _started(name) and not finished_cleanly(name):
        return (False, "本机下载启动失败：\n" + "\n".join(capture_download_log().splitlines()[-20:]))
    return (True, "本机直连下载已在 tmux 会话 {} 中启动。".format(name))


def _stop_session(name, nothing_text, stopped_text, failed_text):
    if session_state(name) == "stopped":
        return (True, nothing_text)
    code, output = tmux_command(["kill-session", "-t", _session_target(name)])
    if code == 0:
        return (True, stopped_text)
    return (False, output or failed_text)


def stop_local_download():
    return _stop_session(download_session_name(), "当前用户没有正在运行的本机下载。", "本机下载已停止。",
                         "停止本机下载失败。")


def worker_spec(server, proxy_port, workers, name):
    described = {"server": normalized_server(server), "proxyPort": proxy_port, "workers": workers, "name": name}
    return json.dumps(described, sort_keys=True, ensure_ascii=True, separators=(",", ":"))


def _write_secret_file(folder, text):
    handle, path = tempfile.mkstemp(prefix=".worker-pairing-", dir=folder)  # mode 0600
    with os.fdopen(handle, "w", encoding="utf-8") as out:
        out.write(text)
    return path


def start_worker(config, server, proxy_port, workers, name):
    wanted = worker_spec(server, proxy_port, workers, name)
    session = worker_session_name()
    state = session_state(session)
    terminal = config.setdefault("terminalUi", {})
    if state == "running":
        if terminal.get("workerSpec") == wanted:
            return (True, "已复用当前用户正在后台运行的 Worker。")
        return (False, "已有 Worker 使用不同配置运行；请先按 S 停止，再重新启动。")
    code = config.get("pairingCode", "")
    check, text = test_pairing_code(server, code)
    if check != "valid":
        return (False, text)
    if state == "exited":
        tmux_command(["kill-session", "-t", _session_target(session)])
    if shutil.which("tmux") is None:
        return (False, "服务器未安装 tmux，无法保证退出 TUI 后继续运行。")
    program = find_binary("garvik-worker")
    work_folder = worker_work_folder()
    os.makedirs(work_folder, exist_ok=True)
    args = [program, "run", "--server", normalized_server(server), "--name", name, "--workers", workers, "--real",
            "--proxy-port", proxy_port, "--temp-dir", work_folder]
    # The code reaches the worker through its environment only: the session's shell reads it from a private file
    # and removes that file, so no command line (worker, shell, tmux client or server) ever holds it.
    secret = _write_secret_file(log_folder(), code)
    prelude = ("GARVIK_WORKER_PAIRING_CODE=\"$(cat -- {0})\" && rm -f -- {0} && export GARVIK_WORKER_PAIRING_CODE"
               " && ").format(shlex.quote(secret))
    try:
        started, output = start_in_session(session, session_command(args, worker_log_path(), prelude),
                                           _session_environment())
        if started != 0:
            return (False, output or "无法创建 Worker tmux 会话。")
        terminal["workerSpec"] = wanted
        save_preferences(config)
        time.sleep(1.2)
        if not _started(session):
            return (False, "Worker 启动失败：\n" + "\n".join(capture_worker_log().splitlines()[-24:]))
        return (True, "Worker 已在 tmux 会话 {} 中后台运行。".format(session))
    finally:
        _remove_secret(secret, session)


def _remove_secret(path, session):
    # A running session's shell removes the file once it has read it; give a slow login shell a moment.
    deadline = time.monotonic() + 3.0
    while os.path.exists(path) and time.monotonic() < deadline and session_state(session) == "running":
        time.sleep(0.05)
    try:
        os.unlink(path)
    except FileNotFoundError:
        pass


def stop_worker(config):
    # workerSpec stays stored, so the worker can be resumed with the same settings
    return _stop_session(worker_session_name(), "当前用户没有后台 Worker。", "当前用户的后台 Worker 已停止。",
                         "停止 Worker 失败。")


def _valid_port(value):
    return value if isinstance(value, int) and not isinstance(value, bool) and 1 <= value <= 65535 else None


def remembered_worker_settings(config):
    terminal = config.get("terminalUi") or {}
    try:
        described = json.loads(terminal.get("workerSpec") or "{}")
    except ValueError:
        described = {}
    if not isinstance(described, dict):
        described = {}
    server = (described.get("server") or terminal.get("publicServerUrl") or config.get("serverUrl")
              or DEFAULT_SERVER)
    port = _valid_port(described["proxyPort"] if "proxyPort" in described else terminal.get("proxyPort"))
    workers = clamp(safe_int(described["workers"] if "workers" in described else terminal.get("workerCount"), 8), 1, 128)
    name = described.get("name") or terminal.get("workerName") or default_worker_name()
    return (normalized_server(server), port, workers, name)


CREATED_JOB = re.compile(r"created distributed job\s+([A-Za-z0-9_-]+)")


def parse_created_job(output):
    found = CREATED_JOB.search(output or "")
    return found.group(1) if found else ""


def create_distributed_job(config, panoid_file, output_dir, profile):
    _, _, zoom, resize, quality = profile_by_name(profile)
    args = [find_binary("garvik-tui"), "--server", normalized_server(stored_server(config)), "workers", "job",
            "create", "--input", panoid_file, "--output", output_dir, "--zoom", str(zoom), "--resize", resize,
            "--jpeg-quality", str(quality)]
    code, output = run_command(args, timeout=120)
    if code != 0:
        return (False, output or "创建分布式下载任务失败。")
    if not parse_created_job(output):
        return (False, "控制器已响应，但无法从输出中识别 JOB_ID：\n" + output)
    return (True, output)


# ---------------------------------------------------------------------------------------------------------------
# Drawing and prompts
# ---------------------------------------------------------------------------------------------------------------

CP_NORMAL = 0
CP_SELECTED = 1
CP_GREEN = 2
CP_YELLOW = 3
CP_RED = 4
CP_TITLE = 5
CP_PROMPT = 6
CP_MUTED = 7
CP_CARD = 8
CP_TRAFFIC_RED = 9
CP_TRAFFIC_YELLOW = 10
CP_TRAFFIC_GREEN = 11

KEY_TIMEOUT_MS = 300
_colors_on = False


def setup_colors():
    """Initialises the colour pairs; without colours every colour attribute stays 0."""
    global _colors_on
    _colors_on = False
    try:
        if not curses.has_colors():
            return
        curses.start_color()
        curses.use_default_colors()
        pairs = {
            CP_SELECTED: (curses.COLOR_BLACK, curses.COLOR_WHITE),
            CP_GREEN: (curses.COLOR_GREEN, -1),
            CP_YELLOW: (curses.COLOR_YELLOW, -1),
            CP_RED: (curses.COLOR_RED, -1),
            CP_TITLE: (curses.COLOR_WHITE, curses.COLOR_BLACK),
            CP_PROMPT: (curses.COLOR_BLACK, curses.COLOR_WHITE),
            CP_MUTED: (-1, -1),
            CP_CARD: (-1, -1),
            CP_TRAFFIC_RED: (curses.COLOR_RED, curses.COLOR_BLACK),
            CP_TRAFFIC_YELLOW: (curses.COLOR_YELLOW, curses.COLOR_BLACK),
            CP_TRAFFIC_GREEN: (curses.COLOR_GREEN, curses.COLOR_BLACK),
        }
        for pair, (foreground, background) in pairs.items():
            curses.init_pair(pair, foreground, background)
        _colors_on = True
    except Exception:
        _colors_on = False


def color(pair):
    return curses.color_pair(pair) if _colors_on and pair else 0


def _bold():
    return curses.A_BOLD if curses else 0


def _dim():
    return curses.A_DIM if curses else 0


STATE_GROUPS = [
    # Before the plain states: a completed run whose record is incomplete is told in yellow, not green.
    ((RECORD_INCOMPLETE_LABEL,), CP_YELLOW, False),
    (("online", "running", "completed", "passed", "成功", "通过", "运行中", "已完成"), CP_GREEN, True),
    (("waiting", "pending", "stopped", "未设置", "暂无", "取消", "排队中", "完成(有失败)", "完成（有失败）"),
     CP_YELLOW, False),
    (("offline", "failed", "error", "不可用", "失败"), CP_RED, True),
]


def state_color(text):
    lowered = str(text).lower()
    for tokens, pair, bold in STATE_GROUPS:
        if any(token in lowered for token in tokens):
            return color(pair) | (_bold() if bold else 0)
    return color(CP_NORMAL)


def fit(text, width):
    if width <= 0:
        return ""
    text = str(text).replace("\t", "  ")
    used = 0
    kept = []
    for ch in text:
        w = display_width(ch)
        if used + w > width:
            break
        kept.append(ch)
        used += w
    return "".join(kept)


def safe_addstr(window, row, column, text, attribute=0):
    height, width = window.getmaxyx()
    if row < 0 or column < 0 or row >= height or column >= width:
        return
    try:
        window.addstr(row, column, fit(text, width - column - 1), attribute)
    except curses.error:
        pass


def draw_bar(window, row, text, attribute=0):
    width = window.getmaxyx()[1]
    fitted = fit(text, width - 1)
    safe_addstr(window, row, 0, pad(fitted, width - 1), attribute)


def draw_title_bar(window, text):
    width = window.getmaxyx()[1]
    draw_bar(window, 0, "", color(CP_TITLE) | _bold())
    if width >= 32 and _colors_on:
        safe_addstr(window, 0, 1, "●", color(CP_TRAFFIC_RED) | _bold())
        safe_addstr(window, 0, 3, "●", color(CP_TRAFFIC_YELLOW) | _bold())
        safe_addstr(window, 0, 5, "●", color(CP_TRAFFIC_GREEN) | _bold())
        safe_addstr(window, 0, 8, str(text).strip(), color(CP_TITLE) | _bold())
    else:
        safe_addstr(window, 0, 1, text, color(CP_TITLE) | _bold())


def draw_box(window, row, column, height, width, title, active):
    if height < 2 or width < 4:
        return
    attribute = color(CP_CARD) | (_bold() if active else _dim())
    inner = width - 2
    safe_addstr(window, row, column, "╭" + "─" * inner + "╮", attribute)
    for r in range(row + 1, row + height - 1):
        safe_addstr(window, r, column, "│" + " " * inner + "│", attribute)
    safe_addstr(window, row + height - 1, column, "╰" + "─" * inner + "╯", attribute)
    if title:
        safe_addstr(window, row, column + 2, " {} ".format(title), color(CP_CARD) | _bold())


ENTER_KEYS = ("\n", "\r")
BACKSPACE_KEYS = ("\b", "\x7f")


def _is_enter(key):
    return key in ENTER_KEYS or key == curses.KEY_ENTER or key == 10 or key == 13


def _is_escape(key):
    return key == "\x1b" or key == 27


def _blocking(screen):
    screen.timeout(-1)


def _restore_timeout(screen):
    screen.timeout(KEY_TIMEOUT_MS)


def _show_cursor(visible):
    try:
        curses.curs_set(1 if visible else 0)
    except curses.error:
        pass


def prompt(screen, label, default="", secret=False):
    _show_cursor(True)
    _blocking(screen)
    text = str(default or "")
    try:
        while True:
            height, width = screen.getmaxyx()
            top = max(2, height - 4)
            for r in range(top, height):
                try:
                    screen.move(r, 0)
                    screen.clrtoeol()
                except curses.error:
                    pass
            shown = "*" * len(text) if secret else text
            draw_bar(screen, top, " " + label, color(CP_PROMPT) | _bold())
            draw_bar(screen, top + 1, "> " + shown, color(CP_PROMPT))
            draw_bar(screen, top + 2, " Enter 确认，Esc 取消", color(CP_MUTED) | _dim())
            try:
                screen.move(top + 1, min(width - 2, 3 + display_width(shown)))
            except curses.error:
                pass
            screen.refresh()
            key = screen.get_wch()
            if _is_enter(key):
                return text.strip()
            if _is_escape(key):
                return None
            if key in BACKSPACE_KEYS or key == curses.KEY_BACKSPACE:
                text = text[:-1]
            elif isinstance(key, str) and key.isprintable():
                text += key
    finally:
        _show_cursor(False)
        _restore_timeout(screen)


def prompt_checked(screen, label, default, check, secret=False):
    value = default
    while True:
        answer = prompt(screen, label, value, secret)
        if answer is None:
            return None
        problem = check(answer)
        if problem is None:
            return answer
        message(screen, problem)
        value = answer


def wrap_text(text, width, on_hyphens=False):
    lines = []
    for line in str(text).split("\n"):
        wrapped = textwrap.wrap(line, width, break_long_words=True, break_on_hyphens=on_hyphens)
        lines.extend(wrapped if wrapped else [""])
    return lines


def message(screen, text):
    screen.erase()
    height, width = screen.getmaxyx()
    draw_title_bar(screen, "Garvik · 消息")
    for i, line in enumerate(wrap_text(text, max(20, width - 6))[:max(0, height - 5)]):
        safe_addstr(screen, 3 + i, 2, line)
    draw_bar(screen, height - 1, " 按任意键返回", color(CP_TITLE))
    screen.refresh()
    _blocking(screen)
    try:
        screen.get_wch()
    finally:
        _restore_timeout(screen)


def confirm(screen, text):
    answer = prompt(screen, text + " [y/N]", "")
    return answer is not None and answer.lower() in ("y", "yes")


def choose_profile(screen, current):
    selected = PROFILE_NAMES.index(current) if current in PROFILE_NAMES else PROFILE_NAMES.index("balanced")
    _blocking(screen)
    try:
        while True:
            screen.erase()
            height, _ = screen.getmaxyx()
            draw_title_bar(screen, "Garvik · 选择下载配置")
            for i, (name, label, _, _, _) in enumerate(PROFILES):
                attribute = color(CP_SELECTED) | _bold() if i == selected else color(CP_CARD)
                safe_addstr(screen, 3 + i, 4, "{}. {:<9} {}".format(i + 1, name, label), attribute)
            draw_bar(screen, min(height - 1, 7), " ↑/↓ 或 1-3 选择，Enter 确认，Esc 取消", color(CP_TITLE))
            screen.refresh()
            key = screen.get_wch()
            if key == curses.KEY_UP or key in ("k", "K"):
                selected = (selected - 1) % len(PROFILES)
            elif key == curses.KEY_DOWN or key in ("j", "J"):
                selected = (selected + 1) % len(PROFILES)
            elif key in ("1", "2", "3"):
                selected = int(key) - 1
            elif _is_enter(key):
                screen.erase()
                return PROFILE_NAMES[selected]
            elif _is_escape(key):
                screen.erase()
                return None
    finally:
        _restore_timeout(screen)


# ---------------------------------------------------------------------------------------------------------------
# Main screen, keys and actions
# ---------------------------------------------------------------------------------------------------------------

REFRESH_SECONDS = 2.0
MIN_WIDTH = 72
MIN_HEIGHT = 20
CANCELLED = "已取消。"


def build_join_command(config):
    terminal = config.get("terminalUi") or {}
    query = urllib.parse.urlencode({"server": normalized_server(terminal.get("publicServerUrl") or ""),
                                    "code": config.get("pairingCode") or ""})
    return "garvik://join?" + query


def osc52_copy(text):
    encoded = base64.b64encode(str(text).encode("utf-8")).decode("ascii")
    sys.stdout.write("\x1b]52;c;" + encoded + "\x07")
    sys.stdout.flush()


def _last_segment(line):
    # A progress bar redraws itself with carriage returns; only its last drawing is on screen.
    segments = [s for s in line.split("\r") if s.strip()]
    return segments[-1] if segments else ""


def download_hint(terminal, state=None):
    lines = [_last_segment(l) for l in tail_lines(download_log_path(), 20)]
    lines = [l for l in lines if l.strip()]
    if state is None:
        state = download_session_state()
    if lines and state != "stopped":
        return lines[-1][-90:]
    if terminal.get("outputDir"):
        return "output=" + terminal["outputDir"]
    return "未启动"


def _time_text(seconds):
    return time.strftime("%H:%M:%S", time.localtime(seconds))


def _draw_progress_box(screen, snapshot, width):
    draw_box(screen, 2, 1, 9, width - 2, "下载进度", True)
    safe_addstr(screen, 3, 3, "Server: " + str(snapshot.get("server", "")), color(CP_MUTED))
    totals = snapshot.get("totals")
    jobs = snapshot.get("jobs") or []
    checked = _time_text(snapshot.get("checkedAt", time.time()))
    if jobs and totals:
        done = totals["percent"] >= 100
        head = "总进度: 已完成 {:,} / {:,} · {:.1f}%".format(totals["completed"], totals["total"], totals["percent"])
        if totals["failed"]:
            head += " · 失败 {:,}".format(totals["failed"])
        safe_addstr(screen, 4, 3, head, (color(CP_GREEN) if done else color(CP_CARD)) | _bold())
        safe_addstr(screen, 5, 3, progress_bar_text(totals["percent"], width - 8),
                    color(CP_GREEN) if done else color(CP_CARD))
        speed = totals.get("imagesPerSecond")
        if speed is None:
            safe_addstr(screen, 6, 3, "速度: 采样中…", color(CP_MUTED))
        else:
            safe_addstr(screen, 6, 3, "速度: {:.1f} 张/秒 · 约 {:.1f} MB/s（按 {} MB/张估算）".format(
                speed, speed * AVERAGE_IMAGE_MEGABYTES, AVERAGE_IMAGE_MEGABYTES), color(CP_CARD) | _bold())
        remaining = totals["remaining"]
        eta = totals.get("etaSeconds")
        if remaining == 0:
            line = "预计剩余: 队列为空（已完成）"
        elif eta is None or speed is None:
            line = "预计剩余: 等待速度采样… · 剩余 {:,} 张".format(remaining)
        else:
            line = "预计剩余: {} · 剩余 {:,} 张 @ {:.1f} 张/秒".format(format_eta(eta), remaining, speed)
        safe_addstr(screen, 7, 3, line, color(CP_CARD))
        running = sum(1 for job in jobs if job.get("state") == "running")
        queued = sum(1 for job in jobs if job.get("state") == "queued")
        safe_addstr(screen, 8, 3, "任务: 总计 {} · 运行中 {} · 排队中 {} · 更新于 {}".format(
            len(jobs), running, queued, checked), color(CP_MUTED))
    else:
        muted = color(CP_MUTED)
        safe_addstr(screen, 4, 3, "总进度: 空闲 · 暂无分布式任务", muted)
        safe_addstr(screen, 5, 3, progress_bar_text(0.0, width - 8), muted)
        safe_addstr(screen, 6, 3, "速度: 空闲", muted)
        safe_addstr(screen, 7, 3, "预计剩余: 空闲", muted)
        safe_addstr(screen, 8, 3, "任务: 总计 0 · 更新于 " + checked, muted)


def _draw_local_box(screen, config, snapshot, width, worker_state, download_state):
    terminal = config.get("terminalUi") or {}
    draw_box(screen, 12, 1, 6, width - 2, "本机与 Worker", False)
    worker_name = worker_session_name()
    where = ("tmux -L {} attach -t {}".format(TMUX_SOCKET, worker_name) if worker_state == "running"
             else "session=" + worker_name)
    safe_addstr(screen, 13, 3, "本机 Worker: {}   {}".format(worker_state, where), state_color(worker_state))
    safe_addstr(screen, 14, 3, "本机下载: {}   {}".format(download_state, download_hint(terminal, download_state)),
                state_color(download_state))
    workers = snapshot.get("workers")
    summary = workers.get("summary") if isinstance(workers, dict) else None
    summary = summary if isinstance(summary, dict) else {}
    online = safe_int(summary.get("online"))
    safe_addstr(screen, 15, 3, "Controller workers: online={} running={} total={}".format(
        online, safe_int(summary.get("running")), safe_int(summary.get("total"))),
        color(CP_GREEN) if online else color(CP_YELLOW))
    port = terminal.get("proxyPort")
    port_text = str(port) if port not in (None, "") else "(未设置)"
    safe_addstr(screen, 16, 3, "Proxy: {}   workers={}".format(port_text, terminal.get("workerCount")),
                state_color(port_text))


def _draw_remembered_box(screen, config, width):
    terminal = config.get("terminalUi") or {}
    draw_box(screen, 19, 1, 5, width - 2, "记忆的下载配置", False)
    safe_addstr(screen, 20, 3, "Pano IDs: " + (terminal.get("panoidFile") or "(未设置)"), color(CP_CARD))
    safe_addstr(screen, 21, 3, "Output:   " + (terminal.get("outputDir") or "(未设置)"), color(CP_CARD))
    name = terminal.get("profile")
    safe_addstr(screen, 22, 3, "Profile:  {} - {}".format(name, profile_by_name(name)[1]), color(CP_CARD) | _bold())


def _draw_run_list(screen, config, snapshot, top, bottom, width):
    height = bottom - top + 1
    draw_box(screen, top, 1, height, width - 2, "最近任务", False)
    rows = recent_run_rows(config, snapshot, max(1, height - 2))
    if not rows:
        safe_addstr(screen, top + 1, 3, "暂无任务记录。", color(CP_MUTED))
    for i, (_, label, text) in enumerate(rows):
        safe_addstr(screen, top + 1 + i, 3, text, state_color(label))


def key_bar_action(config, worker_state, download_state):
    if download_state == "running":
        return "停止下载"
    if worker_state == "running":
        return "停止Worker"
    if (config.get("terminalUi") or {}).get("workerSpec"):
        return "续跑Worker"
    return "启动Worker"


def notice_line(text):
    return " | ".join(line.strip() for line in str(text).splitlines() if line.strip())


def draw_dashboard(screen, config, snapshot, notice):
    screen.erase()
    height, width = screen.getmaxyx()
    if height < MIN_HEIGHT or width < MIN_WIDTH:
        safe_addstr(screen, 1, 2, "终端至少需要 72x20；请放大窗口。", color(CP_RED) | _bold())
        screen.refresh()
        return
    worker_state = worker_session_state()
    download_state = download_session_state()
    controller = "offline(显示上次状态)" if snapshot.get("stale") else (snapshot.get("controller") or "offline")
    draw_title_bar(screen, "Garvik Terminal  controller={}  version={}".format(
        controller, snapshot.get("version") or "-"))
    _draw_progress_box(screen, snapshot, width)
    last = height - 5
    if last >= 17:
        _draw_local_box(screen, config, snapshot, width, worker_state, download_state)
    list_top = None
    if last >= 27:
        _draw_remembered_box(screen, config, width)
        list_top = 25
    elif last >= 21:
        list_top = 19
    if list_top is not None:
        _draw_run_list(screen, config, snapshot, list_top, last, width)
    if snapshot.get("error"):
        safe_addstr(screen, height - 3, 2, notice_line(snapshot["error"]), color(CP_RED) | _bold())
    elif notice:
        safe_addstr(screen, height - 3, 2, notice_line(notice), state_color(notice))
    draw_bar(screen, height - 1, " N 新建下载  W 作为工作节点  C 连接命令  P 更新配对码  L 日志  S {}  R 刷新  Q 退出 ".format(
        key_bar_action(config, worker_state, download_state)), color(CP_TITLE) | _bold())
    screen.refresh()


def _port_default(terminal):
    port = terminal.get("proxyPort")
    return "" if port in (None, "") else str(port)


def new_download_flow(screen, config):
    terminal = config["terminalUi"]
    port = prompt_checked(screen, "当前用户自己的 HTTP/mixed 代理端口", _port_default(terminal), validate_port)
    if port is None:
        return CANCELLED
    panoid_file = prompt_checked(screen, "Pano ID 文件路径", terminal.get("panoidFile") or "", validate_input_file)
    if panoid_file is None:
        return CANCELLED
    output_dir = prompt_checked(screen, "输出目录", terminal.get("outputDir") or "", validate_output)
    if output_dir is None:
        return CANCELLED
    profile = choose_profile(screen, terminal.get("profile"))
    if profile is None:
        return CANCELLED
    workers = prompt_checked(screen, "本机并发数", str(terminal.get("workerCount")), validate_workers)
    if workers is None:
        return CANCELLED
    mode = prompt(screen, "下载方式：本机直连[1] / 提交控制器[2]", "1")
    if mode is None:
        return CANCELLED
    to_controller = mode.strip() == "2"
    want_worker = True
    if to_controller:
        answer = prompt(screen, "由本服务器启动后台 Worker？[Y/n]", "y")
        want_worker = answer is None or answer.strip().lower() not in ("n", "no")
    port, workers = safe_int(port), safe_int(workers)
    terminal.update({"proxyPort": port, "panoidFile": expand_path(panoid_file), "outputDir": expand_path(output_dir),
                     "profile": profile, "workerCount": workers})
    save_preferences(config)
    terminal = config["terminalUi"]
    passed, text = test_proxy(port)
    if not passed:
        return text
    if not to_controller:
        return start_local_download(config, port, workers, profile)[1]
    server = stored_server(config)
    try:
        api_json(server, "/health", timeout=2.0)
    except Exception as error:
        return "控制器不可用，未创建任务：{}".format(error_text(error))
    if want_worker:
        if not ensure_valid_pairing_code(screen, config, server):
            return "未提供配对码，已取消。"
        name = config["terminalUi"].get("workerName") or default_worker_name()
        started, worker_text = start_worker(config, server, port, workers, name)
        if not started:
            return worker_text
    else:
        worker_text = "未启动本机 Worker；任务将等待其他在线 Worker。"
    terminal = config["terminalUi"]
    created, job_text = create_distributed_job(config, terminal["panoidFile"], terminal["outputDir"], profile)
    return worker_text + "\n" + job_text if created else job_text


def _check_name(value):
    return None if value.strip() else "Worker 名称不能为空。"


def join_worker_flow(screen, config):
    terminal = config["terminalUi"]
    server = prompt_checked(screen, "要加入的控制器 URL",
                            terminal.get("publicServerUrl") or config.get("serverUrl") or DEFAULT_SERVER,
                            validate_server)
    if server is None:
        return CANCELLED
    port = prompt_checked(screen, "当前用户自己的 HTTP/mixed 代理端口", _port_default(terminal), validate_port)
    if port is None:
        return CANCELLED
    workers = prompt_checked(screen, "Worker 并发数", str(terminal.get("workerCount")), validate_workers)
    if workers is None:
        return CANCELLED
    name = prompt_checked(screen, "Worker 名称", terminal.get("workerName") or default_worker_name(), _check_name)
    if name is None:
        return CANCELLED
    if not ensure_valid_pairing_code(screen, config, server):
        return "未提供配对码，已取消。"
    port, workers = safe_int(port), safe_int(workers)
    config["terminalUi"].update({"publicServerUrl": normalized_server(server), "proxyPort": port,
                                 "workerCount": workers, "workerName": name})
    save_preferences(config)
    passed, text = test_proxy(port)
    if not passed:
        return text
    return start_worker(config, server, port, workers, name)[1]


def resume_worker_flow(screen, config):
    server, port, workers, name = remembered_worker_settings(config)
    if port is None:
        answer = prompt_checked(screen, "当前用户自己的 HTTP/mixed 代理端口", "", validate_port)
        if answer is None:
            return "已取消续跑 Worker。"
        port = safe_int(answer)
        config["terminalUi"]["proxyPort"] = port
        save_preferences(config)
    try:
        api_json(server, "/health", timeout=2.0)
    except Exception as error:
        return "控制器不可用：{}".format(error_text(error))
    passed, text = test_proxy(port)
    if not passed:
        return text
    if not ensure_valid_pairing_code(screen, config, server):
        return "配对码未通过校验，已取消续跑 Worker。"
    return start_worker(config, server, port, workers, name)[1]


def share_screen(screen, config):
    terminal = config["terminalUi"]
    server = prompt_checked(screen, "局域网用户可访问的控制器 URL", terminal.get("publicServerUrl") or "",
                            validate_server)
    if server is None:
        return
    if not ensure_valid_pairing_code(screen, config, server):
        return
    config["terminalUi"]["publicServerUrl"] = normalized_server(server)
    save_preferences(config)
    link = build_join_command(config)
    screen.timeout(KEY_TIMEOUT_MS)
    while True:
        screen.erase()
        height, width = screen.getmaxyx()
        draw_title_bar(screen, "Garvik · Worker 连接命令")
        safe_addstr(screen, 2, 2, "把应用内指令粘贴到 Garvik GUI；工作节点用户还须填写自己的代理端口，GUI 会在注册前自动预检。",
                    color(CP_MUTED) | _dim())
        lines = []
        for line in link.split("\n"):
            wrapped = textwrap.wrap(line, max(20, width - 6), break_long_words=False, break_on_hyphens=False)
            lines.extend(wrapped if wrapped else [""])
        for i, line in enumerate(lines[:max(0, height - 8)]):
            safe_addstr(screen, 4 + i, 2, line, color(CP_CARD))
        draw_bar(screen, height - 1, " C 复制命令（OSC52）  Q/Esc 返回", color(CP_TITLE))
        screen.refresh()
        key = _read_key(screen)
        if key in ("q", "Q") or _is_escape(key):
            return
        if key in ("c", "C"):
            osc52_copy(link)
            safe_addstr(screen, height - 3, 2, "已请求终端复制；若终端禁用 OSC52，可直接鼠标选择上方命令。", color(CP_GREEN))
            screen.refresh()
            time.sleep(1.2)


def logs_screen(screen):
    offset = 0
    screen.timeout(KEY_TIMEOUT_MS)
    while True:
        lines = capture_worker_log(300).splitlines()
        screen.erase()
        height, width = screen.getmaxyx()
        draw_title_bar(screen, "Garvik · Worker 日志")
        window = max(1, height - 3)
        end = len(lines) - offset
        for i, line in enumerate(lines[max(0, end - window):end]):
            safe_addstr(screen, 1 + i, 1, line)
        draw_bar(screen, height - 1, " ↑/↓ 滚动  R 刷新  Q/Esc 返回", color(CP_TITLE))
        screen.refresh()
        key = _read_key(screen)
        if key in ("q", "Q") or _is_escape(key):
            return
        if key == curses.KEY_UP or key in ("k", "K"):
            offset = min(len(lines), offset + 1)
        elif key == curses.KEY_DOWN or key in ("j", "J"):
            offset = max(0, offset - 1)


def _read_key(screen):
    """The next key within the key time-out, or None."""
    try:
        return screen.get_wch()
    except curses.error:
        return None


class Board:
    """The main loop's state: configuration, snapshot, notice and the refresh clock."""

    def __init__(self):
        self.config = load_config()
        self.snapshot = load_snapshot(self.config)
        self.refreshed = time.monotonic()
        self.notice = ""

    def refresh(self):
        try:
            self.config = load_config()
            self.snapshot = carry_last_snapshot(self.snapshot, load_snapshot(self.config))
        except Exception as error:
            self.notice = error_text(error)
        self.refreshed = time.monotonic()

    def reload_config(self):
        try:
            self.config = load_config()
        except Exception as error:
            self.notice = error_text(error)


def _run_action(screen, board, action):
    """Runs a flow; a failure it does not turn into a text itself (a missing program, a broken config.json)
    becomes the notice, so the terminal stays in its normal state."""
    try:
        text = action()
    except Exception as error:
        text = error_text(error)
    if text is not None and "\n" in str(text):
        message(screen, text)
    return text


def _stop_or_resume(screen, board):
    if download_session_state() == "running":
        if confirm(screen, "停止正在运行的本机下载？已下载的文件会保留"):
            board.notice = stop_local_download()[1]
            board.refresh()
    elif worker_session_state() == "running":
        if confirm(screen, "停止当前用户的后台 Worker？正在执行的任务会被中断并由控制器重新排队"):
            board.notice = stop_worker(board.config)[1]
            board.refresh()
    else:
        board.notice = _run_action(screen, board, lambda: resume_worker_flow(screen, board.config))
        board.refresh()
    board.refreshed = time.monotonic()


# Tried in this order when the locale the environment names is not installed on this machine.
FALLBACK_LOCALES = ("C.UTF-8", "C")
LOCALE_CATEGORIES = ("LC_CTYPE", "LC_COLLATE", "LC_MESSAGES", "LC_MONETARY", "LC_NUMERIC", "LC_TIME")


def _missing_locale_name():
    """The locale named by the environment that this machine lacks (LC_ALL, else each category's own variable
    or LANG), or "" when none of them can be told. Leaves LC_CTYPE changed; the caller sets the locale after."""
    overall = os.environ.get("LC_ALL")
    names = [overall] if overall else [os.environ.get(v) or os.environ.get("LANG") for v in LOCALE_CATEGORIES]
    for name in names:
        if not name:
            continue
        try:
            locale.setlocale(locale.LC_CTYPE, name)
        except locale.Error:
            return name
    return ""


def set_locale_from_environment():
    """Sets the locale the environment names. A locale this machine lacks (a LANG brought along over ssh from
    another machine, say) is replaced by the first of FALLBACK_LOCALES that is installed, and the dashboard
    starts anyway. Returns None when the environment's locale was set, else a notice naming both locales."""
    try:
        locale.setlocale(locale.LC_ALL, "")
        return None
    except locale.Error:
        pass
    missing = _missing_locale_name() or "LANG/LC_ALL"
    for name in FALLBACK_LOCALES:
        try:
            locale.setlocale(locale.LC_ALL, name)
        except locale.Error:
            continue
        return "本机未安装语言环境 {}，已改用 {}；`locale -a` 列出已安装的语言环境，可用其一设置 LANG。".format(
            missing, name)
    return "本机未安装语言环境 {}，也无法改用 C.UTF-8 或 C；`locale -a` 列出已安装的语言环境，可用其一设置 LANG。".format(
        missing)


def tui(screen, first_notice=""):
    """The main loop. The entry sets the locale before curses starts (ncurses reads the character set then) and
    passes what it has to say about it as the first notice."""
    setup_colors()
    _show_cursor(False)
    screen.keypad(True)
    screen.timeout(KEY_TIMEOUT_MS)
    board = Board()
    board.notice = first_notice or ""
    while True:
        if time.monotonic() - board.refreshed >= REFRESH_SECONDS:
            board.refresh()
        draw_dashboard(screen, board.config, board.snapshot, board.notice)
        key = _read_key(screen)
        if key is None:
            continue
        lowered = key.lower() if isinstance(key, str) else key
        if lowered == "q" or _is_escape(key):
            return 0
        if lowered == "r":
            board.refresh()
            board.notice = "已刷新。"
        elif lowered == "n":
            board.notice = _run_action(screen, board, lambda: new_download_flow(screen, board.config))
            board.refresh()
        elif lowered == "w":
            board.notice = _run_action(screen, board, lambda: join_worker_flow(screen, board.config))
            board.refresh()
        elif lowered == "c":
            _run_action(screen, board, lambda: share_screen(screen, board.config))
            board.reload_config()
            board.refreshed = 0.0
        elif lowered == "l":
            _run_action(screen, board, lambda: logs_screen(screen))
            board.refreshed = 0.0
        elif lowered == "s":
            _stop_or_resume(screen, board)
        elif lowered == "p":
            board.notice = _run_action(screen, board, lambda: update_pairing_code(screen, board.config))
            board.reload_config()
            board.refreshed = time.monotonic()


# ---------------------------------------------------------------------------------------------------------------
# Entry and self-test
# ---------------------------------------------------------------------------------------------------------------

HELP_LINES = ("Garvik full-screen Linux terminal UI", "Usage: garvik [--self-test]")


class StubController:
    """A loopback controller that answers the pairing check: 200 {"ok": true} for `code` at
    /v1/distributed/connect, 403 invalid_pairing_code otherwise. A context manager; stops within 2 s."""

    def __init__(self, code):
        expected = code

        class Handler(http.server.BaseHTTPRequestHandler):
            def log_message(self, *args):
                pass

            def do_POST(self):
                length = int(self.headers.get("content-length") or 0)
                try:
                    body = json.loads(self.rfile.read(length).decode("utf-8") or "null")
                except ValueError:
                    body = None
                valid = (self.path == "/v1/distributed/connect" and isinstance(body, dict)
                         and body.get("pairingCode") == expected)
                reply = json.dumps({"ok": True} if valid else {"error": PAIRING_ERROR}).encode("utf-8")
                self.send_response(200 if valid else 403)
                self.send_header("content-type", "application/json")
                self.send_header("content-length", str(len(reply)))
                self.end_headers()
                self.wfile.write(reply)

        self.server = http.server.HTTPServer(("127.0.0.1", 0), Handler)
        self.url = "http://127.0.0.1:{}".format(self.server.server_address[1])
        self.thread = threading.Thread(target=self.server.serve_forever, kwargs={"poll_interval": 0.05},
                                       daemon=True)

    def __enter__(self):
        self.thread.start()
        return self

    def __exit__(self, *exc):
        self.server.shutdown()
        self.server.server_close()
        self.thread.join(2.0)
        return False


def _check(condition, what):
    if not condition:
        raise AssertionError("self-test check failed: " + what)


SELF_TEST_VARIABLES = ("GARVIK_CLI_CONFIG", "XDG_CONFIG_HOME", "XDG_CACHE_HOME", "XDG_STATE_HOME")


def _restore_environment(saved):
    for name, value in saved.items():
        if value is None:
            os.environ.pop(name, None)
        else:
            os.environ[name] = value


def run_self_test():
    saved = {name: os.environ.get(name) for name in SELF_TEST_VARIABLES}
    folder = tempfile.mkdtemp(prefix="garvik-tui-self-test-")
    try:
        os.environ["GARVIK_CLI_CONFIG"] = os.path.join(folder, "config", "config.json")
        os.environ["XDG_CONFIG_HOME"] = os.path.join(folder, "xdg-config")
        os.environ["XDG_CACHE_HOME"] = os.path.join(folder, "xdg-cache")
        os.environ["XDG_STATE_HOME"] = os.path.join(folder, "xdg-state")
        _self_test_checks(folder)
    finally:
        _restore_environment(saved)
        shutil.rmtree(folder, ignore_errors=True)
    print("garvik curses self-test ok")
    return 0


def _self_test_checks(folder):
    config = load_config()
    _check(config["terminalUi"]["profile"] == "balanced", "default profile")

    url = "http://192.168.10.20:8000/garvik"
    config["terminalUi"]["proxyPort"] = 7890
    config["terminalUi"]["publicServerUrl"] = url
    config["pairingCode"] = "KITE LAMP"
    save_config(config)
    config = load_config()
    _check(config["terminalUi"]["proxyPort"] == 7890, "saved proxy port")

    link = urllib.parse.urlsplit(build_join_command(config))
    query = urllib.parse.parse_qs(link.query)
    _check(link.scheme == "garvik" and link.netloc == "join", "join link address")
    _check(query.get("server") == [url] and query.get("code") == ["KITE LAMP"], "join link query")

    _check(progress_bar_text(25.0, 30).endswith("25.0%"), "progress bar")
    _check(job_location({"options": {"outputDir": "/data/garvik/images/beijing"}}) == "images/beijing",
           "location of a POSIX folder")
    _check(job_location({"outputDir": "D:\\data\\output\\shanghai"}) == "output/shanghai", "location of a drive path")
    _check(job_location({}) == "?", "location without a folder")
    _check(job_state_label("completed_with_errors") == "完成(有失败)", "state label")
    _check([format_eta(s) for s in (120, 7200, 90000, None)] == ["2 分钟", "2.0 小时", "1 天 1 小时", "-"], "ETA")

    running = {"state": "running", "options": {"outputDir": "/data/sh"},
               "progress": {"total": 10, "completed": 4, "failed": 1, "skippedExisting": 3}}
    cancelled = {"state": "cancelled", "progress": {"total": 5, "completed": 5}}
    _check("跳过3" in job_row_text(running), "job row")
    totals = aggregate_progress([running, cancelled])
    _check((totals["total"], totals["completed"], totals["failed"], totals["remaining"]) == (10, 4, 1, 5)
           and abs(totals["percent"] - 50.0) < 1e-9, "aggregate progress")

    tracker = SpeedTracker(limit=5, min_interval=0)
    speeds = [tracker.observe(done, now) for done, now in ((0, 100), (10, 102), (20, 104), (24, 106))]
    _check(speeds == [None, 5.0, 5.0, 4.0], "speed tracker")

    previous = {"jobs": [{"id": "dist_test_1"}], "totals": totals, "workers": {"summary": {}}, "version": "0.2.19"}
    current = carry_last_snapshot(previous, dict(empty_snapshot(url), error="connection refused"))
    _check(current["stale"] and current["jobs"] == previous["jobs"] and "显示上次状态" in current["error"]
           and current["version"] == "0.2.19", "carried snapshot")

    config["terminalUi"]["workerSpec"] = worker_spec(url, 7717, 6, "remembered worker")
    _check(remembered_worker_settings(config) == (url, 7717, 6, "remembered worker"), "remembered worker")
    _check(parse_created_job("created distributed job dist_abc_1 with 5 panoids") == "dist_abc_1", "created job")
    _check(endpoint(url + "/", "/health") == url + "/health", "endpoint")
    _check(worker_spec(url + "/", 1, 1, "w") == worker_spec(url, 1, 1, "w"), "worker description of a trailing slash")
    _check(validate_profile("balanced") is None and validate_profile("unknown") is not None, "profile check")

    request = proxy_probe_tile_request()
    _check("panoid=" + PROXY_PROBE_PANOID in request.full_url and "cb_client=maps_sv.tactile" in request.full_url
           and request.get_header("User-agent") == PROXY_PROBE_USER_AGENT, "probe tile request")
    _check(os.path.realpath(worker_log_path()).startswith(os.path.realpath(folder) + os.sep), "log folder")

    with StubController("KITE LAMP") as stub:
        _check(test_pairing_code(stub.url, "KITE LAMP")[0] == "valid", "valid pairing code")
        _check(test_pairing_code(stub.url, "WRONG")[0] == "invalid", "invalid pairing code")

    _check_locale_fallback()


# A locale no machine installs, standing for one brought along from another machine.
MISSING_LOCALE = "xx_XX.UTF-8"


def _check_locale_fallback():
    saved_locale = locale.setlocale(locale.LC_ALL)
    saved = {name: os.environ.get(name) for name in ("LANG", "LC_ALL") + LOCALE_CATEGORIES}
    try:
        for name in LOCALE_CATEGORIES:
            os.environ.pop(name, None)
        for lang, overall in ((MISSING_LOCALE, None), ("C", MISSING_LOCALE), (MISSING_LOCALE, MISSING_LOCALE)):
            os.environ["LANG"] = lang
            if overall is None:
                os.environ.pop("LC_ALL", None)
            else:
                os.environ["LC_ALL"] = overall
            notice = set_locale_from_environment() or ""
            _check(MISSING_LOCALE in notice and ("已改用 C.UTF-8" in notice or "已改用 C；" in notice),
                   "fallback from a missing locale: " + notice)
        os.environ["LANG"] = "C"
        os.environ.pop("LC_ALL", None)
        _check(set_locale_from_environment() is None, "an installed locale is used as it is")
    finally:
        _restore_environment(saved)
        locale.setlocale(locale.LC_ALL, saved_locale)


def main(argv):
    if "--self-test" in argv:
        return run_self_test()
    if "-h" in argv or "--help" in argv:
        print("\n".join(HELP_LINES))
        return 0
    if not (sys.stdin.isatty() and sys.stdout.isatty()):
        print("error: garvik requires an interactive terminal; use garvik-tui for scripts", file=sys.stderr)
        return 2
    if curses is None:
        print("error: Python curses is unavailable: {}".format(CURSES_IMPORT_ERROR), file=sys.stderr)
        return 2
    os.environ.setdefault("ESCDELAY", "25")  # Esc answers at once rather than after a second
    locale_notice = set_locale_from_environment()
    try:
        return curses.wrapper(tui, locale_notice)
    except KeyboardInterrupt:
        return 130


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
