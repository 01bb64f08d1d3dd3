// `tessaron info`: frames, size, frame rate, codec, bit count and sound of an AVI file.
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "avi/avi.h"
#include "avifile/avi_file.h"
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

std::string fourccText(DWORD v) {
  if (v == 0) return "uncompressed (0)";
  if (v == 1) return "BI_RLE8";
  if (v == 2) return "BI_RLE4";
  if (v == 3) return "BI_BITFIELDS";
  std::string s;
  for (int i = 0; i < 4; ++i) {
    const char c = static_cast<char>((v >> (8 * i)) & 0xFF);
    s += (c >= 32 && c < 127) ? c : '?';
  }
  return s;
}

int cannotOpen(const cli::Args& args, const std::string& path) {
  const std::string why = cli::InputProblem(path);
  if (!why.empty()) cli::Error(args, "%s", why.c_str());
  cli::Error(args, "error 203: %s (%s)", AVI::ErrorText(203), path.c_str());
  return cli::kExitFailed;
}

int run(const cli::Args& args) {
  if (args.operands().size() != 1)
    return cli::Usage(args, args.operands().empty() ? "give the AVI file" : "one input file only");
  const std::string in = args.operands()[0];
  if (cli::IsSpecialFile(in)) {
    cli::Error(args, "%s", cli::InputProblem(in).c_str());
    return cli::kExitFailed;
  }

  AVIFileInit();
  PAVIFILE file = nullptr;
  if (AVIFileOpenA(&file, in.c_str(), OF_READ, nullptr) != 0) {
    AVIFileExit();
    return cannotOpen(args, in);
  }
  int status = 0;
  PAVISTREAM video = nullptr;
  if (AVIFileGetStream(file, &video, streamtypeVIDEO, 0) != 0) {
    status = cannotOpen(args, in);
  } else {
    AVISTREAMINFO info{};
    LONG size = 0;
    AVIStreamInfoA(video, &info, sizeof(info));
    AVIStreamReadFormat(video, 0, nullptr, &size);
    std::vector<uint8_t> format(std::max<LONG>(size, sizeof(BITMAPINFOHEADER)));
    AVIStreamReadFormat(video, 0, format.data(), &size);
    BITMAPINFOHEADER bih;
    std::memcpy(&bih, format.data(), sizeof(bih));
    const double fps = info.dwScale ? static_cast<double>(info.dwRate) / info.dwScale : 0.0;
    std::printf("file: %s\n", in.c_str());
    std::printf("frames: %u\n", info.dwLength);
    std::printf("size: %dx%d%s\n", bih.biWidth, bih.biHeight < 0 ? -bih.biHeight : bih.biHeight,
                bih.biHeight < 0 ? " (top-down)" : "");
    std::printf("frame rate: %.3f (%u/%u)\n", fps, info.dwRate, info.dwScale);
    std::printf("codec: %s\n", fourccText(bih.biCompression).c_str());
    std::printf("bit count: %u\n", bih.biBitCount);
    AVIStreamRelease(video);

    PAVISTREAM audio = nullptr;
    if (AVIFileGetStream(file, &audio, streamtypeAUDIO, 0) == 0) {
      AVISTREAMINFO ainfo{};
      AVIStreamInfoA(audio, &ainfo, sizeof(ainfo));
      WAVEFORMATEX wfx{};
      LONG wsize = sizeof(wfx);
      AVIStreamReadFormat(audio, 0, &wfx, &wsize);
      // The stream's length in seconds is dwLength samples of dwScale / dwRate seconds each, whatever
      // the sound's coding.
      const double seconds =
          ainfo.dwRate ? static_cast<double>(ainfo.dwLength) * ainfo.dwScale / ainfo.dwRate : 0.0;
      char coding[32];
      if (wfx.wFormatTag == WAVE_FORMAT_PCM)
        std::snprintf(coding, sizeof(coding), "PCM");
      else
        std::snprintf(coding, sizeof(coding), "format tag 0x%04X", static_cast<unsigned>(wfx.wFormatTag));
      std::printf("audio: %s %u Hz, %u bit, %u channel(s), %.3f s\n", coding, wfx.nSamplesPerSec,
                  wfx.wBitsPerSample, wfx.nChannels, seconds);
      AVIStreamRelease(audio);
    } else {
      std::printf("audio: none\n");
    }
  }
  AVIFileRelease(file);
  AVIFileExit();
  return status;
}

cli::RegisterCommand reg(kSpec, &run);

}  // namespace
