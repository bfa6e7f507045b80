// The two transfers, "Daten empf." (backup) and "Daten senden" (restore).
// They run inside the window's button handlers against the window seam and
// the port object, so they are tested without a real window.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

#include "platform/Window.h"
#include "transfer/StatusTexts.h"

namespace fw::serial {
class CComPort;
}

namespace fw::transfer {

struct TransferLimits {
  // The user still has to start the transmission on the transmitter.
  std::chrono::milliseconds firstByte{60'000};
  std::chrono::milliseconds betweenBytes{5'000};
  // Pause after a transfer before the progress bar is reset.
  std::chrono::milliseconds finalPause{1'000};
  // A backup listens this long after its last byte, as the first part of the
  // final pause: a byte in it means the transmitter sends another size. At
  // 4000 baud that is 160 byte times, far more than the gaps of a stream.
  std::chrono::milliseconds quietPeriod{500};
  // How long the reader may take to throw away what came before a backup.
  std::chrono::milliseconds discardWait{1'000};
  // Restore: a file above this size is not sent at all (a backup has at
  // most 8194 bytes).
  std::uintmax_t maxSendSize = 65'536;
  // Restore: how far the queue may run ahead of the line, in bytes, and
  // how few it may hold before it is filled up again.
  std::size_t sendAhead = 40;
  std::size_t refillAt = 8;
};

struct TransferContext {
  platform::Window& window;
  platform::WindowSystem& windows;
  // Shows a text in the status line (member, then data exchange), with its
  // long form as the field's tooltip.
  std::function<void(const StatusText&)> setStatus;
  // The port object in use at the moment of asking: the lists can replace it
  // while a file dialog is open, so a transfer asks once its file is chosen.
  std::function<serial::CComPort*()> currentPort;
  TransferLimits limits{};
};

// Receives one backup into a file the user chooses.
void RunBackup(TransferContext& ctx);
// Sends a file the user chooses to the transmitter.
void RunRestore(TransferContext& ctx);

}  // namespace fw::transfer
