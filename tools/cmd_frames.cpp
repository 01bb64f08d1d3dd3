// `tessaron frames`: every chunk of an AVI file's video stream as its index lists it: the frame of the
// played timeline it is, its offset and size, the key-frame flag, its presentation time, and whether it
// is a repeat (an empty chunk that shows the picture before it again).
#include <tessaron/avi_info.h>

#include <cstdio>
#include <string>
#include <vector>

#include "command.h"
#include "json/shapes.h"
#include "report.h"

namespace {

using namespace tessaron;
namespace cli = tessaron::cli;

// Lists the chunks of an AVI file's video stream as a table, CSV or JSON, without decoding them.
// run checks the options and the file name, then has ReadAviFrameIndex fill the entries and the
// file information together. The rate and scale of that information turn frame numbers into
// seconds for the table and the CSV, while the JSON writer gets the entries and the information as
// they are. A negative frame number means the chunk has no frame on the timeline, so it gets no
// time either.
const cli::Spec kSpec{
    "frames",
    {"IN.avi [--json | --csv]"},
    "list an AVI file's frames: offset, size, key flag and time of each chunk",
    "One line per chunk of the first video stream, in the order the index lists them (nothing is "
    "decoded): the chunk's number, the frame of the played timeline it is (as play and the control's "
    "Sequence mode number them), the file offset of the chunk's data (after its 8-byte header, as ffprobe's "
    "pos), the bytes "
    "of its data, K for a key frame, the presentation time in seconds (frame x scale / rate: the time "
    "of its slot, ffprobe's dts_time; a codec that reorders shows there the picture due then), and a "
    "note: 'repeat' for an empty chunk, which shows the picture before it again (a dropped frame that "
    "keeps the timing, or the filler a copy of an MP4 file puts between B-frames), 'recovered' for a "
    "chunk no index listed that a scan found. Every chunk is a frame: play, info and the control count "
    "the same frames.\n\n"
    "CSV (--csv): a header line, then chunk,frame,offset,size,key_frame,pts_time,repeat,delay,recovered "
    "(booleans as 0 and 1; delay is always 0, kept for scripts that read the column).\n\n"
    "JSON (--json, schema 1): {\"schema\": 1, \"file\", \"frames\" (chunks), \"pictures\" (frames play "
    "plays: the same count, null when no decoder takes the stream), \"rate\": {\"num\": dwRate, \"den\": "
    "dwScale}, \"fps\", \"chunks\": [{\"chunk\", \"frame\", \"offset\", \"size\", \"key_frame\", "
    "\"repeat\", \"delay\" (always false), \"recovered\", \"pts\": {\"num\", \"den\"} (seconds as a "
    "fraction), \"pts_time\"}]}.",
    {cli::JsonOption(), {"--csv", "", "", "Answer in CSV on standard output."}},
    {"tessaron frames in.avi",
     "tessaron frames --json in.avi | jq '[.chunks[] | select(.key_frame)] | length'",
     "tessaron frames --csv in.avi > frames.csv"},
    cli::Operand::Avi,
};

int run(const cli::Args& args) {
  if (args.has("--json") && args.has("--csv")) return cli::Usage(args, "give --json or --csv, not both");
  if (args.operands().size() != 1)
    return cli::Usage(args, args.operands().empty() ? "give the AVI file" : "one input file only");
  const std::string in = args.operands()[0];
  if (in == "-")
    return cli::Usage(args,
                      "cannot read an AVI file from standard input: its index is at its end, so it needs "
                      "a file that can be read out of order; give a file name");
  // This has to come before the read: opening a FIFO can block, and the reader needs a file it can
  // move about in.
  if (cli::IsSpecialFile(in)) {
    cli::Error(args, "%s", cli::InputProblem(in).c_str());
    return cli::kExitFailed;
  }
  AviFileInfo info;
  std::vector<AviFrameEntry> frames;
  EngineError error;
  if (!ReadAviFrameIndex(in, &frames, &info, &error)) {
    // InputProblem is asked first for a cause that lies in the file itself; the reader's own
    // detail stands in only when it finds none. The numbered error follows in either case, so one
    // failure can print two messages.
    std::string why = cli::InputProblem(in);
    if (why.empty()) why = error.detail;
    if (!why.empty()) cli::Error(args, "%s", why.c_str());
    cli::Error(args, "error %d: %s (%s)", static_cast<int>(error.number), error.text.c_str(), in.c_str());
    return cli::kExitFailed;
  }
  if (args.has("--json")) {
    cli::PrintJson(json::FramesJson(in, info, frames));
    return cli::kExitOk;
  }
  // The cast makes the whole calculation floating point, so the division keeps its fraction: frame
  // 90 with scale 1001 and rate 30000 is at 3.003 seconds. A rate of 0 yields 0.0 in place of a
  // division by zero.
  auto seconds = [&](int64_t frame) {
    return info.rate ? static_cast<double>(frame) * info.scale / info.rate : 0.0;
  };
  if (args.has("--csv")) {
    std::printf("chunk,frame,offset,size,key_frame,pts_time,repeat,delay,recovered\n");
    for (const auto& f : frames) {
      // Both stay empty for a chunk without a frame. Their commas are still printed, so the later
      // columns keep their places.
      std::string frame, time;
      if (f.frame >= 0) {
        frame = std::to_string(f.frame);
        char t[32];
        std::snprintf(t, sizeof(t), "%.6f", seconds(f.frame));
        time = t;
      }
      // The repeat column is worked out here from a size of 0 without the delay flag, so a chunk
      // is never marked as both. The offset is cast because %llu needs exactly unsigned long long.
      std::printf("%u,%s,%llu,%u,%d,%s,%d,%d,%d\n", f.chunk, frame.c_str(),
                  static_cast<unsigned long long>(f.offset), f.size, f.keyFrame ? 1 : 0, time.c_str(),
                  f.size == 0 && !f.delay ? 1 : 0, f.delay ? 1 : 0, f.recovered ? 1 : 0);
    }
    return cli::kExitOk;
  }
  std::printf("%7s %7s %12s %9s %s %12s\n", "CHUNK", "FRAME", "OFFSET", "SIZE", "K", "TIME");
  for (const auto& f : frames) {
    std::string frame = f.frame >= 0 ? std::to_string(f.frame) : "-";
    // Starts as '-' and is overwritten only for a chunk that has a frame.
    char time[32] = "-";
    if (f.frame >= 0) std::snprintf(time, sizeof(time), "%.6f", seconds(f.frame));
    // Delay is tested before the size, so an empty chunk with that flag is not called a repeat.
    // Recovered is independent of both and is appended, which can give 'repeat, recovered'.
    std::string note = f.delay ? "delay" : f.size == 0 ? "repeat" : "";
    if (f.recovered) note += note.empty() ? "recovered" : ", recovered";
    // The space before the note is an argument of its own, so a line without a note has no
    // trailing blank.
    std::printf("%7u %7s %12llu %9u %s %12s%s%s\n", f.chunk, frame.c_str(),
                static_cast<unsigned long long>(f.offset), f.size, f.keyFrame ? "K" : "-", time,
                note.empty() ? "" : " ", note.c_str());
  }
  return cli::kExitOk;
}

cli::RegisterCommand reg(kSpec, &run);

}  // namespace
