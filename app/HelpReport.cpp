/*
 * Collects facts about the program, the system and its ports, turns them into a help report and
 * saves it. MakeReport gathers the facts, adds the transfer log's records and passes both to
 * BuildReport. SaveReport writes a finished text to a path. SaveReportFromWindow asks for a file
 * name first, then runs both and puts the outcome in the status line.
 */
#include "app/HelpReport.h"

#include <filesystem>
#include <optional>
#include <span>
#include <vector>

#include "res/Version.h"
#include "transfer/BackupFile.h"
#include "transfer/TransferLog.h"
#include "transfer/TransmitterTypes.h"

namespace fw::app {

namespace fs = std::filesystem;
using platform::FileError;

transfer::ReportFacts GatherReportFacts(platform::SerialDeviceOpener& devices) {
  transfer::ReportFacts facts;
  facts.program = std::string("funkwart ") + version::kNumeric;
  facts.system = platform::DescribeSystem();
  facts.privateNames = platform::PrivateNamesOfUser();
  facts.made = std::chrono::system_clock::now();
  for (int p = 0; p < transfer::kPortCount; ++p) {
    const std::string name(transfer::PortName(p));
    // These entries carry no PortInfo, which tells them from the listed devices added below.
    facts.ports.push_back({name, devices.PathFor(name), std::nullopt});
  }
  for (const platform::PortInfo& info : devices.ListPorts()) {
    facts.ports.push_back({info.name, info.name, info});
  }
  return facts;
}

std::string MakeReport(platform::SerialDeviceOpener& devices) {
  transfer::ReportFacts facts = GatherReportFacts(devices);
  std::vector<transfer::LogRecord> records;
  // With no user folder the log path and records stay empty, and the report is still built.
  if (const fs::path folder = transfer::TransferLog::UserFolder(); !folder.empty()) {
    const transfer::TransferLog log(folder);
    facts.logFile = platform::Utf8FromPath(log.File());
    records = log.Read();
  }
  return transfer::BuildReport(facts, records);
}

FileError SaveReport(const std::string& path, std::string_view text) {
  fs::path file;
  if (const FileError e = transfer::CheckTarget(platform::PathFromUtf8(path), &file);
      e != FileError::None) {
    return e;
  }
  platform::FileFacts facts;
  // Inspects the path CheckTarget filled in, not the one given, so the facts passed to SaveWhole
  // belong to the file written.
  if (const FileError e = platform::Inspect(file, facts); e != FileError::None) return e;
  const auto* data = reinterpret_cast<const std::uint8_t*>(text.data());
  return transfer::SaveWhole(file, facts, std::span(data, text.size()));
}

std::string SaveReportFromWindow(ReportWindowContext& ctx) {
  platform::FileDialogRequest request;
  request.filters = {{"Text", "*.txt"}};
  request.initialName = std::string(transfer::text::kReportDefaultName);
  request.initialFolder = ctx.initialFolder;
  std::optional<std::string> chosen;
  for (;;) {
    chosen = ctx.windows.SaveFileName(request);
    if (!chosen || chosen->empty()) {
      ctx.setStatus(transfer::status::Plain(transfer::text::kNoFileChosen));
      return {};
    }
    // A file under the name is replaced only when the user says so.
    platform::FileFacts facts;
    const fs::path path = platform::PathFromUtf8(*chosen);
    // Only a regular file or a link leads to the question. When Inspect fails the loop ends too,
    // and SaveReport below has to give the reason.
    if (platform::Inspect(path, facts) != FileError::None ||
        (facts.kind != platform::FileKind::Regular && facts.kind != platform::FileKind::Link) ||
        ctx.window.MessageBox(
            transfer::status::ReplaceQuestion(platform::Utf8FromPath(path.filename())),
            transfer::text::kSaveCaption, platform::BoxKind::YesNo) == platform::BoxResult::Yes) {
      break;
    }
    // After any answer but Yes the dialog opens again with the refused name filled in.
    request.initialName = *chosen;
  }
  const std::string name = platform::Utf8FromPath(platform::PathFromUtf8(*chosen).filename());
  // The report is made only now, so a cancelled dialog lists no ports and reads no log.
  if (const FileError e = SaveReport(*chosen, MakeReport(ctx.devices)); e != FileError::None) {
    ctx.setStatus(transfer::status::ReportNotSaved(name, e));
    return {};
  }
  ctx.setStatus(transfer::status::ReportSaved(name));
  return *chosen;
}

}  // namespace fw::app
