// The FLUX Klein projections: BF16 weights, and the W8A8 form whose int8 weights and
// activations are rotated in groups of 1024 columns (an orthonormal Walsh-Hadamard transform)
// before quantisation. Every kernel raises the numerics flag when it meets a value that is not
// finite. Integer products are exact; the float epilogue is written out operation by operation
// (no contraction) so that other implementations can reproduce it bit for bit.
#pragma OPENCL FP_CONTRACT OFF

#ifndef FLUX_KLEIN_HELPERS
#define FLUX_KLEIN_HELPERS
inline float flux_bf16_load(ushort value) { return as_float((uint)value << 16); }
// Round to nearest even; a NaN stays a (quiet) NaN.
inline ushort flux_bf16_store(float value) {
  uint bits = as_uint(value);
  if ((bits & 0x7fffffffu) > 0x7f800000u) return (ushort)((bits >> 16) | 0x40u);
  bits += 0x7fffu + ((bits >> 16) & 1u);
  return (ushort)(bits >> 16);
}
inline int flux_finite(float value) { return (as_uint(value) & 0x7f800000u) != 0x7f800000u; }
// Any non-zero value means "a non-finite value was seen"; concurrent writers all write 1.
inline void flux_raise(__global uint* invalid) { atomic_or(invalid, 1u); }
#endif

#define FLUX_ROTATION_GROUP 1024u

// One token row per threadgroup of 256. The row is rotated group by group twice: once to find
// its largest magnitude, once to quantise with the row's scale (absmax / 127).
__kernel void flux_klein_rotate_quantize_rows(LUMORA_BUFFER(const ushort, input), LUMORA_BUFFER(char, quantized),
                                              LUMORA_BUFFER(float, scales), LUMORA_BUFFER(const uint, parameters),
                                              LUMORA_BUFFER(uint, invalid)) {
  LUMORA_BIND(const ushort, input);
  LUMORA_BIND(char, quantized);
  LUMORA_BIND(float, scales);
  LUMORA_BIND(const uint, parameters);
  LUMORA_BIND(uint, invalid);
  __local float group[1024];
  __local float partial[256];
  __local int bad[1];
  const uint columns = parameters[1];
  const uint tokens = parameters[2];
  const uint row = get_group_id(0);
  const uint lane = get_local_id(0);
  if (row >= tokens) return;  // uniform over the threadgroup
  __global const ushort* x = input + (size_t)row * columns;
  __global char* q = quantized + (size_t)row * columns;
  if (lane == 0) bad[0] = 0;
  float largest = 0.0f;
  float multiplier = 0.0f;
  for (uint pass = 0; pass < 2; ++pass) {
    for (uint base = 0; base < columns; base += FLUX_ROTATION_GROUP) {
      barrier(CLK_LOCAL_MEM_FENCE);
      for (uint i = 0; i < 4; ++i) {
        uint index = lane + 256u * i;
        float value = flux_bf16_load(x[base + index]);
        if (!flux_finite(value)) {
          bad[0] = 1;
          value = 0.0f;
        }
        group[index] = value;
      }
      barrier(CLK_LOCAL_MEM_FENCE);
      for (uint span = 1; span < FLUX_ROTATION_GROUP; span <<= 1) {
        for (uint i = 0; i < 2; ++i) {
          uint butterfly = lane + 256u * i;
          uint first = (butterfly / span) * (2u * span) + (butterfly % span);
          float a = group[first];
          float b = group[first + span];
          group[first] = a + b;
          group[first + span] = a - b;
        }
        barrier(CLK_LOCAL_MEM_FENCE);
      }
      for (uint i = 0; i < 4; ++i) {
        uint index = lane + 256u * i;
        float rotated = group[index] * 0.03125f;
        if (pass == 0) {
          largest = fmax(largest, fabs(rotated));
        } else {
          float scaled = rotated * multiplier;
          float rounded = clamp(rint(scaled), -127.0f, 127.0f);
          q[base + index] = (char)(int)rounded;
        }
      }
    }
    if (pass == 0) {
      partial[lane] = largest;
      barrier(CLK_LOCAL_MEM_FENCE);
      for (uint stride = 128; stride > 0; stride >>= 1) {
        if (lane < stride) partial[lane] = fmax(partial[lane], partial[lane + stride]);
        barrier(CLK_LOCAL_MEM_FENCE);
      }
      largest = partial[0];
      multiplier = largest > 0.0f ? 127.0f / largest : 0.0f;
      if (lane == 0) scales[row] = largest > 0.0f ? largest / 127.0f : 1.0f;
    }
  }
  barrier(CLK_LOCAL_MEM_FENCE);
  if (lane == 0 && bad[0]) {
    scales[row] = 0.0f;
    flux_raise(invalid);
  }
}

