// The FLUX Klein transformer's operators other than projections and attention. Tensors are
// row-major BF16 (positions float32); arithmetic is float, rounded to BF16 once on store. Every
// kernel except the row copy raises the numerics flag on a non-finite input or result.
// Parameter words: FluxGraphParameters, eight uints (w0..w7); the timestep record, one float.
#pragma OPENCL FP_CONTRACT OFF

#ifndef FLUX_KLEIN_HELPERS
#define FLUX_KLEIN_HELPERS
inline float flux_bf16_load(ushort value) { return as_float((uint)value << 16); }
inline ushort flux_bf16_store(float value) {
  uint bits = as_uint(value);
  if ((bits & 0x7fffffffu) > 0x7f800000u) return (ushort)((bits >> 16) | 0x40u);
  bits += 0x7fffu + ((bits >> 16) & 1u);
  return (ushort)(bits >> 16);
}
inline int flux_finite(float value) { return (as_uint(value) & 0x7f800000u) != 0x7f800000u; }
inline void flux_raise(__global uint* invalid) { atomic_or(invalid, 1u); }
#endif

#define FLUX_MODEL_WIDTH 3072u
#define FLUX_MLP_WIDTH 9216u
#define FLUX_NORM_EPSILON 1e-6f
#define FLUX_ROPE_THETA 2000.0f

inline float flux_silu(float x) { return x / (1.0f + exp(-x)); }

// Sum of `value` over the 256 (or 128) lanes of the threadgroup; every lane gets the total.
inline float flux_group_sum(__local float* scratch, float value, uint lane, uint lanes) {
  barrier(CLK_LOCAL_MEM_FENCE);
  scratch[lane] = value;
  barrier(CLK_LOCAL_MEM_FENCE);
  for (uint stride = lanes / 2u; stride > 0; stride >>= 1) {
    if (lane < stride) scratch[lane] += scratch[lane + stride];
    barrier(CLK_LOCAL_MEM_FENCE);
  }
  return scratch[0];
}

// One row per threadgroup of 256: layer norm without affine terms, then
// (1 + scale) * x + shift with shift = modulation[offset + c], scale = modulation[offset + 3072 + c].
__kernel void flux_klein_modulated_norm(LUMORA_BUFFER(const ushort, input), LUMORA_BUFFER(const ushort, modulation),
                                        LUMORA_BUFFER(ushort, output), LUMORA_BUFFER(const uint, parameters),
                                        LUMORA_BUFFER(uint, invalid)) {
  LUMORA_BIND(const ushort, input);
  LUMORA_BIND(const ushort, modulation);
  LUMORA_BIND(ushort, output);
  LUMORA_BIND(const uint, parameters);
  LUMORA_BIND(uint, invalid);
  __local float scratch[256];
  const uint rows = parameters[0], width = parameters[1], offset = parameters[3];
  const uint row = get_group_id(0);
  const uint lane = get_local_id(0);
  if (row >= rows || width > FLUX_MODEL_WIDTH || width % 256u != 0u) return;
  // The model's width fills all twelve slots; a narrower model of the same shape fewer.
  const uint slots = width / 256u;
  __global const ushort* x = input + (size_t)row * width;
  float values[12];
  float sum = 0.0f;
  for (uint i = 0; i < slots; ++i) {
    values[i] = flux_bf16_load(x[lane + 256u * i]);
    sum += values[i];
  }
  const float mean = flux_group_sum(scratch, sum, lane, 256u) / (float)width;
  float squares = 0.0f;
  for (uint i = 0; i < slots; ++i) {
    float centred = values[i] - mean;
    squares += centred * centred;
  }
  const float variance = flux_group_sum(scratch, squares, lane, 256u) / (float)width;
  const float inverse = 1.0f / sqrt(variance + FLUX_NORM_EPSILON);
  int bad = 0;
  for (uint i = 0; i < slots; ++i) {
    uint c = lane + 256u * i;
    float shift = flux_bf16_load(modulation[offset + c]);
    float scale = flux_bf16_load(modulation[offset + width + c]);
    float value = (values[i] - mean) * inverse;
    value = value * (1.0f + scale) + shift;
    if (!flux_finite(value)) bad = 1;
    output[(size_t)row * width + c] = flux_bf16_store(value);
  }
  if (bad) flux_raise(invalid);
}

