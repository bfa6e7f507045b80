// Opening Win32 serial ports by name, the list of COM ports SetupAPI knows,
// and the watch that tells when an adapter comes or goes.
#include <windows.h>
// clang-format off
#include <dbt.h>
#include <devguid.h>
#include <initguid.h>
#include <setupapi.h>
#include <cfgmgr32.h>
// clang-format on

#include <algorithm>
#include <condition_variable>
#include <iterator>
#include <mutex>
#include <new>
#include <optional>
#include <system_error>
#include <thread>

#include "platform/win32/SerialWin32.h"
#include "platform/win32/Win32Shared.h"

namespace fw::platform::win32 {
namespace {

// The COM port device interface; ntddser.h, which names it, is a driver
// header that does not compile in a program.
constexpr GUID kComPortInterface = {
    0x86E0D1E0, 0x8089, 0x11D0, {0x9C, 0xE4, 0x08, 0x00, 0x3E, 0x30, 0x1F, 0x73}};

// The port number of "COM<n>", or 0.
unsigned ComNumber(std::string_view name) {
  if (name.size() < 4 || name.size() > 6 || name.substr(0, 3) != "COM" || name[3] == '0') return 0;
  unsigned n = 0;
  for (const char c : name.substr(3)) {
    if (c < '0' || c > '9') return 0;
    n = n * 10 + static_cast<unsigned>(c - '0');
  }
  return n <= 255 ? n : 0;
}

std::optional<std::wstring> RegistryText(HKEY key, const wchar_t* value) {
  DWORD type = 0;
  DWORD bytes = 0;
  if (::RegQueryValueExW(key, value, nullptr, &type, nullptr, &bytes) != ERROR_SUCCESS ||
      type != REG_SZ || bytes == 0) {
    return std::nullopt;
  }
  std::wstring text(bytes / sizeof(wchar_t) + 1, L'\0');
  if (::RegQueryValueExW(key, value, nullptr, &type, reinterpret_cast<BYTE*>(text.data()),
                         &bytes) != ERROR_SUCCESS) {
    return std::nullopt;
  }
  text.resize(wcsnlen(text.c_str(), text.size()));
  return text;
}

std::string DeviceProperty(HDEVINFO set, SP_DEVINFO_DATA& info, DWORD property) {
  wchar_t buffer[512] = {};
  DWORD type = 0;
  if (!::SetupDiGetDeviceRegistryPropertyW(set, &info, property, &type,
                                           reinterpret_cast<BYTE*>(buffer), sizeof buffer - 2,
                                           nullptr) ||
      type != REG_SZ) {
    return {};
  }
  return Utf8FromWide(buffer);
}

// The strings of a REG_MULTI_SZ list.
std::vector<std::string> MultiStrings(const wchar_t* list, std::size_t chars) {
  std::vector<std::string> out;
  std::size_t at = 0;
  while (at < chars && list[at] != L'\0') {
    const std::size_t length = wcsnlen(list + at, chars - at);
    out.push_back(Utf8FromWide(std::wstring(list + at, length)));
    at += length + 1;
  }
  return out;
}

std::vector<std::string> HardwareIds(HDEVINFO set, SP_DEVINFO_DATA& info) {
  wchar_t buffer[1024] = {};
  DWORD type = 0;
  if (!::SetupDiGetDeviceRegistryPropertyW(set, &info, SPDRP_HARDWAREID, &type,
                                           reinterpret_cast<BYTE*>(buffer), sizeof buffer - 4,
                                           nullptr) ||
      type != REG_MULTI_SZ) {
    return {};
  }
  return MultiStrings(buffer, std::size(buffer));
}

bool NamesRevision(const std::vector<std::string>& ids) {
  return std::any_of(ids.begin(), ids.end(), [](const std::string& id) {
    for (std::size_t i = 0; i + 4 <= id.size(); ++i) {
      if ((id[i] & ~0x20) == 'R' && (id[i + 1] & ~0x20) == 'E' && (id[i + 2] & ~0x20) == 'V' &&
          id[i + 3] == '_') {
        return true;
      }
    }
    return false;
  });
}

// A port of a USB adapter's own driver (FTDI's, for one) sits below the USB
// device, which alone names the chip's revision: up to two levels above.
void AddParentIds(DEVINST device, std::vector<std::string>& ids) {
  for (int level = 0; level < 2 && !NamesRevision(ids); ++level) {
    DEVINST parent = 0;
    if (::CM_Get_Parent(&parent, device, 0) != CR_SUCCESS) return;
    wchar_t buffer[1024] = {};
    ULONG type = 0;
    ULONG bytes = sizeof buffer - 4;
    if (::CM_Get_DevNode_Registry_PropertyW(parent, CM_DRP_HARDWAREID, &type, buffer, &bytes, 0) ==
            CR_SUCCESS &&
        type == REG_MULTI_SZ) {
      const std::vector<std::string> more = MultiStrings(buffer, std::size(buffer));
      ids.insert(ids.end(), more.begin(), more.end());
    }
    device = parent;
  }
}

// Every present device of the set that has a PortName: never opens a port.
void CollectPorts(HDEVINFO set, std::vector<ComPortEntry>& out) {
  if (set == INVALID_HANDLE_VALUE) return;
  SP_DEVINFO_DATA info{};
  info.cbSize = sizeof info;
  for (DWORD i = 0; ::SetupDiEnumDeviceInfo(set, i, &info); ++i) {
    HKEY key = ::SetupDiOpenDevRegKey(set, &info, DICS_FLAG_GLOBAL, 0, DIREG_DEV, KEY_READ);
    if (key == INVALID_HANDLE_VALUE) continue;
    const std::optional<std::wstring> port = RegistryText(key, L"PortName");
    ::RegCloseKey(key);
    if (!port) continue;
    ComPortEntry entry;
    entry.portName = Utf8FromWide(*port);
    entry.friendlyName = DeviceProperty(set, info, SPDRP_FRIENDLYNAME);
    entry.service = DeviceProperty(set, info, SPDRP_SERVICE);
    wchar_t id[512] = {};
    if (::SetupDiGetDeviceInstanceIdW(set, &info, id, 511, nullptr)) {
      entry.instanceId = Utf8FromWide(id);
    }
    entry.hardwareIds = HardwareIds(set, info);
    AddParentIds(info.DevInst, entry.hardwareIds);
    out.push_back(std::move(entry));
  }
  ::SetupDiDestroyDeviceInfoList(set);
}

std::vector<ComPortEntry> PresentPorts() {
  std::vector<ComPortEntry> entries;
  // Ports that announce the COM port interface, and the Ports class for
  // drivers that do not.
  CollectPorts(::SetupDiGetClassDevsW(&kComPortInterface, nullptr, nullptr,
                                      DIGCF_PRESENT | DIGCF_DEVICEINTERFACE),
               entries);
  CollectPorts(::SetupDiGetClassDevsW(&GUID_DEVCLASS_PORTS, nullptr, nullptr, DIGCF_PRESENT),
               entries);
  return entries;
}

char Upper(char c) {
  return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
}

bool IsUsbInstance(std::string_view id) {
  for (std::string_view bus : {"USB\\", "FTDIBUS\\", "USBSER", "SILABSER"}) {
    if (id.size() >= bus.size()) {
      bool same = true;
      for (std::size_t i = 0; i < bus.size() && same; ++i) {
        same = (id[i] & ~0x20) == (bus[i] & ~0x20) || id[i] == bus[i];
      }
      if (same) return true;
    }
  }
  return false;
}

// A notice of a port arriving or leaving: the broadcast the system sends
// every top-level window for a device of the Ports class, or the notice for
// the COM port interface the watch registered for. Others (a USB stick's
// volume) say nothing about ports.
bool AboutPorts(LPARAM lp) {
  const auto* header = reinterpret_cast<const DEV_BROADCAST_HDR*>(lp);
  return header != nullptr && (header->dbch_devicetype == DBT_DEVTYP_PORT ||
                               header->dbch_devicetype == DBT_DEVTYP_DEVICEINTERFACE);
}

// A thread with a window that receives the system's notices of ports
// arriving and leaving. The window is a hidden top-level one: the system
// broadcasts a port of the Ports class to top-level windows only, never to
// a message-only one, and some adapters' drivers announce no COM port
// interface, so that the broadcast is all that tells of them. (The
// configuration manager's notifications would come from Windows 8 on only,
// and through device interfaces too, which such a port does not have.)
// Never shown, and a tool window, so that it has no task-bar entry even if
// something showed it.
class Win32PortWatch final : public PortWatch {
 public:
  Win32PortWatch(std::function<void()> changed, WatchThreadStart start)
      : changed_(std::move(changed)) {
    thread_ = start([this] { Run(); });
    std::unique_lock lock(lock_);
    // Bounded: a thread that cannot make its window says so at once.
    cv_.wait_for(lock, std::chrono::seconds(5), [this] { return started_; });
  }

