// funkwart-sim: a transmitter on a pseudo-terminal, for the demo and for
// trying the program by hand. See Usage() for the options.
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tools/sim/Simulator.h"

// POSIX leaves the declaration of this variable to the program; Spawn copies the environment from
// it.
extern char** environ;

namespace {

using namespace std::chrono_literals;
using fw::sim::Bytes;
using fw::sim::Clock;
using fw::sim::Simulator;

// A restore is over once the line has been quiet this long.
constexpr auto kQuietEnd = 1500ms;

// Set by a signal or by "q" on the input; the main loop looks at it once a pass.
std::atomic<bool> g_quit{false};
// Does nothing but store the flag, since little else is allowed inside a signal handler. Stopping
// the simulator and the started program is left to the end of main.
void OnSignal(int) {
  g_quit.store(true);
}

void Usage() {
  std::printf(
      "Aufruf: funkwart-sim [Optionen] [--exec PROGRAMM [ARGUMENTE...]]\n"
      "  --link PFAD           Verknüpfung PFAD auf den Anschluss anlegen\n"
      "  --socket PFAD         Statt eines Pseudo-Terminals mit dem Socket PFAD verbinden\n"
      "                        (die serielle Schnittstelle einer virtuellen Maschine)\n"
      "  --baud N              Zeichentakt am Socket (Vorgabe 4000)\n"
      "  --telnet              Der Socket spricht Telnet (nötig für break-after)\n"
      "  --image DATEI         DATEI als weiteren Eintrag im Menü anbieten\n"
      "  --save-dir VERZ       Empfangene Daten in VERZ speichern\n"
      "  --send-size N         Beim Start einmal ein Abbild von N Bytes senden\n"
      "  --send-file DATEI     Beim Start einmal DATEI senden\n"
      "  --delay MS            Vor dem ersten Byte MS Millisekunden warten\n"
      "  --fault stop-after=K | hang-up-after=K | surplus=N | preamble=N | never-answer\n"
      "          | break-after=K\n"
      "                        Fehlerfall für jede Übertragung (mehrfach möglich)\n"
      "  --unpaced             Ohne Zeichentakt senden\n"
      "  --echo                Jedes empfangene Byte zurücksenden, wie ein Kabel mit\n"
      "                        Brücke zwischen Pin 2 und 3 (ohne: nichts kommt zurück)\n"
      "  --echo-baud N         Das Echo mit N Baud takten (Vorgabe: wie eingestellt);\n"
      "                        9600 oder 3600 spielen einen Adapter, der falsch taktet\n"
      "  --echo-flip N         Jedes N-te Byte verändert zurücksenden\n"
      "  --exec PROGRAMM ...   PROGRAMM mit FUNKWART_COM1 auf diesen Anschluss starten;\n"
      "                        der Simulator endet mit ihm\n"
      "Die erste Ausgabezeile ist der Pfad des Anschlusses.\n");
}

// What the command line asked for. `sim` is used again when a new line is connected after a
// simulated unplug, and `send` goes with each transfer, so a delay or fault given once applies to
// all of them.
struct Config {
  fw::sim::Options sim;
  fw::sim::SendOptions send;
  std::string image_file;
  std::string save_dir;
  // Takes precedence over send_file when both are given.
  std::optional<std::size_t> send_size;
  std::string send_file;
  std::vector<char*> exec;  // null-terminated when not empty
};

// Takes digits only: "", "-1" and "12a" give nothing. Nine digits at most keep the value to
// 999999999, so it cannot overflow here or in the callers' casts to unsigned. Zero is accepted;
// callers that cannot use it refuse it themselves.
std::optional<std::size_t> ParseCount(std::string_view text) {
  if (text.empty() || text.size() > 9) return std::nullopt;
  std::size_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::size_t>(c - '0');
  }
  return value;
}

