"""Talking to the controller (address rule, JSON calls, the pairing check) and the check of the user's proxy port
before a download or a worker starts. Every server here is a loopback stub."""

import json
import os
import unittest
import urllib.parse

import garvik_curses as gc
from dashboard_testing import IsolatedTest, StubServer, json_reply, unused_port


JPEG = b"\xff\xd8\xff\xe0\x00\x10JFIF\x00" + b"\x00" * 64


class AccessTest(IsolatedTest):
    def serve(self, routes):
        stub = StubServer(routes)
        self.addCleanup(stub.stop)
        return stub


class ServerAddressTest(AccessTest):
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


class ApiJsonTest(AccessTest):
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


class PairingCodeTest(AccessTest):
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


class ProxyCheckTest(AccessTest):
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
