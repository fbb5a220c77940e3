#!/bin/sh
# Area-fetch stub: succeeds without naming a result.
cat > /dev/null
echo '{"completed": 0, "total": 0}'
