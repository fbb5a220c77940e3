"""A project folder: the download workspace layout plus session.json, the project's manifest.

Every file is written to a dot-prefixed temp file beside it, synced and renamed over it, and session.json is
written last, so a kill at any moment leaves a manifest that names only complete files. Read-modify-write of the
manifest holds an flock on metadata/.session.lock (the kernel drops it when a killed writer dies).

Ids in the manifest are generated here and checked on every read; a request's revision id is only ever looked up
among them, never joined into a path.
"""

import contextlib
import fcntl
import json
import os
import re
import time

from .protocol import MetaError, dumps

SUBFOLDERS = ("images", "processed", "thumbnails", "metadata", "exports")
SESSION_FILE = "session.json"
LOCK_FILE = ".session.lock"
FORMAT = "garvik-session"
PROVIDERS = ("google", "mapillary")
RAW_ID = re.compile(r"raw-\d{4,}")
RESULT_ID = re.compile(r"result-\d{4,}")
DEFAULT_AREA = {"crawlingDistanceMeters": 463, "outdoorOnly": True, "includeHistory": False}


def now_millis():
    return int(time.time() * 1000)


def folder_name(name):
    """The folder a project or workspace of this name lives in, the same rule garvik's ensure_workspace applies."""
    text = name.strip()
    for char in '<>:"/\\|?*':
        text = text.replace(char, "-")
    text = text.rstrip(".")
    return text or "workspace"


def workspace_json(name):
    folder = folder_name(name)
    value = {"exports": "exports", "folder": folder, "images": "images", "metadata": "metadata", "name": name.strip(),
             "processed": "processed", "schemaVersion": 1, "thumbnails": "thumbnails"}
    return json.dumps(value, ensure_ascii=False, indent=2)


TEMP_FILE = re.compile(r"\..+\.(\d+)\.tmp")


def _replace(path, write):
    """Runs write(stream) into a dot-prefixed temp file beside path, syncs it and renames it over path."""
    folder, base = os.path.split(os.path.abspath(path))
    temp = os.path.join(folder, f".{base}.{os.getpid()}.tmp")
    try:
        with open(temp, "w", encoding="utf-8", newline="\n") as out:
            result = write(out)
            out.flush()
            os.fsync(out.fileno())
        os.replace(temp, path)
    except BaseException:
        with contextlib.suppress(OSError):
            os.unlink(temp)
        raise
    return result


def write_atomic(path, text):
    _replace(path, lambda out: out.write(text))


def write_lines_atomic(path, records):
    """Writes records as JSON Lines; returns how many were written."""
    def write(out):
        count = 0
        for record in records:
            out.write(dumps(record, separators=(",", ":")) + "\n")
            count += 1
        return count
    return _replace(path, write)


def sweep_temp_files(folder):
    """Removes the temp files a killed writer left behind; those of a live process are still being written."""
    try:
        names = os.listdir(folder)
    except OSError:
        return
    for name in names:
        match = TEMP_FILE.fullmatch(name)
        if not match:
            continue
        pid = int(match.group(1))
        if pid != os.getpid():
            try:
                os.kill(pid, 0)
                continue
            except ProcessLookupError:
                pass
            except OSError:
                continue
        with contextlib.suppress(OSError):
            os.unlink(os.path.join(folder, name))


def read_lines(path):
    with open(path, encoding="utf-8") as source:
        for line in source:
            if line.strip():
                yield json.loads(line)


def provider_of(value):
    if value not in PROVIDERS:
        raise MetaError(f"unknown provider: {value}")
    return value


