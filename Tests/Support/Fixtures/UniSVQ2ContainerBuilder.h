#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace TestFixtures {

// Builds UniSVQ2 projection containers ("U2TXP001"): a 40-byte header, the JSON document, the
// plane table and the plane payloads in table order. Every field is public so corruption tests
// can bend one thing at a time.
struct UniSVQ2ContainerBuilder {
  struct Plane {
    std::string name;
    std::string dtype;
    std::vector<std::int64_t> shape;
    std::vector<std::uint8_t> data;
    // Written instead of the true placement when set.
    std::optional<std::uint64_t> declaredOffset = std::nullopt;
    std::optional<std::uint64_t> declaredLength = std::nullopt;
  };

  struct Options {
    bool permutation = false;
    std::int64_t correctionRank = 0;
    // Multipliers exactly +-1 (the signs); otherwise magnitudes in [0.5, 1.5).
    bool unitMultipliers = true;
  };

  std::string magic = "U2TXP001";
  std::uint32_t version = 1;
  std::string json;
  std::vector<Plane> planes;
  // Added to the header length and the table length fields as written (0 keeps them honest).
  std::int64_t headerLengthSkew = 0;
  std::optional<std::uint32_t> planeCountOverride;

  // A valid projection of rows x columns (multiples of 128) with seeded codes, positive scales,
  // affine maps near the identity and random signs.
  static UniSVQ2ContainerBuilder seeded(const std::string& name, std::int64_t rows, std::int64_t columns,
                                        std::uint64_t seed, Options options);
  // The projection whose dense weights are H C H: scale 1, identity affine map, zero offset,
  // all multipliers +1, no permutation and no correction.
  static UniSVQ2ContainerBuilder identity(std::int64_t rows, std::int64_t columns, std::uint64_t seed);

  Plane* plane(const std::string& name);
  void remove(const std::string& name);
  void setFloats(const std::string& name, const std::vector<float>& values);
  std::vector<float> floats(const std::string& name) const;

  std::vector<std::uint8_t> bytes() const;
};

std::vector<std::uint8_t> float32Bytes(const std::vector<float>& values);
std::string defaultLDLMetadata();

}  // namespace TestFixtures
