#!/bin/sh
# PID 1 of the test guest (see run_guest.sh). Runs the fake server and the
# client on the guest's own loopback; the client loads vhci_hcd itself and
# lists the server's device. Then the simulated serial device is attached to
# the kernel's vhci_hcd, first directly (vhci_attach: the device model and the
# class driver on their own) and, in the "use" scenario, through the client's
# whole road of a USE request. Each time the kernel must enumerate it with
# the simulated descriptors, cdc-acm must make its /dev/ttyACM*, data written
# there must read back byte for byte, and after the detach (STOP USING for
# the client) every vhci_hcd port must be free again. The "use" scenario
# then uses two more of the server's devices through the client: a USB stick
# that usb-storage and sd_mod make a disk of, read whole, written and read
# back (again after a new use), with commands it refuses sent by scsi_sense;
# and the loopback device whose isochronous packets usbfs_iso sends and
# reads back.
# Prints one line "BCVM RESULT: PASS" or "BCVM RESULT: FAIL: <reason>", then
# powers off.

/bin/busybox --install -s
export PATH=/usr/bin:/usr/sbin:/bin:/sbin
export HOME=/root
mount -t proc proc /proc
mount -t sysfs sysfs /sys
mount -t devtmpfs devtmpfs /dev
mount -t tmpfs tmpfs /tmp
mount -t tmpfs tmpfs /run
. /etc/scenario
export ASAN_OPTIONS UBSAN_OPTIONS
hostname bcvm
ip link set lo up

SERVER_NAME=bcvm-server
DEVICE_ADDRESS=5
VID=1209
PID=bc02
MANUFACTURER="Brindlecove Test"
PRODUCT="Serial Gadget"
SERIAL=BC-ACM-0001
SETTINGS=/etc/bcclient.ini
SERVER_PORT=7575
CLIENT_LOG=/tmp/bcclient.log
VHCI=/sys/devices/platform/vhci_hcd.0
DATA_BYTES=3000
STORAGE_ADDRESS=6
STORAGE_PID=bc03
STORAGE_PRODUCT="RAM Stick"
DISK_IMAGE=/tmp/disk.img
DISK_BYTES=1048576
ISO_ADDRESS=7
ISO_PID=bc04
ISO_PRODUCT="Iso Echo"
client_pid=
server_pid=

step() { echo "BCVM STEP: $*"; }
demo() { [ "$BC_MODE" = demo ]; }

power_off() {
  sync
  poweroff -f
  # Not reached unless the power-off call failed.
  echo o > /proc/sysrq-trigger
  sleep 10
}

finish() {
  echo "BCVM RESULT: $1"
  power_off
}

show_logs() {
  echo "---- client log ----"
  cat "$CLIENT_LOG" 2>/dev/null
  echo "---- client output ----"
  cat /tmp/bcclient.out 2>/dev/null
  echo "---- server output (without pings) ----"
  grep -v 'type=10 ' /tmp/server.out 2>/dev/null | tail -n 40
  echo "---- direct attach output ----"
  cat /tmp/attach.out 2>/dev/null
  echo "---- kernel messages ----"
  dmesg | tail -n 60
  echo "---- vhci status (ports not free) ----"
  cat "$VHCI"/status* 2>/dev/null | grep -v ' 004 '
  echo "----"
}

fail() {
  show_logs
  finish "FAIL: $*"
}

# Polls an observable state with a deadline: wait_for SECONDS COMMAND...
wait_for() {
  limit=$1
  shift
  end=$(( $(date +%s) + limit ))
  until "$@"; do
    [ "$(date +%s)" -ge "$end" ] && return 1
    sleep 0.1
  done
  return 0
}

