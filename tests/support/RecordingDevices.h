// Wraps a serial-device opener and logs opens, line settings and closes in
// the order they happen, so tests can see which port was opened when.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "platform/SerialDevice.h"

namespace fw::testing {

class RecordingDevices : public platform::SerialDeviceOpener {
 public:
  explicit RecordingDevices(platform::SerialDeviceOpener& inner) : inner_(inner) {}

  platform::OpenResult Open(std::string_view portName) override {
    platform::OpenResult r = inner_.Open(portName);
    const std::string name(portName);
    if (!r.device) {
      log.push_back("fail " + name + " " + platform::ToString(r.error));
      return r;
    }
    log.push_back("open " + name);
    r.device = std::make_unique<Device>(std::move(r.device), name, log);
    return r;
  }
  std::string PathFor(std::string_view portName) const override { return inner_.PathFor(portName); }

  std::vector<std::string> log;

 private:
  class Device : public platform::SerialDevice {
   public:
    Device(std::unique_ptr<platform::SerialDevice> d, std::string name,
           std::vector<std::string>& log)
        : d_(std::move(d)), name_(std::move(name)), log_(log) {}
    ~Device() override {
      d_.reset();
      log_.push_back("close " + name_);
    }
    platform::DeviceError Configure(const platform::LineSettings& s) override {
      log_.push_back("baud " + name_ + " " + std::to_string(s.baud));
      return d_->Configure(s);
    }
    std::optional<std::uint32_t> ActualBaud() const override { return d_->ActualBaud(); }
    platform::DeviceError SetTimeouts(const platform::Timeouts& t) override { return d_->SetTimeouts(t); }
    platform::DeviceError PurgeOutput() override { return d_->PurgeOutput(); }
    platform::IoStart StartRead(std::uint8_t* b) override { return d_->StartRead(b); }
    platform::DeviceError SetLineEventMask(std::uint32_t m) override { return d_->SetLineEventMask(m); }
    platform::IoStart StartLineEventWait(std::uint32_t* e) override { return d_->StartLineEventWait(e); }
    platform::ReaderWake AwaitReader(std::chrono::milliseconds t) override { return d_->AwaitReader(t); }
    platform::DeviceError CollectRead(std::size_t& n) override { return d_->CollectRead(n); }
    platform::DeviceError CollectLineEvent() override { return d_->CollectLineEvent(); }
    void CancelReader() override { d_->CancelReader(); }
    platform::IoStart StartWrite(const std::uint8_t* p, std::size_t n) override { return d_->StartWrite(p, n); }
    platform::WriterWake AwaitWrite(std::chrono::milliseconds t) override { return d_->AwaitWrite(t); }
    platform::DeviceError CollectWrite(std::size_t& n) override { return d_->CollectWrite(n); }
    void CancelWrite() override { d_->CancelWrite(); }
    platform::WriterWake Drain(std::chrono::milliseconds t) override { return d_->Drain(t); }
    void RequestStop() noexcept override { d_->RequestStop(); }
    bool IsGone() const noexcept override { return d_->IsGone(); }

   private:
    std::unique_ptr<platform::SerialDevice> d_;
    std::string name_;
    std::vector<std::string>& log_;
  };

  platform::SerialDeviceOpener& inner_;
};

}  // namespace fw::testing
