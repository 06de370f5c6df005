#!/bin/sh
# PID 1 of the test guest (see run_guest.sh). Runs the fake server and the
# client on the guest's own loopback; the client loads vhci_hcd itself and
# lists the server's device. Then the simulated serial device is attached to
# the kernel's vhci_hcd, first directly (vhci_attach: the device model and the
# class driver on their own) and, in the "use" scenario, through the client's
# whole road of a USE request. Each time the kernel must enumerate it with
# the simulated descriptors, cdc-acm must make its /dev/ttyACM*, data written
# there must read back byte for byte, and after the detach (STOP USING for
# the client) every vhci_hcd port must be free again. Prints one line
# "BCVM RESULT: PASS" or "BCVM RESULT: FAIL: <reason>", then powers off.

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

# The USB device directory (e.g. /sys/bus/usb/devices/3-1) whose vendor and product match.
find_device() {
  for d in /sys/bus/usb/devices/*; do
    [ -f "$d/idVendor" ] || continue
    # A device may go away between the look and the read.
    if [ "$(attr "$d" idVendor)" = "$VID" ] && [ "$(attr "$d" idProduct)" = "$PID" ]; then
      echo "$d"
      return 0
    fi
  done
  return 1
}
device_present() { find_device >/dev/null; }
device_gone() { ! device_present; }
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

# Stops the client (a clean exit, no sanitizer report) and the server, then passes.
shut_down() {
  kill -TERM "$client_pid"
  wait "$client_pid"
  status=$?
  [ "$status" = 0 ] || fail "the client exited with status $status"
  kill -TERM "$server_pid"
  wait "$server_pid"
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
fake_server --listen 127.0.0.1 --port "$SERVER_PORT" --port-file /tmp/server.port --server-name "$SERVER_NAME" --hostname "$SERVER_NAME" \
  --simulated-device "$VID:$PID:$DEVICE_ADDRESS:serial:$MANUFACTURER:$PRODUCT:$SERIAL" > /tmp/server.out 2>&1 &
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

# No udev here: the class driver is loaded by hand.
modprobe cdc-acm || fail "modprobe cdc-acm failed"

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
answer=$(bcclient -t "USE,$SERVER_NAME.$DEVICE_ADDRESS" 2>&1)
status=$?
[ "$status" = 0 ] || fail "USE answered \"$answer\" (exit $status)"
step "USE answered $answer"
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

answer=$(bcclient -t "STOP USING,$SERVER_NAME.$DEVICE_ADDRESS" 2>&1)
status=$?
[ "$status" = 0 ] || fail "STOP USING answered \"$answer\" (exit $status)"
step "STOP USING answered $answer"
check_detached client
if demo; then
  echo "---- kernel messages ----"
  dmesg | grep -E 'vhci_hcd|usb [0-9]+-|cdc_acm [0-9]' | grep -vE 'usb usb[0-9]|Virtual Host Controller|new USB bus|created sysfs'
fi
shut_down
