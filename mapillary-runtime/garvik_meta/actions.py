"""The session actions: one handler per action name, each answering through the Channel.

Most handlers answer the session object: {workspaceDir, revision, manifest, summary, page, fields, files}. The
request is never echoed or written anywhere, since it carries the access token.
"""

import copy
import json
import os
import re
import sys
import urllib.parse
import time
import traceback

from . import google_area, mapillary_area, operations, records, shapes
from .protocol import Channel, MetaError, dumps, one_line
from .summary import catalogue, empty_summary, page_of, summarise
from .workspace import (DEFAULT_AREA, PROVIDERS, Project, find_revision, folder_name, next_id, now_millis,
                        read_lines, write_atomic, write_lines_atomic)

MAX_HIT_POINTS = 2000
DOWNLOAD_ID = re.compile(r"[a-z0-9][a-z0-9-]{0,63}")
DOWNLOAD_MODES = ("local", "distributed")
FINAL_STATES = ("completed", "completed_with_errors", "cancelled", "failed", "interrupted")
IMAGE_SUBDIRS = ("mapillary", "images/mapillary")
MAX_SNAPSHOT_TEXT = 4096


def _text(request, key, required=True):
    value = request.get(key)
    if isinstance(value, str) and value.strip():
        return value
    if required:
        raise MetaError(f"{key} is required")
    return None


def _project(request):
    folder = _text(request, "workspaceDir")
    return Project(folder)


def _provider(request, manifest=None):
    value = request.get("provider")
    if not isinstance(value, str) or not value:
        value = manifest.get("provider") if manifest else None
    value = value or "mapillary"
    if value not in PROVIDERS:
        raise MetaError(f"unknown provider: {value}")
    return value


def _revision_records(entry, path):
    return list(read_lines(path)) if entry is not None else []


def session_object(project, manifest, revision="raw", page=1, page_size=None):
    entry, path = find_revision(project, manifest, revision)
    if entry is None:
        summary, fields = empty_summary(), []
        rows = page_of(lambda: iter(()), page, page_size)
    else:
        summary, fields = entry.get("summary") or empty_summary(), entry.get("fields") or []
        rows = page_of(lambda: read_lines(path), page, page_size)
    folder = os.path.abspath(project.folder)
    return {"workspaceDir": project.folder, "revision": revision or "raw", "manifest": manifest, "summary": summary,
            "page": rows, "fields": fields,
            "files": {"session": os.path.join(folder, "session.json"),
                      "revision": os.path.abspath(path) if path else None,
                      "metadataDir": os.path.join(folder, "metadata"), "processedDir": os.path.join(folder, "processed"),
                      "exportsDir": os.path.join(folder, "exports"), "imagesDir": os.path.join(folder, "images")}}


def _area_source(request):
    source = {"kind": "area"}
    for key, default in DEFAULT_AREA.items():
        value = request.get(key, default)
        if key == "crawlingDistanceMeters":
            if isinstance(value, bool) or not isinstance(value, (int, float)) or not value > 0:
                raise MetaError("crawlingDistanceMeters must be a positive number")
        elif not isinstance(value, bool):
            raise MetaError(f"{key} must be true or false")
        source[key] = value
    return source


def _bounds(value):
    """A region ring of [longitude, latitude] pairs (or {lat, lng|lon} objects), or None when none is given."""
    if value is None or value == []:
        return None
    if not isinstance(value, list) or len(value) < 3:
        raise MetaError("boundsCoordinates needs at least three [longitude, latitude] points")
    ring = []
    for point in value:
        if isinstance(point, dict):
            lon, lat = point.get("lng", point.get("lon")), point.get("lat")
        elif isinstance(point, list) and len(point) >= 2:
            lon, lat = point[0], point[1]
        else:
            lon = lat = None
        if not all(isinstance(v, (int, float)) and not isinstance(v, bool) for v in (lon, lat)) \
                or not (-180 <= lon <= 180 and -90 <= lat <= 90):
            raise MetaError("boundsCoordinates needs at least three [longitude, latitude] points in WGS84")
        ring.append([lon, lat])
    return ring


