#!/usr/bin/env bash
# Boots Debian's stock kernel (the linux-image-amd64 package, downloaded with
# apt-get and unpacked, never installed) under qemu-system-x86_64 without KVM,
# from a busybox initramfs built here that holds bcclient, the fake server with
# its simulated USB devices, the usbip, class driver and disk modules, the
# usbfs_iso and scsi_sense programs (built here, static) and the guest's init script
# (guest_init.sh). Inside the guest, on its own loopback, the client uses the
# devices through the kernel's own vhci_hcd; the guest prints
# one result line and powers off, and this script fails on anything but a
# passing result line within the time limit.
#
#   run_guest.sh --build DIR [--scenario use|start] [--demo] [--timeout SECONDS] [--keep]
#
#   --build DIR    build directory holding bcclient, tests/fake_server and
#                  tests/vhci_attach
#   --scenario S   use (default): the whole road of a USE request, the
#                  kernel's enumeration, data through the tty, STOP USING;
#                  then a USB stick read and written through usb-storage
#                  and sd_mod, and isochronous transfers through usbfs;
#                  start: boot, the client loads vhci_hcd and lists the device
#   --demo         show the client's log and the kernel's view of the device
#   --timeout S    time limit for the guest (default 240 s)
#   --keep         keep the work directory (initramfs, console log)
#
# The kernel package is cached outside the repository, in the first writable
# of $BC_VM_CACHE, /var/cache/bcclient-test and $XDG_CACHE_HOME/bcclient-test
# (~/.cache/bcclient-test). Exit status: 0 passed, 1 failed, 77 skipped (qemu
# cannot start on this machine at all).
set -euo pipefail

here="$(cd "$(dirname "$0")" && pwd)"
build=""
demo=0
scenario=use
limit=240
keep=0
while [ $# -gt 0 ]; do
  case "$1" in
    --build) build="$2"; shift 2 ;;
    --demo) demo=1; shift ;;
    --scenario) scenario="$2"; shift 2 ;;
    --timeout) limit="$2"; shift 2 ;;
    --keep) keep=1; shift ;;
    *) echo "usage: $0 --build DIR [--scenario use|start] [--demo] [--timeout SECONDS] [--keep]" >&2; exit 2 ;;
  esac
done
[ -n "$build" ] || { echo "usage: $0 --build DIR [--scenario use|start] [--demo] [--timeout SECONDS] [--keep]" >&2; exit 2; }
build="$(cd "$build" && pwd)"
export PATH="$PATH:/usr/sbin:/sbin"

say() { echo "vm: $*" >&2; }
fail() { say "FAILED: $*"; exit 1; }
skip() { say "SKIPPED: $*"; exit 77; }

# Wanted modules: the usbip controller and the class drivers of the simulated
# devices; their dependencies are found with modinfo.
wanted_modules=(vhci-hcd cdc-acm usb-storage sd_mod)

client="$build/bcclient"
server="$build/tests/fake_server"
attacher="$build/tests/vhci_attach"
[ -x "$client" ] || fail "no $client (build the bcclient target first)"
[ -x "$server" ] || fail "no $server (build the fake_server target first)"
[ -x "$attacher" ] || fail "no $attacher (build the vhci_attach target first)"
for tool in busybox cpio dpkg-deb apt-get modinfo ldd cc; do
  command -v "$tool" >/dev/null || fail "$tool is missing (scripts/install-deps.sh installs it)"
done
busybox_bin="$(command -v busybox)"
# A dynamically linked busybox would need its libraries too; the static one does not.
if ldd "$busybox_bin" >/dev/null 2>&1; then
  fail "$busybox_bin is not static (install busybox-static)"
fi

# qemu must at least start; a machine where it cannot is the only reason to skip.
qemu="$(command -v qemu-system-x86_64 || true)"
[ -n "$qemu" ] || skip "qemu-system-x86_64 is not installed (package qemu-system-x86)"
if ! echo quit | timeout 30 "$qemu" -machine none -accel tcg -nodefaults -no-user-config -display none \
     -monitor stdio >/dev/null 2>&1; then
  skip "qemu-system-x86_64 cannot start on this machine"
fi

work="$(mktemp -d /tmp/bcclient-vm.XXXXXX)"
cleanup() {
  if [ "$keep" = 1 ]; then say "work directory kept: $work"; else rm -rf "$work"; fi
}
trap cleanup EXIT

# ---- the kernel package, cached between runs -------------------------------
pick_cache() {
  local d
  for d in "${BC_VM_CACHE:-}" /var/cache/bcclient-test "${XDG_CACHE_HOME:-${HOME:-/nonexistent}/.cache}/bcclient-test"; do
    [ -n "$d" ] || continue
    if mkdir -p "$d" 2>/dev/null && [ -w "$d" ]; then echo "$d"; return; fi
  done
  mkdir -p "$work/cache"
  echo "$work/cache"
}
cache="$(pick_cache)"

