/*
 * Keeps the transfer log as text and turns records into lines and back. Append reads the records
 * already held, adds the new one, drops the oldest beyond the limit and hands the whole text to
 * the save, so whatever Read leaves out is gone after the next Append. FormatRecord and
 * ParseRecord are a pair: both rely on the same field order, the same escapes and the same words
 * for the kinds. A field that does not parse costs its whole line, while the lines around it are
 * still read. Cable tests are first turned into an ordinary record and then take the same path.
 */
#include "transfer/TransferLog.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <utility>

#include "platform/Hash.h"
#include "platform/SerialDevice.h"
#include "transfer/BackupFile.h"
#include "transfer/History.h"

namespace fw::transfer {

namespace fs = std::filesystem;
using platform::FileError;

namespace {

// Read compares the first line with this text exactly. With another text here, existing logs read
// as empty and the next Append replaces them.
constexpr std::string_view kHeader = "funkwart-protokoll 1";
// A later version may add fields at the end; this one reads what it knows.
constexpr std::size_t kFields = 21;
// ParseRecord finds a kind by trying the word of each entry. A kind missing here can be written
// but not read back, so its records would vanish with the next rewrite.
constexpr std::array<RecordKind, 4> kKinds{RecordKind::Backup, RecordKind::Restore,
                                           RecordKind::Verify, RecordKind::CableTest};

struct ErrorWord {
  std::uint32_t bit;
  std::string_view word;
};
// The order here is the order of the words in LineErrorWords.
constexpr std::array<ErrorWord, 4> kErrorWords{{{platform::kLineErrorParity, "parität"},
                                                {platform::kLineErrorFrame, "rahmen"},
                                                {platform::kLineErrorOverrun, "überlauf"},
                                                {platform::kLineErrorBreak, "break"}}};

// Leaves raw tabs and line feeds to the log's own structure. The backslash must be doubled too: a
// path such as C:\temp would otherwise come back with a tab in place of \t. Other bytes, UTF-8
// included, pass unchanged.
std::string Escaped(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (const char c : s) {
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        out += c;
    }
  }
  return out;
}

// Reverses Escaped and refuses what Escaped cannot have produced: an unknown escape, or a lone
// backslash at the end.
std::optional<std::string> Unescaped(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '\\') {
      out += s[i];
      continue;
    }
    // Steps onto the character after the backslash; the loop's own increment then moves past it.
    if (++i == s.size()) return std::nullopt;
    switch (s[i]) {
      case '\\':
        out += '\\';
        break;
      case 't':
        out += '\t';
        break;
      case 'n':
        out += '\n';
        break;
      case 'r':
        out += '\r';
        break;
      default:
        return std::nullopt;
    }
  }
  return out;
}

// Accepts the text only when all of it is one number that fits T. from_chars stops quietly at the
// first foreign character, so "12x" yields 12 and is caught by the comparison with the end; an
// overflow is caught by ec. Leading spaces and a plus sign are refused.
template <typename T>
std::optional<T> Number(std::string_view s) {
  T value{};
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  if (s.empty() || ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return value;
}

std::string Two(unsigned v) {
  return std::string(v < 10 ? "0" : "") + std::to_string(v);
}

// "2027-01-04T00:31:12Z"
std::string TimeText(std::chrono::system_clock::time_point t) {
  // floor, unlike a plain cast, rounds towards the past, so the time of day stays non-negative
  // before 1970 as well.
  const auto day = std::chrono::floor<std::chrono::days>(t);
  const std::chrono::year_month_day ymd{day};
  const std::chrono::hh_mm_ss time{std::chrono::floor<std::chrono::seconds>(t - day)};
  return std::to_string(static_cast<int>(ymd.year())) + "-" +
         Two(static_cast<unsigned>(ymd.month())) + "-" + Two(static_cast<unsigned>(ymd.day())) +
         "T" + Two(static_cast<unsigned>(time.hours().count())) + ":" +
         Two(static_cast<unsigned>(time.minutes().count())) + ":" +
         Two(static_cast<unsigned>(time.seconds().count())) + "Z";
}

std::optional<std::chrono::system_clock::time_point> ParseTime(std::string_view s) {
  // The length is tested first, which keeps the fixed positions below within the text.
  if (s.size() != 20 || s[4] != '-' || s[7] != '-' || s[10] != 'T' || s[13] != ':' ||
      s[16] != ':' || s[19] != 'Z') {
    return std::nullopt;
  }
  const auto y = Number<int>(s.substr(0, 4));
  const auto mo = Number<unsigned>(s.substr(5, 2));
  const auto d = Number<unsigned>(s.substr(8, 2));
  const auto h = Number<unsigned>(s.substr(11, 2));
  const auto mi = Number<unsigned>(s.substr(14, 2));
  const auto se = Number<unsigned>(s.substr(17, 2));
  if (!y || !mo || !d || !h || !mi || !se || *h > 23 || *mi > 59 || *se > 59) return std::nullopt;
  const std::chrono::year_month_day ymd{std::chrono::year(*y), std::chrono::month(*mo),
                                        std::chrono::day(*d)};
  // The ranges of month and day are checked only here, together with the length of the month: 30
  // February is refused.
  if (!ymd.ok()) return std::nullopt;
  return std::chrono::sys_days(ymd) + std::chrono::hours(*h) + std::chrono::minutes(*mi) +
         std::chrono::seconds(*se);
}

// A dash means the device cannot count errors, while 0 means it counted none; the two must stay
// apart.
std::string LineErrorField(const std::optional<std::uint32_t>& bits) {
  return bits ? std::to_string(*bits) : std::string("-");
}

// Built in place: GCC 12 at -O3 takes an empty inner optional handed in
// from outside for uninitialised.
std::optional<std::optional<std::uint32_t>> ParseLineErrors(std::string_view s) {
  // Outer empty: the field is malformed. Outer set with inner empty: the field was a dash.
  std::optional<std::optional<std::uint32_t>> parsed;
  if (s == "-") {
    parsed.emplace(std::nullopt);
  } else if (const auto bits = Number<std::uint32_t>(s)) {
    parsed.emplace(*bits);
  }
  return parsed;
}

}  // namespace

