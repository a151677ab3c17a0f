#!/usr/bin/env bash
# The built package as Debian's tools and a desktop see it: lintian reports no error and no
# warning, the desktop entry and the metainfo validate, the manual pages format without a
# complaint, the entry's command and icon are in the package, it holds exactly the files an
# installation needs (nothing for tests), and its maintainer scripts ask udev to apply the
# rules again to the products the rules name and to nothing else.
# Usage: check_package.sh <package file>
set -euo pipefail
deb=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
status=0
fail() { echo "FAIL: $*"; status=1; }

echo "== lintian"
# lintian warns that it runs as root, which the tests do.
lintian --fail-on error,warning --display-level ">=warning" "$deb" 2> >(grep -v "root privileges" >&2) \
  || fail "lintian found errors or warnings"

dpkg-deb -x "$deb" "$work/root"
root=$work/root
desktop=$root/usr/share/applications/org.velmar.Velmar.desktop
metainfo=$root/usr/share/metainfo/org.velmar.Velmar.metainfo.xml

echo "== desktop-file-validate"
desktop-file-validate "$desktop" || fail "the desktop entry does not validate"
echo "== appstreamcli validate"
appstreamcli validate --no-net "$metainfo" || fail "the metainfo does not validate"
grep -q '<launchable type="desktop-id">org.velmar.Velmar.desktop</launchable>' "$metainfo" \
  || fail "the metainfo does not launch the desktop entry"
command=$(sed -n 's/^Exec=\([^ ]*\).*/\1/p' "$desktop")
[ -x "$root/usr/bin/$command" ] || fail "the entry's command $command is not in /usr/bin"
icon=$(sed -n 's/^Icon=//p' "$desktop")
for size in 16 22 24 32 48 64 128 256; do
  png=$root/usr/share/icons/hicolor/${size}x${size}/apps/$icon.png
  # Bytes 16-23 of a PNG are its width and height, big-endian.
  [ "$(od -An -tu4 --endian=big -j16 -N8 "$png" 2>/dev/null | tr -s ' ')" = " $size $size" ] \
    || fail "no $size x $size icon $icon"
done

echo "== manual pages"
for page in velmar morvast; do
  complaints=$(LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -l "$root/usr/share/man/man1/$page.1.gz" 2>&1 >/dev/null)
  [ -z "$complaints" ] || fail "man $page: $complaints"
done

echo "== files"
expected=$(sort <<'LIST'
/usr/bin/morvast -> ../lib/velmar/morvast
/usr/bin/velmar
/usr/lib/udev/rules.d/70-velmar.rules
/usr/lib/velmar/Velmar
/usr/lib/velmar/VelmarAskpass
/usr/lib/velmar/morvast
/usr/lib/velmar/morvastHid -> morvast
/usr/lib/velmar/qmake/ControlDevList.json
/usr/share/applications/org.velmar.Velmar.desktop
/usr/share/doc/velmar/changelog.gz
/usr/share/doc/velmar/copyright
/usr/share/icons/hicolor/128x128/apps/org.velmar.Velmar.png
/usr/share/icons/hicolor/16x16/apps/org.velmar.Velmar.png
/usr/share/icons/hicolor/22x22/apps/org.velmar.Velmar.png
/usr/share/icons/hicolor/24x24/apps/org.velmar.Velmar.png
/usr/share/icons/hicolor/256x256/apps/org.velmar.Velmar.png
/usr/share/icons/hicolor/32x32/apps/org.velmar.Velmar.png
/usr/share/icons/hicolor/48x48/apps/org.velmar.Velmar.png
/usr/share/icons/hicolor/64x64/apps/org.velmar.Velmar.png
/usr/share/man/man1/morvast.1.gz
/usr/share/man/man1/velmar.1.gz
/usr/share/metainfo/org.velmar.Velmar.metainfo.xml
LIST
)
# Every entry but the folders, as "path" or "path -> link target".
actual=$(dpkg-deb -c "$deb" | awk '$1 !~ /^d/ { $1 = $2 = $3 = $4 = $5 = ""; sub(/^ +\./, ""); print }' | sort)
if [ "$actual" != "$expected" ]; then
  fail "the package's files differ from the expected ones:"
  diff <(echo "$expected") <(echo "$actual") || true
