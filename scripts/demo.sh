#!/usr/bin/env bash
# The main job on the embedded default: one whole upgrade without hardware. Builds, packs a
# sample image, serves it with its firmware index from a local HTTPS server, puts an emulated
# Kv031 on an emulated USB bus and runs Velmar against both, showing Velmar's log lines as they
# come. The flashing tool runs through sudo, as in the field.
#   With no display (or --headless): runs on Xvfb, ticks "restart after flash", presses Start,
#   and saves screenshots of the start and the successful end in build/demo/upgrade/screenshots/.
#   In a desktop session: shows the window; press Start yourself, close it when done.
# Ends at once, saying why, when a server does not start or Velmar reports a failed upgrade.
# Runs as the user who starts it; only the steps that need root use sudo (see below).
# Usage: scripts/demo.sh [--headless] [--refresh-docs]
#   --refresh-docs  also copies the screenshots over the committed ones in docs/
set -euo pipefail
# Debian keeps servers and administration tools (nginx, visudo) in /usr/sbin, which is not on
# an ordinary user's PATH.
PATH=$PATH:/usr/local/sbin:/usr/sbin:/sbin
cd "$(dirname "$0")/.."
root=$PWD

headless=0
refresh_docs=0
for arg in "$@"; do
  case $arg in
    --headless) headless=1 ;;
    --refresh-docs) refresh_docs=1 ;;
    *) echo "Usage: scripts/demo.sh [--headless] [--refresh-docs]" >&2; exit 2 ;;
  esac
done
[ -n "${DISPLAY:-}" ] || headless=1

user=$(id -un)
SUDO=()
if [ "$(id -u)" -ne 0 ]; then
  cat <<EOF
demo: this runs as $user. Root (sudo) is needed for two things only:
  - installing the Debian packages the demo needs, if some are missing (apt-get);
  - for the length of the run, a root-owned copy of the program folder in /run, which Velmar
    runs from, and a sudo rule for its flashing tool that hands the tool the emulated USB
    bus's two variables, as Velmar starts it through sudo in the field. Both are removed at
    the end.
  The build, the content server, the emulated device and Velmar run as $user: build/ stays yours.
EOF
  if ! sudo -v; then
    echo "demo: sudo did not give root rights; run the demo from a terminal as a user who may use sudo" >&2
    exit 1
  fi
  SUDO=(sudo)
fi
if [ -e build ] && [ ! -w build ]; then
  echo "demo: build/ belongs to another user (an earlier run as root?); remove it: sudo rm -rf build" >&2
  exit 1
fi

scripts/install-deps.sh
cmake -S . -B build -G Ninja >/dev/null
cmake --build build --target Velmar morvast morvastHid VelmarAskpass qzvimgpack devsim-usb velmar-screengrab

. scripts/demo-sudo.sh
remove_dead_demos_files
arm_demo_cleanup

work=$root/build/demo/upgrade
rm -rf "$work"
mkdir -p "$work"/{www/Korvane/firmware,www/fw,tls,nginx/logs,nginx/tmp,tmp,run,screenshots}

echo "== a sample image for Kv031"
. scripts/sample-image.sh
pack_sample_image "$work" 1.0.1 "$work/www/fw/kv031.img"

echo "== the content server: nginx over HTTPS on 127.0.0.1"
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 \
    -keyout "$work/tls/server.key" -out "$work/tls/server.crt" -subj /CN=127.0.0.1 \
    -addext subjectAltName=IP:127.0.0.1 2>/dev/null
port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
origin=https://127.0.0.1:$port
md5=$(md5sum "$work/www/fw/kv031.img" | cut -d' ' -f1)
cat > "$work/www/Korvane/firmware/firmware-version-check-test.json" <<JSON
{"CurrentVersion": {"Kv031": {"fileURL": "$origin/fw/kv031.img", "md5": "$md5",
                              "downloadURL": "$origin/fw/kv031.img"}}}
