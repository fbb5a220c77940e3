"""Key/value conditions: [{key, op, value, logic}], the rules also written into the text copied for an assistant.

- A key is looked up among the view fields (latitude, longitude, date, ...), then the record's own keys, then as a
  dotted path into nested objects.
- == and != compare as numbers when both sides are finite numbers, else as exact text.
- > >= < <= compare as numbers; else two ISO-looking dates compare as text; anything else is false.
- contains / not_contains: case-insensitive substring (no patterns, so no runaway matching).
- empty: missing, null, blank text or an empty list; not_empty is its opposite. Their value is ignored.
- "and" binds tighter than "or": each "or" starts a new group, a record passes when any group passes entirely.
  The first condition's logic is ignored; an empty list keeps every record.
"""

import math
import re

from .protocol import MetaError
from .records import view

OPERATORS = ("==", "!=", ">", ">=", "<", "<=", "contains", "not_contains", "empty", "not_empty")
MAX_CONDITIONS = 200
ISO_DATE = re.compile(r"\d{4}-\d{2}(-\d{2})?([T ][0-9:.]+(Z|[+-]\d{2}:?\d{2})?)?")
_MISSING = object()


def check(conditions):
    if conditions is None:
        return []
    if not isinstance(conditions, list):
        raise MetaError("conditions must be a list")
    if len(conditions) > MAX_CONDITIONS:
        raise MetaError(f"at most {MAX_CONDITIONS} conditions")
    clean = []
    for number, condition in enumerate(conditions, 1):
        if not isinstance(condition, dict):
            raise MetaError(f"condition {number} must be an object")
        key, op = condition.get("key"), condition.get("op")
        if not isinstance(key, str) or not key.strip():
            raise MetaError(f"condition {number} needs a key")
        if op not in OPERATORS:
            raise MetaError(f"condition {number} has an unknown operator: {op}")
        logic = condition.get("logic", "and")
        if logic not in ("and", "or"):
            raise MetaError(f"condition {number} logic must be \"and\" or \"or\"")
        clean.append({"key": key.strip(), "op": op, "value": condition.get("value"), "logic": logic})
    return clean


def lookup(record, fields, key):
    if key in fields and fields[key] is not None:
        return fields[key]
    if key in record:
        return record[key]
    current = record
    for part in key.split("."):
        if isinstance(current, dict) and part in current:
            current = current[part]
        else:
            return _MISSING
    return current


def _number(value):
    if isinstance(value, bool):
        return None
    if isinstance(value, (int, float)):
        return float(value) if math.isfinite(value) else None
    if isinstance(value, str):
        try:
            number = float(value.strip())
        except ValueError:
            return None
        return number if math.isfinite(number) else None
    return None


def _text(value):
    if value is None or value is _MISSING:
        return ""
    if isinstance(value, bool):
        return "true" if value else "false"
    if isinstance(value, float) and value.is_integer():
        return str(int(value))
    return str(value)


def _empty(value):
    return value is _MISSING or value is None or value == [] or (isinstance(value, str) and not value.strip())


def test(actual, op, expected):
    if op == "empty":
        return _empty(actual)
    if op == "not_empty":
        return not _empty(actual)
    if op in ("contains", "not_contains"):
        found = _text(expected).lower() in _text(actual).lower() and actual is not _MISSING
        return found if op == "contains" else not found
    left, right = _number(actual), _number(expected)
    if op in ("==", "!="):
        same = left == right if left is not None and right is not None else _text(actual) == _text(expected)
        if actual is _MISSING:
            same = False
        return same if op == "==" else not same
    if left is not None and right is not None:
        pass
    elif isinstance(actual, str) and isinstance(expected, str) and ISO_DATE.fullmatch(actual.strip()) \
            and ISO_DATE.fullmatch(expected.strip()):
        left, right = actual.strip(), expected.strip()
    else:
        return False
    return {">": left > right, ">=": left >= right, "<": left < right, "<=": left <= right}[op]


def matcher(conditions):
    """A predicate over records for checked conditions."""
    groups = []
    for index, condition in enumerate(conditions):
        if index == 0 or condition["logic"] == "or":
            groups.append([])
        groups[-1].append(condition)
    if not groups:
        return lambda record: True

    def keep(record):
        fields = view(record)
        return any(all(test(lookup(record, fields, c["key"]), c["op"], c["value"]) for c in group)
                   for group in groups)
    return keep
