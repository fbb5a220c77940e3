#!/usr/bin/env python3
"""A loopback HTTPS stand-in for the Mapillary Graph API and its thumbnail URLs, for tests.

Its certificate comes from a throw-away test CA made with the openssl tool (make_test_ca); clients trust it
through GARVIK_CA_FILE. Everything is scripted by one config object:

  {"token": "...",                          # when set, Graph API requests need "Authorization: OAuth <token>"
   "images": {"<id>": {record}},            # records; "{base}" inside a text becomes this server's address
   "answers": {"<id>": ["429", "200"]},     # per id, one answer per request, the last one repeating:
                                            #   "200", any status number, "other-id", "not-json"
   "thumbs": {"<name>": "<file path>"},     # GET /thumbs/<name> serves the file
   "thumb_answers": {"<name>": ["503"]},    # scripted statuses before the file is served
   "cap": 2000}                             # most records one /images reply holds

Endpoints: GET /<id>?fields=..., GET /images?bbox=w,s,e,n&limit=n, GET /thumbs/<name>, GET /__stats (request
counts per path). As a program (--config file --dir folder) it prints one JSON line {"url", "ca"} and serves until
its standard input ends or --max-seconds pass, so it never outlives the test that started it.
"""

import argparse
import http.server
import json
import os
import ssl
import subprocess
import sys
import threading
import urllib.parse


def make_test_ca(folder):
    """A CA and a server certificate for 127.0.0.1 and localhost; returns (ca, cert, key) paths."""
    os.makedirs(folder, exist_ok=True)
    ca_key, ca = os.path.join(folder, "ca.key"), os.path.join(folder, "ca.pem")
    key, csr, cert = (os.path.join(folder, n) for n in ("server.key", "server.csr", "server.pem"))
    ext = os.path.join(folder, "server.ext")
    if os.path.exists(ca) and os.path.exists(cert):
        return ca, cert, key
    ec = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"]
    run = lambda *args: subprocess.run(["openssl", *args], check=True, capture_output=True, timeout=30)
    run("req", "-x509", *ec, "-keyout", ca_key, "-out", ca, "-days", "2", "-subj", "/CN=garvik test CA",
        "-addext", "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign,cRLSign")
    run("req", *ec, "-keyout", key, "-out", csr, "-subj", "/CN=127.0.0.1")
    with open(ext, "w") as out:
        out.write("subjectAltName=IP:127.0.0.1,DNS:localhost\nbasicConstraints=CA:FALSE\n"
                  "keyUsage=critical,digitalSignature\nextendedKeyUsage=serverAuth\n")
    run("x509", "-req", "-in", csr, "-CA", ca, "-CAkey", ca_key, "-CAcreateserial", "-out", cert, "-days", "2",
        "-extfile", ext)
    return ca, cert, key


class FakeGraphApi:
    def __init__(self, config, tls_dir):
        self.config = config
        self.ca, cert, key = make_test_ca(tls_dir)
        self.lock = threading.Lock()
        self.counts = {}
        self.served = {}
        fake = self

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def log_message(self, *args):
                pass

            def do_GET(self):
                fake.handle(self)

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.server.daemon_threads = True
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(cert, key)
        self.server.socket = context.wrap_socket(self.server.socket, server_side=True)
        self.url = f"https://127.0.0.1:{self.server.server_address[1]}"
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)

    def start(self):
        self.thread.start()
        return self

    def stop(self):
        self.server.shutdown()
        self.server.server_close()

    def stats(self):
        with self.lock:
            return dict(self.counts)

    def next_answer(self, table, key):
        with self.lock:
            answers = self.config.get(table, {}).get(key) or ["200"]
            index = self.served.get((table, key), 0)
            self.served[(table, key)] = index + 1
            return answers[min(index, len(answers) - 1)]

    def record(self, image_id):
        text = json.dumps(self.config.get("images", {}).get(image_id))
        return json.loads(text.replace("{base}", self.url))

    def handle(self, request):
        parsed = urllib.parse.urlsplit(request.path)
        path = parsed.path
        with self.lock:
            self.counts[path] = self.counts.get(path, 0) + 1
        if path == "/__stats":
            return self.reply(request, 200, json.dumps(self.stats()).encode())
        if path.startswith("/thumbs/"):
            name = path[len("/thumbs/"):]
            answer = self.next_answer("thumb_answers", name)
            file = self.config.get("thumbs", {}).get(name)
            if answer != "200":
                return self.reply(request, int(answer), b"")
            if not file:
                return self.reply(request, 404, b"")
            with open(file, "rb") as source:
                return self.reply(request, 200, source.read(), "image/jpeg")
        token = self.config.get("token")
        if token and request.headers.get("Authorization") != "OAuth " + token:
            return self.reply(request, 401, b'{"error":{"message":"invalid token"}}')
        if path == "/images":
            return self.area(request, urllib.parse.parse_qs(parsed.query))
        image_id = path.lstrip("/")
        answer = self.next_answer("answers", image_id)
        if answer == "not-json":
            return self.reply(request, 200, b"<html>not json</html>")
        if answer == "other-id":
            record = dict(self.record(image_id) or {}, id=image_id + "0")
            return self.reply(request, 200, json.dumps(record).encode())
        if answer != "200":
            return self.reply(request, int(answer), b'{"error":{}}')
        record = self.record(image_id)
        if record is None:
            return self.reply(request, 404, b'{"error":{}}')
        return self.reply(request, 200, json.dumps(record).encode())

    def area(self, request, query):
        try:
            west, south, east, north = (float(v) for v in query["bbox"][0].split(","))
        except (KeyError, ValueError):
            return self.reply(request, 400, b'{"error":{"message":"bad bbox"}}')
        limit = min(int(query.get("limit", ["2000"])[0]), int(self.config.get("cap", 2000)))
        found = []
        for image_id in sorted(self.config.get("images", {})):
            record = self.record(image_id)
            lon, lat = record["geometry"]["coordinates"][:2]
            if west <= lon < east and south <= lat < north:
                found.append(record)
        return self.reply(request, 200, json.dumps({"data": found[:limit]}).encode())

    def reply(self, request, status, body, content_type="application/json"):
        request.send_response(status)
        request.send_header("Content-Type", content_type)
        request.send_header("Content-Length", str(len(body)))
        request.end_headers()
        request.wfile.write(body)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--config", required=True)
    parser.add_argument("--dir", required=True)
    parser.add_argument("--max-seconds", type=float, default=120)
    args = parser.parse_args()
    with open(args.config, encoding="utf-8") as source:
        config = json.load(source)
    fake = FakeGraphApi(config, os.path.join(args.dir, "tls")).start()
    print(json.dumps({"url": fake.url, "ca": fake.ca}), flush=True)
    done = threading.Event()
    threading.Thread(target=lambda: (sys.stdin.read(), done.set()), daemon=True).start()
    done.wait(args.max_seconds)
    fake.stop()


if __name__ == "__main__":
    main()
