// The gray formula in strict double precision. This file is compiled with -ffp-contract=off; the empty asm
// statements below keep each product a rounded double on their own too, so that no compiler setting can
// fuse a product into the following addition.
#include "pixel/gray.h"

namespace tessaron {

uint8_t GrayOf(uint8_t b, uint8_t g, uint8_t r) {
  double pg = 0.587 * static_cast<double>(g);
  double pr = 0.299 * static_cast<double>(r);
  double pb = 0.114 * static_cast<double>(b);
#if defined(__GNUC__) && defined(__SSE2_MATH__)
  asm("" : "+x"(pg), "+x"(pr), "+x"(pb));
#endif
  double sum = pg + pr;
#if defined(__GNUC__) && defined(__SSE2_MATH__)
  asm("" : "+x"(sum));
#endif
  sum = sum + pb;
  return static_cast<uint8_t>(static_cast<int>(sum));
}

}  // namespace tessaron
