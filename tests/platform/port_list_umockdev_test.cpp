// The libudev back end against a fake udev database: umockdev's preload
// library (the test runs under umockdev-wrapper) gives libudev a sysfs tree,
// device properties, /dev nodes and uevents that this test makes up.
//
// The fake nodes are umockdev's own pseudo-terminals; nothing here opens any
// of them, nor anything of the real system.
#include <umockdev.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "platform/SerialDevice.h"
#include "platform/linux/SerialDevicePosix.h"
#include "support/ScopedEnv.h"

namespace fw::platform {

void PrintTo(const PortInfo& p, std::ostream* os) {
  *os << "{" << p.name << ", \"" << p.label << "\", " << p.identity << "}";
}

namespace posix {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::Field;
using ::testing::IsEmpty;

const std::string kDash = " \xE2\x80\x93 ";
const char* const kAdapterIdentity = "usb-FTDI_FT232R_USB_UART_A10K3XYZ-if00-port0";

// An FT232R adapter as udev describes it once it has finished with it: the
// USB device, and its tty, which comes and goes and may come back under
// another kernel name.
const char* const kUsbDevice =
    "P: /devices/pci0000:00/0000:00:14.0/usb1/1-2\n"
    "E: SUBSYSTEM=usb\n"
    "E: DEVTYPE=usb_device\n"
    "A: idVendor=0403\n"
    "A: idProduct=6001\n"
    "A: bcdDevice=0600\n"
    "A: version= 2.00\n"
    "\n"
    // The usb-serial port between interface and tty, bound to its driver.
    "P: /devices/pci0000:00/0000:00:14.0/usb1/1-2/1-2:1.0/ttyUSB0\n"
    "E: SUBSYSTEM=usb-serial\n"
    "E: DRIVER=ftdi_sio\n"
    "L: driver=../../../../../../../bus/usb-serial/drivers/ftdi_sio\n";

std::string AdapterPath(int number) {
  const std::string name = "ttyUSB" + std::to_string(number);
  return "/sys/devices/pci0000:00/0000:00:14.0/usb1/1-2/1-2:1.0/" + name + "/tty/" + name;
}

std::string Adapter(int number) {
  const std::string n = std::to_string(number);
  return "P: " + AdapterPath(number).substr(4) + "\n" + "N: ttyUSB" + n +
         "\n"
         "E: DEVNAME=/dev/ttyUSB" +
         n +
         "\n"
         "E: MAJOR=188\n"
         "E: MINOR=" +
         n +
         "\n"
         "E: SUBSYSTEM=tty\n"
         "E: ID_BUS=usb\n"
         "E: ID_VENDOR=FTDI\n"
         "E: ID_MODEL=FT232R_USB_UART\n"
         "E: ID_MODEL_ENC=FT232R\\x20USB\\x20UART\n"
         "E: ID_SERIAL=FTDI_FT232R_USB_UART_A10K3XYZ\n"
         "E: ID_SERIAL_SHORT=A10K3XYZ\n"
         "E: ID_USB_INTERFACE_NUM=00\n"
         "E: ID_PATH=pci-0000:00:14.0-usb-0:2:1.0\n"
         "E: DEVLINKS=/dev/serial/by-path/pci-0000:00:14.0-usb-0:2:1.0-port0 "
         "/dev/serial/by-id/usb-FTDI_FT232R_USB_UART_A10K3XYZ-if00-port0\n"
         "A: dev=188:" +
         n + "\n";
}

// Three on-board UARTs: the first is the console, the third has no chip; the
// second has a node (a pty of umockdev), for COM1 to point at.
const char* const kBoard =
    "P: /devices/platform/serial8250\n"
    "E: SUBSYSTEM=platform\n"
    "E: DRIVER=serial8250\n"
    "L: driver=../../../bus/platform/drivers/serial8250\n"
    "\n"
    "P: /devices/virtual/tty/console\n"
    "E: SUBSYSTEM=tty\n"
    "E: DEVNAME=/dev/console\n"
    "E: MAJOR=5\n"
    "E: MINOR=1\n"
    "A: dev=5:1\n"
    "A: active=ttyS0\n"
    "\n"
    "P: /devices/platform/serial8250/tty/ttyS0\n"
    "E: SUBSYSTEM=tty\n"
    "E: DEVNAME=/dev/ttyS0\n"
    "E: MAJOR=4\n"
    "E: MINOR=64\n"
    "A: dev=4:64\n"
    "A: type=4\n"
    "\n"
    "P: /devices/platform/serial8250/tty/ttyS1\n"
    "N: ttyS1\n"
    "E: SUBSYSTEM=tty\n"
    "E: DEVNAME=/dev/ttyS1\n"
    "E: MAJOR=4\n"
    "E: MINOR=65\n"
    "A: dev=4:65\n"
    "A: type=4\n"
    "\n"
    "P: /devices/platform/serial8250/tty/ttyS2\n"
    "E: SUBSYSTEM=tty\n"
    "E: DEVNAME=/dev/ttyS2\n"
    "E: MAJOR=4\n"
    "E: MINOR=66\n"
    "A: dev=4:66\n"
    "A: type=0\n"
    "\n"
    "P: /devices/virtual/tty/tty1\n"
    "E: SUBSYSTEM=tty\n"
    "E: DEVNAME=/dev/tty1\n"
    "E: MAJOR=4\n"
    "E: MINOR=1\n"
    "A: dev=4:1\n";

using fw::testing::ScopedEnv;

// Counts the watch's calls; waits for them with a bound that only keeps a
// broken watch from hanging the test.
class Calls {
 public:
  std::function<void()> Callback() {
    return [this] {
      std::lock_guard lock(mutex_);
      ++count_;
      cv_.notify_all();
    };
  }
  bool WaitFor(int n) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, 10s, [&] { return count_ >= n; });
  }
  int Count() {
    std::lock_guard lock(mutex_);
    return count_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  int count_ = 0;
};

class FakeUdev : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* preload = std::getenv("LD_PRELOAD");
    ASSERT_TRUE(preload != nullptr && std::string(preload).find("umockdev") != std::string::npos)
        << "run this test under umockdev-wrapper";
    // COM1 and COM2 point nowhere unless a test says otherwise; their
    // defaults would hide the fake ttyS0 and ttyS1.
    com1_ = std::make_unique<ScopedEnv>(kCom1Variable, "/nonexistent/funkwart-com1");
    com2_ = std::make_unique<ScopedEnv>(kCom2Variable, "/nonexistent/funkwart-com2");
    testbed_ = umockdev_testbed_new();
    ASSERT_NE(testbed_, nullptr);
    Add(kBoard);
    Add(kUsbDevice);
    Add(Adapter(0));
  }
  void TearDown() override {
    if (testbed_ != nullptr) g_object_unref(testbed_);
  }

  void Add(const std::string& description) {
    GError* error = nullptr;
    const bool added = umockdev_testbed_add_from_string(testbed_, description.c_str(), &error);
    EXPECT_TRUE(added) << (error != nullptr ? error->message : "");
    if (error != nullptr) g_error_free(error);
  }

  void Uevent(int adapter, const char* action) {
    umockdev_testbed_uevent(testbed_, AdapterPath(adapter).c_str(), action);
  }

  std::unique_ptr<ScopedEnv> com1_, com2_;
  UMockdevTestbed* testbed_ = nullptr;
  PosixSerialDeviceOpener opener_;
};

