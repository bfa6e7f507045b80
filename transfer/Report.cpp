#include "transfer/Report.h"

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "transfer/StatusTexts.h"

namespace fw::transfer {

namespace {

// Values stand in a column of their own, this far behind a key's indent.
constexpr std::size_t kKeyWidth = 12;

char Lower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

bool SameAt(std::string_view text, std::size_t at, std::string_view name) {
  if (at + name.size() > text.size()) return false;
  for (std::size_t i = 0; i < name.size(); ++i) {
    if (Lower(text[at + i]) != Lower(name[i])) return false;
  }
  return true;
}

bool IsSeparator(char c) {
  return c == '/' || c == '\\';
}

// Where a path part ends: a separator, anything that is not part of a name
// (a space, a bracket, a quotation mark), or the end. Other bytes above
// ASCII are letters of a name ("jörg" is not "jö").
bool EndsPart(std::string_view text, std::size_t at) {
  if (at >= text.size()) return true;
  const auto c = static_cast<unsigned char>(text[at]);
  if (c < 0x80) {
    return !((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
             c == '.' || c == '_' || c == '-' || c == '~');
  }
  for (std::string_view quote : {"\xE2\x80\x9C", "\xE2\x80\x9D", "\xE2\x80\x9E", "\xE2\x80\x98",
                                 "\xE2\x80\x99", "\xE2\x80\x9A", "\xC2\xAB", "\xC2\xBB"}) {
    if (text.substr(at, quote.size()) == quote) return true;
  }
  return false;
}

// A letter of a name or path, so that a path cannot begin right after it.
bool InName(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
         c == '_' || c == '-' || c == '~' || IsSeparator(c);
}

// Every `name` that stands as a whole path part becomes `by`: after a
// separator, or with `asPrefix` where a path begins.
std::string Replaced(const std::string& text, std::string_view name, std::string_view by,
                     bool asPrefix) {
  if (name.empty()) return text;
  std::string out;
  for (std::size_t at = 0; at < text.size();) {
    const bool starts =
        asPrefix ? (at == 0 || !InName(text[at - 1])) : (at > 0 && IsSeparator(text[at - 1]));
    if (starts && SameAt(text, at, name) && EndsPart(text, at + name.size())) {
      out += by;
      at += name.size();
      continue;
    }
    out += text[at++];
  }
  return out;
}

std::string TimeText(std::chrono::system_clock::time_point t) {
  const auto day = std::chrono::floor<std::chrono::days>(t);
  const std::chrono::year_month_day ymd{day};
  const std::chrono::hh_mm_ss time{std::chrono::floor<std::chrono::seconds>(t - day)};
  char text[40];
  std::snprintf(text, sizeof text, "%04d-%02u-%02u %02d:%02d:%02d UTC",
                static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()),
                static_cast<unsigned>(ymd.day()), static_cast<int>(time.hours().count()),
                static_cast<int>(time.minutes().count()), static_cast<int>(time.seconds().count()));
  return text;
}

// "1,25 s", as the German texts write seconds.
std::string Seconds(std::chrono::milliseconds ms) {
  char text[32];
  std::snprintf(text, sizeof text, "%lld,%02lld s", static_cast<long long>(ms.count() / 1000),
                static_cast<long long>((ms.count() % 1000) / 10));
  return text;
}

// Characters, not bytes: "Gerät:" is six wide.
std::size_t Width(std::string_view s) {
  return static_cast<std::size_t>(std::count_if(
      s.begin(), s.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

void Line(std::string& out, std::size_t indent, std::string_view key, std::string_view value) {
  const std::size_t used = indent + Width(key);
  out +=
      std::string(indent, ' ') + std::string(key) +
      std::string(std::max<std::size_t>(1, indent + kKeyWidth - std::min(used, indent + kKeyWidth)),
                  ' ') +
      std::string(value) + "\n";
}

// What the listing tells of a device beside its name.
void ListedLines(std::string& out, const platform::PortInfo& info) {
  if (!info.label.empty()) Line(out, 4, "Name:", info.label);
  Line(out, 4, "Treiber:", info.chip.driver.empty() ? "unbekannt" : info.chip.driver);
  if (!info.identity.empty()) Line(out, 4, "Kennung:", info.identity);
  Line(out, 4, "Art:", info.usb ? "USB-Adapter" : "fest eingebaut");
  // As this system's driver treats the chip: the report is made where the
  // transfers ran.
  const std::vector<std::string> chip = status::ChipLines(info.chip);
  if (chip.empty()) Line(out, 4, "Chip:", "unbekannt");
  for (std::size_t i = 0; i < chip.size(); ++i) Line(out, 4, i == 0 ? "Chip:" : "", chip[i]);
}

void RecordLines(std::string& out, const LogRecord& r) {
  out += "  " + TimeText(r.when) + "  " + std::string(RecordKindWord(r.kind));
  if (!r.type.empty()) out += "  " + r.type;
  out += "  " + r.outcome + "\n";
  auto line = [&](std::string_view key, const std::string& value) { Line(out, 4, key, value); };
  std::string port = r.port.name.empty() ? std::string("?") : r.port.name;
  if (!r.port.label.empty() && r.port.label != r.port.name) port += " (" + r.port.label + ")";
  if (!r.device.empty() && r.device != r.port.name) port += ", Gerät " + r.device;
  line("Anschluss:", port);
  if (!r.port.identity.empty()) line("Kennung:", r.port.identity);
  if (!r.port.chip.empty() || !r.port.verdict.empty()) {
    line("Chip:", r.port.chip + (r.port.verdict.empty() ? "" : " – " + r.port.verdict));
  }
  // A restore only sends: the line errors of what came in, and a wait for a
  // first byte, are no part of it.
  const bool receives = r.kind != RecordKind::Restore;
  std::string settings = r.settings.empty() ? std::string("nicht geöffnet") : r.settings;
  if (receives) settings += ", Leitungsfehler: " + LineErrorWords(r.lineErrors);
  line("Leitung:", settings);
  std::string bytes = std::to_string(r.done) + " von " + std::to_string(r.expected);
  if (r.surplus > 0) bytes += ", " + std::to_string(r.surplus) + " darüber";
  line("Bytes:", bytes);
  line("Zeiten:", (receives ? Seconds(r.waited) + " bis zum ersten Byte, " : std::string()) +
                      Seconds(r.duration) + " Übertragung");
  line("Ergebnis:", r.status);
  if (!r.detail.empty()) line("", r.detail);
  if (!r.file.empty()) line("Datei:", r.file);
  if (!r.sha256.empty()) line("SHA-256:", r.sha256);
}

}  // namespace

std::string WithoutPrivateNames(std::string text, const platform::PrivateNames& names) {
  // The home first: the names in it go with it.
  if (names.home.size() > 1) {
    std::string home = names.home;
    while (home.size() > 1 && IsSeparator(home.back())) home.pop_back();
    text = Replaced(text, home, "~", true);
  }
  text = Replaced(text, names.user, "<Benutzer>", false);
  return Replaced(text, names.host, "<Rechner>", false);
}

std::string BuildReport(const ReportFacts& facts, const std::vector<LogRecord>& records) {
  std::string out = "Funkwart \xE2\x80\x93 Bericht\n\n";
  Line(out, 2, "Erstellt:", TimeText(facts.made));
  Line(out, 2, "Programm:", facts.program);
  Line(out, 2, "System:", facts.system.system.empty() ? "unbekannt" : facts.system.system);
  Line(out, 2, "Kernel:", facts.system.kernel.empty() ? "unbekannt" : facts.system.kernel);
  const std::size_t shown = std::min(records.size(), kReportRecords);
  if (facts.logFile.empty()) {
    Line(out, 2, "Protokoll:", "keines (das System nennt keinen Datenordner)");
  } else {
    Line(out, 2, "Protokoll:",
         facts.logFile + " (" + std::to_string(records.size()) +
             (records.size() == 1 ? " Eintrag" : " Einträge") + ", hier die letzten " +
             std::to_string(shown) + ")");
  }

  out += "\nAnschlüsse\n";
  for (const ReportPort& p : facts.ports) {
    out += "  " + p.name + "\n";
    if (!p.device.empty() && p.device != p.name) Line(out, 4, "Gerät:", p.device);
    if (p.listed) ListedLines(out, *p.listed);
  }

  out += "\nÜbertragungen und Kabeltests, die neuesten zuletzt\n";
  if (shown == 0) out += "  keine\n";
  for (std::size_t i = records.size() - shown; i < records.size(); ++i) {
    out += "\n";
    RecordLines(out, records[i]);
  }
  return WithoutPrivateNames(std::move(out), facts.privateNames);
}

}  // namespace fw::transfer
