#!/usr/bin/env bash
# Installs what a fresh Debian machine lacks for building and testing (root).
set -euo pipefail
packages=(
  cmake make
  g++-mingw-w64-x86-64-posix mingw-w64-x86-64-dev g++-mingw-w64-i686-posix
  wine64 wine wine32:i386
  # Wine's loaders start every program through their preloader, which
  # reserves the address ranges Wine needs before anything else is mapped.
  # Without it, about one 64-bit start in 7000 ended with exit code 1 and
  # nothing printed: the kernel had put the loader's heap on the page of
  # Wine's user shared data.
  wine64-preloader wine32-preloader:i386
  gcc
  googletest
  iproute2 python3
  nginx-light apache2-utils tinyproxy squid openssl curl php8.2-cli
  # Two more real servers for the upload's early replies (a body limit).
  apache2 lighttpd
  python3-zeroconf avahi-daemon avahi-utils dbus
)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
# Node.js runs the npm ONVIF client that checks the device simulator and the
# HTTP peer of the HTTP client tests (tests/node-peer); a node
# that came with its own npm is kept.
if ! command -v node >/dev/null 2>&1 || ! command -v npm >/dev/null 2>&1; then
  missing+=(nodejs npm)
fi
if [ ${#missing[@]} -gt 0 ]; then
  echo "installing: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  # The 32-bit DLL's tests run under Debian's 32-bit Wine (about 250 i386 packages, under a minute).
  dpkg --print-foreign-architectures | grep -qx i386 || dpkg --add-architecture i386
  # The test peers are started by the tests themselves: keep the packages'
  # system services from starting during the install.
  policy=/usr/sbin/policy-rc.d
  had_policy=0
  [ -e "$policy" ] && had_policy=1
  if [ $had_policy -eq 0 ]; then
    printf '#!/bin/sh\nexit 101\n' >"$policy"
    chmod +x "$policy"
  fi
  log=$(mktemp)
  if ! { apt-get update -qq && apt-get install -y -qq --no-install-recommends "${missing[@]}"; } >"$log" 2>&1; then
    cat "$log" >&2
    rm -f "$log" "$policy"
    exit 1
  fi
  rm -f "$log"
  [ $had_policy -eq 0 ] && rm -f "$policy"
fi
# Services that a package started anyway do not belong to the tests.
for svc in nginx tinyproxy squid avahi-daemon apache2 lighttpd; do
  if command -v systemctl >/dev/null 2>&1 && systemctl is-active --quiet "$svc" 2>/dev/null; then
    systemctl stop "$svc" || true
  fi
done
# The npm packages of the tests, as their lock files pin them.
root=$(cd "$(dirname "$0")/.." && pwd)
for dir in "$root"/tests/onvif-client "$root"/tests/node-peer; do
  if ! cmp -s "$dir/package-lock.json" "$dir/node_modules/.nivora-installed-lock"; then
    echo "installing npm packages in ${dir#"$root"/}"
    (cd "$dir" && npm ci --no-audit --no-fund --loglevel=error >/dev/null)
    cp "$dir/package-lock.json" "$dir/node_modules/.nivora-installed-lock"
  fi
done
