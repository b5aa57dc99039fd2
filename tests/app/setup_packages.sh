#!/usr/bin/env bash
# The run packages are what a fresh machine needs to build and start the driver.
# 1. Every system header the engine's libraries read, and every program and
#    library configure finds, belongs (dpkg -S) to a run package or to one of its
#    dependencies (apt-cache depends): so a machine with only the run packages
#    configures and builds with the tests and benchmarks off.
# 2. On a machine without python3 and without the test packages (dpkg-query and
#    apt-get are stand-ins that record what was asked), `scripts/run` asks to
#    install python3 and the missing run packages, no test package, then starts the driver.
# 3. A run with nothing to install or build prints the driver's output alone: its
#    answers on standard output, and on standard error its log, no word of the
#    set-up or the build.
# Usage: setup_packages.sh <source dir> <build dir>
set -euo pipefail
root=$1 build=$2
fail() { echo "setup_packages: $*" >&2; exit 1; }
command -v dpkg >/dev/null && command -v apt-cache >/dev/null || { echo "setup_packages: no dpkg here, skipped"; exit 0; }

list() { # the named array of scripts/setup, one package a line
  sed -n "/^$1=(/,/^)/p" "$root/scripts/setup" | sed '1d;$d' | sed 's/#.*//' | tr -s ' \t' '\n' | sed '/^$/d'
}
mapfile -t run < <(list run_packages)
mapfile -t test < <(list test_packages)
[ ${#run[@]} -gt 0 ] && [ ${#test[@]} -gt 0 ] || fail "could not read the package lists"

# 1. The closure of the run packages against the files the build used: only for a
#    g++ build, the compiler scripts/run builds with (a clang build reads clang's headers).
compiler=$(readlink -f "$(sed -n 's/^CMAKE_CXX_COMPILER:[A-Z]*=//p' "$build/CMakeCache.txt")")
files=
if [[ $(basename "$compiler") == *g++* ]]; then
  closure=$(apt-cache depends --recurse --no-recommends --no-suggests --no-conflicts --no-breaks \
    --no-replaces --no-enhances "${run[@]}" 2>/dev/null | grep -v '^ ' | sed 's/:.*//' | sort -u)
  files=$(ninja -C "$build" -t deps 2>/dev/null |
    awk '/^[^ ].*CMakeFiles\// { keep = ($1 ~ /^src\// && $1 !~ /_tests\.dir|Harness/) } keep && /^    \/usr\// { print $1 }' | sort -u)
  [ -n "$files" ] || fail "no dependency records in $build (build it first)"
  for key in Python3_EXECUTABLE OPENSSL_CRYPTO_LIBRARY OPENSSL_SSL_LIBRARY CMAKE_CXX_COMPILER CMAKE_MAKE_PROGRAM; do
    value=$(sed -n "s/^$key:[A-Z]*=//p" "$build/CMakeCache.txt")
    [ -n "$value" ] && files+=$'\n'$(readlink -f "$value")
  done
  declare -A inClosure
  for p in $closure; do inClosure[$p]=1; done
  missing=()
  while IFS= read -r line; do
    for p in ${line%%: *}; do
      p=${p%,}
      p=${p%%:*}
      [ -n "${inClosure[$p]:-}" ] || missing+=("$p (${line#*: })")
    done
  done < <(xargs -d '\n' readlink -f <<<"$files" | sort -u | xargs -d '\n' dpkg -S 2>/dev/null | grep -v '^diversion')
  [ ${#missing[@]} -eq 0 ] || fail "the build uses files of packages outside the run packages: ${missing[*]}"
else
  echo "setup_packages: $compiler is not the run build's compiler; its files are not checked"
fi

# 2. A machine without python3 and the test packages.
stubs=$(mktemp -d)
trap 'rm -rf "$stubs"' EXIT
have=$(dpkg-query -W -f='${Package}\n')
for p in python3 "${test[@]}"; do have=$(grep -vxF "$p" <<<"$have"); done
printf '%s\n' "$have" | awk '{ print $1 "\tinstalled" }' >"$stubs/installed"
cat >"$stubs/dpkg-query" <<STUB
#!/bin/sh
cat "$stubs/installed"
STUB
cat >"$stubs/apt-get" <<STUB
#!/bin/sh
echo "\$*" >>"$stubs/apt-get.log"
STUB
chmod +x "$stubs/dpkg-query" "$stubs/apt-get"
# The driver on folders of its own, asked for its version as a page asks.
driverHome=$stubs/home
mkdir -p "$driverHome/config" "$driverHome/state"
driver_env=(XDG_CONFIG_HOME="$driverHome/config" XDG_STATE_HOME="$driverHome/state")
page='{"get": "version"}'
version=$(env "${driver_env[@]}" PATH="$stubs:$PATH" ZET_SETUP_POLICY="$stubs/policy-rc.d" BUILD_DIR="$build" "$root/scripts/run" "fatal error" <<<"$page" 2>"$stubs/stderr") ||
  fail "scripts/run failed: $(cat "$stubs/stderr")"
install=$(grep -E '(^| )install ' "$stubs/apt-get.log" || true)
grep -qw python3 <<<"$install" || fail "python3 was not installed: $install"
for p in "${test[@]}"; do
  grep -qw -- "$p" <<<"$install" && fail "scripts/run installed the test package $p"
done
[[ $version =~ ^\{\"return\":\"[0-9]+\.[0-9]+\.[0-9]+\.[0-9]+\"\}$ ]] || fail "the driver did not start: '$version'"
# 3. With everything there and built, the driver's output is all a run shows.
env "${driver_env[@]}" BUILD_DIR="$build" "$root/scripts/run" "fatal error" <<<"$page" >/dev/null 2>"$stubs/stderr" ||
  fail "scripts/run failed"
! grep -E '^(setup:|ninja:|\[[0-9]+/[0-9]+\] )' "$stubs/stderr" || fail "a second scripts/run printed: $(cat "$stubs/stderr")"
echo "setup_packages: ${#run[@]} run packages${files:+ cover $(wc -l <<<"$files") files}; a machine without python3 gets it"
