"""Street View metadata of a region through an area job of the local controller service.

The job id and the service address go into session.json before the first poll, so garvik's cancel (which reads
session.json while this program runs) can stop the job on the controller. Fetching the same region again attaches
to that job: a running one is watched, a cancelled, failed or interrupted one is resumed with the probes it has
already checked, and a finished one is read. Controller calls never go through a proxy.
"""

import hashlib
import ipaddress
import json
import os
import re
import time
import urllib.error
import urllib.parse
import urllib.request

from .protocol import MetaError, one_line
from .workspace import write_atomic

JOBS = "/v1/area/jobs"
JOB_ID = re.compile(r"[A-Za-z0-9_-]{1,96}")
ENDED = ("completed", "completed_with_errors", "failed", "cancelled")
RESUMABLE = ("cancelled", "failed", "interrupted")
# A controller that stays unreachable this long ends the fetch; a short restart is waited out.
UNREACHABLE_SECONDS = 30
REQUEST_SECONDS = 30
MAX_REPLY_BYTES = 64 * 1024 * 1024
MAX_RESULT_BYTES = 512 * 1024 * 1024


def poll_seconds():
    try:
        value = float(os.environ.get("GARVIK_AREA_POLL_SECS", ""))
    except ValueError:
        return 1.0
    return value if 0.01 <= value <= 10 else 1.0


def service_base(url):
    """The controller's address as scheme://host:port; only a controller on this machine is used."""
    if not isinstance(url, str) or not url.strip():
        raise MetaError("serviceUrl is required: start the local controller service first")
    text = url.strip()
    parts = urllib.parse.urlsplit(text if "://" in text else "http://" + text)
    host = parts.hostname or ""
    try:
        port = parts.port
    except ValueError:
        port = None
        host = ""
    loopback = host == "localhost"
    if not loopback:
        try:
            loopback = ipaddress.ip_address(host).is_loopback
        except ValueError:
            loopback = False
    if parts.scheme not in ("http", "https") or not loopback or parts.username or parts.password:
        raise MetaError(f"the controller service must be an http(s) address on this machine: {text}")
    shown = f"[{host}]" if ":" in host else host
    port = port or (443 if parts.scheme == "https" else 80)
    return f"{parts.scheme}://{shown}:{port}"


class Unreachable(Exception):
    pass


class Missing(MetaError):
    """The controller does not know the job (a new database, or a job removed there)."""


class Controller:
    def __init__(self, base):
        self.base = base
        self.opener = urllib.request.build_opener(urllib.request.ProxyHandler({}))

    def call(self, method, path, body=None, limit=MAX_REPLY_BYTES):
        data = None if body is None else json.dumps(body, ensure_ascii=False).encode()
        request = urllib.request.Request(self.base + path, data=data, method=method)
        if data is not None:
            request.add_header("Content-Type", "application/json")
        try:
            with self.opener.open(request, timeout=REQUEST_SECONDS) as reply:
                text = reply.read(limit + 1)
        except urllib.error.HTTPError as error:
            detail = error.read(4096).decode("utf-8", "replace")
            try:
                parsed = json.loads(detail)
                detail = parsed.get("message") or parsed.get("error") or detail if isinstance(parsed, dict) else detail
            except ValueError:
                pass
            kind = Missing if error.code == 404 else MetaError
            raise kind(f"the controller answered {method} {path} with {error.code}: {one_line(detail)}")
        except (urllib.error.URLError, OSError) as error:
            raise Unreachable(one_line(getattr(error, "reason", error)))
        if len(text) > limit:
            raise MetaError(f"the controller's answer to {path} is too large")
        try:
            return json.loads(text)
        except ValueError:
            raise MetaError(f"the controller's answer to {path} is not JSON")

    def job(self, job_id):
        value = self.call("GET", f"{JOBS}/{job_id}")
        if not isinstance(value, dict) or not isinstance(value.get("state"), str):
            raise MetaError("the controller's job answer has no state")
        return value


def job_body(ring, area):
    return {"strategy": None, "boundsCoordinates": [{"lat": lat, "lng": lon} for lon, lat in ring],
            "crawlingDistanceMeters": area["crawlingDistanceMeters"],
            "options": {"outdoorOnly": area["outdoorOnly"], "searchType": "SVV_TILE_RPC_PHOTO",
                        "includeHistory": area["includeHistory"]},
            "filters": {"date": {"from": "", "to": ""}, "copyright": "", "sampleSize": 0},
            "seedPoints": None, "outputDir": None}


