"""Area shapes for filter_by_shape: GeoJSON, ESRI shapefiles (also zipped), the buffer test and its outline.

Shapes are taken in WGS84 longitude/latitude only: a .prj naming a projected system is refused, as nothing here
reprojects. A shape is a list of polygons, each a list of rings of (lon, lat); inside means inside an odd number
of a polygon's rings (holes respected). Distances are measured in a local equirectangular projection around the
record, which is exact enough for buffers of a few kilometres.

Zip members are read in memory with their declared and their counted sizes capped, never extracted to disk.
"""

import hashlib
import json
import math
import os
import struct
import zipfile

from .protocol import MetaError, one_line

EARTH_RADIUS = 6371008.8
MAX_VERTICES = 1_000_000
MAX_SHAPE_BYTES = 256 * 1024 * 1024
MAX_ZIP_MEMBER = 256 * 1024 * 1024
POLYGON_TYPES = (5, 15, 25)


class Shape:
    def __init__(self, polygons):
        if not polygons:
            raise MetaError("the shape holds no polygon")
        self.polygons = polygons
        points = [p for polygon in polygons for ring in polygon for p in ring]
        self.bounds = (min(p[0] for p in points), min(p[1] for p in points),
                       max(p[0] for p in points), max(p[1] for p in points))
        self.segments = [(ring[i], ring[(i + 1) % len(ring)]) for polygon in polygons for ring in polygon
                         for i in range(len(ring))]

    def contains(self, lon, lat):
        for polygon in self.polygons:
            inside = False
            for ring in polygon:
                j = len(ring) - 1
                for i in range(len(ring)):
                    (xi, yi), (xj, yj) = ring[i], ring[j]
                    if (yi > lat) != (yj > lat) and lon < (xj - xi) * (lat - yi) / (yj - yi) + xi:
                        inside = not inside
                    j = i
            if inside:
                return True
        return False

    def distance(self, lon, lat):
        """Metres from the point to the nearest edge."""
        scale_x = math.radians(1) * EARTH_RADIUS * math.cos(math.radians(lat))
        scale_y = math.radians(1) * EARTH_RADIUS
        best = math.inf
        for (ax, ay), (bx, by) in self.segments:
            ax, ay = (ax - lon) * scale_x, (ay - lat) * scale_y
            bx, by = (bx - lon) * scale_x, (by - lat) * scale_y
            dx, dy = bx - ax, by - ay
            length = dx * dx + dy * dy
            t = 0.0 if length == 0 else max(0.0, min(1.0, -(ax * dx + ay * dy) / length))
            px, py = ax + t * dx, ay + t * dy
            best = min(best, px * px + py * py)
        return math.sqrt(best)

    def keeps(self, lon, lat, buffer):
        west, south, east, north = self.bounds
        margin_lat = math.degrees(buffer / EARTH_RADIUS)
        margin_lon = margin_lat / max(math.cos(math.radians(lat)), 1e-6)
        if not (west - margin_lon <= lon <= east + margin_lon and south - margin_lat <= lat <= north + margin_lat):
            return False
        return self.contains(lon, lat) or (buffer > 0 and self.distance(lon, lat) <= buffer)

    def geometry(self):
        polygons = [[[list(p) for p in ring] + [list(ring[0])] for ring in polygon] for polygon in self.polygons]
        if len(polygons) == 1:
            return {"type": "Polygon", "coordinates": polygons[0]}
        return {"type": "MultiPolygon", "coordinates": polygons}

    def outline(self, buffer):
        """The shape grown by `buffer` metres, each ring offset with mitred corners: approximate, for drawing only."""
        polygons = []
        for polygon in self.polygons:
            rings = []
            for index, ring in enumerate(polygon):
                rings.append(_offset_ring(ring, buffer if index == 0 else -buffer))
            polygons.append(rings)
        shape = Shape(polygons)
        return shape.geometry()


def _signed_area(points):
    return sum(points[i - 1][0] * points[i][1] - points[i][0] * points[i - 1][1] for i in range(len(points))) / 2