  ~Win32PortWatch() override {
    HWND window = nullptr;
    {
      std::lock_guard lock(lock_);
      window = window_;
      closing_ = true;
    }
    if (window != nullptr) ::PostMessageW(window, WM_CLOSE, 0, 0);
    if (thread_.joinable()) thread_.join();
  }

  bool Running() {
    std::lock_guard lock(lock_);
    return window_ != nullptr;
  }

 private:
  static LRESULT CALLBACK Proc(HWND w, UINT msg, WPARAM wp, LPARAM lp) {
    auto* self = reinterpret_cast<Win32PortWatch*>(::GetWindowLongPtrW(w, GWLP_USERDATA));
    switch (msg) {
      case WM_DEVICECHANGE:
        if (self != nullptr && (wp == DBT_DEVICEARRIVAL || wp == DBT_DEVICEREMOVECOMPLETE) &&
            AboutPorts(lp)) {
          self->changed_();
        }
        return TRUE;
      case WM_CLOSE:
        ::DestroyWindow(w);
        return 0;
      case WM_DESTROY:
        ::PostQuitMessage(0);
        return 0;
      default:
        return ::DefWindowProcW(w, msg, wp, lp);
    }
  }

  void Run() {
    const HINSTANCE instance = ::GetModuleHandleW(nullptr);
    WNDCLASSEXW wc{};
    wc.cbSize = sizeof wc;
    wc.lpfnWndProc = &Proc;
    wc.hInstance = instance;
    wc.lpszClassName = L"FunkwartPortWatch";
    ::RegisterClassExW(&wc);  // fails harmlessly when a watch registered it before
    HWND w = ::CreateWindowExW(WS_EX_TOOLWINDOW | WS_EX_NOACTIVATE, wc.lpszClassName, L"", WS_POPUP,
                               0, 0, 0, 0, nullptr, nullptr, instance, nullptr);
    HDEVNOTIFY note = nullptr;
    if (w != nullptr) {
      ::SetWindowLongPtrW(w, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(this));
      DEV_BROADCAST_DEVICEINTERFACE_W filter{};
      filter.dbcc_size = sizeof filter;
      filter.dbcc_devicetype = DBT_DEVTYP_DEVICEINTERFACE;
      filter.dbcc_classguid = kComPortInterface;
      note = ::RegisterDeviceNotificationW(w, &filter, DEVICE_NOTIFY_WINDOW_HANDLE);
    }
    bool closing = false;
    {
      std::lock_guard lock(lock_);
      window_ = w;
      started_ = true;
      closing = closing_;
    }
    cv_.notify_all();
    if (w == nullptr) return;
    if (closing) ::DestroyWindow(w);
    MSG msg;
    while (::GetMessageW(&msg, nullptr, 0, 0) > 0) {
      ::TranslateMessage(&msg);
      ::DispatchMessageW(&msg);
    }
    if (note != nullptr) ::UnregisterDeviceNotification(note);
  }

