// The command table, the option parser and every text made from a command's Spec: --help, the man
// pages and the bash completion.
#include <tessaron/version.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>

#include "command.h"

namespace tessaron::cli {

// Keeps the registry of commands and turns the words after a command's name into an Args, or a
// Spec into finished text. Parse looks each option up through findOption and stores its value as a
// string; IntOption, DoubleOption and SizeOption later check and convert those strings, reporting
// bad ones through Usage. The text makers only build and return strings from the same Specs, so an
// option added to a Spec reaches the parser, the help and the completion together. The state
// shared here is the registry, built on the first call to commands(), and the quiet flag that
// Parse sets and Note obeys.
std::vector<Command>& commands() {
  static std::vector<Command> list;
  return list;
}

// The result points into the registry's vector, so it dangles if a command is added afterwards and
// the vector grows. Register everything before looking anything up.
const Command* findCommand(const std::string& name) {
  for (const auto& c : commands())
    if (c.spec.name == name) return &c;
  return nullptr;
}

// The last value given wins. An option that is absent and a flag stored with an empty value both
// give an empty string, so use has() to tell them apart. The key is the long name, because Parse
// stores values under it even when the short one was typed.
std::string Args::value(const std::string& name) const {
  auto it = values_.find(name);
  return it == values_.end() || it->second.empty() ? std::string() : it->second.back();
}

const std::vector<std::string>& Args::values(const std::string& name) const {
  // The function returns a reference, so the empty answer has to outlive the call; a local vector
  // would be gone by then.
  static const std::vector<std::string> none;
  auto it = values_.find(name);
  return it == values_.end() ? none : it->second;
}

namespace {

const Option kHelp{"--help", "-h", "", "Show this help and exit; nothing else happens."};
const Option kQuiet{"--quiet", "-q", "",
                    "Print only errors on standard error: no notes, warnings or progress."};
const Option kVerbose{"--verbose", "-v", "",
                      "Also print the control's trace lines of this command on standard error, as the "
                      "trace log sends them (while it runs, 'tessaron trace' does not see them)."};

// Set by Parse as soon as it meets --quiet and not cleared here, so it holds for the rest of the
// process. Notes written before that point are still printed.
bool g_quiet = false;

// The options every command takes beside its own.
std::vector<Option> commonOptions() { return {kQuiet, kVerbose, kHelp}; }

// A command's own options are searched first, so they hide a common option with the same name.
// Only whole words match: "-qv" is not read as -q and -v. The result may point into spec, which
// must outlive it.
const Option* findOption(const Spec& spec, const std::string& text) {
  for (const auto& o : spec.options)
    if (o.name == text || (!o.shortName.empty() && o.shortName == text)) return &o;
  // Static because a pointer into this list is returned; the vector commonOptions() hands back
  // would otherwise die with the call.
  static const std::vector<Option> common = commonOptions();
  for (const auto& o : common)
    if (o.name == text || (!o.shortName.empty() && o.shortName == text)) return &o;
  return nullptr;
}

// Edits between two words (insert, delete, replace one character).
size_t distance(const std::string& a, const std::string& b) {
  // One row of the edit table is enough. After round i, row[j] holds the edits between the first i
  // characters of a and the first j of b; at the start, turning nothing into j characters takes j
  // inserts.
  std::vector<size_t> row(b.size() + 1);
  for (size_t j = 0; j <= b.size(); ++j) row[j] = j;
  for (size_t i = 1; i <= a.size(); ++i) {
    // Keeps the previous row's value one column to the left, which the assignments to row would
    // otherwise have overwritten before the replace case needs it.
    size_t diagonal = row[0];
    row[0] = i;
    for (size_t j = 1; j <= b.size(); ++j) {
      const size_t above = row[j];
      // The three choices are deleting from a, inserting from b, and replacing or keeping a
      // character. For "cat" and "cut" only the middle step costs 1, so the distance is 1.
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] == b[j - 1] ? 0 : 1)});
      diagonal = above;
    }
  }
  return row[b.size()];
}

}  // namespace