# The USB device directory (e.g. /sys/bus/usb/devices/3-1) whose vendor and
# product match: find_device [PRODUCT_ID], the serial device's by default.
find_device() {
  for d in /sys/bus/usb/devices/*; do
    [ -f "$d/idVendor" ] || continue
    # A device may go away between the look and the read.
    if [ "$(attr "$d" idVendor)" = "$VID" ] && [ "$(attr "$d" idProduct)" = "${1:-$PID}" ]; then
      echo "$d"
      return 0
    fi
  done
  return 1
}
device_present() { find_device "$@" >/dev/null; }
device_gone() { ! device_present "$@"; }
log_has() { grep -qF "$1" "$CLIENT_LOG" 2>/dev/null; }
file_exists() { [ -e "$1" ]; }
file_gone() { [ ! -e "$1" ]; }
driver_loaded() { ls -d /sys/bus/platform/drivers/vhci_hcd* >/dev/null 2>&1; }
# Every port of every vhci_hcd status file is free (status 4).
ports_free() {
  [ -f "$VHCI/status" ] || return 1
  ! awk 'FNR > 1 && $3 != 4 { busy = 1 } END { exit busy ? 0 : 1 }' "$VHCI"/status*
}
# A port in use (status 6, "used") and the port number.
used_port() { awk 'FNR > 1 && $3 == 6 { print $2 + 0; exit }' "$VHCI"/status*; }
listed() { bcclient -t LIST 2>&1 | grep -q "$SERVER_NAME\.$DEVICE_ADDRESS\b"; }
attr() { cat "$1/$2" 2>/dev/null; }
acm_tty() { for t in "$1":1.0/tty/ttyACM*; do [ -e "$t" ] && echo "/dev/${t##*/}"; done; }
acm_tty_ready() { t=$(acm_tty "$1"); [ -n "$t" ] && [ -c "$t" ]; }

# The kernel enumerated the simulated serial device: descriptors, strings,
# configuration, a used vhci_hcd port; cdc-acm bound and made its tty.
check_enumerated() {
  how=$1
  wait_for 60 device_present || fail "$how: the kernel did not enumerate $VID:$PID"
  dev=$(find_device)
  step "$how: kernel enumerated ${dev##*/}"
  [ "$(attr "$dev" manufacturer)" = "$MANUFACTURER" ] || fail "$how: manufacturer is \"$(attr "$dev" manufacturer)\""
  [ "$(attr "$dev" product)" = "$PRODUCT" ] || fail "$how: product is \"$(attr "$dev" product)\""
  [ "$(attr "$dev" serial)" = "$SERIAL" ] || fail "$how: serial is \"$(attr "$dev" serial)\""
  [ "$(attr "$dev" bDeviceClass)" = 02 ] || fail "$how: device class is $(attr "$dev" bDeviceClass)"
  [ "$(attr "$dev" bNumInterfaces)" = " 2" ] || fail "$how: interfaces: \"$(attr "$dev" bNumInterfaces)\""
  [ "$(attr "$dev" bConfigurationValue)" = 1 ] || fail "$how: configuration is \"$(attr "$dev" bConfigurationValue)\""
  [ "$(attr "$dev" speed)" = 480 ] || fail "$how: speed is $(attr "$dev" speed)"
  [ -n "$(used_port)" ] || fail "$how: no vhci_hcd port is in use"
  if demo && [ "$how" = client ]; then
    echo "---- the kernel's view of the device ----"
    for f in idVendor idProduct manufacturer product serial speed bDeviceClass bNumInterfaces; do
      printf '  %-15s %s\n' "$f" "$(attr "$dev" "$f")"
    done
    for i in "$dev":1.*; do
      printf '  %-15s class %s, driver %s\n' "${i##*/}" "$(attr "$i" bInterfaceClass)" \
        "$(basename "$(readlink "$i/driver")" 2>/dev/null)"
    done
    echo "  vhci_hcd.0/status, used port:"
    grep -v ' 004 ' "$VHCI/status" | sed 's/^/    /'
  fi
  # The tty of this device's communication interface; its number depends on
  # which minors earlier devices still hold.
  wait_for 60 acm_tty_ready "$dev" || fail "$how: no /dev/ttyACM* for ${dev##*/}"
  tty=$(acm_tty "$dev")
  [ "$(basename "$(readlink "$dev:1.0/driver")")" = cdc_acm ] || fail "$how: cdc_acm is not bound to interface 0"
  step "$how: cdc_acm bound, $tty appeared"
}

# Data through the tty: the device sends back on its bulk IN endpoint what it
# receives on bulk OUT, so what is written must read back byte for byte.
check_data() {
  how=$1
  head -c "$DATA_BYTES" /dev/urandom > /tmp/sent
  exec 3<>"$tty"
  stty -F "$tty" raw -echo 115200 || fail "$how: stty on $tty failed"
  timeout 30 head -c "$DATA_BYTES" <&3 > /tmp/received &
  reader=$!
  cat /tmp/sent >&3 || fail "$how: writing to $tty failed"
  wait "$reader"
  exec 3>&-
  cmp -s /tmp/sent /tmp/received ||
    fail "$how: read back $(wc -c < /tmp/received) bytes that differ from the $DATA_BYTES written"
  step "$how: $DATA_BYTES bytes written to $tty read back byte-identical"
}

