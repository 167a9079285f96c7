// Every FLUX Klein kernel against its C++ reference on seeded random data at awkward sizes
// (1, 63, 64 and 65 rows around the 64-row tiles) and at the real model's widths, in both
// implementations wherever the device runs native kernels: the OpenCL C sources and the native
// implementations bound to the same kernel names, each through the runtime's commit of the same
// operations. Comparison is by normalised mean squared error with a tolerance per kernel kind;
// integer W8A8 products and row copies are exact.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>

#include "LumoraMetal/FluxKlein4BMetalProjection.h"
#include "LumoraMetal/FluxKlein4BModelOperators.h"
#include "FluxKleinTesting.h"
#include "Platform/Metal/MatrixMultiplication.h"
#include "Support/FluxKleinReference.h"

using namespace FluxKleinTesting;
using namespace FluxKleinReference;
using LumoraMetal::FluxKlein4BMetalProjection;
using LumoraMetal::FluxKlein4BModelOperators;
using LumoraMetal::Metal4DispatchOperation;

namespace {

enum class Implementation { openCL, native };

// Tolerances (normalised MSE) by kernel kind. The references round to BF16 where the kernels
// do, so clean results differ only where float and f64 arithmetic land on opposite sides of a
// BF16 rounding edge (measured: below 1e-9 for products and normalisations, 1.2e-7 for the
// timestep's cosines of large arguments, 2e-6 for attention whose native form rounds its
// probabilities to BF16); a 0.1% scaling fault gives 1e-6.
constexpr double kExact = 0.0;
constexpr double kElementwise = 1e-6;
constexpr double kNormalisation = 1e-7;
constexpr double kProduct = 1e-7;
constexpr double kAttention = 1e-5;

struct Outcome {
  Bf16 actual;
  Bf16 expected;
};

struct KernelCase {
  std::string name;
  double tolerance;
  std::function<Outcome(Implementation)> run;
};

std::ostream& operator<<(std::ostream& stream, const KernelCase& c) { return stream << c.name; }

std::shared_ptr<LumoraMetal::FluxKlein4BProjectionWorkspace>& sharedWorkspace() {
  static auto* shared = new std::shared_ptr<LumoraMetal::FluxKlein4BProjectionWorkspace>(workspace(128, 12288));
  return *shared;
}

FluxKlein4BModelOperators& operators() {
  static auto* shared = new FluxKlein4BModelOperators(library(), sharedWorkspace());
  return *shared;
}

bool nativeAvailable() { return TestSupport::runsNativePrimitives(*TestSupport::gpuDevice()); }

// Sets the device's FLUX implementation for one scope and restores the native binding after
// it (the one a CPU device starts with).
class ImplementationScope {
 public:
  ImplementationScope(Implementation implementation, LumoraMetal::FluxNativeTuning tuning = {}) {
    LumoraMetal::setFluxKernelImplementation(TestSupport::gpuDevice(),
                                             implementation == Implementation::native
                                                 ? LumoraMetal::FluxKernelImplementation::native
                                                 : LumoraMetal::FluxKernelImplementation::openCL,
                                             tuning);
  }
  ~ImplementationScope() {
    if (nativeAvailable()) {
      LumoraMetal::setFluxKernelImplementation(TestSupport::gpuDevice(), LumoraMetal::FluxKernelImplementation::native);
    }
  }
};

// Commits the operations with the kernels in the given implementation.
void execute(std::vector<Metal4DispatchOperation> operations, Implementation implementation,
             LumoraMetal::FluxNativeTuning tuning = {}) {
  ImplementationScope scope(implementation, tuning);
  for (const auto& operation : operations) {
    EXPECT_EQ(LumoraMetal::fluxKernelImplementation(*TestSupport::gpuDevice(), kernelOf(operation)) ==
                  LumoraMetal::FluxKernelImplementation::native,
              implementation == Implementation::native);
  }
  commit(std::move(operations));
}

std::vector<Implementation> implementations() {
  if (nativeAvailable()) return {Implementation::openCL, Implementation::native};
  return {Implementation::openCL};
}

Bf16 readBf16(const LumoraTensorBuffer& tensor) { return tensor.read<uint16_t>(); }

uint64_t seedOf(int64_t a, int64_t b, int64_t c) { return static_cast<uint64_t>(a * 1000003 + b * 7919 + c + 17); }

KernelCase bf16ProjectionCase(int64_t tokens, int64_t rows, int64_t columns) {
  return {"bf16_projection_T" + std::to_string(tokens) + "_" + std::to_string(rows) + "x" + std::to_string(columns),
          kProduct, [=](Implementation implementation) {
            auto weights = randomBf16(rows * columns, seedOf(tokens, rows, columns), 0.05f);
            auto input = randomBf16(tokens * columns, seedOf(rows, columns, tokens));
            FluxKlein4BMetalProjection projection(library(), buffer(weights), nullptr, rows, columns);
            auto x = tensor(tokens, columns, input);
            auto y = tensor(tokens, rows);
            execute(projection.encode(x, y, *sharedWorkspace()), implementation);
            return Outcome{readBf16(y), bf16Projection(weights, input, tokens, rows, columns)};
          }};
}

// Both implementations multiply the activations the OpenCL rotate-quantise wrote, so the
// reference product over those same int8 values must match bit for bit.
KernelCase w8a8ProjectionCase(int64_t tokens, int64_t rows, int64_t columns) {
  return {"w8a8_projection_T" + std::to_string(tokens) + "_" + std::to_string(rows) + "x" + std::to_string(columns),
          kExact, [=](Implementation implementation) {
            auto weights = randomInt8(rows * columns, seedOf(tokens, rows, columns));
            auto weightScales = randomFloats(rows, seedOf(rows, tokens, columns), 1e-4f, 1e-3f);
            auto input = randomBf16(tokens * columns, seedOf(columns, rows, tokens));
            FluxKlein4BMetalProjection projection(library(), buffer(weights), buffer(weightScales), rows, columns);
            auto x = tensor(tokens, columns, input);
            auto y = tensor(tokens, rows);
            const auto& space = *sharedWorkspace();
            execute(projection.encode(x, y, space), implementation);
            std::vector<int8_t> quantized(static_cast<size_t>(tokens * columns));
            std::memcpy(quantized.data(), space.quantized()->contents(), quantized.size());
            std::vector<float> scales(static_cast<size_t>(tokens));
            std::memcpy(scales.data(), space.scales()->contents(), scales.size() * 4);
            return Outcome{readBf16(y), w8a8Projection(weights, weightScales, quantized, scales, tokens, rows, columns)};
          }};
}

KernelCase modulatedNormCase(int64_t rows) {
  return {"modulated_norm_R" + std::to_string(rows), kNormalisation, [=](Implementation implementation) {
            auto input = randomBf16(rows * 3072, seedOf(rows, 1, 0), 4.0f);
            for (int64_t i = 0; i < rows * 3072; i += 7) input[i] = toBf16(fromBf16(input[i]) + 3.0);  // off-centre
            auto modulation = randomBf16(18432, seedOf(rows, 2, 0), 0.5f);
            auto x = tensor(rows, 3072, input);
            auto m = tensor(1, 18432, modulation);
            auto y = tensor(rows, 3072);
            execute({operators().modulatedNorm(x, m, 9216, y)}, implementation);
            return Outcome{readBf16(y), modulatedNorm(input, modulation, 9216, rows)};
          }};
}

KernelCase siluCase(int64_t rows, int64_t columns) {
  return {"silu_R" + std::to_string(rows) + "_C" + std::to_string(columns), kElementwise, [=](Implementation implementation) {
            auto input = randomBf16(rows * columns, seedOf(rows, columns, 3), 8.0f);
            auto x = tensor(rows, columns, input);
            execute({operators().silu(x, x)}, implementation);  // in place, as the engine may
            return Outcome{readBf16(x), silu(input)};
          }};
}

KernelCase swigluCase(int64_t rows, int64_t inputColumns, int64_t inputOffset, int64_t outputColumns,
                      int64_t outputOffset) {
  return {"swiglu_R" + std::to_string(rows) + "_in" + std::to_string(inputColumns) + "_out" +
              std::to_string(outputColumns),
          kElementwise, [=](Implementation implementation) {
            auto input = randomBf16(rows * inputColumns, seedOf(rows, inputColumns, 4), 4.0f);
            auto before = randomBf16(rows * outputColumns, seedOf(rows, outputColumns, 5));
            auto x = tensor(rows, inputColumns, input);
            auto y = tensor(rows, outputColumns, before);
            execute({operators().swiglu(x, inputOffset, y, outputOffset)}, implementation);
            auto expected = before;  // columns outside the slice keep their values
            swiglu(input, inputColumns, inputOffset, expected, outputColumns, outputOffset, rows);
            return Outcome{readBf16(y), expected};
          }};
}

KernelCase gatedResidualCase(int64_t rows, int64_t offset) {
  return {"gated_residual_R" + std::to_string(rows) + "_at" + std::to_string(offset), kElementwise,
          [=](Implementation implementation) {
            auto residual = randomBf16(rows * 3072, seedOf(rows, 6, offset), 2.0f);
            auto update = randomBf16(rows * 3072, seedOf(rows, 7, offset), 2.0f);
            auto modulation = randomBf16(18432, seedOf(rows, 8, offset));
            auto r = tensor(rows, 3072, residual);
            auto u = tensor(rows, 3072, update);
            auto m = tensor(1, 18432, modulation);
            execute({operators().gatedResidual(r, u, m, offset)}, implementation);
            auto expected = residual;
            gatedResidual(expected, update, modulation, offset);
            return Outcome{readBf16(r), expected};
          }};
}

KernelCase copyRowsCase(int64_t rows, int64_t columns) {
  return {"copy_rows_R" + std::to_string(rows) + "_C" + std::to_string(columns), kExact, [=](Implementation implementation) {
            const int64_t sourceRows = rows + 3, destinationRows = rows + 5;
            auto source = randomBf16(sourceRows * 27648, seedOf(rows, columns, 9));
            auto destination = randomBf16(destinationRows * 3072, seedOf(rows, columns, 10));
            auto s = tensor(sourceRows, 27648, source);
            auto d = tensor(destinationRows, 3072, destination);
            execute({operators().copyRows(s, 2, d, 4, rows, columns)}, implementation);
            auto expected = destination;
            copyRows(source, 27648, 2, expected, 3072, 4, rows, columns);
            return Outcome{readBf16(d), expected};
          }};
}

KernelCase qkNormRoPECase(int64_t rows, int64_t qkvColumns) {
  return {"qk_norm_rope_R" + std::to_string(rows) + "_C" + std::to_string(qkvColumns), kNormalisation,
          [=](Implementation implementation) {
            const int64_t rowOffset = 7, jointRows = rows + 9;
            auto qkv = randomBf16(rows * qkvColumns, seedOf(rows, qkvColumns, 11), 3.0f);
            auto queryScale = randomBf16(128, seedOf(rows, 12, 0), 2.0f);
            auto keyScale = randomBf16(128, seedOf(rows, 13, 0), 2.0f);
            auto positions = randomFloats(jointRows * 4, seedOf(rows, 14, 0), 0.0f, 64.0f);
            for (auto& p : positions) p = std::floor(p);  // integer grid positions, as the engine lays them out
            auto before = randomBf16(jointRows * 3072, seedOf(rows, 15, 0));
            auto q = tensor(jointRows, 3072, before), k = tensor(jointRows, 3072, before),
                 v = tensor(jointRows, 3072, before);
            auto source = tensor(rows, qkvColumns, qkv);
            auto place = tensor(jointRows, 4, positions, LumoraTensorElement::float32);
            execute({operators().qkNormRoPE(source, buffer(queryScale), buffer(keyScale), place, q, k, v, rowOffset)},
                    implementation);
            Bf16 eq = before, ek = before, ev = before;
            qkNormRoPE(qkv, qkvColumns, rows, queryScale, keyScale, positions, eq, ek, ev, rowOffset);
            Bf16 actual = readBf16(q), expected = eq;
            auto append = [](Bf16& to, const Bf16& from) { to.insert(to.end(), from.begin(), from.end()); };
            append(actual, readBf16(k));
            append(actual, readBf16(v));
            append(expected, ek);
            append(expected, ev);
            return Outcome{actual, expected};
          }};
}

KernelCase attentionCase(int64_t rows, LumoraMetal::FluxNativeTuning tuning = {}) {
  return {"joint_attention_R" + std::to_string(rows) + "_keyblock" + std::to_string(tuning.keyBlock),
          kAttention, [=](Implementation implementation) {
            auto query = randomBf16(rows * 3072, seedOf(rows, 16, 0), 3.0f);
            auto key = randomBf16(rows * 3072, seedOf(rows, 17, 0), 3.0f);
            auto value = randomBf16(rows * 3072, seedOf(rows, 18, 0), 2.0f);
            auto q = tensor(rows, 3072, query), k = tensor(rows, 3072, key), v = tensor(rows, 3072, value);
            auto o = tensor(rows, 3072);
            execute({operators().jointAttention(q, k, v, o, std::max<int64_t>(1, rows / 3), 0)}, implementation,
                    tuning);
            return Outcome{readBf16(o), jointAttention(query, key, value, rows)};
          }};
}

KernelCase timestepCase(float timestep) {
  return {"timestep_embedding_" + std::to_string(static_cast<int>(timestep * 1000)), kElementwise,
          [=](Implementation implementation) {
            auto y = tensor(1, 256);
            execute({operators().timestepEmbedding(y, timestep)}, implementation);
            return Outcome{readBf16(y), timestepEmbedding(timestep)};
          }};
}

std::vector<KernelCase> kernelCases() {
  std::vector<KernelCase> cases;
  for (int64_t tokens : {1, 63, 64, 65}) {
    cases.push_back(bf16ProjectionCase(tokens, 96, 200));
    cases.push_back(w8a8ProjectionCase(tokens, 40, 1024));
    cases.push_back(modulatedNormCase(tokens));
    cases.push_back(siluCase(tokens, 3072));
    cases.push_back(swigluCase(tokens, 18432, 0, 9216, 0));
    cases.push_back(gatedResidualCase(tokens, 6144));
    cases.push_back(copyRowsCase(tokens, 3072));
    cases.push_back(qkNormRoPECase(tokens, 9216));
    cases.push_back(attentionCase(tokens));
  }
  // Wide tiles with ragged edges, and the model's real shapes.
  cases.push_back(bf16ProjectionCase(65, 1100, 1030));
  cases.push_back(bf16ProjectionCase(2, 3072, 3072));
  cases.push_back(bf16ProjectionCase(3, 3072, 12288));
  cases.push_back(bf16ProjectionCase(1, 18432, 3072));
  cases.push_back(bf16ProjectionCase(2, 9216, 3072));
  cases.push_back(w8a8ProjectionCase(65, 1100, 2048));
  cases.push_back(w8a8ProjectionCase(2, 3072, 3072));
  cases.push_back(w8a8ProjectionCase(3, 3072, 12288));
  cases.push_back(w8a8ProjectionCase(1, 18432, 3072));
  cases.push_back(siluCase(65, 9216));
  cases.push_back(swigluCase(65, 27648, 9216, 12288, 3072));
  cases.push_back(gatedResidualCase(65, 15360));
  cases.push_back(copyRowsCase(65, 1000));
  cases.push_back(qkNormRoPECase(65, 27648));
  // Several key blocks, the last one ragged, in the native form.
  cases.push_back(attentionCase(129, {48}));
  for (float t : {0.0f, 0.37f, 1.0f}) cases.push_back(timestepCase(t));
  return cases;
}

class FluxKernelVersusReference : public ::testing::TestWithParam<KernelCase> {};

}  // namespace

