#include "app/TransferWindow.h"

#include <filesystem>
#include <optional>
#include <string>

#include "app/Settings.h"
#include "platform/FileSystem.h"
#include "res/Version.h"
#include "res/resource.h"
#include "transfer/BackupFile.h"
#include "transfer/History.h"

namespace fw::app {

namespace fs = std::filesystem;
using platform::PathFromUtf8;
using platform::Utf8FromPath;
using transfer::SaveScope;
using transfer::StatusText;
using transfer::TransmitterType;
namespace text = transfer::text;
namespace status = transfer::status;

namespace {

class WindowFrontEnd final : public transfer::FrontEnd {
 public:
  explicit WindowFrontEnd(WindowTransferContext& ctx) : m_ctx(ctx) {}

  void ShowStatus(const StatusText& s) override { m_ctx.setStatus(s); }
  void ProgressRange(std::size_t upper) override {
    m_ctx.window.ProgressSetRange(IDC_PROGRESS, 0, static_cast<int>(upper));
  }
  void Progress(std::size_t position) override {
    m_ctx.window.ProgressSetPos(IDC_PROGRESS, static_cast<int>(position));
  }
  bool Ask(transfer::Question q, std::string_view question) override {
    // A size that fits no backup, or an adapter that cannot carry the line,
    // is gone on with only on purpose: Cancel comes first.
    const bool risky =
        q == transfer::Question::UnexpectedSize || q == transfer::Question::UnfitAdapter;
    const auto kind = risky ? platform::BoxKind::Warning : platform::BoxKind::Question;
    return m_ctx.window.MessageBox(question, text::kInformation, kind) == platform::BoxResult::Ok;
  }
  void Tell(std::string_view message) override {
    m_ctx.window.MessageBox(message, text::kInformation, platform::BoxKind::Notice);
  }
  void PumpEvents() override { m_ctx.window.ProcessEvents(); }
  bool CancelRequested() override { return m_ctx.window.CancelRequested(); }
  void BeginBusy() override { m_ctx.window.BeginTransfer(); }
  void EndBusy() override { m_ctx.window.EndTransfer(); }
  std::optional<std::string> AnotherTarget(const StatusText& why) override {
    return anotherTarget ? anotherTarget(why) : std::nullopt;
  }

  // The save dialog again, for a backup whose place failed it.
  std::function<std::optional<std::string>(const StatusText&)> anotherTarget;

