// `tessaron info`: frames, size, frame rate, codec, bit count and sound of an AVI file, and what the
// reader found beside the headers (how the index was found, frames a scan recovered, a cut last chunk).
#include <tessaron/avi_info.h>

#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "command.h"
#include "json/shapes.h"
#include "report.h"

namespace {

using namespace tessaron;

namespace cli = tessaron::cli;

// Describes one AVI file, as JSON or as one property per line. run checks the operand, and
// ReadAviFileInfo then fills a single AviFileInfo from which either form is made. The text form
// guards its divisions against a zero rate or scale, and it prints the lines about recovered
// frames and a cut last chunk only when they apply. Failures are reported with a plain cause,
// where one is known, ahead of the numbered error.
const cli::Spec kSpec{
    "info",
    {"IN.avi [--json]"},
    "describe an AVI file: frames, size, frame rate, codec, bit count and sound",
    "Reads the file's headers and index and prints one line per property: the frames of the video "
    "stream (its chunks) and the pictures that play plays (fewer when a decoder that holds pictures "
    "back has empty chunks before its first picture), the size, the frame rate as the file stores it "
    "(rate/scale) and the duration, the codec by the name 'tessaron codecs' gives it ('DIB' for "
    "uncompressed), the bit count and whether the frames are gray, where the index came from (indx, "
    "idx1, or a scan of the movi data when the file has no usable index), the frames a scan recovered "
    "beyond the index (a recording cut off) and whether the last chunk is cut, and the sound.\n\n"
    "IN cannot be '-': an AVI file's index is read from its end, so it needs a file, not a pipe.\n\n"
    "JSON (--json, schema 1): {\"schema\": 1, \"file\", \"file_size\", \"frames\", \"pictures\" (null when "
    "no decoder takes the stream), \"width\", \"height\", \"top_down\", \"rate\": {\"num\": dwRate, \"den\": "
    "dwScale}, \"fps\", \"duration\" (seconds), \"handler\" (the stream header's code or null), "
    "\"compression\" (biCompression as a number), \"codec\", \"bit_count\", \"gray\", \"index_source\" "
    "(\"indx\", \"idx1\" or \"scan\"), \"frames_recovered\", \"last_chunk_cut\", \"has_audio\", \"audio\": "
    "{\"format_tag\", \"coding\" (\"PCM\" or null), \"channels\", \"samples_per_second\", "
    "\"bits_per_sample\", \"seconds\"} or null}.",
    {cli::JsonOption()},
    {"tessaron info out.avi", "tessaron info --json out.avi | jq .fps"},
    cli::Operand::Avi,
};

int run(const cli::Args& args) {
  if (args.operands().size() != 1)
    return cli::Usage(args, args.operands().empty() ? "give the AVI file" : "one input file only");
  const std::string in = args.operands()[0];
  // A lone '-' is refused by name before it reaches the file checks, where it would count as an
  // ordinary file name.
  if (in == "-")
    return cli::Usage(args,
                      "cannot read an AVI file from standard input: its index is at its end, so it needs "
                      "a file that can be read out of order; give a file name");
  // Reading a FIFO or a device would block or consume it.
  if (cli::IsSpecialFile(in)) {
    cli::Error(args, "%s", cli::InputProblem(in).c_str());
    return cli::kExitFailed;
  }
  AviFileInfo info;
  EngineError error;
  if (!ReadAviFileInfo(in, &info, &error)) {
    // A problem with the file itself takes precedence over the reader's detail. If both are empty,
    // only the numbered error is printed.
    std::string why = cli::InputProblem(in);
    if (why.empty()) why = error.detail;
    if (!why.empty()) cli::Error(args, "%s", why.c_str());
    cli::Error(args, "error %d: %s (%s)", static_cast<int>(error.number), error.text.c_str(), in.c_str());
    return cli::kExitFailed;
  }
  if (args.has("--json")) {
    cli::PrintJson(json::InfoJson(in, info));
    return cli::kExitOk;
  }
  // The file stores the rate as a fraction: rate 30000 and scale 1001 print as 29.970. A scale of
  // 0 shows as 0.000, and the stored pair is printed beside it in any case.
  const double fps = info.scale ? static_cast<double>(info.rate) / info.scale : 0.0;
  std::printf("file: %s\n", in.c_str());
  std::printf("frames: %u\n", info.frames);
  // A negative count stands for unknown, so it must be tested before the number is printed.
  if (info.pictures < 0)
    std::printf("pictures: unknown (no decoder takes the stream)\n");
  else
    std::printf("pictures: %lld\n", static_cast<long long>(info.pictures));
  std::printf("size: %dx%d%s\n", info.width, info.height, info.topDown ? " (top-down)" : "");
  std::printf("frame rate: %.3f (%u/%u)\n", fps, info.rate, info.scale);
  // Duration is the inverse calculation, frames x scale / rate: 300 frames at 30000/1001 last
  // 10.010 s. With a rate of 0 there is no duration and the line is left out. The cast comes first
  // so that the product is a double and cannot wrap around as an integer.
  if (info.rate) std::printf("duration: %.3f s\n", static_cast<double>(info.frames) * info.scale / info.rate);
  std::printf("codec: %s\n", json::CodecName(info.compression).c_str());
  std::printf("bit count: %u%s\n", info.bitCount, info.gray ? " (gray)" : "");
  // Only 'scan' and 'indx' get an explanation; another source, such as 'idx1', is printed as the
  // reader named it.
  std::printf("index: %s\n", info.indexSource == "scan"   ? "none (frames found by a scan of the movi data)"
                             : info.indexSource == "indx" ? "indx (OpenDML)"
                                                          : info.indexSource.c_str());
  // After a full scan there is no index for frames to lie past, and the index line has already
  // told of the scan, so this line is kept for files whose index was used.
  if (info.framesRecovered > 0 && info.indexSource != "scan")
    std::printf("recovered: %u frames past the index (the file was cut off while written)\n",
                info.framesRecovered);
  if (info.lastChunkCut) std::printf("cut: the file ends inside its last chunk, which is left out\n");
  if (info.hasAudio) {
    char coding[32];
    // Format tag 1 is PCM in the WAVE format. Other tags are shown as four hexadecimal digits, for
    // example 'format tag 0x0055', which fits easily in the buffer.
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

// The registration passes the address of run, which nothing else in this file calls, so the
// command is reached only through reg.
cli::RegisterCommand reg(kSpec, &run);

}  // namespace
