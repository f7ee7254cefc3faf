# What the curl tests of the server program share; sourced, not run.
fail=0
check() {  # name, condition result
    if [ "$2" = 0 ]; then echo "ok   $1"; else echo "FAIL $1"; fail=1; fi
}
py() { /usr/bin/python3 -c "$@"; }
# The port and the wait come from the starter every server test uses.
start_server=$(dirname "${BASH_SOURCE[0]}")/support/start_server.mjs
free_port() { node "$start_server" free-port; }
wait_up() { node "$start_server" wait-up "$1"; }  # port: true once the server answers /health
