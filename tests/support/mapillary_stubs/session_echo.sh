#!/bin/sh
# Metadata-program stub: a progress line, a first result, then the request it received as the second result.
request=$(cat)
echo '[1,2]'
echo '{"workspace":{"summary":{"count":3}}}'
printf '{"workspace":%s}\n' "$request"
