// The signals that tell a desktop program to end (SIGTERM at logout or
// shutdown, SIGHUP when its terminal goes, SIGINT for Ctrl+C), turned into a
// call on the user-interface thread, so that the program can end the way its
// own "Beenden" does instead of dying where it stands.
#pragma once

#include <QObject>
#include <functional>
#include <memory>

class QSocketNotifier;

namespace fw::platform {

class EndSignals : public QObject {
 public:
  // While this object lives, each of the signals calls `onEnd` from the
  // event loop; the handlers that were there before come back afterwards.
  // Only one may live at a time; a second one takes no signals.
  explicit EndSignals(std::function<void()> onEnd);
  ~EndSignals() override;
  EndSignals(const EndSignals&) = delete;
  EndSignals& operator=(const EndSignals&) = delete;

  bool Active() const { return m_active; }

 private:
  std::function<void()> m_onEnd;
  QSocketNotifier* m_notifier = nullptr;
  bool m_active = false;
};

}  // namespace fw::platform
