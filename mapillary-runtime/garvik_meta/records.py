"""Metadata records: reading input files (txt, csv, json, jsonl, geojson), the column map and the record view.

A record is a flat JSON object. Imported rows keep their unmapped columns, so conditions can test them, and gain
the mapped targets under their own names. Mapillary Graph API objects are kept whole; view() derives the common
fields from either form.
"""

import csv
import datetime
import json
import math
import os
import re

from .protocol import MetaError, one_line

# A JSON or GeoJSON input is parsed whole; anything larger has to come as JSON Lines or CSV, which are streamed.
MAX_JSON_BYTES = 256 * 1024 * 1024
MAX_CSV_FIELD = 16 * 1024 * 1024
COLUMNS_SAMPLE = 5
COLUMNS_SCAN = 200
INPUT_KINDS = ("txt", "csv", "json", "jsonl", "geojson")

DEFAULT_MAP = (
    ("id", ("source_id", "id", "panoid", "pano_id", "panoId")),
    ("latitude", ("latitude", "lat")),
    ("longitude", ("longitude", "lon", "lng")),
    ("captured_at", ("captured_at", "timestamp", "time")),
    ("date", ("date",)),
    ("sequence", ("sequence", "sequence_id")),
    ("heading", ("heading", "compass_angle", "north_angle")),
    ("width", ("width",)),
    ("height", ("height",)),
)
TARGETS = tuple(target for target, _ in DEFAULT_MAP)
NUMBER_TARGETS = ("latitude", "longitude", "heading", "width", "height")
MISSING_TEXTS = {"", "nan", "-nan", "+nan", "inf", "+inf", "-inf", "infinity", "-infinity", "null", "none"}

csv.field_size_limit(MAX_CSV_FIELD)


def kind_of(path):
    ext = os.path.splitext(path)[1].lower().lstrip(".")
    if ext not in INPUT_KINDS:
        raise MetaError(f"unsupported input file (txt, csv, json, jsonl or geojson): {path}")
    return ext


def reading(path, action):
    """Runs action(path) and turns the ways a file can be bad into one-line messages naming the file."""
    try:
        return action(path)
    except MetaError:
        raise
    except UnicodeDecodeError:
        raise MetaError(f"{path} is not UTF-8 text")
    except (ValueError, RecursionError, csv.Error, OSError) as error:
        raise MetaError(f"cannot read {path}: {one_line(error)}")


def load_json_file(path):
    if os.path.getsize(path) > MAX_JSON_BYTES:
        raise MetaError(f"{path} is larger than 256 MiB; use JSON Lines or CSV for inputs this large")
    with open(path, encoding="utf-8-sig") as source:
        return json.load(source)


def _json_rows(value):
    if isinstance(value, dict):
        if value.get("type") in ("FeatureCollection", "Feature"):
            features = value.get("features") if value["type"] == "FeatureCollection" else [value]
            yield from (_feature_row(f) for f in features or [] if isinstance(f, dict))
            return
        for key in ("data", "records", "images", "results", "successResults"):
            if isinstance(value.get(key), list):
                yield from _json_rows(value[key])
                return
        yield value
        return
    if isinstance(value, list):
        for item in value:
            if isinstance(item, dict):
                yield item
            elif isinstance(item, str) and item.strip():
                yield {"id": item.strip()}
        return
    raise MetaError("a JSON input must hold an object or an array of records")


def _feature_row(feature):
    row = dict(feature.get("properties") or {})
    geometry = feature.get("geometry")
    if isinstance(geometry, dict) and geometry.get("type") == "Point":
        coords = geometry.get("coordinates")
        if isinstance(coords, list) and len(coords) >= 2:
            row.setdefault("longitude", coords[0])
            row.setdefault("latitude", coords[1])
    if "id" not in row and isinstance(feature.get("id"), (str, int)):
        row["id"] = feature["id"]
    return row


def _csv_rows(path):
    with open(path, encoding="utf-8-sig", newline="") as source:
        for row in csv.DictReader(source):
            row.pop(None, None)  # cells beyond the header
            yield row


