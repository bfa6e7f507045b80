/*
 * Keeps dated copies of backups in one folder, with the files themselves as the truth and a text
 * index that only adds what each copy was. Keep scans the folder, writes the new file under a free
 * name, prunes old copies and then rewrites the index from the resulting list. Scan accepts a file
 * only if its name survives the round trip through ParseName and CopyName, so those two must
 * change together. Likewise WriteIndex and ReadIndex share one line format. No list is held
 * between calls: Keep and List each read and hash the folder anew.
 */
#include "transfer/History.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <iterator>
#include <map>
#include <regex>
#include <system_error>
#include <utility>

#include "platform/Hash.h"
#include "platform/Process.h"
#include "transfer/BackupFile.h"

namespace fw::transfer {

namespace fs = std::filesystem;
using platform::FileError;
using platform::FileKind;
using Clock = History::Clock;

namespace {

// ReadIndex compares the first line with this exactly. With another text here, existing indexes
// count as foreign and their copies turn Unknown at the next keep.
constexpr std::string_view kIndexHeader = "funkwart-kopien 1";
// ReadIndex looks words up in this list only, so a kind left out of it would be written to the
// index but read back as Unknown.
constexpr std::array<CopyKind, 4> kKinds{CopyKind::Received, CopyKind::Replaced, CopyKind::Sent,
                                         CopyKind::Unknown};
// More copies in one second than this would mean a runaway caller.
constexpr int kMaxOrdinal = 999;

// The type in a file name: "/" is no letter a name may have.
std::string Tag(TransmitterType type) {
  // ParseName turns each hyphen back into a slash, so a type name with a hyphen of its own would
  // not survive the way back.
  std::string tag(TypeName(type));
  std::replace(tag.begin(), tag.end(), '/', '-');
  return tag;
}

struct ParsedName {
  Clock::time_point made;
  int ordinal = 1;
  TransmitterType type = TransmitterType::Mc18;
};

int Number(const std::string& digits) {
  int value = 0;
  // ParseName's pattern passes at most four digits, so the value cannot overflow an int.
  std::from_chars(digits.data(), digits.data() + digits.size(), value);
  return value;
}

// Only names this program makes: the date must be a real one, and the name
// exactly what CopyName gives for it, so that no other file is ever taken
// for a copy (and pruned).
std::optional<ParsedName> ParseName(const std::string& name) {
  static const std::regex kPattern(
      R"(^(\d{4})-(\d{2})-(\d{2})_(\d{2})-(\d{2})-(\d{2})(?:-(\d{1,3}))?_([A-Z0-9-]+)\.m\d\d$)");
  std::smatch m;
  if (!std::regex_match(name, m, kPattern)) return std::nullopt;
  std::string typeName = m[8].str();
  std::replace(typeName.begin(), typeName.end(), '-', '/');
  const std::optional<TransmitterType> type = TypeFromName(typeName);
  if (!type) return std::nullopt;
  const std::chrono::year_month_day day{std::chrono::year(Number(m[1].str())),
                                        std::chrono::month(static_cast<unsigned>(Number(m[2]))),
                                        std::chrono::day(static_cast<unsigned>(Number(m[3])))};
  // Refuses dates such as 2027-02-30 before they are turned into a time point.
  if (!day.ok()) return std::nullopt;
  ParsedName parsed;
  parsed.type = *type;
  parsed.ordinal = m[7].matched ? Number(m[7].str()) : 1;
  parsed.made = std::chrono::sys_days(day) + std::chrono::hours(Number(m[4].str())) +
                std::chrono::minutes(Number(m[5].str())) + std::chrono::seconds(Number(m[6].str()));
  // The pattern lets through hour 25, which the sum above carries into 01 of the next day; the
  // name built from that differs and is refused. The same check drops the ordinals "-1" and "-02",
  // which CopyName never writes, and an extension of another type.
  if (CopyName(parsed.made, parsed.type, parsed.ordinal) != name) return std::nullopt;
  return parsed;
}

// High half first, so 0x3f gives "3f". The digits must stay lower case, as the index pattern takes
// no others.
std::string Hex(const platform::Sha256Digest& digest) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string hex;
  for (const std::uint8_t b : digest) {
    hex += kDigits[b >> 4];
    hex += kDigits[b & 15];
  }
  return hex;
}

struct IndexLine {
  std::uintmax_t size = 0;
  std::string sha256;
  CopyKind kind = CopyKind::Unknown;
};

// What the index says of each copy; lines that are not of ours are left
// out, and a foreign file says nothing at all.
std::map<std::string, IndexLine> ReadIndex(const fs::path& folder) {
  std::map<std::string, IndexLine> lines;
  std::vector<std::uint8_t> bytes;
  if (ReadSmallFile(folder / History::kIndexName, History::kMaxCopyBytes, bytes) !=
      FileError::None) {
    return lines;
  }
  const std::string text(bytes.begin(), bytes.end());
  static const std::regex kLine(R"(^([^\t]+)\t(\d{1,12})\t([0-9a-f]{64})\t([a-z]+)$)");
  std::size_t at = 0;
  bool first = true;
  while (at < text.size()) {
    // A last line without a newline ends at the end of the text; `at` then lies past it and the
    // loop stops.
    const std::size_t end = std::min(text.find('\n', at), text.size());
    const std::string line = text.substr(at, end - at);
    at = end + 1;
    if (first) {
      // The match is exact: an index saved again with CRLF line ends fails here too, and all its
      // kinds are lost.
      if (line != kIndexHeader) return lines;
      first = false;
      continue;
    }
    std::smatch m;
    if (!std::regex_match(line, m, kLine)) continue;
    IndexLine entry;
    // The pattern allows at most 12 digits, which fit in 64 bits, so stoull cannot throw here.
    entry.size = std::stoull(m[2].str());
    entry.sha256 = m[3].str();
    for (const CopyKind k : kKinds) {
      if (m[4].str() == CopyKindWord(k)) entry.kind = k;
    }
    // If a name occurs twice, the later line wins.
    lines[m[1].str()] = entry;
  }
  return lines;
}

// Every copy in the folder, hashed again, oldest first; what it was only
// where the index agrees with the file.
std::vector<KeptCopy> Scan(const fs::path& folder) {
  std::vector<std::pair<ParsedName, KeptCopy>> found;
  const std::map<std::string, IndexLine> index = ReadIndex(folder);
  std::error_code ec;
  // A folder that cannot be opened, such as one not made yet, gives the end iterator and so an
  // empty list.
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = platform::Utf8FromPath(it->path().filename());
    const std::optional<ParsedName> parsed = ParseName(name);
    if (!parsed) continue;
    std::vector<std::uint8_t> bytes;
    // A copy that cannot be read is passed over: it stays on disk, out of Prune's reach, but gets
    // no line in the next index.
    if (ReadSmallFile(it->path(), History::kMaxCopyBytes, bytes) != FileError::None) continue;
    const std::optional<platform::Sha256Digest> digest = platform::Sha256(bytes);
    if (!digest) continue;
    KeptCopy copy;
    copy.name = name;
    copy.path = it->path();
    copy.size = bytes.size();
    copy.sha256 = Hex(*digest);
    copy.type = parsed->type;
    copy.made = parsed->made;
    // Size and hash must both match, so a file changed after it was kept is listed as Unknown.
    if (const auto line = index.find(name); line != index.end() && line->second.size == copy.size &&
                                            line->second.sha256 == copy.sha256) {
      copy.kind = line->second.kind;
    }
    found.emplace_back(*parsed, std::move(copy));
  }
  // The ordinal is compared as a number, because by name "-10" would come before "-2".
  std::sort(found.begin(), found.end(), [](const auto& a, const auto& b) {
    return std::pair(a.first.made, a.first.ordinal) < std::pair(b.first.made, b.first.ordinal);
  });
  std::vector<KeptCopy> copies;
  for (auto& [parsed, copy] : found) copies.push_back(std::move(copy));
  return copies;
}

