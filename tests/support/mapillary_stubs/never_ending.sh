#!/bin/sh
# Area-fetch stub: reports progress and then stays silent; the test cancels it (and it ends by itself in 30 s).
cat > /dev/null
echo '{"completed": 1, "total": 4}'
exec sleep 30