std::string Suggest(const std::string& word, const std::vector<std::string>& candidates) {
  std::string best;
  size_t bestDistance = SIZE_MAX;
  for (const auto& c : candidates) {
    const size_t d = distance(word, c);
    // A candidate that starts with what was typed ("--thr" for "--threads") is meant too.
    const size_t score = c.rfind(word, 0) == 0 && word.size() >= 3 ? 1 : d;
    // The strict comparison keeps the earlier candidate on a tie, so the order of the list
    // decides.
    if (score < bestDistance) {
      bestDistance = score;
      best = c;
    }
  }
  // Longer words may be further off: up to 8 characters allow 2 edits, 9 allow 3, 12 allow 4. With
  // no candidates bestDistance is still SIZE_MAX, so the answer is empty.
  const size_t limit = std::max<size_t>(2, word.size() / 3);
  return bestDistance <= limit ? best : std::string();
}

namespace {

// Adds the newline itself, so formats should not end in one. It uses up ap; the caller still owns
// it and must call va_end.
void vreport(const std::string& command, const char* format, va_list ap) {
  std::fprintf(stderr, "tessaron %s: ", command.c_str());
  std::vfprintf(stderr, format, ap);
  std::fputc('\n', stderr);
}

// Words of a paragraph wrapped to width columns, each line after the first indented by indent blanks.
std::string wrap(const std::string& text, size_t indent, size_t width, size_t firstColumn) {
  // Reading by words drops line breaks and runs of blanks, so a Spec's text can be broken anywhere
  // in the source without changing the output.
  std::istringstream words(text);
  std::string word, out;
  size_t column = firstColumn;
  bool first = true;
  while (words >> word) {
    // The 1 is the blank before the word. At column 94 with width 100, a word of 5 characters just
    // fits and one of 6 moves to the next line. A word is not split, so one longer than the line
    // sticks out.
    if (!first && column + 1 + word.size() > width) {
      out += "\n" + std::string(indent, ' ');
      column = indent;
    } else if (!first) {
      out += ' ';
      ++column;
    }
    out += word;
    column += word.size();
    first = false;
  }
  return out;
}

// A blank line separates paragraphs and empty pieces are dropped. Empty text gives an empty list,
// which ManPage relies on to fall back to the summary.
std::vector<std::string> paragraphs(const std::string& text) {
  std::vector<std::string> list;
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find("\n\n", start);
    if (end == std::string::npos) end = text.size();
    if (end > start) list.push_back(text.substr(start, end - start));
    start = end + 2;
  }
  return list;
}

std::string optionLabel(const Option& o) {
  // The four blanks take the place of a short name such as "-q, ", so long names line up in one
  // column.
  std::string s = o.shortName.empty() ? "    " : o.shortName + ", ";
  s += o.name;
  if (!o.arg.empty()) s += " " + o.arg;
  return s;
}

const char* kExitText =
    "0 the work was done; 1 it failed, and standard error says why: the file or device and the operating "
    "system's reason, then the control's error number and text; 2 the command line was wrong (an unknown "
    "option, a missing operand, a value outside its range).";

// roff text: backslashes doubled, hyphens as \-, a leading dot or quote made harmless.
std::string roff(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c == '\\')
      out += "\\e";
    else if (c == '-')
      out += "\\-";
    else
      out += c;
  }
  // This needs a second pass: the "\&" put before a leading dot or quote holds a backslash that
  // the first pass would have escaped. ".a-b" becomes ".a\-b" and then "\&.a\-b".
  std::string fixed;
  bool lineStart = true;
  for (char c : out) {
    if (lineStart && (c == '.' || c == '\'')) fixed += "\\&";
    fixed += c;
    lineStart = c == '\n';
  }
  return fixed;
}