check_detached() {
  how=$1
  wait_for 60 device_gone || fail "$how: the device is still attached"
  wait_for 60 ports_free || fail "$how: the vhci_hcd port is not free"
  wait_for 30 file_gone "$tty" || fail "$how: $tty is still there"
  step "$how: device detached, every vhci_hcd port free"
}

# USE and STOP USING of one of the server's devices, by its address.
use_device() {
  answer=$(bcclient -t "USE,$SERVER_NAME.$1" 2>&1)
  status=$?
  [ "$status" = 0 ] || fail "USE of $SERVER_NAME.$1 answered \"$answer\" (exit $status)"
  step "USE of $SERVER_NAME.$1 answered $answer"
}

stop_using_device() {
  answer=$(bcclient -t "STOP USING,$SERVER_NAME.$1" 2>&1)
  status=$?
  [ "$status" = 0 ] || fail "STOP USING of $SERVER_NAME.$1 answered \"$answer\" (exit $status)"
  step "STOP USING of $SERVER_NAME.$1 answered $answer"
}

# The disk that sd_mod made of the storage device's SCSI unit, e.g. /dev/sda.
storage_disk() {
  for b in "$1":1.0/host*/target*/*/block/sd*; do
    [ -e "$b" ] && echo "/dev/${b##*/}"
  done
}
storage_disk_ready() { b=$(storage_disk "$1"); [ -n "$b" ] && [ -b "$b" ]; }

# Reads the whole disk past the page cache into a file: read_disk DISK FILE.
read_disk() { dd if="$1" of="$2" bs=65536 iflag=direct 2>/dev/null; }

# Uses the USB stick through the client: usb-storage binds and sd_mod makes
# a disk of the RAM disk's size; sets $disk.
attach_storage() {
  use_device "$STORAGE_ADDRESS"
  wait_for 60 device_present "$STORAGE_PID" || fail "storage: the kernel did not enumerate $VID:$STORAGE_PID"
  dev=$(find_device "$STORAGE_PID")
  [ "$(attr "$dev" product)" = "$STORAGE_PRODUCT" ] || fail "storage: product is \"$(attr "$dev" product)\""
  wait_for 60 storage_disk_ready "$dev" || fail "storage: no disk appeared for ${dev##*/}"
  disk=$(storage_disk "$dev")
  [ "$(basename "$(readlink "$dev:1.0/driver")")" = usb-storage ] || fail "storage: usb-storage is not bound to interface 0"
  sectors=$(cat "/sys/block/${disk#/dev/}/size")
  [ "$sectors" = $((DISK_BYTES / 512)) ] || fail "storage: $disk has $sectors sectors, not $((DISK_BYTES / 512))"
  step "storage: usb-storage bound, $disk appeared with $sectors sectors"
}

detach_storage() {
  stop_using_device "$STORAGE_ADDRESS"
  wait_for 60 device_gone "$STORAGE_PID" || fail "storage: the device is still attached"
  wait_for 30 file_gone "$disk" || fail "storage: $disk is still there"
  wait_for 60 ports_free || fail "storage: the vhci_hcd port is not free"
  step "storage: device detached, $disk gone, every vhci_hcd port free"
}