TEST_P(FluxKernelVersusReference, Matches) {
  const auto& c = GetParam();
  for (auto implementation : implementations()) {
    SCOPED_TRACE(implementation == Implementation::native ? "native" : "OpenCL");
    auto outcome = c.run(implementation);
    ASSERT_EQ(outcome.actual.size(), outcome.expected.size());
    if (c.tolerance == kExact) {
      size_t mismatches = 0;
      for (size_t i = 0; i < outcome.actual.size(); ++i) mismatches += outcome.actual[i] != outcome.expected[i];
      EXPECT_EQ(mismatches, 0u);
    } else {
      EXPECT_LE(nmse(outcome.actual, outcome.expected), c.tolerance);
    }
    EXPECT_FALSE(sharedWorkspace()->numericsFlagRaised()) << "a clean run raised the numerics flag";
  }
}

INSTANTIATE_TEST_SUITE_P(FluxKlein, FluxKernelVersusReference, ::testing::ValuesIn(kernelCases()),
                         [](const ::testing::TestParamInfo<KernelCase>& info) { return info.param.name; });

TEST(FluxRotateQuantize, MatchesTheFloatStepsAndTheRotation) {
  for (int64_t tokens : {1, 63, 65}) {
    for (int64_t columns : {1024, 3072, 12288}) {
      SCOPED_TRACE(std::to_string(tokens) + " x " + std::to_string(columns));
      auto input = randomBf16(tokens * columns, seedOf(tokens, columns, 20), 2.0f);
      if (tokens > 1) {
        for (int64_t c = 0; c < columns; ++c) input[columns + c] = 0;  // an all-zero row
      }
      if (tokens > 2) input[2 * columns + 5] = 0x7fc0;  // a NaN: the row's scale becomes 0
      FluxKlein4BMetalProjection projection(library(), zeros(8 * columns), buffer(std::vector<float>(8, 1.0f)), 8,
                                            columns);
      auto x = tensor(tokens, columns, input);
      auto y = tensor(tokens, 8);
      const auto expected = rotateQuantizeRows(input, tokens, columns);
      std::vector<std::vector<int8_t>> quantizedBy;
      std::vector<std::vector<float>> scalesBy;
      for (auto implementation : implementations()) {
        SCOPED_TRACE(implementation == Implementation::native ? "native" : "OpenCL");
        auto space = workspace(65, 12288);
        auto operations = projection.encode(x, y, *space);
        execute({operations[0]}, implementation);
        std::vector<int8_t> quantized(static_cast<size_t>(tokens * columns));
        std::memcpy(quantized.data(), space->quantized()->contents(), quantized.size());
        std::vector<float> scales(static_cast<size_t>(tokens));
        std::memcpy(scales.data(), space->scales()->contents(), scales.size() * 4);
        EXPECT_EQ(space->numericsFlagRaised(), tokens > 2);
        int worst = 0;
        for (size_t i = 0; i < quantized.size(); ++i) {
          worst = std::max(worst, std::abs(quantized[i] - expected.values[i]));
        }
        // A device whose division is not correctly rounded may move a value across a rounding edge.
        EXPECT_LE(worst, 1);
        for (int64_t t = 0; t < tokens; ++t) EXPECT_NEAR(scales[t], expected.scales[t], 1e-6 * expected.scales[t]);
        if (tokens > 1) {
          EXPECT_EQ(scales[1], 1.0f);
        }
        if (tokens > 2) {
          EXPECT_EQ(scales[2], 0.0f);
        }
        // Dequantised, a clean row is the orthonormal rotation of the input.
        const int64_t clean = std::min<int64_t>(tokens, 2);
        std::vector<double> original(static_cast<size_t>(clean * columns)), dequantised(original.size());
        for (size_t i = 0; i < original.size(); ++i) original[i] = fromBf16(input[i]);
        for (size_t i = 0; i < original.size(); ++i) {
          dequantised[i] = quantized[i] * static_cast<double>(scales[i / columns]);
        }
        EXPECT_LE(nmse(dequantised, rotateRows(original, clean, columns)), 3e-4);
        quantizedBy.push_back(std::move(quantized));
        scalesBy.push_back(std::move(scales));
      }
      // The native rotate-quantise repeats the kernel's float steps: the same bytes and scales.
      if (quantizedBy.size() == 2) {
        EXPECT_EQ(quantizedBy[0], quantizedBy[1]);
        EXPECT_EQ(scalesBy[0], scalesBy[1]);
      }
    }
  }
}

