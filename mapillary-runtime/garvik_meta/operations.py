"""Processing operations: the built-in ones and those of operation modules (.py files the user picks).

An operation module defines OPERATIONS, a list of dicts {name, label: [zh, en, es, ja], description?, providers?,
defaults?, fields?, apply(records, params, ctx) -> records}. ctx offers value(record) (the common fields),
provider, workspace_dir and progress(completed, total); it never offers the access token. Modules are loaded
afresh for each request, under a time limit, so a module that hangs while loading cannot hold garvik's
"operations" request (which has no cancel) for ever.
"""

import importlib.util
import math
import os
import signal
import time

from . import conditions as conds
from . import shapes
from .protocol import MetaError, one_line
from .records import view

MAX_STEPS = 100
MODULE_LOAD_SECONDS = 15
PROVIDERS = ["google", "mapillary"]
FIELD_TYPES = ("number", "text", "boolean", "select", "list", "json", "path", "conditions")


def _field(key, kind, label, **extra):
    return {"key": key, "type": kind, "label": label, **extra}


BUILT_INS = [
    {"name": "filter_by_conditions",
     "label": ["按条件筛选", "Filter by conditions", "Filtrar por condiciones", "条件で絞り込み"],
     "description": ["保留满足条件的记录（and 优先于 or）。", "Keep the records that meet the conditions (and binds before or).",
                     "Conserva los registros que cumplen las condiciones (and antes que or).",
                     "条件を満たすレコードを残します（and は or より先に結合）。"],
     "defaults": {"conditions": []},
     "fields": [_field("conditions", "conditions", ["条件", "Conditions", "Condiciones", "条件"])]},
    {"name": "filter_by_shape",
     "label": ["按形状筛选", "Filter by shape", "Filtrar por forma", "形状で絞り込み"],
     "description": ["保留位于形状内或距其边界不超过缓冲距离的记录。",
                     "Keep the records inside the shape or within the buffer of its edge.",
                     "Conserva los registros dentro de la forma o a menos del búfer de su borde.",
                     "形状の内側、または境界から緩衝距離以内のレコードを残します。"],
     "defaults": {"shape_path": "", "buffer": 0},
     "fields": [_field("shape_path", "path", ["形状文件", "Shape file", "Archivo de forma", "形状ファイル"],
                       extensions=["shp", "zip", "geojson", "json"]),
                _field("buffer", "number", ["缓冲（米）", "Buffer (m)", "Búfer (m)", "緩衝（m）"], min=0)]},
    {"name": "dedupe",
     "label": ["去重", "Remove duplicates", "Quitar duplicados", "重複を削除"],
     "description": ["按字段保留每个值的第一条记录。", "Keep the first record of each value of a field.",
                     "Conserva el primer registro de cada valor de un campo.", "フィールドの値ごとに最初のレコードを残します。"],
     "defaults": {"key": "id"},
     "fields": [_field("key", "text", ["字段", "Field", "Campo", "フィールド"])]},
    {"name": "thin_by_distance",
     "label": ["按距离抽稀", "Thin by distance", "Aclarar por distancia", "距離で間引き"],
     "description": ["在每个距离网格中只保留一条记录。", "Keep one record per grid cell of the given distance.",
                     "Conserva un registro por celda de la distancia dada.", "指定距離の格子ごとに 1 件だけ残します。"],
     "defaults": {"distance": 10, "prefer": "first"},
     "fields": [_field("distance", "number", ["距离（米）", "Distance (m)", "Distancia (m)", "距離（m）"], min=0),
                _field("prefer", "select", ["保留", "Keep", "Conservar", "残す"],
                       options=[{"value": "first", "label": ["第一条", "First", "Primero", "最初"]},
                                {"value": "newest", "label": ["最新", "Newest", "Más reciente", "最新"]}])]},
    {"name": "sort",
     "label": ["排序", "Sort", "Ordenar", "並べ替え"],
     "description": ["按字段排序，缺失值排在最后。", "Sort by a field; missing values go last.",
                     "Ordena por un campo; los valores ausentes van al final.", "フィールドで並べ替え、欠損値は最後です。"],
     "defaults": {"key": "captured_at", "descending": False},
     "fields": [_field("key", "text", ["字段", "Field", "Campo", "フィールド"]),
                _field("descending", "boolean", ["降序", "Descending", "Descendente", "降順"])]},
    {"name": "limit",
     "label": ["限制数量", "Limit", "Limitar", "件数を制限"],
     "description": ["只保留前若干条记录。", "Keep only the first records.", "Conserva solo los primeros registros.",
                     "先頭のレコードだけを残します。"],
     "defaults": {"count": 1000},
     "fields": [_field("count", "number", ["数量", "Count", "Cantidad", "件数"], min=0)]},
]