# The disk reads whole as the server's image; a new pattern written past the
# cache reads back byte-identical, and again after the stick is used anew.
check_storage() {
  attach_storage
  read_disk "$disk" /tmp/disk.read || fail "storage: reading $disk failed"
  cmp -s "$DISK_IMAGE" /tmp/disk.read ||
    fail "storage: $disk reads $(wc -c < /tmp/disk.read) bytes that differ from the server's image"
  step "storage: $disk read whole, md5 $(md5sum < /tmp/disk.read | cut -c1-32), as the server's image"
  head -c "$DISK_BYTES" /dev/urandom > /tmp/disk.pattern
  dd if=/tmp/disk.pattern of="$disk" bs=65536 oflag=direct conv=fsync 2>/dev/null || fail "storage: writing $disk failed"
  read_disk "$disk" /tmp/disk.reread || fail "storage: reading $disk again failed"
  cmp -s /tmp/disk.pattern /tmp/disk.reread || fail "storage: what $disk reads back differs from what was written"
  step "storage: $DISK_BYTES bytes written to $disk read back byte-identical, md5 $(md5sum < /tmp/disk.reread | cut -c1-32)"
  scsi_sense "$disk" "$sectors" > /tmp/sense.out 2>&1
  grep -q '^SENSE OK' /tmp/sense.out || fail "storage: scsi_sense: $(cat /tmp/sense.out)"
  step "storage: $(cat /tmp/sense.out)"
  detach_storage
  # A new disk with nothing cached: what it reads was kept by the device.
  attach_storage
  read_disk "$disk" /tmp/disk.reread || fail "storage: reading $disk after the new use failed"
  cmp -s /tmp/disk.pattern /tmp/disk.reread || fail "storage: after the new use $disk does not read what was written"
  step "storage: used anew, $disk reads what was written"
  detach_storage
}

# Isochronous transfers through usbfs: usbfs_iso sends packets of varied
# lengths to the echo device and reads them back.
check_iso() {
  use_device "$ISO_ADDRESS"
  wait_for 60 device_present "$ISO_PID" || fail "iso: the kernel did not enumerate $VID:$ISO_PID"
  dev=$(find_device "$ISO_PID")
  [ "$(attr "$dev" product)" = "$ISO_PRODUCT" ] || fail "iso: product is \"$(attr "$dev" product)\""
  node=$(printf '/dev/bus/usb/%03d/%03d' "$(attr "$dev" busnum)" "$(attr "$dev" devnum)")
  wait_for 30 file_exists "$node" || fail "iso: no $node"
  step "iso: kernel enumerated ${dev##*/} ($node)"
  timeout 120 usbfs_iso "$node" > /tmp/iso.out 2>&1
  status=$?
  grep -q '^ISO OK' /tmp/iso.out || fail "iso: usbfs_iso (exit $status): $(cat /tmp/iso.out)"
  step "iso: $(cat /tmp/iso.out)"
  stop_using_device "$ISO_ADDRESS"
  wait_for 60 device_gone "$ISO_PID" || fail "iso: the device is still attached"
  wait_for 60 ports_free || fail "iso: the vhci_hcd port is not free"
  step "iso: device detached, every vhci_hcd port free"
}

# Stops the client (a clean exit, no sanitizer report) and the server, then passes.
shut_down() {
  kill -TERM "$client_pid"
  wait "$client_pid"
  status=$?
  [ "$status" = 0 ] || fail "the client exited with status $status"
  kill -TERM "$server_pid"
  wait "$server_pid"
  if [ "$BC_SCENARIO" = use ]; then
    # The disk saw the kernel's reads and writes (opcodes 28 and 2a) and the
    # sense requests for refused commands (03).
    scsi=$(grep '^SCSI' /tmp/server.out)
    for op in 03 28 2a; do
      echo "$scsi" | grep -q " $op\\*" || fail "storage: the disk saw no command $op: $scsi"
    done
    step "storage: the disk's commands (opcode*times): ${scsi#SCSI }"
  fi
  if demo; then
    echo "---- client log ----"
    cat "$CLIENT_LOG"
  fi
  grep -q "ERROR :" "$CLIENT_LOG" && fail "the client logged errors"
  finish PASS
}

# ---- the client starts and loads the driver ------------------------------------
step "kernel $(uname -r), package $BC_KERNEL_PACKAGE"
driver_loaded && fail "vhci_hcd is present before the client loads it"

# The port of the manual server in the packed settings file.
head -c "$DISK_BYTES" /dev/urandom > "$DISK_IMAGE"
fake_server --listen 127.0.0.1 --port "$SERVER_PORT" --port-file /tmp/server.port --server-name "$SERVER_NAME" --hostname "$SERVER_NAME" \
  --simulated-device "$VID:$PID:$DEVICE_ADDRESS:serial:$MANUFACTURER:$PRODUCT:$SERIAL" \
  --simulated-device "$VID:$STORAGE_PID:$STORAGE_ADDRESS:storage:$MANUFACTURER:$STORAGE_PRODUCT:BC-MSC-0001" \
  --simulated-device "$VID:$ISO_PID:$ISO_ADDRESS:iso-echo:$MANUFACTURER:$ISO_PRODUCT:BC-ISO-0001" \
  --disk-image "$DISK_IMAGE" > /tmp/server.out 2>&1 &