// Weights prepared as the converter does (rows rotated in groups of 1024, then int8 per row)
// reproduce the unrotated BF16 product: the rotation of activations and weights cancels.
TEST(FluxConvRotProjection, ApproximatesTheUnrotatedProduct) {
  const int64_t tokens = 65, rows = 1100, columns = 2048;
  auto input = randomBf16(tokens * columns, 31, 1.0f);
  auto plain = randomBf16(rows * columns, 32, 0.05f);
  std::vector<double> weights(plain.size());
  for (size_t i = 0; i < plain.size(); ++i) weights[i] = fromBf16(plain[i]);
  auto rotated = rotateRows(weights, rows, columns);
  std::vector<int8_t> stored(rotated.size());
  std::vector<float> weightScales(static_cast<size_t>(rows));
  for (int64_t r = 0; r < rows; ++r) {
    double largest = 0.0;
    for (int64_t c = 0; c < columns; ++c) largest = std::max(largest, std::fabs(rotated[r * columns + c]));
    weightScales[r] = static_cast<float>(largest / 127.0);
    for (int64_t c = 0; c < columns; ++c) {
      stored[r * columns + c] = static_cast<int8_t>(std::lround(rotated[r * columns + c] / weightScales[r]));
    }
  }
  FluxKlein4BMetalProjection projection(library(), buffer(stored), buffer(weightScales), rows, columns);
  auto x = tensor(tokens, columns, input);
  auto y = tensor(tokens, rows);
  commit(projection.encode(x, y, *sharedWorkspace()));
  EXPECT_LE(nmse(readBf16(y), bf16Projection(plain, input, tokens, rows, columns)), 2e-4);
}

