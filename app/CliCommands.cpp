#include "app/CliCommands.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>

#include "app/CliFrontEnd.h"
#include "app/HelpReport.h"
#include "app/Settings.h"
#include "platform/FileSystem.h"
#include "platform/Process.h"
#include "serial/ComPort.h"
#include "transfer/AdapterChips.h"
#include "transfer/BackupFile.h"
#include "transfer/CableTest.h"
#include "transfer/Compare.h"
#include "transfer/History.h"
#include "transfer/Transfer.h"

namespace fw::app {

namespace fs = std::filesystem;

namespace {

bool SameIgnoringAsciiCase(std::string_view a, std::string_view b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    return lower(x) == lower(y);
  });
}

// The result and the long form on one line.
std::string Full(const transfer::StatusText& status) {
  return status.detail.empty() ? status.text : status.text + " " + status.detail;
}

int ExitStatus(const transfer::TransferResult& result) {
  if (result.Ok()) return kExitDone;
  if (result.outcome == transfer::Outcome::Cancelled) {
    switch (platform::RecordedStopRequest()) {
      case platform::StopRequest::Interrupt:
        return kExitInterrupt;
      case platform::StopRequest::HangUp:
        return kExitHangUp;
      case platform::StopRequest::Terminate:
        return kExitTerminate;
      case platform::StopRequest::None:
        break;
    }
  }
  return kExitFailed;
}

// Why the port did not open; a refused setting also names what the chip
// cannot do, as the window says it.
transfer::StatusText OpenFailed(const PortChoice& choice, std::uint32_t baud,
                                const platform::OpenResult& r) {
  transfer::StatusText failed = transfer::status::PortFailed(choice.ShortName(), r);
  if (r.error == platform::DeviceError::SettingsRefused) {
    const std::string fault =
        transfer::status::AdapterFault(transfer::JudgeAdapter(choice.chip, baud));
    if (!fault.empty()) failed.detail += " " + fault;
  }
  return failed;
}

// The port a command talks to the line through, opened at `baud`, and the
// log its record goes to, with what the port list says of the port.
class CommandPort {
 public:
  CommandPort(PortChoice choice, std::uint32_t baud, const CommandLineContext& context)
      : m_choice(std::move(choice)),
        m_port(m_choice.name, baud, platform::kTwoStopBits, context.devices,
               [this, baud](const platform::OpenResult& r) {
                 m_failed = OpenFailed(m_choice, baud, r);
               }) {}

  // True with the port's threads running; otherwise false, once why it did
  // not open (`closed` where the opener said nothing) is on standard error
  // and in the log under `kind`: what someone who helps asks first.
  bool Opened(transfer::RecordKind kind, transfer::TransmitterType type,
              const transfer::StatusText& closed, const CommandLineContext& context) {
    if (m_port.IsOpen()) {
      m_port.SetThreadsRunning(true);
      return true;
    }
    const transfer::StatusText why = m_failed.value_or(closed);
    transfer::RecordUnopenedPort(Record(), kind, type, why);
    context.err << Full(why) << '\n';
    context.err.flush();
    return false;
  }

  // Where the transfer's record goes: the log the window writes too.
  transfer::LogHook Record() {
    return {&m_log, [this](transfer::TransmitterType t) { return LogFacts(m_choice, t); }};
  }
  serial::CComPort& Port() { return m_port; }
  const PortChoice& Choice() const { return m_choice; }

 private:
  PortChoice m_choice;
  std::optional<transfer::StatusText> m_failed;  // set while m_port is made
  transfer::TransferLog m_log{transfer::TransferLog::UserFolder()};
  serial::CComPort m_port;
};

}  // namespace

