/*
 * Simulates a window system in memory, so that dialog code can run in a test without a screen. A
 * session builds a window from a template, attaches the handler and passes it messages; the
 * handler's calls change the stored controls, and many are recorded as events that a test can
 * compare as text. Boxes and file dialogs take their answers from queues. Wrong use, such as a
 * call from another thread or on the wrong kind of control, is reported through Fault. The system
 * owns the windows, so their last state can still be read once a session is over.
 */
#include "platform/fake/FakeWindow.h"

#include <algorithm>
#include <cctype>
#include <sstream>

namespace fw::platform {

namespace {

const char* BoxKindName(BoxKind kind) {
  switch (kind) {
    case BoxKind::Question:
      return "Question";
    case BoxKind::Warning:
      return "Warning";
    case BoxKind::Notice:
      return "Notice";
    case BoxKind::Error:
      return "Error";
    case BoxKind::YesNo:
      return "YesNo";
  }
  return "?";
}

// Builds text such as "- [Binary *.bin] 1 must-exist in /tmp", where the dash stands for an empty
// initial name.
std::string DescribeRequest(const FileDialogRequest& r) {
  std::ostringstream os;
  os << (r.initialName.empty() ? "-" : r.initialName) << " [";
  for (std::size_t i = 0; i < r.filters.size(); ++i) {
    if (i != 0) os << ", ";
    os << r.filters[i].description << ' ' << r.filters[i].pattern;
  }
  os << "] " << r.filterIndex << (r.mustExist ? " must-exist" : "");
  if (!r.initialFolder.empty()) os << " in " << r.initialFolder;
  return os.str();
}

// Case-insensitive order of a sorted list; equal entries keep their order.
bool SortsAfter(const std::string& existing, const std::string& added) {
  // True when added comes before existing: the ranges are passed in swapped order, and equal texts
  // give false.
  return std::lexicographical_compare(added.begin(), added.end(), existing.begin(), existing.end(),
                                      [](char a, char b) {
                                        // The casts are needed because std::tolower is undefined
                                        // for negative values, which a plain char can hold for
                                        // bytes above 127.
                                        return std::tolower(static_cast<unsigned char>(a)) <
                                               std::tolower(static_cast<unsigned char>(b));
                                      });
}

const char* KindName(ControlKind kind) {
  switch (kind) {
    case ControlKind::DefPushButton:
      return "default button";
    case ControlKind::PushButton:
      return "button";
    case ControlKind::GroupBox:
      return "group box";
    case ControlKind::Progress:
      return "progress bar";
    case ControlKind::Edit:
      return "edit field";
    case ControlKind::ComboBox:
      return "list";
  }
  return "?";
}

// A ProgressPos event carries its position in low and leaves high at 0.
FakeEvent MakeEvent(FakeEvent::Kind kind, int id = 0, int low = 0, int high = 0) {
  FakeEvent e;
  e.kind = kind;
  e.id = id;
  e.low = low;
  e.high = high;
  return e;
}

}  // namespace

// Writes the fields that matter for the event's kind, for example "range 5 0..100" or "pos 5 42".
// Tests that compare the described log depend on this exact wording.
std::string Describe(const FakeEvent& e) {
  std::ostringstream os;
  switch (e.kind) {
    case FakeEvent::Kind::ItemText:
      os << "text " << e.id << ' ' << e.text;
      break;
    case FakeEvent::Kind::ProgressRange:
      os << "range " << e.id << ' ' << e.low << ".." << e.high;
      break;
    case FakeEvent::Kind::ProgressPos:
      os << "pos " << e.id << ' ' << e.low;
      break;
    case FakeEvent::Kind::Box:
      os << "box " << BoxKindName(e.box) << ' ' << e.caption << ": " << e.text;
      break;
    case FakeEvent::Kind::SaveDialog:
      os << "save " << DescribeRequest(e.request);
      break;
    case FakeEvent::Kind::OpenDialog:
      os << "open " << DescribeRequest(e.request);
      break;
    case FakeEvent::Kind::Help:
      os << "help";
      break;
    case FakeEvent::Kind::BeginTransfer:
      os << "begin transfer";
      break;
    case FakeEvent::Kind::EndTransfer:
      os << "end transfer";
      break;
    case FakeEvent::Kind::Shown:
      os << "shown";
      break;
  }
  return os.str();
}

// GoogleTest finds this overload through the namespace of FakeEvent and uses it to print events in
// failure messages.
void PrintTo(const FakeEvent& event, std::ostream* os) {
  *os << Describe(event);
}

// ---- FakeWindow ----

FakeWindow::FakeWindow(FakeWindowSystem& system, const DialogTemplate& tmpl) : m_system(system) {
  for (const ControlTemplate& c : tmpl.controls) {
    // Controls with id -1 are left out, so calls on that id are reported as unknown; of several
    // controls with the same id the first one is kept.
    if (c.id == -1 || m_controls.count(c.id) != 0) continue;
    Control control;
    control.kind = c.kind;
    control.sorted = c.kind == ControlKind::ComboBox && (c.style & style::kSort) != 0;
    // A list shows its selected entry and a progress bar its position, so the template's text is
    // not stored for either.
    if (c.kind != ControlKind::ComboBox && c.kind != ControlKind::Progress) control.text = c.text;
    m_controls.emplace(c.id, std::move(control));
  }
}

// Reports a wrong thread or a detached window but gives its caller no result, so the operation
// itself carries on after the report.
void FakeWindow::Check(const char* operation) const {
  m_system.CheckThread(operation);
  if (!m_attached) m_system.Fault(std::string(operation) + " after the window was detached");
}

// Common entry to the controls: it makes the thread and attachment checks, and a null result means
// the unknown id has already been reported, so callers just return a neutral value.
FakeWindow::Control* FakeWindow::FindAny(int id, const char* operation) {
  Check(operation);
  const auto it = m_controls.find(id);
  if (it == m_controls.end()) {
    m_system.Fault(std::string(operation) + " on unknown control " + std::to_string(id));
    return nullptr;
  }
  return &it->second;
}

const FakeWindow::Control* FakeWindow::FindAny(int id, const char* operation) const {
  // The cast lets both overloads share one lookup; the non-const version changes nothing in the
  // window itself.
  return const_cast<FakeWindow*>(this)->FindAny(id, operation);
}

FakeWindow::Control* FakeWindow::Find(int id, ControlKind kind, const char* operation) {
  Control* c = FindAny(id, operation);
  // The kind must match exactly, so a DefPushButton is not accepted where a PushButton is asked
  // for. Null covers both an unknown id and a wrong kind.
  if (c != nullptr && c->kind != kind) {
    m_system.Fault(std::string(operation) + " on control " + std::to_string(id) + ", a " +
                   KindName(c->kind));
    return nullptr;
  }
  return c;
}

const FakeWindow::Control* FakeWindow::Find(int id, ControlKind kind, const char* operation) const {
  return const_cast<FakeWindow*>(this)->Find(id, kind, operation);
}

int FakeWindow::ListAddString(int id, std::string_view text) {
  Control* c = Find(id, ControlKind::ComboBox, "ListAddString");
  if (c == nullptr) return -1;
  std::string entry(text);
  auto at = c->items.end();
  if (c->sorted) {
    // Inserts before the first entry that sorts after the new one, so an equal text goes behind
    // those already there. The order is by character: "COM10" comes before "COM2".
    at = std::find_if(c->items.begin(), c->items.end(),
                      [&entry](const std::string& e) { return SortsAfter(e, entry); });
  }
  const int index = static_cast<int>(at - c->items.begin());
  c->items.insert(at, std::move(entry));
  // Keeps the same entry selected: with entry 1 selected, an insertion at 0 or 1 moves the
  // selection to 2, and one at 2 leaves it. No selection is -1, which is below every index.
  if (c->selected >= index) ++c->selected;
  return index;
}

void FakeWindow::ListDeleteString(int id, int index) {
  Control* c = Find(id, ControlKind::ComboBox, "ListDeleteString");
  // An index out of range is ignored without a fault.
  if (c == nullptr || index < 0 || index >= static_cast<int>(c->items.size())) return;
  c->items.erase(c->items.begin() + index);
  // Deleting the selected entry leaves nothing selected; deleting one before it shifts the
  // selection down, so 3 becomes 2 when entry 1 goes.
  if (c->selected == index) {
    c->selected = -1;
  } else if (c->selected > index) {
    --c->selected;
  }
}

void FakeWindow::ListSetCurSel(int id, int index) {
  Control* c = Find(id, ControlKind::ComboBox, "ListSetCurSel");
  if (c == nullptr) return;
  // An index out of range clears the selection. This keeps selected either -1 or a valid index,
  // which ItemText relies on when it reads the entry.
  c->selected = index >= 0 && index < static_cast<int>(c->items.size()) ? index : -1;
}

int FakeWindow::ListGetCurSel(int id) const {
  const Control* c = Find(id, ControlKind::ComboBox, "ListGetCurSel");
  return c == nullptr ? -1 : c->selected;
}

int FakeWindow::ListCount(int id) const {
  const Control* c = Find(id, ControlKind::ComboBox, "ListCount");
  return c == nullptr ? 0 : static_cast<int>(c->items.size());
}

std::string FakeWindow::ListText(int id, int index) const {
  const Control* c = Find(id, ControlKind::ComboBox, "ListText");
  if (c == nullptr || index < 0 || index >= static_cast<int>(c->items.size())) return {};
  return c->items[static_cast<std::size_t>(index)];
}

void FakeWindow::ProgressSetRange(int id, int low, int high) {
  // Recorded before the control is looked up, so the log shows the call even when the id is wrong.
  m_system.Record(MakeEvent(FakeEvent::Kind::ProgressRange, id, low, high));
  Control* c = Find(id, ControlKind::Progress, "ProgressSetRange");
  if (c == nullptr) return;
  ProgressState& p = c->progress;
  p.low = low;
  p.high = high;
  // std::clamp is undefined when low exceeds high, so an empty or reversed range pins the position
  // to low. Otherwise the old position is pulled inside: 80 becomes 50 when the range shrinks to
  // 0..50.
  p.pos = high <= low ? low : std::clamp(p.pos, low, high);
}

void FakeWindow::ProgressSetPos(int id, int pos) {
  // The event keeps the requested position while the control keeps the clamped one: 70 in a range
  // of 0..50 is logged as 70 and stored as 50.
  m_system.Record(MakeEvent(FakeEvent::Kind::ProgressPos, id, pos));
  Control* c = Find(id, ControlKind::Progress, "ProgressSetPos");
  if (c == nullptr) return;
  ProgressState& p = c->progress;
  p.pos = p.high <= p.low ? p.low : std::clamp(pos, p.low, p.high);
}

void FakeWindow::SetItemText(int id, std::string_view text) {
  FakeEvent event = MakeEvent(FakeEvent::Kind::ItemText, id);
  event.text = std::string(text);
  m_system.Record(std::move(event));
  Control* c = FindAny(id, "SetItemText");
  // On a list or a progress bar the call is logged but changes nothing, as ItemText does not read
  // a stored text that was set here.
  if (c != nullptr && c->kind != ControlKind::ComboBox && c->kind != ControlKind::Progress) {
    c->text = std::string(text);
  }
}

std::string FakeWindow::ItemText(int id) const {
  const Control* c = FindAny(id, "ItemText");
  if (c == nullptr) return {};
  if (c->kind == ControlKind::ComboBox) {
    return c->selected < 0 ? std::string() : c->items[static_cast<std::size_t>(c->selected)];
  }
  return c->text;
}

void FakeWindow::SetItemToolTip(int id, std::string_view text) {
  Control* c = FindAny(id, "SetItemToolTip");
  if (c != nullptr) c->toolTip = std::string(text);
}

std::string FakeWindow::ItemToolTip(int id) const {
  const Control* c = FindAny(id, "ItemToolTip");
  return c == nullptr ? std::string() : c->toolTip;
}

void FakeWindow::SetIcon(IconHandle icon, bool big) {
  Check("SetIcon");
  (big ? m_bigIcon : m_smallIcon) = icon;
}

void FakeWindow::PaintIconCentered(IconHandle icon) {
  Check("PaintIconCentered");
  m_paintedIcon = icon;
}

BoxResult FakeWindow::MessageBox(std::string_view text, std::string_view caption, BoxKind kind) {
  Check("MessageBox");
  // A box raised from OnInitDialog is reported here, since the session sets m_shown only after
  // that call returns.
  if (!m_shown) m_system.Fault("a box before its window was shown");
  FakeEvent event = MakeEvent(FakeEvent::Kind::Box);
  event.text = std::string(text);
  event.caption = std::string(caption);
  event.box = kind;
  m_system.Record(std::move(event));
  // Every box takes its answer in turn, so a script lists one per box; a box
  // with OK alone can only be closed with OK.
  const BoxResult answer = m_system.NextBoxAnswer();
  // For YesNo, an answer other than Yes or Ok, such as Cancel, counts as No.
  if (kind == BoxKind::YesNo) {
    // A script may answer it as it answers the others: OK is yes.
    return answer == BoxResult::Yes || answer == BoxResult::Ok ? BoxResult::Yes : BoxResult::No;
  }
  // Notice and Error boxes return Ok whatever the script says, though they have used up an answer.
  return kind == BoxKind::Question || kind == BoxKind::Warning ? answer : BoxResult::Ok;
}

// Only notes the wish to end. The session sees it through Ended, stops passing messages and tears
// the window down in Finish; a second call replaces the result.
void FakeWindow::EndDialog(int result) {
  Check("EndDialog");
  m_ended = true;
  m_result = result;
}

void FakeWindow::AddMenuCommand(int id, std::string_view text) {
  Check("AddMenuCommand");
  m_menu.emplace_back(id, std::string(text));
}

std::vector<std::string> FakeWindow::MenuEntries() const {
  std::vector<std::string> texts;
  for (const auto& entry : m_menu) texts.push_back(entry.second);
  return texts;
}

void FakeWindow::BeginTransfer() {
  Check("BeginTransfer");
  if (m_inTransfer) m_system.Fault("BeginTransfer inside a transfer");
  m_system.Record(MakeEvent(FakeEvent::Kind::BeginTransfer));
  m_inTransfer = true;
  // Each transfer starts with no cancel request and a fresh count, so a cancellation in one does
  // not leak into the next.
  m_cancelRequested = false;
  m_processEventsInTransfer = 0;
}

void FakeWindow::EndTransfer() {
  Check("EndTransfer");
  if (!m_inTransfer) m_system.Fault("EndTransfer without BeginTransfer");
  m_system.Record(MakeEvent(FakeEvent::Kind::EndTransfer));
  m_inTransfer = false;
}

void FakeWindow::ProcessEvents() {
  Check("ProcessEvents");
  ++m_system.m_processEventsCalls;
  // The count is compared before it is raised, so m_cancelAfter of 2 lets two calls pass and
  // requests the cancel in the third, and 0 does so in the first.
  if (m_inTransfer && m_system.m_cancelAfter &&
      m_processEventsInTransfer >= *m_system.m_cancelAfter) {
    m_cancelRequested = true;
  }
  if (m_inTransfer) ++m_processEventsInTransfer;
  // Runs last, so the hook sees the cancel request this call may have set.
  if (m_system.m_processHook) m_system.m_processHook(*this);
}

void FakeWindow::PostDevicesChanged() {
  // Any thread: nothing here may touch the log or the controls.
  if (m_detached) {
    ++m_latePosts;
    return;
  }
  // A flag and not a queue: several posts before the next delivery reach the handler as one
  // message.
  m_devicesChangedPosted = true;
}

// Makes no thread or attachment check and reports no fault, so a test can read it after the dialog
// has ended; an unknown id gives a default state.
FakeWindow::ProgressState FakeWindow::Progress(int id) const {
  const auto it = m_controls.find(id);
  return it == m_controls.end() ? ProgressState{} : it->second.progress;
}

std::vector<std::string> FakeWindow::ListEntries(int id) const {
  const auto it = m_controls.find(id);
  return it == m_controls.end() ? std::vector<std::string>{} : it->second.items;
}

// ---- FakeDialogSession ----

FakeDialogSession::FakeDialogSession(FakeWindowSystem& system, const DialogTemplate& tmpl,
                                     DialogHandler& handler)
    : m_system(system), m_handler(handler) {
  system.CheckThread("RunModal");
  // The system keeps the window, and m_window only points to it, so the window outlives this
  // session.
  system.m_windows.push_back(std::make_unique<FakeWindow>(system, tmpl));
  m_window = system.m_windows.back().get();
  // Must come before Attach and OnInitDialog, since calls on a window that is not attached are
  // reported as faults.
  m_window->m_attached = true;
  m_handler.Attach(m_window);
  m_initResult = m_handler.OnInitDialog();
  // A handler that ends the dialog during OnInitDialog never gets the window shown or the Shown
  // message.
  if (!m_window->Ended()) {
    // As a real window system does: the window comes on the screen once
    // OnInitDialog has returned, and then it is told so.
    m_window->m_shown = true;
    system.Record(MakeEvent(FakeEvent::Kind::Shown));
    m_handler.OnMessage({Message::Shown});
  }
}

FakeDialogSession::~FakeDialogSession() {
  // Finish does its work once, so a session dropped early still sends Destroy and detaches the
  // handler, and one already finished does nothing more.
  Finish();
}

bool FakeDialogSession::Send(const WindowMessage& message) {
  if (m_finished || m_window->Ended()) return false;
  m_handler.OnMessage(message);
  return true;
}

bool FakeDialogSession::DeliverPosted() {
  if (m_finished || m_window->Ended()) return false;
  // The flag is cleared before the handler runs, so a post that arrives during OnMessage is kept
  // for the next delivery.
  if (!m_window->m_devicesChangedPosted.exchange(false)) return false;
  m_handler.OnMessage({Message::DevicesChanged});
  return true;
}

bool FakeDialogSession::ChooseMenuEntry(std::size_t index) {
  // Menu commands are refused during a transfer, unlike messages passed to Send.
  if (m_finished || m_window->Ended() || m_window->m_inTransfer) return false;
  if (index >= m_window->m_menu.size()) return false;
  m_handler.OnMessage({Message::Command, m_window->m_menu[index].first, Notify::Clicked});
  return true;
}

int FakeDialogSession::Finish() {
  if (!m_finished) {
    // Set before the handler is called, so a Finish reached again from its Destroy handling does
    // not repeat the teardown.
    m_finished = true;
    if (m_window->m_inTransfer) m_system.Fault("the dialog ended inside a transfer");
    // The handler still has an attached window while it handles Destroy; only after Detach do
    // calls on it become faults and posts count as late.
    m_handler.OnMessage({Message::Destroy});
    m_handler.Detach();
    m_window->m_attached = false;
    m_window->m_detached = true;
  }
  return m_window->Result();
}

// ---- FakeWindowSystem ----

FakeWindowSystem::FakeWindowSystem() : m_uiThread(std::this_thread::get_id()) {}

FakeWindowSystem::~FakeWindowSystem() = default;

void FakeWindowSystem::CheckThread(const char* operation) {
  // The user-interface thread is the one that constructed the system.
  if (std::this_thread::get_id() != m_uiThread) {
    Fault(std::string(operation) + " called from a thread other than the user-interface thread");
  }
}

BoxResult FakeWindowSystem::NextBoxAnswer() {
  // The default answers once the scripted ones run out, so a test need only script the boxes it
  // cares about.
  if (m_boxAnswers.empty()) return m_defaultBoxAnswer;
  const BoxResult answer = m_boxAnswers.front();
  m_boxAnswers.pop_front();
  return answer;
}

int FakeWindowSystem::RunModal(const DialogTemplate& tmpl, DialogHandler& handler) {
  FakeDialogSession session(*this, tmpl, handler);
  while (!session.Ended() && !m_actions.empty()) {
    const WindowMessage message = m_actions.front();
    // Removed before it is sent, because a handler that opens another dialog through RunModal
    // draws on the same queue.
    m_actions.pop_front();
    // A posted change is delivered ahead of the scripted action; if it ends the dialog, Send drops
    // that action.
    session.DeliverPosted();
    session.Send(message);
  }
  // With the script used up, the handler is asked to close; if it declines, the dialog is ended
  // with kIdCancel so that RunModal returns.
  if (!session.Ended()) session.Send({Message::Close});
  if (!session.Ended()) session.Window().EndDialog(kIdCancel);
  return session.Finish();
}

void FakeWindowSystem::ErrorBox(std::string_view text, std::string_view caption) {
  CheckThread("ErrorBox");
  // Allowed with no window at all, but not while an attached one has yet to be shown. Unlike
  // FakeWindow::MessageBox, this takes no scripted answer.
  if (FakeWindow* w = CurrentWindow(); w != nullptr && w->m_attached && !w->m_shown) {
    Fault("an error box before its window was shown");
  }
  FakeEvent event = MakeEvent(FakeEvent::Kind::Box);
  event.text = std::string(text);
  event.caption = std::string(caption);
  event.box = BoxKind::Error;
  Record(std::move(event));
}

std::optional<std::string> FakeWindowSystem::SaveFileName(const FileDialogRequest& request) {
  CheckThread("SaveFileName");
  FakeEvent event = MakeEvent(FakeEvent::Kind::SaveDialog);
  event.request = request;
  Record(std::move(event));
  // With no scripted answer the dialog behaves as if cancelled. The request is recorded either
  // way.
  if (m_saveAnswers.empty()) return std::nullopt;
  std::optional<std::string> answer = std::move(m_saveAnswers.front());
  m_saveAnswers.pop_front();
  return answer;
}

std::optional<std::string> FakeWindowSystem::OpenFileName(const FileDialogRequest& request) {
  CheckThread("OpenFileName");
  FakeEvent event = MakeEvent(FakeEvent::Kind::OpenDialog);
  event.request = request;
  Record(std::move(event));
  if (m_openAnswers.empty()) return std::nullopt;
  std::optional<std::string> answer = std::move(m_openAnswers.front());
  m_openAnswers.pop_front();
  return answer;
}

IconHandle FakeWindowSystem::LoadIcon(int /*resourceId*/) {
  CheckThread("LoadIcon");
  // Every resource id gives the same non-null handle, so a test can see that an icon was set but
  // not which one.
  return &m_icon;
}

void FakeWindowSystem::ShowHelp() {
  CheckThread("ShowHelp");
  Record(MakeEvent(FakeEvent::Kind::Help));
}

std::vector<std::string> FakeWindowSystem::DescribedLog() const {
  std::vector<std::string> out;
  out.reserve(m_log.size());
  for (const FakeEvent& e : m_log) out.push_back(Describe(e));
  return out;
}

// Lists the texts in the order they were set, including those for controls that do not exist,
// since SetItemText records before it looks the control up.
std::vector<std::string> FakeWindowSystem::TextsOf(int id) const {
  std::vector<std::string> out;
  for (const FakeEvent& e : m_log) {
    if (e.kind == FakeEvent::Kind::ItemText && e.id == id) out.push_back(e.text);
  }
  return out;
}

}  // namespace fw::platform
