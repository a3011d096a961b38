#!/usr/bin/env bash
# `cmake --install` of the build tree into a staging directory (DESTDIR), with the prefix given at
# install time rather than the configured one: every file where GNUInstallDirs puts it, and the
# unit naming the server and its environment file where this install put them.
# usage: install_test.sh BUILD_DIR
set -euo pipefail
build=$1
stage=$(mktemp -d)
trap 'rm -rf "$stage"' EXIT
fail() { echo "FAIL: $*"; exit 1; }

check_tree() {
  local prefix=$1 sysconf=$2
  rm -rf "${stage:?}"/*
  DESTDIR="$stage" cmake --install "$build" --prefix "$prefix" >/dev/null
  local expected=(
    "$prefix/bin/upload"
    "$prefix/sbin/upload-server"
    "$prefix/share/man/man1/upload.1"
    "$prefix/share/man/man8/upload-server.8"
    "$prefix/share/bash-completion/completions/upload"
    "$prefix/share/bash-completion/completions/upload-server"
    "$prefix/lib/systemd/system/upload-server.service"
    "$sysconf/default/upload-server"
    "$prefix/share/doc/upload/README.md"
    "$prefix/share/doc/upload/examples/upload-key.conf"
    "$prefix/share/doc/upload/examples/nginx-upload.conf"
  )
  local got
  got=$(cd "$stage" && find . -type f | sed 's|^\.||' | sort)
  local want
  want=$(printf '%s\n' "${expected[@]}" | sort)
  [ "$got" = "$want" ] || fail "prefix $prefix: installed files differ from the expected ones
$(diff <(echo "$want") <(echo "$got"))"
  [ -x "$stage$prefix/bin/upload" ] && [ -x "$stage$prefix/sbin/upload-server" ] ||
    fail "prefix $prefix: the programs are not executable"
  local unit="$stage$prefix/lib/systemd/system/upload-server.service"
  grep -qx "ExecStart=$prefix/sbin/upload-server .*" "$unit" ||
    fail "prefix $prefix: the unit does not start the installed server: $(grep ExecStart "$unit")"
  grep -qx "EnvironmentFile=-$sysconf/default/upload-server" "$unit" ||
    fail "prefix $prefix: the unit does not read the installed environment file"
  echo "prefix $prefix: ${#expected[@]} files as expected"
}

check_tree /usr /etc
check_tree /opt/upload /etc/opt/upload
check_tree /usr/local /usr/local/etc
echo ok