// Every kernel that binds the flag raises it for a non-finite input; the copy has no flag.
TEST(FluxNumericsFlag, EveryFlaggedKernelRaisesItOnANonFiniteValue) {
  const uint16_t nan = 0x7fc0, infinity = 0x7f80;
  struct Case {
    const char* name;
    std::function<void(FluxKlein4BModelOperators&, Implementation)> run;
  } cases[] = {
      {"bf16 projection",
       [&](FluxKlein4BModelOperators& ops, Implementation implementation) {
         auto input = randomBf16(3 * 64, 40);
         input[70] = infinity;
         FluxKlein4BMetalProjection projection(library(), buffer(randomBf16(16 * 64, 41)), nullptr, 16, 64);
         auto x = tensor(3, 64, input);
         auto y = tensor(3, 16);
         execute(projection.encode(x, y, *ops.workspace()), implementation);
       }},
      {"w8a8 projection",
       [&](FluxKlein4BModelOperators& ops, Implementation implementation) {
         auto input = randomBf16(3 * 1024, 42);
         input[1500] = nan;
         FluxKlein4BMetalProjection projection(library(), buffer(randomInt8(16 * 1024, 43)),
                                               buffer(std::vector<float>(16, 0.01f)), 16, 1024);
         auto x = tensor(3, 1024, input);
         auto y = tensor(3, 16);
         execute(projection.encode(x, y, *ops.workspace()), implementation);
       }},
      {"w8a8 overflowing scale",
       [&](FluxKlein4BModelOperators& ops, Implementation implementation) {
         FluxKlein4BMetalProjection projection(library(), buffer(std::vector<int8_t>(16 * 1024, 127)),
                                               buffer(std::vector<float>(16, 3e38f)), 16, 1024);
         auto x = tensor(1, 1024, randomBf16(1024, 44));
         auto y = tensor(1, 16);
         execute(projection.encode(x, y, *ops.workspace()), implementation);
       }},
      {"modulated norm",
       [&](FluxKlein4BModelOperators& ops, Implementation implementation) {
         auto modulation = randomBf16(6144, 45);
         modulation[4000] = nan;
         auto x = tensor(2, 3072, randomBf16(2 * 3072, 46));
         auto m = tensor(1, 6144, modulation);
         auto y = tensor(2, 3072);
         execute({ops.modulatedNorm(x, m, 0, y)}, implementation);
       }},
      {"silu",
       [&](FluxKlein4BModelOperators& ops, Implementation implementation) {
         auto input = randomBf16(300, 47);
         input[299] = nan;
         auto x = tensor(1, 300, input);
         execute({ops.silu(x, x)}, implementation);
       }},
      {"swiglu",
       [&](FluxKlein4BModelOperators& ops, Implementation implementation) {
         auto input = randomBf16(18432, 48);
         input[9216 + 5] = infinity;
         auto x = tensor(1, 18432, input);
         auto y = tensor(1, 9216);
         execute({ops.swiglu(x, 0, y, 0)}, implementation);
       }},
      {"gated residual",
       [&](FluxKlein4BModelOperators& ops, Implementation implementation) {
         auto update = randomBf16(3072, 49);
         update[3071] = infinity;
         auto r = tensor(1, 3072, randomBf16(3072, 50));
         auto u = tensor(1, 3072, update);
         auto m = tensor(1, 3072, randomBf16(3072, 51));
         execute({ops.gatedResidual(r, u, m, 0)}, implementation);
       }},
      {"qk norm rope",
       [&](FluxKlein4BModelOperators& ops, Implementation implementation) {
         auto qkv = randomBf16(9216, 52);
         qkv[6144 + 200] = nan;  // in the value third
         auto source = tensor(1, 9216, qkv);
         auto place = tensor(1, 4, std::vector<float>(4, 1.0f), LumoraTensorElement::float32);
         auto q = tensor(1, 3072), k = tensor(1, 3072), v = tensor(1, 3072);
         auto weights = buffer(randomBf16(128, 53));
         execute({ops.qkNormRoPE(source, weights, weights, place, q, k, v, 0)}, implementation);
       }},
      {"joint attention",
       [&](FluxKlein4BModelOperators& ops, Implementation implementation) {
         auto key = randomBf16(5 * 3072, 54);
         key[3 * 3072 + 1000] = nan;
         auto q = tensor(5, 3072, randomBf16(5 * 3072, 55)), k = tensor(5, 3072, key),
              v = tensor(5, 3072, randomBf16(5 * 3072, 56)), o = tensor(5, 3072);
         execute({ops.jointAttention(q, k, v, o, 2, 0)}, implementation);
       }},
      // Every query sees this key's score as -infinity: it would drop out of the softmax and
      // leave a finite result behind.
      {"joint attention, -infinity key",
       [&](FluxKlein4BModelOperators& ops, Implementation implementation) {
         auto key = randomBf16(5 * 3072, 57);
         key[3 * 3072 + 1000] = 0xff80;
         auto q = tensor(5, 3072, Bf16(5 * 3072, toBf16(1.0))), k = tensor(5, 3072, key),
              v = tensor(5, 3072, randomBf16(5 * 3072, 58)), o = tensor(5, 3072);
         execute({ops.jointAttention(q, k, v, o, 2, 0)}, implementation);
       }},
  };
  for (const auto& c : cases) {
    for (auto implementation : implementations()) {
      SCOPED_TRACE(std::string(c.name) + (implementation == Implementation::native ? " (native)" : " (OpenCL)"));
      FluxKlein4BModelOperators ops(library(), workspace(4, 1024));
      c.run(ops, implementation);
      EXPECT_EQ(refusal([&] { ops.workspace()->requireFiniteNumerics(); }),
                std::optional<std::string>("Native FLUX projection produced invalid numerics."));
    }
  }
  // The row copy carries no flag and copies a NaN as it is.
  for (auto implementation : implementations()) {
    FluxKlein4BModelOperators ops(library(), workspace(4, 1024));
    auto source = tensor(1, 8, Bf16(8, nan));
    auto destination = tensor(1, 8);
    execute({ops.copyRows(source, 0, destination, 0, 1, 8)}, implementation);
    EXPECT_EQ(readBf16(destination), Bf16(8, nan));
    EXPECT_FALSE(ops.workspace()->numericsFlagRaised());
  }
}

