#!/usr/bin/env bash
# Runs the walk of a page of docs/ (docs/first-booking.md, docs/setup-wizard.md) the way the page
# tells a user to (its shell blocks as one script, run with bash), twice, against one fresh
# `velmora serve` on a free loopback port with a data folder of its own, then once with a wrong
# password, so the walk stays true. READER, when given, is run in the walk's folder after the two
# walks, to read back what they downloaded.
# usage: walk_page.sh VELMORA_BINARY DOC [READER]
set -euo pipefail
usage="usage: walk_page.sh VELMORA_BINARY DOC [READER]"
bin=$(realpath "${1:?$usage}")
doc=$(realpath "${2:?$usage}")
reader=${3:+$(realpath "$3")}
name=$(basename "$doc" .md)
work=$(mktemp -d)
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
# shellcheck source=docs/check/serve.sh
source "$(dirname "${BASH_SOURCE[0]}")/serve.sh"
cleanup() {
  stop_server
  rm -rf "$work"
}
trap cleanup EXIT

password=$(head -c 18 /dev/urandom | base64 | tr -d '/+=')
mkdir "$work/data"
HOME_DIR="$work" start_server "$name" "$bin" "$work/data" "$work/server.log" \
  VELMORA_SECRET_KEY="$(head -c 32 /dev/urandom | base64)" \
  VELMORA_BOOTSTRAP_OWNER_EMAIL=owner@example.com VELMORA_BOOTSTRAP_OWNER_NAME=Owner \
  VELMORA_BOOTSTRAP_OWNER_ORG=Lido VELMORA_ADMIN_PASSWORD="$password"

# The walk as the page tells a user to make it: its own `awk` line, run where the page's path
# leads to the page.
mkdir "$work/docs"
ln -s "$doc" "$work/docs/$name.md"
make=$(grep -m1 -E "^awk '/\^\`\`\`sh" "$doc") || { echo "$name: no awk line in $doc" >&2; exit 1; }
cd "$work"
own=$(ls -A)
eval "$make"
[[ -s walk.sh ]] || { echo "$name: the awk line made no walk from $doc" >&2; exit 1; }

# `bash walk.sh` as the page says (-x only traces): twice on one server, as a user pastes it
# twice; the walk's own `set -e` is what stops it.
walk() { BASE="http://127.0.0.1:$port" EMAIL=owner@example.com PASSWORD="$1" bash -x walk.sh; }
for run in first second; do
  if ! walk "$password" >"$run.out" 2>&1; then
    cat "$run.out" >&2
    echo "$name: the $run walk failed; server log:" >&2
    tail -n 50 server.log >&2
    exit 1
  fi
done

# What the walks downloaded, read back as its reader would.
if [[ -n $reader ]] && ! python3 "$reader" >reader.out 2>&1; then
  cat reader.out >&2
  echo "$name: the walk's downloads do not read back as they should" >&2
  exit 1
fi

# Run from the repository, as the page says, the walk leaves nothing git would call untracked.
if git -C "$root" rev-parse --is-inside-work-tree >/dev/null 2>&1; then
  for left in $(comm -13 <(printf '%s\n' "$own" | sort) <(ls -A | grep -v '\.out$' | sort)); do
    git -C "$root" check-ignore -q --no-index -- "$left" ||
      { echo "$name: the walk leaves $left in the repository, and git does not ignore it" >&2; exit 1; }
  done
fi

# The login's own answer sets both cookies, as the page says.
curl -sS --fail-with-body -c login.jar -o /dev/null -H 'Content-Type: application/json' \
  -d "{\"email\":\"owner@example.com\",\"password\":\"$password\"}" "http://127.0.0.1:$port/api/admin/v1/auth/login"
for cookie in velmora_session velmora_csrf; do
  awk -v c="$cookie" '$6 == c { found = 1 } END { exit !found }' login.jar ||
    { cat login.jar >&2; echo "$name: the login's answer did not set $cookie" >&2; exit 1; }
done

# A refused call ends the walk there, with the server's problem shown.
if walk "not-the-password" >refused.out 2>&1; then
  cat refused.out >&2
  echo "$name: a walk with a wrong password went on" >&2
  exit 1
fi
grep -q '^refused: {.*"status": *401' refused.out || {
  cat refused.out >&2
  echo "$name: the refused login did not show its problem" >&2
  exit 1
}
if grep -q 'auth/me\|establishments' refused.out; then
  cat refused.out >&2
  echo "$name: calls ran after the refused login" >&2
  exit 1
fi
echo "$name: every call of $(basename "$doc") answered, twice, and a refused one stopped the walk"