# The image package that linux-image-amd64 currently stands for.
kernel_package() {
  apt-cache depends linux-image-amd64 2>/dev/null | awk '/Depends: linux-image-[0-9]/ { print $2; exit }'
}

fetch_kernel() {
  local pkg="$1" dir="$cache/$pkg" tmp="$cache/$pkg.part"
  if [ -f "$dir/.unpacked" ]; then
    echo "$pkg" > "$cache/current"
    return 0
  fi
  rm -rf "$tmp"
  mkdir -p "$tmp"
  say "downloading $pkg into $cache"
  if ! (cd "$tmp" && apt-get download -q -o APT::Sandbox::User=root "$pkg" >/dev/null); then
    # The package lists may name a version the mirror no longer has.
    say "download failed; refreshing the package lists once"
    apt-get update -q >/dev/null 2>&1 || true
    pkg="$(kernel_package)"
    [ -n "$pkg" ] || return 1
    dir="$cache/$pkg"
    [ -f "$dir/.unpacked" ] && { echo "$pkg" > "$cache/current"; rm -rf "$tmp"; return 0; }
    (cd "$tmp" && apt-get download -q -o APT::Sandbox::User=root "$pkg" >/dev/null) || return 1
  fi
  dpkg-deb -x "$tmp"/*.deb "$tmp/root" || return 1
  rm -f "$tmp"/*.deb
  rm -rf "$dir"
  mv "$tmp/root" "$dir"
  rmdir "$tmp"
  touch "$dir/.unpacked"
  # Older kernels of earlier runs are of no more use.
  local old
  for old in "$cache"/linux-image-*; do
    [ "$old" = "$dir" ] || rm -rf "$old"
  done
  echo "$pkg" > "$cache/current"
}

exec 9>"$cache/lock"
flock -w 600 9 || fail "the kernel cache $cache stays locked"
pkg="$(kernel_package)"
if [ -z "$pkg" ]; then
  # No package lists: refresh them once, else use what an earlier run cached.
  apt-get update -q >/dev/null 2>&1 || true
  pkg="$(kernel_package)"
  [ -n "$pkg" ] || pkg="$(cat "$cache/current" 2>/dev/null || true)"
fi
[ -n "$pkg" ] || fail "cannot tell which package linux-image-amd64 stands for"
fetch_kernel "$pkg" || fail "cannot download and unpack $pkg"
pkg="$(cat "$cache/current" 2>/dev/null || echo "$pkg")"
kroot="$cache/$pkg"
flock -u 9

vmlinuz="$(ls "$kroot"/boot/vmlinuz-* 2>/dev/null | head -n1)"
[ -n "$vmlinuz" ] || fail "no kernel image in $kroot/boot"
kver="${vmlinuz##*/vmlinuz-}"
mdir="$kroot/lib/modules/$kver"
[ -d "$mdir/kernel" ] || fail "no modules in $mdir"
say "kernel $kver ($pkg)"

# ---- initramfs -------------------------------------------------------------
root="$work/root"
mkdir -p "$root"/{bin,sbin,etc,proc,sys,dev,tmp,run,root,usr/bin,usr/sbin,lib/modules/"$kver"}

cp "$busybox_bin" "$root/bin/busybox"
ln -s busybox "$root/bin/sh"

# Modules: each wanted one and everything it depends on. modules.dep lists a
# module's dependencies with the most basic one last, which busybox modprobe
# loads first.
declare -A mod_path=() mod_deps=()
find_module() {
  local name="$1" alt
  alt="$(echo "$name" | tr '_-' '-_')"
  find "$mdir/kernel" \( -name "$name.ko" -o -name "$alt.ko" -o -name "$name.ko.*" -o -name "$alt.ko.*" \) \
    -print -quit
}
norm() { echo "$1" | tr '-' '_'; }
add_module() {
  local key file deps d
  key="$(norm "$1")"
  [ -n "${mod_path[$key]:-}" ] && return 0
  file="$(find_module "$1")"
  [ -n "$file" ] || fail "module $1 is not in $pkg"
  mod_path[$key]="${file#"$mdir"/}"
  deps="$(modinfo -F depends "$file" | tr ',' ' ')"
  mod_deps[$key]="$deps"
  for d in $deps; do add_module "$d"; done
}
for m in "${wanted_modules[@]}"; do add_module "$m"; done

