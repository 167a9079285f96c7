#pragma once
// The operation test harness: every GPU kernel and primitive is a case in a table, run on the
// device and on a plain C++ reference over the same inputs, and compared by normalised mean
// squared error (sum (expected - actual)^2 / sum expected^2) against the tolerance of its kind.
//
// How a kernel issue uses it:
//   1. Write the reference in plain C++ (here in ReferenceMath.h when others may need it).
//   2. Build a table of cases: for each shape (always include sizes that fill no tile, such as
//      1, 3, 17 or 33), an OpCase with the op's name, a shape text, its kind, a `device`
//      function that runs the kernel and returns the output as doubles, and a `reference`
//      function that returns the expected output. Both see the same seeded inputs
//      (randomValues) the case built beforehand.
//   3. Call runOpCases(cases) inside a TEST: each case fails on its own, naming the op and shape.
// A kernel that has both a native implementation and an OpenCL kernel lists each as its own
// case, so both paths meet the same reference.
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace TestSupport {

// Tolerances (normalised MSE) by what the op computes.
enum class OpKind {
  exact,            // copies, integer products, layout changes: 0
  float32,          // f32 arithmetic, reductions in a different order: 1e-10
  bfloat16Products,  // bf16 inputs summed in f32, f32 out: 1e-10 (inputs are rounded alike)
  bfloat16Output,   // results rounded to bf16: 1e-5
  attention,        // bf16 in and out, probabilities rounded to bf16: 1e-4
  quantised,        // int8 products with f32 scales, f32/bf16 out: 1e-5
};

double tolerance(OpKind kind);
const char* toString(OpKind kind);

double normalisedMeanSquaredError(std::span<const double> expected, std::span<const double> actual);

struct OpCase {
  std::string op;     // the kernel or primitive ("matmul_bf16_bf16_bf16", "attention_bf16")
  std::string shape;  // what sets this case apart ("33x17x65 bias gelu kernel")
  OpKind kind = OpKind::float32;
  std::function<std::vector<double>()> device;
  std::function<std::vector<double>()> reference;
  std::optional<double> tolerance = std::nullopt;  // only where a case needs its own
};

// Runs every case: equal output sizes, identical non-finite values, NMSE within tolerance.
// Failures are reported per case ("op [shape]: nmse 3.2e-4 > 1e-5 (bfloat16Output)").
void runOpCases(std::span<const OpCase> cases);

// Seeded uniform values in [low, high).
std::vector<float> randomValues(size_t count, uint32_t seed, float low = -1.0f, float high = 1.0f);
// Seeded integers in [low, high].
std::vector<int8_t> randomInt8(size_t count, uint32_t seed, int low = -127, int high = 127);

// bf16 as the layer stores it: the high half of an f32, rounded to nearest even.
uint16_t toBF16(float value);
float fromBF16(uint16_t value);
std::vector<uint16_t> toBF16(std::span<const float> values);
// Each value rounded through bf16 (what a bf16 tensor of these values holds).
std::vector<float> roundedThroughBF16(std::span<const float> values);

}  // namespace TestSupport
