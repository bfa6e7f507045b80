// A serial device that hands every call to another one. Tests derive from it
// to watch or wrap a device and override only the calls they care about.
#pragma once

#include <memory>
#include <utility>

#include "platform/SerialDevice.h"

namespace fw::platform {

class ForwardingSerialDevice : public SerialDevice {
 public:
  // The pointer must not be null, since no forwarded call tests it. Ownership is shared, so a test
  // that keeps a copy can still reach the device behind the wrapper.
  explicit ForwardingSerialDevice(std::shared_ptr<SerialDevice> inner)
      : m_inner(std::move(inner)) {}

  DeviceError Configure(const LineSettings& s) override { return m_inner->Configure(s); }
  SettingsRefusal RefusedSetting() const override { return m_inner->RefusedSetting(); }
  std::optional<std::uint32_t> ActualBaud() const override { return m_inner->ActualBaud(); }
  DeviceError PurgeOutput() override { return m_inner->PurgeOutput(); }
  DeviceError PurgeInput() override { return m_inner->PurgeInput(); }
  IoResult Read(std::uint8_t* b, std::size_t capacity, std::chrono::milliseconds t) override {
    return m_inner->Read(b, capacity, t);
  }
  IoResult Write(const std::uint8_t* d, std::size_t n, std::chrono::milliseconds t) override {
    return m_inner->Write(d, n, t);
  }
  WriterWake Drain(std::chrono::milliseconds t) override { return m_inner->Drain(t); }
  void RequestStop() noexcept override { m_inner->RequestStop(); }
  void WakeReader() noexcept override { m_inner->WakeReader(); }
  bool IsGone() const noexcept override { return m_inner->IsGone(); }
  std::optional<std::uint32_t> TakeLineErrors() override { return m_inner->TakeLineErrors(); }

 protected:
  // Valid only until ReleaseInner; after that neither this nor a forwarded call may be used.
  SerialDevice& Inner() const { return *m_inner; }
  // Releases the inner device now (a wrapper that logs its close).
  void ReleaseInner() { m_inner.reset(); }

 private:
  // Resetting it gives up the wrapper's share alone: the device is destroyed at that point only if
  // nobody else holds it.
  std::shared_ptr<SerialDevice> m_inner;
};

}  // namespace fw::platform
