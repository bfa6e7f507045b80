#!/usr/bin/env bash
# The rig's own bound: a guest that never starts its tests is a failure within
# the boot time-out, with the machine's console printed, and no QEMU is left
# running afterwards.
# Usage: rig_ends_test.sh FUNKWART_RIG VMLINUZ QEMU
set -euo pipefail
rig=$1
kernel=$2
qemu=$3

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/root/bin"
chmod 755 "$work/root"
cp /bin/busybox "$work/root/bin/busybox"
cat >"$work/root/init" <<'INIT'
#!/bin/busybox sh
/bin/busybox echo "the guest hangs here"
while :; do /bin/busybox sleep 3600; done
INIT
chmod 755 "$work/root/init"
(cd "$work/root" && find . | busybox cpio -o -H newc 2>/dev/null) | gzip -1 >"$work/hang.gz"

fail() {
  echo "FAILED: $*"
  cat "$work/out"
  exit 1
}

start=$(date +%s)
rc=0
"$rig" --qemu "$qemu" --kernel "$kernel" --initrd "$work/hang.gz" --boot-timeout 60 \
  --timeout 120 >"$work/out" 2>&1 || rc=$?
took=$(($(date +%s) - start))

[ "$rc" -ne 0 ] || fail "a guest that never ran its tests passed"
[ "$took" -le 90 ] || fail "it took $took s to give up"
grep -q "did not start its tests" "$work/out" || fail "no reason given"
grep -q "the guest hangs here" "$work/out" || fail "the console was not printed"
if pgrep -f "$work/hang.gz" >/dev/null; then fail "QEMU still runs"; fi
echo "a hanging guest ended the rig after $took s, its console printed"
