#!/usr/bin/env bash
# Builds what the rig's virtual machine boots, in OUT:
#   OUT/vmlinuz     the kernel of Debian's linux-image-amd64, fetched with
#                   apt-get download only and kept in OUT/kernel/<package>
#   OUT/initrd.gz   busybox (static), the USB serial modules, the guest's test
#                   program with the shared libraries it needs, and INIT as /init
# Usage: make_guest_image.sh OUT GUEST_PROGRAM INIT
set -euo pipefail
out=$1
guest=$2
init=$3
mkdir -p "$out"
out=$(cd "$out" && pwd)

modules=(usb-common usbcore xhci-hcd xhci-pci usbserial ftdi_sio)

kernel_package() {
  apt-cache depends linux-image-amd64 2>/dev/null |
    awk '$1 == "Depends:" && $2 ~ /^linux-image-[0-9]/ { print $2; exit }'
}

pkg=$(kernel_package)
if [ -z "$pkg" ]; then
  apt-get update -q >/dev/null
  pkg=$(kernel_package)
fi
[ -n "$pkg" ] || { echo "no kernel package behind linux-image-amd64" >&2; exit 1; }

kdir="$out/kernel/$pkg"
if [ ! -f "$kdir/vmlinuz" ]; then
  work=$(mktemp -d "$out/fetch.XXXXXX")
  trap 'rm -rf "$work"' EXIT
  # An archive that has moved on since the package lists were read: once more
  # with fresh lists.
  if ! (cd "$work" && apt-get download -q "$pkg" 2>/dev/null); then
    apt-get update -q >/dev/null
    (cd "$work" && apt-get download -q "$pkg")
  fi
  deb=$(ls "$work"/*.deb)
  mkdir -p "$work/x" "$work/kernel/modules"
  patterns=('./boot/vmlinuz-*')
  for m in "${modules[@]}"; do patterns+=("*/$m.ko*"); done
  dpkg-deb --fsys-tarfile "$deb" | tar -x -C "$work/x" --wildcards "${patterns[@]}"
  cp "$work"/x/boot/vmlinuz-* "$work/kernel/vmlinuz"
  for m in "${modules[@]}"; do
    f=$(find "$work/x/lib/modules" -name "$m.ko*" | head -n 1)
    [ -n "$f" ] || { echo "module $m missing from $pkg" >&2; exit 1; }
    case "$f" in
      *.ko) cp "$f" "$work/kernel/modules/$m.ko" ;;
      *.ko.xz) xz -dc "$f" >"$work/kernel/modules/$m.ko" ;;
      *.ko.zst) zstd -qdc "$f" >"$work/kernel/modules/$m.ko" ;;
      *) echo "cannot unpack $f" >&2; exit 1 ;;
    esac
  done
  # Only the kernel in use is kept.
  rm -rf "$out/kernel"
  mkdir -p "$out/kernel"
  mv "$work/kernel" "$kdir"
  rm -rf "$work"
  trap - EXIT
fi
cp "$kdir/vmlinuz" "$out/vmlinuz"

busybox=/bin/busybox
if ldd "$busybox" >/dev/null 2>&1; then
  echo "$busybox is not static: busybox-static is needed" >&2
  exit 1
fi

root=$(mktemp -d "$out/root.XXXXXX")
trap 'rm -rf "$root"' EXIT
# The archive's "." is the guest's "/": everybody must get through it.
chmod 755 "$root"
mkdir -p "$root"/{bin,dev,proc,sys,tmp,lib/modules}
cp "$busybox" "$root/bin/busybox"
# Without its debugging sections: a smaller image boots sooner.
strip --strip-debug -o "$root/bin/funkwart-guest-test" "$guest"
# Shared libraries where the dynamic loader looks for them.
ldd "$guest" | awk '/=> \// { print $3 } /^\t\/.*ld-linux/ { print $1 }' | while read -r lib; do
  cp -L --parents "$lib" "$root"
done
cp "$kdir"/modules/*.ko "$root/lib/modules/"
cp "$init" "$root/init"
chmod 755 "$root/init"
# The guest's test program runs only where it finds this.
touch "$root/funkwart-rig-guest"
(cd "$root" && find . | busybox cpio -o -H newc 2>/dev/null) | gzip -1 >"$out/initrd.gz.new"
mv "$out/initrd.gz.new" "$out/initrd.gz"
echo "kernel $pkg, initramfs $(du -k "$out/initrd.gz" | cut -f1) KiB"
