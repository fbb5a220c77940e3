#!/bin/sh
# Metadata-program stub: echoes the request (token included) on standard error and exits with status 2.
cat >&2
exit 2