std::string upper(std::string s) {
  // toupper is undefined for negative values other than EOF, which a plain char can hold for
  // non-ASCII bytes, hence the cast to unsigned char.
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// Sorts pointers, so the registry keeps its own order and no Spec is copied. They go stale if the
// registry grows.
std::vector<const Command*> sortedCommands() {
  std::vector<const Command*> list;
  for (const auto& c : commands()) list.push_back(&c);
  std::sort(list.begin(), list.end(),
            [](const Command* a, const Command* b) { return a->spec.name < b->spec.name; });
  return list;
}

}  // namespace

bool Quiet() { return g_quiet; }

void Note(const Args& args, const char* format, ...) {
  if (g_quiet) return;
  va_list ap;
  va_start(ap, format);
  vreport(args.command(), format, ap);
  va_end(ap);
}

Option JsonOption() {
  return {"--json", "", "",
          "Answer in JSON on standard output, one object (its shape is given in the description)."};
}

void PrintJson(const json::Value& value) {
  std::string text = json::Dump(value, 2);
  text += '\n';
  std::fwrite(text.data(), 1, text.size(), stdout);
}

// Unlike Note, this does not look at the quiet flag: --quiet must not hide why a command failed.
void Error(const Args& args, const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  vreport(args.command(), format, ap);
  va_end(ap);
}

// Returns the exit status so that a caller can print and leave in one statement. The command name
// and synopsis come from args, so they must have been set, as Parse does first. The six blanks on
// later lines match the width of "usage:".
int Usage(const Args& args, const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  vreport(args.command(), format, ap);
  va_end(ap);
  for (size_t i = 0; i < args.synopsis().size(); ++i)
    std::fprintf(stderr, "%s tessaron %s %s\n", i == 0 ? "usage:" : "      ", args.command().c_str(),
                 args.synopsis()[i].c_str());
  std::fprintf(stderr, "('tessaron %s --help' tells more)\n", args.command().c_str());
  return kExitUsage;
}

// Returns -1 when the command should go on and run; any other result is the exit status to leave
// with, the help or the error already printed. After an error args may be half filled.
int Parse(const Spec& spec, int argc, char** argv, Args* args) {
  args->setCommand(spec.name);
  args->setSynopsis(spec.synopsis);
  // Help first, before any value is looked at: an option that takes a value swallows the next word.
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--") break;
    if (a == "--help" || a == "-h") {
      std::fputs(HelpText(spec).c_str(), stdout);
      return kExitOk;
    }
    const Option* o = findOption(spec, a.substr(0, a.find('=')));
    // Skips the value so that it is not taken for a request for help: if --format takes a value,
    // "--format --help" gives it the value "--help". An unknown option is passed over here, so a
    // --help after it still wins.
    if (o && !o->arg.empty() && a.find('=') == std::string::npos) ++i;
  }
  bool operandsOnly = false;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (!operandsOnly && a == "--") {
      operandsOnly = true;
      continue;
    }
    // Operands and options may be mixed in any order. An empty word is an operand too, while "-5"
    // counts as an option unless "--" came before it.
    if (operandsOnly || a.size() < 2 || a[0] != '-') {
      args->addOperand(a);  // "-" alone is an operand (standard input or output)
      continue;
    }
    std::string inlineValue;
    bool hasInline = false;
    // Only long options are split, and at the first equals sign: "--name=a=b" gives the value
    // "a=b". hasInline keeps "--name=" with its empty value apart from "--name" with none.
    if (a.rfind("--", 0) == 0 && a.find('=') != std::string::npos) {
      inlineValue = a.substr(a.find('=') + 1);
      a = a.substr(0, a.find('='));
      hasInline = true;
    }
    const Option* o = findOption(spec, a);
    if (!o) {
      std::vector<std::string> names;
      for (const auto& k : spec.options) names.push_back(k.name);
      for (const auto& k : commonOptions()) names.push_back(k.name);
      const std::string near = a.rfind("--", 0) == 0 ? Suggest(a, names) : std::string();
      if (!near.empty())
        return Usage(*args, "unknown option '%s' (did you mean %s?)", a.c_str(), near.c_str());
      return Usage(*args, "unknown option '%s'", a.c_str());
    }
    if (o->arg.empty()) {
      if (hasInline) return Usage(*args, "%s takes no value", o->name.c_str());
      // A flag is stored with an empty value so that has() finds it. Giving a flag twice is
      // accepted; the check for repeats applies to options with a value.
      args->add(o->name, "");
      if (o->name == "--quiet") g_quiet = true;
    } else {
      if (!hasInline) {
        if (i + 1 >= argc) return Usage(*args, "%s needs a value (%s)", o->name.c_str(), o->arg.c_str());
        // The next word is taken whatever it looks like, so a value may start with a hyphen, and
        // even "--" is swallowed here.
        inlineValue = argv[++i];
      }
      // Values are kept under the long name, so the short and long forms of one option count as
      // the same. Options marked repeat collect all their values, in order, for values().
      if (args->has(o->name) && !o->repeat) return Usage(*args, "%s is given twice", o->name.c_str());
      args->add(o->name, inlineValue);
    }
  }
  return -1;
}