JSON
nginx_user=
[ "$(id -u)" -ne 0 ] || nginx_user="user root root;"
cat > "$work/nginx/nginx.conf" <<CONF
daemon off;
$nginx_user
pid $work/nginx/nginx.pid;
error_log $work/nginx/logs/error.log warn;
events { worker_connections 64; }
http {
  types { application/json json; application/octet-stream img; }
  access_log $work/nginx/logs/access.log;
  client_body_temp_path $work/nginx/tmp; proxy_temp_path $work/nginx/tmp;
  fastcgi_temp_path $work/nginx/tmp; uwsgi_temp_path $work/nginx/tmp; scgi_temp_path $work/nginx/tmp;
  ssl_certificate $work/tls/server.crt;
  ssl_certificate_key $work/tls/server.key;
  server { listen 127.0.0.1:$port ssl; root $work/www; }
}
CONF
# server_failed NAME PID LOG...: ends the demo when a server it started has ended or does not
# answer, with what the server wrote.
server_failed() {
  local name=$1 pid=$2 log
  shift 2
  if kill -0 "$pid" 2>/dev/null; then
    echo "demo: $name did not answer in time; what it wrote:" >&2
  else
    echo "demo: $name did not start; what it wrote:" >&2
  fi
  for log in "$@"; do sed 's/^/  /' "$log" >&2 2>/dev/null || true; done
  exit 1
}
nginx -p "$work/nginx" -c "$work/nginx/nginx.conf" -e "$work/nginx/logs/error.log" \
    2>"$work/nginx/logs/stderr.log" &
nginx_pid=$!
demo_children+=("$nginx_pid")
for _ in $(seq 100); do
  curl -sf --cacert "$work/tls/server.crt" "$origin/Korvane/firmware/firmware-version-check-test.json" >/dev/null \
    && break
  kill -0 "$nginx_pid" 2>/dev/null || server_failed nginx "$nginx_pid" "$work/nginx/logs/stderr.log" "$work/nginx/logs/error.log"
  sleep 0.1
done
curl -sf --cacert "$work/tls/server.crt" "$origin/Korvane/firmware/firmware-version-check-test.json" >/dev/null \
  || server_failed nginx "$nginx_pid" "$work/nginx/logs/stderr.log" "$work/nginx/logs/error.log"
echo "demo: serving the index and the image at $origin"

# Velmar runs the tool from its own folder, through sudo. The tool reaches the emulated bus
# through two variables, which sudo does not pass on (and the loader drops them on the way
# through a setuid program): a file only root can change hands them over. The tool's uevent
# socket in the bus's folder must take the bus's events, hence the umask. Without a person at
# the screen the tool needs no password. All of it for the copy's tool only.
echo "== root: a copy of the program folder ($demo_program) and a sudo rule for its tool ($demo_dropin)"
install_demo_rules "$user" "$headless"

if [ "$headless" -eq 1 ]; then
  display=:$((90 + RANDOM % 100))
  Xvfb "$display" -screen 0 1024x768x24 -nolisten tcp 2>"$work/xvfb.log" &
  xvfb_pid=$!
  demo_children+=("$xvfb_pid")
  export DISPLAY=$display
  for _ in $(seq 100); do
    xdotool getdisplaygeometry >/dev/null 2>&1 && break
    kill -0 "$xvfb_pid" 2>/dev/null || server_failed Xvfb "$xvfb_pid" "$work/xvfb.log"
    sleep 0.1
  done
  xdotool getdisplaygeometry >/dev/null 2>&1 || server_failed Xvfb "$xvfb_pid" "$work/xvfb.log"
fi

echo "== Velmar with an emulated Kv031 (6603:1008) on the USB bus"
log=$work/run/UPDLog.txt
# Velmar's own standard error: its debug stream and, on the category velmar.status, every
# status title it shows ("velmar.status: CurrentStatus: Upgrade Failed!"), which tells the
# demo how the upgrade went.
stderr=$work/run/velmar-stderr.txt
(cd "$work/run" && QT_QPA_PLATFORM=xcb VELMAR_CONTENT_SERVER=$origin SSL_CERT_FILE=$work/tls/server.crt \
    TMPDIR=$work/tmp QT_LOGGING_RULES="default.debug=true;velmar.status.info=true" \
    QT_MESSAGE_PATTERN="%{if-category}%{category}: %{endif}%{message}" \
    exec "$root/build/tools/devsim/devsim-usb" -q -t 900 -o "$work/device" \
    --model 6603:1008 -- "$demo_program/Velmar" 2>"$stderr") &
host=$!
demo_children+=("$host")