// Elementwise SiLU over rows x columns values; input and output may be the same buffer.
__kernel void flux_klein_silu(LUMORA_BUFFER(const ushort, input), LUMORA_BUFFER(ushort, output),
                              LUMORA_BUFFER(const uint, parameters), LUMORA_BUFFER(uint, invalid)) {
  LUMORA_BIND(const ushort, input);
  LUMORA_BIND(ushort, output);
  LUMORA_BIND(const uint, parameters);
  LUMORA_BIND(uint, invalid);
  const size_t count = (size_t)parameters[0] * parameters[1];
  const size_t index = get_global_id(0);
  if (index >= count) return;
  float value = flux_silu(flux_bf16_load(input[index]));
  if (!flux_finite(value)) flux_raise(invalid);
  output[index] = flux_bf16_store(value);
}

// silu(a) * b for the two 9216-wide halves of an 18432-column slice; 36 threadgroups per row.
__kernel void flux_klein_swiglu(LUMORA_BUFFER(const ushort, input), LUMORA_BUFFER(ushort, output),
                                LUMORA_BUFFER(const uint, parameters), LUMORA_BUFFER(uint, invalid)) {
  LUMORA_BIND(const ushort, input);
  LUMORA_BIND(ushort, output);
  LUMORA_BIND(const uint, parameters);
  LUMORA_BIND(uint, invalid);
  const uint rows = parameters[0], halfWidth = parameters[1];
  const uint inputStride = parameters[2], outputStride = parameters[3];
  const uint inputOffset = parameters[4], outputOffset = parameters[5];
  const uint groupsPerRow = halfWidth / 256u;
  const uint row = get_group_id(0) / groupsPerRow;
  const uint column = (get_group_id(0) % groupsPerRow) * 256u + get_local_id(0);
  if (row >= rows) return;
  __global const ushort* x = input + (size_t)row * inputStride + inputOffset;
  float gate = flux_bf16_load(x[column]);
  float up = flux_bf16_load(x[halfWidth + column]);
  float value = flux_silu(gate) * up;
  if (!flux_finite(value)) flux_raise(invalid);
  output[(size_t)row * outputStride + outputOffset + column] = flux_bf16_store(value);
}

// residual += gate[c] * update, gate = modulation[offset + c].
__kernel void flux_klein_gated_residual(LUMORA_BUFFER(ushort, residual), LUMORA_BUFFER(const ushort, update),
                                        LUMORA_BUFFER(const ushort, modulation), LUMORA_BUFFER(const uint, parameters),
                                        LUMORA_BUFFER(uint, invalid)) {
  LUMORA_BIND(ushort, residual);
  LUMORA_BIND(const ushort, update);
  LUMORA_BIND(const ushort, modulation);
  LUMORA_BIND(const uint, parameters);
  LUMORA_BIND(uint, invalid);
  const uint width = parameters[1], offset = parameters[3];
  const size_t count = (size_t)parameters[0] * width;
  const size_t index = get_global_id(0);
  if (index >= count) return;
  const uint column = (uint)(index % width);
  float gate = flux_bf16_load(modulation[offset + column]);
  float value = gate * flux_bf16_load(update[index]);
  value = flux_bf16_load(residual[index]) + value;
  if (!flux_finite(value)) flux_raise(invalid);
  residual[index] = flux_bf16_store(value);
}

// Copies rows x columns values between two matrices of their own widths. No numerics flag.
__kernel void flux_klein_copy_rows(LUMORA_BUFFER(const ushort, source), LUMORA_BUFFER(ushort, destination),
                                   LUMORA_BUFFER(const uint, parameters)) {
  LUMORA_BIND(const ushort, source);
  LUMORA_BIND(ushort, destination);
  LUMORA_BIND(const uint, parameters);
  const uint rows = parameters[0], columns = parameters[1];
  const uint sourceStride = parameters[2], destinationStride = parameters[3];
  const uint sourceRow = parameters[4], destinationRow = parameters[5];
  const size_t index = get_global_id(0);
  if (index >= (size_t)rows * columns) return;
  const size_t row = index / columns;
  const size_t column = index % columns;
  destination[(destinationRow + row) * destinationStride + column] = source[(sourceRow + row) * sourceStride + column];
}