// out[t][r] = bf16(((float)sum_k q[t][k] * w[r][k]) * activationScale[t] * weightScale[r]).
inline void flux_w8a8_tile(__global const char* weights, __global const float* weightScales,
                           __global const char* quantized, __global const float* scales, __global ushort* output,
                           __global uint* invalid, uint rows, uint columns, uint tokens, uint r0, uint t0,
                           const uint NR, const uint NT) {
  int acc[8][8];
  for (uint i = 0; i < NT; ++i)
    for (uint j = 0; j < NR; ++j) acc[i][j] = 0;
  __global const char* a[8];
  __global const char* w[8];
  for (uint i = 0; i < NT; ++i) a[i] = quantized + (size_t)min(t0 + i, tokens - 1u) * columns;
  for (uint j = 0; j < NR; ++j) w[j] = weights + (size_t)min(r0 + j, rows - 1u) * columns;
  for (uint k = 0; k < columns; ++k) {
    int av[8];
    int wv[8];
    for (uint i = 0; i < NT; ++i) av[i] = a[i][k];
    for (uint j = 0; j < NR; ++j) wv[j] = w[j][k];
    for (uint i = 0; i < NT; ++i)
      for (uint j = 0; j < NR; ++j) acc[i][j] += av[i] * wv[j];
  }
  int bad = 0;
  for (uint i = 0; i < NT; ++i) {
    uint t = t0 + i;
    if (t >= tokens) break;
    float activationScale = scales[t];
    for (uint j = 0; j < NR; ++j) {
      uint r = r0 + j;
      if (r >= rows) break;
      float value = (float)acc[i][j] * activationScale;
      value = value * weightScales[r];
      if (!flux_finite(value)) bad = 1;
      output[(size_t)t * rows + r] = flux_bf16_store(value);
    }
  }
  if (bad) flux_raise(invalid);
}

// out[t][r] = bf16(sum_k x[t][k] * w[r][k]), summed in float in column order.
inline void flux_bf16_tile(__global const ushort* weights, __global const ushort* input, __global ushort* output,
                           __global uint* invalid, uint rows, uint columns, uint tokens, uint r0, uint t0,
                           const uint NR, const uint NT) {
  float acc[8][8];
  for (uint i = 0; i < NT; ++i)
    for (uint j = 0; j < NR; ++j) acc[i][j] = 0.0f;
  __global const ushort* a[8];
  __global const ushort* w[8];
  for (uint i = 0; i < NT; ++i) a[i] = input + (size_t)min(t0 + i, tokens - 1u) * columns;
  for (uint j = 0; j < NR; ++j) w[j] = weights + (size_t)min(r0 + j, rows - 1u) * columns;
  for (uint k = 0; k < columns; ++k) {
    float av[8];
    float wv[8];
    for (uint i = 0; i < NT; ++i) av[i] = flux_bf16_load(a[i][k]);
    for (uint j = 0; j < NR; ++j) wv[j] = flux_bf16_load(w[j][k]);
    for (uint i = 0; i < NT; ++i)
      for (uint j = 0; j < NR; ++j) acc[i][j] += av[i] * wv[j];
  }
  int bad = 0;
  for (uint i = 0; i < NT; ++i) {
    uint t = t0 + i;
    if (t >= tokens) break;
    for (uint j = 0; j < NR; ++j) {
      uint r = r0 + j;
      if (r >= rows) break;
      if (!flux_finite(acc[i][j])) bad = 1;
      output[(size_t)t * rows + r] = flux_bf16_store(acc[i][j]);
    }
  }
  if (bad) flux_raise(invalid);
}