def job_key(body):
    return hashlib.sha256(json.dumps(body, sort_keys=True).encode()).hexdigest()[:16]


def _date_text(date):
    year, month, day = (date.get(k) for k in ("year", "month", "day"))
    if not isinstance(year, int) or isinstance(year, bool):
        return None
    if not isinstance(month, int) or isinstance(month, bool):
        return f"{year:04d}"
    if not isinstance(day, int) or isinstance(day, bool):
        return f"{year:04d}-{month:02d}"
    return f"{year:04d}-{month:02d}-{day:02d}"


def convert(result):
    """The project's records of a job result: one per panorama, at the panorama's own position."""
    rows = result.get("successResults") if isinstance(result, dict) else None
    if not isinstance(rows, list):
        raise MetaError("the area job result has no successResults")
    kept, seen = [], set()
    for row in rows:
        if not isinstance(row, dict) or not isinstance(row.get("panoId"), str) or row["panoId"] in seen:
            continue
        seen.add(row["panoId"])
        location = row.get("panoLocation") or row.get("location") or {}
        date = row.get("date") if isinstance(row.get("date"), dict) else {}
        kept.append({"provider": "google", "id": row["panoId"], "panoId": row["panoId"],
                     "latitude": location.get("lat"), "longitude": location.get("lng"),
                     "year": date.get("year"), "month": date.get("month"), "day": date.get("day"),
                     "date": _date_text(date), "copyright": row.get("copyright"), "source": row.get("source")})
    return kept


class AreaJobFetch:
    """One region fetch; `remember(fields)` stores job fields into the project's source (under its lock)."""

    def __init__(self, channel, base, remember):
        self.channel = channel
        self.controller = Controller(base)
        self.base = base
        self.remember = remember

    def _attempt(self, call):
        """Runs a controller call, waiting out a controller that is briefly unreachable."""
        started = time.monotonic()
        while True:
            try:
                return call()
            except Unreachable as error:
                if time.monotonic() - started > UNREACHABLE_SECONDS:
                    raise MetaError(f"Area service is unavailable: {error}")
                time.sleep(min(1.0, poll_seconds()))

    def start(self, body, known):
        """The job to watch: the remembered one for the same area when the controller still has it, else a new one."""
        key = job_key(body)
        job_id = known.get("jobId")
        if isinstance(job_id, str) and JOB_ID.fullmatch(job_id) and known.get("serviceUrl") == self.base \
                and known.get("jobKey") == key:
            try:
                job = self._attempt(lambda: self.controller.job(job_id))
            except Missing:
                job = None
            if job is not None:
                if job["state"] in RESUMABLE:
                    job = self._attempt(lambda: self.controller.call("POST", f"{JOBS}/{job_id}/resume"))
                self.remember({"jobId": job_id, "serviceUrl": self.base, "jobKey": key, "jobState": job.get("state")})
                return job_id
        created = self._attempt(lambda: self.controller.call("POST", JOBS, body))
        job_id = created.get("jobId") if isinstance(created, dict) else None
        if not isinstance(job_id, str) or not JOB_ID.fullmatch(job_id):
            raise MetaError("the controller answered a job id that is not safe to use")
        # Written before the first poll, so a cancel from now on reaches this job.
        self.remember({"jobId": job_id, "serviceUrl": self.base, "jobKey": key, "jobState": created.get("state")})
        return job_id

    def watch(self, job_id):
        last = None
        while True:
            job = self._attempt(lambda: self.controller.job(job_id))
            progress = job.get("progress") if isinstance(job.get("progress"), dict) else {}
            counts = tuple(progress.get(k) if isinstance(progress.get(k), int) else 0
                           for k in ("checkedLocations", "totalLocations", "uniquePanoIds"))
            if counts != last:
                last = counts
                self.channel.progress("area-job", counts[0], counts[1], counts[2], force=True)
            state = job["state"]
            if state in ENDED:
                self.remember({"jobState": state})
                if state == "failed":
                    raise MetaError(f"the area job failed: {one_line(job.get('message') or 'no message')}")
                if state == "cancelled":
                    raise MetaError("the area job was cancelled; fetching the same region again continues it")
                return
            time.sleep(poll_seconds())

    def result(self, job_id, save_path=None):
        result = self._attempt(lambda: self.controller.call("GET", f"{JOBS}/{job_id}/result?view=full",
                                                            limit=MAX_RESULT_BYTES))
        if save_path is not None:
            write_atomic(save_path, json.dumps(result, ensure_ascii=False) + "\n")
        return convert(result)