// An absent option counts as success and leaves *value alone, so the caller puts its default there
// first. On false the usage message is already out and *value is unchanged.
bool IntOption(const Args& args, const std::string& name, long minimum, long maximum, long* value) {
  if (!args.has(name)) return true;
  const std::string text = args.value(name);
  char* end = nullptr;
  errno = 0;
  const long v = std::strtol(text.c_str(), &end, 10);
  // Each test catches something different: strtol turns "" into 0 with nothing left over, overflow
  // shows only in errno, which is why it was cleared, and *end finds the tail of "12x".
  if (text.empty() || errno || *end || v < minimum || v > maximum) {
    Usage(args, "%s takes a whole number from %ld to %ld, not '%s'", name.c_str(), minimum, maximum,
          text.c_str());
    return false;
  }
  *value = v;
  return true;
}

bool DoubleOption(const Args& args, const std::string& name, double minimum, double maximum, double* value) {
  if (!args.has(name)) return true;
  const std::string text = args.value(name);
  char* end = nullptr;
  errno = 0;
  const double v = std::strtod(text.c_str(), &end);
  // strtod also accepts "nan" and "inf". NaN compares false with both limits and would slip
  // through the range test, so isfinite has to refuse it.
  if (text.empty() || errno || *end || !std::isfinite(v) || v < minimum || v > maximum) {
    Usage(args, "%s takes a number from %.15g to %.15g, not '%s'", name.c_str(), minimum, maximum,
          text.c_str());
    return false;
  }
  *value = v;
  return true;
}

bool SizeOption(const Args& args, const std::string& name, long maximum, long* width, long* height) {
  if (!args.has(name)) return true;
  const std::string text = args.value(name);
  const size_t x = text.find_first_of("xX");
  char* end = nullptr;
  // -1 stands for a side that could not be read; the test for values below 1 then reports it
  // together with sizes out of range.
  long w = -1, h = -1;
  if (x != std::string::npos && x > 0) {
    errno = 0;
    w = std::strtol(text.c_str(), &end, 10);
    // The width must end exactly at the x. In "640x480" x is 3 and strtol stops at 3; in "640
    // x480" it stops at 3 but x is 4, so the text is refused.
    if (errno || end != text.c_str() + x) w = -1;
    h = std::strtol(text.c_str() + x + 1, &end, 10);
    // Comparing end with the start catches "640x", where no digits follow and *end alone would
    // look like a clean finish.
    if (errno || *end || end == text.c_str() + x + 1) h = -1;
  }
  if (w < 1 || h < 1 || w > maximum || h > maximum) {
    Usage(args, "%s takes WIDTHxHEIGHT, each from 1 to %ld (for example 640x480), not '%s'", name.c_str(),
          maximum, text.c_str());
    return false;
  }
  *width = w;
  *height = h;
  return true;
}

std::string VersionText() {
  std::string s = std::string("tessaron ") + TESSARON_VERSION_STRING;
  // The macro is fixed when the tool is compiled, while LibraryVersion() is asked at run time; the
  // library's version is added only when the two differ.
  if (std::strcmp(LibraryVersion(), TESSARON_VERSION_STRING) != 0)
    s += std::string(" (library ") + LibraryVersion() + ")";
  return s + "\n";
}

