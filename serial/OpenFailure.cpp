#include "serial/OpenFailure.h"

#include <string>
#include <vector>

namespace fw::serial {

namespace {

using platform::System;
using platform::SystemTerms;

std::string Quoted(const std::string& s) {
  return "\xE2\x80\x9E" + s + "\xE2\x80\x9C";
}

// The separator is left out while out is still empty, so "a" and "b" give "a, b" and an empty list
// gives an empty string.
std::string Joined(const std::vector<std::string>& items) {
  std::string out;
  for (const std::string& item : items) out += (out.empty() ? "" : ", ") + item;
  return out;
}

// Where a Windows user sees which COM ports there are and whether a driver
// runs: adapters come with numbers of their own, and a driver that did not
// start leaves a warning sign there.
std::string DeviceManagerPorts(const SystemTerms& terms) {
  return " Der " + terms.deviceManager + " zeigt unter " + Quoted(terms.portsSection) +
         ", welche COM-Nummer der Adapter hat.";
}
std::string DeviceManagerDriver(const SystemTerms& terms) {
  return " Im " + terms.deviceManager +
         " nachsehen, ob der Adapter dort ohne Warnzeichen steht; sonst den Treiber des Adapters "
         "neu installieren.";
}

// The rule's line for `group`, typed into a rules file as it stands.
std::string GroupRule(const SystemTerms& terms, const std::string& group) {
  std::string rule = terms.groupRule;
  constexpr std::string_view kGroup = "{group}";
  if (const std::size_t at = rule.find(kGroup); at != std::string::npos) {
    rule.replace(at, kGroup.size(), group);
  }
  return rule;
}

// Joining the administrator's group is no advice: only a device rule helps
// there.
std::string Access(const platform::OpenResult& r, const std::string& name,
                   const SystemTerms& terms) {
  // Windows has no groups for serial ports; a port that refuses access is
  // held elsewhere or its driver is in trouble.
  if (terms.system == System::Windows) {
    return "Kein Zugriff auf " + name + "." + DeviceManagerDriver(terms);
  }
  const std::string head = "Kein Zugriff auf " + name + ": ";
  const bool groupHelps = !r.accessGroup.empty() && r.accessGroup != terms.administrator;
  switch (groupHelps ? r.accessHelp : platform::AccessHelp::DeviceRule) {
    case platform::AccessHelp::LogInAgain:
      return head + "Der Benutzer ist in der Gruppe " + Quoted(r.accessGroup) +
             ", das gilt aber erst nach neuem Anmelden.";
    case platform::AccessHelp::DeviceRule:
      if (r.accessHelp == platform::AccessHelp::Unknown && r.accessGroup.empty()) {
        return "Kein Zugriff auf " + name + ".";
      }
      // The rule's line is typed as it stands, so its quotes stay plain.
      return head + "Nur " + terms.administrator + " darf es öffnen. Eine " + terms.deviceRules +
             "-Regel mit " + GroupRule(terms, groupHelps ? r.accessGroup : terms.serialGroup) +
             " gibt es der Gruppe frei.";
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

// Windows: the Device Manager is where a user sees ports and drivers.
std::string WindowsCause(const platform::OpenResult& r, const SystemTerms& terms) {
  const std::string name = DeviceNameForUser(r.path, terms);
  const std::string dev = name.empty() ? std::string("Das Gerät") : "Gerät " + name;
  switch (r.error) {
    case platform::DeviceError::NotFound: {
      std::string text = name.empty() ? std::string("Diesen Anschluss gibt es nicht.")
                                      : "Das Gerät " + name + " gibt es nicht.";
      if (!r.overrideVariable.empty()) {
        text += " " + r.overrideVariable + " kann auf ein anderes Gerät zeigen.";
      }
      return text + DeviceManagerPorts(terms);
    }
    case platform::DeviceError::Busy:
      if (r.holders.empty()) return dev + " wird von einem anderen Programm benutzt.";
      return dev + " wird schon benutzt von: " + Joined(r.holders) + ".";
    case platform::DeviceError::PermissionDenied:
      return Access(r, name, terms);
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
  return dev + " lässt sich nicht öffnen." + DeviceManagerDriver(terms);
}

// What a user with a cable in hand can do: plug the adapter in, take
// another port from the list, check the cable. The port list is the one
// beside "Beenden", at the bottom of the window.
constexpr char kChooseAnother[] = "unten in der Liste einen anderen Anschluss wählen.";

std::string LinuxCause(const platform::OpenResult& r, const SystemTerms& terms) {
  const std::string name = DeviceNameForUser(r.path, terms);
  const std::string dev = name.empty() ? std::string("Das Gerät") : "Gerät " + name;
  const std::string choose = std::string(" oder ") + kChooseAnother;
  switch (r.error) {
    case platform::DeviceError::NotFound:
      if (name.empty())
        return std::string("Diesen Anschluss gibt es nicht. Bitte ") + kChooseAnother;
      return "Das Gerät " + name + " gibt es nicht. Den USB-Adapter einstecken" + choose;
    case platform::DeviceError::Busy:
      if (r.holders.empty()) {
        return dev + " wird von einem anderen Programm benutzt. Das Programm beenden" + choose;
      }
      return dev + " wird schon benutzt von: " + Joined(r.holders) + ". " +
             (r.holders.size() == 1 ? "Das Programm" : "Die Programme") + " beenden" + choose;
    case platform::DeviceError::PermissionDenied:
      return Access(r, name, terms);
    case platform::DeviceError::Gone:
      return dev +
             " ist nicht mehr angeschlossen. Den Adapter wieder einstecken und das Kabel "
             "prüfen.";
    case platform::DeviceError::Console:
      return dev + " ist die Systemkonsole und wird nicht als ComPort benutzt. Bitte " +
             kChooseAnother;
    case platform::DeviceError::NotSerial:
      // A plain file or /dev/null is no device a user would call one.
      return (name.empty() ? std::string("Das") : name) +
             " ist keine serielle Schnittstelle. Bitte " + kChooseAnother;
    case platform::DeviceError::SettingsRefused:
      return Refused(dev, r.refusal);
    case platform::DeviceError::None:
    case platform::DeviceError::Other:
      break;
  }
  // Often a built-in port the machine does not really have.
  return dev + " lässt sich nicht öffnen. Den USB-Adapter einstecken und das Kabel prüfen" + choose;
}

std::string Cause(const platform::OpenResult& r, const SystemTerms& terms) {
  if (terms.system == System::Windows) return WindowsCause(r, terms);
  std::string text = LinuxCause(r, terms);
  // Only a developer or a tester points a port elsewhere; where that is
  // what chose the path, it says so last, apart from the advice.
  if (!r.overrideVariable.empty()) {
    text += "\nDer Pfad kommt aus der Umgebungsvariablen " + r.overrideVariable + ".";
  }
  return text;
}

}  // namespace

std::string_view OpenFailedCaption(System system) {
  return system == System::Windows ? "Funkwart" : "Error";
}

std::string DeviceNameForUser(std::string_view path, const SystemTerms& terms) {
  const std::string_view prefix = terms.devicePathPrefix;
  if (!prefix.empty() && path.substr(0, prefix.size()) == prefix) path.remove_prefix(prefix.size());
  return std::string(path);
}

std::string OpenFailureText(const platform::OpenResult& result, const SystemTerms& terms) {
  return std::string(kOpenFailedText) + "\n" + Cause(result, terms);
}

}  // namespace fw::serial
