#!/usr/bin/env bash
# Runs the README's ```sh blocks the way a user would type them: the backup and the restore of
# "Backing up and restoring" (with `velmora` on PATH, from another folder, beside a running server),
# the first `scripts/run` of "Trying it" on SQLite and, when VELMORA_TEST_DATABASE_URL names a
# server, on PostgreSQL, its line that starts over, twice, and the desktop program's first run and
# local-network switch of "Finishing the first run without the panel" (the first run also with a
# browser opener that fails).
# usage: readme_walks.sh VELMORA_BINARY VELMORA_DESKTOP_BINARY [README]
set -euo pipefail
usage="usage: readme_walks.sh VELMORA_BINARY VELMORA_DESKTOP_BINARY [README]"
bin=$(realpath "${1:?$usage}")
desktop=$(realpath "${2:?$usage}")
readme=$(realpath "${3:-$(dirname "${BASH_SOURCE[0]}")/../../README.md}")
work=$(mktemp -d)
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
# shellcheck source=docs/check/serve.sh
source "$(dirname "${BASH_SOURCE[0]}")/serve.sh"
desk=
schema=
cleanup() {
  stop_server
  if [[ -n $desk ]]; then kill "$desk" 2>/dev/null || true; fi
  if [[ -n $schema ]]; then psql -X -q -d "$VELMORA_TEST_DATABASE_URL" -c "DROP SCHEMA $schema CASCADE" >/dev/null 2>&1 || true; fi
  rm -rf "$work"
}
trap cleanup EXIT
fail() {
  echo "readme_walks: $*" >&2
  exit 1
}

# blocks HEADING PREFIX: the ```sh blocks of the section under HEADING, as PREFIX1.sh, PREFIX2.sh ...
blocks() {
  awk -v want="$1" -v out="$2" '
    /^```/ {
      if (fence) { fence = 0; sh = 0; next }
      fence = 1
      if ($0 == "```sh" && on) { sh = 1; n++ }
      next
    }
    fence { if (sh) print > (out n ".sh"); next }
    /^#/ { on = ($0 == want) }
  ' "$readme"
  [[ -s ${2}1.sh ]] || fail "no sh block under \"$1\" in $readme"
}

home="$work/home"
mkdir -p "$home" "$work/bin" "$work/elsewhere"
ln -s "$bin" "$work/bin/velmora"  # as the install step of Commands puts it
user_env=(env -i PATH="$work/bin:$PATH" HOME="$home")

# Backing up: the server of the block's data folder running, the block typed in another folder.
blocks "## Backing up and restoring" "$work/backup"
password=$(head -c 18 /dev/urandom | base64 | tr -d '/+=')
data="$home/velmora/data"
(umask 077 && mkdir -p "$data")
key=$(head -c 32 /dev/urandom | base64)
HOME_DIR="$home" start_server readme_walks "$bin" "$data" "$work/server.log" VELMORA_SECRET_KEY="$key" \
  VELMORA_BOOTSTRAP_OWNER_EMAIL=owner@example.com VELMORA_BOOTSTRAP_OWNER_NAME=Owner \
  VELMORA_BOOTSTRAP_OWNER_ORG=Lido VELMORA_ADMIN_PASSWORD="$password"
cd "$work/elsewhere"
"${user_env[@]}" bash -euo pipefail -c "source '$work/backup1.sh'; echo \"\$BACKUP\" > '$work/backup.name'" \
  >"$work/backup.out" 2>&1 || { cat "$work/backup.out" >&2; fail "the backup block failed"; }
backup=$(cat "$work/backup.name")
[[ -s $backup ]] || fail "the backup block made no $backup"
[[ $(stat -c %a "$backup") == 600 ]] || fail "$backup is not 0600"
# Without the setting, the same command in this folder finds no database and says which setting.
if "${user_env[@]}" velmora backup other.db >"$work/lost.out" 2>&1; then fail "a backup without VELMORA_DATA_DIR passed"; fi
grep -q "no database at $work/elsewhere/data/velmora.db.*VELMORA_DATA_DIR" "$work/lost.out" ||
  { cat "$work/lost.out" >&2; fail "a backup without VELMORA_DATA_DIR did not name it"; }

# Restoring: after a clean stop the database is one file beside its lock file, as the page says;
# the block puts the backup in its place and the server starts on it with the owner of before.
stop_server
[[ $(cd "$data" && echo velmora.db*) == "velmora.db velmora.db.lock" ]] || fail "a clean stop left $(cd "$data" && echo velmora.db*)"
"${user_env[@]}" VELMORA_DATA_DIR="$data" BACKUP="$backup" bash -euo pipefail "$work/backup2.sh" >"$work/restore.out" 2>&1 ||
  { cat "$work/restore.out" >&2; fail "the restore block failed"; }
