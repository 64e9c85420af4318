#!/usr/bin/env bash
# bare-core-floor.sh CORE CONFIG PORT URL CA_FILE
# The least work a connection needs with the bare core: check the configuration, run it,
# wait until the local port accepts connections, fetch URL through it once with curl.
# Prints the elapsed milliseconds; exits non-zero when the request failed.
set -u
core=$1 config=$2 port=$3 url=$4 ca=$5

start=$(date +%s%N)
"$core" check -c "$config" || exit 1
"$core" run -c "$config" 2>/dev/null &
pid=$!
until (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; do
    sleep 0.005
done
status=$(curl -s -o /dev/null -w '%{http_code}' --cacert "$ca" -x "http://127.0.0.1:$port" "$url")
end=$(date +%s%N)
kill -9 "$pid" 2>/dev/null
wait "$pid" 2>/dev/null
echo $(((end - start) / 1000000))
[ "$status" = 204 ] || [ "$status" = 200 ]