ResolvedPort ResolvePort(const std::optional<std::string>& argument,
                         platform::SerialDeviceOpener& devices, const std::string& executablePath) {
  const std::vector<platform::PortInfo> listed = devices.ListPorts();
  if (argument) {
    for (int p = 0; p < transfer::kPortCount; ++p) {
      if (SameIgnoringAsciiCase(*argument, transfer::PortName(p))) return {ComChoice(p), {}};
    }
    for (const platform::PortInfo& info : listed) {
      const PortChoice choice = ListedChoice(info);
      if (*argument == info.name || *argument == choice.ShortName() ||
          (!info.identity.empty() && *argument == info.identity)) {
        return {choice, {}};
      }
    }
    return {PortChoice{*argument, *argument, {}, true, false}, {}};
  }

  // As the window starts, but nothing is written back.
  const StoredSelection stored = ReadSettings(SettingsPathFor(executablePath));
  StartPort start = ChooseStartPort(
      stored, listed, [&devices] { return devices.Open(transfer::PortName(0)).device != nullptr; });
  for (const PortChoice& c : MakeChoices(listed, std::nullopt)) {
    if (c.SamePort(start.select)) return {c, std::move(start.note)};
  }
  return {ComChoice(stored.port), std::move(start.note)};
}

int RunPorts(const CommandLineContext& context) {
  auto line = [&](const PortChoice& c) {
    // A listed device is opened by its own name, which is its device node.
    std::string device = context.devices.PathFor(c.name);
    if (device.empty()) device = c.name;
    context.out << c.name << '\t' << device << '\t' << c.label << '\t' << c.identity << '\t';
    const std::string chip = transfer::status::ChipName(c.chip);
    if (chip.empty()) {
      context.out << "\t\t\n";
    } else {
      context.out << chip << '\t'
                  << transfer::status::FitWords(transfer::JudgeAdapter(c.chip, 4000u)) << '\t'
                  << transfer::status::FitWords(transfer::JudgeAdapter(c.chip, 4800u)) << '\n';
    }
  };
  for (const PortChoice& c : MakeChoices(context.devices.ListPorts(), std::nullopt)) line(c);
  context.out.flush();
  return kExitDone;
}

int RunHistory(const CommandLineContext& context) {
  const fs::path folder = transfer::History::UserFolder();
  if (folder.empty()) {
    context.err << "Kein Ordner für Kopien: das System nennt keinen Datenordner.\n";
    context.err.flush();
    return kExitFailed;
  }
  const std::vector<transfer::KeptCopy> copies = transfer::History(folder).List();
  if (copies.empty()) {
    context.err << "Noch keine Kopien in " << platform::Utf8FromPath(folder) << ".\n";
    context.err.flush();
    return kExitDone;
  }
  // As the name says it, to the second.
  constexpr std::size_t kHashShown = 12;
  for (const transfer::KeptCopy& c : copies) {
    const auto day = std::chrono::floor<std::chrono::days>(c.made);
    const std::chrono::year_month_day ymd{day};
    const std::chrono::hh_mm_ss time{std::chrono::floor<std::chrono::seconds>(c.made - day)};
    char when[32];
    std::snprintf(when, sizeof when, "%04d-%02u-%02u %02d:%02d:%02d", static_cast<int>(ymd.year()),
                  static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                  static_cast<int>(time.hours().count()), static_cast<int>(time.minutes().count()),
                  static_cast<int>(time.seconds().count()));
    context.out << when << '\t' << transfer::TypeName(c.type) << '\t'
                << transfer::CopyKindWord(c.kind) << '\t' << c.size << '\t'
                << c.sha256.substr(0, kHashShown) << '\t' << platform::Utf8FromPath(c.path) << '\n';
  }
  context.out.flush();
  return kExitDone;
}

