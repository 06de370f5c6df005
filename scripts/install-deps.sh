#!/usr/bin/env bash
# Installs the Debian 12 packages the build and the tests need (run as root).
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
export DEBIAN_FRONTEND=noninteractive
pkgs=$(grep -v '^\s*#' "$here/packages.txt" | xargs)
if ! dpkg -s $pkgs >/dev/null 2>&1; then
  apt-get update
  apt-get install -y --no-install-recommends $pkgs
fi