// One (row, head) per threadgroup of 128, one lane per head dimension. RMS-normalises the head
// of the query and of the key, scales it by its 128 weights and rotates pairs (2i, 2i + 1) by
// position[axis] * theta^(-j / 16), with pair i = 16 * axis + j over the row's four positions.
__kernel void flux_klein_qk_norm_rope(LUMORA_BUFFER(const ushort, qkv), LUMORA_BUFFER(const ushort, queryScale),
                                      LUMORA_BUFFER(const ushort, keyScale), LUMORA_BUFFER(const float, positions),
                                      LUMORA_BUFFER(ushort, query), LUMORA_BUFFER(ushort, key),
                                      LUMORA_BUFFER(ushort, value), LUMORA_BUFFER(const uint, parameters),
                                      LUMORA_BUFFER(uint, invalid)) {
  LUMORA_BIND(const ushort, qkv);
  LUMORA_BIND(const ushort, queryScale);
  LUMORA_BIND(const ushort, keyScale);
  LUMORA_BIND(const float, positions);
  LUMORA_BIND(ushort, query);
  LUMORA_BIND(ushort, key);
  LUMORA_BIND(ushort, value);
  LUMORA_BIND(const uint, parameters);
  LUMORA_BIND(uint, invalid);
  __local float scratch[128];
  __local float normalised[128];
  const uint rows = parameters[0], headWidth = parameters[1], stride = parameters[2], rowOffset = parameters[5];
  // Word 3 is the model width: 24 heads for the model itself, fewer for a narrower one.
  const uint width = parameters[3];
  const uint heads = width / 128u;
  if (heads == 0u || width > FLUX_MODEL_WIDTH) return;
  const uint row = get_group_id(0) / heads;
  const uint head = get_group_id(0) % heads;
  const uint lane = get_local_id(0);
  if (row >= rows || headWidth != 128u) return;
  __global const ushort* source = qkv + (size_t)row * stride + head * 128u;
  const size_t target = (size_t)(rowOffset + row) * width + head * 128u + lane;
  __global const float* position = positions + (size_t)(rowOffset + row) * 4u;
  const uint pair = lane / 2u;
  const float frequency = exp2(-(float)(pair % 16u) / 16.0f * log2(FLUX_ROPE_THETA));
  const float angle = position[pair / 16u] * frequency;
  const float c = cos(angle);
  const float s = sin(angle);
  int bad = 0;
  for (uint part = 0; part < 2; ++part) {
    float x = flux_bf16_load(source[part * width + lane]);
    float meanSquare = flux_group_sum(scratch, x * x, lane, 128u) / 128.0f;
    float weight = flux_bf16_load(part == 0 ? queryScale[lane] : keyScale[lane]);
    float n = x * (1.0f / sqrt(meanSquare + FLUX_NORM_EPSILON));
    n = n * weight;
    barrier(CLK_LOCAL_MEM_FENCE);
    normalised[lane] = n;
    barrier(CLK_LOCAL_MEM_FENCE);
    float even = normalised[lane & ~1u];
    float odd = normalised[lane | 1u];
    float rotated = (lane & 1u) ? even * s + odd * c : even * c - odd * s;
    if (!flux_finite(rotated)) bad = 1;
    (part == 0 ? query : key)[target] = flux_bf16_store(rotated);
  }
  ushort v = source[2u * width + lane];
  if (!flux_finite(flux_bf16_load(v))) bad = 1;
  value[target] = v;
  if (bad) flux_raise(invalid);
}

// The 256-value sinusoidal embedding of 1000 * t: cos of 128 frequencies, then sin.
__kernel void flux_klein_timestep_embedding(LUMORA_BUFFER(ushort, output), LUMORA_BUFFER(const float, parameters),
                                            LUMORA_BUFFER(uint, invalid)) {
  LUMORA_BIND(ushort, output);
  LUMORA_BIND(const float, parameters);
  LUMORA_BIND(uint, invalid);
  const uint lane = get_local_id(0);
  if (get_group_id(0) != 0 || lane >= 128u) return;
  const float frequency = exp(-log(10000.0f) * (float)lane / 128.0f);
  const float argument = (parameters[0] * 1000.0f) * frequency;
  const float c = cos(argument);
  const float s = sin(argument);
  if (!flux_finite(c) || !flux_finite(s)) flux_raise(invalid);
  output[lane] = flux_bf16_store(c);
  output[128u + lane] = flux_bf16_store(s);
}
