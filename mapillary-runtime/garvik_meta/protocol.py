"""The output discipline every action keeps.

Standard output carries one JSON value per line and nothing else: progress objects while the work runs, then one
result line {"workspace": ...}. garvik ends the session on the first line that is not JSON, so the real stdout is
taken away from everything but Channel at start-up; a module's print() (or a C extension writing to fd 1) lands on
standard error instead. Standard error holds one short line when the action fails.
"""

import json
import math
import os
import sys
import time

# Progress lines are for a person watching a bar; more than a few a second only costs garvik parsing.
PROGRESS_INTERVAL = 0.25


class MetaError(Exception):
    """A failure the user can act on; its text is the whole message shown."""


def finite(value):
    """The value with every NaN and infinity replaced by null, which JSON cannot hold."""
    if isinstance(value, float):
        return value if math.isfinite(value) else None
    if isinstance(value, dict):
        return {key: finite(item) for key, item in value.items()}
    if isinstance(value, (list, tuple)):
        return [finite(item) for item in value]
    return value


def dumps(value, **options):
    return json.dumps(finite(value), ensure_ascii=False, allow_nan=False, **options)


# garvik keeps the whole of standard error in memory and shows it on failure; what modules print is capped.
MAX_MODULE_OUTPUT = 64 * 1024


class _CappedText:
    """A text stream that passes on the first MAX_MODULE_OUTPUT characters and then one note, dropping the rest."""

    def __init__(self, target):
        self._target = target
        self._left = MAX_MODULE_OUTPUT

    def write(self, text):
        if self._left > 0:
            self._target.write(text[:self._left])
            self._left -= len(text)
            if self._left <= 0:
                self._target.write("\n(further output of operation modules dropped)\n")
        return len(text)

    def flush(self):
        self._target.flush()

    def __getattr__(self, name):
        return getattr(self._target, name)


class Channel:
    """The protocol's standard output. Create it once, before any other code may print."""

    def __init__(self):
        sys.stdout.flush()
        real = os.dup(1)
        os.dup2(2, 1)
        self._out = open(real, "w", encoding="utf-8", newline="\n", closefd=True)
        self._err = sys.stderr
        sys.stdout = sys.stderr = _CappedText(self._err)
        self._last_progress = 0.0

    def error(self, text):
        """The one line of a failure, past the cap on module output."""
        self._err.write(" ".join(text.split()) + "\n")
        self._err.flush()

    def line(self, value):
        self._out.write(dumps(value, separators=(",", ":")) + "\n")
        self._out.flush()

    def progress(self, stage, completed=0, total=0, images=0, force=False):
        now = time.monotonic()
        if not force and now - self._last_progress < PROGRESS_INTERVAL:
            return
        self._last_progress = now
        self.line({"completed": completed, "images": images, "stage": stage, "total": total})

    def result(self, value):
        self.line({"workspace": value})


def one_line(error):
    text = str(error) or type(error).__name__
    return " ".join(text.split())