cmp -s "$backup" "$data/velmora.db" || fail "the restore block did not put the backup in place"
[[ $(stat -c %a "$data/velmora.db") == 600 ]] || fail "the restored database is not 0600"
HOME_DIR="$home" start_server readme_walks "$bin" "$data" "$work/server2.log" VELMORA_SECRET_KEY="$key"
curl -sS --fail-with-body -H 'Content-Type: application/json' \
  -d "{\"email\":\"owner@example.com\",\"password\":\"$password\"}" \
  "http://127.0.0.1:$port/api/admin/v1/auth/login" >/dev/null || fail "the owner cannot sign in after the restore"
stop_server

# scripts/run's first run, as "Trying it" has it, in a checkout whose release build is this build's
# program: setup finds every package and the build has nothing to do (both stood in for here).
checkout="$work/checkout"
mkdir -p "$checkout/scripts" "$checkout/build/release/cmd/velmora" "$work/built"
cp "$here/../../scripts/run" "$checkout/scripts/run"
printf '#!/bin/sh\n' >"$checkout/scripts/setup"
printf '#!/bin/sh\n' >"$work/built/cmake"
chmod +x "$work/built/cmake"
ln -s "$bin" "$checkout/build/release/cmd/velmora/velmora"
run_env=(env -i PATH="$work/built:$PATH" HOME="$home" VELMORA_ADDR=127.0.0.1:0)

# run_scripts_run OUT [VAR=VALUE ...]: scripts/run started in the background, as a terminal would;
# sets $server and, once it said where the panel is, $port.
run_scripts_run() {
  local out=$1
  shift
  "${run_env[@]}" "$@" bash "$checkout/scripts/run" >"$out" 2>&1 &
  server=$!
  port=
  for _ in $(seq 1200); do
    port=$(sed -n 's|^run: Velmora at http://127\.0\.0\.1:\([0-9]*\)/admin/$|\1|p' "$out")
    [[ -n $port ]] && return 0
    kill -0 "$server" 2>/dev/null || { cat "$out" >&2; fail "scripts/run ended"; }
    sleep 0.1
  done
  cat "$out" >&2
  fail "scripts/run did not say where the panel is"
}

sign_in() {
  curl -sS --fail-with-body -H 'Content-Type: application/json' \
    -d "{\"email\":\"owner@example.com\",\"password\":\"$1\"}" "http://127.0.0.1:$port/api/admin/v1/auth/login" >/dev/null
}