std::string HelpText(const Spec& spec) {
  std::string s;
  for (size_t i = 0; i < spec.synopsis.size(); ++i) {
    // Both heads have the same width, so the synopses line up. For a command named "play" the head
    // takes 21 columns and wrapped lines start at 23.
    const std::string head = (i == 0 ? "usage: tessaron " : "       tessaron ") + spec.name + " ";
    s += head + wrap(spec.synopsis[i], head.size() + 2, 100, head.size()) + "\n";
  }
  if (spec.synopsis.empty()) s += "usage: tessaron " + spec.name + "\n";
  // A summary is written without a capital or a full stop, because the man page's NAME line and
  // the command list use it as it is; both are added here.
  s += "\n" +
       wrap(spec.summary.empty() ? ""
                                 : std::string(1, static_cast<char>(std::toupper(spec.summary[0]))) +
                                       spec.summary.substr(1) + ".",
            0, 100, 0) +
       "\n";
  for (const auto& p : paragraphs(spec.description)) s += "\n" + wrap(p, 0, 100, 0) + "\n";
  s += "\nOptions:\n";
  std::vector<Option> options = spec.options;
  for (const auto& c : commonOptions()) options.push_back(c);
  for (const auto& o : options) {
    std::string label = "  " + optionLabel(o);
    constexpr size_t kColumn = 26;
    // Keeps at least two blanks before the help text: a label of 24 columns still shares its line,
    // one of 25 puts the help on the next.
    if (label.size() + 2 > kColumn)
      label += "\n" + std::string(kColumn, ' ');
    else
      label += std::string(kColumn - label.size(), ' ');
    s += label + wrap(o.help, kColumn, 100, kColumn) + "\n";
  }
  if (!spec.examples.empty()) {
    s += "\nExamples:\n";
    for (const auto& e : spec.examples) {
      // An example is a command line, optionally followed by a newline and its explanation.
      // Without a newline, substr(0, nl) takes the whole text.
      const size_t nl = e.find('\n');
      s += "  " + e.substr(0, nl) + "\n";
      if (nl != std::string::npos) s += "      " + e.substr(nl + 1) + "\n";
    }
  }
  // 13 is the width of "Exit status: ", which already stands on the line when wrapping starts.
  s += "\nExit status: " + wrap(kExitText, 0, 100, 13) + "\n";
  if (!spec.extraExit.empty()) s += wrap(spec.extraExit, 0, 100, 0) + "\n";
  return s;
}

std::string ManPage(const Spec& spec) {
  std::string s = ".TH TESSARON\\-" + roff(upper(spec.name)) +
                  " 1 \"\" \"tessaron " TESSARON_VERSION_STRING "\" \"Tessaron manual\"\n";
  s += ".SH NAME\ntessaron\\-" + roff(spec.name) + " \\- " + roff(spec.summary) + "\n";
  s += ".SH SYNOPSIS\n";
  for (const auto& line : spec.synopsis)
    s += ".B tessaron " + roff(spec.name) + "\n" + roff(line) + "\n.br\n";
  if (spec.synopsis.empty()) s += ".B tessaron " + roff(spec.name) + "\n";
  s += ".SH DESCRIPTION\n";
  bool first = true;
  for (const auto& p : paragraphs(spec.description)) {
    if (!first) s += ".PP\n";
    s += roff(p) + "\n";
    first = false;
  }
  // first is still true only when the description had no paragraphs; the summary then fills the
  // section.
  if (first) s += roff(spec.summary) + ".\n";
  s += ".SH OPTIONS\n";
  std::vector<Option> options = spec.options;
  for (const auto& c : commonOptions()) options.push_back(c);
  for (const auto& o : options) {
    // .TP takes the next line as the tag and what follows as the indented body, so the label has
    // to stay on one line.
    s += ".TP\n";
    std::string label = o.shortName.empty() ? "" : "\\fB" + roff(o.shortName) + "\\fR, ";
    label += "\\fB" + roff(o.name) + "\\fR";
    if (!o.arg.empty()) label += " \\fI" + roff(o.arg) + "\\fR";
    s += label + "\n" + roff(o.help) + "\n";
  }
  if (!spec.examples.empty()) {
    s += ".SH EXAMPLES\n";
    for (const auto& e : spec.examples) {
      const size_t nl = e.find('\n');
      s += ".TP\n.B " + roff(e.substr(0, nl)) + "\n";
      s += (nl != std::string::npos ? roff(e.substr(nl + 1)) : std::string()) + "\n";
    }
  }
  s += ".SH EXIT STATUS\n" + roff(kExitText) + "\n";
  if (!spec.extraExit.empty()) s += ".PP\n" + roff(spec.extraExit) + "\n";
  s += ".SH SEE ALSO\n.BR tessaron (1)\n";
  return s;
}

