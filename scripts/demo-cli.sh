#!/usr/bin/env bash
# The flashing tool on its own: build, pack a sample image, show what morvast reads from it,
# and flash it into the simulated upgrade device over USB and over a serial line.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
cmake -S . -B build -G Ninja
cmake --build build --target morvast qzvimgpack devsim-usb devsim-uart

work=build/demo
rm -rf "$work"
mkdir -p "$work/extract"
. scripts/sample-image.sh
pack_sample_image "$work" 1.0.0 "$work/sample.img"

morvast=$PWD/build/program/morvast
echo "== morvast -i sample.img"
"$morvast" -i "$work/sample.img"
echo "== morvast -e sample.img (into $work/extract)"
(cd "$work/extract" && "$morvast" -e ../sample.img)
for part in spl os data; do
    cmp "$work/$part.bin" "$work/extract/image.target.$part"
done
echo "demo: extracted components equal their sources"

echo "== morvast -p image sample.img, into the simulated device on an emulated USB bus"
export TMPDIR=${TMPDIR:-/tmp}
build/tools/devsim/devsim-usb -o "$work/usb-device" -- "$morvast" -p image "$work/sample.img"
device_holds_sample "$work" "$work/usb-device/dev0"
echo "demo: the device's flash equals the image's components"

echo "== morvast -u <pty> -b 921600 -p image sample.img, into the simulated device over a serial line"
build/tools/devsim/serial/devsim-uart -o "$work/uart-device" -- \
    "$morvast" -u {} -b 921600 -p image "$work/sample.img"
device_holds_sample "$work" "$work/uart-device"
echo "demo: the device's flash equals the image's components, over the serial line too"