// A CPU device that runs native kernels gets every FLUX kernel bound with the library, and a
// BF16 projection's weights are packed once, however often it runs.
TEST(FluxNativeBinding, CPUDevicesRunTheNativeKernelsAndPackEachWeightOnce) {
  if (!nativeAvailable()) GTEST_SKIP() << "the device runs no native kernels";
  library();
  const auto& device = *TestSupport::gpuDevice();
  for (const auto& name : LumoraMetal::fluxNativeKernelNames()) {
    EXPECT_EQ(LumoraMetal::fluxKernelImplementation(device, name), LumoraMetal::FluxKernelImplementation::native)
        << name;
  }
  EXPECT_EQ(LumoraMetal::fluxKernelImplementation(device, "flux_klein_unknown"),
            LumoraMetal::FluxKernelImplementation::openCL);

  const auto before = mtl::MatrixMultiplication::packedWeightCount();
  auto weights = randomBf16(1024 * 1024, 60, 0.05f);
  auto input = randomBf16(3 * 1024, 61);
  FluxKlein4BMetalProjection projection(library(), buffer(weights), nullptr, 1024, 1024);
  auto x = tensor(3, 1024, input);
  for (int run = 0; run < 3; ++run) {
    auto y = tensor(3, 1024);
    commit(projection.encode(x, y, *sharedWorkspace()));
    EXPECT_LE(nmse(readBf16(y), bf16Projection(weights, input, 3, 1024, 1024)), kProduct);
  }
  EXPECT_EQ(mtl::MatrixMultiplication::packedWeightCount(), before + 1);

  {
    ImplementationScope scope(Implementation::openCL);
    EXPECT_EQ(LumoraMetal::fluxKernelImplementation(device, "flux_klein_silu"),
              LumoraMetal::FluxKernelImplementation::openCL);
  }
  EXPECT_EQ(LumoraMetal::fluxKernelImplementation(device, "flux_klein_silu"),
            LumoraMetal::FluxKernelImplementation::native);
}