TEST_F(FakeUdev, TheAdapterAndTheFreeUartAreListedWithTheirNames) {
  const std::vector<PortInfo> ports = opener_.ListPorts();
  ASSERT_THAT(ports, ElementsAre(Field(&PortInfo::name, "/dev/ttyS1"),
                                 Field(&PortInfo::name, "/dev/ttyUSB0")));
  EXPECT_EQ(ports[0].label, "ttyS1" + kDash + "serielle Schnittstelle");
  EXPECT_EQ(ports[0].identity, "ttyS1");
  EXPECT_FALSE(ports[0].usb);
  EXPECT_EQ(ports[1].label, "ttyUSB0" + kDash + "FT232R USB UART");
  EXPECT_EQ(ports[1].identity, kAdapterIdentity);
  EXPECT_TRUE(ports[1].usb);
  EXPECT_TRUE(ports[1].modemProbe);
  EXPECT_EQ(ports[1].chip.driver, "ftdi_sio");
}

// What names the chip, read from the USB device and the drivers bound: the
// table finds an FT232R and the on-board UART's row by its driver.
TEST_F(FakeUdev, EachPortCarriesTheIdsOfItsChip) {
  const std::vector<PortInfo> ports = opener_.ListPorts();
  ASSERT_EQ(ports.size(), 2u);
  EXPECT_EQ(ports[0].chip.usbVendor, 0);
  EXPECT_EQ(ports[0].chip.driver, "serial8250");
  const ChipIds& ftdi = ports[1].chip;
  EXPECT_EQ(ftdi.usbVendor, 0x0403);
  EXPECT_EQ(ftdi.usbProduct, 0x6001);
  EXPECT_EQ(ftdi.usbRevision, 0x0600);
  EXPECT_EQ(ftdi.usbVersion, 0x0200);
  EXPECT_EQ(ftdi.driver, "ftdi_sio");
}