class Context:
    """What an operation sees of the run besides its records."""

    def __init__(self, provider, workspace_dir, report_progress):
        self.provider = provider
        self.workspace_dir = workspace_dir
        self._progress = report_progress

    @staticmethod
    def value(record):
        return view(record)

    def progress(self, completed, total):
        if self._progress:
            self._progress(completed, total)


class _Timeout(Exception):
    pass


def _load_module(path, index):
    if not isinstance(path, str) or not path.strip():
        raise MetaError("an operation module path is empty")
    path = os.path.abspath(path.strip())
    if not path.endswith(".py") or not os.path.isfile(path):
        raise MetaError(f"an operation module must be an existing .py file: {path}")
    spec = importlib.util.spec_from_file_location(f"garvik_operation_module_{index}", path)

    def expire(signum, frame):
        raise _Timeout()

    previous = signal.signal(signal.SIGALRM, expire)
    signal.alarm(MODULE_LOAD_SECONDS)
    try:
        module = importlib.util.module_from_spec(spec)
        spec.loader.exec_module(module)
    except _Timeout:
        raise MetaError(f"operation module took longer than {MODULE_LOAD_SECONDS} s to load: {path}")
    except MetaError:
        raise
    except BaseException as error:  # a module's own failure, SystemExit included, is reported, not obeyed
        raise MetaError(f"operation module {path} failed to load: {type(error).__name__}: {one_line(error)}")
    finally:
        signal.alarm(0)
        signal.signal(signal.SIGALRM, previous)
    declared = getattr(module, "OPERATIONS", None)
    if not isinstance(declared, list):
        raise MetaError(f"operation module {path} defines no OPERATIONS list")
    found = []
    for entry in declared:
        if not isinstance(entry, dict) or not isinstance(entry.get("name"), str) or not entry["name"].strip():
            raise MetaError(f"operation module {path} has an operation without a name")
        if not callable(entry.get("apply")):
            raise MetaError(f"operation {entry['name']} of {path} has no apply function")
        label = entry.get("label")
        if isinstance(label, str):
            label = [label] * 4
        if not (isinstance(label, list) and len(label) == 4 and all(isinstance(t, str) for t in label)):
            label = [entry["name"]] * 4
        description = entry.get("description")
        if isinstance(description, str):
            description = [description] * 4
        if not (isinstance(description, list) and len(description) == 4):
            description = [""] * 4
        providers = entry.get("providers")
        found.append({"name": entry["name"], "label": label, "description": description,
                      "providers": providers if isinstance(providers, list) else list(PROVIDERS), "module": path,
                      "defaults": entry.get("defaults") if isinstance(entry.get("defaults"), dict) else {},
                      "fields": entry.get("fields") if isinstance(entry.get("fields"), list) else [],
                      "apply": entry["apply"]})
    return found


def catalogue(provider, module_paths):
    """Every operation offered for the provider: the built-ins, then each module's, names unique."""
    if module_paths is None:
        module_paths = []
    if not isinstance(module_paths, list):
        raise MetaError("operationModules must be a list of .py files")
    offered = [dict(op, providers=list(PROVIDERS), module=None) for op in BUILT_INS]
    names = {op["name"] for op in offered}
    for index, path in enumerate(dict.fromkeys(module_paths)):
        for op in _load_module(path, index):
            if op["name"] in names:
                raise MetaError(f"operation {op['name']} of {op['module']} is already defined")
            names.add(op["name"])
            offered.append(op)
    return [op for op in offered if provider is None or provider in op["providers"]]


def public(operations):
    return [{key: value for key, value in op.items() if key != "apply"} for op in operations]


def _number_param(step, key, default, low=0):
    value = step.get(key, default)
    if isinstance(value, str):
        try:
            value = float(value)
        except ValueError:
            pass
    if isinstance(value, bool) or not isinstance(value, (int, float)) or not math.isfinite(value) or value < low:
        raise MetaError(f"{step['name']}: {key} needs a valid number (at least {low})")
    return value