 private:
  WindowTransferContext& m_ctx;
};

platform::FileFilter OwnFilter(TransmitterType t) {
  return {transfer::FamilyName(t), "*." + transfer::Extension(t)};
}

// A name typed without an extension gets the type's, so that the open
// dialog's filter shows the file later.
std::string WithExtension(const std::string& chosen, TransmitterType type) {
  const fs::path path = PathFromUtf8(chosen);
  if (path.has_extension()) return chosen;
  return chosen + "." + transfer::Extension(type);
}

// The save dialog until the user picks a name that is free or says that
// the file there may be replaced; nothing when the dialog is cancelled.
std::optional<std::string> ChooseTarget(WindowTransferContext& ctx,
                                        platform::FileDialogRequest request,
                                        std::optional<TransmitterType> type) {
  for (;;) {
    std::optional<std::string> chosen = ctx.windows.SaveFileName(request);
    if (!chosen || chosen->empty()) return std::nullopt;
    if (type) *chosen = WithExtension(*chosen, *type);
    const fs::path path = PathFromUtf8(*chosen);
    // Looked at before the user is told to start the transmitter: a place
    // that cannot take the file is said now, with its reason, and the
    // dialog comes again with the name.
    const platform::FileError refused = transfer::CheckTarget(path);
    if (refused != platform::FileError::None) {
      const std::string name = Utf8FromPath(path.filename());
      ctx.setStatus(status::TargetRefused(name, refused));
      ctx.window.MessageBox(status::TargetRefusedBox(name, refused), text::kSaveCaption,
                            platform::BoxKind::Notice);
      request.initialName = *chosen;
      continue;
    }
    platform::FileFacts facts;
    // Only a file is asked about: a new name has nothing to replace.
    if (platform::Inspect(path, facts) != platform::FileError::None ||
        (facts.kind != platform::FileKind::Regular && facts.kind != platform::FileKind::Link)) {
      return chosen;
    }
    if (ctx.window.MessageBox(status::ReplaceQuestion(Utf8FromPath(path.filename())),
                              text::kSaveCaption,
                              platform::BoxKind::YesNo) == platform::BoxResult::Yes) {
      return chosen;
    }
    request.initialName = *chosen;
  }
}

// The dialogs start where the user chose a file last, in either of them.
void RememberFolder(WindowTransferContext& ctx, const std::string& chosen) {
  const std::string folder = Utf8FromPath(PathFromUtf8(chosen).parent_path());
  if (!folder.empty() && folder != ReadLastFolder(ctx.statePath)) {
    WriteLastFolder(ctx.statePath, folder, ctx.makeStateFolder);
  }
}

transfer::TransferResult Ended(WindowTransferContext& ctx, std::string_view shown,
                               transfer::Outcome outcome = transfer::Outcome::Declined) {
  transfer::TransferResult r;
  r.outcome = outcome;
  r.status = status::Plain(shown);
  ctx.setStatus(r.status);
  return r;
}

}  // namespace

std::string HelpNote() {
  const fs::path folder = transfer::History::UserFolder();
  return folder.empty() ? std::string() : status::CopiesFolder(Utf8FromPath(folder));
}

platform::HelpBox ProgramHelp(std::string_view note) {
  platform::HelpBox help;
  help.caption = std::string("Info über ") + version::kInternalName;
  help.text = std::string(version::kProductName) + "\nVersion " + version::kFileVersion;
  if (!note.empty()) help.text += std::string("\n\n") + std::string(note);
  help.iconResource = IDR_MAINFRAME;
  return help;
}

platform::HelpBox ProgramHelp() {
  return ProgramHelp(HelpNote());
}

std::vector<platform::FileFilter> SaveFilters(TransmitterType t) {
  return {OwnFilter(t)};
}

std::vector<platform::FileFilter> OpenFilters(TransmitterType t) {
  return {OwnFilter(t), {"All", "*.*"}};
}

transfer::TransferResult ReceiveFromWindow(WindowTransferContext& ctx) {
  platform::Window& w = ctx.window;
  const auto typeAtStart = transfer::TypeFromIndex(w.ListGetCurSel(IDC_TYPE));

  platform::FileDialogRequest request;
  request.initialName = transfer::DefaultFileName(typeAtStart);
  if (typeAtStart) request.filters = SaveFilters(*typeAtStart);
  request.filterIndex = 1;
  request.initialFolder = ReadLastFolder(ctx.statePath);

  ctx.setStatus(status::Plain(text::kStartTransmission));

  const std::optional<std::string> chosen = ChooseTarget(ctx, request, typeAtStart);
  if (!chosen) return Ended(ctx, text::kNoFileChosen);
  RememberFolder(ctx, *chosen);

  // The selections may have changed while the save dialog was open; the
  // boxes after it hold the window. Without a type and, where it has the
  // choice, a scope there is no size to take, and nothing is saved.
  const auto type = transfer::TypeFromIndex(w.ListGetCurSel(IDC_TYPE));
  if (!type) return Ended(ctx, text::kNoType);
  const auto scope = transfer::ScopeFromIndex(w.ListGetCurSel(IDC_SCOPE));
  if (transfer::OffersAllModels(*type) && !scope) return Ended(ctx, text::kNoScope);

  transfer::BackupRequest backup;
  backup.type = *type;
  backup.scope = transfer::OffersAllModels(*type) ? *scope : SaveScope::OneModel;
  backup.target = *chosen;
  backup.port = ctx.currentPort;
  backup.limits = ctx.limits;
  backup.history = ctx.history;
  if (ctx.currentAdapter) backup.adapter = ctx.currentAdapter();
  backup.record = ctx.record;
  WindowFrontEnd frontEnd(ctx);
  frontEnd.anotherTarget = [&](const StatusText& why) -> std::optional<std::string> {
    ctx.setStatus(why);
    ctx.window.MessageBox(why.detail + "\n" + std::string(text::kImageKept), text::kSaveCaption,
                          platform::BoxKind::Notice);
    request.initialName = *chosen;
    std::optional<std::string> other = ChooseTarget(ctx, request, *type);
    if (other) RememberFolder(ctx, *other);
    return other;
  };
  return transfer::RunBackup(backup, frontEnd);
}

transfer::CableTestResult CableTestFromWindow(WindowTransferContext& ctx) {
  const auto type = transfer::TypeFromIndex(ctx.window.ListGetCurSel(IDC_TYPE));
  if (!type) {
    transfer::CableTestResult none;
    none.status = status::Plain(text::kNoType);
    ctx.setStatus(none.status);
    return none;
  }
  transfer::CableTestRequest request;
  request.type = *type;
  request.port = ctx.currentPort;
  request.record = ctx.record;
  if (ctx.currentAdapter) request.adapter = ctx.currentAdapter();
  WindowFrontEnd frontEnd(ctx);
  const transfer::CableTestResult result = transfer::RunCableTest(request, frontEnd);
  // The verdict is what the user waited for: a box says it whole. One the
  // user ended needs none.
  if (result.verdict != transfer::CableVerdict::Declined &&
      result.verdict != transfer::CableVerdict::Cancelled) {
    const std::string& shown =
        result.status.detail.empty() ? result.status.text : result.status.detail;
    ctx.window.MessageBox(shown, text::kCableTestCaption, platform::BoxKind::Notice);
  }
  return result;
}

transfer::TransferResult SendFromWindow(WindowTransferContext& ctx) {
  platform::Window& w = ctx.window;
  const auto type = transfer::TypeFromIndex(w.ListGetCurSel(IDC_TYPE));

  platform::FileDialogRequest request;
  if (type) request.filters = OpenFilters(*type);
  request.filterIndex = 1;
  request.mustExist = true;
  request.initialFolder = ReadLastFolder(ctx.statePath);

  ctx.setStatus(status::Plain(text::kReceivingMode));

  const std::optional<std::string> chosen = ctx.windows.OpenFileName(request);
  if (!chosen || chosen->empty()) return Ended(ctx, text::kChooseFileFirst);
  RememberFolder(ctx, *chosen);
  // Without a type the file's size cannot be checked, nor the speed known.
  if (!type) return Ended(ctx, text::kNoType);

  transfer::RestoreRequest restore;
  restore.type = *type;
  restore.source = *chosen;
  restore.port = ctx.currentPort;
  restore.limits = ctx.limits;
  restore.history = ctx.history;
  if (ctx.currentAdapter) restore.adapter = ctx.currentAdapter();
  restore.record = ctx.record;
  WindowFrontEnd frontEnd(ctx);
  const transfer::TransferResult sent = transfer::RunRestore(restore, frontEnd);
  if (!sent.Ok()) return sent;

  // The transmitter never says what it got, but it can send its memory
  // back: the check asks for that and compares it with the file, as many
  // bytes as the file has (one model or all, whichever was sent). Cancel
  // leaves the restore's result in the status line.
  transfer::VerifyRequest verify;
  verify.type = *type;
  verify.file = *chosen;
  verify.port = ctx.currentPort;
  verify.limits = ctx.limits;
  // Whatever the adapter is, the user chose to send over it.
  verify.adapter = restore.adapter;
  verify.adapterAccepted = true;
  verify.record = ctx.record;
  // What the user sees last is what the window keeps in view.
  transfer::TransferResult checked = transfer::RunVerify(verify, frontEnd);
  return checked.outcome == transfer::Outcome::Declined ? sent : checked;
}

}  // namespace fw::app
