#pragma once
// One source or reference picture of a Fast request: decoded from its stored file into plain
// 8-bit RGB plus a padding byte, at its original size with its stored orientation applied,
// composited over white, and never resized.
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "LumoraInference/FluxKlein4BImageGeometry.h"

namespace LumoraInference {

struct FluxKlein4BImageInput {
  struct Metadata {
    FluxKlein4BImageGeometry encodedGeometry;  // as stored, before orientation
    FluxKlein4BImageGeometry geometry;         // after orientation
    int64_t orientation = 1;                   // TIFF/EXIF numbering; 1 when the file has none

    // Reads size and orientation without keeping pixels; `label` names the picture in messages.
    // Throws FluxKlein4BWeightError.
    static Metadata read(std::span<const uint8_t> data, const std::string& label);
    bool operator==(const Metadata&) const = default;
  };

  // Decodes and orients the picture. Throws FluxKlein4BWeightError.
  static FluxKlein4BImageInput decode(std::span<const uint8_t> data, const std::string& label);
  // Wraps an existing raster after checking its geometry and byte count. Throws
  // FluxKlein4BWeightError.
  FluxKlein4BImageInput(std::vector<uint8_t> rgba, int64_t width, int64_t height);

  std::vector<uint8_t> rgba;  // rows from the top, pixels of red, green, blue, padding
  int64_t width;
  int64_t height;

  bool operator==(const FluxKlein4BImageInput&) const = default;
};

}  // namespace LumoraInference