int RunTransfer(const TransferCommand& command, const CommandLineContext& context) {
  // Ctrl-C and SIGTERM from here on cancel as Escape does: the old file
  // stays, a restore stops within the bytes already ahead.
  platform::RecordStopRequests();
  const std::uint32_t baud = transfer::LineSpeed(command.type);
  transfer::TransferLimits limits;
  limits.firstByte = command.wait;
  // The window pauses so that its bar can be seen full; here only the quiet
  // time after a backup's last byte counts.
  limits.finalPause = limits.quietPeriod;
  CliFrontEnd::Flow flow{baud, std::nullopt, limits.firstByte};
  // What a verify takes: the scope's size, or as many bytes as the file has.
  std::optional<std::size_t> receive;
  if (command.direction == Direction::Verify && command.scopeGiven) {
    receive = transfer::BackupSize(command.type, command.scope);
  }
  if (command.direction == Direction::Backup) {
    flow.total = transfer::BackupSize(command.type, command.scope);
  } else if (command.direction == Direction::Verify) {
    // The bar counts to what is expected: the file's size unless a scope
    // says otherwise (the bar's own range is one short of it).
    std::error_code ec;
    const std::uintmax_t size =
        std::filesystem::file_size(platform::PathFromUtf8(command.file), ec);
    flow.total = receive;
    if (!receive && !ec) flow.total = static_cast<std::size_t>(size);
  }
  CliFrontEnd frontEnd(context.err, {context.errIsTerminal, command.quiet}, flow, [] {
    return platform::RecordedStopRequest() != platform::StopRequest::None;
  });
  frontEnd.SetForce(command.force);

  ResolvedPort resolved = ResolvePort(command.port, context.devices, context.executablePath);
  if (resolved.note) frontEnd.Warn(Full(*resolved.note));
  CommandPort line(std::move(resolved.choice), baud, context);
  const transfer::RecordKind kind =
      command.direction == Direction::Backup   ? transfer::RecordKind::Backup
      : command.direction == Direction::Verify ? transfer::RecordKind::Verify
                                               : transfer::RecordKind::Restore;
  if (!line.Opened(kind, command.type,
                   transfer::status::PortClosed(transfer::status::Direction::Receive, 0),
                   context)) {
    return kExitPortFailed;
  }
  const PortChoice& choice = line.Choice();
  serial::CComPort& port = line.Port();
  const transfer::LogHook record = line.Record();
  // As the window warns: a speed the adapter rounds too far breaks the line.
  if (const auto actual = port.ActualBaud();
      actual && !transfer::SpeedWithinTolerance(*actual, baud)) {
    frontEnd.Warn(Full(transfer::status::SpeedRounded(*actual, baud)));
  }

  const transfer::PortSource source = [&port] { return &port; };
  // The same copies as the window keeps.
  std::optional<transfer::History> history;
  if (fs::path folder = transfer::History::UserFolder(); !folder.empty()) {
    history.emplace(std::move(folder));
  }
  transfer::History* const kept = history ? &*history : nullptr;
  transfer::TransferResult result;
  if (command.direction == Direction::Backup) {
    transfer::BackupRequest request;
    request.type = command.type;
    request.scope = command.scope;
    request.target = command.file;
    request.port = source;
    request.limits = limits;
    request.history = kept;
    request.adapter = choice.chip;
    request.record = record;
    result = transfer::RunBackup(request, frontEnd);
  } else if (command.direction == Direction::Verify) {
    transfer::VerifyRequest request;
    request.type = command.type;
    request.file = command.file;
    request.receive = receive;
    request.port = source;
    request.limits = limits;
    request.adapter = choice.chip;
    request.record = record;
    result = transfer::RunVerify(request, frontEnd);
  } else {
    transfer::RestoreRequest request;
    request.type = command.type;
    request.source = command.file;
    request.port = source;
    request.force = command.force;
    request.limits = limits;
    request.history = kept;
    request.adapter = choice.chip;
    request.record = record;
    result = transfer::RunRestore(request, frontEnd);
  }
  frontEnd.Finish(result);
  if (result.outcome == transfer::Outcome::Declined && frontEnd.RefusedAdapter()) {
    return kExitUnfitAdapter;
  }
  return ExitStatus(result);
}

