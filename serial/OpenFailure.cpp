#include "serial/OpenFailure.h"

#include <string>
#include <vector>

namespace fw::serial {

namespace {

std::string Quoted(const std::string& s) {
  return "\xE2\x80\x9E" + s + "\xE2\x80\x9C";
}

std::string Joined(const std::vector<std::string>& items) {
  std::string out;
  for (const std::string& item : items) out += (out.empty() ? "" : ", ") + item;
  return out;
}

// Joining the root group is no advice: only a device rule helps there.
std::string Access(const platform::OpenResult& r) {
  const std::string head = "Kein Zugriff auf " + r.path + ": ";
  const bool groupHelps = !r.accessGroup.empty() && r.accessGroup != "root";
  switch (groupHelps ? r.accessHelp : platform::AccessHelp::DeviceRule) {
    case platform::AccessHelp::LogInAgain:
      return head + "Der Benutzer ist in der Gruppe " + Quoted(r.accessGroup) +
             ", das gilt aber erst nach neuem Anmelden.";
    case platform::AccessHelp::DeviceRule:
      if (r.accessHelp == platform::AccessHelp::Unknown && r.accessGroup.empty()) {
        return "Kein Zugriff auf " + r.path + ".";
      }
      // Typed into a rules file as it stands, so plain quotes.
      return head + "Nur root darf es öffnen. Eine udev-Regel mit GROUP=\"" +
             (groupHelps ? r.accessGroup : std::string("dialout")) +
             "\", MODE=\"0660\" gibt es der Gruppe frei.";
    case platform::AccessHelp::Unknown:
      // The user has the group already: its rights are not what stops us.
      return head + "Auch die Gruppe " + Quoted(r.accessGroup) +
             " darf es nicht öffnen; die Rechte des Geräts prüfen.";
    case platform::AccessHelp::JoinGroup:
      break;
  }
  return head + "Benutzer in die Gruppe " + Quoted(r.accessGroup) + " aufnehmen und neu anmelden.";
}

// A driver that will not take the line as every transmitter needs it is
// not mended by trying again; another adapter or its maker's driver may be.
std::string Refused(const std::string& dev, const platform::SettingsRefusal& r) {
  std::string what;
  switch (r.setting) {
    case platform::LineSetting::Speed:
      what = r.actualBaud != 0 ? " stellt " + std::to_string(r.actualBaud) + " statt " +
                                     std::to_string(r.wantedBaud) + " Baud ein."
                               : " stellt " + std::to_string(r.wantedBaud) + " Baud nicht ein.";
      break;
    case platform::LineSetting::DataBits:
      what = " nimmt 8 Datenbits nicht an.";
      break;
    case platform::LineSetting::Parity:
      what = " nimmt gerade Parität nicht an.";
      break;
    case platform::LineSetting::StopBits:
      what = " nimmt die Stoppbits nicht an.";
      break;
    case platform::LineSetting::FlowControl:
      what = " schaltet die Flusssteuerung nicht ab.";
      break;
    case platform::LineSetting::ControlLines:
      what = " setzt RTS und DTR nicht wie verlangt.";
      break;
    case platform::LineSetting::RawBytes:
      what = " gibt die Bytes nicht unverändert weiter.";
      break;
    case platform::LineSetting::All:
      what = " nimmt die Leitungseinstellungen nicht an.";
      break;
  }
  return dev + what + " Einen anderen Adapter oder Treiber versuchen.";
}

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
      if (r.holders.empty()) return dev + " wird von einem anderen Programm benutzt.";
      return dev + " wird schon benutzt von: " + Joined(r.holders) + ".";
    case platform::DeviceError::PermissionDenied:
      return Access(r);
    case platform::DeviceError::Gone:
      return dev + " ist nicht mehr angeschlossen.";
    case platform::DeviceError::Console:
      return dev + " ist die Systemkonsole und wird nicht als ComPort benutzt.";
    case platform::DeviceError::NotSerial:
      return dev + " ist keine serielle Schnittstelle.";
    case platform::DeviceError::SettingsRefused:
      return Refused(dev, r.refusal);
    case platform::DeviceError::None:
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
