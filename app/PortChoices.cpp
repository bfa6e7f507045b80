#include "app/PortChoices.h"

#include <algorithm>
#include <vector>

#include "transfer/AdapterChips.h"
#include "transfer/TransmitterTypes.h"

namespace fw::app {

namespace {
constexpr std::string_view kDash = " \xE2\x80\x93 ";
// Short: the closed list (55 dialog units) shows about twelve characters,
// "ttyUSB0 fort" and "ttyACM0 fort" whole; "(getrennt)" was cut to "(get"
// and even "fehlt" to "fehl".
constexpr std::string_view kAbsentMark = " fort";
constexpr std::size_t kMaxShortName = 8;
}  // namespace

std::string PortChoice::ShortName() const {
  // Labels name the port first: "ttyUSB0 – FT232R USB UART", "COM5 – ...".
  return label.substr(0, label.find(kDash));
}

bool PortChoice::SamePort(const PortChoice& other) const {
  if (identity.empty() != other.identity.empty()) return false;
  return identity.empty() ? name == other.name : identity == other.identity;
}

std::string ListText(const PortChoice& choice) {
  if (choice.present) return choice.label;
  // Right after the short name: the closed list shows only the start of an
  // entry, and what tells this entry from the others must be in view there.
  std::string text = choice.label;
  text.insert(std::min(text.find(kDash), text.size()), kAbsentMark);
  return text;
}

PortChoice ComChoice(int index) {
  const std::string name(transfer::PortName(index));
  return PortChoice{name, name, {}, true, false};
}

PortChoice ListedChoice(const platform::PortInfo& info) {
  return PortChoice{info.name, info.label, info.identity, true, info.modemProbe, info.chip};
}

PortChoice AbsentChoice(const PortChoice& adapter) {
  PortChoice absent = adapter;
  absent.present = false;
  return absent;
}

transfer::PortFacts LogFacts(const PortChoice& choice, transfer::TransmitterType type) {
  transfer::PortFacts facts;
  facts.name = choice.name;
  facts.label = choice.label;
  facts.identity = choice.identity;
  // COM1 and COM2 name no chip, and a verdict on no chip says nothing.
  facts.chip = transfer::status::ChipName(choice.chip);
  if (!facts.chip.empty()) {
    facts.verdict = transfer::status::FitWords(transfer::JudgeAdapter(choice.chip, type));
  }
  return facts;
}

std::vector<PortChoice> MakeChoices(const std::vector<platform::PortInfo>& listed,
                                    const std::optional<PortChoice>& absent) {
  std::vector<PortChoice> choices;
  for (int p = 0; p < transfer::kPortCount; ++p) choices.push_back(ComChoice(p));
  // Entries are told apart by what they are, not by their text: two
  // adapters that show alike are both offered.
  for (const platform::PortInfo& info : listed) {
    if (!info.label.empty()) choices.push_back(ListedChoice(info));
  }
  if (absent && !FindIdentity(listed, absent->identity)) choices.push_back(AbsentChoice(*absent));
  return choices;
}

const platform::PortInfo* FindIdentity(const std::vector<platform::PortInfo>& listed,
                                       std::string_view identity) {
  // Devices without an identity would otherwise match an empty one.
  if (identity.empty()) return nullptr;
  const auto it = std::find_if(listed.begin(), listed.end(),
                               [&](const platform::PortInfo& p) { return p.identity == identity; });
  // Points into `listed`, so it holds only while that vector lives unchanged.
  return it == listed.end() ? nullptr : &*it;
}

std::string ReadableAdapterName(std::string_view identity) {
  // udev's names under /dev/serial/by-id: usb-<maker>_<model>_<serial>-if<NN>[-port<N>],
  // the serial left out where the adapter has none.
  constexpr std::string_view kUsb = "usb-";
  if (!identity.starts_with(kUsb)) return std::string(identity);
  std::string_view rest = identity.substr(kUsb.size());
  if (const std::size_t iface = rest.rfind("-if"); iface != std::string_view::npos) {
    rest = rest.substr(0, iface);
  }
  std::vector<std::string_view> words;
  for (std::size_t start = 0; start <= rest.size();) {
    const std::size_t end = std::min(rest.find('_', start), rest.size());
    if (end > start) words.push_back(rest.substr(start, end - start));
    start = end + 1;
  }
  // A serial number has digits and comes after maker and model; a model
  // name alone after the maker stays.
  const auto hasDigit = [](std::string_view w) {
    return std::any_of(w.begin(), w.end(), [](char c) { return c >= '0' && c <= '9'; });
  };
  if (words.size() >= 3 && hasDigit(words.back())) words.pop_back();
  std::string name;
  for (std::string_view w : words) name.append(name.empty() ? "" : " ").append(w);
  return name.empty() ? std::string(identity) : name;
}

StartPort ChooseStartPort(const StoredSelection& stored,
                          const std::vector<platform::PortInfo>& listed,
                          const std::function<bool()>& com1Opens) {
  StartPort start;
  start.select = ComChoice(stored.port);
  if (!stored.adapter.empty()) {
    if (const platform::PortInfo* p = FindIdentity(listed, stored.adapter)) {
      start.select = ListedChoice(*p);
    } else {
      // Named as the user saw it last; the identity is no name for a user.
      const bool labelKept = !stored.adapterLabel.empty();
      const std::string label = labelKept ? stored.adapterLabel : stored.adapter;
      start.awaited = PortChoice{{}, label, stored.adapter, false, false};
      // The short name goes into the status line where it is one of ours:
      // "ttyUSB10" and "ttyACM10" are the longest the field is measured for.
      std::string port = labelKept ? start.awaited->ShortName() : std::string();
      if (port.size() > kMaxShortName) port.clear();
      start.note = transfer::status::AdapterMissing(
          labelKept ? label : ReadableAdapterName(stored.adapter), start.select.name, port);
    }
  } else if (!stored.found && stored.port == 0 && listed.size() == 1 && !com1Opens()) {
    // A first start on a machine whose one serial device is an adapter.
    const PortChoice only = ListedChoice(listed.front());
    start.note = transfer::status::AdapterChosen(only.ShortName(), only.label, start.select.name);
    start.select = only;
  }
  return start;
}

}  // namespace fw::app