// Narrow: threadgroups (ceil(rows / 32), ceil(T / 64)); 128 threads, each 4 tokens x 4 rows.
__kernel void flux_klein_w8a8_projection(LUMORA_BUFFER(const char, weights), LUMORA_BUFFER(const float, weightScales),
                                         LUMORA_BUFFER(const char, quantized), LUMORA_BUFFER(const float, scales),
                                         LUMORA_BUFFER(ushort, output), LUMORA_BUFFER(const uint, parameters),
                                         LUMORA_BUFFER(uint, invalid)) {
  LUMORA_BIND(const char, weights);
  LUMORA_BIND(const float, weightScales);
  LUMORA_BIND(const char, quantized);
  LUMORA_BIND(const float, scales);
  LUMORA_BIND(ushort, output);
  LUMORA_BIND(const uint, parameters);
  LUMORA_BIND(uint, invalid);
  const uint rows = parameters[0], columns = parameters[1], tokens = parameters[2];
  const uint lane = get_local_id(0);
  const uint r0 = get_group_id(0) * 32u + (lane % 8u) * 4u;
  const uint t0 = get_group_id(1) * 64u + (lane / 8u) * 4u;
  if (r0 >= rows || t0 >= tokens) return;
  flux_w8a8_tile(weights, weightScales, quantized, scales, output, invalid, rows, columns, tokens, r0, t0, 4u, 4u);
}

// Wide: threadgroups (ceil(rows / 128) x ceil(T / 64)); 128 threads, each 8 tokens x 8 rows.
__kernel void flux_klein_w8a8_projection_64x128_4_g16(LUMORA_BUFFER(const char, weights),
                                                      LUMORA_BUFFER(const float, weightScales),
                                                      LUMORA_BUFFER(const char, quantized),
                                                      LUMORA_BUFFER(const float, scales), LUMORA_BUFFER(ushort, output),
                                                      LUMORA_BUFFER(const uint, parameters),
                                                      LUMORA_BUFFER(uint, invalid)) {
  LUMORA_BIND(const char, weights);
  LUMORA_BIND(const float, weightScales);
  LUMORA_BIND(const char, quantized);
  LUMORA_BIND(const float, scales);
  LUMORA_BIND(ushort, output);
  LUMORA_BIND(const uint, parameters);
  LUMORA_BIND(uint, invalid);
  const uint rows = parameters[0], columns = parameters[1], tokens = parameters[2];
  const uint rowTiles = (rows + 127u) / 128u;
  const uint tile = get_group_id(0);
  const uint lane = get_local_id(0);
  const uint r0 = (tile % rowTiles) * 128u + (lane % 16u) * 8u;
  const uint t0 = (tile / rowTiles) * 64u + (lane / 16u) * 8u;
  if (r0 >= rows || t0 >= tokens) return;
  flux_w8a8_tile(weights, weightScales, quantized, scales, output, invalid, rows, columns, tokens, r0, t0, 8u, 8u);
}

__kernel void flux_klein_bf16_projection(LUMORA_BUFFER(const ushort, weights), LUMORA_BUFFER(const ushort, input),
                                         LUMORA_BUFFER(ushort, output), LUMORA_BUFFER(const uint, parameters),
                                         LUMORA_BUFFER(uint, invalid)) {
  LUMORA_BIND(const ushort, weights);
  LUMORA_BIND(const ushort, input);
  LUMORA_BIND(ushort, output);
  LUMORA_BIND(const uint, parameters);
  LUMORA_BIND(uint, invalid);
  const uint rows = parameters[0], columns = parameters[1], tokens = parameters[2];
  const uint lane = get_local_id(0);
  const uint r0 = get_group_id(0) * 32u + (lane % 8u) * 4u;
  const uint t0 = get_group_id(1) * 64u + (lane / 8u) * 4u;
  if (r0 >= rows || t0 >= tokens) return;
  flux_bf16_tile(weights, input, output, invalid, rows, columns, tokens, r0, t0, 4u, 4u);
}

__kernel void flux_klein_bf16_projection_64x128_4_g16(LUMORA_BUFFER(const ushort, weights),
                                                      LUMORA_BUFFER(const ushort, input), LUMORA_BUFFER(ushort, output),
                                                      LUMORA_BUFFER(const uint, parameters),
                                                      LUMORA_BUFFER(uint, invalid)) {
  LUMORA_BIND(const ushort, weights);
  LUMORA_BIND(const ushort, input);
  LUMORA_BIND(ushort, output);
  LUMORA_BIND(const uint, parameters);
  LUMORA_BIND(uint, invalid);
  const uint rows = parameters[0], columns = parameters[1], tokens = parameters[2];
  const uint rowTiles = (rows + 127u) / 128u;
  const uint tile = get_group_id(0);
  const uint lane = get_local_id(0);
  const uint r0 = (tile % rowTiles) * 128u + (lane % 16u) * 8u;
  const uint t0 = (tile / rowTiles) * 64u + (lane / 16u) * 8u;
  if (r0 >= rows || t0 >= tokens) return;
  flux_bf16_tile(weights, input, output, invalid, rows, columns, tokens, r0, t0, 8u, 8u);
}
