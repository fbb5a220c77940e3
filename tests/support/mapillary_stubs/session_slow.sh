#!/bin/sh
# Metadata-program stub: answers "operations" at once; any other session reports progress and then stays silent
# until it is cancelled (it ends by itself in 30 s).
request=$(cat)
case "$request" in
  *'"action":"operations"'*) echo '{"workspace":{"operations":[]}}'; exit 0 ;;
esac
echo '{"completed": 1, "total": 4}'
exec sleep 30
