#!/usr/bin/env bash
# The server program on 127.0.0.1 with the shipped default model, driven by curl: completions
# whole and streamed, a bad body and the next request, tokenize and detokenize, embeddings
# without --embeddings, a client leaving mid-stream, a flood past the worker queue, a busy port,
# and SIGTERM during a stream. Usage: server_http_test.sh SERVER MODEL
set -u
SERVER=$1
MODEL=$2
. "$(dirname "$0")/http_test_lib.sh"

PORT=$(free_port)
LOG=$(mktemp)
"$SERVER" -m "$MODEL" --port "$PORT" --host 127.0.0.1 -np 1 -c 512 -t 2 --threads-http 2 >"$LOG" 2>&1 &
PID=$!
wait_up "$PORT"; check "server starts" $?
grep -q "listening at http://127.0.0.1:$PORT/" "$LOG"; check "prints the page's address" $?

out=$(curl -s -X POST "127.0.0.1:$PORT/completion" -d '{"prompt":"In the beginning","n_predict":4,"temperature":0}')
echo "$out" | /usr/bin/python3 -c 'import json,sys; d=json.load(sys.stdin); assert d["stop"] and d["tokens_predicted"]==4'
check "completion" $?

curl -s -N -X POST "127.0.0.1:$PORT/completion" -d '{"prompt":"In","n_predict":3,"stream":true}' > "$LOG.stream"
/usr/bin/python3 - "$LOG.stream" <<'PY'
import json, sys
text = open(sys.argv[1]).read()
assert text.endswith("\n\n"), text
events = text[:-2].split("\n\n")
assert all(e.startswith("data: ") for e in events), events
objs = [json.loads(e[6:]) for e in events]
assert objs[-1]["stop"] is True and all(o["stop"] is False for o in objs[:-1])
PY
check "streamed completion: only data events, the last with stop" $?

code=$(curl -s -o "$LOG.bad" -w '%{http_code}' -X POST "127.0.0.1:$PORT/completion" -d '{bad')
[ "$code" = 400 ] && grep -q invalid_request_error "$LOG.bad"; check "bad JSON is 400" $?
code=$(curl -s -o /dev/null -w '%{http_code}' -X POST "127.0.0.1:$PORT/completion" -d '{"prompt":"a","n_predict":1}')
[ "$code" = 200 ]; check "the next request is served" $?

[ "$(curl -s -X POST "127.0.0.1:$PORT/tokenize" -d '{}')" = '{"tokens":[]}' ]; check "tokenize {}" $?
[ "$(curl -s -X POST "127.0.0.1:$PORT/detokenize" -d '{}')" = '{"content":""}' ]; check "detokenize {}" $?
toks=$(curl -s -X POST "127.0.0.1:$PORT/tokenize" -d '{"content":"the lord"}')
back=$(curl -s -X POST "127.0.0.1:$PORT/detokenize" -d "$toks")
[ "$back" = '{"content":"the lord"}' ]; check "tokenize and detokenize round trip ($toks)" $?
code=$(curl -s -o /dev/null -w '%{http_code}' -X POST "127.0.0.1:$PORT/embedding" -d '{"content":"x"}')
[ "$code" = 501 ]; check "embeddings disabled: 501" $?
code=$(curl -s -o /dev/null -w '%{http_code}' -X POST "127.0.0.1:$PORT/nowhere" -d "{}")
[ "$code" = 404 ]; check "unrouted path: 404" $?

# A client that leaves mid-stream frees the only slot for the next request.
curl -s -N --max-time 1 -X POST "127.0.0.1:$PORT/completion" -d '{"prompt":"In","n_predict":-1,"stream":true,"ignore_eos":true,"n_predict":100000}' >/dev/null
code=$(curl -s -o /dev/null --max-time 20 -w '%{http_code}' -X POST "127.0.0.1:$PORT/completion" -d '{"prompt":"a","n_predict":2}')
[ "$code" = 200 ]; check "a disconnect mid-stream frees the slot" $?

# A flood past the queue (2 workers, 4 queued): some answers are 503 with Retry-After.
for i in $(seq 1 16); do
    curl -s -D - -o /dev/null --max-time 30 -X POST "127.0.0.1:$PORT/completion" -d '{"prompt":"a","n_predict":40,"ignore_eos":true}' > "$LOG.flood.$i" &
done
wait $(jobs -p | grep -v "^$PID$") 2>/dev/null
grep -l "503" "$LOG".flood.* >/dev/null && grep -qi "Retry-After: 1" $(grep -l "503" "$LOG".flood.*); check "a flood gets 503 with Retry-After" $?
rm -f "$LOG".flood.*

# A busy port: the bind message and status 1.
"$SERVER" -m "$MODEL" --port "$PORT" --host 127.0.0.1 -t 2 >"$LOG.busy" 2>&1
rc=$?
[ "$rc" = 1 ] && grep -q "couldn't bind to server socket: hostname=127.0.0.1 port=$PORT" "$LOG.busy"; check "busy port: bind message and 1" $?

# SIGTERM during a stream: the stream ends and the server exits 0.
curl -s -N --max-time 20 -X POST "127.0.0.1:$PORT/completion" -d '{"prompt":"In","stream":true,"ignore_eos":true,"n_predict":100000}' > "$LOG.term" &
CURL=$!
sleep 1
kill -TERM "$PID"
wait "$PID"; rc=$?
[ "$rc" = 0 ]; check "SIGTERM during a stream exits 0 (rc $rc)" $?
wait "$CURL"
/usr/bin/python3 - "$LOG.term" <<'PY'
import json, sys
events = open(sys.argv[1]).read().strip().split("\n\n")
last = json.loads(events[-1][6:])
assert last.get("stop") is True or last["error"]["code"] == 503, last
PY
check "the stream got its end" $?

rm -f "$LOG" "$LOG".*
exit $fail
