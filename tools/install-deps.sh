#!/usr/bin/env bash
# Installs the Debian packages named in the given list files that are not
# installed yet. Idempotent: does nothing (and needs no root) when all are there.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
lists=("$@")
[ ${#lists[@]} -gt 0 ] || lists=("$here/debian-packages.txt")
missing=()
for list in "${lists[@]}"; do
  while read -r pkg; do
    pkg=${pkg%%#*}; pkg=$(echo "$pkg" | tr -d '[:space:]')
    [ -n "$pkg" ] || continue
    if ! dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q 'install ok installed'; then
      missing+=("$pkg")
    fi
  done < "$list"
done
[ ${#missing[@]} -eq 0 ] && exit 0
echo "Installing Debian packages: ${missing[*]}"
SUDO=""
[ "$(id -u)" -eq 0 ] || SUDO="sudo"
export DEBIAN_FRONTEND=noninteractive
# libboost-dev (1.74) conflicts with the 1.81 headers we build with.
if dpkg-query -W -f='${Status}' libboost-dev 2>/dev/null | grep -q 'install ok installed'; then
  $SUDO apt-get remove -y libboost-dev
fi
# firebird3.0-server asks for a SYSDBA password: a random one, kept by the
# package in /etc/firebird (root only), which nothing of ours uses (the tests
# run their own server with its own password); and no system server at boot.
for pkg in "${missing[@]}"; do
  if [ "$pkg" = firebird3.0-server ]; then
    sysdba=$(head -c 256 /dev/urandom | tr -dc 'A-Za-z0-9')
    printf '%s\n' \
      "firebird3.0-server shared/firebird/sysdba_password/first_install password ${sysdba:0:20}" \
      "firebird3.0-server shared/firebird/enabled boolean false" | $SUDO debconf-set-selections
    unset sysdba
  fi
done
$SUDO apt-get update
$SUDO apt-get install -y --no-install-recommends "${missing[@]}"
