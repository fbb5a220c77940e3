"""The area fetch: the Mapillary image metadata of a bounding box gathered into one complete metadata file.

Its request is one JSON object:
  {"accessToken", "bbox": [west, south, east, north], "outputDir", "proxyUrl", "retries", "timeoutSecs", "workers"}
and it writes JSON lines on standard output: {"completed": n, "total": m} while it works, then {"result": path}.

The Graph API caps how many images one reply may hold, so a box whose reply is full is split into four and each
quarter asked again. Every answered box is cached under outputDir/.garvik/mapillary-area/<box key>/, so fetching
the same area again (after a cancel, a crash or a failure) reads what was gathered and asks only for the rest.
A project's region fetch (mapillary_area) walks its boxes with the same class.

Settings: GARVIK_MAPILLARY_GRAPH_URL (default https://graph.mapillary.com), GARVIK_CA_FILE (an extra CA bundle),
GARVIK_MAPILLARY_AREA_LIMIT (images asked for per box, default 2000; a reply that holds that many is split).
"""

import concurrent.futures
import hashlib
import json
import os
import ssl
import sys
import threading
import time
import urllib.error
import urllib.parse
import urllib.request

from .workspace import write_atomic

FIELDS = ("id,geometry,computed_geometry,captured_at,compass_angle,computed_compass_angle,is_pano,camera_type,"
          "width,height,sequence,creator,thumb_256_url,thumb_1024_url,thumb_2048_url,thumb_original_url")
DEFAULT_PAGE_LIMIT = 2000
# Below this side (degrees, about a metre) a full reply is taken as it is instead of being split again.
MIN_SIDE = 1e-5
RETRIED_STATUSES = {408, 429} | set(range(500, 600))


class FetchError(Exception):
    pass


def page_limit():
    try:
        value = int(os.environ.get("GARVIK_MAPILLARY_AREA_LIMIT", ""))
    except ValueError:
        return DEFAULT_PAGE_LIMIT
    return value if 1 <= value <= DEFAULT_PAGE_LIMIT else DEFAULT_PAGE_LIMIT


def graph_base_url():
    base = os.environ.get("GARVIK_MAPILLARY_GRAPH_URL", "").strip() or "https://graph.mapillary.com"
    return base.rstrip("/")


def ssl_context():
    context = ssl.create_default_context()
    extra = os.environ.get("GARVIK_CA_FILE")
    if extra:
        context.load_verify_locations(cafile=extra)
    return context


def build_opener(proxy_url):
    handlers = [urllib.request.HTTPSHandler(context=ssl_context())]
    if proxy_url:
        if "://" not in proxy_url:
            proxy_url = "http://" + proxy_url
        handlers.append(urllib.request.ProxyHandler({"http": proxy_url, "https": proxy_url}))
    return urllib.request.build_opener(*handlers)


def parse_request(text):
    try:
        request = json.loads(text)
    except ValueError as error:
        raise FetchError(f"request is not JSON: {error}")
    if not isinstance(request, dict):
        raise FetchError("request must be a JSON object")
    return request


def read_request(request):
    token = request.get("accessToken")
    if not isinstance(token, str) or not token.strip():
        raise FetchError("accessToken is missing")
    bbox = request.get("bbox")
    if (not isinstance(bbox, list) or len(bbox) != 4
            or not all(isinstance(v, (int, float)) and not isinstance(v, bool) for v in bbox)):
        raise FetchError("bbox must be four numbers [west, south, east, north]")
    west, south, east, north = (float(v) for v in bbox)
    if not (west < east and south < north):
        raise FetchError("bbox must satisfy west < east and south < north")
    output_dir = request.get("outputDir")
    if not isinstance(output_dir, str) or not output_dir.strip():
        raise FetchError("outputDir is missing")

    def count(key, default, low, high):
        value = request.get(key)
        if isinstance(value, bool) or not isinstance(value, int):
            return default
        return max(low, min(value, high))

    proxy = request.get("proxyUrl")
    return {
        "token": token.strip(),
        "bbox": (west, south, east, north),
        "output_dir": output_dir.strip(),
        "proxy": proxy.strip() if isinstance(proxy, str) and proxy.strip() else None,
        "retries": count("retries", 3, 1, 20),
        "timeout": count("timeoutSecs", 30, 1, 600),
        "workers": count("workers", 4, 1, 16),
    }


def box_key(box):
    return "_".join(f"{v:.7f}" for v in box)


def split(box):
    west, south, east, north = box
    mid_x, mid_y = (west + east) / 2, (south + north) / 2
    return [(west, south, mid_x, mid_y), (mid_x, south, east, mid_y),
            (west, mid_y, mid_x, north), (mid_x, mid_y, east, north)]