std::string MainHelpText() {
  std::string s = "usage: tessaron COMMAND [OPTIONS] [ARGUMENTS]\n       tessaron --version | --help\n\n";
  s += wrap(
           "Live video from cameras (or the built-in test pattern), AVI recording and playback and still "
           "images, from the shell.",
           0, 100, 0) +
       "\n\nCommands:\n";
  for (const Command* c : sortedCommands()) {
    std::string name = "  " + c->spec.name;
    name += std::string(name.size() < 14 ? 14 - name.size() : 1, ' ');
    s += name + wrap(c->spec.summary, 14, 100, 14) + "\n";
  }
  s += "\n'tessaron COMMAND --help' tells what a command takes; each has a man page, tessaron-COMMAND(1).\n";
  s += "\nExit status: " + wrap(kExitText, 0, 100, 13) + "\n";
  return s;
}

std::string MainManPage() {
  // The fixed text in this function is escaped by hand; only what comes from a Spec or kExitText
  // goes through roff(). Passing the fixed parts through it as well would escape their backslashes
  // again.
  std::string s = ".TH TESSARON 1 \"\" \"tessaron " TESSARON_VERSION_STRING "\" \"Tessaron manual\"\n";
  s += ".SH NAME\ntessaron \\- live video, AVI recording and playback and still images from the shell\n";
  s += ".SH SYNOPSIS\n.B tessaron\n\\fICOMMAND\\fR [\\fIOPTIONS\\fR] [\\fIARGUMENTS\\fR]\n.br\n"
       ".B tessaron\n\\-\\-version | \\-\\-help\n";
  s += ".SH DESCRIPTION\nThe command\\-line host of the Tessaron library. Without a camera the test "
       "pattern stands in as a capture driver, so every command works on any machine.\n";
  s += ".SH COMMANDS\n";
  for (const Command* c : sortedCommands())
    s += ".TP\n.BR tessaron\\-" + roff(c->spec.name) + " (1)\n" + roff(c->spec.summary) + "\n";
  s += ".SH OPTIONS\n.TP\n\\fB\\-\\-version\\fR\nPrint the version and exit.\n.TP\n\\fB\\-h\\fR, "
       "\\fB\\-\\-help\\fR\nList the commands and exit.\n";
  s += ".SH EXIT STATUS\n" + roff(kExitText) + "\n";
  s += ".SH ENVIRONMENT\n.TP\n.B XDG_RUNTIME_DIR\nWhere the trace socket lives (see tessaron\\-trace(1)).\n";
  s += ".SH SEE ALSO\n";
  bool first = true;
  for (const Command* c : sortedCommands()) {
    // The comma is written before the next entry, so it ends the previous .BR line and the last
    // one has none.
    s += std::string(first ? "" : ",\n") + ".BR tessaron\\-" + roff(c->spec.name) + " (1)";
    first = false;
  }
  return s + "\n";
}

