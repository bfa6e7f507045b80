// Every text the status line can show, in one place. The status field is
// narrow (about 35 characters), so each text is short; where more is worth
// saying, `detail` holds the long form, shown as the field's tooltip.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/FileSystem.h"
#include "platform/SerialDevice.h"
#include "platform/System.h"
#include "platform/SystemTerms.h"
#include "transfer/AdapterChips.h"
#include "transfer/Compare.h"
#include "transfer/TransmitterTypes.h"

namespace fw::transfer {

struct StatusText {
  std::string text;
  std::string detail;  // empty: the text says it all
};

// A backup size and the type and scope it belongs to.
struct SizeFit {
  TransmitterType type;
  SaveScope scope;
};

// The type and scope whose backup has exactly `size` bytes, nearest to the
// selection first: the selected type with its other scope, then the other
// types in list order. Nothing when no size fits, or only the selection.
std::optional<SizeFit> NearestFit(std::size_t size, std::optional<TransmitterType> selected,
                                  SaveScope scope);
// "MC18/MC20, [30+1], alle Modelle speichern"; types without a scope choice
// name the type alone.
std::string LongName(TransmitterType t, SaveScope s);
// The sizes a backup of this type can have: one, or two for the MC18 kinds.
std::vector<std::size_t> ExpectedSizes(TransmitterType t);

// The texts that stand alone, by what they say. The texts with numbers in
// them are made by the functions below.
namespace text {
inline constexpr std::string_view kWelcome = "Funkwart Software.";
inline constexpr std::string_view kStartTransmission = "Übertragung vom Sender starten.";
inline constexpr std::string_view kConfirmBackup =
    "OK drücken, und am Sender Übertragung beginnen.";
inline constexpr std::string_view kReceivingMode = "Sender in Empfangsmode setzen.";
inline constexpr std::string_view kNoFileChosen = "Keine Datei ausgewählt.";
inline constexpr std::string_view kChooseFileFirst = "Bitte zuerst Datei auswählen.";
inline constexpr std::string_view kAborted = "Übertragung abgebrochen.";
inline constexpr std::string_view kNoFile = "Keine Datei.";
inline constexpr std::string_view kSaved = "Daten gespeichert.";
inline constexpr std::string_view kSent = "Übertragung beendet.";
inline constexpr std::string_view kNoType = "Kein Sendertyp ausgewählt.";
inline constexpr std::string_view kNoScope = "Kein Umfang ausgewählt.";
// The question after a restore. OK comes first: what the transmitter sends
// before it is thrown away, as before a backup.
inline constexpr std::string_view kConfirmVerify =
    "Übertragung prüfen? Dazu OK drücken und am Sender die Daten senden.";
inline constexpr std::string_view kEmptyCompare = "Datei ist leer: nichts geprüft.";
inline constexpr std::string_view kTooLargeCompare = "Datei zu groß: nichts geprüft.";
// After a complete backup that could not be saved, before the save dialog again.
inline constexpr std::string_view kImageKept =
    "Die Daten sind noch da: bitte einen anderen Ort zum Speichern wählen.";
// The window's menu entry for the report for someone who helps.
inline constexpr std::string_view kSaveReportEntry = "Bericht speichern…";
// The cable test: the window's menu entry, the box before it, and the
// texts it ends with that carry no number.
inline constexpr std::string_view kCableTestEntry = "Kabeltest…";
inline constexpr std::string_view kCableTestCaption = "Kabeltest";
inline constexpr std::string_view kConfirmCableTest =
    "Kabeltest: den Sender abziehen und am Ende des Kabels Pin 2 und 3 verbinden "
    "(Brücke), dann OK drücken.";
inline constexpr std::string_view kCableTestRunning = "Kabeltest läuft …";
inline constexpr std::string_view kCableCancelled = "Kabeltest abgebrochen.";
inline constexpr std::string_view kCableGone = "Kabeltest: Adapter entfernt.";
inline constexpr std::string_view kCableClosed = "Kabeltest: Anschluss nicht offen.";
inline constexpr std::string_view kCableSendFailed = "Kabeltest: Senden fehlgeschlagen.";
// Every one of them that the status line shows.
inline constexpr std::array<std::string_view, 18> kStatusLine{kWelcome,
                                                              kStartTransmission,
                                                              kReceivingMode,
                                                              kNoFileChosen,
                                                              kChooseFileFirst,
                                                              kAborted,
                                                              kNoFile,
                                                              kSaved,
                                                              kSent,
                                                              kNoType,
                                                              kNoScope,
                                                              kEmptyCompare,
                                                              kTooLargeCompare,
                                                              kCableTestRunning,
                                                              kCableCancelled,
                                                              kCableGone,
                                                              kCableClosed,
                                                              kCableSendFailed};
// Captions of the boxes.
inline constexpr std::string_view kInformation = "Information";
inline constexpr std::string_view kSaveCaption = "Speichern";
inline constexpr std::string_view kReportDefaultName = "funkwart-bericht.txt";
}  // namespace text

namespace status {

StatusText Plain(std::string_view text);
// `first` stays in view; `then` follows it in the long form.
StatusText FollowedBy(const StatusText& first, const StatusText& then);
// "„name“ gibt es schon.\nSoll die Datei ersetzt werden?"
std::string ReplaceQuestion(std::string_view fileName);

// --- either way ---
// A verify receives as a backup does, but has no file to keep or lose.
enum class Direction { Receive, Send, Verify };
StatusText Cancelled(Direction d, std::size_t done, std::size_t n);
StatusText Gone(Direction d, std::size_t done, std::size_t n);
StatusText PortClosed(Direction d, std::size_t n);

// --- backup ---
// `cancelKey`: what ends the wait where the text is shown ("Strg+C" on the
// command line).
StatusText WaitingForTransmitter(std::chrono::seconds left, std::string_view cancelKey = "Esc");
StatusText NoFirstByte(std::size_t n, std::chrono::seconds waited,
                       Direction d = Direction::Receive);
StatusText Stalled(std::size_t received, std::size_t n, std::optional<SizeFit> fit);
// While bytes beyond the `n` expected still come: `more` so far.
StatusText CountingSurplus(std::size_t n, std::size_t more);
// More than the selected type and scope send: `total` bytes came in all.
StatusText Surplus(std::size_t total, TransmitterType type, SaveScope scope,
                   std::optional<SizeFit> fit);
// kLineError* bits seen during a backup of `received` bytes.
StatusText LineErrors(std::uint32_t errors, std::size_t received, Direction d = Direction::Receive);
StatusText WriteFailed();

// The chosen target cannot take a backup (a platform::FileError other than
// None), said before the user starts the transmitter; `name` is the file's name.
StatusText TargetRefused(std::string_view name, platform::FileError why);
// The box that says so, before the save dialog comes again.
std::string TargetRefusedBox(std::string_view name, platform::FileError why);
// --- copies of every backup ---
// A transfer that is done, whose copy in `folder` could not be kept:
// `done` as it was, its long form says why there is no copy.
StatusText WithoutCopy(const StatusText& done, std::string_view folder, platform::FileError why);
// A transfer whose record could not be written to the log `file`: `shown`
// as it was, its long form says so and why.
StatusText WithoutRecord(const StatusText& shown, std::string_view file, platform::FileError why);
// --- the report for someone who helps ---
// Saved as `name`, or not, and why.
StatusText ReportSaved(std::string_view name);
StatusText ReportNotSaved(std::string_view name, platform::FileError why);
// The help box's line on where the copies are.
std::string CopiesFolder(std::string_view folder);

// --- restore ---
StatusText EmptyFile();
StatusText FileTooLarge(std::uintmax_t size, std::size_t limit);
StatusText SendFailed(std::size_t sent, std::size_t size);
StatusText ReadFailed(std::size_t sent, std::size_t size);
// The box after a restore that stopped after `sent` of `size` bytes.
std::string PartlyWritten(std::size_t sent, std::size_t size);
// The question before a file whose size is no backup size of the type.
std::string UnexpectedSizeQuestion(std::uintmax_t size, TransmitterType type,
                                   std::optional<SizeFit> fit);

// --- verify, compare ---
// The transmitter's memory against a file, or a second file against a
// first: the report's expected image is the file, or the first file.
enum class Compared { Transmitter, Files };
// Equal; how many bytes differ and where first; or how many bytes came
// against how many the file has. The long form lists the first offsets.
StatusText Comparison(const CompareReport& report, Compared what = Compared::Transmitter);
// A backup that cannot be compared: it does not read, or is larger than any
// memory.
std::string CannotCompare(std::string_view file, bool tooLarge);

// --- cable test ---
// `sent` bytes went out and came back unchanged, without a line error, at
// `measured` baud by the echo's timing, which is near `wanted`.
StatusText CablePassed(std::uint32_t measured, std::uint32_t wanted, std::size_t sent);
// Not one byte came back.
StatusText CableNoEcho();
// Fewer came back than were sent, or more.
StatusText CableMissing(std::size_t received, std::size_t sent);
StatusText CableSurplus(std::size_t extra, std::size_t sent);
// `changed` of `sent` came back different, the first at offset `first`.
StatusText CableChanged(std::size_t changed, std::size_t sent, std::size_t first);
// kLineError* bits the device counted while the echo came.
StatusText CableLineErrors(std::uint32_t errors, std::size_t sent);
// The echo came at `measured` baud, too far from the `wanted` the device
// was set to (and says it runs at: `reported`, where it tells).
StatusText CableRateOff(std::uint32_t measured, std::uint32_t wanted,
                        std::optional<std::uint32_t> reported);

// The command line's line of figures before the result: what went out and
// came back, the rate measured, set and reported, the echo's delay.
std::string CableFigures(std::size_t sent, std::size_t received,
                         std::optional<std::uint32_t> measured, std::uint32_t wanted,
                         std::optional<std::uint32_t> reported,
                         std::chrono::milliseconds firstEcho);
// What the command line says before it starts: type, port, bytes, rate.
std::string CableStart(TransmitterType type, std::string_view port, std::size_t bytes);

// --- port ---
StatusText SpeedRounded(std::uint32_t actual, std::uint32_t wanted);
// A port that did not open: which one ("COM1", "ttyUSB0") and why; the long
// form says what helps.
StatusText PortFailed(std::string_view port, const platform::OpenResult& result);
// `port` is an adapter's short name, `label` its name in the list.
StatusText AdapterGone(std::string_view port, std::string_view label);
StatusText AdapterBack(std::string_view port, std::string_view label);
StatusText AdapterConnected(std::string_view port, std::string_view label);
// Gone again right after it was plugged in; `brailleService`: a service
// that is known to claim adapters is there. The long form advises with the
// system's own tools, as `terms` names them.
StatusText AdapterVanished(std::string_view port, std::string_view label, bool brailleService,
                           const platform::SystemTerms& terms = platform::ThisSystemTerms());
// A modem manager probes the adapter with commands of its own for a while.
StatusText ModemProbe(std::string_view port, std::string_view label,
                      const platform::SystemTerms& terms = platform::ThisSystemTerms());
// The adapter chosen last is not plugged in: `fallback` is used instead.
// `adapter` is its name for the user (its list text where it is known),
// `port` its short name where that is known ("ttyUSB0 fehlt, ...").
StatusText AdapterMissing(std::string_view adapter, std::string_view fallback,
                          std::string_view port = {});
// The first start found `fallback` unusable and exactly one adapter.
StatusText AdapterChosen(std::string_view port, std::string_view label, std::string_view fallback);

// --- the adapter's chip ---
// "FTDI FT232R"; "USB 1a86:55d3" for a chip the table has no row for;
// empty for a port that names no chip (COM1, COM2, a pseudo-terminal).
std::string ChipName(const platform::ChipIds& ids);
// A few words: "geeignet", "geeignet, 3989 statt 4000 Baud (−0,3 %)",
// "ungeeignet: läuft mit 9600 statt 4000 Baud", "unbekannt".
std::string FitWords(const AdapterVerdict& v);
// The chip with its ids, a line per line speed with the types that use it,
// then what else is known of it, a sentence a line; none where no chip is
// named.
std::vector<std::string> ChipLines(const platform::ChipIds& ids,
                                   platform::System system = platform::ThisSystem());
// The port list's tooltip: "Chip: " and the ChipLines; empty where no chip
// is named.
std::string ChipSummary(const platform::ChipIds& ids,
                        platform::System system = platform::ThisSystem());
// The question before a transfer at a type whose line the adapter cannot
// carry (Cancel first).
std::string UnfitAdapterQuestion(const AdapterVerdict& v, TransmitterType type);
// For the long form of a transfer that failed on the line: what is known
// to go wrong with this adapter at this speed; empty when nothing is.
std::string AdapterFault(const AdapterVerdict& v);

}  // namespace status
}  // namespace fw::transfer