# Velmar's log lines as they come. Polling logs what it finds every second, in lines that
# alternate: a line printed among the last few is not printed again.
touch "$log"
tail -n +1 -F --pid="$host" "$log" 2>/dev/null | {
  recent=()
  while IFS= read -r line; do
    [ -n "$line" ] || continue
    text=${line#\[*\] }
    seen=0
    for earlier in "${recent[@]}"; do
      [ "$earlier" != "$text" ] || { seen=1; break; }
    done
    [ $seen -eq 1 ] || echo "velmar: $line"
    recent=("$text" "${recent[@]:0:5}")
  done
} &
demo_children+=("$!")

velmar=
for _ in $(seq 100); do
  velmar=$(pgrep -P "$host" || true)
  [ -n "$velmar" ] && break
  sleep 0.1
done
[ -n "$velmar" ] || { echo "demo: Velmar did not start; see $stderr" >&2; exit 1; }
demo_children=("$velmar" "${demo_children[@]}")
tr '\0' '\n' < "/proc/$velmar/environ" | grep -E '^(LD_PRELOAD|UMOCKDEV_DIR)=' | set_demo_environment

# The status titles Velmar has shown, and whether one of them says the upgrade failed (in
# either of its languages).
statuses() { sed -n 's/^velmar\.status: //p' "$stderr" 2>/dev/null || true; }
failed_status() { statuses | { grep -E 'Fail|fail|Error|失败|错误' || true; } | tail -n 1; }
log_mark=0
report_failure() { # status
  echo "demo: Velmar reports that the upgrade failed: $1" >&2
  echo "demo: the log's lines about it ($log):" >&2
  local cause
  cause=$(tail -n +"$((log_mark + 1))" "$log" | { grep -iE 'fail|error|refused|time-out|mismatch|denied|cannot|could not' || true; } \
    | tail -n 5)
  [ -n "$cause" ] || cause=$(tail -n 5 "$log")
  echo "$cause" | sed 's/^/  /' >&2
  exit 1
}

wait_for_line() { # text, seconds
  local failure
  for _ in $(seq $(($2 * 10))); do
    grep -qF "$1" "$log" 2>/dev/null && return 0
    failure=$(failed_status)
    [ -z "$failure" ] || report_failure "$failure"
    kill -0 "$host" 2>/dev/null || break
    sleep 0.1
  done
  echo "demo: \"$1\" did not appear in $log within $2 s; the last status: $(statuses | tail -n 1)" >&2
  return 1
}

wait_for_line "Find deviceName: Kv031" 30
log_mark=$(wc -l < "$log")
if [ "$headless" -eq 1 ]; then
  # The window, without a window manager at the screen's origin; the grabber's notes in a file.
  shoot() {
    "$root/build/tools/screengrab/velmar-screengrab" "$work/screenshots/$1" 0 0 800 490 2>>"$work/grab.log" \
      || { echo "demo: the screenshot $1 failed:" >&2; cat "$work/grab.log" >&2; exit 1; }
  }
  sleep 0.5
  shoot velmar-upgrade-start.png
  xdotool mousemove 34 327 click 1   # "Restart the device after a successful flash"
  xdotool mousemove 732 452 click 1  # Start
  wait_for_line "RunCmdReset Done." 300
  sleep 2
  shoot velmar-upgrade-done.png
  echo "demo: screenshots in $work/screenshots/"
  if [ "$refresh_docs" -eq 1 ]; then
    cp "$work/screenshots/velmar-upgrade-start.png" "$work/screenshots/velmar-upgrade-done.png" docs/
    echo "demo: docs/velmar-upgrade-start.png and docs/velmar-upgrade-done.png refreshed"
  fi
  kill -TERM "$velmar" 2>/dev/null || true
else
  echo "demo: press Start in the window (tick \"Restart the device after a successful flash\" to"
  echo "      see the reset too); close the window when the status says the upgrade succeeded."
  while kill -0 "$host" 2>/dev/null; do
    failure=$(failed_status)
    [ -z "$failure" ] || report_failure "$failure"
    sleep 0.2
  done
fi
wait "$host" || true
failure=$(failed_status)
[ -z "$failure" ] || report_failure "$failure"

echo "== what the device received"
device_holds_sample "$work" "$work/device/model0/upgrade1"
grep -E "^(restarts|app_mode) " "$work/device/model0/summary.txt"
echo "demo: the device's flash equals the image's components"
echo "demo: Velmar's log is $log"