std::string BashCompletion() {
  std::string names;
  for (const Command* c : sortedCommands()) names += (names.empty() ? "" : " ") + c->spec.name;
  // The script uses the bash-completion helpers if they are loaded and otherwise falls back to
  // COMP_WORDS and plain file names. Word 1 is the command, so command names are offered only
  // there.
  std::string s =
      "# bash completion for tessaron (made by tessaron itself from its commands' options)\n"
      "_tessaron() {\n"
      "  local cur prev words cword\n"
      "  if declare -F _init_completion >/dev/null; then\n"
      "    _init_completion || return\n"
      "  else\n"
      "    words=(\"${COMP_WORDS[@]}\"); cword=$COMP_CWORD\n"
      "    cur=${COMP_WORDS[COMP_CWORD]}; prev=${COMP_WORDS[COMP_CWORD-1]}\n"
      "  fi\n"
      "  declare -F _filedir >/dev/null || _filedir() { COMPREPLY=($(compgen -f -- \"$cur\")); }\n"
      "  if [ \"$cword\" -eq 1 ]; then\n"
      "    COMPREPLY=($(compgen -W '" +
      names +
      " --help --version' -- \"$cur\"))\n"
      "    return\n"
      "  fi\n"
      "  local opts='' valued='' operand=file\n"
      "  case \"${words[1]}\" in\n";
  for (const Command* c : sortedCommands()) {
    // The common options are spelled out here rather than taken from commonOptions(), so a change
    // there must be repeated in this string.
    std::string opts = "--help -h --quiet -q --verbose -v", valued;
    for (const auto& o : c->spec.options) {
      opts += " " + o.name + (o.shortName.empty() ? "" : " " + o.shortName);
      // Joined with | because the script pastes the list into the pattern @($valued), as in
      // "--format|--library".
      if (!o.arg.empty()) valued += (valued.empty() ? "" : "|") + o.name;
    }
    const char* operand = c->spec.operand == Operand::None        ? "none"
                          : c->spec.operand == Operand::Directory ? "dir"
                          : c->spec.operand == Operand::Avi       ? "avi"
                                                                  : "file";
    // The lists stand in single quotes in the script, so a command or option name must not contain
    // one.
    s += "    " + c->spec.name + ") opts='" + opts + "'; valued='" + valued + "'; operand=" + operand +
         " ;;\n";
  }
  // The test for an empty valued skips the pattern when a command has no option with a value.
  // After such an option the script returns even if no case matches, so operands are not offered
  // as its value. The cases go by option name alone: --format offers the same words for whichever
  // command has it.
  s += "    *) return ;;\n"
       "  esac\n"
       "  if [ -n \"$valued\" ] && [[ \"$prev\" == @($valued) ]]; then\n"
       "    case \"$prev\" in\n"
       "      --export) _filedir -d ;;\n"
       "      --format) COMPREPLY=($(compgen -W 'bmp jpg png' -- \"$cur\")) ;;\n"
       "      --library) _filedir so ;;\n"
       "      --fourcc) COMPREPLY=($(compgen -W \"$(tessaron codecs --names 2>/dev/null)\" -- \"$cur\")) ;;\n"
       "      --audio-device|--probe) COMPREPLY=($(compgen -W \"$(tessaron sound-inputs --names "
       "2>/dev/null)\" "
       "-- \"$cur\")) ;;\n"
       "      --driver) COMPREPLY=($(compgen -W \"$(tessaron drivers 2>/dev/null | cut -d' ' -f1)\" -- "
       "\"$cur\")) ;;\n"
       "    esac\n"
       "    return\n"
       "  fi\n"
       "  if [[ \"$cur\" == -* ]]; then\n"
       "    COMPREPLY=($(compgen -W \"$opts\" -- \"$cur\"))\n"
       "    return\n"
       "  fi\n"
       "  case \"$operand\" in\n"
       "    avi) _filedir avi ;;\n"
       "    dir) _filedir -d ;;\n"
       "    file) _filedir ;;\n"
       "  esac\n"
       "}\n"
       "complete -F _tessaron tessaron\n";
  return s;
}

}  // namespace tessaron::cli
