"""What a revision holds, computed once when it is written and kept in its manifest entry: the summary, the field
catalogue (columns, condition keys and the text copied for an assistant) and pages of rows."""

import json
import math

from .records import view

MAX_DISTINCT = 1000
MAX_EXAMPLES = 5
DEFAULT_PAGE_SIZE = 50
MAX_PAGE_SIZE = 200


def empty_summary():
    return {"count": 0, "uniqueImages": 0, "sequenceCount": 0, "timeRange": None, "years": {},
            "types": {"panorama": 0, "perspective": 0, "unknown": 0}, "missingCoordinates": 0, "missingDates": 0}


def summarise(records):
    summary = empty_summary()
    ids, sequences, years = set(), set(), {}
    start = end = None
    for record in records:
        fields = view(record)
        summary["count"] += 1
        if fields["id"] not in (None, ""):
            ids.add(str(fields["id"]))
        if fields["sequence"] not in (None, ""):
            sequences.add(str(fields["sequence"]))
        if fields["latitude"] is None or fields["longitude"] is None:
            summary["missingCoordinates"] += 1
        date = fields["date"]
        if date:
            start = date if start is None or date < start else start
            end = date if end is None or date > end else end
            year = date[:4]
            if year.isdigit():
                years[year] = years.get(year, 0) + 1
        else:
            summary["missingDates"] += 1
        summary["types"][fields["type"]] += 1
    summary["uniqueImages"] = len(ids)
    summary["sequenceCount"] = len(sequences)
    summary["timeRange"] = {"start": start, "end": end} if start else None
    summary["years"] = dict(sorted(years.items()))
    return summary


def _kind(value):
    if isinstance(value, bool):
        return "boolean"
    if isinstance(value, (int, float)):
        return "number"
    if isinstance(value, str):
        return "text"
    if isinstance(value, list):
        return "list"
    return "object"


def _rank(value):
    """Which values order among themselves for min and max: numbers (ints and floats alike), then texts."""
    if isinstance(value, (int, float)) and not isinstance(value, bool) and math.isfinite(value):
        return "number"
    return "text" if isinstance(value, str) else None


def catalogue(records):
    """One entry per top-level key: its type, how often it is present or missing, distinct values, range, examples."""
    entries, order = {}, []
    count = 0
    for record in records:
        count += 1
        for key, value in record.items():
            entry = entries.get(key)
            if entry is None:
                entry = entries[key] = {"key": key, "types": set(), "present": 0, "values": set(), "overflow": False,
                                        "min": None, "max": None, "examples": []}
                order.append(key)
            if value is None or value == "" or value == []:
                continue
            entry["present"] += 1
            entry["types"].add(_kind(value))
            marker = value if isinstance(value, (str, int, float, bool)) else json.dumps(value, sort_keys=True)
            if len(entry["values"]) < MAX_DISTINCT:
                entry["values"].add(marker)
            elif marker not in entry["values"]:
                entry["overflow"] = True
            rank = _rank(value)
            if rank is not None:
                if entry["min"] is None or _rank(entry["min"]) == rank and value < entry["min"]:
                    entry["min"] = value
                if entry["max"] is None or _rank(entry["max"]) == rank and value > entry["max"]:
                    entry["max"] = value
            if len(entry["examples"]) < MAX_EXAMPLES and marker not in entry["examples"]:
                entry["examples"].append(value if not isinstance(value, (dict, list)) else marker)
    result = []
    for key in order:
        entry = entries[key]
        types = entry["types"]
        result.append({"key": key, "type": types.pop() if len(types) == 1 else ("mixed" if types else "empty"),
                       "present": entry["present"], "missing": count - entry["present"],
                       "distinct": len(entry["values"]), "distinctCapped": entry["overflow"],
                       "min": entry["min"], "max": entry["max"], "examples": entry["examples"]})
    return result


def page_of(open_records, number, size):
    """One page of a revision's rows. open_records() gives a fresh iterator; rows off the page are not kept."""
    if isinstance(size, bool) or not isinstance(size, int) or size < 1:
        size = DEFAULT_PAGE_SIZE
    size = min(size, MAX_PAGE_SIZE)
    if isinstance(number, bool) or not isinstance(number, int) or number < 1:
        number = 1

    def read(number):
        first, rows, total = (number - 1) * size, [], 0
        for record in open_records():
            if first <= total < first + size:
                rows.append(record)
            total += 1
        return rows, total

    rows, total = read(number)
    pages = max(1, -(-total // size))
    if number > pages:
        # The revision holds fewer rows than when the page was asked for: the last page instead of an empty one.
        number = pages
        rows, total = read(number)
    return {"number": number, "size": size, "totalRows": total, "totalPages": pages, "rows": rows}