// These words are stored in the log and matched again by ParseRecord, so changing one makes older
// lines of that kind unreadable.
std::string_view RecordKindWord(RecordKind kind) noexcept {
  switch (kind) {
    case RecordKind::Backup:
      return "backup";
    case RecordKind::Restore:
      return "restore";
    case RecordKind::Verify:
      return "verify";
    case RecordKind::CableTest:
      break;
  }
  return "kabeltest";
}

std::string LineErrorWords(const std::optional<std::uint32_t>& bits) {
  if (!bits) return "unbekannt";
  if (*bits == 0) return "keine";
  std::string words;
  for (const ErrorWord& e : kErrorWords) {
    if ((*bits & e.bit) == 0) continue;
    if (!words.empty()) words += ", ";
    words += e.word;
  }
  // Reached without a word when only bits outside the table are set; beside a known bit, such bits
  // go unmentioned.
  return words.empty() ? "andere" : words;
}

std::string LineSettingsText(const std::optional<std::uint32_t>& baud) {
  // Data bits, parity and stop bits are what the device read back when it
  // opened: a device that holds others is never used.
  return (baud ? std::to_string(*baud) : std::string("?")) + " Baud 8E2";
}

std::string Sha256Hex(std::span<const std::uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  const std::optional<platform::Sha256Digest> digest = platform::Sha256(bytes);
  if (!digest) return {};
  std::string hex;
  for (const std::uint8_t b : *digest) {
    // High half first: the byte 0x3a gives "3a".
    hex += kDigits[b >> 4];
    hex += kDigits[b & 15];
  }
  return hex;
}

std::string FormatRecord(const LogRecord& r) {
  // ParseRecord picks these up by position, so the order is the file format. Too few entries would
  // still compile and leave empty strings at the end.
  const std::array<std::string, kFields> fields{
      TimeText(r.when),
      std::string(RecordKindWord(r.kind)),
      r.port.name,
      r.port.label,
      r.port.identity,
      r.port.chip,
      r.port.verdict,
      r.device,
      r.type,
      r.settings,
      std::to_string(r.expected),
      std::to_string(r.done),
      std::to_string(r.surplus),
      std::to_string(r.waited.count()),
      std::to_string(r.duration.count()),
      LineErrorField(r.lineErrors),
      r.outcome,
      r.status,
      r.detail,
      r.file,
      r.sha256,
  };
  std::string line;
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (i > 0) line += '\t';
    line += Escaped(fields[i]);
  }
  return line;
}

