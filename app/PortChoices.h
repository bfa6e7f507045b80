// The entries of the port list: COM1 and COM2 as they always were, then the
// serial devices the system has, and an adapter the user chose that is
// unplugged right now, kept so that it can come back.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/Settings.h"
#include "platform/SerialDevice.h"
#include "transfer/StatusTexts.h"
#include "transfer/TransferLog.h"
#include "transfer/TransmitterTypes.h"

namespace fw::app {

struct PortChoice {
  std::string name;      // what the opener takes: "COM1", "/dev/ttyUSB0"
  std::string label;     // the device's own text, as the system lists it
  std::string identity;  // an adapter's stable identity; empty for COM1 and COM2
  bool present = true;   // false: a chosen adapter that is unplugged
  bool modemProbe = false;
  platform::ChipIds chip{};  // as the system listed it; nothing known of COM1 and COM2

  // "COM1", "ttyUSB0": what the status line calls the port.
  std::string ShortName() const;
  // The same port, whatever its label or device name say now: an adapter
  // by its identity, any other port by its name.
  bool SamePort(const PortChoice& other) const;
};

// The entry's text in the port list: the label, and for an unplugged
// adapter its state after the short name.
std::string ListText(const PortChoice& choice);

// COM1 or COM2 by list index 0 or 1.
PortChoice ComChoice(int index);
// A device the system lists.
PortChoice ListedChoice(const platform::PortInfo& info);
// The entry of an adapter that is chosen but unplugged.
PortChoice AbsentChoice(const PortChoice& adapter);

// What the transfer log says of the port of `choice` in a record of `type`:
// the chip and what it means for that type's line.
transfer::PortFacts LogFacts(const PortChoice& choice, transfer::TransmitterType type);

// Every entry, in the order they are added: COM1, COM2, the listed devices
// that have a label, then `absent` unless it is listed again.
std::vector<PortChoice> MakeChoices(const std::vector<platform::PortInfo>& listed,
                                    const std::optional<PortChoice>& absent);

// A name for an adapter of which only its stable identity is known:
// "FTDI FT232R USB UART" for "usb-FTDI_FT232R_USB_UART_A10K3XYZ-if00-port0",
// the maker and model without the serial number and the interface. An
// identity of another form is given as it is.
std::string ReadableAdapterName(std::string_view identity);

// The listed device with this identity, if there is one.
const platform::PortInfo* FindIdentity(const std::vector<platform::PortInfo>& listed,
                                       std::string_view identity);

// The port a start takes from what conf.ini holds and the devices listed now.
struct StartPort {
  // The entry to select: a listed adapter, or COM1 or COM2.
  PortChoice select;
  // The adapter chosen last when it is not plugged in: COM1 or COM2 stands
  // in for it.
  std::optional<PortChoice> awaited;
  // What the user is told about the choice, where it needs explaining.
  std::optional<transfer::StatusText> note;
};

// The stored adapter where it is listed, else the stored COM port. A first
// start (nothing stored) on a machine whose COM1 does not open and that has
// exactly one device listed takes that device; `com1Opens` is asked only then.
StartPort ChooseStartPort(const StoredSelection& stored,
                          const std::vector<platform::PortInfo>& listed,
                          const std::function<bool()>& com1Opens);

}  // namespace fw::app
