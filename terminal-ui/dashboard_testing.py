"""What the dashboard's test modules share: a test case isolated from the user's files, settings and tmux server,
and a free loopback port."""

import http.server
import json
import os
import secrets
import shutil
import socket
import subprocess
import tempfile
import threading
import unittest
import urllib.parse

import garvik_curses as gc

TMUX = shutil.which("tmux") or "tmux"  # found once: some tests change PATH


class IsolatedTest(unittest.TestCase):
    """Every test runs with HOME, the XDG folders and config.json in a fresh temporary folder, the login "tester",
    no proxy or Garvik setting of the caller's environment, and a private tmux server (its socket in that folder)
    that is killed afterwards."""

    def setUp(self):
        saved = dict(os.environ)

        def restore():
            os.environ.clear()
            os.environ.update(saved)

        self.addCleanup(restore)
        self.folder = os.path.realpath(tempfile.mkdtemp(prefix="garvik-dashboard-test-"))
        self.addCleanup(shutil.rmtree, self.folder, True)
        for name in list(os.environ):
            if name.startswith("GARVIK_") or name.lower().endswith("_proxy") or name in ("TMUX", "TMUX_PANE"):
                del os.environ[name]
        self.home = os.path.join(self.folder, "home")
        os.makedirs(self.home)
        self.path = os.path.join(self.folder, "config", "config.json")
        os.environ.update({
            "HOME": self.home,
            "XDG_CONFIG_HOME": os.path.join(self.folder, "xdg-config"),
            "XDG_CACHE_HOME": os.path.join(self.folder, "xdg-cache"),
            "GARVIK_CLI_CONFIG": self.path,
            "LOGNAME": "tester",
            "USER": "tester",
            "TMUX_TMPDIR": self.folder,
        })
        saved_socket = gc.TMUX_SOCKET
        self.socket = "garvik-test-{}-{}".format(os.getpid(), secrets.token_hex(4))
        gc.TMUX_SOCKET = self.socket
        self.addCleanup(setattr, gc, "TMUX_SOCKET", saved_socket)
        # runs before the folder (and with it the socket) is removed
        self.addCleanup(subprocess.run, [TMUX, "-L", self.socket, "kill-server"], stdout=subprocess.DEVNULL,
                        stderr=subprocess.DEVNULL, timeout=10)


def unused_port():
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


class StubServer:
    """A loopback HTTP server answering from a table of path -> (status, headers, body), or (status, JSON value)
    for a JSON reply; other paths get 404 and
    a status of None closes the connection without a reply. It answers absolute-URL requests the same way, so it
    also stands in for a forward proxy. Every request is recorded as (method, request target, headers, body)."""

    def __init__(self, routes):
        owner = self
        self.routes = routes
        self.requests = []

        class Handler(http.server.BaseHTTPRequestHandler):
            timeout = 5

            def log_message(self, *args):
                pass

            def answer(self):
                length = int(self.headers.get("content-length") or 0)
                body = self.rfile.read(length) if length else b""
                owner.requests.append((self.command, self.path, self.headers, body))
                route = owner.routes.get(urllib.parse.urlsplit(self.path).path,
                                         (404, {"content-type": "application/json"}, b'{"error":"not_found"}'))
                status, headers, data = route if len(route) == 3 else json_reply(*route)
                if status is None:
                    self.close_connection = True
                    return
                data = data if isinstance(data, bytes) else json.dumps(data).encode("utf-8")
                self.send_response(status)
                for name, value in headers.items():
                    self.send_header(name, value)
                self.send_header("content-length", str(len(data)))
                self.end_headers()
                self.wfile.write(data)

            do_GET = do_POST = answer

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.server.daemon_threads = True
        self.port = self.server.server_address[1]
        self.url = "http://127.0.0.1:{}".format(self.port)
        self.thread = threading.Thread(target=self.server.serve_forever, kwargs={"poll_interval": 0.05},
                                       daemon=True)
        self.thread.start()

    def stop(self):
        self.server.shutdown()
        self.server.server_close()
        self.thread.join(5)


def json_reply(status, value):
    return (status, {"content-type": "application/json"}, value)


def json_reply(status, value):
    return (status, {"content-type": "application/json"}, value)
