#!/bin/sh
# Area-fetch stub: takes the request, reports progress, then names the file given in STUB_RESULT.
cat > /dev/null
echo '{"completed": 5, "total": 10}'
echo '{"completed": 3.5, "total": 10}'
echo '{"completed": 7}'
echo '{"result": 5}'
printf '{"result": "%s"}\n' "$STUB_RESULT"
