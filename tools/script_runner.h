// Runs automation scripts against a control through its dispatch interface only: one call per line.
//
//   Member arg, arg...        call a method (or read a property) and print its result
//   name = Member arg...      the same, keeping the result in a variable
//   Property = value          set a property
//   # comment                 (also after a statement)
//
// Values: integers, decimals, "strings" (with \" and \\), True and False, and variable names. An out
// argument (Transform's dx, dy; GetImageInfo's width, height, datasize) names the variable that receives
// it. The run stops at the first line the dispatch rejects or whose VARIANT_BOOL result is False, and
// reports the line, the result and the control's last error.
#pragma once

#include <tessaron/dispatch.h>

#include <cstdio>
#include <istream>
#include <map>
#include <string>

namespace tessaron::cli {

class ScriptRunner {
 public:
  ScriptRunner(TessaronDispatch& dispatch, FILE* out, FILE* err)
      : dispatch_(dispatch), out_(out), err_(err) {}

  // Runs every line; 0 when all succeeded, 1 when a line failed.
  int run(std::istream& in);
  // One line; false when it failed (after reporting it).
  bool runLine(const std::string& line, int number);

  const std::map<std::string, Variant>& variables() const { return variables_; }

 private:
  void reportLastError();

  TessaronDispatch& dispatch_;
  FILE* out_;
  FILE* err_;
  std::map<std::string, Variant> variables_;
  std::map<std::string, int32_t> outs_;
};

}  // namespace tessaron::cli
