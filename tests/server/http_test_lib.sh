# What the curl tests of the server program share; sourced, not run.
fail=0
check() {  # name, condition result
    if [ "$2" = 0 ]; then echo "ok   $1"; else echo "FAIL $1"; fail=1; fi
}
py() { /usr/bin/python3 -c "$@"; }
free_port() { py 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
wait_up() {  # port: true once the server answers
    for _ in $(seq 1 100); do
        curl -s -o /dev/null -X POST "127.0.0.1:$1/tokenize" -d '{}' && return 0
        sleep 0.1
    done
    return 1
}
