#!/bin/sh
# Area-fetch stub: echoes the request (token included) on 20 standard-error lines, CRLF ended, and fails.
request=$(cat)
i=1
while [ $i -le 20 ]; do
  printf 'line %d %s\r\n' "$i" "$request" >&2
  i=$((i + 1))
done
exit 1