int RunReport(const std::string& file, const CommandLineContext& context) {
  const std::string text = MakeReport(context.devices);
  if (file == "-") {
    context.out << text;
    context.out.flush();
    return context.out.good() ? kExitDone : kExitFailed;
  }
  const std::string name = platform::Utf8FromPath(platform::PathFromUtf8(file).filename());
  const platform::FileError e = SaveReport(file, text);
  context.err << Full(e == platform::FileError::None ? transfer::status::ReportSaved(name)
                                                     : transfer::status::ReportNotSaved(name, e))
              << '\n';
  context.err.flush();
  return e == platform::FileError::None ? kExitDone : kExitFailed;
}

int RunCableTestCommand(const CableTestCommand& command, const CommandLineContext& context) {
  platform::RecordStopRequests();
  // Without a type, the one the window would start with.
  const transfer::TransmitterType type = command.type.value_or(
      transfer::TypeFromIndex(ReadSettings(SettingsPathFor(context.executablePath)).type)
          .value_or(transfer::kDefaultType));
  const std::uint32_t baud = transfer::LineSpeed(type);
  const transfer::CableTestLimits limits;
  const std::size_t bytes = transfer::CablePattern(baud, limits.line).size();
  CliFrontEnd frontEnd(
      context.err, {context.errIsTerminal, command.quiet}, CliFrontEnd::Flow{baud, bytes, {}},
      [] { return platform::RecordedStopRequest() != platform::StopRequest::None; });

  ResolvedPort resolved = ResolvePort(command.port, context.devices, context.executablePath);
  if (resolved.note) frontEnd.Warn(Full(*resolved.note));
  CommandPort line(std::move(resolved.choice), baud, context);
  if (!line.Opened(transfer::RecordKind::CableTest, type,
                   transfer::status::Plain(transfer::text::kCableClosed), context)) {
    return kExitPortFailed;
  }
  const PortChoice& choice = line.Choice();
  serial::CComPort& port = line.Port();
  const transfer::LogHook record = line.Record();
  frontEnd.Note(transfer::status::CableStart(type, choice.ShortName(), bytes));

  transfer::CableTestRequest request;
  request.type = type;
  request.port = [&port] { return &port; };
  request.limits = limits;
  request.record = record;
  request.adapter = choice.chip;
  const transfer::CableTestResult result = transfer::RunCableTest(request, frontEnd);
  // Told, not noted: it comes after what the test showed, before its result.
  if (result.verdict != transfer::CableVerdict::Cancelled) {
    frontEnd.Tell(transfer::status::CableFigures(result.sent, result.received, result.measuredBaud,
                                                 result.wantedBaud, result.reportedBaud,
                                                 result.firstEcho));
  }
  // The result line as a transfer's: the bytes that came, then the verdict.
  transfer::TransferResult shown;
  shown.outcome = result.Passed() ? transfer::Outcome::Done
                  : result.verdict == transfer::CableVerdict::Cancelled
                      ? transfer::Outcome::Cancelled
                      : transfer::Outcome::Different;
  shown.expected = result.sent;
  shown.done = std::min(result.received, result.sent);
  shown.duration = std::chrono::duration_cast<std::chrono::milliseconds>(result.span);
  shown.status = result.status;
  frontEnd.Finish(shown);
  return ExitStatus(shown);
}

int RunCompare(const std::string& first, const std::string& second,
               const CommandLineContext& context) {
  std::vector<std::uint8_t> images[2];
  const std::string* names[2] = {&first, &second};
  for (int i = 0; i < 2; ++i) {
    // No backup is larger than a transmitter's memory can be.
    const transfer::ImageRead read =
        transfer::ReadImageFile(*names[i], transfer::BackupFile::kMaxBytes, images[i]);
    if (read != transfer::ImageRead::Ok) {
      context.err << context.program << " compare: "
                  << transfer::status::CannotCompare(*names[i],
                                                     read == transfer::ImageRead::TooLarge)
                  << '\n';
      context.err.flush();
      return kExitUsage;
    }
  }
  const transfer::CompareReport report = transfer::CompareImages(images[0], images[1]);
  context.err << Full(transfer::status::Comparison(report, transfer::status::Compared::Files))
              << '\n';
  context.err.flush();
  return report.Equal() ? kExitDone : kExitFailed;
}

}  // namespace fw::app
