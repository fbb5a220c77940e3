"""Mapillary metadata of a region: the area fetch's box walk over the region's bounding box, its replies cached in
the project, then only the images inside the region itself kept.

The cache is the area fetch's own (one file per answered box, the data without paging links, never the token), so
a rerun after a cancel, a crash or a Graph API outage asks only for the boxes not yet answered.
"""

import os

from .area_fetch import AreaFetch, FetchError
from .protocol import MetaError
from .records import view
from .shapes import Shape

TOKEN_MISSING = "请输入 Mapillary Token，或设置 MAPILLARY_ACCESS_TOKEN"
MAX_REGION_POINTS = 10_000


def _count(request, key, default, low, high):
    value = request.get(key)
    if isinstance(value, bool) or not isinstance(value, int):
        return default
    return max(low, min(value, high))


class _RegionFetch(AreaFetch):
    """The area fetch speaking the session protocol: progress counts boxes, retries are not written to stderr."""

    def __init__(self, settings, channel, cache_dir):
        super().__init__(settings)
        self.cache_dir = os.path.join(cache_dir, self.area_key)
        self.channel = channel
        self.retries_seen = 0

    def say(self, value):
        pass

    def warn(self, text):
        # A successful session keeps standard error empty; a failure raises with its own message.
        self.retries_seen += 1

    def progress(self):
        with self.lock:
            done, known, images = self.boxes_done, self.boxes_known, len(self.images)
        self.channel.progress("fetch", done, known, images, force=done == known)


def fetch_region(request, ring, channel, cache_dir):
    """The Graph API records inside the ring ([longitude, latitude] points), each with provider "mapillary"."""
    token = request.get("accessToken")
    if not isinstance(token, str) or not token.strip():
        raise MetaError(TOKEN_MISSING)
    if len(ring) > MAX_REGION_POINTS:
        raise MetaError(f"the region has more than {MAX_REGION_POINTS} points")
    region = Shape([[ring]])
    west, south, east, north = region.bounds
    if not (west < east and south < north):
        raise MetaError("the region has no area")
    proxy = request.get("proxyUrl")
    settings = {"token": token.strip(), "bbox": (west, south, east, north), "output_dir": cache_dir,
                "proxy": proxy.strip() if isinstance(proxy, str) and proxy.strip() else None,
                "retries": _count(request, "retries", 3, 1, 20), "timeout": _count(request, "timeoutSecs", 30, 1, 600),
                "workers": _count(request, "workers", 4, 1, 16)}
    walk = _RegionFetch(settings, channel, cache_dir)
    channel.progress("fetch", 0, 1, 0, force=True)
    try:
        gathered = walk.gather()
    except FetchError as error:
        raise MetaError(str(error))
    kept = []
    for record in gathered:
        fields = view(record)
        if fields["latitude"] is None or fields["longitude"] is None:
            continue
        if region.contains(fields["longitude"], fields["latitude"]):
            kept.append({**record, "provider": "mapillary"})
    return kept