// Splits at the first '=': "stop-after=100" sets stop_after to 100. Each fault has its own field,
// so several --fault options add up, and the same one given again replaces the earlier value.
// Surplus and preamble turn their count into that many generated bytes.
bool ParseFault(std::string_view fault, fw::sim::SendOptions& send) {
  if (fault == "never-answer") {
    send.never_answer = true;
    return true;
  }
  const std::size_t eq = fault.find('=');
  if (eq == std::string_view::npos) return false;
  const std::string_view name = fault.substr(0, eq);
  const std::optional<std::size_t> n = ParseCount(fault.substr(eq + 1));
  if (!n) return false;
  if (name == "stop-after") {
    send.stop_after = *n;
  } else if (name == "hang-up-after") {
    send.hang_up_after = *n;
  } else if (name == "break-after") {
    send.break_after = *n;
  } else if (name == "surplus") {
    send.surplus = fw::sim::GenerateImage(*n, 7);
  } else if (name == "preamble") {
    send.preamble = fw::sim::GenerateImage(*n, 3);
  } else {
    return false;
  }
  return true;
}

// Returns false for anything it does not understand, and main then prints the usage and exits with
// 2. Options without a value are dealt with first, because everything after them takes the next
// argument as its value.
bool ParseArgs(int argc, char** argv, Config& config) {
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--exec") {
      if (i + 1 >= argc) return false;
      // Everything behind --exec belongs to the program, even if it looks like one of our options,
      // so --exec has to come last. The pointers still refer to argv; the null at the end is what
      // posix_spawnp needs.
      config.exec.assign(argv + i + 1, argv + argc);
      config.exec.push_back(nullptr);
      break;
    }
    if (arg == "--unpaced") {
      config.sim.paced = false;
      continue;
    }
    if (arg == "--telnet") {
      config.sim.telnet = true;
      continue;
    }
    if (arg == "--echo") {
      config.sim.echo = true;
      continue;
    }
    // From here on an option needs a value, so one standing last on the line is an error.
    if (i + 1 >= argc) return false;
    const char* value = argv[++i];
    if (arg == "--link") {
      config.sim.link_path = value;
    } else if (arg == "--socket") {
      config.sim.socket_path = value;
    } else if (arg == "--baud") {
      const std::optional<std::size_t> baud = ParseCount(value);
      if (!baud || *baud == 0) return false;
      config.sim.baud = static_cast<unsigned>(*baud);
    } else if (arg == "--echo-baud" || arg == "--echo-flip") {
      const std::optional<std::size_t> n = ParseCount(value);
      if (!n || *n == 0) return false;
      // Either option switches the echo on by itself; --echo need not be given as well.
      config.sim.echo = true;
      if (arg == "--echo-baud") {
        config.sim.echo_baud = static_cast<unsigned>(*n);
      } else {
        config.sim.echo_flip_every = *n;
      }
    } else if (arg == "--image") {
      config.image_file = value;
    } else if (arg == "--save-dir") {
      config.save_dir = value;
    } else if (arg == "--send-file") {
      config.send_file = value;
    } else if (arg == "--send-size") {
      config.send_size = ParseCount(value);
      if (!config.send_size) return false;
    } else if (arg == "--delay") {
      const std::optional<std::size_t> ms = ParseCount(value);
      if (!ms) return false;
      config.send.delay = std::chrono::milliseconds(*ms);
    } else if (arg == "--fault") {
      if (!ParseFault(value, config.send)) return false;
    } else {
      return false;
    }
  }
  // A socket has no device for a link or for the program to open.
  if (!config.sim.socket_path.empty() && (!config.sim.link_path.empty() || !config.exec.empty())) {
    return false;
  }
  return true;
}

