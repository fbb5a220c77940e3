#!/bin/sh
# Area-fetch stub: two result lines; the second one counts.
cat > /dev/null
echo '{"result": "/first/path.json"}'
echo '["not", "an", "object"]'
echo '{"result": "/second/path.json"}'
