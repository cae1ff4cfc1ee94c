#!/usr/bin/env bash
# Runs scripts/run with a command as a user without root would, in a checkout whose release build
# is this build's program: the real scripts/setup, with dpkg-query and cmake stood in for (a
# package list of this test's own, a build with nothing to do that prints a line as ninja does).
# Only what the build, a run and the calls made against it need is asked for; standard output is
# the command's alone.
# As root it runs the script as the user nobody, so that it never installs anything.
# usage: scripts_run.sh VELMORA_BINARY [REPOSITORY]
set -euo pipefail
usage="usage: scripts_run.sh VELMORA_BINARY [REPOSITORY]"
bin=$(realpath "${1:?$usage}")
repo=$(realpath "${2:-$(dirname "${BASH_SOURCE[0]}")/../..}")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
chmod 755 "$work"
fail() {
  echo "scripts_run: $*" >&2
  exit 1
}

checkout="$work/checkout"
mkdir -p "$checkout/scripts" "$checkout/build/release/cmd/velmora" "$work/stubs" "$work/home"
cp "$repo/scripts/run" "$repo/scripts/setup" "$checkout/scripts/"
ln -s "$bin" "$checkout/build/release/cmd/velmora/velmora"
# Every package is installed but those of MISSING.
cat >"$work/stubs/dpkg-query" <<'STUB'
#!/bin/sh
for p; do last=$p; done
case " $MISSING " in *" $last "*) echo "dpkg-query: no packages found matching $last" >&2; exit 1 ;; esac
printf 'install ok installed'
STUB
cat >"$work/stubs/cmake" <<'STUB'
#!/bin/sh
[ "$1" = --build ] && echo "[1/1] Linking CXX executable cmd/velmora/velmora"
exit 0
STUB
chmod 755 "$work/stubs/dpkg-query" "$work/stubs/cmake"
chmod -R a+rX "$work"

# as_user MISSING ARGS...: scripts/run ARGS as a user without root; its output in $work/out, $work/err.
as_user() {
  local missing=$1
  shift
  local cmd=(env -i PATH="$work/stubs:$PATH" HOME="$work/home" MISSING="$missing" bash "$checkout/scripts/run" "$@")
  if [[ $(id -u) -eq 0 ]]; then cmd=(runuser -u nobody -- "${cmd[@]}"); fi
  rc=0
  "${cmd[@]}" >"$work/out" 2>"$work/err" || rc=$?
}

# What only the tests need (the browser of the printout tests, Node.js of the OpenAPI lint, the
# compiler cache) is not asked for by a run.
as_user "chromium python3-aiosmtpd libgtest-dev nodejs npm ccache" version
[[ $rc == 0 ]] || { cat "$work/err" >&2; fail "scripts/run version without the tests' packages ended with $rc"; }
[[ $(cat "$work/out") == "$("$bin" version)" ]] ||
  { cat "$work/out" >&2; fail "scripts/run version wrote more than the version to standard output"; }
grep -qF "[1/1] Linking" "$work/err" || { cat "$work/err" >&2; fail "the build's lines did not reach standard error"; }

# A package the build needs, or what the README's calls and the walks of docs/ use against the
# running server, is named, with the one command that installs it, and nothing runs.
for missing in "libssl-dev" "curl jq"; do
  as_user "$missing" version
  [[ $rc == 1 ]] || fail "scripts/run without $missing ended with $rc"
  grep -qxF "setup: missing packages: $missing; install them once as root: sudo scripts/setup --run" "$work/err" ||
    { cat "$work/err" >&2; fail "the missing $missing was not named with its command"; }
  [[ ! -s $work/out ]] || fail "scripts/run went on without $missing"
done
echo "scripts_run: scripts/run asks only for what the build, a run and its calls need, and its command's output is its own"
