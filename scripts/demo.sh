#!/usr/bin/env bash
# The main job on the embedded default: one whole upgrade without hardware. Builds, packs a
# sample image, serves it with its firmware index from a local HTTPS server, puts an emulated
# Kv031 on an emulated USB bus and runs Velmar against both, showing Velmar's log lines as they
# come. The flashing tool runs through sudo, as in the field.
#   With no display (or --headless): runs on Xvfb, ticks "restart after flash", presses Start,
#   and saves screenshots of the start and the successful end in build/demo/upgrade/screenshots/.
#   In a desktop session: shows the window; press Start yourself, close it when done.
# Runs as the user who starts it; only the steps that need root use sudo (see below).
# Usage: scripts/demo.sh [--headless] [--refresh-docs]
#   --refresh-docs  also copies the screenshots over the committed ones in docs/
set -euo pipefail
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
demo: this runs as $user. Root (sudo) is needed for two steps only:
  - installing the Debian packages the demo needs, if some are missing (apt-get);
  - for the length of the run, a sudoers rule that hands the emulated USB bus's two variables
    to the flashing tool, which Velmar starts through sudo as in the field; it is removed at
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

work=$root/build/demo/upgrade
rm -rf "$work"
mkdir -p "$work"/{www/Korvane/firmware,www/fw,tls,nginx/logs,nginx/tmp,tmp,run,screenshots}
pids=()
dropin=/etc/sudoers.d/velmar-demo-$$
environment=/run/velmar-demo-$$.env
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  "${SUDO[@]}" rm -f "$dropin" "$environment"
}
trap cleanup EXIT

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
nginx -p "$work/nginx" -c "$work/nginx/nginx.conf" -e "$work/nginx/logs/error.log" &
pids+=($!)
for _ in $(seq 50); do
  curl -sf --cacert "$work/tls/server.crt" "$origin/Korvane/firmware/firmware-version-check-test.json" >/dev/null && break
  sleep 0.1
done
echo "demo: serving the index and the image at $origin"

# The tool reaches the emulated bus through two variables, which sudo does not pass on (and
# the loader drops them on the way through a setuid program): a file only root can change
# hands them over. The tool's uevent socket in the bus's folder must take the bus's events,
# hence the umask. Without a person at the screen the tool needs no password.
echo "== root: a sudoers rule for the run ($dropin)"
rules=$work/sudoers
{
  echo "Defaults:$user env_file=\"$environment\", umask=0000, umask_override"
  if [ "$headless" -eq 1 ] && [ "$(id -u)" -ne 0 ]; then
    echo "$user ALL=(root) NOPASSWD: $root/build/program/morvast, $root/build/program/morvastHid"
  fi
} > "$rules"
"${SUDO[@]}" visudo -cqf "$rules"
"${SUDO[@]}" install -m 0600 /dev/null "$environment"
"${SUDO[@]}" install -m 0440 "$rules" "$dropin"

if [ "$headless" -eq 1 ]; then
  display=:$((90 + RANDOM % 100))
  Xvfb "$display" -screen 0 1024x768x24 -nolisten tcp &
  pids+=($!)
  export DISPLAY=$display
  for _ in $(seq 50); do xdotool getdisplaygeometry >/dev/null 2>&1 && break; sleep 0.1; done
fi

echo "== Velmar with an emulated Kv031 (6603:1008) on the USB bus"
log=$work/run/UPDLog.txt
(cd "$work/run" && QT_QPA_PLATFORM=xcb VELMAR_CONTENT_SERVER=$origin SSL_CERT_FILE=$work/tls/server.crt \
    TMPDIR=$work/tmp exec "$root/build/tools/devsim/devsim-usb" -q -t 900 -o "$work/device" \
    --model 6603:1008 -- "$root/build/program/Velmar" 2>"$work/run/velmar-debug.txt") &
host=$!
pids+=($host)

# Velmar's log lines as they come, each once while it repeats (polling finds the device every second).
touch "$log"
tail -n +1 -F --pid="$host" "$log" 2>/dev/null | {
  last=
  while IFS= read -r line; do
    [ -n "$line" ] || continue
    text=${line#\[*\] }
    [ "$text" = "$last" ] || echo "velmar: $line"
    last=$text
  done
} &
pids+=($!)

velmar=
for _ in $(seq 100); do
  velmar=$(pgrep -P "$host" || true)
  [ -n "$velmar" ] && break
  sleep 0.1
done
[ -n "$velmar" ] || { echo "demo: Velmar did not start; see $work/run/velmar-debug.txt" >&2; exit 1; }
tr '\0' '\n' < "/proc/$velmar/environ" | grep -E '^(LD_PRELOAD|UMOCKDEV_DIR)=' \
  | "${SUDO[@]}" tee "$environment" >/dev/null

wait_for_line() { # text, seconds
  for _ in $(seq $(($2 * 10))); do
    grep -qF "$1" "$log" 2>/dev/null && return 0
    kill -0 "$host" 2>/dev/null || break
    sleep 0.1
  done
  echo "demo: \"$1\" did not appear in $log" >&2
  return 1
}

if [ "$headless" -eq 1 ]; then
  grab=$root/build/tools/screengrab/velmar-screengrab
  wait_for_line "Find deviceName: Kv031" 30
  sleep 0.5
  "$grab" "$work/screenshots/velmar-upgrade-start.png" 0 0 800 490
  # Without a window manager the window sits at the screen's origin.
  xdotool mousemove 34 327 click 1   # "Restart the device after a successful flash"
  xdotool mousemove 732 452 click 1  # Start
  wait_for_line "RunCmdReset Done." 300
  sleep 2
  "$grab" "$work/screenshots/velmar-upgrade-done.png" 0 0 800 490
  echo "demo: screenshots in $work/screenshots/"
  if [ "$refresh_docs" -eq 1 ]; then
    cp "$work/screenshots/velmar-upgrade-start.png" "$work/screenshots/velmar-upgrade-done.png" docs/
    echo "demo: docs/velmar-upgrade-start.png and docs/velmar-upgrade-done.png refreshed"
  fi
  kill -TERM "$velmar" 2>/dev/null || true
else
  echo "demo: press Start in the window (tick \"Restart the device after a successful flash\" to"
  echo "      see the reset too); close the window when the status says the upgrade succeeded."
fi
wait "$host" || true

echo "== what the device received"
device_holds_sample "$work" "$work/device/model0/upgrade1"
grep -E "^(restarts|app_mode) " "$work/device/model0/summary.txt"
echo "demo: the device's flash equals the image's components"
echo "demo: Velmar's log is $log"