def _offset_ring(ring, grow):
    """Offsets a ring outward by `grow` metres (inward when negative), mitres capped at twice the distance."""
    lat0 = sum(p[1] for p in ring) / len(ring)
    scale_x = math.radians(1) * EARTH_RADIUS * math.cos(math.radians(lat0))
    scale_y = math.radians(1) * EARTH_RADIUS
    points = [(p[0] * scale_x, p[1] * scale_y) for p in ring]
    side = 1 if _signed_area(points) > 0 else -1  # counter-clockwise rings face outward on their right
    count = len(points)
    out = []
    for i in range(count):
        prev, here, nxt = points[i - 1], points[i], points[(i + 1) % count]
        normals = []
        for (ax, ay), (bx, by) in ((prev, here), (here, nxt)):
            length = math.hypot(bx - ax, by - ay) or 1.0
            normals.append((side * (by - ay) / length, -side * (bx - ax) / length))
        nx, ny = normals[0][0] + normals[1][0], normals[0][1] + normals[1][1]
        norm = math.hypot(nx, ny)
        if norm < 1e-9:
            nx, ny = normals[1]
            factor = grow
        else:
            nx, ny = nx / norm, ny / norm
            cosine = nx * normals[1][0] + ny * normals[1][1]
            factor = grow / max(cosine, 0.5)
        out.append(((here[0] + nx * factor) / scale_x, (here[1] + ny * factor) / scale_y))
    return out


def _ring(coordinates, counter):
    if not isinstance(coordinates, list):
        raise MetaError("a polygon ring must be a list of positions")
    ring = []
    for position in coordinates:
        if (not isinstance(position, list) or len(position) < 2
                or not all(isinstance(v, (int, float)) and not isinstance(v, bool) for v in position[:2])):
            raise MetaError("a polygon position must be [longitude, latitude]")
        lon, lat = float(position[0]), float(position[1])
        if not (math.isfinite(lon) and math.isfinite(lat) and -180 <= lon <= 180 and -90 <= lat <= 90):
            raise MetaError("shape coordinates are not WGS84 longitude/latitude degrees")
        ring.append((lon, lat))
    counter[0] += len(ring)
    if counter[0] > MAX_VERTICES:
        raise MetaError(f"the shape has more than {MAX_VERTICES} vertices")
    if len(ring) > 1 and ring[0] == ring[-1]:
        ring.pop()
    if len(ring) < 3:
        raise MetaError("a polygon ring needs at least three points")
    return ring


def _geojson_polygons(value, counter, out):
    if not isinstance(value, dict):
        raise MetaError("not a GeoJSON object")
    kind = value.get("type")
    if kind == "FeatureCollection":
        for feature in value.get("features") or []:
            _geojson_polygons(feature, counter, out)
    elif kind == "Feature":
        if value.get("geometry") is not None:
            _geojson_polygons(value["geometry"], counter, out)
    elif kind == "GeometryCollection":
        for geometry in value.get("geometries") or []:
            _geojson_polygons(geometry, counter, out)
    elif kind == "Polygon":
        out.append([_ring(ring, counter) for ring in value.get("coordinates") or []])
    elif kind == "MultiPolygon":
        for polygon in value.get("coordinates") or []:
            out.append([_ring(ring, counter) for ring in polygon or []])
    elif kind in ("Point", "MultiPoint", "LineString", "MultiLineString"):
        pass  # only areas count; a region file may carry markers beside its polygon
    else:
        raise MetaError(f"unsupported GeoJSON type: {kind}")
    return out


def _check_prj(text):
    if text is not None and "PROJCS" in text.upper():
        raise MetaError("the shapefile uses a projected coordinate system; only WGS84 longitude/latitude "
                        "(GEOGCS) shapes can be used")


