#!/usr/bin/env bash
# Runs the shell blocks of docs/first-booking.md, in order and in one shell, against a fresh
# `velmora serve` on a free loopback port with a data folder of its own, so the walk stays true.
# usage: first_booking.sh VELMORA_BINARY [DOC]
set -euo pipefail
bin=$(realpath "${1:?usage: first_booking.sh VELMORA_BINARY [DOC]}")
doc=$(realpath "${2:-$(dirname "${BASH_SOURCE[0]}")/../first-booking.md}")
work=$(mktemp -d)
server=
cleanup() {
  if [[ -n $server ]]; then kill "$server" 2>/dev/null || true; wait "$server" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

password=$(head -c 18 /dev/urandom | base64 | tr -d '/+=')
mkdir "$work/data"
# Made here, not by the background job's redirection, so the first read below never races it.
: >"$work/server.log"
# Only what the walk needs: nothing of the caller's configuration leaks in.
env -i PATH="$PATH" HOME="$work" \
  VELMORA_DATA_DIR="$work/data" VELMORA_ADDR=127.0.0.1:0 VELMORA_DEV=true VELMORA_LOG_LEVEL=info \
  VELMORA_SECRET_KEY="$(head -c 32 /dev/urandom | base64)" \
  VELMORA_BOOTSTRAP_OWNER_EMAIL=owner@example.com VELMORA_BOOTSTRAP_OWNER_NAME=Owner \
  VELMORA_BOOTSTRAP_OWNER_ORG=Lido VELMORA_ADMIN_PASSWORD="$password" \
  "$bin" serve >>"$work/server.log" 2>&1 &
server=$!
port=
for _ in $(seq 1200); do
  port=$(sed -n 's/.*velmora listening.*127\.0\.0\.1:\([0-9]*\).*/\1/p' "$work/server.log" | head -1)
  [[ -n $port ]] && break
  kill -0 "$server" 2>/dev/null || { cat "$work/server.log"; echo "first_booking: velmora serve ended" >&2; exit 1; }
  sleep 0.1
done
[[ -n $port ]] || { cat "$work/server.log"; echo "first_booking: velmora serve did not listen" >&2; exit 1; }

# The blocks fenced as ```sh, joined; a failing call stops the walk with its answer printed.
awk '/^```sh$/ { on = 1; next } /^```$/ { on = 0; next } on' "$doc" >"$work/walk.sh"
[[ -s $work/walk.sh ]] || { echo "first_booking: no sh blocks in $doc" >&2; exit 1; }
cd "$work"
if ! BASE="http://127.0.0.1:$port" EMAIL=owner@example.com PASSWORD="$password" \
    bash -euo pipefail -x walk.sh; then
  echo "first_booking: the walk failed; server log:" >&2
  tail -n 50 server.log >&2
  exit 1
fi
echo "first_booking: every call of $(basename "$doc") answered"
