"""Talking to the controller (address rule, JSON calls, the pairing check) and the check of the user's proxy port
before a download or a worker starts. Every server here is a loopback stub."""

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


def kill_tmux_server(folder, name):
    """Nothing here should start tmux; should something do so, its private server does not outlive the test."""
    if os.path.exists(os.path.join(folder, "tmux-{}".format(os.getuid()), name)):
        subprocess.run(["tmux", "-L", name, "kill-server"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                       timeout=10)

JPEG = b"\xff\xd8\xff\xe0\x00\x10JFIF\x00" + b"\x00" * 64


class IsolatedTest(unittest.TestCase):
    """Every test runs with HOME, the XDG folders and config.json in a fresh temporary folder, a private tmux
    socket, and without any proxy or Garvik setting from the caller's environment."""

    def setUp(self):
        saved = dict(os.environ)

        def restore():
            os.environ.clear()
            os.environ.update(saved)

        self.addCleanup(restore)
        self.folder = os.path.realpath(tempfile.mkdtemp(prefix="garvik-access-test-"))
        self.addCleanup(shutil.rmtree, self.folder, True)
        for name in list(os.environ):
            if name.startswith("GARVIK_") or name.lower().endswith("_proxy"):
                del os.environ[name]
        os.environ.update({
            "HOME": os.path.join(self.folder, "home"),
            "XDG_CONFIG_HOME": os.path.join(self.folder, "xdg-config"),
            "XDG_CACHE_HOME": os.path.join(self.folder, "xdg-cache"),
            "GARVIK_CLI_CONFIG": os.path.join(self.folder, "config", "config.json"),
            "TMUX_TMPDIR": self.folder,
        })

        saved_socket = gc.TMUX_SOCKET
        gc.TMUX_SOCKET = "garvik-test-{}-{}".format(os.getpid(), secrets.token_hex(4))
        self.addCleanup(setattr, gc, "TMUX_SOCKET", saved_socket)
        self.addCleanup(kill_tmux_server, self.folder, gc.TMUX_SOCKET)

    def serve(self, routes):
        stub = StubServer(routes)
        self.addCleanup(stub.stop)
        return stub


class StubServer:
    """A loopback HTTP server answering from a table of path -> (status, headers, body); other paths get 404 and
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
                status, headers, data = route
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


def unused_port():
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


class ServerAddressTest(IsolatedTest):
    def test_accepted_addresses(self):
        cases = [
            ("http://ctl:8787", "http://ctl:8787"),
            ("  https://ctl.lan:8443///  ", "https://ctl.lan:8443"),
            ("http://10.0.0.5:8000/garvik/", "http://10.0.0.5:8000/garvik"),
            ("http://[::1]:8787/", "http://[::1]:8787"),
        ]
        for text, expected in cases:
            with self.subTest(text=text):
                self.assertEqual(gc.normalized_server(text), expected)

    def test_refused_addresses(self):
        for text in ["HTTP://ctl:8787", "Https://ctl", "ctl:8787", "127.0.0.1:8787", "", "   ", None, "http://",
                     "http:///", "ftp://ctl", "http://ct l", "//ctl:8787"]:
            with self.subTest(text=text):
                with self.assertRaises(ValueError) as caught:
                    gc.normalized_server(text)
                self.assertEqual(str(caught.exception), "控制器地址必须以 http:// 或 https:// 开头")

    def test_endpoint_joins_with_one_slash(self):
        cases = [
            ("http://ctl:8787", "/health", "http://ctl:8787/health"),
            ("http://ctl:8787//", "//health", "http://ctl:8787/health"),
            ("http://ctl/garvik/", "v1/distributed/jobs?limit=50", "http://ctl/garvik/v1/distributed/jobs?limit=50"),
        ]
        for server, path, expected in cases:
            with self.subTest(server=server, path=path):
                self.assertEqual(gc.endpoint(server, path), expected)


class ApiJsonTest(IsolatedTest):
    def test_get_and_post(self):
        stub = self.serve({"/version": json_reply(200, {"version": "0.3.1"}),
                           "/v1/echo": json_reply(200, {"ok": True})})
        self.assertEqual(gc.api_json(stub.url + "/", "/version"), {"version": "0.3.1"})
        self.assertEqual(gc.api_json(stub.url, "v1/echo", "POST", {"name": "北京"}), {"ok": True})
        method, target, headers, body = stub.requests[1]
        self.assertEqual((method, target), ("POST", "/v1/echo"))
        self.assertEqual(headers.get("content-type"), "application/json")
        self.assertEqual(json.loads(body), {"name": "北京"})

    def test_reply_that_is_not_an_object(self):
        for body in (b"[1, 2]", b"null", b'"ok"', b"3"):
            with self.subTest(body=body):
                stub = self.serve({"/version": json_reply(200, body)})
                with self.assertRaises(ValueError) as caught:
                    gc.api_json(stub.url, "/version")
                self.assertEqual(str(caught.exception), "控制器返回了非对象 JSON")

    def test_error_status_carries_status_and_body(self):
        cases = [(500, b"database locked\n", "HTTP 500: database locked"), (503, b"", "HTTP 503")]
        for status, body, text in cases:
            with self.subTest(status=status):
                stub = self.serve({"/version": (status, {"content-type": "text/plain"}, body)})
                with self.assertRaises(gc.ControllerHttpError) as caught:
                    gc.api_json(stub.url, "/version")
                self.assertEqual(caught.exception.status, status)
                self.assertEqual(caught.exception.body, body.decode())
                self.assertEqual(str(caught.exception), text)

    def test_proxy_variables_are_ignored(self):
        dead = "http://127.0.0.1:{}".format(unused_port())
        for name in ("http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"):
            os.environ[name] = dead
        stub = self.serve({"/version": json_reply(200, {"version": "1"}),
                           "/v1/distributed/workers": json_reply(200, {"summary": {"online": 1}})})
        self.assertEqual(gc.api_json(stub.url, "/version"), {"version": "1"})
        self.assertEqual(stub.requests[0][1], "/version")  # asked directly, not in a proxy's absolute form
        snapshot = gc.load_snapshot({"serverUrl": stub.url}, gc.SpeedTracker())
        self.assertEqual((snapshot["controller"], snapshot["error"]), ("online", ""))
        with gc.StubController("KITE") as controller:
            self.assertEqual(gc.test_pairing_code(controller.url, "KITE")[0], "valid")


class PairingCodeTest(IsolatedTest):
    def test_stub_controller_answers(self):
        with gc.StubController("KITE LAMP") as controller:
            self.assertEqual(gc.test_pairing_code(controller.url, "KITE LAMP"), ("valid", "控制器配对码校验通过。"))
            self.assertEqual(gc.test_pairing_code(controller.url + "/", "kite lamp"),
                             ("invalid", "控制器拒绝了当前保存的配对码；请重新输入控制器提供的配对码。"))

    def test_replies_that_do_not_confirm_the_code(self):
        unconfirmed = ("error", "控制器未确认配对码有效，未启动 Worker。")
        cases = [
            (json_reply(403, {"error": "forbidden"}), ("error", "无法校验控制器配对码：HTTP 403")),
            ((403, {"content-type": "text/plain"}, b"nope"), ("error", "无法校验控制器配对码：HTTP 403")),
            (json_reply(403, [{"error": "invalid_pairing_code"}]), ("error", "无法校验控制器配对码：HTTP 403")),
            (json_reply(500, {"error": "invalid_pairing_code"}), ("error", "无法校验控制器配对码：HTTP 500")),
            (json_reply(200, {"ok": "true"}), unconfirmed),
            (json_reply(200, {"ok": 1}), unconfirmed),
            (json_reply(200, {}), unconfirmed),
            (json_reply(200, []), ("error", "无法校验控制器配对码：控制器返回了非对象 JSON")),
        ]
        for reply, expected in cases:
            with self.subTest(reply=reply):
                stub = self.serve({"/v1/distributed/connect": reply})
                self.assertEqual(gc.test_pairing_code(stub.url, "KITE"), expected)
                method, target, headers, body = stub.requests[0]
                self.assertEqual((method, target), ("POST", "/v1/distributed/connect"))
                self.assertEqual(json.loads(body), {"pairingCode": "KITE"})

    def test_unreachable_controller(self):
        state, text = gc.test_pairing_code("http://127.0.0.1:{}".format(unused_port()), "KITE")
        prefix = "无法校验控制器配对码："
        self.assertEqual(state, "error")
        self.assertTrue(text.startswith(prefix) and len(text) > len(prefix), text)


class ProxyCheckTest(IsolatedTest):
    """The stub plays the user's proxy and, behind it, Google's connectivity check and the tile server."""

    def setUp(self):
        super().setUp()
        saved_tile_url = gc.PROXY_PROBE_TILE_URL
        self.addCleanup(setattr, gc, "PROXY_PROBE_TILE_URL", saved_tile_url)

    def proxy(self, connect, tile):
        stub = self.serve({"/generate_204": connect, "/v1/tile": tile})
        os.environ["GARVIK_CONNECTIVITY_CHECK_URL"] = stub.url + "/generate_204"
        os.environ["GARVIK_TILE_URL_TEMPLATE"] = (
            stub.url + "/v1/tile?panoid={panoid}&zoom={zoom}&x={x}&y={y}")
        # the module reads the template once, at import
        gc.PROXY_PROBE_TILE_URL = stub.url + "/v1/tile"
        return stub

    def test_tile_url_follows_the_template(self):
        stub = self.proxy((204, {}, b""), (200, {}, b""))
        self.assertEqual(gc._probe_tile_url(), stub.url + "/v1/tile")
        os.environ["GARVIK_TILE_URL_TEMPLATE"] = "  "
        self.assertEqual(gc._probe_tile_url(), "https://streetviewpixels-pa.googleapis.com/v1/tile")

    def test_passing_proxy_and_the_requests_it_saw(self):
        stub = self.proxy((204, {}, b""), (200, {"content-type": "image/jpeg"}, JPEG))
        self.assertEqual(gc.test_proxy(stub.port), (
            True, "代理 http://127.0.0.1:{} 已通过 Google 连通性和真实街景瓦片检查。".format(stub.port)))
        targets = [target for _, target, _, _ in stub.requests]
        self.assertEqual(len(targets), 2)
        self.assertEqual(targets[0], stub.url + "/generate_204")
        tile = urllib.parse.urlsplit(targets[1])
        self.assertEqual(tile.scheme + "://" + tile.netloc + tile.path, stub.url + "/v1/tile")
        self.assertEqual(urllib.parse.parse_qsl(tile.query), [
            ("cb_client", "maps_sv.tactile"), ("panoid", "XoqMpBltkgKHqLEhej0Rsg"), ("zoom", "0"), ("x", "0"),
            ("y", "0")])
        headers = stub.requests[1][2]
        self.assertEqual(headers.get("User-Agent"), "Mozilla/5.0 (X11; Linux x86_64) Firefox/131.0")
        self.assertEqual(headers.get("Accept"), "*/*")
        self.assertEqual(headers.get("Accept-Language"), "en-US,en;q=0.9")

    def test_environment_does_not_steer_the_check_past_the_proxy(self):
        # The downloads send everything through --proxy-port whatever NO_PROXY says; so must the check.
        os.environ.update({"no_proxy": "*", "NO_PROXY": "*",
                           "http_proxy": "http://127.0.0.1:{}".format(unused_port())})
        stub = self.proxy((204, {}, b""), (200, {"content-type": "image/jpeg"}, JPEG))
        self.assertTrue(gc.test_proxy(stub.port)[0])
        targets = [target for _, target, _, _ in stub.requests]
        self.assertEqual(len(targets), 2)
        for target in targets:
            self.assertTrue(target.startswith(stub.url + "/"), target)

    def test_failing_checks(self):
        jpeg = {"content-type": "image/jpeg"}
        ok = (204, {}, b"")
        cases = [
            ((407, {"Proxy-Authenticate": 'Basic realm="proxy"'}, b""), ok,
             "Google 代理预检失败：HTTP 407 Proxy Authentication Required"),
            ((500, {}, b""), ok, "Google 代理预检失败：HTTP 500 Internal Server Error"),
            ((202, {}, b""), ok, "Google 代理预检返回 HTTP 202"),
            (ok, (200, {"content-type": "text/html; charset=utf-8"}, b"<html>blocked</html>"),
             "街景瓦片代理预检返回了无效内容（text/html）。"),
            (ok, (200, jpeg, b"GIF89a..."), "街景瓦片代理预检返回了无效内容（image/jpeg）。"),
            (ok, (200, jpeg, b"\xff\xd8"), "街景瓦片代理预检返回了无效内容（image/jpeg）。"),
            (ok, (200, {}, JPEG), "街景瓦片代理预检返回了无效内容（）。"),
            (ok, (404, {}, b""), "街景瓦片代理预检返回 HTTP 404"),
            (ok, (204, jpeg, b""), "街景瓦片代理预检返回 HTTP 204"),
        ]
        for connect, tile, expected in cases:
            with self.subTest(expected=expected):
                stub = self.proxy(connect, tile)
                self.assertEqual(gc.test_proxy(stub.port), (False, expected))

    def test_tile_connection_closed_without_reply(self):
        stub = self.proxy((204, {}, b""), (None, {}, b""))
        passed, text = gc.test_proxy(stub.port)
        prefix = "街景瓦片代理预检失败："
        self.assertFalse(passed)
        self.assertTrue(text.startswith(prefix) and len(text) > len(prefix), text)

    def test_accepted_jpeg_content_types(self):
        for content_type in ("image/jpeg; charset=binary", "IMAGE/JPEG"):
            with self.subTest(content_type=content_type):
                stub = self.proxy((200, {}, b""), (200, {"content-type": content_type}, JPEG))
                self.assertTrue(gc.test_proxy(stub.port)[0])

    def test_nothing_listening(self):
        stub = self.proxy((204, {}, b""), (200, {"content-type": "image/jpeg"}, JPEG))
        port = unused_port()
        self.assertEqual(gc.test_proxy(port), (False, "127.0.0.1:{} 无法连接：Connection refused".format(port)))
        self.assertEqual(stub.requests, [])


if __name__ == "__main__":
    unittest.main()