// Gives nothing when the file cannot be opened; an empty file is a valid, empty image.
std::optional<Bytes> ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void Save(const std::string& dir, const Bytes& bytes) {
  namespace fs = std::filesystem;
  std::error_code ec;
  fs::create_directories(dir, ec);
  for (int n = 1; n < 10000; ++n) {
    char name[32];
    std::snprintf(name, sizeof name, "empfang-%03d.bin", n);
    const fs::path path = fs::path(dir) / name;
    if (fs::exists(path, ec)) continue;
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
    if (out.good()) {
      std::printf("Gespeichert: %s\n", path.c_str());
    } else {
      std::printf("Konnte %s nicht schreiben.\n", path.c_str());
    }
    return;
  }
}

// Used at the start and again after a simulated unplug, with the same options. Errors go to
// stderr, because the first line on stdout has to be the path of the port. The caller must expect
// a null pointer.
std::unique_ptr<Simulator> Connect(const fw::sim::Options& options) {
  std::string error;
  std::unique_ptr<Simulator> sim = Simulator::Create(options, &error);
  if (!sim) std::fprintf(stderr, "Fehler: Anschluss nicht angelegt: %s\n", error.c_str());
  return sim;
}

// Starts the program with FUNKWART_COM1 pointing at us; the link, if there is
// one, so that the program finds the line again after a simulated unplug.
pid_t Spawn(std::vector<char*>& args, const std::string& port) {
  // env holds a pointer into this string, so it has to live until posix_spawnp has returned.
  std::string com1 = "FUNKWART_COM1=" + port;
  std::vector<char*> env;
  for (char** e = environ; *e != nullptr; ++e) {
    // 14 is the length of "FUNKWART_COM1=". An inherited setting is left out, so the program finds
    // only ours.
    if (std::strncmp(*e, "FUNKWART_COM1=", 14) != 0) env.push_back(*e);
  }
  env.push_back(com1.data());
  env.push_back(nullptr);
  pid_t pid = -1;
  // Looks for the program in PATH. The error comes back as the return value and not in errno,
  // hence strerror(rc).
  const int rc = ::posix_spawnp(&pid, args[0], nullptr, nullptr, args.data(), env.data());
  if (rc != 0) {
    std::fprintf(stderr, "Fehler: %s nicht gestartet: %s\n", args[0], std::strerror(rc));
    return -1;
  }
  return pid;
}

// A non-empty `file` decides what is sent; `size` is then ignored.
struct MenuEntry {
  std::string text;
  std::size_t size = 0;  // generated image of this size, unless `file`
  std::string file;
};

std::vector<MenuEntry> Menu(const Config& config) {
  std::vector<MenuEntry> menu = {
      {"MC18 oder MC18/MC20, ein Modell", 258, {}},
      {"MC18, alle Modelle", 2050, {}},
      {"MC18/MC20, alle Modelle", 8194, {}},
      {"MC22", 1024, {}},
      {"MC24", 3072, {}},
  };
  // The file from --image comes last, as entry 6, and is read only when chosen.
  if (!config.image_file.empty())
    menu.push_back({"Datei " + config.image_file, 0, config.image_file});
  return menu;
}

void ShowMenu(const std::vector<MenuEntry>& menu) {
  std::printf("\nWelcher Speicher soll gesendet werden?\n");
  for (std::size_t i = 0; i < menu.size(); ++i) {
    if (menu[i].file.empty()) {
      std::printf("  %zu) %-34s %5zu Bytes\n", i + 1, menu[i].text.c_str(), menu[i].size);
    } else {
      std::printf("  %zu) %s\n", i + 1, menu[i].text.c_str());
    }
  }
  std::printf("  q) Beenden\nAuswahl: ");
  // The prompt ends without a line feed, so line buffering alone would hold it back.
  std::fflush(stdout);
}

}  // namespace

