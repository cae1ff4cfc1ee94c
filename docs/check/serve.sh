# shellcheck shell=bash
# Sourced by the checks: a fresh `velmora serve` on a free loopback port, with only the
# configuration a check gives it (nothing of the caller's leaks in).
# start_server NAME BINARY DATA_DIR LOG [VAR=VALUE ...]: sets $server (its pid) and $port.
start_server() {
  local name=$1 bin=$2 data=$3 log=$4
  shift 4
  # Made here, not by the background job's redirection, so the first read below never races it.
  : >"$log"
  env -i PATH="$PATH" HOME="${HOME_DIR:-$data}" \
    VELMORA_DATA_DIR="$data" VELMORA_ADDR=127.0.0.1:0 VELMORA_DEV=true VELMORA_LOG_LEVEL=info "$@" \
    "$bin" serve >>"$log" 2>&1 &
  server=$!
  port=
  for _ in $(seq 1200); do
    port=$(sed -n 's/.*velmora listening.*127\.0\.0\.1:\([0-9]*\).*/\1/p' "$log" | head -1)
    [[ -n $port ]] && return 0
    kill -0 "$server" 2>/dev/null || { cat "$log"; echo "$name: velmora serve ended" >&2; exit 1; }
    sleep 0.1
  done
  cat "$log"
  echo "$name: velmora serve did not listen" >&2
  exit 1
}

# stop_server: SIGTERM and the orderly end.
stop_server() {
  [[ -n ${server:-} ]] || return 0
  kill "$server" 2>/dev/null || true
  wait "$server" 2>/dev/null || true
  server=
}
