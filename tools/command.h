// Sub-commands of the `tessaron` command-line host. Each cmd_*.cpp describes its command in a Spec (the
// one text that --help, the man page and the shell completion are made from) and registers it with a
// static RegisterCommand object; main() looks the first argument up, parses the options against the Spec
// (answering -h/--help before anything else happens) and calls the command with what it found.
#pragma once

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "json/json.h"

namespace tessaron::cli {

// Exit statuses of every sub-command (also in the man pages).
inline constexpr int kExitOk = 0;
inline constexpr int kExitFailed = 1;  // the work failed; standard error says why
inline constexpr int kExitUsage = 2;   // the command line was wrong

struct Option {
  std::string name;       // "--driver"
  std::string shortName;  // "-y", or empty
  std::string arg;        // the value's placeholder ("N"), empty for a switch
  std::string help;       // meaning, range and default, one paragraph
  bool repeat = false;    // may be given more than once (every value is kept)
};

// How the shell completes a command's operands.
enum class Operand { None, File, Directory, Avi };

struct Spec {
  std::string name;
  std::vector<std::string> synopsis;  // argument lines after "tessaron NAME"
  std::string summary;                // one line, lower case, no full stop
  std::string description;            // paragraphs separated by blank lines
  std::vector<Option> options;
  std::vector<std::string> examples;  // command lines, each may be followed by "\n# what it does"
  Operand operand = Operand::None;
  std::string extraExit = "";  // further exit-status text, when a command has its own
};

// What the parser found on a command line.
class Args {
 public:
  bool has(const std::string& name) const { return values_.count(name) != 0; }
  // The last value of an option (empty when absent).
  std::string value(const std::string& name) const;
  const std::vector<std::string>& values(const std::string& name) const;
  const std::vector<std::string>& operands() const { return operands_; }
  const std::string& command() const { return command_; }

  // Parsing; see Parse.
  void add(const std::string& name, std::string value) { values_[name].push_back(std::move(value)); }
  void addOperand(std::string operand) { operands_.push_back(std::move(operand)); }
  void setCommand(std::string command) { command_ = std::move(command); }
  void setSynopsis(std::vector<std::string> synopsis) { synopsis_ = std::move(synopsis); }
  const std::vector<std::string>& synopsis() const { return synopsis_; }

 private:
  std::string command_;
  std::vector<std::string> synopsis_;
  std::map<std::string, std::vector<std::string>> values_;
  std::vector<std::string> operands_;
};

using CommandFn = int (*)(const Args& args);

struct Command {
  Spec spec;
  CommandFn run;
};

std::vector<Command>& commands();
const Command* findCommand(const std::string& name);

struct RegisterCommand {
  RegisterCommand(Spec spec, CommandFn run) { commands().push_back(Command{std::move(spec), run}); }
};

// argv[0] is the command's name. Returns -1 and fills args when the command should run; otherwise the
// exit status (0 after --help, 2 after an error, which it reports).
int Parse(const Spec& spec, int argc, char** argv, Args* args);

// The texts made from a Spec.
std::string HelpText(const Spec& spec);
std::string ManPage(const Spec& spec);
std::string MainManPage();
std::string MainHelpText();
std::string BashCompletion();
std::string VersionText();

// ---- Messages and values, all reported as "tessaron COMMAND: ..." on standard error.

// printf-style message on standard error, prefixed with "tessaron COMMAND: ".
void Error(const Args& args, const char* format, ...) __attribute__((format(printf, 2, 3)));
// The candidate nearest to a mistyped word ("--fram" -> "--frames"), "" when none is near.
std::string Suggest(const std::string& word, const std::vector<std::string>& candidates);
// A note or warning (not an error): like Error, but not under -q.
void Note(const Args& args, const char* format, ...) __attribute__((format(printf, 2, 3)));
// -q was given: only errors on standard error.
bool Quiet();
// Reports a usage error and returns kExitUsage.
int Usage(const Args& args, const char* format, ...) __attribute__((format(printf, 2, 3)));

// Whole numbers and decimals of an option within [minimum, maximum]; false (after a usage message that
// gives the range) when the text is not such a number. Absent options leave *value as it is.
bool IntOption(const Args& args, const std::string& name, long minimum, long maximum, long* value);
bool DoubleOption(const Args& args, const std::string& name, double minimum, double maximum, double* value);
// "WIDTHxHEIGHT", each 1..maximum.
bool SizeOption(const Args& args, const std::string& name, long maximum, long* width, long* height);

// --json of a command that answers in JSON, and the answer on standard output (one object, indented,
// a newline after it).
Option JsonOption();
void PrintJson(const json::Value& value);

}  // namespace tessaron::cli