std::optional<LogRecord> ParseRecord(std::string_view line) {
  std::vector<std::string> fields;
  // Splits at raw tabs before unescaping, so a tab inside a field cannot divide it. Empty fields
  // count: n tabs make n + 1 fields.
  for (std::size_t at = 0;;) {
    const std::size_t tab = line.find('\t', at);
    const std::optional<std::string> field =
        Unescaped(line.substr(at, tab == std::string_view::npos ? line.npos : tab - at));
    if (!field) return std::nullopt;
    fields.push_back(*field);
    if (tab == std::string_view::npos) break;
    at = tab + 1;
  }
  if (fields.size() < kFields) return std::nullopt;
  LogRecord r;
  const auto when = ParseTime(fields[0]);
  if (!when) return std::nullopt;
  r.when = *when;
  const auto kind = std::find_if(kKinds.begin(), kKinds.end(),
                                 [&](RecordKind k) { return RecordKindWord(k) == fields[1]; });
  if (kind == kKinds.end()) return std::nullopt;
  r.kind = *kind;
  r.port = {fields[2], fields[3], fields[4], fields[5], fields[6]};
  r.device = fields[7];
  r.type = fields[8];
  r.settings = fields[9];
  const auto expected = Number<std::size_t>(fields[10]);
  const auto done = Number<std::size_t>(fields[11]);
  const auto surplus = Number<std::size_t>(fields[12]);
  const auto waited = Number<std::chrono::milliseconds::rep>(fields[13]);
  const auto duration = Number<std::chrono::milliseconds::rep>(fields[14]);
  const auto errors = ParseLineErrors(fields[15]);
  if (!expected || !done || !surplus || !waited || !duration || !errors) return std::nullopt;
  r.expected = *expected;
  r.done = *done;
  r.surplus = *surplus;
  r.waited = std::chrono::milliseconds(*waited);
  r.duration = std::chrono::milliseconds(*duration);
  r.lineErrors = *errors;
  r.outcome = fields[16];
  r.status = fields[17];
  r.detail = fields[18];
  r.file = fields[19];
  r.sha256 = fields[20];
  return r;
}

TransferLog::TransferLog(fs::path folder, Now now)
    : m_folder(std::move(folder)), m_now(std::move(now)) {}

fs::path TransferLog::UserFolder() {
  return History::UserFolder();
}

std::vector<LogRecord> TransferLog::Read() const {
  std::vector<LogRecord> records;
  std::vector<std::uint8_t> bytes;
  // Without a folder, or on any read error, the log counts as empty; the caller is not told which.
  if (m_folder.empty() || ReadSmallFile(File(), kMaxBytes, bytes) != FileError::None) {
    return records;
  }
  const std::string text(bytes.begin(), bytes.end());
  std::size_t at = 0;
  bool first = true;
  while (at < text.size()) {
    // A last line without a line feed gives npos, which min turns into the end of the text; `at`
    // then lands one past the size and ends the loop.
    const std::size_t end = std::min(text.find('\n', at), text.size());
    std::string_view line(text.data() + at, end - at);
    at = end + 1;
    // Accepts CRLF line ends. A carriage return belonging to a field is written as an escape, so a
    // raw one here is not data.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (first) {
      // A file of someone else's under the name says nothing.
      if (line != kHeader) return records;
      first = false;
      continue;
    }
    if (std::optional<LogRecord> r = ParseRecord(line)) records.push_back(std::move(*r));
  }
  return records;
}

FileError TransferLog::Append(LogRecord record) {
  if (m_folder.empty()) return FileError::NotFound;
  if (const FileError e = platform::MakePrivateFolder(m_folder); e != FileError::None) return e;
  // The epoch value stands for "no time set"; a time the caller gave is kept.
  if (record.when == Clock::time_point{}) record.when = m_now();
  record.when = std::chrono::floor<std::chrono::seconds>(record.when);

  std::vector<LogRecord> records = Read();
  records.push_back(std::move(record));
  // With 200 records held, the new one makes 201 and one is dropped from the front. The comparison
  // keeps the unsigned subtraction from wrapping on a shorter log. Age here means position in the
  // file, not the time stamp.
  const std::size_t drop = records.size() > kKept ? records.size() - kKept : 0;
  std::string text(kHeader);
  text += '\n';
  for (std::size_t i = drop; i < records.size(); ++i) text += FormatRecord(records[i]) + '\n';

  const auto* data = reinterpret_cast<const std::uint8_t*>(text.data());
  return SaveOwnFile(File(), std::span(data, text.size()));
}

// The time stays unset so that Append stamps it; type, file and hash stay empty, and surplus and
// waited stay zero.
LogRecord CableTestEntry(const CableTestRecord& test) {
  LogRecord r;
  r.kind = RecordKind::CableTest;
  r.port = test.port;
  r.device = test.device;
  r.settings = LineSettingsText(test.baud);
  r.expected = test.sent;
  r.done = test.received;
  r.duration = test.duration;
  r.lineErrors = test.lineErrors;
  r.outcome = test.passed ? "done" : "failed";
  r.status = test.status;
  r.detail = test.detail;
  return r;
}

FileError TransferLog::AppendCableTest(const CableTestRecord& test) {
  return Append(CableTestEntry(test));
}

// Where no user folder is known, the path is empty and Append returns NotFound before touching the
// disk.
FileError AppendCableTestToUserLog(const CableTestRecord& test) {
  return TransferLog(TransferLog::UserFolder()).AppendCableTest(test);
}

}  // namespace fw::transfer