def _rectangle(bbox):
    """The console's [west, south, east, north] as a region ring."""
    if bbox in (None, []):
        return None
    if not isinstance(bbox, list) or len(bbox) != 4 \
            or not all(isinstance(v, (int, float)) and not isinstance(v, bool) for v in bbox):
        raise MetaError("bbox must be four numbers [west, south, east, north]")
    west, south, east, north = bbox
    if not (west < east and south < north):
        raise MetaError("bbox must satisfy west < east and south < north")
    return _bounds([[west, south], [east, south], [east, north], [west, north]])


def _without_secrets(value):
    """A job configuration fit for session.json: no access token anywhere, no credentials in proxy addresses."""
    if isinstance(value, dict):
        kept = {}
        for key, item in value.items():
            if key == "accessToken":
                continue
            if key == "proxyUrl" and isinstance(item, str):
                item = _proxy_without_login(item)
            kept[key] = _without_secrets(item)
        return kept
    if isinstance(value, list):
        return [_without_secrets(item) for item in value]
    return value


def _proxy_without_login(text):
    parts = urllib.parse.urlsplit(text if "://" in text else "http://" + text)
    if parts.username is None and parts.password is None:
        return text
    host = parts.hostname or ""
    if ":" in host:
        host = f"[{host}]"
    if parts.port is not None:
        host = f"{host}:{parts.port}"
    return urllib.parse.urlunsplit((parts.scheme, host, parts.path, parts.query, parts.fragment))


def _reduced_snapshot(snapshot):
    """What a finished run's snapshot is worth keeping: its scalars and its counter objects, no lists of tasks."""
    if not isinstance(snapshot, dict):
        return None

    def scalar(value):
        return value is None or isinstance(value, (bool, int, float)) or \
            (isinstance(value, str) and len(value) <= MAX_SNAPSHOT_TEXT)

    reduced = {}
    for key, value in snapshot.items():
        if "token" in key.lower():
            continue
        if scalar(value):
            reduced[key] = value
        elif isinstance(value, dict):
            inner = {k: v for k, v in value.items() if scalar(v) and "token" not in k.lower()}
            if inner:
                reduced[key] = inner
    return reduced


def _complete_mapillary(record):
    """Whether a record is a Graph API image the download engine can use without asking again."""
    return isinstance(record.get("id"), (str, int)) and not isinstance(record.get("id"), bool) and any(
        isinstance(record.get(key), dict) for key in ("geometry", "computed_geometry"))


