#include "serial/OpenFailure.h"

namespace fw::serial {

namespace {

std::string Quoted(const std::string& s) { return "\xE2\x80\x9E" + s + "\xE2\x80\x9C"; }

std::string Cause(const platform::OpenResult& r) {
  const std::string dev = r.path.empty() ? std::string("Das Gerät") : "Gerät " + r.path;
  switch (r.error) {
    case platform::DeviceError::NotFound: {
      std::string text = r.path.empty() ? std::string("Diesen Anschluss gibt es nicht.")
                                        : "Das Gerät " + r.path + " gibt es nicht.";
      if (!r.overrideVariable.empty()) {
        text += " " + r.overrideVariable + " kann auf ein anderes Gerät zeigen.";
      }
      return text;
    }
    case platform::DeviceError::Busy:
      return dev + " wird von einem anderen Programm benutzt.";
    case platform::DeviceError::PermissionDenied:
      if (r.accessGroup.empty()) return "Kein Zugriff auf " + r.path + ".";
      return "Kein Zugriff auf " + r.path + ": Benutzer in die Gruppe " + Quoted(r.accessGroup) +
             " aufnehmen und neu anmelden.";
    case platform::DeviceError::Console:
      return dev + " ist die Systemkonsole und wird nicht als ComPort benutzt.";
    case platform::DeviceError::NotSerial:
      return dev + " ist keine serielle Schnittstelle.";
    case platform::DeviceError::None:
    case platform::DeviceError::Gone:
    case platform::DeviceError::Other:
      break;
  }
  return dev + " lässt sich nicht öffnen.";
}

}  // namespace

std::string OpenFailureText(const platform::OpenResult& result) {
  return std::string(kOpenFailedText) + "\n" + Cause(result);
}

}  // namespace fw::serial
