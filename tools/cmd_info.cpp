// `tessaron info`: frames, size, frame rate, codec, bit count and sound of an AVI file.
#include <tessaron/avi_info.h>

#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "command.h"
#include "report.h"

namespace {

using namespace tessaron;

namespace cli = tessaron::cli;

const cli::Spec kSpec{
    "info",
    {"IN.avi"},
    "describe an AVI file: frames, size, frame rate, codec, bit count and sound",
    "Reads the file's headers (nothing is decoded) and prints one line per property.",
    {},
    {"tessaron info out.avi"},
    cli::Operand::Avi,
};

std::string fourccText(uint32_t v) {
  if (v == 0) return "uncompressed (0)";
  if (v == 1) return "BI_RLE8";
  if (v == 2) return "BI_RLE4";
  if (v == 3) return "BI_BITFIELDS";
  std::string s;
  for (int i = 0; i < 4; ++i) {
    const char c = static_cast<char>((v >> (8 * i)) & 0xFF);
    // A byte outside printable ASCII becomes '?', which keeps the text at four characters and
    // control bytes off the terminal. Bytes from 0x80 up fail one of the two tests whether char is
    // signed or not.
    s += (c >= 32 && c < 127) ? c : '?';
  }
  return s;
}

int run(const cli::Args& args) {
  if (args.operands().size() != 1)
    return cli::Usage(args, args.operands().empty() ? "give the AVI file" : "one input file only");
  const std::string in = args.operands()[0];
  // Reading a FIFO or a device would block or consume it.
  if (cli::IsSpecialFile(in)) {
    cli::Error(args, "%s", cli::InputProblem(in).c_str());
    return cli::kExitFailed;
  }
  AviFileInfo info;
  EngineError error;
  if (!ReadAviFileInfo(in, &info, &error)) {
    // A problem with the file itself is preferred to the reader's detail. Both can be empty, and
    // then the numbered error below is the one line printed.
    std::string why = cli::InputProblem(in);
    if (why.empty()) why = error.detail;
    if (!why.empty()) cli::Error(args, "%s", why.c_str());
    cli::Error(args, "error %d: %s (%s)", static_cast<int>(error.number), error.text.c_str(), in.c_str());
    return cli::kExitFailed;
  }
  // A scale of 0 would divide by zero, so the rate is shown as 0.000 then. With rate 30000 and
  // scale 1001 the line reads 29.970 (30000/1001).
  const double fps = info.scale ? static_cast<double>(info.rate) / info.scale : 0.0;
  std::printf("file: %s\n", in.c_str());
  std::printf("frames: %u\n", info.frames);
  std::printf("size: %dx%d%s\n", info.width, info.height, info.topDown ? " (top-down)" : "");
  std::printf("frame rate: %.3f (%u/%u)\n", fps, info.rate, info.scale);
  std::printf("codec: %s\n", fourccText(info.compression).c_str());
  std::printf("bit count: %u\n", info.bitCount);
  if (info.hasAudio) {
    char coding[32];
    if (info.audioFormatTag == 1)
      std::snprintf(coding, sizeof(coding), "PCM");
    else
      std::snprintf(coding, sizeof(coding), "format tag 0x%04X", static_cast<unsigned>(info.audioFormatTag));
    std::printf("audio: %s %u Hz, %u bit, %u channel(s), %.3f s\n", coding, info.audioSamplesPerSecond,
                info.audioBitsPerSample, info.audioChannels, info.audioSeconds);
  } else {
    std::printf("audio: none\n");
  }
  return cli::kExitOk;
}

// Constructed before main runs, which is how the command gets known without a call from here.
// kSpec stands above it in the same file and is therefore initialised first.
cli::RegisterCommand reg(kSpec, &run);

}  // namespace