// COM1 and COM2 are compared by the device number of the node they point at.
TEST_F(FakeUdev, TheDevicesCom1AndCom2AreMappedToAreNotListedAgain) {
  {
    ScopedEnv com2(kCom2Variable, "/dev/ttyUSB0");
    EXPECT_THAT(opener_.ListPorts(), ElementsAre(Field(&PortInfo::name, "/dev/ttyS1")));
  }
  ScopedEnv com1(kCom1Variable, "/dev/ttyS1");
  EXPECT_THAT(opener_.ListPorts(), ElementsAre(Field(&PortInfo::name, "/dev/ttyUSB0")));
}

// The switch for tests that start the program: set to anything, even to
// nothing, it leaves the devices udev knows unlisted and unwatched.
TEST_F(FakeUdev, TheNoPortListSwitchHidesEveryDevice) {
  ASSERT_FALSE(opener_.ListPorts().empty());
  ScopedEnv off(kNoPortListVariable, "");
  EXPECT_THAT(opener_.ListPorts(), IsEmpty());
  EXPECT_EQ(opener_.WatchPorts([] {}), nullptr);
}

TEST_F(FakeUdev, TheWatchReportsAnAdapterPulledAndPluggedBack) {
  Calls calls;
  std::unique_ptr<PortWatch> watch = opener_.WatchPorts(calls.Callback());
  ASSERT_NE(watch, nullptr);

  Uevent(0, "remove");
  umockdev_testbed_remove_device(testbed_, AdapterPath(0).c_str());
  ASSERT_TRUE(calls.WaitFor(1)) << "no call after the adapter was pulled";
  EXPECT_THAT(opener_.ListPorts(), ElementsAre(Field(&PortInfo::name, "/dev/ttyS1")));

  // Back under another kernel name (as when the old one is still held): the
  // same identity.
  Add(Adapter(1));
  Uevent(1, "add");
  ASSERT_TRUE(calls.WaitFor(2)) << "no call after the adapter came back";
  const std::vector<PortInfo> ports = opener_.ListPorts();
  ASSERT_EQ(ports.size(), 2u);
  EXPECT_EQ(ports[1].name, "/dev/ttyUSB1");
  EXPECT_EQ(ports[1].identity, kAdapterIdentity);

  // After the watch has gone, events reach no one.
  watch.reset();
  const int before = calls.Count();
  Uevent(1, "remove");
  Uevent(1, "add");
  std::this_thread::sleep_for(500ms);  // well past the time a burst is given to settle
  EXPECT_EQ(calls.Count(), before);
}

TEST_F(FakeUdev, DestroyingTheWatchWaitsForACallThatIsRunning) {
  std::mutex mutex;
  std::condition_variable cv;
  bool entered = false;
  bool finished = false;
  std::unique_ptr<PortWatch> watch = opener_.WatchPorts([&] {
    {
      std::lock_guard lock(mutex);
      entered = true;
    }
    cv.notify_all();
    std::this_thread::sleep_for(300ms);
    std::lock_guard lock(mutex);
    finished = true;
  });
  ASSERT_NE(watch, nullptr);
  Uevent(0, "add");
  {
    std::unique_lock lock(mutex);
    ASSERT_TRUE(cv.wait_for(lock, 10s, [&] { return entered; })) << "no call at all";
  }
  watch.reset();
  std::lock_guard lock(mutex);
  EXPECT_TRUE(finished) << "the destructor returned while the call still ran";
}

}  // namespace
}  // namespace posix
}  // namespace fw::platform