server_pid=$!
server_up() { [ -e /tmp/server.port ] || ! kill -0 "$server_pid" 2>/dev/null; }
wait_for 60 server_up && [ -e /tmp/server.port ] || fail "the fake server did not start"
step "fake server listening on 127.0.0.1:$(cat /tmp/server.port)"
grep -q "^ManualHubs=127.0.0.1:$SERVER_PORT\$" "$SETTINGS" || fail "$SETTINGS does not name the fake server"

bcclient -c "$SETTINGS" -l "$CLIENT_LOG" > /tmp/bcclient.out 2>&1 &
client_pid=$!
client_up() { log_has "IPC available" || ! kill -0 "$client_pid" 2>/dev/null; }
wait_for 60 client_up && log_has "IPC available" || fail "the client did not start"
log_has "Brindlecove Client" || fail "no start-up banner in the client log"
step "client started: $(grep -m1 'starting' "$CLIENT_LOG" | sed 's/^.*INFO  : *//')"
# The client's own start-up ran "modprobe vhci-hcd".
driver_loaded || fail "the client did not load vhci_hcd"
[ -f "$VHCI/status" ] || fail "no $VHCI/status"
ports_free || fail "vhci_hcd ports are busy before any use"
step "vhci_hcd loaded by the client: $(lsmod | awk '/^(vhci_hcd|usbip_core) / { printf "%s ", $1 }')"

wait_for 60 listed || fail "LIST does not show $SERVER_NAME.$DEVICE_ADDRESS: $(bcclient -t LIST 2>&1)"
step "LIST shows $SERVER_NAME.$DEVICE_ADDRESS"
demo && bcclient -t LIST

# No udev here: the class drivers are loaded by hand. usb-storage scans its
# unit at once rather than after the usual second.
modprobe cdc-acm || fail "modprobe cdc-acm failed"
modprobe sd_mod || fail "modprobe sd_mod failed"
modprobe usb-storage delay_use=0 || fail "modprobe usb-storage failed"

# ---- the simulated device attached directly ------------------------------------
vhci_attach --vid "$VID" --pid "$PID" --manufacturer "$MANUFACTURER" --product "$PRODUCT" --serial "$SERIAL" \
  > /tmp/attach.out 2>&1 &
attach_pid=$!
check_enumerated direct
check_data direct
echo "$(used_port)" > "$VHCI/detach" || fail "direct: writing the detach file failed"
check_detached direct
wait "$attach_pid"
grep -q DETACHED /tmp/attach.out || fail "direct: the device side did not see the detach"

# The start scenario ends here.
[ "$BC_SCENARIO" = start ] && shut_down

# ---- the client's road: USE, the kernel's view, data, STOP USING -----------------
use_device "$DEVICE_ADDRESS"
check_enumerated client
# The client's kernel device monitor saw the tty appear behind vhci_hcd and
# recorded it against the device it used.
state_names_tty() { bcclient -t "GET CLIENT STATE" 2>/dev/null | grep -qF "comPortName=\"$tty\""; }
list_names_tty() { bcclient -t LIST 2>/dev/null | grep -qF -- "--> ($tty) $PRODUCT ($SERVER_NAME.$DEVICE_ADDRESS)"; }
wait_for 30 state_names_tty || fail "client: GET CLIENT STATE does not name $tty: $(bcclient -t 'GET CLIENT STATE' 2>&1)"
list_names_tty || fail "client: LIST does not name $tty: $(bcclient -t LIST 2>&1)"
step "client: the device's entry names $tty"
demo && bcclient -t LIST
check_data client

stop_using_device "$DEVICE_ADDRESS"
check_detached client
if demo; then
  echo "---- kernel messages ----"
  dmesg | grep -E 'vhci_hcd|usb [0-9]+-|cdc_acm [0-9]' | grep -vE 'usb usb[0-9]|Virtual Host Controller|new USB bus|created sysfs'
fi
check_storage
check_iso
if demo; then
  echo "---- kernel messages of the disk ----"
  dmesg | grep -E 'usb-storage|scsi|sd [0-9]|sd[a-z]'
fi
shut_down