def _shp_polygons(data, counter):
    if len(data) < 100 or struct.unpack(">i", data[:4])[0] != 9994:
        raise MetaError("not an ESRI shapefile (.shp)")
    kind = struct.unpack("<i", data[32:36])[0]
    if kind not in POLYGON_TYPES:
        raise MetaError(f"the shapefile holds shape type {kind}; only polygons can be used")
    polygons, offset = [], 100
    while offset + 8 <= len(data):
        length = struct.unpack(">i", data[offset + 4:offset + 8])[0] * 2
        content = data[offset + 8:offset + 8 + length]
        offset += 8 + length
        if len(content) < 4 or length < 0:
            raise MetaError("the shapefile is truncated")
        record_kind = struct.unpack("<i", content[:4])[0]
        if record_kind == 0:
            continue
        if record_kind not in POLYGON_TYPES or len(content) < 44:
            raise MetaError("the shapefile holds a record that is not a polygon")
        parts, points = struct.unpack("<ii", content[36:44])
        if parts < 1 or points < 0 or len(content) < 44 + 4 * parts + 16 * points:
            raise MetaError("the shapefile is truncated")
        starts = list(struct.unpack(f"<{parts}i", content[44:44 + 4 * parts])) + [points]
        base = 44 + 4 * parts
        coords = struct.unpack(f"<{2 * points}d", content[base:base + 16 * points])
        rings = []
        for start, end in zip(starts, starts[1:]):
            if not 0 <= start <= end <= points:
                raise MetaError("the shapefile has a bad ring index")
            rings.append(_ring([[coords[2 * k], coords[2 * k + 1]] for k in range(start, end)], counter))
        # Outer rings run clockwise in a shapefile; the holes that follow one belong to it.
        for ring in rings:
            if _signed_area(ring) <= 0 or not polygons:
                polygons.append([ring])
            else:
                polygons[-1].append(ring)
    return polygons


def _read_zip(path):
    try:
        archive = zipfile.ZipFile(path)
    except (zipfile.BadZipFile, OSError) as error:
        raise MetaError(f"cannot read {path}: {one_line(error)}")
    with archive:
        members = {info.filename.lower(): info for info in archive.infolist() if not info.is_dir()}
        shp = [name for name in members if name.endswith(".shp")]
        if len(shp) != 1:
            raise MetaError("the zip must hold exactly one .shp file")
        stem = shp[0][:-4]

        def member(name):
            info = members.get(name)
            if info is None:
                return None
            if info.file_size > MAX_ZIP_MEMBER:
                raise MetaError(f"{info.filename} in the zip is larger than {MAX_ZIP_MEMBER // (1024 * 1024)} MiB")
            with archive.open(info) as source:
                data = source.read(MAX_ZIP_MEMBER + 1)
            if len(data) > MAX_ZIP_MEMBER:
                raise MetaError(f"{info.filename} in the zip is larger than {MAX_ZIP_MEMBER // (1024 * 1024)} MiB")
            return data

        prj = member(stem + ".prj")
        return member(shp[0]), prj.decode("utf-8", "replace") if prj is not None else None


def load(path):
    """The Shape in a .geojson, .json, .shp (with its .prj beside it) or zipped shapefile."""
    if not isinstance(path, str) or not path.strip():
        raise MetaError("a shape path is required")
    path = os.path.abspath(path.strip())
    ext = os.path.splitext(path)[1].lower()
    counter = [0]
    try:
        if ext in (".geojson", ".json"):
            if os.path.getsize(path) > MAX_SHAPE_BYTES:
                raise MetaError(f"{path} is larger than 256 MiB")
            with open(path, encoding="utf-8-sig") as source:
                return Shape(_geojson_polygons(json.load(source), counter, []))
        if ext == ".zip":
            data, prj = _read_zip(path)
        elif ext == ".shp":
            if os.path.getsize(path) > MAX_SHAPE_BYTES:
                raise MetaError(f"{path} is larger than 256 MiB")
            with open(path, "rb") as source:
                data = source.read()
            prj_path = path[:-4] + ".prj"
            prj = None
            if os.path.isfile(prj_path):
                with open(prj_path, encoding="utf-8", errors="replace") as source:
                    prj = source.read(1024 * 1024)
        else:
            raise MetaError(f"unsupported shape file (shp, zip, geojson or json): {path}")
        _check_prj(prj)
        return Shape(_shp_polygons(data, counter))
    except MetaError:
        raise
    except UnicodeDecodeError:
        raise MetaError(f"{path} is not UTF-8 text")
    except (OSError, ValueError, RecursionError, struct.error) as error:
        raise MetaError(f"cannot read {path}: {one_line(error)}")


def stored_name(path, shape):
    """The file name a shape's normalised copy gets inside a project: its stem and a hash of its geometry."""
    stem = os.path.splitext(os.path.basename(path.strip()))[0]
    stem = "".join(c if c.isalnum() or c in "-_" else "-" for c in stem).strip("-")[:60] or "shape"
    digest = hashlib.sha256(json.dumps(shape.geometry()).encode()).hexdigest()[:8]
    return f"{stem}-{digest}.geojson"
