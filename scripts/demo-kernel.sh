#!/usr/bin/env bash
# Demonstration of the real kernel path on a machine without usbip support:
# builds bcclient and the fake server, then boots Debian's stock kernel under
# qemu (no KVM needed) and, inside that guest, uses the fake server's simulated
# USB serial device, USB stick and isochronous echo device through the client
# and the kernel's own vhci_hcd. Shows the client's log and the kernel's view
# of the attached devices. Run as root
# after scripts/install-deps.sh; the kernel package is downloaded once and
# cached (see tests/vm/run_guest.sh). Extra arguments go to run_guest.sh.
set -euo pipefail
top="$(cd "$(dirname "$0")/.." && pwd)"
build="$top/build/demo"
cmake -S "$top" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBC_BENCH=OFF >/dev/null
cmake --build "$build" -j"$(nproc)" --target bcclient fake_server vhci_attach >/dev/null
exec bash "$top/tests/vm/run_guest.sh" --build "$build" --demo "$@"
