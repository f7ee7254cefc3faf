#!/usr/bin/env bash
# The server program with --embeddings on 127.0.0.1, driven by curl: the embedding routes in both
# forms and their refusals, tokenize with and without the begin-of-text token, a detokenize that
# ends inside a character, an engine error in a stream and in a plain answer, and a second signal
# during shutdown. Usage: server_http_routes_test.sh SERVER MODEL
set -u
SERVER=$1
MODEL=$2
. "$(dirname "$0")/http_test_lib.sh"
post() { curl -s -X POST "127.0.0.1:$PORT$1" -d "$2"; }
status() { curl -s -o "$LOG.body" -w '%{http_code}' -X POST "127.0.0.1:$PORT$1" -d "$2"; }

PORT=$(free_port)
LOG=$(mktemp)
"$SERVER" -m "$MODEL" --port "$PORT" --host 127.0.0.1 -np 2 -c 512 -t 2 --threads-http 3 --embeddings >"$LOG" 2>"$LOG.err" &
PID=$!
wait_up "$PORT"; check "server starts with --embeddings" $?

N_EMBD=$(post /embedding '{"content":"In the beginning"}' | py 'import json,sys; d=json.load(sys.stdin); assert list(d)==["embedding"], d; print(len(d["embedding"]))')
[ "${N_EMBD:-0}" -gt 0 ]; check "/embedding with content: just {\"embedding\": [...]} ($N_EMBD values)" $?

post /embeddings '{"input":["the lord","and God","In the beginning"]}' | py '
import json, sys
d = json.load(sys.stdin)
assert list(d) == ["model", "object", "usage", "data"], list(d)
assert d["object"] == "list" and d["model"] == sys.argv[1], d["model"]
assert [e["index"] for e in d["data"]] == [0, 1, 2]
assert all(e["object"] == "embedding" and len(e["embedding"]) == int(sys.argv[2]) for e in d["data"])
assert d["data"][0]["embedding"] != d["data"][1]["embedding"]
u = d["usage"]
assert u["prompt_tokens"] >= 6 and u["total_tokens"] == u["prompt_tokens"], u
' "$MODEL" "$N_EMBD"
check "/embeddings with three inputs: three objects in order, usage of the tokens, model alias" $?

post /v1/embeddings '{"input":"the lord","model":"mine"}' | py 'import json,sys; d=json.load(sys.stdin); assert d["model"]=="mine" and len(d["data"])==1'
check "/v1/embeddings: one input, the body's model" $?

code=$(status /embedding '{"content":["a","b"]}')
[ "$code" = 400 ] && grep -q '"type":"invalid_request_error"' "$LOG.body"; check "/embedding with content an array: 400" $?
code=$(status /embedding '{"prompt":"a"}')
[ "$code" = 400 ] && grep -qF '"message":"\"input\" or \"content\" must be provided"' "$LOG.body"; check "neither input nor content: 400 and its message" $?
code=$(status /embedding '{bad')
[ "$code" = 400 ]; check "/embedding with bad JSON: 400" $?

# Tokenize: the begin-of-text token only with add_special.
post /tokenize '{"content":"the lord","add_special":true}' > "$LOG.with"
post /tokenize '{"content":"the lord"}' > "$LOG.without"
py '
import json, sys
w = json.load(open(sys.argv[1]))["tokens"]; wo = json.load(open(sys.argv[2]))["tokens"]
assert len(w) == len(wo) + 1 and w[1:] == wo and w[0] != wo[0], (w, wo)
' "$LOG.with" "$LOG.without"
check "tokenize: add_special puts the begin-of-text token first" $?

# A token list that ends inside a multi-byte character cannot be answered as UTF-8: 500.
toks=$(post /tokenize '{"content":"\u20ac"}' | py 'import json,sys; t=json.load(sys.stdin)["tokens"]; print(json.dumps(t[:-1]) if len(t)>1 else "")')
if [ -n "$toks" ]; then
    code=$(status /detokenize "{\"tokens\":$toks}")
    [ "$code" = 500 ] && grep -q '"type":"server_error"' "$LOG.body"; check "detokenize ending inside a character: 500 server_error" $?
else
    echo "FAIL the euro sign is one token in this vocabulary: no partial character to test"; fail=1
fi
code=$(status /detokenize '{"tokens":"abc"}')
[ "$code" = 400 ] && grep -qF '"message":"\"tokens\" must be an array of token ids"' "$LOG.body"
check "detokenize of a non-list: 400" $?

# Text that is not UTF-8 never reaches the tokenizer: the request is refused with 400.
for route in /tokenize /completion; do
    printf '{"content":"In the \377 beginning","prompt":"In the \377 beginning","n_predict":1}' > "$LOG.bad"
    code=$(curl -s -o "$LOG.body" -w '%{http_code}' -X POST "127.0.0.1:$PORT$route" --data-binary @"$LOG.bad")
    [ "$code" = 400 ] && grep -q '"type":"invalid_request_error"' "$LOG.body"; check "$route with a byte that is not UTF-8: 400" $?
done

# An engine error: a plain answer takes its status, a stream ends with one error event.
code=$(status /completion '{"prompt":"a","grammar":"root ::= root \"x\""}')
[ "$code" = 400 ] && py 'import json,sys; d=json.load(open(sys.argv[1])); assert list(d)==["error"] and d["error"]["code"]==400' "$LOG.body"
check "a failing task answers its own status with {\"error\": ...}" $?
curl -s -N -X POST "127.0.0.1:$PORT/completion" -d '{"prompt":"a","stream":true,"grammar":"root ::= root \"x\""}' > "$LOG.errstream"
py '
import json, sys
text = open(sys.argv[1]).read()
assert text.startswith("data: ") and text.endswith("\n\n") and text.count("\n\n") == 1, repr(text)
assert json.loads(text[6:])["error"]["message"] == "Failed to parse grammar"
' "$LOG.errstream"
check "a failing stream: one data event with the error, then the end" $?
code=$(status /completion '{"prompt":"In the","n_predict":2}')
[ "$code" = 200 ]; check "the engine goes on after the failures" $?

# A second signal while the first one's shutdown is under way exits at once with 1. The process
# is stopped so that both signals are pending when it resumes: neither can finish alone first.
curl -s -N --max-time 20 -X POST "127.0.0.1:$PORT/completion" -d '{"prompt":"In","stream":true,"ignore_eos":true,"n_predict":100000}' >/dev/null &
CURL=$!
sleep 0.5
kill -STOP "$PID"
kill -TERM "$PID"
kill -INT "$PID"
kill -CONT "$PID"
wait "$PID"; rc=$?
[ "$rc" = 1 ] && grep -q "Received second interrupt, terminating immediately." "$LOG.err"; check "a second signal exits 1 (rc $rc)" $?
wait "$CURL" 2>/dev/null

rm -f "$LOG" "$LOG".*
exit $fail
