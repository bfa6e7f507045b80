#include "app/PortChoices.h"

#include <algorithm>

#include "transfer/TransmitterTypes.h"

namespace fw::app {

namespace {
constexpr std::string_view kDash = " \xE2\x80\x93 ";
constexpr std::string_view kAbsentSuffix = " (getrennt)";
}  // namespace

std::string PortChoice::ShortName() const {
  const std::size_t dash = label.find(kDash);
  return dash == std::string::npos ? label : label.substr(0, dash);
}

PortChoice ComChoice(int index) {
  const std::string name(transfer::PortName(index));
  return PortChoice{name, name, {}, true, false};
}

PortChoice ListedChoice(const platform::PortInfo& info) {
  return PortChoice{info.name, info.label, info.identity, true, info.modemProbe};
}

PortChoice AbsentChoice(const PortChoice& adapter) {
  PortChoice absent = adapter;
  absent.present = false;
  const std::string_view label = adapter.label;
  if (!label.ends_with(kAbsentSuffix)) absent.label += kAbsentSuffix;
  return absent;
}

std::vector<PortChoice> MakeChoices(const std::vector<platform::PortInfo>& listed,
                                    const std::optional<PortChoice>& absent) {
  std::vector<PortChoice> choices;
  for (int p = 0; p < transfer::kPortCount; ++p) choices.push_back(ComChoice(p));
  for (const platform::PortInfo& info : listed) {
    // A label like COM1's would make the list ambiguous; it cannot come
    // from a kernel name, but the list must stay one entry per text.
    const bool taken = std::any_of(choices.begin(), choices.end(),
                                   [&](const PortChoice& c) { return c.label == info.label; });
    if (!taken && !info.label.empty()) choices.push_back(ListedChoice(info));
  }
  if (absent && !FindIdentity(listed, absent->identity)) choices.push_back(AbsentChoice(*absent));
  return choices;
}

const platform::PortInfo* FindIdentity(const std::vector<platform::PortInfo>& listed,
                                       std::string_view identity) {
  if (identity.empty()) return nullptr;
  const auto it = std::find_if(listed.begin(), listed.end(),
                               [&](const platform::PortInfo& p) { return p.identity == identity; });
  return it == listed.end() ? nullptr : &*it;
}

StartPort ChooseStartPort(const StoredSelection& stored,
                          const std::vector<platform::PortInfo>& listed,
                          const std::function<bool()>& com1Opens) {
  StartPort start;
  start.select = std::string(transfer::PortName(stored.port));
  if (!stored.adapter.empty()) {
    if (const platform::PortInfo* p = FindIdentity(listed, stored.adapter)) {
      start.select = p->label;
    } else {
      start.awaited = PortChoice{{}, stored.adapter, stored.adapter, false, false};
      start.note = transfer::status::AdapterMissing(stored.adapter, start.select);
    }
  } else if (!stored.found && stored.port == 0 && listed.size() == 1 && !com1Opens()) {
    // A first start on a machine whose one serial device is an adapter.
    const PortChoice only = ListedChoice(listed.front());
    start.note = transfer::status::AdapterChosen(only.ShortName(), only.label, start.select);
    start.select = only.label;
  }
  return start;
}

}  // namespace fw::app