// A narrower model of the same layout: both attention implementations take the head count from
// the grid and match a plain softmax attention of two heads.
TEST(FluxNarrowAttention, BothImplementationsFollowTheHeadCountOfTheGrid) {
  constexpr int64_t kRows = 37, kWidth = 256;
  FluxKlein4BModelOperators narrow(library(), sharedWorkspace(), FluxKlein4BModelOperators::Geometry{kWidth, 768});
  const auto qv = FluxKleinReference::randomBf16(kRows * kWidth, 31), kv = FluxKleinReference::randomBf16(kRows * kWidth, 32),
             vv = FluxKleinReference::randomBf16(kRows * kWidth, 33);
  std::vector<double> expected(static_cast<size_t>(kRows * kWidth));
  for (int64_t h = 0; h < 2; ++h) {
    for (int64_t q = 0; q < kRows; ++q) {
      std::vector<double> scores(kRows);
      double largest = -INFINITY, total = 0;
      for (int64_t k = 0; k < kRows; ++k) {
        double dot = 0;
        for (int64_t d = 0; d < 128; ++d) {
          dot += double(FluxKleinReference::fromBf16(qv[q * kWidth + h * 128 + d])) *
                 FluxKleinReference::fromBf16(kv[k * kWidth + h * 128 + d]);
        }
        scores[k] = dot / std::sqrt(128.0);
        largest = std::max(largest, scores[k]);
      }
      for (auto& s : scores) total += (s = std::exp(s - largest));
      for (int64_t d = 0; d < 128; ++d) {
        double sum = 0;
        for (int64_t k = 0; k < kRows; ++k) sum += scores[k] * FluxKleinReference::fromBf16(vv[k * kWidth + h * 128 + d]);
        expected[q * kWidth + h * 128 + d] = sum / total;
      }
    }
  }
  for (auto implementation : {Implementation::openCL, Implementation::native}) {
    SCOPED_TRACE(implementation == Implementation::native ? "native" : "OpenCL");
    auto q = tensor(kRows, kWidth, qv), k = tensor(kRows, kWidth, kv), v = tensor(kRows, kWidth, vv);
    auto o = tensor(kRows, kWidth);
    execute({narrow.jointAttention(q, k, v, o, 5, 0)}, implementation);
    const auto actual = readBf16(o);
    std::vector<double> widened(actual.size());
    for (size_t i = 0; i < actual.size(); ++i) widened[i] = FluxKleinReference::fromBf16(actual[i]);
    EXPECT_LT(FluxKleinReference::nmse(widened, expected), 1e-4);
  }
}
