#!/usr/bin/env python3
"""Gathers the Mapillary image metadata of a map area into one complete metadata file, and answers the metadata
sessions of garvik's front end.

This file only reads the request and hands it on; the work lives in the garvik_meta package beside it. A request
with an "action" is a session request (garvik_meta.actions; its contract: PROTOCOL.md). Any other request is an
area fetch (garvik_meta.area_fetch, which describes its request and output lines). Errors go to standard error,
never with the token in them; the exit status is 1 on failure.
Python 3 standard library only.
"""

import sys

from garvik_meta.area_fetch import AreaFetch, FetchError, parse_request, read_request

# garvik's own request body limit; a larger request cannot have come from it.
MAX_REQUEST_BYTES = 64 * 1024 * 1024


def main():
    token = None
    try:
        data = sys.stdin.buffer.read(MAX_REQUEST_BYTES + 1)
        if len(data) > MAX_REQUEST_BYTES:
            raise FetchError("request is larger than 64 MiB")
        request = parse_request(data.decode("utf-8", "replace"))
        if "action" in request:
            from garvik_meta import actions
            return actions.run(request)
        request = read_request(request)
        token = request["token"]
        AreaFetch(request).run()
        return 0
    except FetchError as error:
        text = str(error)
    except Exception as error:  # an unexpected failure still ends with a message, not a bare trace
        text = f"{type(error).__name__}: {error}"
    if token:
        text = text.replace(token, "[redacted]")
    sys.stderr.write(f"mapillary area fetch failed: {text}\n")
    return 1


if __name__ == "__main__":
    sys.exit(main())
