/*
 * Turns the outcome of transfers, file comparisons, cable tests and adapter events into the German
 * wording the user reads. Most functions return a StatusText: a short text for a narrow field and
 * a detail for where there is room, with an empty detail meaning the short text says it all. Small
 * helpers pick openings and endings by transfer direction, so receive, send and verify share one
 * function per event. WithoutCopy, WithoutRecord and FollowedBy take a finished text and extend
 * it, so they come after the one that reports the event. The adapter half asks JudgeAdapter for a
 * verdict and puts its rate, frame and caveats into words. Nothing is remembered between calls.
 */
#include "transfer/StatusTexts.h"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <utility>

#include "platform/SerialDevice.h"
#include "serial/OpenFailure.h"

namespace fw::transfer {

namespace {

// The kinds of line error in `errors`: the first one's short name, and
// every one's long name.
std::pair<std::string, std::string> LineErrorNames(std::uint32_t errors) {
  // One flag of the error mask with its two wordings; the short one has to fit behind a lead such
  // as "Nicht gespeichert: ".
  struct Kind {
    std::uint32_t bit;
    const char* shortName;
    const char* longName;
  };
  // The order is a ranking: the first entry whose bit is set supplies the short name. Parity and
  // break together give "Paritätsfehler" as the short name and "Paritätsfehler,
  // Leitungsunterbrechung (Break)" as the long one.
  static constexpr std::array<Kind, 4> kKinds{{
      {platform::kLineErrorParity, "Paritätsfehler", "Paritätsfehler"},
      {platform::kLineErrorFrame, "Rahmenfehler", "Rahmenfehler"},
      {platform::kLineErrorOverrun, "Datenverlust", "Überlauf, Bytes verloren"},
      {platform::kLineErrorBreak, "Unterbrechung", "Leitungsunterbrechung (Break)"},
  }};
  // Stays in place when no bit of the table is set, so the caller never prints an empty name.
  std::string first = "Leitungsfehler";
  std::string all;
  for (const Kind& k : kKinds) {
    if ((errors & k.bit) == 0) continue;
    // An empty list marks the first hit, so this test has to run before the name is appended
    // below.
    if (all.empty()) first = k.shortName;
    all += (all.empty() ? "" : ", ") + std::string(k.longName);
  }
  // A mask of zero, or one with only unlisted bits, gives the general word for both names.
  if (all.empty()) all = first;
  return {first, all};
}

// What every failed backup's short text begins with: the file is what the
// user asks about first.
const std::string kNotSaved = "Nicht gespeichert: ";
// A verify's, likewise: the comparison is what it was for.
const std::string kNotChecked = "Nicht geprüft: ";

// Takes the widest unsigned type so that sizes, counts and rates all fit. A negative number would
// wrap to a huge one, so signed counts such as seconds must not be below zero when they get here.
std::string N(std::uintmax_t v) {
  return std::to_string(v);
}

// "8193 von 8194 Bytes"
std::string Of(std::size_t k, std::size_t n) {
  // The first number is what was reached, the second what was due; swapping them still compiles,
  // as both have the same type.
  return N(k) + " von " + N(n) + " Bytes";
}

// "65535/65536 Bytes": where "von" would not leave the status field room.
std::string OfShort(std::size_t k, std::size_t n) {
  // Same order of arguments as Of.
  return N(k) + "/" + N(n) + " Bytes";
}

// The status field has room for "MC18/MC20 alle", not for the list texts.
std::string ShortName(TransmitterType t, SaveScope s) {
  // The scope is added only for types that can save either one model or all of them. For the rest
  // it would tell the user of a choice that does not exist.
  std::string name(ShortTypeName(t));
  if (OffersAllModels(t)) name += s == SaveScope::AllModels ? " alle" : " ein";
  return name;
}

// "wie MC18/MC20 ein": the size of another type and scope came.
std::string FitText(const SizeFit& fit) {
  // Completes "Nicht gespeichert: " in the short texts of Stalled and Surplus.
  return "wie " + ShortName(fit.type, fit.scope);
}

// What became of a transfer that ended early, after its byte count.
std::string Outcome(status::Direction d) {
  // Each ending starts with a space because it is glued straight behind the text of Of. Verify
  // leaves the switch and takes the return at the end.
  switch (d) {
    case status::Direction::Receive:
      return " empfangen. Datei nicht gespeichert.";
    case status::Direction::Send:
      return " gesendet.";
    case status::Direction::Verify:
      break;
  }
  return " empfangen. Nicht verglichen.";
}

// What a failed receive's short text begins with; a restore's says its
// byte count instead.
std::string Lead(status::Direction d) {
  // Empty for a send, so callers that can be given one choose a different short text themselves,
  // usually with the byte count.
  switch (d) {
    case status::Direction::Receive:
      return kNotSaved;
    case status::Direction::Verify:
      return kNotChecked;
    case status::Direction::Send:
      break;
  }
  return {};
}

// What a receive that did not end well leaves: no file, or no comparison.
std::string NotKept(status::Direction d) {
  // Whatever is not a verify gets the sentence about the file, so this suits only the directions
  // that receive.
  return d == status::Direction::Verify ? "Nicht verglichen." : "Datei nicht gespeichert.";
}

// "0x0012", "0x41"
std::string Hex(std::uintmax_t v, int digits) {
  // Digits come out lowest first and are inserted at the front. For 18 with four digits: 18 % 16
  // puts in "2", then 1 goes before it for "12", and padding makes "0x0012".
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string text;
  // The body runs before the test so that zero still yields one digit.
  do {
    text.insert(text.begin(), kDigits[v % 16]);
    v /= 16;
  } while (v != 0);
  // The digit count is a minimum, not a limit: an offset above 0xFFFF keeps its fifth digit.
  if (static_cast<int>(text.size()) < digits) {
    text.insert(0, static_cast<std::size_t>(digits) - text.size(), '0');
  }
  return "0x" + text;
}

// "0x0012: erwartet 0x41, gelesen 0x42; …", and how many more differ than
// are listed.
std::string DifferenceList(const CompareReport& r) {
  // The report counts all differences but lists only the first of them. With 12 differing and 10
  // listed, the text ends in " und 2 weitere".
  std::string list;
  for (const ByteDifference& d : r.first) {
    if (!list.empty()) list += "; ";
    list += Hex(d.offset, 4) + ": erwartet " + Hex(d.expected, 2) + ", gelesen " + Hex(d.found, 2);
  }
  // Unsigned arithmetic: the count must be at least the number of listed entries, or the remainder
  // wraps to a huge number.
  const std::size_t more = r.differing - r.first.size();
  if (more > 0) list += " und " + N(more) + (more == 1 ? " weiteres" : " weitere");
  return list;
}

// Starts with a space to follow another sentence, and is empty without a fit, so callers can
// append it unconditionally.
std::string FitSentence(std::size_t size, const std::optional<SizeFit>& fit) {
  if (!fit) return {};
  return " " + N(size) + " Bytes passen zu " + LongName(fit->type, fit->scope) + ".";
}

}  // namespace

// Finds a type and scope, other than the selected one, whose backup has exactly this size; a size
// that is off by one byte fits nothing. It tells the user that the transmitter or the setting is
// probably another one than selected.
std::optional<SizeFit> NearestFit(std::size_t size, std::optional<TransmitterType> selected,
                                  SaveScope scope) {
  // No bytes at all say nothing about the type.
  if (size == 0) return std::nullopt;
  // The selected type is tried first, so its other scope wins over another type with the same
  // backup size: a wrong scope is the smaller mistake to suggest.
  std::vector<TransmitterType> order;
  if (selected) order.push_back(*selected);
  for (int i = 0; i < kTypeCount; ++i) {
    const auto t = static_cast<TransmitterType>(i);
    // An empty optional equals no type, so without a selection every type is added here, in the
    // order of the enumeration.
    if (t != selected) order.push_back(t);
  }
  for (TransmitterType t : order) {
    // A type without a scope choice is tried once, with the first scope value; a second round
    // would offer a scope it does not have.
    for (int s = 0; s < (OffersAllModels(t) ? kScopeCount : 1); ++s) {
      const auto sc = static_cast<SaveScope>(s);
      // The selection itself is no hint and is passed over. For a type without a scope choice the
      // passed scope is ignored, since it may still hold a value that was set for another type.
      const bool isSelection = t == selected && (sc == scope || !OffersAllModels(t));
      if (!isSelection && BackupSize(t, sc) == size) return SizeFit{t, sc};
    }
  }
  return std::nullopt;
}

// The full wording for long texts; the short fields use ShortName, which decides about the scope
// by the same test.
std::string LongName(TransmitterType t, SaveScope s) {
  std::string name(TypeText(t));
  if (OffersAllModels(t)) name += ", " + std::string(ScopeText(s));
  return name;
}

// One or two sizes, that of a single model first; UnexpectedSizeQuestion prints them in this
// order.
std::vector<std::size_t> ExpectedSizes(TransmitterType t) {
  std::vector<std::size_t> sizes{BackupSize(t, SaveScope::OneModel)};
  if (OffersAllModels(t)) sizes.push_back(BackupSize(t, SaveScope::AllModels));
  return sizes;
}

namespace status {

// The empty detail is a signal: FollowedBy and WithNote then fall back on the text or leave it
// out.
StatusText Plain(std::string_view text) {
  return {std::string(text), {}};
}

// Keeps the first message's short text and stacks both long forms on two lines. "A" with detail
// "B", followed by "C" with detail "D", gives the text "A" and the detail "B", then "C D" on the
// next line.
StatusText FollowedBy(const StatusText& first, const StatusText& then) {
  const std::string firstLong = first.detail.empty() ? first.text : first.detail;
  // The short text too: a long form may not repeat what it is about.
  const std::string thenLong = then.detail.empty() ? then.text : then.text + " " + then.detail;
  return {first.text, firstLong + "\n" + thenLong};
}

// The escapes are the UTF-8 bytes of the German opening and closing quotation marks, as in the
// other texts that quote a name.
std::string ReplaceQuestion(std::string_view fileName) {
  return "\xE2\x80\x9E" + std::string(fileName) +
         "\xE2\x80\x9C gibt es schon.\nSoll die Datei ersetzt werden?";
}

// Built anew for each remaining second. The time left must not be negative, because it is cast to
// an unsigned number for printing.
StatusText WaitingForTransmitter(std::chrono::seconds left, std::string_view cancelKey) {
  const std::string secs = N(static_cast<std::uintmax_t>(left.count()));
  const std::string key(cancelKey);
  return {"Warte auf Sender: " + secs + " s, " + key + " stoppt.",
          "Übertragung am Sender starten. Funkwart wartet noch " + secs +
              " Sekunden auf das erste Byte; " + key + " bricht ab."};
}

// The received count is fixed at zero: once a byte has arrived, the texts for stalled, cancelled
// or disconnected transfers apply.
StatusText NoFirstByte(std::size_t n, std::chrono::seconds waited, Direction d) {
  return {Lead(d) + "keine Daten.", "Keine Daten vom Sender: " + Of(0, n) + " in " +
                                        N(static_cast<std::uintmax_t>(waited.count())) +
                                        " Sekunden. " + NotKept(d)};
}

// The transmitter stopped before the expected count was reached. If the bytes that came make a
// complete backup of another type or scope, the short text names that instead of the count, as a
// wrong setting is then the likelier cause than a broken transfer.
StatusText Stalled(std::size_t received, std::size_t n, std::optional<SizeFit> fit) {
  const std::string detail = "Sender sendet nicht mehr: " + Of(received, n) +
                             ". Datei nicht gespeichert." + FitSentence(received, fit);
  if (fit) return {kNotSaved + FitText(*fit), detail};
  return {kNotSaved + OfShort(received, n) + ".", detail};
}

// A send shows its byte count even in the short text, because the transmitter's memory may be
// partly written. The other directions begin with what the user did not get.
StatusText Cancelled(Direction d, std::size_t done, std::size_t n) {
  return {d != Direction::Send ? Lead(d) + "Abbruch." : "Abbruch: " + Of(done, n) + ".",
          "Übertragung abgebrochen: " + Of(done, n) + Outcome(d)};
}

// Follows the same split between send and receive as Cancelled, for a port that vanished during
// the transfer.
StatusText Gone(Direction d, std::size_t done, std::size_t n) {
  return {d != Direction::Send ? Lead(d) + "getrennt." : "Getrennt: " + Of(done, n) + ".",
          "ComPort getrennt: " + Of(done, n) + Outcome(d)};
}

// Nothing can have moved without an open port, so only the expected size is passed and the count
// is zero.
StatusText PortClosed(Direction d, std::size_t n) {
  return {d != Direction::Send ? Lead(d) + "kein ComPort." : "ComPort nicht geöffnet.",
          "ComPort nicht geöffnet: " + Of(0, n) + Outcome(d)};
}

// An interim text while surplus bytes are still coming in; the final one is Surplus, which knows
// the total. Here the second number is the excess alone, not the sum.
StatusText CountingSurplus(std::size_t n, std::size_t more) {
  return {"Mehr als erwartet: +" + N(more) + " Bytes.",
          "Der Sender sendet mehr als die erwarteten " + N(n) + " Bytes: bisher " + N(more) +
              " Bytes mehr."};
}

// The total includes the expected bytes, unlike the excess in CountingSurplus. The expected size
// is worked out again from type and scope, so both must be the ones the transfer ran with.
StatusText Surplus(std::size_t total, TransmitterType type, SaveScope scope,
                   std::optional<SizeFit> fit) {
  const std::size_t n = BackupSize(type, scope);
  const std::string detail = "Nicht gespeichert: Der Sender hat " + N(total) + " Bytes gesendet, " +
                             LongName(type, scope) + " hat " + N(n) + " Bytes." +
                             FitSentence(total, fit);
  if (fit) return {kNotSaved + FitText(*fit), detail};
  return {kNotSaved + "zu viele Bytes.", detail};
}

// The full count of bytes may have come and the data still be unusable, so the text says how many
// arrived but calls the result unsaved or uncompared.
StatusText LineErrors(std::uint32_t errors, std::size_t received, Direction d) {
  const auto [first, all] = LineErrorNames(errors);
  return {Lead(d) + first + ".", "Fehler auf der Leitung (" + all + ") während " + N(received) +
                                     " Bytes kamen: die Daten sind nicht sicher. " + NotKept(d)};
}

// The short text gives only the cause; the detail repeats the file name, so other functions can
// use it alone. Errors without a case of their own get a general sentence.
StatusText TargetRefused(std::string_view name, platform::FileError why) {
  const std::string quoted = "\xE2\x80\x9E" + std::string(name) + "\xE2\x80\x9C";
  switch (why) {
    case platform::FileError::NotFound:
      return {"Ordner fehlt.", "Den Ordner für " + quoted + " gibt es nicht."};
    case platform::FileError::AccessDenied:
      return {"Kein Schreibrecht.",
              quoted + " lässt sich dort nicht schreiben: Datei oder Ordner schreibgeschützt."};
    case platform::FileError::NotAFile:
      return {"Keine Datei.", quoted + " ist ein Ordner oder ein Gerät, keine Datei."};
    case platform::FileError::NameTooLong:
      return {"Name zu lang.", quoted + " ist zu lang für das Dateisystem."};
    case platform::FileError::NoSpace:
      return {"Datenträger voll.", "Für " + quoted + " ist kein Platz mehr."};
    default:
      return {"Keine Datei.", quoted + " lässt sich dort nicht speichern."};
  }
}

// A box has no short field, so only the detail is used, with the request to choose another place
// on its own line.
std::string TargetRefusedBox(std::string_view name, platform::FileError why) {
  return TargetRefused(name, why).detail + "\nBitte einen anderen Ort wählen.";
}

// Meant for a send that stopped midway: it warns that the transmitter is left with a mix of old
// and new data, and says how to get out of it.
std::string PartlyWritten(std::size_t sent, std::size_t size) {
  return "Der Sender hat nur " + Of(sent, size) +
         " erhalten: Sein Speicher ist nur zum Teil beschrieben.\n"
         "Eine vollständige Übertragung einer guten Datei stellt ihn wieder her.";
}

StatusText WriteFailed() {
  return {kNotSaved + "Schreibfehler.",
          "Schreibfehler: Die Datei konnte nicht geschrieben werden und ist nicht gespeichert."};
}

namespace {

// Why a file in the user's data folder could not be written.
std::string DataFolderProblem(platform::FileError why) {
  // Words the same errors as TargetRefused, but about the folder: the user did not pick this file,
  // so advice about its name would be of no help.
  switch (why) {
    case platform::FileError::NoSpace:
      return "Der Datenträger ist voll.";
    case platform::FileError::AccessDenied:
      return "Kein Schreibrecht im Ordner.";
    case platform::FileError::NotFound:
      return "Der Ordner fehlt und lässt sich nicht anlegen.";
    case platform::FileError::NotAFile:
      return "Unter dem Namen des Ordners steht etwas anderes.";
    default:
      return "Schreibfehler.";
  }
}

// Without a detail the note stands alone; the short text is not copied in, as both callers keep it
// beside the note.
std::string WithNote(const StatusText& shown, const std::string& note) {
  return shown.detail.empty() ? note : shown.detail + " " + note;
}

}  // namespace

// The backup itself succeeded, so the short text stays and only the detail grows. An empty folder
// name is replaced by a description, giving "im Ordner der Kopien" instead of empty quotation
// marks.
StatusText WithoutCopy(const StatusText& done, std::string_view folder, platform::FileError why) {
  const std::string where = folder.empty() ? std::string("der Kopien")
                                           : "\xE2\x80\x9E" + std::string(folder) + "\xE2\x80\x9C";
  // The text still says what was done; the long form adds what was not.
  return {done.text, WithNote(done, "Keine Kopie im Ordner " + where +
                                        " angelegt: " + DataFolderProblem(why))};
}

// Can be applied after WithoutCopy: the note is added behind whatever detail is already there, so
// both problems stay readable.
StatusText WithoutRecord(const StatusText& shown, std::string_view file, platform::FileError why) {
  // A log entry that is missing changes nothing of the transfer.
  return {shown.text, WithNote(shown, "Kein Eintrag im Protokoll \xE2\x80\x9E" + std::string(file) +
                                          "\xE2\x80\x9C: " + DataFolderProblem(why))};
}

StatusText ReportSaved(std::string_view name) {
  return {"Bericht gespeichert.",
          "In \xE2\x80\x9E" + std::string(name) +
              "\xE2\x80\x9C: das System, die Anschlüsse und die letzten Übertragungen, ohne "
              "die Namen von Benutzer und Rechner."};
}

// Takes only the detail of TargetRefused, since its short text, such as "Ordner fehlt.", would not
// say that the report is what failed.
StatusText ReportNotSaved(std::string_view name, platform::FileError why) {
  return {"Bericht nicht gespeichert.", TargetRefused(name, why).detail};
}

std::string CopiesFolder(std::string_view folder) {
  return "Kopien aller Sicherungen: " + std::string(folder);
}

StatusText EmptyFile() {
  return {"Datei ist leer: nichts gesendet.", {}};
}

// The file's size has the wider type because it can exceed what the program could hold in memory;
// the limit is a size in memory.
StatusText FileTooLarge(std::uintmax_t size, std::size_t limit) {
  return {"Datei zu groß: nichts gesendet.", "Die Datei hat " + N(size) +
                                                 " Bytes; gesendet werden höchstens " + N(limit) +
                                                 " Bytes. Eine Sicherung ist viel kleiner."};
}

// Tells two failures apart by the count: some bytes were never handed over, or all were but the
// port did not confirm that they went out.
StatusText SendFailed(std::size_t sent, std::size_t size) {
  // All bytes handed over, yet the port never said they had left it.
  if (sent >= size) {
    // The short text then reads like "8194/8194 Bytes", which looks like success, so the detail
    // has to explain the missing confirmation.
    return {"Sendefehler: " + OfShort(sent, size) + ".",
            "Sendefehler: Alle " + N(size) +
                " Bytes übergeben, aber der ComPort hat nicht bestätigt, dass sie gesendet sind."};
  }
  return {"Sendefehler: " + OfShort(sent, size) + ".",
          "Sendefehler: " + Of(sent, size) + " gesendet; der Rest hat die Leitung nicht erreicht."};
}

// The cause is the file and not the port; the count still matters, because that many bytes have
// already reached the transmitter.
StatusText ReadFailed(std::size_t sent, std::size_t size) {
  return {"Lesefehler: " + OfShort(sent, size) + ".",
          "Lesefehler: Die Datei ließ sich nicht ganz lesen; " + Of(sent, size) + " gesendet."};
}

// Asked before sending a file whose size does not match the selected type. Both scopes are listed
// as expected, joined by "oder", since either would be a proper backup.
std::string UnexpectedSizeQuestion(std::uintmax_t size, TransmitterType type,
                                   std::optional<SizeFit> fit) {
  std::string expected;
  for (std::size_t s : ExpectedSizes(type)) {
    expected += (expected.empty() ? "" : " oder ") + N(s);
  }
  std::string text = "Die Datei hat " + N(size) + " Bytes; eine Sicherung von " +
                     std::string(TypeText(type)) + " hat " + expected + " Bytes.";
  // Written out here because the hint starts a new line in the box, while FitSentence begins with
  // a space.
  if (fit) text += "\n" + N(size) + " Bytes passen zu " + LongName(fit->type, fit->scope) + ".";
  text += "\n\nTrotzdem senden?";
  return text;
}

// Tests equality first, then equal size with differing bytes, and last different sizes. Expected
// is the file, or the first of two files; found is what the transmitter sent, or the second file.
StatusText Comparison(const CompareReport& r, Compared what) {
  const bool files = what == Compared::Files;
  if (r.Equal()) {
    if (files) {
      return {"Die Dateien sind gleich.",
              "Beide Dateien haben dieselben " + N(r.foundSize) + " Bytes."};
    }
    return {"Sender und Datei stimmen überein.",
            "Der Sender hat " + N(r.foundSize) + " Bytes gesendet, genau die der Datei."};
  }
  if (r.SameSize()) {
    // Relies on the list holding at least one entry whenever equal sizes do not compare equal. The
    // first entry is taken as the lowest offset, which is what "ab" promises.
    const std::string at = Hex(r.first.front().offset, 4);
    // A single difference at offset 18 reads "1 Byte anders, bei 0x0012."; with several, the same
    // place becomes the start: "3 Bytes anders, ab 0x0012."
    const std::string text = r.differing == 1 ? "1 Byte anders, bei " + at + "."
                                              : N(r.differing) + " Bytes anders, ab " + at + ".";
    return {text, N(r.differing) + " von " + N(r.expectedSize) + " Bytes anders als in der " +
                      (files ? "ersten Datei: " : "Datei: ") + DifferenceList(r) + "."};
  }
  std::string detail = files ? "Die zweite Datei hat " + N(r.foundSize) + " Bytes, die erste " +
                                   N(r.expectedSize) + "."
                             : "Der Sender hat " + N(r.foundSize) +
                                   " Bytes gesendet, die Datei hat " + N(r.expectedSize) + ".";
  // Only the part both sides have can be compared; the bytes beyond the shorter one are covered by
  // the sentence about the sizes.
  const std::size_t common = std::min(r.expectedSize, r.foundSize);
  if (r.differing > 0) {
    detail += " In den ersten " + N(common) + " Bytes " + (r.differing == 1 ? "ist " : "sind ") +
              N(r.differing) + " anders: " + DifferenceList(r) + ".";
  } else if (common > 0) {
    // Left out when one side is empty, where "the first 0 bytes match" would say nothing.
    detail += " Die ersten " + N(common) + " Bytes stimmen überein.";
  }
  return {std::string(files ? "2. Datei: " : "Sender: ") + N(r.foundSize) + " statt " +
              N(r.expectedSize) + " Bytes.",
          detail};
}

std::string CannotCompare(std::string_view file, bool tooLarge) {
  return "\xE2\x80\x9E" + std::string(file) + "\xE2\x80\x9C " +
         (tooLarge ? "ist zu groß für eine Sicherung." : "lässt sich nicht lesen.");
}

// The text vouches for content, line errors and speed all at once, so it may be used only after
// each of these checks has passed.
StatusText CablePassed(std::uint32_t measured, std::uint32_t wanted, std::size_t sent) {
  return {"Kabel in Ordnung: " + N(measured) + " Baud.",
          "Alle " + N(sent) +
              " Bytes kamen unverändert zurück, ohne Paritäts-, Rahmen- oder Überlauffehler; "
              "gemessener Takt " +
              N(measured) + " Baud (eingestellt " + N(wanted) +
              "). Kabel und Adapter taugen für diesen Sendertyp."};
}

StatusText CableNoEcho() {
  return {"Kabeltest: nichts kam zurück.",
          "Kein Byte kam zurück. Kabel und Stecker prüfen, die Brücke zwischen Pin 2 und 3 "
          "am Ende des Kabels, und ob das Kabel an diesem Anschluss steckt."};
}

// The missing bytes are judged by number alone; whether those that came back were right is not
// said.
StatusText CableMissing(std::size_t received, std::size_t sent) {
  return {"Nur " + Of(received, sent) + " zurück.",
          "Von " + N(sent) + " Bytes kamen nur " + N(received) +
              " zurück: Wackelkontakt an Stecker oder Brücke, oder ein anderes Programm liest "
              "am Anschluss mit."};
}

// The first argument is the excess, not the total. With 256 sent and 3 extra, the detail says that
// 259 came back.
StatusText CableSurplus(std::size_t extra, std::size_t sent) {
  return {"Kabeltest: " + N(extra) + " Bytes zu viel.",
          N(sent) + " Bytes gesendet, " + N(sent + extra) +
              " kamen zurück: sendet noch ein Sender oder ein anderes Gerät auf der Leitung? "
              "Nur die Brücke darf am Kabel hängen."};
}

// The position is printed in decimal just as it is passed, so the caller decides whether counting
// starts at zero or one.
StatusText CableChanged(std::size_t changed, std::size_t sent, std::size_t first) {
  return {"Kabeltest: " + N(changed) + " Bytes verändert.",
          N(changed) + " von " + N(sent) + " Bytes kamen verändert zurück (das erste an Stelle " +
              N(first) +
              "): Störung auf der Leitung, oder der Adapter hält Parität oder Takt nicht. "
              "Kabel und Adapter prüfen."};
}

// For a test in which all bytes returned but the adapter flagged errors: the bytes may even be
// right, yet the line cannot be relied on.
StatusText CableLineErrors(std::uint32_t errors, std::size_t sent) {
  const auto [first, all] = LineErrorNames(errors);
  return {"Kabeltest: " + first + ".",
          "Alle " + N(sent) +
              " Bytes kamen zurück, aber der Adapter meldete Fehler auf der "
              "Leitung (" +
              all + "): Wackelkontakt, Störung, oder der Adapter hält Parität oder Takt nicht."};
}

// Names the deviation in whole percent, with its direction as a word instead of a sign.
StatusText CableRateOff(std::uint32_t measured, std::uint32_t wanted,
                        std::optional<std::uint32_t> reported) {
  // Signed and wider than the inputs, because subtracting the unsigned rates would wrap when the
  // adapter is too slow.
  const auto off = static_cast<long long>(measured) - static_cast<long long>(wanted);
  // Adding half the divisor rounds to the nearest percent. Measured 4700 for 4000: 700 * 100 +
  // 2000 = 72000, divided by 4000 is 18, for an exact 17.5. The lower bound of 1 prevents a
  // division by zero.
  const long long percent =
      (std::llabs(off) * 100 + wanted / 2) / std::max<std::uint32_t>(wanted, 1);
  std::string told;
  if (reported) told = ", und der Treiber meldet " + N(*reported);
  return {"Takt " + N(measured) + " statt " + N(wanted) + " Baud.",
          "Der Adapter sendet mit etwa " + N(measured) + " Baud (" +
              N(static_cast<std::uintmax_t>(percent)) + " % " +
              (off < 0 ? "zu langsam" : "zu schnell") + "), obwohl " + N(wanted) +
              " eingestellt sind" + told +
              ". Er kann diesen Sendertyp nicht: einen anderen USB-Adapter nehmen."};
}

// The plain figures of a cable test on one line, whatever its result. Values that were not
// obtained are named as not measured or left out, never shown as zero.
std::string CableFigures(std::size_t sent, std::size_t received,
                         std::optional<std::uint32_t> measured, std::uint32_t wanted,
                         std::optional<std::uint32_t> reported,
                         std::chrono::milliseconds firstEcho) {
  std::string text = N(sent) + " Bytes gesendet, " + N(received) + " zurück";
  // Without an echo there is no first byte, so the time passed in has no meaning and is ignored.
  if (received > 0)
    text += ", das erste nach " + N(static_cast<std::uintmax_t>(firstEcho.count())) + " ms";
  text += "; Takt ";
  text += measured ? "gemessen " + N(*measured) + ", " : std::string("nicht gemessen, ");
  text += "eingestellt " + N(wanted);
  if (reported) text += ", vom Treiber gemeldet " + N(*reported);
  return text + " Baud.";
}

// The frame is fixed text, while the speed comes from the type; a type with another frame would
// need this sentence changed.
std::string CableStart(TransmitterType type, std::string_view port, std::size_t bytes) {
  return "Kabeltest für " + std::string(TypeName(type)) + " an " + std::string(port) + ": " +
         N(bytes) + " Bytes mit " + N(LineSpeed(type)) + " Baud, 8 Datenbits, gerade Parität, " +
         "2 Stoppbits.";
}

// A warning only: the port is open and the transfer can go on at the actual speed.
StatusText SpeedRounded(std::uint32_t actual, std::uint32_t wanted) {
  return {"Achtung: " + N(actual) + " statt " + N(wanted) + " Baud.",
          "Achtung: ComPort läuft mit " + N(actual) + " statt " + N(wanted) +
              " Baud; der Adapter kann diese Geschwindigkeit nicht genau."};
}

namespace {
// A string_view does not join with a string by the plus operator, hence the explicit conversion.
std::string Str(std::string_view s) {
  return std::string(s);
}
std::string Quote(std::string_view s) {
  return "\xE2\x80\x9E" + Str(s) + "\xE2\x80\x9C";
}
}  // namespace

// The short text is chosen here by error code, while the detail is taken from the wording of the
// open failure box, so the two places explain a cause alike.
StatusText PortFailed(std::string_view port, const platform::OpenResult& result) {
  const std::string p(port);
  std::string text;
  // There is no default branch: a code without a case would leave the short text empty, so a new
  // one needs its own line here.
  switch (result.error) {
    case platform::DeviceError::NotFound:
      text = p + ": Gerät fehlt.";
      break;
    case platform::DeviceError::Busy:
      text = p + ": schon belegt.";
      break;
    case platform::DeviceError::PermissionDenied:
      text = p + ": kein Zugriff.";
      break;
    case platform::DeviceError::Console:
      text = p + " ist die Systemkonsole.";
      break;
    case platform::DeviceError::NotSerial:
      text = p + ": kein serielles Gerät.";
      break;
    case platform::DeviceError::Gone:
      text = p + ": nicht angeschlossen.";
      break;
    case platform::DeviceError::SettingsRefused:
      text = p + ": Einstellung abgelehnt.";
      break;
    case platform::DeviceError::None:
    case platform::DeviceError::Other:
      text = p + " lässt sich nicht öffnen.";
      break;
  }
  // The box's cause is the long form, after the port's name, on one line
  // as a tooltip shows it.
  const std::string box = serial::OpenFailureText(result);
  // The box's first line is its headline and is dropped, as the port's name takes its place. From
  // "headline", "cause" and "advice" on three lines, "cause advice" remains.
  const std::size_t cause = box.find('\n');
  // A text of one line has no headline to drop and is kept whole.
  std::string detail = cause == std::string::npos ? box : box.substr(cause + 1);
  std::replace(detail.begin(), detail.end(), '\n', ' ');
  return {text, p + ": " + detail};
}

StatusText AdapterGone(std::string_view port, std::string_view label) {
  return {Str(port) + " getrennt.", "Der Adapter " + Quote(label) +
                                        " wurde getrennt. Steckt er wieder, öffnet Funkwart "
                                        "ihn von selbst."};
}

StatusText AdapterBack(std::string_view port, std::string_view label) {
  return {Str(port) + " wieder verbunden.",
          "Der Adapter " + Quote(label) + " steckt wieder und ist geöffnet."};
}

StatusText AdapterConnected(std::string_view port, std::string_view label) {
  return {Str(port) + " angeschlossen.",
          "Der Adapter " + Quote(label) + " steht jetzt in der Liste der Anschlüsse."};
}

// An adapter that disappears right after being plugged in has different usual causes on each
// system, so the advice branches. The braille service is considered only outside Windows.
StatusText AdapterVanished(std::string_view port, std::string_view label, bool brailleService,
                           const platform::SystemTerms& terms) {
  std::string detail =
      "Der Adapter " + Quote(label) + " war nach dem Einstecken gleich wieder weg.";
  // Commands are typed as they stand, so their quotes stay plain.
  if (terms.system == platform::System::Windows) {
    // A driver that does not start leaves the adapter with a warning sign in
    // the Device Manager; a loose plug or a weak hub port drops it at once.
    detail +=
        " Kabel prüfen und eine andere USB-Buchse versuchen, am besten direkt am Rechner. "
        "Steht der Adapter im " +
        terms.deviceManager +
        " mit gelbem Warnzeichen, fehlt sein Treiber oder startet nicht: den Treiber des "
        "Herstellers installieren.";
  } else if (brailleService) {
    // The service claims some USB serial chips as braille displays. Removal is advised only under
    // the condition that no such display is in use.
    detail += " Oft übernimmt ihn der Braillezeilen-Dienst " + terms.brailleService +
              ": ohne Braillezeile mit \"" + terms.brailleServiceRemoval +
              "\" entfernen, dann den Adapter neu einstecken.";
  } else {
    detail += " Kabel und USB-Buchse prüfen; \"" + terms.kernelLogCommand +
              "\" zeigt, was der Kernel meldet.";
  }
  return {Str(port) + " gleich wieder getrennt.", detail};
}

// The probing service writes to the new port by itself, which would mix with a transfer, so the
// text asks for a short wait and names the rule that stops it for good.
StatusText ModemProbe(std::string_view port, std::string_view label,
                      const platform::SystemTerms& terms) {
  return {terms.modemProbe + " prüft " + Str(port) + ".",
          terms.modemProbe + " schickt dem neuen Adapter " + Quote(label) +
              " einige Sekunden lang eigene Befehle; vor dem Senden kurz warten. Dauerhaft hilft "
              "eine " +
              terms.deviceRules + "-Regel mit " + terms.modemProbeIgnoreRule +
              " für diesen Adapter."};
}

// An empty port name is replaced by the word "Adapter", so that the short text does not begin with
// a gap.
StatusText AdapterMissing(std::string_view adapter, std::string_view fallback,
                          std::string_view port) {
  return {(port.empty() ? std::string("Adapter") : Str(port)) + " fehlt, " + Str(fallback) +
              " gewählt.",
          "Der zuletzt benutzte Adapter " + Quote(adapter) +
              " ist nicht angeschlossen. Steckt er, wählt Funkwart ihn von selbst."};
}

// Here the fallback is the port that failed and the adapter is the replacement, the reverse of
// AdapterMissing.
StatusText AdapterChosen(std::string_view port, std::string_view label, std::string_view fallback) {
  return {Str(fallback) + " fehlt: " + Str(port) + " gewählt.",
          Str(fallback) + " lässt sich nicht öffnen; gewählt ist der einzige Adapter " +
              Quote(label) + "."};
}

namespace {

// Exactly four lower-case digits without a prefix, as USB identifiers are usually written; 0x1a
// becomes "001a". Unlike in Hex, bits above the lowest sixteen are dropped.
std::string Hex4(unsigned v) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text(4, '0');
  for (int i = 3; i >= 0; --i, v >>= 4) text[static_cast<std::size_t>(i)] = kDigits[v & 0xF];
  return text;
}

// "−0,3 %", "+0,2 %": how far a speed is off, to a tenth of a percent.
std::string Deviation(std::uint32_t actual, std::uint32_t wanted) {
  // Works on the magnitude so that rounding is alike in both directions. For 3990 instead of 4000:
  // 10 * 1000 + 2000 = 12000, divided by 4000 is 3 tenths, hence "−0,3 %". The wanted speed is the
  // divisor and must not be zero.
  const long long diff = static_cast<long long>(actual) - static_cast<long long>(wanted);
  const long long magnitude = diff < 0 ? -diff : diff;
  const long long tenths =
      (magnitude * 1000 + static_cast<long long>(wanted) / 2) / static_cast<long long>(wanted);
  return std::string(diff < 0 ? "\xE2\x88\x92" : "+") + std::to_string(tenths / 10) + "," +
         std::to_string(tenths % 10) + " %";
}

// "MC18, MC18/MC20": the types whose line runs at `baud`.
std::string TypesAt(std::uint32_t baud) {
  // Walks all types instead of keeping a list, so a new type appears under its speed by itself.
  // The result is empty if no type uses the speed.
  std::string names;
  for (int i = 0; i < kTypeCount; ++i) {
    const auto t = static_cast<TransmitterType>(i);
    if (LineSpeed(t) != baud) continue;
    names += (names.empty() ? "" : ", ") + Str(TypeName(t));
  }
  return names;
}

// What the adapter cannot do, for an unfit verdict.
std::string UnfitReason(const AdapterVerdict& v) {
  // A wrong speed is named before a wrong frame and hides it: one reason is enough to rule the
  // adapter out.
  if (v.rate.kind == RateKind::Wrong) {
    // An actual rate of zero means that no figure is known, so the text says only that the wanted
    // speed is out of reach.
    if (v.rate.actual != 0) {
      return "läuft mit " + N(v.rate.actual) + " statt " + N(v.baud) + " Baud";
    }
    return "kann " + N(v.baud) + " Baud nicht";
  }
  if (v.frame == Frame::NoParityNorTwoStopBits) return "keine Parität und keine 2 Stoppbits";
  // The remaining case, with no check of its own. The function must therefore be called only for
  // an unfit verdict, or it would invent this reason.
  return "keine 2 Stoppbits";
}

std::string CaveatText(Caveat c) {
  switch (c) {
    case Caveat::OldLineControl:
      return "Ältere CH341 (Chipversion vor 0x30) bekommen unter Linux weder Parität noch "
             "Stoppbits gesetzt; das zeigt keine Kennung.";
    case Caveat::SameIdsAsCp2101:
      return "Ein alter CP2101 hat dieselbe Kennung, aber weder 4000 Baud noch 2 Stoppbits.";
    case Caveat::TaOrGSeries:
      return "Ein PL2303TA/TB trifft 4000 Baud genau; was ein PL2303G mit derselben Kennung "
             "daraus macht, ist nicht bekannt.";
    case Caveat::DriverRefusesOld:
      // The opening quotation mark has a literal of its own because a hex escape takes in every
      // hex digit that follows, and the C of "Code" is one.
      return "Prolifics aktuelle Treiber verweigern ältere PL2303 (HXA) und Nachbauten mit "
             "\xE2\x80\x9E"
             "Code 10\xE2\x80\x9C.";
    case Caveat::MakerRateTable:
      return "Der Hersteller des Adapters kann die Baudraten-Tabelle des Chips geändert haben.";
    case Caveat::NoRtsPin:
      return "Viele Platinen mit diesem Chip führen RTS nicht heraus.";
    case Caveat::None:
      break;
  }
  return {};
}

// The caveats that matter at the verdict's speed, a sentence each.
std::vector<std::string> CaveatList(const AdapterVerdict& v) {
  std::vector<std::string> list;
  // Empty slots can be part of the verdict's list and are skipped, so no blank sentence gets in.
  for (Caveat c : v.caveats) {
    // 4800 is in every PL2303's own list of rates.
    if (c == Caveat::None || (c == Caveat::TaOrGSeries && v.baud != 4000)) continue;
    list.push_back(CaveatText(c));
  }
  return list;
}

// Joins the sentences into one paragraph for AdapterFault; ChipLines uses the list itself, to give
// each a line.
std::string Caveats(const AdapterVerdict& v) {
  std::string text;
  for (const std::string& c : CaveatList(v)) text += (text.empty() ? "" : " ") + c;
  return text;
}

// Shared by the question before a transfer and the explanation after a fault, so both recommend
// the same chips.
constexpr std::string_view kBetterAdapter =
    "Geeignet sind Adapter mit FTDI FT232R oder FT-X oder mit Silicon Labs CP2102.";

}  // namespace

// Prefers the name from the table of chip families, then the USB identifiers, and is empty when
// neither is there. ChipLines treats the empty name as "nothing known".
std::string ChipName(const platform::ChipIds& ids) {
  if (const ChipFamily* family = FindChipFamily(ids)) return Str(family->name);
  if (ids.usbVendor != 0) return "USB " + Hex4(ids.usbVendor) + ":" + Hex4(ids.usbProduct);
  return {};
}

// The middle case still counts as suitable but shows the figures, such as "geeignet, 3990 statt
// 4000 Baud (−0,3 %)".
std::string FitWords(const AdapterVerdict& v) {
  switch (v.fit) {
    case Fit::Fine:
      return "geeignet";
    case Fit::SmallRateError:
      return "geeignet, " + N(v.rate.actual) + " statt " + N(v.baud) + " Baud (" +
             Deviation(v.rate.actual, v.baud) + ")";
    case Fit::Unfit:
      return "ungeeignet: " + UnfitReason(v);
    case Fit::Unknown:
      break;
  }
  return "unbekannt";
}

// Gives the chip's name first, then a verdict for each line speed, then the caveats. An empty
// result means that the chip is unknown, and callers have to say so themselves.
std::vector<std::string> ChipLines(const platform::ChipIds& ids, platform::System system) {
  std::string name = ChipName(ids);
  if (name.empty()) return {};
  // A known USB chip gets its identifiers in brackets. An unknown one already has them as its name
  // and gets only the remark; a known chip that is not on USB keeps its plain name.
  if (ids.usbVendor != 0 && FindChipFamily(ids) != nullptr) {
    name += " (USB " + Hex4(ids.usbVendor) + ":" + Hex4(ids.usbProduct) +
            (ids.usbRevision ? ", Rev. " + Hex4(*ids.usbRevision) : std::string()) + ")";
  } else if (FindChipFamily(ids) == nullptr) {
    name += ", nicht in Funkwarts Tabelle";
  }
  std::vector<std::string> lines{std::move(name)};
  // Collected apart from the verdicts so that the two speed lines stay together and the remarks
  // follow them.
  std::vector<std::string> caveats;
  // The two speeds are fixed here, while TypesAt finds the types for them; a type with a third
  // speed would be missing until it is added.
  for (std::uint32_t baud : {4000u, 4800u}) {
    const AdapterVerdict v = JudgeAdapter(ids, baud, system);
    lines.push_back(TypesAt(baud) + " (" + N(baud) + " Baud, 8E2): " + FitWords(v));
    for (std::string& c : CaveatList(v)) {
      // Most remarks apply to the chip at both speeds, so the second round would repeat them. They
      // are compared by their finished text.
      if (std::find(caveats.begin(), caveats.end(), c) == caveats.end()) {
        caveats.push_back(std::move(c));
      }
    }
  }
  lines.insert(lines.end(), caveats.begin(), caveats.end());
  return lines;
}

// One string with line breaks, whose first line is marked as the chip. It stays empty for an
// unknown chip, without even the label.
std::string ChipSummary(const platform::ChipIds& ids, platform::System system) {
  std::string text;
  for (const std::string& line : ChipLines(ids, system)) {
    text += text.empty() ? "Chip: " + line : "\n" + line;
  }
  return text;
}

// Expects an unfit verdict, as UnfitReason does. A verdict without a chip family shows a question
// mark instead of reading through a null pointer.
std::string UnfitAdapterQuestion(const AdapterVerdict& v, TransmitterType type) {
  const std::string chip = v.family != nullptr ? Str(v.family->name) : std::string("?");
  return "Der Adapter (" + chip + ") kann die Leitung des " + Str(TypeName(type)) +
         " nicht: " + UnfitReason(v) + ". Der Sender wird ihn nicht verstehen.\n" +
         Str(kBetterAdapter) + "\nTrotzdem übertragen?";
}

// Explains, after a failed transfer, what the adapter may have had to do with it. Empty when the
// chip is unknown or there is nothing to hold against it, so the result can be tested before it is
// shown.
std::string AdapterFault(const AdapterVerdict& v) {
  if (v.family == nullptr) return {};
  const std::string chip = "Adapter (" + Str(v.family->name) + ")";
  std::string text;
  if (v.fit == Fit::Unfit) {
    text =
        "Der " + chip + " kann diese Leitung nicht: " + UnfitReason(v) + ". " + Str(kBetterAdapter);
  } else if (v.fit == Fit::Unknown && v.rate.kind == RateKind::Unknown) {
    // Only an unknown speed is reported this way; a verdict that is open for another reason adds
    // no sentence of its own.
    text = "Was der " + chip + " aus " + N(v.baud) + " Baud macht, ist nicht bekannt.";
  }
  const std::string caveats = Caveats(v);
  // Caveats are added even for a suitable adapter. If they stand alone they need an opening that
  // names the chip; after a sentence from above a space is enough.
  if (!caveats.empty()) text += (text.empty() ? "Zum " + chip + ": " : " ") + caveats;
  return text;
}

}  // namespace status
}  // namespace fw::transfer
