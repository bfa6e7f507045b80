/*
 * Turns the words of a command line into one call of a Run function and hands back its exit
 * status. RunCommandLine declares the commands and options to CLI11, but lets it neither print
 * help nor judge values: words CLI11 cannot place, words after "--" and values left empty are
 * checked here, so that errors come out in German through WrongUse. Each command's checks run in
 * the same order: leftover words, words after "--", help, and then what is missing or has a wrong
 * value. Only a command line that passes them reaches RunTransfer, RunPorts and the others. Usage
 * and Help build the texts, and Write puts them out under the name the program was started as.
 */
#include "app/CommandLine.h"

#include <CLI/CLI.hpp>

#include <algorithm>
#include <charconv>
#include <initializer_list>
#include <iterator>
#include <optional>
#include <string_view>

#include "app/CliCommands.h"
#include "res/Version.h"
#include "transfer/TransmitterTypes.h"

namespace fw::app {

namespace {

using transfer::SaveScope;
using transfer::TransmitterType;

// The usage and help texts spell this name out in their literals and Write searches for it, so the
// constant and the literals have to change together.
constexpr std::string_view kProgram = "funkwart";

// The texts below call the program "funkwart"; the Windows console twin
// has a name of its own.
void Write(std::ostream& to, const CommandLineContext& context, std::string text) {
  // With the standard name the text goes out as it is, without a search.
  if (context.program != kProgram) {
    // Replaces each occurrence from left to right, wherever in the text it stands.
    for (std::size_t at = 0; (at = text.find(kProgram, at)) != std::string::npos;) {
      text.replace(at, kProgram.size(), context.program);
      // Goes on behind the inserted name. If that name itself contains "funkwart", a search from
      // the old place would find it again and the loop would not end. In "Aufruf: funkwart backup"
      // the hit is at 8; with a name of 9 characters the search resumes at 17.
      at += context.program.size();
    }
  }
  to << text;
  to.flush();
}
// The largest value --wait takes, itself included. ParseSeconds tests against it and the error
// text prints it, so both follow a change here.
constexpr std::chrono::seconds kLongestWait{3600};

// "MC18, MC18/MC20, MC22 oder MC24", from the type table; `only`: the
// types that offer the choice of scope.
std::string TypeNames(bool onlyWithScope = false) {
  // The views point at the names TypeName returns and are used only within this call; the text
  // handed back is a copy.
  std::vector<std::string_view> names;
  for (int i = 0; i < transfer::kTypeCount; ++i) {
    // Relies on the enumerators of TransmitterType running from 0 to kTypeCount - 1 without a gap.
    const auto t = static_cast<TransmitterType>(i);
    if (!onlyWithScope || transfer::OffersAllModels(t)) names.push_back(transfer::TypeName(t));
  }
  std::string text;
  for (std::size_t i = 0; i < names.size(); ++i) {
    // The separator goes before a name, so a single name gets none. With four names, i = 1 and 2
    // add ", " and i = 3, the last, adds " oder ".
    if (i > 0) text += i + 1 == names.size() ? " oder " : ", ";
    text += names[i];
  }
  return text;
}

// German quotation marks, in UTF-8, around a word the user typed or could type.
std::string Quoted(std::string_view s) {
  return "„" + std::string(s) + "“";
}

// The call syntax of one command, ending in a newline so that Help and WrongUse can append
// directly. An empty or unknown name gets the general line at the end.
std::string Usage(std::string_view command) {
  if (command == "backup") {
    return "Aufruf: funkwart backup --type TYP [--scope one|all] [--port PORT] [--wait SEKUNDEN]\n"
           "                       [--force] [--quiet] DATEI\n";
  }
  if (command == "restore") {
    return "Aufruf: funkwart restore --type TYP [--port PORT] [--force] [--quiet] DATEI\n";
  }
  if (command == "verify") {
    return "Aufruf: funkwart verify --type TYP [--scope one|all] [--port PORT] [--wait SEKUNDEN]\n"
           "                       [--force] [--quiet] DATEI\n";
  }
  if (command == "compare") return "Aufruf: funkwart compare DATEI DATEI\n";
  if (command == "cable-test") {
    return "Aufruf: funkwart cable-test [--type TYP] [--port PORT] [--quiet]\n";
  }
  if (command == "ports") return "Aufruf: funkwart ports\n";
  if (command == "history") return "Aufruf: funkwart history\n";
  if (command == "report") return "Aufruf: funkwart report DATEI\n";
  if (command == "help") return "Aufruf: funkwart help [BEFEHL]\n";
  return "Aufruf: funkwart [BEFEHL [OPTIONEN]]\n";
}

// Shared by the general help and the help of backup and restore; verify, compare, cable-test and
// report describe their own values, because there 0 and 1 mean something else. The numbers are
// written out here and have to match the kExit constants the commands return.
std::string ExitStatusHelp() {
  return "Rückgabewert:\n"
         "  0    erledigt: Daten gespeichert, ganz gesendet, oder gleich\n"
         "  1    Übertragung fehlgeschlagen: nichts gespeichert, der Sender hat\n"
         "       weniger als die Datei erhalten, oder Sender und Datei sind anders\n"
         "  2    falscher Aufruf\n"
         "  3    der Anschluss lässt sich nicht öffnen\n"
         "  4    der Adapter kann die Leitung des Sendertyps nicht (ohne --force)\n"
         "  130  mit Strg+C abgebrochen (143: SIGTERM, 129: SIGHUP); die alte Datei\n"
         "       bleibt, wie sie war\n";
}

// An option and what it does, the text in a column of its own and wrapped
// to the lines given.
std::string OptionHelp(std::string_view option, std::initializer_list<std::string> lines) {
  // The column, counted from 0, in which the explanations start.
  constexpr std::size_t kColumn = 23;
  std::string text;
  std::string head = "  " + std::string(option);
  for (const std::string& line : lines) {
    // Pads to the column, but by at least one blank, so that a long option does not run into its
    // text. "  -p, --port PORT" has 17 characters and is filled up to 23; a head of 24 would
    // become 25.
    head.resize(std::max(head.size() + 1, kColumn), ' ');
    text += head + line + "\n";
    // The option stands only on the first line. The emptied head is padded to 23 blanks for the
    // next one, which puts the lines below each other.
    head.clear();
  }
  return text;
}

// The help of one command, or the general help for an empty or unknown name; RunCommandLine
// therefore checks a topic with IsCommand first. `window` matters only in the general help, where
// it adds the sentence about starting without a command.
std::string Help(std::string_view command, bool window = false) {
  const std::string portHelp = OptionHelp(
      "-p, --port PORT", {"COM1, COM2, ein Gerät aus „funkwart ports“",
                          "(/dev/ttyUSB0, ttyUSB0) oder seine Kennung; ohne:",
                          "der Anschluss aus conf.ini, wie ihn das Fenster", "beim Start wählt"});
  const std::string typeHelp =
      OptionHelp("-t, --type TYP", {TypeNames(), "(Groß- und Kleinschreibung egal)"});
  const std::string quietHelp = OptionHelp("-q, --quiet", {"nur das Ergebnis und Fehler ausgeben"});
  // For the commands that receive. Restore has a text of its own, since there --force also lets a
  // file of unexpected size through.
  const std::string adapterForce = OptionHelp(
      "-f, --force", {"auch über einen Adapter, der die Leitung des", "Typs nicht kann"});
  if (command == "backup") {
    return Usage(command) +
           "\n"
           "Empfängt die Daten des Senders („Daten empf.“) und speichert sie in DATEI.\n"
           "Erst den Befehl starten, dann am Sender die Übertragung beginnen. DATEI wird\n"
           "erst ersetzt, wenn alle Daten da sind; sonst bleibt sie, wie sie war.\n"
           "\n" +
           typeHelp +
           OptionHelp("-s, --scope one|all",
                      {"ein Modell (Vorgabe) oder alle Modelle; nur bei", TypeNames(true)}) +
           portHelp +
           OptionHelp("-w, --wait SEKUNDEN", {"so lange auf das erste Byte warten (Vorgabe 60)"}) +
           adapterForce + quietHelp + "\n" + ExitStatusHelp();
  }
  if (command == "restore") {
    return Usage(command) +
           "\n"
           "Sendet DATEI zum Sender („Daten senden“). Den Sender vorher in den\n"
           "Empfangsmode setzen. Eine leere Datei und eine über 64 KiB werden nie gesendet,\n"
           "eine Datei, deren Größe zu keiner Sicherung des Typs passt, nur mit --force.\n"
           "\n" +
           typeHelp + portHelp +
           OptionHelp("-f, --force", {"auch eine Datei senden, deren Größe nicht zum",
                                      "Typ passt, und auch über einen Adapter, der",
                                      "die Leitung des Typs nicht kann"}) +
           quietHelp + "\n" + ExitStatusHelp();
  }
  if (command == "verify") {
    return Usage(command) +
           "\n"
           "Prüft eine Übertragung: empfängt die Daten des Senders wie backup, schreibt\n"
           "aber nichts, und vergleicht sie mit DATEI. Erst den Befehl starten, dann am\n"
           "Sender die Übertragung beginnen. Erwartet werden so viele Bytes, wie DATEI\n"
           "hat, mit --scope so viele, wie der Umfang hat.\n"
           "\n" +
           typeHelp +
           OptionHelp("-s, --scope one|all",
                      {"ein Modell oder alle Modelle; nur bei", TypeNames(true)}) +
           portHelp +
           OptionHelp("-w, --wait SEKUNDEN", {"so lange auf das erste Byte warten (Vorgabe 60)"}) +
           adapterForce + quietHelp +
           "\n"
           "Rückgabewert:\n"
           "  0    der Sender stimmt mit DATEI überein\n"
           "  1    anders, kürzer oder länger als DATEI, oder keine Daten vom Sender\n"
           "  2    falscher Aufruf\n"
           "  3    der Anschluss lässt sich nicht öffnen\n"
           "  4    der Adapter kann die Leitung des Sendertyps nicht (ohne --force)\n"
           "  130  mit Strg+C abgebrochen (143: SIGTERM, 129: SIGHUP)\n";
  }
  if (command == "compare") {
    return Usage(command) +
           "\n"
           "Vergleicht zwei Sicherungen Byte für Byte: gleich, wie viele Bytes anders\n"
           "sind und die ersten drei Stellen, oder wie viele Bytes jede hat.\n"
           "\n"
           "Rückgabewert:\n"
           "  0    gleich\n"
           "  1    anders\n"
           "  2    falscher Aufruf, oder eine Datei lässt sich nicht lesen\n";
  }
  if (command == "cable-test") {
    return Usage(command) +
           "\n"
           "Prüft Kabel und Adapter ohne Sender: am Ende des Kabels Pin 2 und 3 verbinden\n"
           "(beim 9-poligen Stecker: Empfangen und Senden), den Sender abziehen, dann den\n"
           "Befehl starten. Ein Muster mit jedem Bytewert geht mit den Leitungseinstellungen\n"
           "des Typs hinaus (8 Datenbits, gerade Parität, 2 Stoppbits) und kommt über die\n"
           "Brücke zurück, etwa 3 Sekunden lang. Geprüft wird, dass jedes Byte unverändert\n"
           "zurückkommt, ohne Paritäts-, Rahmen- oder Überlauffehler, und der Takt, mit\n"
           "dem der Adapter wirklich sendet, gemessen am Echo: manche USB-Adapter laufen\n"
           "still mit 9600 oder 3600 statt 4000 Baud, obwohl ihr Treiber 4000 meldet.\n"
           "\n" +
           OptionHelp("-t, --type TYP",
                      {TypeNames() + "; gibt den Takt vor", "(ohne: der Typ aus conf.ini)"}) +
           portHelp + quietHelp +
           "\n"
           "Rückgabewert:\n"
           "  0    Kabel und Adapter in Ordnung\n"
           "  1    ein Fehler gefunden: nichts kam zurück, Bytes fehlen, sind zu viel oder\n"
           "       verändert, Leitungsfehler, oder der Takt weicht ab\n"
           "  2    falscher Aufruf\n"
           "  3    der Anschluss lässt sich nicht öffnen\n"
           "  130  mit Strg+C abgebrochen (143: SIGTERM, 129: SIGHUP)\n";
  }
  if (command == "ports") {
    return Usage(command) +
           "\n"
           "Listet die Anschlüsse: COM1, COM2 und jedes serielle Gerät des Systems, eine\n"
           "Zeile je Anschluss mit sieben Feldern, durch Tabulatoren getrennt: was --port\n"
           "nimmt, das Gerät, der Name in der Liste des Fensters, die Kennung eines\n"
           "Adapters (gleich bei jedem Einstecken; leer bei COM1 und COM2), sein Chip\n"
           "und was der Chip bei 4000 Baud (MC18, MC18/MC20) und bei 4800 Baud (MC22,\n"
           "MC24) mit 8E2 kann: geeignet, geeignet mit kleiner Abweichung, ungeeignet\n"
           "oder unbekannt (die drei leer, wo das System keinen Chip nennt).\n";
  }
  if (command == "history") {
    return Usage(command) +
           "\n"
           "Listet die Kopien aller Sicherungen, die neueste zuerst: jede Datei, die\n"
           "empfangen, beim Empfang ersetzt oder gesendet wurde, bleibt ein Jahr lang und\n"
           "mindestens unter den letzten 50 im Ordner der Kopien ($XDG_DATA_HOME/funkwart,\n"
           "sonst ~/.local/share/funkwart; unter Windows %LOCALAPPDATA%\\Funkwart).\n"
           "Eine Zeile je Kopie mit sechs Feldern, durch Tabulatoren getrennt: Datum und\n"
           "Uhrzeit (UTC), Sendertyp, was sie war (empfangen, ersetzt, gesendet), Größe in\n"
           "Bytes, der Anfang ihrer SHA-256-Summe und der Pfad, den „funkwart restore“\n"
           "nimmt.\n";
  }
  if (command == "report") {
    return Usage(command) +
           "\n"
           "Schreibt einen Bericht für jemanden, der hilft, in DATEI („-“: auf die\n"
           "Standardausgabe): Programmversion, System und Kernel, jeden Anschluss mit\n"
           "seinem Treiber und der Kennung des Adapters, und die letzten Einträge des\n"
           "Protokolls. Das Protokoll hält die letzten 200 Übertragungen und Kabeltests\n"
           "fest, in protokoll.txt im Ordner der Kopien ($XDG_DATA_HOME/funkwart, sonst\n"
           "~/.local/share/funkwart; unter Windows %LOCALAPPDATA%\\Funkwart). Der\n"
           "Bericht nennt weder Benutzer noch Rechner; der persönliche Ordner steht als ~.\n"
           "\n"
           "Rückgabewert:\n"
           "  0    Bericht geschrieben\n"
           "  1    DATEI lässt sich nicht schreiben\n"
           "  2    falscher Aufruf\n";
  }
  if (command == "help") return Usage(command) + "\nZeigt die Hilfe zu BEFEHL.\n";
  return Usage({}) + (window ? "\nOhne Befehl öffnet funkwart das Fenster.\n" : "") +
         "\n"
         "Befehle:\n"
         "  backup   Daten vom Sender empfangen und in einer Datei speichern\n"
         "  restore  eine Datei zum Sender senden\n"
         "  verify   die Daten des Senders mit einer Datei vergleichen\n"
         "  compare  zwei Sicherungen vergleichen\n"
         "  ports    die Anschlüsse auflisten\n"
         "  history  die Kopien aller Sicherungen auflisten\n"
         "  report   einen Bericht für die Hilfe schreiben\n"
         "  cable-test  Kabel und Adapter mit einer Brücke prüfen\n"
         "  help     die Hilfe zu einem Befehl zeigen\n"
         "\n"
         "Optionen:\n"
         "  -h, --help   diese Hilfe zeigen\n"
         "  --version    Programmname und Version zeigen\n"
         "\n"
         "Meldungen und Fortschritt stehen auf der Standardfehlerausgabe, das Ergebnis\n"
         "in ihrer letzten Zeile.\n"
         "\n" +
         ExitStatusHelp() +
         "\n"
         "„funkwart help BEFEHL“ zeigt die Optionen eines Befehls.\n";
}

// Decides which topics "help" accepts. A new command needs an entry here as well as a subcommand
// in RunCommandLine and its branches in Usage and Help; without this entry "help" calls it unknown
// although it runs.
bool IsCommand(std::string_view name) {
  return name == "backup" || name == "restore" || name == "verify" || name == "compare" ||
         name == "ports" || name == "history" || name == "report" || name == "cable-test" ||
         name == "help";
}

// A wrong command line: what was wrong, then how it is used.
int WrongUse(const CommandLineContext& context, std::string_view command, const std::string& what) {
  // The message starts with the program and, where known, the command: "funkwart backup: DATEI
  // fehlt.", then the usage line and the hint.
  std::string prefix(kProgram);
  if (!command.empty()) prefix += " " + std::string(command);
  // The hint names a topic only where there is one to look up: "funkwart help backup" after an
  // error in backup, plain "funkwart help" after one in help itself or before a command was
  // recognised.
  const bool named = !command.empty() && command != "help";
  Write(context.err, context,
        prefix + ": " + what + "\n" + Usage(command) + "„funkwart help" +
            (named ? " " + std::string(command) : std::string()) + "“ zeigt mehr.\n");
  // Handed back so that a check can report and leave in one return statement.
  return kExitUsage;
}

// The options of one command as CLI11 fills them.
struct Given {
  // A string is empty both when its option is absent and when it was given without a value; only
  // the option's count() tells the two apart.
  std::string type, scope, port, wait, file, second, topic;
  bool force = false, quiet = false, help = false;
};

// Adds an option that takes a value; given without one it is left empty,
// which the checks below report in words of their own.
CLI::Option* ValueOption(CLI::App& app, const std::string& names, std::string& into) {
  // Between no value and one. Of a repeated option the last counts: "--port COM1 --port COM2"
  // takes COM2 instead of being refused.
  return app.add_option(names, into)
      ->expected(0, 1)
      ->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
}

std::optional<std::chrono::seconds> ParseSeconds(std::string_view text) {
  unsigned value = 0;
  // from_chars skips no blanks and takes no sign for an unsigned number, so " 5", "+5" and "-5"
  // fail. A number too large for unsigned comes back as an error, not wrapped round.
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The whole text has to be the number: "60s" stops before the "s" and is refused. 0 is refused
  // too, 1 and 3600 are taken, 3601 is not.
  if (ec != std::errc() || end != text.data() + text.size() || value == 0 ||
      value > kLongestWait.count()) {
    return std::nullopt;
  }
  return std::chrono::seconds(value);
}

}  // namespace

int RunCommandLine(const std::vector<std::string>& args, const CommandLineContext& context) {
  CLI::App app;
  // Without arguments this removes CLI11's own help option, which would end parse with an
  // exception. -h becomes a plain flag, and the answer comes from Help.
  app.set_help_flag();
  // Words CLI11 cannot place are kept for remaining() rather than thrown as an error; leftOver
  // words the message for them.
  app.allow_extras();
  // One command: a later word that names another is its argument (a file
  // may be called "ports").
  app.require_subcommand(0, 1);
  // Only `help` of this one is used: a -h before the command, as in "funkwart -h backup", which
  // then shows the help of backup.
  Given top;
  app.add_flag("-h,--help", top.help);
  bool version = false;
  app.add_flag("--version", version);

  auto command = [&app](const char* name) {
    // The subcommand belongs to `app`; the pointers are valid as long as it lives.
    CLI::App* sub = app.add_subcommand(name);
    sub->set_help_flag();
    sub->allow_extras();
    return sub;
  };
  CLI::App* backup = command("backup");
  CLI::App* restore = command("restore");
  CLI::App* verify = command("verify");
  CLI::App* compare = command("compare");
  CLI::App* ports = command("ports");
  CLI::App* history = command("history");
  CLI::App* report = command("report");
  CLI::App* help = command("help");
  CLI::App* cable = command("cable-test");
  // One set for each command, so that no value of one can show up in another. CLI11 writes into
  // them through references during parse, so they have to outlive it.
  Given b, r, v, c, p, k, h, rp, t;
  struct Options {
    // Kept for their count() and name once parsing is done. Scope and wait stay null for restore,
    // which does not offer them.
    CLI::Option* type = nullptr;
    CLI::Option* scope = nullptr;
    CLI::Option* port = nullptr;
    CLI::Option* wait = nullptr;
  };
  auto transferOptions = [](CLI::App* sub, Given& g, bool receives) {
    Options o;
    sub->add_flag("-h,--help", g.help);
    o.type = ValueOption(*sub, "-t,--type", g.type);
    o.port = ValueOption(*sub, "-p,--port", g.port);
    // Restore does not get these two, so "restore --wait 5" ends among the leftover words as an
    // unknown option.
    if (receives) {
      o.scope = ValueOption(*sub, "-s,--scope", g.scope);
      o.wait = ValueOption(*sub, "-w,--wait", g.wait);
    }
    sub->add_flag("-f,--force", g.force);
    sub->add_flag("-q,--quiet", g.quiet);
    // Not marked as required: a missing file is reported further down in this program's words, and
    // help works without one.
    sub->add_option("file", g.file);
    return o;
  };
  const Options bo = transferOptions(backup, b, true);
  const Options ro = transferOptions(restore, r, false);
  const Options vo = transferOptions(verify, v, true);
  compare->add_flag("-h,--help", c.help);
  compare->add_option("first", c.file);
  compare->add_option("second", c.second);
  ports->add_flag("-h,--help", p.help);
  history->add_flag("-h,--help", k.help);
  report->add_flag("-h,--help", rp.help);
  report->add_option("file", rp.file);
  help->add_flag("-h,--help", h.help);
  help->add_option("command", h.topic);
  cable->add_flag("-h,--help", t.help);
  CLI::Option* const cableType = ValueOption(*cable, "-t,--type", t.type);
  CLI::Option* const cablePort = ValueOption(*cable, "-p,--port", t.port);
  cable->add_flag("-q,--quiet", t.quiet);

  // Everything after "--" is a file or command name, even one that starts
  // with "-"; this CLI11 leaves the mark itself among the extras, so the
  // words after it are set aside here.
  const auto mark = std::find(args.begin(), args.end(), "--");
  // Only the first "--" is the mark; a later one is a word like the others. "backup -q -- -x"
  // gives CLI11 "backup" and "-q" and sets "-x" aside. Without a mark the range is empty, and the
  // test keeps mark + 1 from passing the end.
  const std::vector<std::string> afterMark(mark == args.end() ? mark : mark + 1, args.end());
  // CLI11 takes the arguments last first.
  std::vector<std::string> reversed(std::make_reverse_iterator(mark), args.rend());
  // Parsing only fills the flags and strings above; no command has run yet when it fails.
  try {
    app.parse(reversed);
  } catch (const CLI::ParseError& e) {
    // Unknown words are left over, values are checked below: what is left
    // for CLI11 to refuse is rare, and said in its words.
    return WrongUse(context, {}, std::string("falscher Aufruf (") + e.what() + ").");
  }

  // What CLI11 did not take: an unknown command or option, or one argument
  // too many.
  auto leftOver = [&](CLI::App* sub, std::string_view name) -> std::optional<int> {
    // The extras of this level only: those of `app` are words outside a command, those of a
    // subcommand the words it could not use.
    const std::vector<std::string> extra = sub->remaining();
    if (extra.empty()) return std::nullopt;
    // Only the first is reported, even if there are more.
    const std::string& first = extra.front();
    // Outside a command a word without a dash can only have been meant as a command; inside one it
    // is an argument beyond the places there are.
    if (sub == &app) {
      if (first.starts_with("-"))
        return WrongUse(context, name, "unbekannte Option " + Quoted(first) + ".");
      return WrongUse(context, name, "unbekannter Befehl " + Quoted(first) + ".");
    }
    // A lone "-" counts as an argument, not an option, since report takes it for standard output.
    if (first.starts_with("-") && first.size() > 1) {
      return WrongUse(context, name, "unbekannte Option " + Quoted(first) + ".");
    }
    return WrongUse(context, name, "ein Argument zu viel: " + Quoted(first) + ".");
  };
  // Comes before version and help, so "funkwart --version foo" is an error and prints no version.
  if (auto e = leftOver(&app, {})) return *e;
  // The words after "--" fill the one place for a name that is left.
  auto takeAfterMark = [&](std::string& into, std::string_view name) -> std::optional<int> {
    if (afterMark.empty()) return std::nullopt;
    // Names the first word without a place. With `into` still empty the first word fits and the
    // second is too many: "backup -- a b" reports "b". With it filled, as in "backup a -- b", the
    // first is already too many.
    if (!into.empty() || afterMark.size() > 1) {
      const std::string& extra = into.empty() ? afterMark[1] : afterMark[0];
      return WrongUse(context, name, "ein Argument zu viel: " + Quoted(extra) + ".");
    }
    into = afterMark.front();
    return std::nullopt;
  };
  // No command was found before the mark, so the word after it is taken as a mistyped command; it
  // does not start one, even if it is called "ports".
  if (app.get_subcommands().empty() && !afterMark.empty()) {
    return WrongUse(context, {}, "unbekannter Befehl " + Quoted(afterMark.front()) + ".");
  }

  // Wins over a command that follows it: "funkwart --version ports" prints the version and lists
  // nothing.
  if (version) {
    Write(context.out, context, std::string(kProgram) + " " + version::kNumeric + "\n");
    return kExitDone;
  }
  // With a command present the flag is left to that command's branch.
  if (top.help && app.get_subcommands().empty()) {
    Write(context.out, context, Help({}, context.windowWithoutArguments));
    return kExitDone;
  }

  if (ports->parsed()) {
    if (auto e = leftOver(ports, "ports")) return *e;
    // This command takes no name. Two or more words after the mark are refused within
    // takeAfterMark, a single one lands in `none` and is refused just below.
    std::string none;
    if (auto e = takeAfterMark(none, "ports")) return *e;
    if (!none.empty())
      return WrongUse(context, "ports", "ein Argument zu viel: " + Quoted(none) + ".");
    // Asked only after the word checks, so "ports -h x" is an error rather than help.
    if (p.help || top.help) {
      Write(context.out, context, Help("ports"));
      return kExitDone;
    }
    return RunPorts(context);
  }
  if (history->parsed()) {
    if (auto e = leftOver(history, "history")) return *e;
    std::string none;
    if (auto e = takeAfterMark(none, "history")) return *e;
    if (!none.empty())
      return WrongUse(context, "history", "ein Argument zu viel: " + Quoted(none) + ".");
    if (k.help || top.help) {
      Write(context.out, context, Help("history"));
      return kExitDone;
    }
    return RunHistory(context);
  }
  if (report->parsed()) {
    if (auto e = leftOver(report, "report")) return *e;
    // Lets a report go to a file whose name starts with a dash: "report -- -x".
    if (auto e = takeAfterMark(rp.file, "report")) return *e;
    if (rp.help || top.help) {
      Write(context.out, context, Help("report"));
      return kExitDone;
    }
    // Asked after help, so that "report -h" needs no file.
    if (rp.file.empty()) return WrongUse(context, "report", "DATEI fehlt („-“: Standardausgabe).");
    return RunReport(rp.file, context);
  }
  if (help->parsed()) {
    if (auto e = leftOver(help, "help")) return *e;
    if (auto e = takeAfterMark(h.topic, "help")) return *e;
    // "help" and "help -h" show the general help; "help -h backup" has a topic and a flag, and
    // shows the help of "help" itself.
    if (h.topic.empty() || h.help || top.help) {
      Write(context.out, context,
            h.topic.empty() ? Help({}, context.windowWithoutArguments) : Help("help"));
      return kExitDone;
    }
    // Help would answer an unknown topic with the general text; this makes it an error instead.
    if (!IsCommand(h.topic)) {
      return WrongUse(context, "help", "unbekannter Befehl " + Quoted(h.topic) + ".");
    }
    Write(context.out, context, Help(h.topic));
    return kExitDone;
  }

  if (cable->parsed()) {
    constexpr std::string_view kName = "cable-test";
    if (auto e = leftOver(cable, kName)) return *e;
    std::string none;
    if (auto e = takeAfterMark(none, kName)) return *e;
    if (!none.empty())
      return WrongUse(context, kName, "ein Argument zu viel: " + Quoted(none) + ".");
    if (t.help || top.help) {
      Write(context.out, context, Help(kName));
      return kExitDone;
    }
    for (const auto& [opt, value] : {std::pair{cableType, t.type}, std::pair{cablePort, t.port}}) {
      // Given but empty. Without this check "--port" with its value forgotten would look like no
      // --port at all, and the test would run on the port from conf.ini.
      if (opt->count() > 0 && value.empty()) {
        return WrongUse(context, kName, opt->get_name() + " braucht einen Wert.");
      }
    }
    CableTestCommand cmd;
    // Left unset, RunCableTestCommand takes the type from conf.ini; a transfer has no such
    // fallback.
    if (!t.type.empty()) {
      cmd.type = transfer::TypeFromName(t.type);
      if (!cmd.type) {
        return WrongUse(
            context, kName,
            "unbekannter Sendertyp " + Quoted(t.type) + "; es gibt " + TypeNames() + ".");
      }
    }
    // An unset port, not an empty one, is what makes ResolvePort choose from conf.ini.
    if (!t.port.empty()) cmd.port = t.port;
    cmd.quiet = t.quiet;
    return RunCableTestCommand(cmd, context);
  }

  if (compare->parsed()) {
    if (auto e = leftOver(compare, "compare")) return *e;
    // The words after "--" fill the places for the two names in turn.
    std::vector<std::string> files;
    // Names before the mark come first, so "compare a -- -b" compares "a" with "-b", in that
    // order.
    for (const std::string* f : {&c.file, &c.second}) {
      if (!f->empty()) files.push_back(*f);
    }
    files.insert(files.end(), afterMark.begin(), afterMark.end());
    // Three names get this far only with the help of the mark; a third plain word was already left
    // over above. files[2] is the first one too many.
    if (files.size() > 2) {
      return WrongUse(context, "compare", "ein Argument zu viel: " + Quoted(files[2]) + ".");
    }
    if (c.help || top.help) {
      Write(context.out, context, Help("compare"));
      return kExitDone;
    }
    // Too few names is asked after help, too many before it.
    if (files.size() < 2) return WrongUse(context, "compare", "zwei Dateien nötig.");
    return RunCompare(files[0], files[1], context);
  }

  const bool isBackup = backup->parsed();
  const bool isVerify = verify->parsed();
  // Reached without any command, version or help flag, for example with no arguments at all.
  if (!isBackup && !isVerify && !restore->parsed()) {
    return WrongUse(context, {}, "Befehl fehlt.");
  }
  // A verify receives as a backup does, with the same options.
  const bool receives = isBackup || isVerify;
  // Name, values, options and subcommand are picked by the same order of tests; they have to stay
  // in step, or the values of one command would be checked against the options of another.
  const std::string_view name = isBackup ? "backup" : isVerify ? "verify" : "restore";
  Given& g = isBackup ? b : isVerify ? v : r;
  const Options& o = isBackup ? bo : isVerify ? vo : ro;
  if (auto e = leftOver(isBackup ? backup : isVerify ? verify : restore, name)) return *e;
  if (auto e = takeAfterMark(g.file, name)) return *e;
  // Before the checks for type and file, so that "backup -h" works on its own.
  if (g.help || top.help) {
    Write(context.out, context, Help(name));
    return kExitDone;
  }

  TransferCommand cmd;
  cmd.direction = isBackup ? Direction::Backup : isVerify ? Direction::Verify : Direction::Restore;
  cmd.force = g.force;
  cmd.quiet = g.quiet;
  auto needsValue = [&](CLI::Option* opt, const std::string& value) {
    // The null test is for restore, which has no scope and no wait.
    return opt != nullptr && opt->count() > 0 && value.empty();
  };
  // Runs before the checks of the values, so a bare "--type" is told that it needs a value, not
  // that it is missing.
  for (const auto& [opt, value] : {std::pair{o.type, g.type}, std::pair{o.port, g.port},
                                   std::pair{o.scope, g.scope}, std::pair{o.wait, g.wait}}) {
    if (needsValue(opt, value)) {
      return WrongUse(context, name, opt->get_name() + " braucht einen Wert.");
    }
  }
  // The type has to be given for a transfer: it sets the line speed, and a backup's size follows
  // from it and the scope.
  if (g.type.empty()) {
    return WrongUse(context, name, "--type fehlt: " + TypeNames() + ".");
  }
  const std::optional<TransmitterType> type = transfer::TypeFromName(g.type);
  if (!type) {
    return WrongUse(context, name,
                    "unbekannter Sendertyp " + Quoted(g.type) + "; es gibt " + TypeNames() + ".");
  }
  cmd.type = *type;
  if (receives && !g.scope.empty()) {
    // Set for "one" as well, although that is the default: for a verify it makes the scope's size
    // the expected one instead of the file's.
    cmd.scopeGiven = true;
    if (g.scope == "one") {
      cmd.scope = SaveScope::OneModel;
    } else if (g.scope == "all") {
      cmd.scope = SaveScope::AllModels;
    } else {
      return WrongUse(context, name,
                      "unbekannter Umfang " + Quoted(g.scope) + "; es gibt one und all.");
    }
    // Refuses "one" too where the type offers no choice. It comes after the word itself was
    // checked, so an unknown scope is reported first.
    if (!transfer::OffersAllModels(cmd.type)) {
      return WrongUse(context, name,
                      std::string(transfer::TypeName(cmd.type)) +
                          " hat keinen Umfang zur Wahl; --scope gilt für " + TypeNames(true) + ".");
    }
  }
  // Without --wait the default in TransferCommand, 60 seconds, stays.
  if (receives && !g.wait.empty()) {
    const auto wait = ParseSeconds(g.wait);
    if (!wait) {
      return WrongUse(context, name,
                      "--wait nimmt ganze Sekunden von 1 bis " +
                          std::to_string(kLongestWait.count()) + ", nicht " + Quoted(g.wait) + ".");
    }
    cmd.wait = *wait;
  }
  if (!g.port.empty()) cmd.port = g.port;
  // The last check: mistakes in the options are reported before a missing file.
  if (g.file.empty()) return WrongUse(context, name, "DATEI fehlt.");
  cmd.file = g.file;
  // From here the exit status is the transfer's own; the port is not opened before this call.
  return RunTransfer(cmd, context);
}

}  // namespace fw::app
