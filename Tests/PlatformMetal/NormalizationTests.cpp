// The normalisation primitive through the operation harness (every kind, both element and
// parameter types, groups, strides, in place), and the operands it refuses.
#include <gtest/gtest.h>

#include "Platform/Metal/CommandQueue.h"
#include "Platform/Metal/Device.h"
#include "Platform/Metal/Error.h"
#include "Platform/Metal/Normalization.h"
#include "Support/GpuTesting.h"
#include "Support/OpTestHarness.h"
#include "Support/ReferenceMath.h"

namespace {

using Kind = mtl::NormalizationKind;
using T = mtl::MatrixElementType;
using Act = mtl::MatrixActivation;

struct NormSpec {
  const char* label;
  Kind kind;
  uint64_t batch, rows, columns, groups;
  T element = T::bfloat16;
  T parameter = T::float32;
  bool weight = true, bias = false;
  Act activation = Act::none;
  uint64_t extraStride = 0;  // row padding of input and output
  bool inPlace = false;
};

std::vector<uint8_t> encode(T type, const std::vector<float>& values) {
  std::vector<uint8_t> bytes(values.size() * mtl::elementSize(type));
  for (size_t i = 0; i < values.size(); ++i) {
    if (type == T::bfloat16) {
      uint16_t half = TestSupport::toBF16(values[i]);
      std::memcpy(&bytes[i * 2], &half, 2);
    } else {
      std::memcpy(&bytes[i * 4], &values[i], 4);
    }
  }
  return bytes;
}

double decode(T type, const uint8_t* bytes) {
  if (type == T::bfloat16) {
    uint16_t half;
    std::memcpy(&half, bytes, 2);
    return TestSupport::fromBF16(half);
  }
  float value;
  std::memcpy(&value, bytes, 4);
  return value;
}

std::vector<double> runNormalization(const std::shared_ptr<mtl::Device>& device, const NormSpec& s,
                                     mtl::PrimitiveImplementation path, const TestSupport::NormalizationReference& in) {
  mtl::NormalizationDescriptor d;
  d.kind = s.kind;
  d.elementType = s.element;
  d.parameterType = s.parameter;
  d.hasWeight = s.weight;
  d.hasBias = s.bias;
  d.activation = s.activation;
  d.implementation = path;
  auto normalization = mtl::Normalization::make(device, d);
  const uint64_t size = mtl::elementSize(s.element), stride = s.columns + s.extraStride, rows = s.batch * s.rows;
  std::vector<float> padded(rows * stride, 7.0f), untouched(rows * stride, -5.0f);
  for (uint64_t r = 0; r < rows; ++r)
    for (uint64_t c = 0; c < s.columns; ++c) padded[r * stride + c] = in.input[r * s.columns + c];
  auto input = TestSupport::bufferOf(device, encode(s.element, padded));
  auto output = s.inPlace ? input : TestSupport::bufferOf(device, encode(s.element, untouched));
  mtl::NormalizationShape shape{s.batch, s.rows, s.columns, s.groups, stride, stride, static_cast<float>(in.epsilon)};
  mtl::NormalizationOperands operands{{input, 0}, {output, 0}};
  if (s.weight) operands.weight = mtl::BufferBinding{TestSupport::bufferOf(device, encode(s.parameter, in.weight)), 0};
  if (s.bias) operands.bias = mtl::BufferBinding{TestSupport::bufferOf(device, encode(s.parameter, in.bias)), 0};
  auto queue = device->makeCommandQueue();
  auto feedback = TestSupport::runCommands(
      *queue, [&](mtl::ComputeCommandEncoder& encoder) { normalization->encode(encoder, shape, operands); });
  EXPECT_FALSE(feedback.error.has_value()) << feedback.error->what();
  auto stored = TestSupport::valuesOf<uint8_t>(output, rows * stride * size);
  std::vector<double> result(rows * s.columns);
  for (uint64_t r = 0; r < rows; ++r) {
    for (uint64_t c = 0; c < s.columns; ++c) result[r * s.columns + c] = decode(s.element, &stored[(r * stride + c) * size]);
    // Row padding is never written.
    for (uint64_t c = s.columns; c < stride; ++c) {
      EXPECT_EQ(decode(s.element, &stored[(r * stride + c) * size]), s.inPlace ? 7.0 : -5.0);
    }
  }
  return result;
}

std::vector<mtl::PrimitiveImplementation> paths(const mtl::Device& device) {
  std::vector<mtl::PrimitiveImplementation> list;
  if (TestSupport::runsNativePrimitives(device)) list.push_back(mtl::PrimitiveImplementation::native);
  list.push_back(mtl::PrimitiveImplementation::kernel);
  return list;
}

TEST(Normalization, EveryPathMatchesTheReference) {
  auto device = TestSupport::gpuDevice();
  const std::vector<NormSpec> specs = {
      {"rms one value", Kind::rms, 1, 1, 1, 1},
      {"rms odd row bf16 weight", Kind::rms, 1, 7, 33, 1, T::bfloat16, T::bfloat16},
      {"rms per head, padded rows", Kind::rms, 2, 5, 48, 3, T::bfloat16, T::float32, true, false, Act::none, 5},
      {"rms f32 no weight in place", Kind::rms, 1, 9, 70, 1, T::float32, T::float32, false, false, Act::none, 2, true},
      {"layer affine f32", Kind::layer, 1, 6, 37, 1, T::float32, T::float32, true, true},
      {"layer without affine bf16", Kind::layer, 3, 4, 64, 1, T::bfloat16, T::float32, false, false},
      {"layer bias only gelu", Kind::layer, 1, 3, 20, 2, T::bfloat16, T::bfloat16, false, true, Act::geluTanh},
      {"group silu", Kind::group, 2, 15, 12, 4, T::bfloat16, T::float32, true, true, Act::silu},
      {"group odd in place bf16 parameters", Kind::group, 1, 17, 24, 3, T::bfloat16, T::bfloat16, true, true, Act::none,
       3, true},
      {"group f32 one group", Kind::group, 2, 9, 5, 1, T::float32, T::float32, true, false},
  };
  std::vector<TestSupport::OpCase> cases;
  uint32_t seed = 300;
  for (const auto& spec : specs) {
    auto input = std::make_shared<TestSupport::NormalizationReference>();
    input->kind = static_cast<int>(spec.kind);
    input->batch = spec.batch;
    input->rows = spec.rows;
    input->columns = spec.columns;
    input->groups = spec.groups;
    input->activation = static_cast<TestSupport::ReferenceActivation>(spec.activation);
    auto rounded = [&](std::vector<float> values, T type) {
      return type == T::bfloat16 ? TestSupport::roundedThroughBF16(values) : values;
    };
    // An offset keeps the mean away from 0, so the layer and group kinds must centre.
    input->input = rounded(TestSupport::randomValues(spec.batch * spec.rows * spec.columns, seed++, 0.5f, 3.0f), spec.element);
    const uint64_t parameters = spec.kind == Kind::group ? spec.columns : spec.columns / spec.groups;
    if (spec.weight) input->weight = rounded(TestSupport::randomValues(parameters, seed++, 0.5f, 1.5f), spec.parameter);
    if (spec.bias) input->bias = rounded(TestSupport::randomValues(parameters, seed++), spec.parameter);
    for (auto path : paths(*device)) {
      std::string shape = std::string(spec.label) + (path == mtl::PrimitiveImplementation::native ? " native" : " kernel");
      cases.push_back({std::string(mtl::toString(spec.kind)) + "_norm", shape,
                       spec.element == T::bfloat16 ? TestSupport::OpKind::bfloat16Output : TestSupport::OpKind::float32,
                       [device, spec, path, input] { return runNormalization(device, spec, path, *input); },
                       [input] { return TestSupport::referenceNormalization(*input); }});
    }
  }
  TestSupport::runOpCases(cases);
}

TEST(Normalization, RefusesWhatDoesNotFit) {
  auto device = TestSupport::gpuDevice();
  auto expectRefusal = [](const std::function<void()>& body, const std::string& reason) {
    try {
      body();
      ADD_FAILURE() << "no error; expected: " << reason;
    } catch (const mtl::Error& error) {
      EXPECT_NE(std::string(error.what()).find(reason), std::string::npos) << error.what();
    }
  };
  mtl::NormalizationDescriptor biased;
  biased.hasBias = true;
  expectRefusal([&] { mtl::Normalization::make(device, biased); }, "an rms normalisation takes no bias");
  mtl::NormalizationDescriptor integer;
  integer.elementType = T::int8;
  expectRefusal([&] { mtl::Normalization::make(device, integer); }, "values are f32 or bf16");

  auto normalization = mtl::Normalization::make(device, {});
  auto input = device->makeBuffer(4 * 16 * 2), output = device->makeBuffer(4 * 16 * 2), weight = device->makeBuffer(16 * 4);
  mtl::NormalizationOperands operands{{input, 0}, {output, 0}, mtl::BufferBinding{weight, 0}};
  mtl::NormalizationShape shape{1, 4, 16, 1};
  EXPECT_NO_THROW(normalization->invocation(shape, operands));
  auto with = [&](auto change) {
    auto s = shape;
    change(s);
    return s;
  };
  expectRefusal([&] { normalization->invocation(with([](auto& s) { s.rows = 0; }), operands); }, "at least 1");
  expectRefusal([&] { normalization->invocation(with([](auto& s) { s.groups = 3; }), operands); }, "equal groups");
  expectRefusal([&] { normalization->invocation(with([](auto& s) { s.epsilon = -1; }), operands); }, "epsilon");
  expectRefusal([&] { normalization->invocation(with([](auto& s) { s.inputRowStride = 8; }), operands); },
                "row stride");
  expectRefusal([&] { normalization->invocation(with([](auto& s) { s.rows = 5; }), operands); }, "needs 160 bytes");
  auto noWeight = operands;
  noWeight.weight.reset();
  expectRefusal([&] { normalization->invocation(shape, noWeight); }, "needs a weight");
  // Per head (4 groups of 4), the weight holds 4 values; per row, 16.
  auto shortWeight = operands;
  shortWeight.weight = mtl::BufferBinding{device->makeBuffer(4 * 4), 0};
  EXPECT_NO_THROW(normalization->invocation(with([](auto& s) { s.groups = 4; }), shortWeight));
  expectRefusal([&] { normalization->invocation(shape, shortWeight); }, "weight needs 64 bytes");
}

}  // namespace