class Project:
    """One project folder. `folder` is used exactly as given: garvik reads session.json under the untrimmed text."""

    def __init__(self, folder):
        self.folder = folder

    def path(self, *parts):
        return os.path.join(self.folder, *parts)

    @property
    def session_path(self):
        return self.path(SESSION_FILE)

    def raw_file(self, revision_id):
        return self.path("metadata", revision_id + ".jsonl")

    def result_file(self, revision_id):
        return self.path("processed", revision_id + ".jsonl")

    def exists(self):
        return os.path.isfile(self.session_path)

    @contextlib.contextmanager
    def locked(self):
        os.makedirs(self.path("metadata"), exist_ok=True)
        fd = os.open(self.path("metadata", LOCK_FILE), os.O_RDWR | os.O_CREAT, 0o644)
        try:
            fcntl.flock(fd, fcntl.LOCK_EX)
            for folder in (self.folder, self.path("metadata"), self.path("processed"), self.path("metadata", "shapes")):
                sweep_temp_files(folder)
            yield
        finally:
            os.close(fd)

    def load(self):
        if not self.exists():
            raise MetaError(f"not a metadata project (no session.json): {self.folder}")
        try:
            with open(self.session_path, encoding="utf-8") as source:
                manifest = json.load(source)
        except (OSError, ValueError, RecursionError) as error:
            raise MetaError(f"session.json cannot be read: {' '.join(str(error).split())}")
        return check_manifest(manifest)

    def save(self, manifest):
        manifest["updatedAtMillis"] = now_millis()
        write_atomic(self.session_path, json.dumps(manifest, ensure_ascii=False, indent=2, allow_nan=False) + "\n")

    def create(self, name, provider, source, bounds=None):
        if self.exists():
            raise MetaError(f"a project already exists in {self.folder}")
        for sub in SUBFOLDERS:
            os.makedirs(self.path(sub), exist_ok=True)
        write_atomic(self.path("workspace.json"), workspace_json(name))
        stamp = now_millis()
        manifest = {"schemaVersion": 1, "format": FORMAT, "name": name.strip() or folder_name(name),
                    "provider": provider_of(provider), "createdAtMillis": stamp, "updatedAtMillis": stamp,
                    "source": source, "boundsCoordinates": bounds, "rawRevisions": [], "revisions": [],
                    "downloads": [], "shapes": []}
        with self.locked():
            if self.exists():
                raise MetaError(f"a project already exists in {self.folder}")
            self.save(manifest)
        return manifest


def check_manifest(manifest):
    """session.json may have been edited or copied from elsewhere: its types are checked before anything uses it."""
    def fail(what):
        raise MetaError(f"session.json is invalid: {what}")

    if not isinstance(manifest, dict) or manifest.get("format") != FORMAT:
        fail("not a garvik session file")
    if not isinstance(manifest.get("name"), str):
        fail("name must be a text")
    if manifest.get("provider") not in PROVIDERS:
        fail("unknown provider")
    if not isinstance(manifest.get("source"), dict):
        fail("source must be an object")
    for key, pattern in (("rawRevisions", RAW_ID), ("revisions", RESULT_ID)):
        entries = manifest.setdefault(key, [])
        if not isinstance(entries, list):
            fail(f"{key} must be a list")
        for entry in entries:
            if not isinstance(entry, dict) or not isinstance(entry.get("id"), str) or not pattern.fullmatch(entry["id"]):
                fail(f"{key} holds an entry without a valid id")
    for key in ("downloads", "shapes"):
        if not isinstance(manifest.setdefault(key, []), list):
            fail(f"{key} must be a list")
    return manifest


def next_id(entries, prefix):
    numbers = [int(entry["id"].rsplit("-", 1)[1]) for entry in entries]
    return f"{prefix}-{max(numbers, default=0) + 1:04d}"


def find_revision(project, manifest, revision):
    """The manifest entry and records file a requested revision names; (None, None) for "raw" of an empty project."""
    if revision is None or revision == "":
        revision = "raw"
    if not isinstance(revision, str):
        raise MetaError("revision must be a text")
    if revision == "raw":
        raws = manifest["rawRevisions"]
        if not raws:
            return None, None
        entry = raws[-1]
        return entry, project.raw_file(entry["id"])
    for entry in manifest["rawRevisions"]:
        if entry["id"] == revision:
            return entry, project.raw_file(entry["id"])
    for entry in manifest["revisions"]:
        if entry["id"] == revision:
            return entry, project.result_file(entry["id"])
    raise MetaError(f"unknown revision: {revision}")