fi
for program in Velmar VelmarAskpass morvast; do
  [ -x "$root/usr/lib/velmar/$program" ] || fail "$program is not executable"
done

echo "== maintainer scripts"
dpkg-deb -e "$deb" "$work/control"
rules=$root/usr/lib/udev/rules.d/70-velmar.rules
# The products the rules name, as "vendor:product".
rule_ids=$(sed -n 's/.*idVendor}=="\([0-9a-f]*\)", ATTRS*{idProduct}=="\([0-9a-f]*\)".*/\1:\2/p' "$rules" | sort -u)
[ -n "$rule_ids" ] || fail "no products found in the rules"
for script in postinst postrm; do
  [ -x "$work/control/$script" ] || { fail "no executable $script"; continue; }
  grep -q -- '--subsystem-match' "$work/control/$script" && fail "$script triggers whole subsystems"
  script_ids=$(grep -oE '^ *[0-9a-f]{4}:[0-9a-f]{4}(\|[0-9a-f]{4}:[0-9a-f]{4})*\)' "$work/control/$script" \
    | tr -d ' )' | tr '|' '\n' | sort -u)
  [ "$script_ids" = "$rule_ids" ] || fail "$script does not name the rules' products: $(diff <(echo "$rule_ids") <(echo "$script_ids") | head -5)"
done

# Each script run against products on a made-up /sys, with a udevadm that notes its calls, in
# a user and mount namespace of its own: a product the rules name (6603:1008), the upgrade
# device in both identities, a stranger, a hub and an interface.
fake=$work/fake
mkdir -p "$fake/sys/bus/usb/devices" "$fake/bin"
product() { # name [vendor product]
  mkdir -p "$fake/sys/bus/usb/devices/$1"
  [ $# -eq 1 ] || { echo "$2" >"$fake/sys/bus/usb/devices/$1/idVendor"; echo "$3" >"$fake/sys/bus/usb/devices/$1/idProduct"; }
}
product usb1 1d6b 0002
product 1-1 05e3 0610
product 1-1.2 6603 1008
product 1-1.2:1.0
product 1-1.3 1234 5678
product 1-1.4 33c3 6677
product 2-1 33c3 8899
printf '#!/bin/sh\necho "udevadm $*" >>"%s/calls"\n' "$fake" >"$fake/bin/udevadm"
chmod 0755 "$fake/bin/udevadm"
if unshare -rm true 2>/dev/null; then
  calls_of() { # script, its arguments
    : >"$fake/calls"
    unshare -rm --propagation private sh -c \
      'mount --bind "$0/sys" /sys && mount -t tmpfs velmar-test /run && mkdir /run/udev && PATH="$0/bin:$PATH" exec sh "$@"' \
      "$fake" "$@" || fail "$* ended with status $?"
    cat "$fake/calls"
  }
  expected="udevadm control --reload-rules
udevadm trigger --action=change --parent-match=/sys/bus/usb/devices/1-1.2
udevadm trigger --action=change --parent-match=/sys/bus/usb/devices/1-1.4
udevadm trigger --action=change --parent-match=/sys/bus/usb/devices/2-1"
  for run in "postinst configure" "postrm remove"; do
    set -- $run
    actual=$(calls_of "$work/control/$1" "$2")
    [ "$actual" = "$expected" ] || fail "$run: $(diff <(echo "$expected") <(echo "$actual"))"
  done
  for run in "postinst abort-upgrade" "postrm purge" "postrm upgrade"; do
    set -- $run
    actual=$(calls_of "$work/control/$1" "$2")
    [ -z "$actual" ] || fail "$run touched udev: $actual"
  done
else
  fail "no user namespaces here: the maintainer scripts were not run"
fi

if [ $status -eq 0 ]; then
  echo "package: every check passed"
fi
exit $status