class AreaFetch:
    def __init__(self, request, out=sys.stdout, err=sys.stderr):
        self.request = request
        self.out = out
        self.err = err
        self.opener = build_opener(request["proxy"])
        self.base = graph_base_url()
        self.limit = page_limit()
        area = box_key(request["bbox"])
        self.area_key = hashlib.sha256(area.encode()).hexdigest()[:16]
        self.cache_dir = os.path.join(request["output_dir"], ".garvik", "mapillary-area", self.area_key)
        self.lock = threading.Lock()
        self.images = {}
        self.boxes_done = 0
        self.boxes_known = 1

    def say(self, value):
        with self.lock:
            self.out.write(json.dumps(value, ensure_ascii=False) + "\n")
            self.out.flush()

    def warn(self, text):
        # The token never reaches the output, even inside a server's answer.
        self.err.write(text.replace(self.request["token"], "[redacted]") + "\n")
        self.err.flush()

    def progress(self):
        with self.lock:
            completed = len(self.images)
            pending = self.boxes_known - self.boxes_done
            average = completed / self.boxes_done if self.boxes_done else 0
            total = completed + int(round(pending * average))
        self.say({"completed": completed, "total": max(total, completed)})

    def ask(self, box):
        query = urllib.parse.urlencode({"bbox": ",".join(repr(v) for v in box), "fields": FIELDS,
                                        "limit": self.limit})
        url = f"{self.base}/images?{query}"
        attempts = self.request["retries"]
        for attempt in range(attempts):
            last = attempt + 1 == attempts
            request = urllib.request.Request(url, headers={"Authorization": "OAuth " + self.request["token"]})
            try:
                with self.opener.open(request, timeout=self.request["timeout"]) as reply:
                    body = reply.read()
                try:
                    answer = json.loads(body)
                except ValueError:
                    raise FetchError(f"Graph API answered a box with text that is not JSON")
                data = answer.get("data") if isinstance(answer, dict) else None
                if not isinstance(data, list):
                    raise FetchError("Graph API answer has no data array")
                return [record for record in data if isinstance(record, dict) and "id" in record]
            except urllib.error.HTTPError as error:
                if error.code not in RETRIED_STATUSES or last:
                    raise FetchError(f"Graph API HTTP {error.code} for box {box_key(box)}")
                self.warn(f"Graph API HTTP {error.code} for box {box_key(box)}; retrying")
            except (urllib.error.URLError, OSError) as error:
                reason = getattr(error, "reason", error)
                if last:
                    raise FetchError(f"Graph API request failed for box {box_key(box)}: {reason}")
                self.warn(f"Graph API request failed for box {box_key(box)}: {reason}; retrying")
            time.sleep(0.5 * (attempt + 1))
        raise FetchError("no attempt made")

    def box(self, box):
        """The records of one box and whether the reply was full, from the cache when it holds the box."""
        cached = os.path.join(self.cache_dir, box_key(box) + ".json")
        try:
            with open(cached, encoding="utf-8") as source:
                entry = json.load(source)
            return entry["data"], entry["full"]
        except (OSError, ValueError, KeyError, TypeError):
            pass
        data = self.ask(box)
        full = len(data) >= self.limit
        os.makedirs(self.cache_dir, exist_ok=True)
        write_atomic(cached, json.dumps({"box": list(box), "full": full, "data": data}, ensure_ascii=False))
        return data, full

    def gather(self):
        """Every image of the box, splitting full boxes, in a stable order."""
        with concurrent.futures.ThreadPoolExecutor(max_workers=self.request["workers"]) as pool:
            running = {pool.submit(self.box, self.request["bbox"]): self.request["bbox"]}
            while running:
                done, _ = concurrent.futures.wait(running, return_when=concurrent.futures.FIRST_COMPLETED)
                for future in done:
                    box = running.pop(future)
                    data, full = future.result()
                    side = min(box[2] - box[0], box[3] - box[1])
                    with self.lock:
                        self.boxes_done += 1
                        if full and side > MIN_SIDE:
                            self.boxes_known += 4
                        else:
                            for record in data:
                                self.images.setdefault(str(record["id"]), record)
                    if full and side > MIN_SIDE:
                        for quarter in split(box):
                            running[pool.submit(self.box, quarter)] = quarter
                    elif full:
                        self.warn(f"box {box_key(box)} still holds {self.limit} images or more; some may be missing")
                    self.progress()
        return [self.images[key] for key in sorted(self.images, key=lambda k: (len(k), k))]

    def run(self):
        os.makedirs(self.request["output_dir"], exist_ok=True)
        self.say({"completed": 0, "total": 0})
        records = self.gather()
        result = os.path.join(self.request["output_dir"], f"mapillary-area-{self.area_key}.json")
        write_atomic(result, json.dumps(records, ensure_ascii=False, indent=2))
        self.say({"completed": len(records), "total": len(records)})
        self.say({"result": os.path.abspath(result)})
        return result