class Session:
    def __init__(self, channel, request):
        self.out = channel
        self.request = request

    # -- project life -------------------------------------------------------------------------------------------

    def session_create(self):
        request = self.request
        parent, name = _text(request, "parentDir"), _text(request, "name")
        provider = _provider(request)
        project = Project(os.path.join(parent.strip(), folder_name(name)))
        if request.get("kind") == "project":
            source, bounds = {"kind": "area", **DEFAULT_AREA}, None
        else:
            source, bounds = _area_source(request), _bounds(request.get("boundsCoordinates"))
            source["boundsCoordinates"] = bounds
        manifest = project.create(name, provider, source, bounds)
        return session_object(project, manifest)

    def session_inspect(self):
        project = _project(self.request)
        manifest = project.load()
        page_size = self.request.get("pageSize")
        result = session_object(project, manifest, self.request.get("revision") or "raw",
                                self.request.get("page") or 1, page_size)
        modules = self.request.get("operationModules")
        if modules is not None:
            result["operations"] = operations.public(operations.catalogue(manifest["provider"], modules))
        return result

    def session_rename(self):
        project = _project(self.request)
        name = _text(self.request, "name").strip()
        with project.locked():
            manifest = project.load()
            manifest["name"] = name
            project.save(manifest)
        return session_object(project, manifest, self.request.get("revision") or "raw")

    def result_rename(self):
        project = _project(self.request)
        revision, name = _text(self.request, "revision"), _text(self.request, "name").strip()
        with project.locked():
            manifest = project.load()
            entry = next((e for e in manifest["revisions"] if e["id"] == revision), None)
            if entry is None:
                if revision == "raw" or any(e["id"] == revision for e in manifest["rawRevisions"]):
                    raise MetaError("original metadata revisions cannot be renamed")
                raise MetaError(f"unknown revision: {revision}")
            entry["name"] = name
            project.save(manifest)
        return session_object(project, manifest, revision)

    def operations(self):
        provider = self.request.get("provider")
        if provider is not None and provider not in PROVIDERS:
            raise MetaError(f"unknown provider: {provider}")
        return {"operations": operations.public(operations.catalogue(provider or "mapillary",
                                                                     self.request.get("operationModules")))}

    # -- inputs -------------------------------------------------------------------------------------------------

    def session_file_columns(self):
        path = os.path.abspath(_text(self.request, "path").strip())
        return records.columns(path)

    def _read_inputs(self, provider):
        def progress(done, files, count):
            self.out.progress("import", done, files, count, force=done == files)
        return records.read_inputs(self.request.get("inputPaths"), provider, self.request.get("columnMap"), progress)

    def session_import(self):
        request = self.request
        folder = request.get("workspaceDir")
        if isinstance(folder, str) and folder.strip():
            project = Project(folder)
            manifest = project.load() if project.exists() else None
        else:
            project, manifest = None, None
        provider = _provider(request, manifest)
        if manifest is not None and request.get("provider") not in (None, "", manifest["provider"]):
            raise MetaError(f"this project holds {manifest['provider']} metadata, not {request['provider']}")
        imported = self._read_inputs(provider)
        source = {"kind": "import", "inputPaths": [os.path.abspath(p.strip()) for p in request["inputPaths"]],
                  "columnMap": records.check_column_map(request.get("columnMap"))}
        if project is None:
            name = _text(request, "name")
            project = Project(os.path.join(_text(request, "parentDir").strip(), folder_name(name)))
            manifest = project.create(name, provider, source)
        elif manifest is None:
            # The console imports into the folder it names: the project is made there.
            manifest = project.create(os.path.basename(os.path.normpath(project.folder)), provider, source)
        return self._store_raw(project, imported, "import", source)

    def _store_raw(self, project, new_records, origin, source=None):
        self.out.progress("saving", 0, 1, len(new_records), force=True)
        with project.locked():
            manifest = project.load()
            revision = next_id(manifest["rawRevisions"], "raw")
            count = write_lines_atomic(project.raw_file(revision), new_records)
            manifest["rawRevisions"].append({
                "id": revision, "origin": origin, "file": f"metadata/{revision}.jsonl", "count": count,
                "summary": summarise(new_records), "fields": catalogue(new_records), "createdAtMillis": now_millis()})
            if source is not None:
                manifest["source"] = source
            project.save(manifest)
        return session_object(project, manifest)

    def _output_path(self, inputs=(), make_folder=False):
        """The output file's absolute path. With make_folder, its folder is made when missing, as a download makes
        its own; otherwise a missing folder is refused with the way on."""
        output = os.path.abspath(_text(self.request, "outputPath").strip())
        for path in inputs:
            if isinstance(path, str) and os.path.abspath(path.strip()) == output:
                raise MetaError(f"the output file is also an input: {output}")
            if isinstance(path, str) and os.path.exists(output) and os.path.exists(path.strip()) \
                    and os.path.samefile(output, path.strip()):
                raise MetaError(f"the output file is also an input: {output}")
        folder = os.path.dirname(output)
        if make_folder and not os.path.isdir(folder):
            try:
                os.makedirs(folder, exist_ok=True)
            except OSError as error:
                raise MetaError(f"output folder could not be created: {folder}: {error.strerror or error}; "
                                "choose a file in a folder this server can write") from None
        if not os.path.isdir(folder):
            raise MetaError(f"output folder does not exist: {folder}; create it first, or choose a file in a "
                            "folder that exists")
        return output

    def _write_array(self, path, items):
        write_atomic(path, "[\n" + ",\n".join(dumps(item, separators=(",", ":")) for item in items)
                     + ("\n]\n" if items else "]\n"))

    def quick_export(self):
        provider = _provider(self.request)
        output = self._output_path(self.request.get("inputPaths") or [])
        exported = self._read_inputs(provider)
        self._write_array(output, exported)
        return {"count": len(exported), "outputPath": output, "summary": {"count": len(exported)}}

    # -- processing ---------------------------------------------------------------------------------------------

    def _context(self, provider, folder):
        return operations.Context(provider, folder, lambda done, total: self.out.progress("process", done, total))

    def _offered(self, provider):
        return operations.catalogue(provider, self.request.get("operationModules"))

    def quick_process(self):
        provider = _provider(self.request)
        output = self._output_path(self.request.get("inputPaths") or [])
        checked = operations.check_steps(self.request.get("steps"), self._offered(provider))
        loaded = self._read_inputs(provider)
        result, report = operations.run_steps(loaded, checked, self._context(provider, self.request.get("workspaceDir")),
                                              self._step_progress)
        self._write_array(output, result)
        return {"count": len(result), "outputPath": output, "report": report, "summary": {"count": len(result)}}

    def _step_progress(self, done, total, count):
        self.out.progress("process", done, total, count, force=done == total)

    def _source_records(self, project, manifest, revision):
        entry, path = find_revision(project, manifest, revision)
        return _revision_records(entry, path)

    def session_preview(self):
        project = _project(self.request)
        manifest = project.load()
        provider = manifest["provider"]
        started = time.monotonic()
        steps = self.request.get("steps") or []
        checked = operations.check_steps(steps, self._offered(provider))
        loaded = self._source_records(project, manifest, self.request.get("revision") or "raw")
        before = len(loaded)
        if checked:
            head, (last_op, last_params) = checked[:-1], checked[-1]
            loaded, _ = operations.run_steps(loaded, head, self._context(provider, project.folder))
            before = len(loaded)
            loaded, _ = operations.run_steps(loaded, [(last_op, last_params)], self._context(provider, project.folder))
        points = []
        for record in loaded:
            fields = records.view(record)
            if fields["latitude"] is not None and fields["longitude"] is not None:
                points.append([fields["longitude"], fields["latitude"]])
        if len(points) > MAX_HIT_POINTS:
            stride = len(points) / MAX_HIT_POINTS
            points = [points[int(i * stride)] for i in range(MAX_HIT_POINTS)]
        buffer_geometry = None
        if checked and checked[-1][0]["name"] == "filter_by_shape" and checked[-1][1]["buffer"] > 0:
            buffer_geometry = checked[-1][1]["shape"].outline(checked[-1][1]["buffer"])
        return {"before": before, "after": len(loaded), "hitPoints": points, "bufferGeometry": buffer_geometry,
                "bufferApproximate": buffer_geometry is not None,
                "elapsedMs": int((time.monotonic() - started) * 1000)}

    def session_process(self, default_name=None):
        project = _project(self.request)
        manifest = project.load()
        provider = manifest["provider"]
        name = _text(self.request, "name", required=default_name is None) or default_name
        steps = self.request.get("steps")
        if isinstance(steps, dict) and "steps" in steps:
            steps = steps["steps"]
        checked = operations.check_steps(steps, self._offered(provider))
        parent = self.request.get("revision") or "raw"
        parent_entry, parent_path = find_revision(project, manifest, parent)
        loaded = _revision_records(parent_entry, parent_path)
        self.out.progress("process", 0, len(checked), len(loaded), force=True)
        result, report = operations.run_steps(loaded, checked, self._context(provider, project.folder),
                                              self._step_progress)
        self.out.progress("saving", len(checked), len(checked), len(result), force=True)
        modules = self.request.get("operationModules") or []
        with project.locked():
            manifest = project.load()
            revision = next_id(manifest["revisions"], "result")
            write_lines_atomic(project.result_file(revision), result)
            manifest["revisions"].append({
                "id": revision, "name": name.strip(), "kind": "result",
                "parent": parent_entry["id"] if parent_entry else None, "steps": steps or [],
                "operationModules": [os.path.abspath(p.strip()) for p in modules if isinstance(p, str) and p.strip()],
                "count": len(result), "summary": summarise(result), "fields": catalogue(result), "report": report,
                "file": f"processed/{revision}.jsonl", "createdAtMillis": now_millis()})
            project.save(manifest)
        answer = session_object(project, manifest, revision)
        answer["report"] = report
        return answer

    def session_shape_load(self):
        project = _project(self.request)
        path = _text(self.request, "path")
        shape = shapes.load(path)
        geometry = shape.geometry()
        with project.locked():
            manifest = project.load()
            folder = project.path("metadata", "shapes")
            os.makedirs(folder, exist_ok=True)
            stored = os.path.abspath(os.path.join(folder, shapes.stored_name(path, shape)))
            write_atomic(stored, json.dumps({"type": "FeatureCollection", "features": [
                {"type": "Feature", "properties": {"source": os.path.abspath(path.strip())}, "geometry": geometry}]},
                ensure_ascii=False) + "\n")
            if not any(entry.get("shapePath") == stored for entry in manifest["shapes"] if isinstance(entry, dict)):
                manifest["shapes"].append({"shapePath": stored, "source": os.path.abspath(path.strip()),
                                           "createdAtMillis": now_millis()})
                project.save(manifest)
        west, south, east, north = shape.bounds
        return {"shapePath": stored, "bounds": [west, south, east, north], "featureCount": len(shape.polygons),
                "geometry": geometry}

    # -- fetching a region ----------------------------------------------------------------------------------

    def _region(self, project, manifest, requested):
        """The ring to fetch: the request's while the project holds no records yet, else the stored one."""
        has_records = any(entry.get("count") for entry in manifest["rawRevisions"])
        if requested is not None and not has_records:
            return requested, True
        stored = manifest.get("boundsCoordinates")
        if stored is None and isinstance(manifest["source"].get("boundsCoordinates"), list):
            stored = manifest["source"]["boundsCoordinates"]
        if stored is None:
            if requested is not None:
                return requested, True
            raise MetaError("this project has no region to fetch: draw one first")
        return _bounds(stored), False

    def _fetch_into(self, project, requested):
        manifest = project.load()
        provider = _provider(self.request, manifest)
        if self.request.get("provider") not in (None, "", manifest["provider"]):
            raise MetaError(f"this project holds {manifest['provider']} metadata, not {self.request['provider']}")
        ring, replaces = self._region(project, manifest, requested)
        fetched = self._fetch_region(provider, ring, project.folder, project, manifest)
        self.out.progress("saving", 0, 1, len(fetched), force=True)
        with project.locked():
            manifest = project.load()
            source = manifest["source"]
            if replaces:
                manifest["boundsCoordinates"] = ring
                if source.get("kind") == "area":
                    source["boundsCoordinates"] = ring
            project.save(manifest)
        return self._store_raw(project, fetched, "fetch")

    def _area_settings(self, source):
        """The job's area settings: the request's where it gives valid ones, else the project's, else defaults."""
        settings = {}
        for key, default in DEFAULT_AREA.items():
            for value in (self.request.get(key), (source or {}).get(key), default):
                if key == "crawlingDistanceMeters":
                    if not isinstance(value, bool) and isinstance(value, (int, float)) and value > 0:
                        break
                elif isinstance(value, bool):
                    break
            settings[key] = value
        return settings

    def _fetch_region(self, provider, ring, folder, project=None, manifest=None):
        if provider == "mapillary":
            return mapillary_area.fetch_region(self.request, ring, self.out,
                                               os.path.join(folder, "metadata", "cache", "mapillary"))
        base = google_area.service_base(self.request.get("serviceUrl"))
        source = manifest["source"] if manifest else {}

        def remember(fields):
            if project is None:
                return
            with project.locked():
                current = project.load()
                current["source"].update(fields)
                project.save(current)

        job = google_area.AreaJobFetch(self.out, base, remember)
        self.out.progress("area-job", 0, 0, 0, force=True)
        job_id = job.start(google_area.job_body(ring, self._area_settings(source)), source)
        job.watch(job_id)
        saved = project.path("metadata", f"area-{job_id}.json") if project is not None else None
        return job.result(job_id, saved)

    def session_fetch(self):
        project = _project(self.request)
        return self._fetch_into(project, _bounds(self.request.get("boundsCoordinates")))

    def console_fetch(self):
        project = _project(self.request)
        ring = _rectangle(self.request.get("bbox"))
        if not project.exists():
            if ring is None:
                raise MetaError("bbox is required to fetch into a new project")
            name = os.path.basename(os.path.normpath(project.folder))
            source = {"kind": "area", **DEFAULT_AREA, "boundsCoordinates": ring}
            project.create(name, _provider(self.request), source, ring)
        return self._fetch_into(project, ring)

    def quick_fetch(self):
        provider = _provider(self.request)
        ring = _bounds(self.request.get("boundsCoordinates"))
        if ring is None:
            raise MetaError("boundsCoordinates needs at least three [longitude, latitude] points")
        output = self._output_path(make_folder=True)
        folder = _text(self.request, "workspaceDir", required=False) or os.path.dirname(output)
        fetched = self._fetch_region(provider, ring, folder)
        self.out.progress("saving", 0, 1, len(fetched), force=True)
        self._write_array(output, fetched)
        return {"count": len(fetched), "outputPath": output, "summary": {"count": len(fetched)}}

    # -- downloads ----------------------------------------------------------------------------------------------

    def _download_id(self, manifest):
        """The requested download's entry (None for a new one) and its id, checked before it names any file."""
        wanted = self.request.get("downloadId")
        entries = [entry for entry in manifest["downloads"] if isinstance(entry, dict)]
        if wanted is None or wanted == "":
            taken = {entry.get("id") for entry in entries}
            number = len(entries) + 1
            while f"run-{number:04d}" in taken:
                number += 1
            return None, f"run-{number:04d}"
        if not isinstance(wanted, str) or not DOWNLOAD_ID.fullmatch(wanted):
            raise MetaError("downloadId may hold only a-z, 0-9 and - (at most 64 characters)")
        return next((entry for entry in entries if entry.get("id") == wanted), None), wanted

    def _write_download_input(self, project, manifest, provider, path, download_id, mode):
        """Writes the run's input file; answers (inputPath, metadataFile)."""
        exports = project.path("exports")
        os.makedirs(exports, exist_ok=True)
        seen, ids, complete = set(), [], []
        everything_complete = True
        for record in read_lines(path):
            fields = records.view(record)
            image_id = record.get("panoId") if provider == "google" and record.get("panoId") else fields["id"]
            if image_id is None or str(image_id).strip() == "" or str(image_id) in seen:
                continue
            seen.add(str(image_id))
            ids.append(str(image_id))
            if provider == "mapillary":
                if _complete_mapillary(record):
                    complete.append({**record, "provider": "mapillary"})
                else:
                    everything_complete = False
        if not ids:
            raise MetaError("this revision holds no image ids to download")
        if provider == "mapillary" and everything_complete:
            target = os.path.abspath(os.path.join(exports, f"download-{download_id}.metadata.json"))
            self._write_array(target, complete)
            return target, target
        if provider == "mapillary" and mode == "distributed":
            raise MetaError("distributed downloads need complete Mapillary records; this revision holds only ids")
        suffix = "panoids" if provider == "google" else "ids"
        target = os.path.abspath(os.path.join(exports, f"download-{download_id}.{suffix}.txt"))
        write_atomic(target, "".join(image_id + "\n" for image_id in ids))
        return target, None

    def session_prepare_download(self):
        request = self.request
        project = _project(request)
        mode = request.get("mode") or "local"
        if mode not in DOWNLOAD_MODES:
            raise MetaError("mode must be local or distributed")
        config = request.get("config")
        if config is not None and not isinstance(config, dict):
            raise MetaError("config must be an object")
        with project.locked():
            manifest = project.load()
            provider = manifest["provider"]
            entry, path = find_revision(project, manifest, request.get("revision") or "raw")
            if entry is None:
                raise MetaError("this project holds no metadata to download yet")
            existing, download_id = self._download_id(manifest)
            input_path, metadata_file = self._write_download_input(project, manifest, provider, path, download_id, mode)
            output_dir = os.path.abspath(project.path("images", download_id))
            os.makedirs(output_dir, exist_ok=True)
            subdir = ((config or {}).get("mapillary") or {}).get("imageSubdir") \
                if isinstance((config or {}).get("mapillary"), dict) else None
            subdir = subdir if subdir in IMAGE_SUBDIRS else "mapillary"
            name = request.get("name") if isinstance(request.get("name"), str) and request["name"].strip() \
                else download_id
            server = request.get("serverUrl") if isinstance(request.get("serverUrl"), str) else ""
            fields = {"id": download_id, "name": name.strip(), "revision": entry["id"], "mode": mode,
                      "serverUrl": server, "config": _without_secrets(config or {}), "inputPath": input_path,
                      "outputDir": output_dir, "imageSubdir": subdir, "metadataFile": metadata_file}
            if existing is None:
                manifest["downloads"].append({**fields, "state": "prepared", "createdAtMillis": now_millis()})
            else:
                # A run already started keeps its state, so the front end resumes it instead of starting afresh.
                existing.update(fields)
                existing.setdefault("state", "prepared")
                existing["preparedAtMillis"] = now_millis()
            project.save(manifest)
        answer = session_object(project, manifest, request.get("revision") or "raw")
        answer["download"] = {"id": download_id, "inputPath": input_path, "outputDir": output_dir,
                              "imageSubdir": subdir, "metadataFile": metadata_file, "name": name.strip()}
        return answer

    def session_record_download(self):
        request = self.request
        project = _project(request)
        state = request.get("state")
        if state != "running" and state not in FINAL_STATES:
            raise MetaError(f"unknown download state: {state}")
        with project.locked():
            manifest = project.load()
            entry, download_id = self._download_id(manifest)
            if entry is None:
                raise MetaError(f"unknown download: {request.get('downloadId')}")
            entry["state"] = state
            if state == "running":
                job = request.get("jobId")
                entry["jobId"] = job if isinstance(job, str) else None
                if request.get("mode") in DOWNLOAD_MODES:
                    entry["mode"] = request["mode"]
                if isinstance(request.get("serverUrl"), str):
                    entry["serverUrl"] = request["serverUrl"]
                entry["startedAtMillis"] = now_millis()
                entry.pop("finishedAtMillis", None)
            else:
                entry["snapshot"] = _reduced_snapshot(request.get("snapshot"))
                entry["finishedAtMillis"] = now_millis()
            project.save(manifest)
        return session_object(project, manifest, request.get("revision") or "raw")

    # -- console ------------------------------------------------------------------------------------------------

    def console_import(self):
        return self.session_import()

    def console_process(self):
        return self.session_process(default_name=time.strftime("result-%Y%m%d-%H%M%S", time.gmtime()))

    def console_inspect(self):
        return self.session_inspect()


