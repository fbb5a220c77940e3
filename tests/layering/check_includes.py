"""Checks every #include of src/ against the folder order: a folder may include only itself and the folders below it.

    platform <- core <- core/mapillary <- protocol <- service <- worker <- diagnostics <- commands
             <- console | web_launcher | terminal_ui <- bin/common <- bin

Folders on one step (console, web_launcher, terminal_ui) may not include each other. Test files may also include
the shared fakes under tests/. A project header is checked whether it is named in quotes or angle brackets, since
the compiler finds it either way. A path is checked as the compiler reads it, with "." and ".." parts resolved, so
"platform/../commands/registry.h" counts as commands; a path that climbs above the include root is outside the
order. Run with the source root as the only argument; prints each violation and exits 1.
"""

import os
import posixpath
import re
import sys

ORDER = [
    ["platform"],
    ["core"],
    ["core/mapillary"],
    ["protocol"],
    ["service"],
    ["worker"],
    ["diagnostics"],
    ["commands"],
    ["console", "web_launcher", "terminal_ui"],
    ["bin/common"],
    ["bin"],
]
LEVEL = {folder: level for level, folders in enumerate(ORDER) for folder in folders}
INCLUDE = re.compile(r'^\s*#\s*include\s*(?:"([^"]+)"|<([^>]+)>)')


def folder_of(path):
    """The folder of the order a path under src/ belongs to, or None."""
    parts = path.split("/")
    for depth in (2, 1):
        folder = "/".join(parts[:depth])
        if len(parts) > depth and folder in LEVEL:
            return folder
    return None


def project_roots(src):
    """The first path parts that name this project's headers: the folders of src/ and the shared tests/."""
    return {name for name in os.listdir(src) if os.path.isdir(os.path.join(src, name))} | {"tests"}


def violations(source_root):
    src = os.path.join(source_root, "src")
    roots = project_roots(src)
    for directory, _, names in os.walk(src):
        for name in sorted(names):
            if not name.endswith((".h", ".cpp")):
                continue
            path = os.path.join(directory, name)
            own = folder_of(os.path.relpath(path, src))
            is_test = name.endswith(("_test.cpp", "_fuzz.cpp"))
            with open(path, encoding="utf-8") as lines:
                for number, line in enumerate(lines, 1):
                    match = INCLUDE.match(line)
                    if not match:
                        continue
                    quoted, bracketed = match.groups()
                    written = quoted if quoted is not None else bracketed
                    target = posixpath.normpath(written)
                    climbs = target == ".." or target.startswith(("../", "/"))
                    if bracketed is not None and not climbs and target.split("/")[0] not in roots:
                        continue  # a system or library header
                    if target.startswith("tests/") and is_test:
                        continue
                    if "/" not in target and not climbs:
                        continue  # a generated or neighbouring file
                    other = None if climbs else folder_of(target)
                    where = f"{os.path.relpath(path, source_root)}:{number}: {written}"
                    if own is None or other is None:
                        yield f"{where} (outside the folder order)"
                    elif other != own and LEVEL[other] >= LEVEL[own]:
                        yield f"{where} ({own} may not include {other})"


def main():
    found = list(violations(sys.argv[1]))
    for violation in found:
        print(violation)
    return 1 if found else 0


if __name__ == "__main__":
    sys.exit(main())
