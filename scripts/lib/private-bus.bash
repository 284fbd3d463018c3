# shellcheck shell=bash
# Sourced by the scripts that need a bus of their own: starts a dbus-daemon on a socket in a given
# directory, never touching the user's session bus.
#
#   private_bus_start DIR   sets PRIVATE_BUS_PID and PRIVATE_BUS_ADDRESS; the daemon's messages
#                           go to DIR/dbus-daemon.log. Returns non-zero when it did not start.
#   wait_for_name NAME SECONDS [PID]
#                           waits until NAME has an owner on $DBUS_SESSION_BUS_ADDRESS; gives up
#                           early when PID has ended.
#   stop_pid PID [SECONDS]  ends a child process (below).

private_bus_start() {
  local dir=$1
  cat >"$dir/bus.conf" <<CONF
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:dir=$dir</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*"/>
    <allow receive_sender="*"/>
    <allow own="*"/>
  </policy>
</busconfig>
CONF
  : >"$dir/address"
  dbus-daemon --config-file="$dir/bus.conf" --nofork --print-address=3 \
    3>"$dir/address" </dev/null 2>"$dir/dbus-daemon.log" &
  PRIVATE_BUS_PID=$!
  local _
  for _ in $(seq 100); do
    if [[ -s $dir/address ]]; then
      # shellcheck disable=SC2034  # read by the scripts that source this
      PRIVATE_BUS_ADDRESS=$(head -n1 "$dir/address")
      return 0
    fi
    kill -0 "$PRIVATE_BUS_PID" 2>/dev/null || break
    sleep 0.05
  done
  echo "dbus-daemon did not start:" >&2
  cat "$dir/dbus-daemon.log" >&2
  return 1
}

wait_for_name() {
  local name=$1 seconds=$2 pid=${3:-} i
  for ((i = 0; i < seconds * 10; i++)); do
    if timeout 5 dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
      org.freedesktop.DBus.NameHasOwner "string:$name" 2>/dev/null | grep -q 'boolean true'; then
      return 0
    fi
    [[ -z $pid ]] || kill -0 "$pid" 2>/dev/null || return 1
    sleep 0.1
  done
  return 1
}

# stop_pid PID [SECONDS]: SIGTERM to PID, SIGKILL when it has not ended after SECONDS (default
# 3), then reaps it. PID must be a child of this shell.
stop_pid() {
  local pid=$1 seconds=${2:-3} i
  [[ -n $pid ]] || return 0
  kill -TERM "$pid" 2>/dev/null || true
  for ((i = 0; i < seconds * 20; i++)); do
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.05
  done
  kill -KILL "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
}