def check_steps(steps, offered):
    if steps is None:
        return []
    if isinstance(steps, dict) and "steps" in steps:  # a whole flow file given as the recipe
        steps = steps["steps"]
    if not isinstance(steps, list):
        raise MetaError("steps must be a list")
    if len(steps) > MAX_STEPS:
        raise MetaError(f"at most {MAX_STEPS} steps")
    by_name = {op["name"]: op for op in offered}
    checked = []
    for number, step in enumerate(steps, 1):
        if not isinstance(step, dict) or not isinstance(step.get("name"), str):
            raise MetaError(f"step {number} needs an operation name")
        op = by_name.get(step["name"])
        if op is None:
            raise MetaError(f"unknown operation for this provider: {step['name']}")
        params = dict(op.get("defaults") or {})
        params.update(step)
        if step["name"] == "filter_by_conditions":
            params["conditions"] = conds.check(params.get("conditions"))
        elif step["name"] == "filter_by_shape":
            params["buffer"] = _number_param(params, "buffer", 0)
            params["shape"] = shapes.load(params.get("shape_path"))
        elif step["name"] == "thin_by_distance":
            params["distance"] = _number_param(params, "distance", 10)
            if params.get("prefer", "first") not in ("first", "newest"):
                raise MetaError("thin_by_distance: prefer must be \"first\" or \"newest\"")
        elif step["name"] == "limit":
            params["count"] = int(_number_param(params, "count", 1000))
        elif step["name"] in ("dedupe", "sort"):
            if not isinstance(params.get("key"), str) or not params["key"].strip():
                raise MetaError(f"{step['name']}: a field key is required")
        checked.append((op, params))
    return checked


def _filter_by_shape(records, params):
    shape, buffer = params["shape"], params["buffer"]
    kept = []
    for record in records:
        fields = view(record)
        if fields["latitude"] is not None and fields["longitude"] is not None \
                and shape.keeps(fields["longitude"], fields["latitude"], buffer):
            kept.append(record)
    return kept


def _dedupe(records, params):
    seen, kept = set(), []
    for record in records:
        value = conds.lookup(record, view(record), params["key"])
        marker = repr(value)
        if value is conds._MISSING or value is None:
            kept.append(record)
        elif marker not in seen:
            seen.add(marker)
            kept.append(record)
    return kept


def _thin(records, params):
    distance = params["distance"]
    if distance <= 0:
        return list(records)
    located = [(index, record, view(record)) for index, record in enumerate(records)]
    if params.get("prefer") == "newest":
        located.sort(key=lambda item: -(item[2]["captured_at"] or -math.inf))
    cell_lat = math.degrees(distance / shapes.EARTH_RADIUS)
    taken, kept = set(), []
    for index, record, fields in located:
        lat, lon = fields["latitude"], fields["longitude"]
        if lat is None or lon is None:
            kept.append((index, record))
            continue
        row = math.floor(lat / cell_lat)
        # Cells keep their east-west size in metres by narrowing with the latitude of their row.
        cell_lon = cell_lat / max(math.cos(math.radians((row + 0.5) * cell_lat)), 1e-6)
        cell = (row, math.floor(lon / cell_lon))
        if cell not in taken:
            taken.add(cell)
            kept.append((index, record))
    kept.sort(key=lambda item: item[0])
    return [record for _, record in kept]


def _sort(records, params):
    key, descending = params["key"], bool(params.get("descending"))

    def order(record):
        value = conds.lookup(record, view(record), key)
        number = conds._number(value)
        if value is conds._MISSING or value is None or value == "":
            return (2, 0, "")
        return (0, number, "") if number is not None else (1, 0, str(value))
    present = [r for r in records if order(r)[0] < 2]
    missing = [r for r in records if order(r)[0] == 2]
    present.sort(key=order, reverse=descending)
    return present + missing


def _apply_built_in(name, records, params):
    if name == "filter_by_conditions":
        keep = conds.matcher(params["conditions"])
        return [r for r in records if keep(r)]
    if name == "filter_by_shape":
        return _filter_by_shape(records, params)
    if name == "dedupe":
        return _dedupe(records, params)
    if name == "thin_by_distance":
        return _thin(records, params)
    if name == "sort":
        return _sort(records, params)
    return records[:params["count"]]


def run_steps(records, checked, context, on_step=None):
    """Runs the checked steps over the records; returns the records and the report [{name, before, after, elapsedMs}]."""
    report = []
    for number, (op, params) in enumerate(checked, 1):
        started = time.monotonic()
        before = len(records)
        if op.get("module") is None:
            records = _apply_built_in(op["name"], records, params)
        else:
            public_params = {k: v for k, v in params.items() if k != "shape"}
            try:
                result = op["apply"](list(records), public_params, context)
            except MetaError:
                raise
            except (Exception, SystemExit) as error:  # a module's exit() is its failure, not the program's end
                raise MetaError(f"operation {op['name']} failed: {type(error).__name__}: {one_line(error)}")
            if not isinstance(result, list) or not all(isinstance(r, dict) for r in result):
                raise MetaError(f"operation {op['name']} must return a list of records")
            records = result
        report.append({"name": op["name"], "before": before, "after": len(records),
                       "elapsedMs": int((time.monotonic() - started) * 1000)})
        if on_step:
            on_step(number, len(checked), len(records))
    return records, report