HANDLERS = {
    "operations": Session.operations,
    "session_create": Session.session_create,
    "session_inspect": Session.session_inspect,
    "session_rename": Session.session_rename,
    "result_rename": Session.result_rename,
    "session_file_columns": Session.session_file_columns,
    "session_import": Session.session_import,
    "quick_export": Session.quick_export,
    "quick_process": Session.quick_process,
    "session_preview": Session.session_preview,
    "session_process": Session.session_process,
    "session_shape_load": Session.session_shape_load,
    "session_fetch": Session.session_fetch,
    "quick_fetch": Session.quick_fetch,
    "session_prepare_download": Session.session_prepare_download,
    "session_record_download": Session.session_record_download,
    "fetch": Session.console_fetch,
    "import": Session.console_import,
    "process": Session.console_process,
    "inspect": Session.console_inspect,
}


def run(request):
    """Answers one session request; returns the exit status."""
    channel = Channel()
    token = request.get("accessToken") if isinstance(request.get("accessToken"), str) else ""
    try:
        action = request.get("action")
        if not isinstance(action, str):
            raise MetaError("缺少元信息任务类型")
        handler = HANDLERS.get(action)
        if handler is None:
            raise MetaError("元信息任务类型无效")
        channel.result(handler(Session(channel, request)))
        return 0
    except MetaError as error:
        text = str(error)
    except RecursionError:
        text = "input is nested too deeply"
    except MemoryError:
        text = "out of memory"
    except Exception as error:  # an unexpected failure still ends with one line, not a trace
        text = f"{type(error).__name__}: {one_line(error)}"
        if os.environ.get("GARVIK_DEBUG"):
            traceback.print_exc(file=sys.__stderr__)
    if token.strip():
        text = text.replace(token, "[redacted]").replace(token.strip(), "[redacted]")
    channel.error(text)
    return 1