// Removes the copies beyond the last kLeastKept that are older than
// kKeptFor; `copies` oldest first.
void Prune(std::vector<KeptCopy>& copies, Clock::time_point now) {
  // This also guards the unsigned subtraction below, which would wrap round with fewer copies.
  if (copies.size() <= History::kLeastKept) return;
  // With 53 copies there are 3 candidates, indexes 0 to 2, and each goes only if it is also too
  // old.
  const std::size_t candidates = copies.size() - History::kLeastKept;
  std::vector<KeptCopy> kept;
  for (std::size_t i = 0; i < copies.size(); ++i) {
    const bool old = now - copies[i].made > History::kKeptFor;
    // A copy that could not be removed stays in the list, so the index goes on describing it.
    if (i < candidates && old && platform::RemoveOwnFile(copies[i].path) == FileError::None) {
      continue;
    }
    kept.push_back(std::move(copies[i]));
  }
  copies = std::move(kept);
}

FileError WriteIndex(const fs::path& folder, const std::vector<KeptCopy>& copies) {
  std::string text(kIndexHeader);
  text += '\n';
  for (const KeptCopy& c : copies) {
    text += c.name + '\t' + std::to_string(c.size) + '\t' + c.sha256 + '\t' +
            std::string(CopyKindWord(c.kind)) + '\n';
  }
  const auto* data = reinterpret_cast<const std::uint8_t*>(text.data());
  return SaveOwnFile(folder / History::kIndexName, std::span(data, text.size()));
}

}  // namespace

