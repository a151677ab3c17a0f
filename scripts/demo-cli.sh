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
head -c 300000 /dev/urandom > "$work/spl.bin"
head -c 2000000 /dev/urandom > "$work/os.bin"
head -c 700000 /dev/urandom > "$work/data.bin"
build/tools/imgpack/qzvimgpack -o "$work/sample.img" \
    --platform demo-board --product Kv031 --version 1.0.0 --media-type emmc --media-id 0 \
    -c "image.target.spl,spl,run,0x80000000,$work/spl.bin" \
    -c "image.target.os,os,,0,$work/os.bin" \
    -c "image.target.data,data,,0,$work/data.bin"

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
cmp "$work/spl.bin" "$work/usb-device/dev0/loaded/image.target.spl"
for part in os data; do
    cmp "$work/$part.bin" "$work/usb-device/dev0/flash/image.target.$part"
done
echo "demo: the device's flash equals the image's components"

echo "== morvast -u <pty> -b 921600 -p image sample.img, into the simulated device over a serial line"
build/tools/devsim/serial/devsim-uart -o "$work/uart-device" -- \
    "$morvast" -u {} -b 921600 -p image "$work/sample.img"
cmp "$work/spl.bin" "$work/uart-device/loaded/image.target.spl"
for part in os data; do
    cmp "$work/$part.bin" "$work/uart-device/flash/image.target.$part"
done
echo "demo: the device's flash equals the image's components, over the serial line too"
