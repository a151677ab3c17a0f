#!/usr/bin/env bash
# The main job on the embedded default: one whole upgrade without hardware. Builds, packs a
# sample image, serves it with its firmware index from a local HTTPS server, puts an emulated
# Kv031 on an emulated USB bus and runs Velmar against both. The flashing tool runs through
# sudo, as in the field.
#   With no display: runs on Xvfb, ticks "restart after flash", presses Start, and saves
#   screenshots of the start and the successful end in docs/.
#   In a desktop session: shows the window; press Start yourself, close it when done.
# Usage: scripts/demo.sh [--headless]
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

# The emulated device's variables must reach the tool through sudo, which only root can set up.
if [ "$(id -u)" -ne 0 ]; then
  exec sudo --preserve-env=DISPLAY,XAUTHORITY,WAYLAND_DISPLAY,XDG_RUNTIME_DIR "$0" "$@"
fi

headless=0
if [ "${1:-}" = "--headless" ] || [ -z "${DISPLAY:-}" ]; then
  headless=1
fi

scripts/install-deps.sh
cmake -S . -B build -G Ninja >/dev/null
cmake --build build --target Velmar morvast morvastHid VelmarAskpass qzvimgpack devsim-usb velmar-screengrab

work=$root/build/demo/upgrade
rm -rf "$work"
mkdir -p "$work"/{www/Korvane/firmware,www/fw,tls,nginx/logs,nginx/tmp,tmp,run}
pids=()
dropin=/etc/sudoers.d/velmar-demo-$$
cleanup() {
  rm -f "$dropin"
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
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
cat > "$work/nginx/nginx.conf" <<CONF
daemon off;
user root root;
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

# The tool reaches the emulated bus through these two variables.
printf 'Defaults env_keep += "LD_PRELOAD UMOCKDEV_DIR"\n' > "$dropin"
chmod 0440 "$dropin"
visudo -cqf "$dropin"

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
  "$grab" "$root/docs/velmar-upgrade-start.png" 0 0 800 490
  # Without a window manager the window sits at the screen's origin.
  xdotool mousemove 34 327 click 1   # "Restart the device after a successful flash"
  xdotool mousemove 732 452 click 1  # Start
  wait_for_line "RunCmdReset Done." 300
  sleep 2
  "$grab" "$root/docs/velmar-upgrade-done.png" 0 0 800 490
  echo "demo: screenshots in docs/velmar-upgrade-start.png and docs/velmar-upgrade-done.png"
  pkill -TERM -P "$host" || true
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