// Exits with 2 for wrong arguments and with 1 when the port, the program or the image to send at
// the start is not to be had. After that one loop does everything in turn: input, the end of the
// started program, progress of sending, received bytes. With --exec the exit code is the program's
// own.
int main(int argc, char** argv) {
  // Scripts read the report as it comes, line by line, through a pipe.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  Config config;
  if (!ParseArgs(argc, argv, config)) {
    Usage();
    return 2;
  }
  std::signal(SIGINT, OnSignal);
  std::signal(SIGTERM, OnSignal);

  std::unique_ptr<Simulator> sim = Connect(config.sim);
  if (!sim) return 1;
  std::printf("%s\n", config.sim.socket_path.empty() ? sim->SlavePath().c_str()
                                                     : config.sim.socket_path.c_str());
  if (!config.sim.link_path.empty()) std::printf("Verknüpfung: %s\n", config.sim.link_path.c_str());
  std::fflush(stdout);

  pid_t child = -1;
  int child_status = 0;
  if (!config.exec.empty()) {
    child =
        Spawn(config.exec, config.sim.link_path.empty() ? sim->SlavePath() : config.sim.link_path);
    if (child < 0) return 1;
  }

  const bool tty_in = ::isatty(STDIN_FILENO) != 0;
  const bool tty_out = ::isatty(STDOUT_FILENO) != 0;
  const std::vector<MenuEntry> menu = Menu(config);
  // Menu waits for a number, Confirm for Enter, and Sending takes nothing but "q" until the
  // transfer has ended.
  enum class Mode { Menu, Confirm, Sending } mode = Mode::Menu;
  // The image picked in the menu, held until Enter starts the transfer.
  Bytes chosen;
  bool stdin_open = true;
  std::string input;
  std::size_t shown_sent = 0;
  std::size_t shown_received = 0;

  auto start = [&](Bytes image) {
    if (!sim->StartSend(std::move(image), config.send)) {
      std::printf("Senden nicht möglich.\n");
      return false;
    }
    // A count that cannot occur, so that the progress line also appears while the count is still
    // 0.
    shown_sent = static_cast<std::size_t>(-1);
    mode = Mode::Sending;
    return true;
  };

  if (config.send_size || !config.send_file.empty()) {
    std::optional<Bytes> image =
        config.send_size ? fw::sim::GenerateImage(*config.send_size) : ReadFile(config.send_file);
    if (!image) {
      std::fprintf(stderr, "Fehler: %s nicht lesbar.\n", config.send_file.c_str());
      return 1;
    }
    start(std::move(*image));
  } else if (tty_in) {
    ShowMenu(menu);
  }

  while (!g_quit.load()) {
    pollfd in{STDIN_FILENO, POLLIN, 0};
    // Waits at most 100 ms, which sets the pace of the loop. Once stdin has ended it is no longer
    // polled, as it would report ready at once and the loop would spin; the call then merely
    // sleeps.
    if (::poll(&in, stdin_open ? 1 : 0, 100) > 0) {
      char buffer[256];
      const ssize_t n = ::read(STDIN_FILENO, buffer, sizeof buffer);
      if (n <= 0) {
        stdin_open = false;  // scripts: go on until the program or a signal ends us
      } else {
        input.append(buffer, static_cast<std::size_t>(n));
      }
    }
    // A read can bring part of a line or several at once. Complete lines are handled here one
    // after the other, and what follows the last line feed stays in `input` for the next pass.
    for (std::size_t eol; (eol = input.find('\n')) != std::string::npos;) {
      const std::string line = input.substr(0, eol);
      input.erase(0, eol + 1);
      if (line == "q") {
        g_quit.store(true);
        break;
      }
      if (mode == Mode::Menu) {
        const std::optional<std::size_t> choice = ParseCount(line);
        // With five entries, "0", "6" and "abc" only show the menu again. Ruling out 0 also
        // protects the subtraction below.
        if (!choice || *choice < 1 || *choice > menu.size()) {
          ShowMenu(menu);
          continue;
        }
        const MenuEntry& entry = menu[*choice - 1];
        std::optional<Bytes> image =
            entry.file.empty() ? fw::sim::GenerateImage(entry.size) : ReadFile(entry.file);
        if (!image) {
          std::printf("%s nicht lesbar.\n", entry.file.c_str());
          ShowMenu(menu);
          continue;
        }
        chosen = std::move(*image);
        std::printf("Enter drücken, um die Übertragung am Sender zu starten.\n");
        std::fflush(stdout);
        mode = Mode::Confirm;
      } else if (mode == Mode::Confirm) {
        start(std::move(chosen));
      }
    }

    if (child > 0 && ::waitpid(child, &child_status, WNOHANG) == child) {
      // The process has been collected, so its number must not be signalled or waited for again at
      // the end. Its status stays in child_status for the exit code.
      child = -1;
      break;
    }

    if (mode == Mode::Sending) {
      const fw::sim::SendStatus status = sim->Status();
      // Only a terminal gets the running count, written over itself with a carriage return. A pipe
      // gets just the closing line.
      if (tty_out && status.sent != shown_sent) {
        std::printf("\rSende mit %u Baud: %zu/%zu Bytes", status.baud, status.sent, status.total);
        std::fflush(stdout);
        shown_sent = status.sent;
      }
      if (!status.running) {
        std::printf("%sÜbertragung beendet: %zu Bytes gesendet.\n", tty_out ? "\n" : "",
                    status.sent);
        if (sim->HungUp()) {
          // A pulled cable: the old node is gone; plug in a new one.
          std::printf("Leitung getrennt.\n");
          // The old line goes before the new one is made, since both are created from the same
          // options and so use the same link path.
          sim.reset();
          sim = Connect(config.sim);
          // Leaves sim null, which is why it is tested again after the loop.
          if (!sim) break;
          std::printf("Neuer Anschluss: %s\n", sim->SlavePath().c_str());
          // The new simulator counts its received bytes from 0.
          shown_received = 0;
        }
        mode = Mode::Menu;
        if (tty_in && stdin_open) ShowMenu(menu);
      }
    }

    const std::size_t received = sim->ReceivedCount();
    if (received != shown_received) {
      std::printf("%sEmpfang: %zu Bytes%s", tty_out ? "\r" : "", received, tty_out ? "" : "\n");
      std::fflush(stdout);
      shown_received = received;
    }
    const std::optional<Clock::time_point> last = sim->LastByteTime();
    // The line has no end mark, so silence ends a reception: with the last byte at 10.0 s, the
    // first pass from 11.5 s on closes it. A pause of that length within a transfer would split it
    // in two.
    if (received > 0 && last && Clock::now() - *last >= kQuietEnd) {
      const Bytes bytes = sim->TakeReceived();
      // Reports the size of what was taken, as more may have arrived since the count above was
      // read.
      std::printf("%sEmpfang beendet: %zu Bytes\n", tty_out ? "\n" : "", bytes.size());
      if (!config.save_dir.empty()) Save(config.save_dir, bytes);
      shown_received = 0;
      // Shown only when the menu is what we wait for; a reception can also end while an image
      // awaits Enter or is being sent.
      if (mode == Mode::Menu && tty_in && stdin_open) ShowMenu(menu);
    }
  }

  if (sim) sim->Stop();
  // Still positive only if the program was not collected in the loop.
  if (child > 0) {
    // We were interrupted or quit: take the program down with us, kindly first.
    ::kill(child, SIGTERM);
    bool reaped = false;
    // Thirty tries of 100 ms give it about three seconds to end by itself. After that it is
    // killed, and the blocking wait collects it so that its status is known.
    for (int i = 0; i < 30 && !reaped; ++i) {
      reaped = ::waitpid(child, &child_status, WNOHANG) == child;
      if (!reaped) ::usleep(100'000);
    }
    if (!reaped) {
      ::kill(child, SIGKILL);
      ::waitpid(child, &child_status, 0);
    }
  }
  if (config.exec.empty()) return 0;
  // A program ended by a signal has no exit code of its own and counts as 1.
  return WIFEXITED(child_status) ? WEXITSTATUS(child_status) : 1;
}
