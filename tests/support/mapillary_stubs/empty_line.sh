#!/bin/sh
# Area-fetch stub: an empty standard-output line, then it would go on for a while.
cat > /dev/null
echo '{"completed": 1, "total": 2}'
echo ''
exec sleep 30
