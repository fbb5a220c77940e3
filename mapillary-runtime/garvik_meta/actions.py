"""The session actions: one handler per action name, each answering through the Channel.

Most handlers answer the session object: {workspaceDir, revision, manifest, summary, page, fields, files}. The
request is never echoed or written anywhere, since it carries the access token.
"""

import json
import os
import sys
import time
import traceback

from . import operations, records, shapes
from .protocol import Channel, MetaError, dumps, one_line
from .summary import catalogue, empty_summary, page_of, summarise
from .workspace import (DEFAULT_AREA, PROVIDERS, Project, find_revision, folder_name, next_id, now_millis,
                        read_lines, write_atomic, write_lines_atomic)

MAX_HIT_POINTS = 2000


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

    def _output_path(self, inputs=()):
        output = os.path.abspath(_text(self.request, "outputPath").strip())
        for path in inputs:
            if isinstance(path, str) and os.path.abspath(path.strip()) == output:
                raise MetaError(f"the output file is also an input: {output}")
            if isinstance(path, str) and os.path.exists(output) and os.path.exists(path.strip()) \
                    and os.path.samefile(output, path.strip()):
                raise MetaError(f"the output file is also an input: {output}")
        if not os.path.isdir(os.path.dirname(output)):
            raise MetaError(f"output folder does not exist: {os.path.dirname(output)}")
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
    "import": Session.console_import,
    "process": Session.console_process,
    "inspect": Session.console_inspect,
}
# Actions garvik accepts whose work this program does not do yet; they fail plainly instead of pretending.
NOT_YET = ("fetch", "quick_fetch", "session_fetch", "session_prepare_download", "session_record_download")


def run(request):
    """Answers one session request; returns the exit status."""
    channel = Channel()
    token = request.get("accessToken") if isinstance(request.get("accessToken"), str) else ""
    try:
        action = request.get("action")
        if not isinstance(action, str):
            raise MetaError("缺少元信息任务类型")
        if action in NOT_YET:
            raise MetaError(f"{action} is not available in this version of the metadata program")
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
