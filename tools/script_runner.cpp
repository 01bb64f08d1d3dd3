#include "script_runner.h"

#include <strings.h>
#include <tessaron/tessaron_ctrl.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <optional>
#include <vector>

namespace tessaron::cli {

namespace {

// This is 1048576 bytes; a line of exactly that length is still accepted.
constexpr size_t kMaxLine = 1 << 20;

// A String's text is held without its quotes and escapes, so kind is what tells the string "true"
// from the bare word true.
struct Token {
  enum Kind { Ident, Number, String, Comma, Equals } kind;
  std::string text;
};

// Splits a line into tokens; an error text when it cannot.
std::optional<std::string> tokenize(const std::string& line, std::vector<Token>& tokens) {
  size_t i = 0;
  while (i < line.size()) {
    char c = line[i];
    // A '#' inside quotes never gets here, because the string branch consumes the whole string.
    if (c == '#') break;
    if (std::isspace(static_cast<unsigned char>(c))) {
      ++i;
    } else if (c == ',') {
      tokens.push_back({Token::Comma, ","});
      ++i;
    } else if (c == '=') {
      tokens.push_back({Token::Equals, "="});
      ++i;
    } else if (c == '"') {
      std::string s;
      ++i;
      bool closed = false;
      while (i < line.size()) {
        if (line[i] == '\\' && i + 1 < line.size() && (line[i + 1] == '"' || line[i + 1] == '\\')) {
          s += line[i + 1];
          i += 2;
        } else if (line[i] == '"') {
          closed = true;
          ++i;
          break;
        } else {
          s += line[i++];
        }
      }
      if (!closed) return "unterminated string";
      tokens.push_back({Token::String, s});
    } else if (std::isdigit(static_cast<unsigned char>(c)) || c == '-' || c == '+' || c == '.') {
      size_t j = i + 1;
      // Takes in letters as well, so 12ab is one Number token that fails later in runLine. A sign
      // is accepted at the start or after an e: 1e-5 is one token, but 1-2 becomes 1 and -2, which
      // the argument check rejects for the missing comma.
      while (j < line.size() &&
             (std::isalnum(static_cast<unsigned char>(line[j])) || line[j] == '.' ||
              ((line[j] == '-' || line[j] == '+') && (line[j - 1] == 'e' || line[j - 1] == 'E'))))
        ++j;
      tokens.push_back({Token::Number, line.substr(i, j - i)});
      i = j;
    } else if (std::isalpha(static_cast<unsigned char>(c)) || c == '_') {
      size_t j = i + 1;
      while (j < line.size() && (std::isalnum(static_cast<unsigned char>(line[j])) || line[j] == '_')) ++j;
      tokens.push_back({Token::Ident, line.substr(i, j - i)});
      i = j;
    } else {
      return std::string("unexpected character '") + c + "'";
    }
  }
  return std::nullopt;
}

const MemberDesc* memberById(DISPID id) {
  for (const auto& m : DispatchMembers())
    if (m.id == id) return &m;
  return nullptr;
}

}  // namespace

int ScriptRunner::run(std::istream& in) {
  std::string line;
  int number = 0;
  while (true) {
    line.clear();
    // Reads at most kMaxLine + 1 characters of a line, so a hostile input cannot exhaust memory.
    bool any = false;
    // ch is an int so that EOF stays distinct from a byte of value 255.
    for (int ch; (ch = in.get()) != EOF;) {
      any = true;
      if (ch == '\n') break;
      // Keeps one character beyond the limit, enough for runLine to see that the line is too long;
      // the rest is read and dropped.
      if (line.size() <= kMaxLine) line += static_cast<char>(ch);
    }
    // Tells the end of input from a blank line, which still counts in the numbering. A last line
    // without a newline is run too.
    if (!any) break;
    ++number;
    // Accepts scripts with CR LF line ends.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (!runLine(line, number)) return 1;
  }
  return 0;
}

void ScriptRunner::reportLastError() {
  std::vector<DISPID> ids;
  std::vector<Variant> none;
  Variant num, text;
  if (dispatch_.GetIDsOfNames({"GetLastErrorNum"}, ids) == S_OK)
    dispatch_.Invoke(ids[0], DISPATCH_METHOD, none, &num);
  if (dispatch_.GetIDsOfNames({"GetLastErrorString"}, ids) == S_OK)
    dispatch_.Invoke(ids[0], DISPATCH_METHOD, none, &text);
  std::string n, t;
  num.toString(n);
  text.toString(t);
  std::fprintf(err_, "  last error: %s %s\n", n.c_str(), t.c_str());
  const std::string detail = dispatch_.control().GetLastErrorDetail();
  if (!detail.empty()) std::fprintf(err_, "  detail: %s\n", detail.c_str());
}

bool ScriptRunner::runLine(const std::string& line, int number) {
  if (line.size() > kMaxLine) {
    std::fprintf(err_, "line %d: longer than %zu bytes\n", number, kMaxLine);
    return false;
  }
  std::vector<Token> tokens;
  if (auto error = tokenize(line, tokens)) {
    std::fprintf(err_, "line %d: %s\n", number, error->c_str());
    return false;
  }
  // Blank lines and lines holding just a comment succeed.
  if (tokens.empty()) return true;

  std::string target;  // variable that keeps the result
  size_t pos = 0;
  bool propertyPut = false;
  // An '=' as second token makes the line an assignment, and the name before it decides which
  // kind: a property is set, a method is an error, and a name the dispatch does not know becomes a
  // script variable. A variable therefore cannot share a member's name.
  if (tokens.size() >= 2 && tokens[1].kind == Token::Equals) {
    if (tokens[0].kind != Token::Ident) {
      std::fprintf(err_, "line %d: a name must stand before '='\n", number);
      return false;
    }
    std::vector<DISPID> ids;
    const MemberDesc* m = nullptr;
    if (dispatch_.GetIDsOfNames({tokens[0].text}, ids) == S_OK) m = memberById(ids[0]);
    if (m && m->isProperty) {
      propertyPut = true;
    } else if (m) {
      std::fprintf(err_, "line %d: %s is a method; it cannot be assigned\n", number, m->name.c_str());
      return false;
    } else {
      target = tokens[0].text;
    }
    pos = 2;
  }
  // A property put takes any token as its value, but otherwise a member name must come next. "x ="
  // has two tokens and pos 2, so it stops here.
  if (pos >= tokens.size() || (!propertyPut && tokens[pos].kind != Token::Ident)) {
    std::fprintf(err_, "line %d: a member name is missing\n", number);
    return false;
  }

  // From here on pos marks the first argument in both forms: a put already stands at its value, a
  // call steps over the member name.
  std::string memberName = propertyPut ? tokens[0].text : tokens[pos++].text;
  std::vector<DISPID> ids;
  HRESULT hr = dispatch_.GetIDsOfNames({memberName}, ids);
  if (hr != S_OK) {
    std::fprintf(err_, "line %d: %s: unknown member (%s)\n", number, memberName.c_str(),
                 HResultName(hr).c_str());
    return false;
  }
  const MemberDesc* member = memberById(ids[0]);

  // The arguments: values separated by commas.
  std::vector<const Token*> argTokens;
  for (size_t i = pos; i < tokens.size(); ++i) {
    if (tokens[i].kind == Token::Comma) {
      // Rejects a comma that comes first, last or right after another, as the second one in
      // "1,,2".
      if (i == pos || tokens[i - 1].kind == Token::Comma || i + 1 == tokens.size()) {
        std::fprintf(err_, "line %d: misplaced ','\n", number);
        return false;
      }
      continue;
    }
    if (tokens[i].kind == Token::Equals) {
      std::fprintf(err_, "line %d: misplaced '='\n", number);
      return false;
    }
    if (i > pos && tokens[i - 1].kind != Token::Comma) {
      std::fprintf(err_, "line %d: ',' expected before '%s'\n", number, tokens[i].text.c_str());
      return false;
    }
    // These pointers refer into tokens, which must not grow or move while they are in use.
    argTokens.push_back(&tokens[i]);
  }

  std::vector<Variant> args;
  std::vector<std::pair<std::string, int32_t*>> outArgs;
  for (size_t i = 0; i < argTokens.size(); ++i) {
    const Token& t = *argTokens[i];
    // The bounds test lets surplus arguments through as plain values, leaving the argument count
    // for Invoke to judge.
    bool isOut = !propertyPut && i < member->params.size() && (member->params[i].type & VT_BYREF);
    if (isOut) {
      if (t.kind != Token::Ident) {
        std::fprintf(err_, "line %d: %s: argument %zu must name a variable\n", number, member->name.c_str(),
                     i + 1);
        return false;
      }
      // Inserting into a std::map does not move its other elements, so this pointer stays good
      // while later arguments add names. A new name starts at 0.
      int32_t* slot = &outs_[t.text];
      outArgs.emplace_back(t.text, slot);
      args.push_back(Variant::RefLong(slot));
      continue;
    }
    switch (t.kind) {
      case Token::String:
        args.push_back(Variant::String(t.text));
        break;
      case Token::Number: {
        char* end = nullptr;
        long long v = std::strtoll(t.text.c_str(), &end, 10);
        // A whole number without '.' or an exponent stays an integer: 2147483647 becomes a Long
        // and 2147483648 a Hyper. 5e3 stops strtoll at the e and becomes the Double 5000.
        if (end && !*end && t.text.find_first_of(".eE") == std::string::npos) {
          args.push_back(v >= INT32_MIN && v <= INT32_MAX ? Variant::Long(static_cast<int32_t>(v))
                                                          : Variant::Hyper(v));
        } else {
          double d = std::strtod(t.text.c_str(), &end);
          if (!end || *end) {
            std::fprintf(err_, "line %d: '%s' is not a number\n", number, t.text.c_str());
            return false;
          }
          args.push_back(Variant::Double(d));
        }
        break;
      }
      case Token::Ident:
        // The order sets precedence: true and false in any letter case hide variables of those
        // names, and a kept result hides an out argument of the same name.
        if (!strcasecmp(t.text.c_str(), "true")) {
          args.push_back(Variant::Bool(true));
        } else if (!strcasecmp(t.text.c_str(), "false")) {
          args.push_back(Variant::Bool(false));
        } else if (auto v = variables_.find(t.text); v != variables_.end()) {
          args.push_back(v->second);
        } else if (auto o = outs_.find(t.text); o != outs_.end()) {
          args.push_back(Variant::Long(o->second));
        } else {
          std::fprintf(err_, "line %d: unknown variable '%s'\n", number, t.text.c_str());
          return false;
        }
        break;
      // Commas and equals signs were filtered out when argTokens was built.
      default:
        break;
    }
  }

  Variant result;
  unsigned argErr = 0;
  // Naming a property without assigning to it reads it.
  uint16_t flags =
      propertyPut ? DISPATCH_PROPERTYPUT : (member->isProperty ? DISPATCH_PROPERTYGET : DISPATCH_METHOD);
  hr = dispatch_.Invoke(ids[0], flags, args, &result, &argErr);
  if (hr != S_OK) {
    std::fprintf(err_, "line %d: %s: %s", number, member->name.c_str(), HResultName(hr).c_str());
    // argErr counts from 0, while the message counts from 1 like the other argument errors.
    if (hr == DISP_E_TYPEMISMATCH || hr == DISP_E_OVERFLOW) std::fprintf(err_, " (argument %u)", argErr + 1);
    if (hr == DISP_E_BADPARAMCOUNT)
      std::fprintf(err_, " (%zu given, %zu expected)", args.size(),
                   propertyPut ? size_t{1} : member->params.size());
    std::fputc('\n', err_);
    reportLastError();
    return false;
  }

  // A put shows the value that was sent, a call the value that came back.
  if (propertyPut)
    std::fprintf(out_, "%d: %s = %s", number, member->name.c_str(),
                 args.empty() ? "" : args[0].toDisplay().c_str());
  else
    std::fprintf(out_, "%d: %s%s -> %s", number, target.empty() ? "" : (target + " = ").c_str(),
                 member->name.c_str(), result.toDisplay().c_str());
  // Read after Invoke, so these are the values the slots hold once the call is done.
  for (const auto& [name, slot] : outArgs) std::fprintf(out_, " %s=%d", name.c_str(), *slot);
  std::fputc('\n', out_);
  std::fflush(out_);
  // Stored before the False check below, so a result of False is kept as well.
  if (!target.empty()) variables_[target] = result;

  // Only a Boolean False fails the line; a numeric 0 is an ordinary result.
  if (result.type() == VT_BOOL) {
    bool b = true;
    result.toBool(b);
    if (!b) {
      std::fprintf(err_, "line %d: %s returned False\n", number, member->name.c_str());
      reportLastError();
      return false;
    }
  }
  return true;
}

}  // namespace tessaron::cli
