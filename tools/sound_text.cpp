/*
 * Builds one line of text from an input's formats, first gathering neighbours of equal rate and
 * then joining rates with equal lists.
 */
#include "sound_text.h"

#include <utility>
#include <vector>

namespace tessaron::cli {

std::string SoundFormatsText(const SoundInput& input) {
  if (!input.available) return "unavailable: " + input.error;
  if (input.formats.empty()) return "records none of the formats a recording writes";
  std::vector<std::pair<std::string, std::string>> groups;  // rates, formats
  // No step here: the inner loop moves i past each run of one rate, which it always enters.
  for (size_t i = 0; i < input.formats.size();) {
    const uint32_t rate = input.formats[i].rate;
    std::string kinds;
    for (; i < input.formats.size() && input.formats[i].rate == rate; ++i)
      kinds += (kinds.empty() ? "" : ", ") + std::to_string(input.formats[i].bits) + "-bit " +
               (input.formats[i].channels == 1 ? "mono" : "stereo");
    // Only the group just before is compared, so equal lists with a different one between them
    // stay apart.
    if (!groups.empty() && groups.back().second == kinds)
      groups.back().first += ", " + std::to_string(rate);
    else
      groups.emplace_back(std::to_string(rate), kinds);
  }
  std::string text;
  for (const auto& [rates, kinds] : groups) text += (text.empty() ? "" : "; ") + rates + " Hz: " + kinds;
  return text;
}

}  // namespace tessaron::cli
