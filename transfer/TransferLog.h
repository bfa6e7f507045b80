// The transfer log: one record for every transfer and every cable test, in
// the user's data folder beside the copies of every backup, so that someone
// who helps can see what the program did, on which port, with what result.
//
// The log is a text file, "protokoll.txt": a header line, then a line a
// record, the fields separated by tabs (a tab, a line break or a backslash
// in a field is written as \t, \n, \r or \\). It keeps the last kKept
// records. It is a record for the user, never a condition: a log that is
// damaged or foreign is read as far as its lines are ours, and rewritten
// whole with the next record; writing it goes through the same atomic save
// as a backup, and a failure to write it only ever costs the record.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/FileSystem.h"

namespace fw::transfer {

enum class RecordKind { Backup, Restore, Verify, CableTest };
// The word the log and the report use: "backup", "restore", "verify",
// "kabeltest".
std::string_view RecordKindWord(RecordKind kind) noexcept;

// What the log says of the port a transfer ran on. The front end knows the
// list's entry (name, label, identity); the transfer adds what the port
// object knows.
struct PortFacts {
  std::string name;      // what the opener takes: "COM1", "/dev/ttyUSB0"
  std::string label;     // the port list's text
  std::string identity;  // an adapter's stable identity; empty for COM1 and COM2
  // The adapter's chip and what is known of its use with a transmitter,
  // in words; empty while the port list does not tell.
  std::string chip;
  std::string verdict;
};

struct LogRecord {
  std::chrono::system_clock::time_point when;  // to the second, UTC
  RecordKind kind = RecordKind::Backup;
  PortFacts port;
  std::string device;                    // the device path the port object used; empty: none opened
  std::string type;                      // "MC24"; empty for a cable test
  std::string settings;                  // the line as the device reported it back: "4000 Baud 8E2"
  std::size_t expected = 0;              // bytes the transfer was to move
  std::size_t done = 0;                  // bytes it moved
  std::size_t surplus = 0;               // backup and verify: bytes beyond `expected`
  std::chrono::milliseconds waited{};    // from the start until the first byte
  std::chrono::milliseconds duration{};  // from the first to the last byte
  // The kinds of line error the device counted (platform::kLineError* bits);
  // nothing where the device cannot count them.
  std::optional<std::uint32_t> lineErrors;
  std::string outcome;  // a word: "done", "stalled", ...
  std::string status;   // the text the user was shown, and its long form
  std::string detail;
  std::string file;    // the backup file, UTF-8; empty where there was none
  std::string sha256;  // of the file's bytes as the transfer had them; empty: none
};

// What a cable test tells the log: the cable test calls AppendCableTest
// with it.
struct CableTestRecord {
  PortFacts port;
  std::string device;
  std::optional<std::uint32_t> baud;  // as the device reported it back
  std::size_t sent = 0;               // bytes sent into the loop
  std::size_t received = 0;           // bytes that came back as sent
  std::chrono::milliseconds duration{};
  std::optional<std::uint32_t> lineErrors;
  bool passed = false;
  std::string status;  // the result as the user was shown it, and its long form
  std::string detail;
};

// "parität, rahmen" for the kinds set in `bits`, "keine" for none,
// "unbekannt" for nothing.
std::string LineErrorWords(const std::optional<std::uint32_t>& bits);

// The line settings as the log gives them: "4000 Baud 8E2"; the speed as
// "?" where the device did not report one.
std::string LineSettingsText(const std::optional<std::uint32_t>& baud);

// 64 lower-case hex digits of the SHA-256 of `bytes`; empty where the
// library cannot compute one.
std::string Sha256Hex(std::span<const std::uint8_t> bytes);

class TransferLog {
 public:
  using Clock = std::chrono::system_clock;
  using Now = std::function<Clock::time_point()>;

  static constexpr std::size_t kKept = 200;
  static constexpr std::string_view kFileName = "protokoll.txt";
  // A log of kKept records is far smaller; a larger file is not ours.
  static constexpr std::uintmax_t kMaxBytes = 4 * 1024 * 1024;

  // `folder`: where the log lives; `now` stamps a record whose time is unset.
  explicit TransferLog(std::filesystem::path folder, Now now = &Clock::now);

  // The user's folder for it: the one of the copies of every backup; empty
  // where the platform cannot tell.
  static std::filesystem::path UserFolder();

  const std::filesystem::path& Folder() const { return m_folder; }
  std::filesystem::path File() const { return m_folder / kFileName; }

  // Adds `record` after the ones the log holds, keeping the last kKept.
  // Makes the folder (private) where it is missing. None: the record is
  // kept; otherwise why not, and the log is as it was.
  platform::FileError Append(LogRecord record);
  platform::FileError AppendCableTest(const CableTestRecord& test);

  // The records the log holds, oldest first; lines that are not ours left out.
  std::vector<LogRecord> Read() const;

 private:
  std::filesystem::path m_folder;
  Now m_now;
};

// The record of `test` as the log keeps it.
LogRecord CableTestEntry(const CableTestRecord& test);

// Appends the record of a cable test to the user's log (TransferLog::UserFolder);
// why it could not, or None. The cable test goes on either way.
platform::FileError AppendCableTestToUserLog(const CableTestRecord& test);

// A record as one line of the log, and back; nothing where the line is not
// one of ours.
std::string FormatRecord(const LogRecord& record);
std::optional<LogRecord> ParseRecord(std::string_view line);

}  // namespace fw::transfer