  std::function<void()> changed_;
  std::mutex lock_;
  std::condition_variable cv_;
  bool started_ = false;
  bool closing_ = false;
  HWND window_ = nullptr;
  std::thread thread_;
};

class Win32SerialDeviceOpener final : public SerialDeviceOpener {
 public:
  OpenResult Open(std::string_view portName) override {
    OpenResult result;
    result.path = PathFor(portName);
    if (result.path.empty()) {
      result.error = DeviceError::NotFound;
      return result;
    }
    // Exclusive as Windows gives serial ports: no sharing.
    HANDLE h = ::CreateFileW(WideFromUtf8(result.path).c_str(), GENERIC_READ | GENERIC_WRITE, 0,
                             nullptr, OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
      result.error = ErrorFromWin32(::GetLastError(), ErrorSource::Open);
      return result;
    }
    // A serial port answers GetCommState; a file or other device does not.
    // Reading the settings changes none of them.
    DCB dcb{};
    dcb.DCBlength = sizeof dcb;
    if (!::GetCommState(h, &dcb)) {
      const DWORD e = ::GetLastError();
      ::CloseHandle(h);
      const DeviceError error = ErrorFromWin32(e, ErrorSource::Open);
      result.error = error == DeviceError::Other ? DeviceError::NotSerial : error;
      return result;
    }
    result.device = MakeSerialDevice(h);
    result.error = result.device ? DeviceError::None : DeviceError::Other;
    return result;
  }

  std::string PathFor(std::string_view portName) const override { return ComDevicePath(portName); }

  std::vector<PortInfo> ListPorts() override { return PortsFromEntries(PresentPorts()); }