# first_run NAME [VAR=VALUE ...]: two runs on one new database; the first makes the owner and shows
# its password once, after the server listens; the second shows none and that password still works.
first_run() {
  local name=$1
  shift
  run_scripts_run "$work/$name.1.out" "$@"
  local said password
  said=$(grep -c '^run: first owner owner@example.com, password .* (shown only this once)$' "$work/$name.1.out" || true)
  [[ $said == 1 ]] || { cat "$work/$name.1.out" >&2; fail "$name: the first run did not print one first owner"; }
  password=$(sed -n 's/^run: first owner owner@example.com, password \(.*\) (shown only this once)$/\1/p' "$work/$name.1.out")
  # The panel's address comes after the server's own line that it listens.
  awk '/velmora listening/ { l = NR } /^run: Velmora at/ { a = NR } END { exit !(l && a > l) }' "$work/$name.1.out" ||
    { cat "$work/$name.1.out" >&2; fail "$name: the panel's address came before the server listened"; }
  sign_in "$password" || fail "$name: the printed password does not sign in"
  # The port of a running server is taken: the error alone, no panel address.
  if "${run_env[@]}" "$@" VELMORA_ADDR="127.0.0.1:$port" bash "$checkout/scripts/run" >"$work/$name.taken.out" 2>&1; then
    fail "$name: scripts/run on a port in use went on"
  fi
  for _ in $(seq 50); do grep -q 'listen' "$work/$name.taken.out" && break; sleep 0.1; done
  grep -q "velmora: app: listen 127.0.0.1:$port: .*VELMORA_ADDR" "$work/$name.taken.out" && ! grep -q '^run: Velmora at' "$work/$name.taken.out" ||
    { cat "$work/$name.taken.out" >&2; fail "$name: a port in use did not show its error alone, naming VELMORA_ADDR"; }
  # On a fresh data folder too: no password is shown for an owner the failed start never made.
  if [[ $# -eq 0 ]]; then
    if "${run_env[@]}" VELMORA_DATA_DIR="$work/$name.fresh" VELMORA_ADDR="127.0.0.1:$port" bash "$checkout/scripts/run" \
      >"$work/$name.fresh.out" 2>&1; then
      fail "$name: scripts/run on a fresh data folder and a port in use went on"
    fi
    grep -q "velmora: app: listen 127.0.0.1:$port" "$work/$name.fresh.out" && ! grep -q '^run: first owner' "$work/$name.fresh.out" ||
      { cat "$work/$name.fresh.out" >&2; fail "$name: a start that failed on a port in use showed a first owner's password"; }
  fi
  stop_server
  run_scripts_run "$work/$name.2.out" "$@"
  if grep -q '^run: first owner' "$work/$name.2.out"; then cat "$work/$name.2.out" >&2; fail "$name: a second owner was printed"; fi
  sign_in "$password" || fail "$name: the first owner cannot sign in on the second run"
  stop_server
}
first_run sqlite
# A first start under a quieter log level still shows the first owner's password.
run_scripts_run "$work/quiet.out" VELMORA_DATA_DIR="$work/quiet" VELMORA_LOG_LEVEL=warn
grep -q '^run: first owner owner@example.com, password .* (shown only this once)$' "$work/quiet.out" ||
  { cat "$work/quiet.out" >&2; fail "a first start at log level warn showed no first owner's password"; }
stop_server
[[ -s $checkout/data/velmora.db ]] || fail "scripts/run kept no database in the checkout's data/"

# Starting over, as "Trying it" has it, twice: each database moved is kept in a folder of its own
# (a clock stood in for, so that the two moves fall on different seconds), the key stays, and the
# run between them makes a new first owner.
blocks "## Trying it" "$work/over"
mkdir -p "$work/clock"
printf '#!/bin/sh\ncat "%s"\n' "$work/clock/now" >"$work/clock/date"
chmod +x "$work/clock/date"
start_over() {
  echo "$1" >"$work/clock/now"
  (cd "$checkout" && env -i PATH="$work/clock:$PATH" HOME="$home" bash -euo pipefail "$work/over1.sh") >"$work/over.out" 2>&1 ||
    { cat "$work/over.out" >&2; fail "the start-over block failed at $1"; }
  [[ -s $home/velmora-old/$1/velmora.db ]] || fail "the start-over block kept no database in ~/velmora-old/$1"
  [[ -s $checkout/data/secret.key ]] || fail "the start-over block did not keep secret.key"
  [[ -z $(cd "$checkout/data" && ls -A | grep '^velmora\.db') ]] || fail "the start-over block left a database in data/"
}
start_over 2026-07-01-093000
first_saved=$(sha256sum <"$home/velmora-old/2026-07-01-093000/velmora.db")
run_scripts_run "$work/over.run.out"
grep -q '^run: first owner owner@example.com, password .* (shown only this once)$' "$work/over.run.out" ||
  { cat "$work/over.run.out" >&2; fail "the run after starting over printed no new first owner"; }
stop_server
start_over 2026-07-01-094500
[[ $(sha256sum <"$home/velmora-old/2026-07-01-093000/velmora.db") == "$first_saved" ]] ||
  fail "starting over a second time changed the first database kept"
if [[ -n ${VELMORA_TEST_DATABASE_URL:-} ]]; then
  schema="readme_walks_$$_$RANDOM"
  psql -X -q -v ON_ERROR_STOP=1 -d "$VELMORA_TEST_DATABASE_URL" -c "CREATE SCHEMA $schema" >/dev/null
  sep='?'
  [[ $VELMORA_TEST_DATABASE_URL == *\?* ]] && sep='&'
  first_run postgres DATABASE_URL="$VELMORA_TEST_DATABASE_URL${sep}options=-csearch_path%3D$schema"
else
  echo "readme_walks: VELMORA_TEST_DATABASE_URL is not set: the PostgreSQL first run is not walked"
fi

# The desktop's first run without a panel, typed in a clone where the build put the program: as
# written, then with a browser opener that fails the way xdg-open does without a display (exit 3).
blocks "### Finishing the first run without the panel" "$work/desktop"
mkdir -p "$work/clone/build/release/cmd/velmora-desktop" "$work/noopen"
ln -s "$desktop" "$work/clone/build/release/cmd/velmora-desktop/velmora-desktop"
printf '#!/bin/sh\nexit 3\n' >"$work/noopen/xdg-open"
chmod +x "$work/noopen/xdg-open"
grep -q -- ' --no-browser &$' "$work/desktop1.sh" || fail "the desktop block no longer starts with --no-browser"
sed 's/ --no-browser &$/ \&/' "$work/desktop1.sh" >"$work/opener1.sh"
# The local-network block on a port free here, 8443 may be taken.
lan_port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
grep -qF '.lan_port = 8443' "$work/desktop2.sh" || fail "the local-network block no longer sets .lan_port = 8443"
sed "s/\.lan_port = 8443/.lan_port = $lan_port/" "$work/desktop2.sh" >"$work/lan.sh"

# start_desktop NAME HOME PATH FIRST [MORE...]: sources the blocks in the clone with HOME and PATH,
# the way a user types them, and checks the first run; the program stays running.
start_desktop() {
  local name=$1 path=$3 first=$4 more="" b
  home=$2
  shift 4
  for b in "$@"; do more+="source '$b'; "; done
  mkdir -p "$home"
  cd "$work/clone"
  # The first block leaves the program running, as a user's terminal would; its id is kept to end it.
  timeout 120 env -i PATH="$path" HOME="$home" bash -euo pipefail -c \
    "source '$first'; echo \$! > '$work/$name.pid'; echo \"\$TOKEN\" > '$work/$name.token'; echo \"\$JAR\" > '$work/$name.jar'; $more" \
    >"$work/$name.out" 2>&1 || { cat "$work/$name.out" >&2; fail "$name: the desktop blocks failed"; }
  desk=$(cat "$work/$name.pid")
  info="$home/.local/share/velmora/instance.json"
  base=$(jq -r .base_url "$info")
  jar=$(cat "$work/$name.jar")
  grep -q '"email": *"owner@example.com"' "$work/$name.out" || { cat "$work/$name.out" >&2; fail "$name: no owner in the first run's answer"; }
  me=$(curl -sS --fail-with-body -b "$jar" "$base/api/admin/v1/auth/me") || fail "$name: the first run's session does not sign in: $me"
  # The program said where the token is and which call finishes the first run, never the token
  # (after a failing opener once it has ended).
  for said in "instance_file=$info" "POST $base/api/desktop/v1/first-run"; do
    for _ in $(seq 100); do grep -qF "$said" "$work/$name.out" && break; sleep 0.1; done
    grep -qF "$said" "$work/$name.out" || { cat "$work/$name.out" >&2; fail "$name: the program did not log $said"; }
  done
  [[ -s $work/$name.token ]] || fail "$name: the block found no token"
  if grep -qF "$(cat "$work/$name.token")" "$work/$name.out"; then fail "$name: the token reached the terminal"; fi
  # Nothing of the blocks is left in the checkout.
  local left
  left=$(find "$work/clone" -mindepth 1 -maxdepth 1 ! -name build)
  [[ -z $left ]] || fail "$name: the blocks left $left in the checkout"
  rm -f "$jar"
}

# end_desktop NAME: ends the running program and checks what it leaves.
end_desktop() {
  kill "$desk"
  for _ in $(seq 300); do kill -0 "$desk" 2>/dev/null || break; sleep 0.1; done
  if kill -0 "$desk" 2>/dev/null; then fail "$1: the desktop program did not end"; fi
  desk=
  local f
  for f in instance.json open-panel.html; do
    [[ ! -e $home/.local/share/velmora/$f ]] || fail "$1: the desktop program left its $f"
  done
}

start_desktop desktop "$work/home-desktop" "$work/bin:$PATH" "$work/desktop1.sh" "$work/lan.sh"
# The local-network block switched the mode on, on its port, and answered the stored settings.
grep -q '"lan_enabled": *true' "$work/desktop.out" || { cat "$work/desktop.out" >&2; fail "the local-network block did not switch it on"; }
mode=$(curl -sSk --fail-with-body "https://127.0.0.1:$lan_port/api/admin/v1/meta" | jq -r .desktop.mode) ||
  fail "local-network mode does not answer on port $lan_port"
[[ $mode == lan ]] || fail "the metadata says mode $mode after the local-network block"
end_desktop desktop
start_desktop opener "$work/home-opener" "$work/noopen:$work/bin:$PATH" "$work/opener1.sh"
grep -q 'exited with status 3' "$work/opener.out" || { cat "$work/opener.out" >&2; fail "the failing opener was not reported"; }
end_desktop opener
echo "readme_walks: the README's backup, restore, scripts/run's first run, starting over and desktop first run work as written"