# Dependencies of one module in load order (most basic first).
declare -A seen=()
load_order=()
visit() {
  local key d
  key="$(norm "$1")"
  [ -n "${seen[$key]:-}" ] && return 0
  seen[$key]=1
  for d in ${mod_deps[$key]}; do visit "$d"; done
  load_order+=("$key")
}
{
  for key in "${!mod_path[@]}"; do
    seen=()
    load_order=()
    visit "$key"
    line="${mod_path[$key]}:"
    # load_order ends with the module itself; its dependencies go in reverse.
    for ((i = ${#load_order[@]} - 2; i >= 0; i--)); do line+=" ${mod_path[${load_order[$i]}]}"; done
    echo "$line"
  done
} | sort > "$root/lib/modules/$kver/modules.dep"
for key in "${!mod_path[@]}"; do
  mkdir -p "$root/lib/modules/$kver/$(dirname "${mod_path[$key]}")"
  cp "$mdir/${mod_path[$key]}" "$root/lib/modules/$kver/${mod_path[$key]}"
done
cp "$mdir/modules.builtin" "$root/lib/modules/$kver/" 2>/dev/null || true

# Programs and their shared libraries, at the paths the loader looks them up.
copy_program() {
  local src="$1" dst="$2" lib
  strip --strip-debug -o "$root$dst" "$src" 2>/dev/null || cp "$src" "$root$dst"
  for lib in $(ldd "$src" | awk '$2 == "=>" && $3 ~ /^\// { print $3 } $1 ~ /^\// { print $1 }'); do
    [ -e "$root$lib" ] && continue
    mkdir -p "$root$(dirname "$lib")"
    strip --strip-debug -o "$root$lib" "$lib" 2>/dev/null || cp -L "$lib" "$root$lib"
  done
}
copy_program "$client" /usr/bin/bcclient
copy_program "$server" /usr/bin/fake_server
copy_program "$attacher" /usr/bin/vhci_attach
for tool in usbfs_iso scsi_sense; do
  cc -static -Os -Wall -Wextra -o "$root/usr/bin/$tool" "$here/$tool.c" || fail "cannot build $tool"
done
# Name-service modules that glibc loads at run time for user and host look-ups.
libdir="$(dirname "$(ldd "$client" | awk '/libc\.so/ { print $3 }')")"
for lib in "$libdir"/libnss_files.so.2 "$libdir"/libnss_dns.so.2; do
  [ -e "$lib" ] && cp -L "$lib" "$root$lib"
done

cat > "$root/etc/passwd" <<'EOF'
root:x:0:0:root:/root:/bin/sh
EOF
cat > "$root/etc/group" <<'EOF'
root:x:0:
EOF
cat > "$root/etc/hosts" <<'EOF'
127.0.0.1 localhost
::1 localhost
EOF
echo "hosts: files" > "$root/etc/nsswitch.conf"
# The client's settings: the fake server on the guest's loopback as its only
# (manual) server, no multicast look-up.
cat > "$root/etc/bcclient.ini" <<'EOF'
[General]
AutoFind=0
[Settings]
ManualHubs=127.0.0.1:7575
EOF

cp "$here/guest_init.sh" "$root/init"
chmod 755 "$root/init"
{
  echo "BC_MODE=$([ "$demo" = 1 ] && echo demo || echo test)"
  echo "BC_KERNEL_PACKAGE=$pkg"
  echo "BC_SCENARIO=$scenario"
  # The host's sanitizer settings hold in the guest too.
  echo "ASAN_OPTIONS='${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}'"
  echo "UBSAN_OPTIONS='${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}'"
} > "$root/etc/scenario"

initrd="$work/initrd.cpio"
(cd "$root" && find . | cpio -o -H newc --quiet) > "$initrd"
say "initramfs $(du -h "$initrd" | cut -f1), modules: $(cd "$root/lib/modules/$kver" && find kernel -name '*.ko*' -printf '%f ')"

# ---- boot -------------------------------------------------------------------
console="$work/console.log"
say "booting under TCG (time limit ${limit} s)"
start=$(date +%s)
set +e
qemu_args=(-accel tcg -machine pc -cpu max -smp 2 -m 1024 -nodefaults -no-user-config -display none
           -no-reboot -monitor none -serial stdio
           -kernel "$vmlinuz" -initrd "$initrd"
           -append "console=ttyS0 panic=-1 quiet loglevel=3 rdinit=/init")
if [ "$demo" = 1 ]; then
  timeout --kill-after=10 "$limit" "$qemu" "${qemu_args[@]}" </dev/null 2>&1 | sed -u 's/\r$//' | tee "$console"
  rc=${PIPESTATUS[0]}
else
  timeout --kill-after=10 "$limit" "$qemu" "${qemu_args[@]}" </dev/null 2>&1 | tr -d '\r' > "$console"
  rc=${PIPESTATUS[0]}
fi
set -e
took=$(( $(date +%s) - start ))

result="$(grep -a '^BCVM RESULT: ' "$console" | tail -n1 || true)"
if [ "$demo" != 1 ] && [ "$result" != "BCVM RESULT: PASS" ]; then
  echo "---- guest console ----" >&2
  cat "$console" >&2
  echo "-----------------------" >&2
fi
[ "$rc" != 124 ] && [ "$rc" != 137 ] || fail "the guest did not finish within ${limit} s"
[ -n "$result" ] || fail "the guest printed no result line (qemu status $rc)"
[ "$result" = "BCVM RESULT: PASS" ] || fail "${result#BCVM RESULT: }"
say "passed in ${took} s"
