// Everything the tool prints, as printf formats. The texts are fixed: scripts
// and people read them as they stand.
#pragma once

#include <cinttypes>

#define bannerText "Zandrel Video Watermark Extraction Tool (11-12-2014)\n"
#define usageText                                                                                            \
  "Extracts luma data from a given .yuv file\n"                                                              \
  "Parameter 1: input filename with .yuv extension\n"                                                        \
  "Parameter 2: output filename (.luma)\n"
#define inputOpenFormat "Input file \"%s\" not found\n"
#define outputOpenFormat "Output file \"%s\" cannot be opened for writing" // no line feed
#define noMemoryText "Not enough memory for a frame buffer\n"
// The file's name, then the system's reason.
#define readErrorFormat "Input file \"%s\" cannot be read: %s\n"
#define writeErrorFormat "Output file \"%s\" cannot be written: %s\n"
// The two that print a frame count, which is 64-bit.
#define progressFormat "frame# %" PRId64 ":\r"
#define summaryFormat "frames written: %" PRId64 "\n"
