#include "app/CliFrontEnd.h"

#include <algorithm>
#include <utility>

#include "transfer/StatusTexts.h"

namespace fw::app {

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::string_view kCancelKey = "Strg+C";
constexpr std::size_t kBarWidth = 30;
// A terminal is redrawn at most this often; a line of text costs more than
// a byte on the line at these speeds.
constexpr std::chrono::milliseconds kRedraw{100};
// Start bit, 8 data bits, parity and two stop bits.
constexpr std::uint64_t kFrameBits = 12;

// Characters of UTF-8 text as a terminal shows them: continuation bytes
// take no place of their own.
std::size_t Columns(std::string_view text) {
  return static_cast<std::size_t>(std::count_if(text.begin(), text.end(), [](char c) {
    return (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  }));
}

// "0,6 s", "12 s": tenths while they say something.
std::string Seconds(std::chrono::milliseconds d) {
  const auto tenths = (d.count() + 50) / 100;
  if (tenths >= 100) return std::to_string((tenths + 5) / 10) + " s";
  return std::to_string(tenths / 10) + "," + std::to_string(tenths % 10) + " s";
}

}  // namespace

std::optional<transfer::StatusText> CommandLineCountdown(const transfer::StatusText& status,
                                                         std::chrono::milliseconds firstByte) {
  // The countdown runs from the whole wait down to 0, a second at a time.
  const auto longest = std::chrono::ceil<std::chrono::seconds>(firstByte);
  for (std::chrono::seconds s{0}; s <= longest; ++s) {
    const transfer::StatusText shown = transfer::status::WaitingForTransmitter(s);
    if (shown.text == status.text && shown.detail == status.detail) {
      return transfer::status::WaitingForTransmitter(s, kCancelKey);
    }
  }
  return std::nullopt;
}

CliFrontEnd::CliFrontEnd(std::ostream& err, CliOutput output, Flow flow,
                         std::function<bool()> stopRequested)
    : m_err(err), m_output(output), m_flow(flow), m_stopRequested(std::move(stopRequested)) {}

void CliFrontEnd::ShowStatus(const transfer::StatusText& status) {
  if (const auto countdown = CommandLineCountdown(status, m_flow.firstByte)) {
    if (m_output.quiet) return;
    if (m_output.terminal) {
      DrawLive(countdown->text);
    } else if (!m_countdownShown) {
      Print(countdown->text);
    }
    m_countdownShown = true;
    return;
  }
  // Held back until the bytes flow or the transfer ends: the last status
  // is the result, which Finish prints with its long form.
  m_pending.push_back(status.text);
}

void CliFrontEnd::ProgressRange(std::size_t upper) {
  m_upper = m_flow.total.value_or(upper);
  m_position = 0;
}

void CliFrontEnd::Progress(std::size_t position) {
  // The window empties its bar once a transfer is over; here the last
  // state stays until the result.
  if (position == 0) return;
  m_position = position;
  if (!m_flowStart) {
    m_flowStart = Clock::now();
    FlushPending();
  }
  DrawBar(false);
}

bool CliFrontEnd::Ask(transfer::Question question, std::string_view text) {
  switch (question) {
    case transfer::Question::StartTransmitter:
    case transfer::Question::StartVerify:
      // The command was given: nothing is left to confirm but what to do
      // at the transmitter.
      Note(transfer::text::kStartTransmission);
      return true;
    case transfer::Question::ReceivingMode:
      // Whoever runs the command has set the transmitter up first; the
      // reminder says what the bytes now go to.
      Note(transfer::text::kReceivingMode);
      return true;
    case transfer::Question::CableBridged:
      // The command was given with the bridge in place.
      return true;
    case transfer::Question::UnexpectedSize:
      // Only --force sends such a file, and then nobody asks.
      Warn(text);
      Warn("Nein: nur mit --force.");
      return false;
    case transfer::Question::UnfitAdapter:
      // Said either way: with --force the user hears what the line risks.
      Warn(text);
      if (m_force) {
        Warn("Ja: --force.");
        return true;
      }
      m_refusedAdapter = true;
      Warn("Nein: nur mit --force.");
      return false;
  }
  return false;
}

void CliFrontEnd::Tell(std::string_view text) {
  m_pending.emplace_back(text);
}

void CliFrontEnd::PumpEvents() {
  // The seconds go on while the line is quiet.
  DrawBar(false);
}

bool CliFrontEnd::CancelRequested() {
  return m_stopRequested && m_stopRequested();
}

void CliFrontEnd::Note(std::string_view text) {
  if (m_output.quiet) return;
  Print(text);
}

void CliFrontEnd::Warn(std::string_view text) {
  ClearLive();
  m_err << text << '\n';
  m_err.flush();
  DrawBar(true);
}

void CliFrontEnd::Finish(const transfer::TransferResult& result) {
  if (!m_output.quiet && (m_flowStart || result.done > 0)) {
    if (m_output.terminal) {
      DrawLive(BarText());
      m_err << '\n';
      m_liveWidth = 0;
    } else {
      Print(std::to_string(result.done) + " von " + std::to_string(result.expected) + " Bytes in " +
            Seconds(result.duration) + ".");
    }
  }
  ClearLive();
  m_flowStart.reset();
  std::erase_if(m_pending, [&](const std::string& t) {
    return t == result.status.text || t == result.status.detail;
  });
  FlushPending();
  std::string last = result.status.text;
  if (!result.status.detail.empty()) last += " " + result.status.detail;
  m_err << last << '\n';
  m_err.flush();
}

void CliFrontEnd::Print(std::string_view text) {
  if (m_output.quiet) return;
  const std::string line(text);
  if (!m_printed.insert(line).second) return;  // said already
  ClearLive();
  m_err << line << '\n';
  m_err.flush();
  DrawBar(true);
}

void CliFrontEnd::DrawLive(const std::string& text) {
  if (!m_output.terminal || m_output.quiet) return;
  const std::size_t width = Columns(text);
  m_err << '\r' << text;
  // Spaces over what is left of a longer line before.
  if (m_liveWidth > width) m_err << std::string(m_liveWidth - width, ' ');
  m_err.flush();
  m_liveWidth = std::max(width, m_liveWidth);
  m_lastDraw = Clock::now();
}

void CliFrontEnd::ClearLive() {
  if (m_liveWidth == 0) return;
  m_err << '\r' << std::string(m_liveWidth, ' ') << '\r';
  m_err.flush();
  m_liveWidth = 0;
}

void CliFrontEnd::DrawBar(bool force) {
  if (!m_output.terminal || m_output.quiet || !m_flowStart) return;
  if (!force && Clock::now() - m_lastDraw < kRedraw) return;
  DrawLive(BarText());
}

std::string CliFrontEnd::BarText() const {
  const std::size_t upper = std::max<std::size_t>(m_upper, 1);
  const std::size_t position = std::min(m_position, upper);
  const std::size_t filled = position * kBarWidth / upper;
  std::string bar = "[" + std::string(filled, '#') + std::string(kBarWidth - filled, '-') + "] " +
                    std::to_string(m_position) + "/" + std::to_string(m_upper) + " Bytes";
  if (m_flowStart) {
    const auto elapsed =
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - *m_flowStart);
    bar += "  " + Seconds(elapsed);
  }
  if (m_position < m_upper && m_flow.baud > 0) {
    // What the rest takes on the line.
    const std::uint64_t bits = std::uint64_t{m_upper - m_position} * kFrameBits;
    const auto rest = std::chrono::milliseconds((bits * 1000 + m_flow.baud - 1) / m_flow.baud);
    bar += ", noch " + Seconds(rest);
  }
  return bar;
}

void CliFrontEnd::FlushPending() {
  std::vector<std::string> pending;
  pending.swap(m_pending);
  for (const std::string& text : pending) Print(text);
}

}  // namespace fw::app
