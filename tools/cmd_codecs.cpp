// `tessaron codecs`: the codecs of the AVI writer and reader, by four-character code.
#include <cstdio>
#include <string>

#include "command.h"
#include "json/codec_list.h"
#include "json/shapes.h"

namespace {

namespace cli = tessaron::cli;

// Prints the table of codecs in one of three forms: JSON, the bare writable codes, or aligned
// columns. The command's description and options sit in kSpec, and reg ties them to run while the
// program's static objects are set up. run refuses bad arguments first, then takes the list once
// and gives that same list to whichever form was asked for.
const cli::Spec kSpec{
    "codecs",
    {"[--names | --json]"},
    "list the codecs: every four-character code record --fourcc takes, and what play reads",
    "One line per code: the code, whether 'record --fourcc' writes it, whether 'play' reads it, and "
    "what it is. An alias (another code that the codec reads) names its codec and is read only: the "
    "writer marks a file with the codec's own code, so 'record --fourcc X264' is refused (use H264), "
    "and so is ULY4, Ut Video 4:4:4, which the writer would make 4:2:2. Codes are compared without regard to "
    "case; the "
    "uncompressed codec is 'DIB' (or 'DIB ').\n\n"
    "JSON (--json, schema 1): {\"schema\": 1, \"codecs\": [{\"code\" (as --fourcc takes it: \"DIB\"), "
    "\"fourcc_text\" (four characters: \"DIB \"), \"alias_of\" (the codec's own code, or null), "
    "\"description\", \"can_compress\" (record --fourcc takes it), \"can_decompress\" (play reads it), "
    "\"lossless\", \"note\" (why an alias is read only, or null)}]}.",
    {{"--names", "", "", "Print only the codes that record --fourcc takes, one a line (for scripts)."},
     cli::JsonOption()},
    {"tessaron codecs", "tessaron codecs --names", "tessaron codecs --json"},
    cli::Operand::None,
};

int run(const cli::Args& args) {
  if (!args.operands().empty())
    return cli::Usage(args, "unexpected argument '%s'", args.operands()[0].c_str());
  if (args.has("--names") && args.has("--json")) return cli::Usage(args, "give --names or --json, not both");
  const auto list = cli::CodecList();
  if (args.has("--json")) {
    cli::PrintJson(tessaron::json::CodecsJson(list));
    return cli::kExitOk;
  }
  if (args.has("--names")) {
    // Entries without write are skipped, so every line printed is a code that the list marks as
    // writable.
    for (const auto& e : list)
      if (e.write) std::printf("%s\n", e.code.c_str());
    return cli::kExitOk;
  }
  std::printf("%-6s %-5s %-4s %s\n", "CODE", "WRITE", "READ", "CODEC");
  for (const auto& e : list) {
    // An alias shows its target and its note, if any, in place of a description. For other codecs
    // ', lossless' is added only when the description lacks that word, so it is not said twice;
    // the search is case-sensitive.
    std::string what =
        e.aliasOf.empty()
            ? e.description +
                  (e.lossless && e.description.find("lossless") == std::string::npos ? ", lossless" : "")
            : "alias of " + e.aliasOf + (e.note.empty() ? "" : " (" + e.note + ")");
    std::printf("%-6s %-5s %-4s %s\n", e.code.c_str(), e.write ? "yes" : "-", e.read ? "yes" : "-",
                what.c_str());
  }
  return cli::kExitOk;
}

// Static objects in one file are initialised in the order they are defined, so reg must stay below
// kSpec, which it takes.
cli::RegisterCommand reg(kSpec, &run);

}  // namespace