def _jsonl_rows(path):
    with open(path, encoding="utf-8-sig") as source:
        for number, line in enumerate(source, 1):
            if not line.strip():
                continue
            try:
                value = json.loads(line)
            except ValueError as error:
                raise MetaError(f"cannot read {path}: line {number}: {one_line(error)}")
            if isinstance(value, dict):
                yield value
            elif isinstance(value, str) and value.strip():
                yield {"id": value.strip()}


def _txt_rows(path):
    with open(path, encoding="utf-8-sig") as source:
        for line in source:
            if line.strip():
                yield {"id": line.strip()}


def rows(path):
    """Every row of an input file as a dict, streamed where the format allows it."""
    kind = kind_of(path)

    def generate(path):
        if kind == "csv":
            yield from _csv_rows(path)
        elif kind == "jsonl":
            yield from _jsonl_rows(path)
        elif kind == "txt":
            yield from _txt_rows(path)
        else:
            yield from _json_rows(load_json_file(path))

    iterator = generate(path)
    while True:
        try:
            row = reading(path, lambda _: next(iterator))
        except StopIteration:
            return
        yield row


def columns(path):
    """The columns, first rows and suggested column map of an input file, reading only its beginning."""
    kind = kind_of(path)
    sample, names = [], []
    scan = COLUMNS_SAMPLE if kind == "csv" else COLUMNS_SCAN
    for scanned, row in enumerate(rows(path), 1):
        if len(sample) < COLUMNS_SAMPLE:
            sample.append(row)
        names.extend(key for key in row if key not in names)
        if scanned >= scan:
            break
    if kind == "csv":
        def header(path):
            with open(path, encoding="utf-8-sig", newline="") as source:
                return next(csv.reader(source), [])
        names = reading(path, header)
    if kind == "txt":
        names = ["id"]
    return {"columns": names, "sample": sample, "suggestedMap": suggest_map(names)}


def suggest_map(names):
    lowered = {}
    for name in names:
        lowered.setdefault(name.lower(), name)
    suggestion = {}
    for target, sources in DEFAULT_MAP:
        for source in sources:
            if source.lower() in lowered:
                suggestion[target] = lowered[source.lower()]
                break
    return suggestion


def check_column_map(value):
    if value is None:
        return None
    if not isinstance(value, dict):
        raise MetaError("columnMap must be an object of target: column")
    clean = {}
    for target, source in value.items():
        if target not in TARGETS:
            raise MetaError(f"columnMap names an unknown target: {target}")
        if source is None or source == "":
            continue
        if not isinstance(source, str):
            raise MetaError(f"columnMap.{target} must be a column name")
        clean[target] = source
    return clean


def _number(value):
    if isinstance(value, bool):
        return None
    if isinstance(value, (int, float)):
        return value if math.isfinite(value) else None
    if isinstance(value, str):
        try:
            number = float(value.strip())
        except ValueError:
            return None
        if not math.isfinite(number):
            return None
        return int(number) if number.is_integer() and "." not in value and "e" not in value.lower() else number
    return None


def _cell(value):
    """A cell as a record keeps it: blank and not-a-number cells are null, so conditions see them as empty."""
    if isinstance(value, float) and not math.isfinite(value):
        return None
    if isinstance(value, str) and value.strip().lower() in MISSING_TEXTS:
        return None
    return value


PARTIAL_DATE = re.compile(r"\d{4}(-\d{2})?")


def parse_time(value):
    """Milliseconds since 1970 from epoch seconds or milliseconds, or from an ISO date or date-time."""
    if isinstance(value, str) and value.strip():
        text = value.strip()
        try:
            moment = datetime.datetime.fromisoformat(text.replace("Z", "+00:00"))
        except ValueError:
            moment = None
        if moment is not None:
            if moment.tzinfo is None:
                moment = moment.replace(tzinfo=datetime.timezone.utc)
            return int(moment.timestamp() * 1000)
    number = _number(value)
    if number is None:
        return None
    # Seconds until the year 5138; anything larger is already milliseconds.
    return int(number * 1000) if abs(number) < 1e11 else int(number)


def iso_date(millis):
    try:
        return datetime.datetime.fromtimestamp(millis / 1000, datetime.timezone.utc).strftime("%Y-%m-%d")
    except (OverflowError, OSError, ValueError):
        return None