// These words are part of the index format: changing one makes the lines already written with it
// read as Unknown. They must match the pattern's [a-z]+.
std::string_view CopyKindWord(CopyKind kind) noexcept {
  switch (kind) {
    case CopyKind::Received:
      return "empfangen";
    case CopyKind::Replaced:
      return "ersetzt";
    case CopyKind::Sent:
      return "gesendet";
    case CopyKind::Unknown:
      break;
  }
  return "unbekannt";
}

// Fractions of a second are cut off, and fields are padded to two digits, which ParseName's
// pattern requires. Ordinal 1 adds nothing to the name; 2 adds "-2" after the seconds.
std::string CopyName(Clock::time_point made, TransmitterType type, int ordinal) {
  const auto day = std::chrono::floor<std::chrono::days>(made);
  const std::chrono::year_month_day ymd{day};
  const std::chrono::hh_mm_ss time{std::chrono::floor<std::chrono::seconds>(made - day)};
  auto two = [](auto v) { return std::string(v < 10 ? "0" : "") + std::to_string(v); };
  std::string name = std::to_string(static_cast<int>(ymd.year())) + "-" +
                     two(static_cast<unsigned>(ymd.month())) + "-" +
                     two(static_cast<unsigned>(ymd.day())) + "_" + two(time.hours().count()) + "-" +
                     two(time.minutes().count()) + "-" + two(time.seconds().count());
  if (ordinal > 1) name += "-" + std::to_string(ordinal);
  return name + "_" + Tag(type) + "." + Extension(type);
}

History::History(fs::path folder, Now now) : m_folder(std::move(folder)), m_now(std::move(now)) {}

// An empty result is passed on as an empty folder, for which Keep reports NotFound and List gives
// no copies.
fs::path History::UserFolder() {
  const std::string base = platform::UserDataFolder();
  if (base.empty()) return {};
  return platform::PathFromUtf8(base) / platform::PathFromUtf8(platform::SettingsFolderName());
}

KeepResult History::Keep(std::span<const std::uint8_t> bytes, TransmitterType type, CopyKind kind) {
  if (m_folder.empty()) return {FileError::NotFound, {}};
  if (const FileError e = platform::MakePrivateFolder(m_folder); e != FileError::None) {
    return {e, {}};
  }
  const std::optional<platform::Sha256Digest> digest = platform::Sha256(bytes);
  if (!digest) return {FileError::Other, {}};
  // Scanned before the new file exists; otherwise the copy would be in the list twice, once as
  // Unknown.
  std::vector<KeptCopy> copies = Scan(m_folder);

  // Read once, so that the new name, its time and the ages used for pruning agree.
  const Clock::time_point now = m_now();
  KeptCopy copy;
  platform::FileFacts facts;
  // Looks for the first free name. The type is part of it, so an MC24 and an MC18 copy in the same
  // second both get ordinal 1. The limit fits the three digits ParseName accepts; a longer ordinal
  // would make a file that Scan does not recognise.
  for (int ordinal = 1;; ++ordinal) {
    if (ordinal > kMaxOrdinal) return {FileError::Exists, {}};
    copy.name = CopyName(now, type, ordinal);
    copy.path = m_folder / platform::PathFromUtf8(copy.name);
    if (const FileError e = platform::Inspect(copy.path, facts); e != FileError::None) {
      return {e, {}};
    }
    if (facts.kind == FileKind::Missing) break;
  }
  if (const FileError e = SaveWhole(copy.path, facts, bytes); e != FileError::None) {
    return {e, {}};
  }
  copy.size = bytes.size();
  copy.sha256 = Hex(*digest);
  copy.kind = kind;
  copy.type = type;
  // Cut to the second, as a later Scan will read it from the name.
  copy.made = std::chrono::floor<std::chrono::seconds>(now);
  // At the end of the list the new copy is among the last kLeastKept, so Prune cannot remove it.
  copies.push_back(copy);
  Prune(copies, now);
  // The copy is kept whatever becomes of the index: a later keep rebuilds
  // it from the files, and only loses what the copy was.
  WriteIndex(m_folder, copies);
  return {FileError::None, copy.name};
}

// The file is read before Keep touches the folder, so a read error leaves no trace there. The size
// limit is the one Scan reads with.
KeepResult History::KeepFile(const fs::path& file, TransmitterType type, CopyKind kind) {
  std::vector<std::uint8_t> bytes;
  if (const FileError e = ReadSmallFile(file, kMaxCopyBytes, bytes); e != FileError::None) {
    return {e, {}};
  }
  return Keep(bytes, type, kind);
}

std::vector<KeptCopy> History::List() const {
  // Each call reads and hashes all copies again, so its cost grows with the folder.
  std::vector<KeptCopy> copies = m_folder.empty() ? std::vector<KeptCopy>{} : Scan(m_folder);
  std::reverse(copies.begin(), copies.end());
  return copies;
}

}  // namespace fw::transfer