  std::unique_ptr<PortWatch> WatchPorts(std::function<void()> changed) override {
    return StartPortWatch(std::move(changed),
                          [](std::function<void()> body) { return std::thread(std::move(body)); });
  }
};

}  // namespace

std::unique_ptr<PortWatch> StartPortWatch(std::function<void()> changed, WatchThreadStart start) {
  if (!changed) return nullptr;
  // The window asks for the watch while it starts, inside the system's
  // dialog manager: an exception from here would end the program there.
  // Without a watch the port list only stays as it was read at the start.
  try {
    auto watch = std::make_unique<Win32PortWatch>(std::move(changed), start);
    if (!watch->Running()) return nullptr;
    return watch;
  } catch (const std::system_error&) {
    return nullptr;
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

std::string ComDevicePath(std::string_view portName) {
  if (ComNumber(portName) == 0) return {};
  return "\\\\.\\" + std::string(portName);
}

std::string PortLabel(std::string_view portName, std::string_view friendlyName) {
  const auto blank = [](char c) { return c == ' ' || c == '\t'; };
  const auto trim = [&](std::string_view text) {
    while (!text.empty() && blank(text.front())) text.remove_prefix(1);
    while (!text.empty() && blank(text.back())) text.remove_suffix(1);
    return text;
  };
  // The system ends the friendly name with the port in parentheses; the
  // label names the port first, where a narrow list still shows it.
  std::string_view name = trim(friendlyName);
  const std::string own = "(" + std::string(portName) + ")";
  if (name.size() >= own.size() &&
      std::equal(own.begin(), own.end(), name.end() - static_cast<std::ptrdiff_t>(own.size()),
                 [](char a, char b) { return Upper(a) == Upper(b); })) {
    name = trim(name.substr(0, name.size() - own.size()));
  }
  if (name.empty() || name == portName) return std::string(portName);
  return std::string(portName) + " \xE2\x80\x93 " + std::string(name);  // U+2013
}

namespace {

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The four hex digits after the first "<key>_" in `id` that starts a part
// of it (after a separator or at its start).
std::optional<std::uint16_t> IdField(std::string_view id, std::string_view key) {
  for (std::size_t at = 0; at + key.size() + 5 <= id.size(); ++at) {
    const bool starts = at == 0 || id[at - 1] == '\\' || id[at - 1] == '&' || id[at - 1] == '+';
    if (!starts) continue;
    bool same = true;
    for (std::size_t k = 0; k < key.size() && same; ++k) same = Upper(id[at + k]) == key[k];
    if (!same || id[at + key.size()] != '_') continue;
    unsigned value = 0;
    std::size_t k = 0;
    for (; k < 4; ++k) {
      const int d = HexDigit(id[at + key.size() + 1 + k]);
      if (d < 0) break;
      value = value * 16 + static_cast<unsigned>(d);
    }
    const std::size_t end = at + key.size() + 5;
    if (k == 4 && (end == id.size() || HexDigit(id[end]) < 0)) {
      return static_cast<std::uint16_t>(value);
    }
  }
  return std::nullopt;
}

}  // namespace

ChipIds ChipFromHardwareIds(const std::vector<std::string>& hardwareIds,
                            std::string_view instanceId, std::string_view service) {
  std::vector<std::string_view> ids(hardwareIds.begin(), hardwareIds.end());
  ids.push_back(instanceId);
  const auto first = [&](std::string_view key) -> std::optional<std::uint16_t> {
    for (std::string_view id : ids) {
      if (const auto v = IdField(id, key)) return v;
    }
    return std::nullopt;
  };
  ChipIds chip;
  const auto vendor = first("VID");
  const auto product = first("PID");
  if (vendor && product) {
    chip.usbVendor = *vendor;
    chip.usbProduct = *product;
    chip.usbRevision = first("REV");
  }
  chip.driver = std::string(service);
  return chip;
}

std::vector<PortInfo> PortsFromEntries(std::vector<ComPortEntry> entries) {
  std::vector<PortInfo> ports;
  std::stable_sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) {
    return ComNumber(a.portName) < ComNumber(b.portName);
  });
  for (const ComPortEntry& e : entries) {
    const unsigned n = ComNumber(e.portName);
    if (n == 0 || n == 1 || n == 2) continue;
    if (!ports.empty() && ports.back().name == e.portName) continue;
    PortInfo p;
    p.name = e.portName;
    p.label = PortLabel(e.portName, e.friendlyName);
    // The instance path is the same at each plug-in of the same adapter (it
    // carries the adapter's serial number, or the USB socket without one).
    p.identity = e.instanceId.empty() ? e.portName : e.instanceId;
    p.usb = IsUsbInstance(e.instanceId);
    p.chip = ChipFromHardwareIds(e.hardwareIds, e.instanceId, e.service);
    ports.push_back(std::move(p));
  }
  return ports;
}

}  // namespace fw::platform::win32

namespace fw::platform {

SerialDeviceOpener& SystemSerialDevices() {
  static win32::Win32SerialDeviceOpener opener;
  return opener;
}

}  // namespace fw::platform