def _date_text(value):
    """YYYY-MM-DD for a full date or a time; a year or a year and month stays as partial as it came."""
    if value is None:
        return None
    if isinstance(value, dict):  # {year, month, day} as an area job gives it
        parts = [value.get(key) for key in ("year", "month", "day")]
        if not isinstance(parts[0], int) or isinstance(parts[0], bool):
            return None
        text = f"{parts[0]:04d}"
        for part in parts[1:]:
            if not isinstance(part, int) or isinstance(part, bool) or part < 1:
                break
            text += f"-{part:02d}"
        return text
    if isinstance(value, str) and PARTIAL_DATE.fullmatch(value.strip()):
        return value.strip()
    millis = parse_time(value)
    if millis is None:
        text = str(value).strip()
        return text or None
    return iso_date(millis)


def normalise(row, provider, column_map):
    """One input row as a record of this provider, through the column map (the default map when it is None)."""
    mapping = column_map if column_map is not None else suggest_map(list(row))
    record = {}
    used = set(mapping.values())
    for target in TARGETS:
        source = mapping.get(target, target if column_map is None else None)
        value = _cell(row.get(source)) if source is not None else None
        if target in NUMBER_TARGETS:
            value = _number(value)
        elif target == "id" and value is not None:
            value = str(value).strip() or None
        elif target == "captured_at":
            value = parse_time(value)
        elif target == "date":
            value = _date_text(value)
        elif target == "sequence" and isinstance(value, dict):
            value = value.get("id")
        record[target] = value
    for key, value in row.items():
        if key not in used and key not in TARGETS:
            record[key] = _cell(value)
    if record.get("latitude") is None or record.get("longitude") is None:
        point = _geometry_point(row)
        if point:
            record["longitude"], record["latitude"] = point
    if record.get("date") is None and record.get("captured_at") is not None:
        record["date"] = iso_date(record["captured_at"])
    record["provider"] = provider
    if provider == "google" and record.get("id") is not None:
        record["panoId"] = record["id"]
    return record


def _geometry_point(record):
    for key in ("computed_geometry", "geometry"):
        geometry = record.get(key)
        if isinstance(geometry, dict):
            coords = geometry.get("coordinates")
            if isinstance(coords, list) and len(coords) >= 2:
                lon, lat = _number(coords[0]), _number(coords[1])
                if lon is not None and lat is not None:
                    return lon, lat
    return None


def view(record):
    """The common fields of a record, whichever form it has."""
    lat, lon = _number(record.get("latitude")), _number(record.get("longitude"))
    if lat is None or lon is None:
        point = _geometry_point(record)
        lon, lat = point if point else (None, None)
    captured = record.get("captured_at")
    captured = parse_time(captured) if captured is not None else None
    date = record.get("date")
    date = _date_text(date) if date is not None else (iso_date(captured) if captured is not None else None)
    heading = record.get("heading")
    if heading is None:
        heading = record.get("computed_compass_angle", record.get("compass_angle"))
    return {"id": record.get("id"), "latitude": lat, "longitude": lon, "captured_at": captured, "date": date,
            "sequence": record.get("sequence"), "heading": _number(heading), "width": _number(record.get("width")),
            "height": _number(record.get("height")), "type": image_type(record)}


def image_type(record):
    if record.get("provider") == "google":
        return "panorama"
    pano = record.get("is_pano")
    if isinstance(pano, bool):
        return "panorama" if pano else "perspective"
    camera = str(record.get("camera_type") or record.get("type") or "").lower()
    if camera in ("spherical", "equirectangular", "panorama"):
        return "panorama"
    if camera in ("perspective", "fisheye", "brown"):
        return "perspective"
    return "unknown"


def read_inputs(paths, provider, column_map, progress=None):
    """All records of the input files, normalised; progress(files_done, files, records) after each file."""
    if not isinstance(paths, list) or not paths or not all(isinstance(p, str) and p.strip() for p in paths):
        raise MetaError("inputPaths must list at least one file")
    column_map = check_column_map(column_map)
    records = []
    for done, path in enumerate(paths):
        path = os.path.abspath(path.strip())
        for row in rows(path):
            records.append(normalise(row, provider, column_map))
        if progress:
            progress(done + 1, len(paths), len(records))
    return records
