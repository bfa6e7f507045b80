#!/bin/busybox sh
# /init of the rig's virtual machine: the serial drivers, then the guest's
# tests with the console (ttyS0) as their output and their line to the host,
# then power off. Its last line on the console is the tests' exit code.
/bin/busybox --install -s /bin
export PATH=/bin
mount -t proc proc /proc
mount -t sysfs sysfs /sys
mount -t devtmpfs devtmpfs /dev
mount -t tmpfs tmpfs /tmp

# The 16550A driver is built in; USB and the FTDI driver are modules.
for m in usb-common usbcore xhci-hcd xhci-pci usbserial ftdi_sio; do
  insmod /lib/modules/$m.ko || echo "insmod $m failed"
done
i=0
while [ ! -e /dev/ttyUSB0 ] && [ $i -lt 100 ]; do
  sleep 0.1
  i=$((i + 1))
done

# Some of the tests only, when the rig was asked for them.
filter=$(sed -n 's/.*funkwart_rig_filter=\([^ ]*\).*/\1/p' /proc/cmdline)

# The host's answers come in on the console: not echoed back.
stty -F /dev/console -echo
timeout 780 /bin/funkwart-guest-test --gtest_color=no --gtest_filter="${filter:-*}" \
  </dev/console >/dev/console 2>&1
echo "@rig-result $?" >/dev/console
poweroff -f
