// The FLUX Klein joint attention: 24 heads of 128 over the joint text-and-image sequence,
// every row attending to every row. The text segment is validated by the host and attended
// like the image rows (the joint attention has no mask).
//
// Threadgroups (ceil(rows / 128), 24): 128 query rows of one head; 256 threads stage the keys
// and values eight rows at a time into threadgroup memory, and lanes 0..127 each run one query
// row through a running (online) softmax, so memory stays one block of keys per threadgroup.
// The numerics flag is raised for a non-finite query, key or value as well as a non-finite
// result: a key whose score is -infinity would otherwise drop out of the softmax unseen.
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

#define FLUX_ATTENTION_STAGE 8u

__kernel void flux_klein_joint_attention_staged8(LUMORA_BUFFER(const ushort, query), LUMORA_BUFFER(const ushort, key),
                                                 LUMORA_BUFFER(const ushort, value), LUMORA_BUFFER(ushort, output),
                                                 LUMORA_BUFFER(const uint, parameters),
                                                 LUMORA_BUFFER(uint, invalid)) {
  LUMORA_BIND(const ushort, query);
  LUMORA_BIND(const ushort, key);
  LUMORA_BIND(const ushort, value);
  LUMORA_BIND(ushort, output);
  LUMORA_BIND(const uint, parameters);
  LUMORA_BIND(uint, invalid);
  __local float keys[FLUX_ATTENTION_STAGE * 128u];
  __local float values[FLUX_ATTENTION_STAGE * 128u];
  const uint rows = parameters[0];
  const float scale = as_float(parameters[3]);
  const uint head = get_group_id(1);
  // One threadgroup column per head: 24 for the model, fewer for a narrower one.
  const size_t width = (size_t)get_num_groups(1) * 128u;
  const uint lane = get_local_id(0);
  const uint row = get_group_id(0) * 128u + lane;
  const int owner = lane < 128u && row < rows;
  const size_t column0 = head * 128u;

  float q[128];
  float accumulator[128];
  float largest = -INFINITY;
  float total = 0.0f;
  int bad = 0;
  if (owner) {
    for (uint d = 0; d < 128u; ++d) {
      q[d] = flux_bf16_load(query[(size_t)row * width + column0 + d]);
      if (!flux_finite(q[d])) bad = 1;
      accumulator[d] = 0.0f;
    }
  }
  for (uint k0 = 0; k0 < rows; k0 += FLUX_ATTENTION_STAGE) {
    barrier(CLK_LOCAL_MEM_FENCE);
    for (uint i = 0; i < 4u; ++i) {
      uint index = lane + 256u * i;
      uint k = k0 + index / 128u;
      uint d = index % 128u;
      size_t at = (size_t)min(k, rows - 1u) * width + column0 + d;
      keys[index] = flux_bf16_load(key[at]);
      values[index] = flux_bf16_load(value[at]);
      if (!flux_finite(keys[index]) || !flux_finite(values[index])) bad = 1;
    }
    barrier(CLK_LOCAL_MEM_FENCE);
    if (owner) {
      const uint staged = min(FLUX_ATTENTION_STAGE, rows - k0);
      float scores[FLUX_ATTENTION_STAGE];
      float next = largest;
      for (uint j = 0; j < staged; ++j) {
        float dot = 0.0f;
        for (uint d = 0; d < 128u; ++d) dot += q[d] * keys[j * 128u + d];
        scores[j] = dot * scale;
        next = fmax(next, scores[j]);
      }
      const float correction = exp(largest - next);
      total = total * correction;
      for (uint d = 0; d < 128u; ++d) accumulator[d] = accumulator[d] * correction;
      for (uint j = 0; j < staged; ++j) {
        float p = exp(scores[j] - next);
        total += p;
        for (uint d = 0; d < 128u; ++d) accumulator[d] += p * values[j * 128u + d];
      }
      largest = next;
    }
  }
  if (owner) {
    const float inverse = 1.0f / total;
    for (uint d = 0; d < 128u; ++d) {
      float result = accumulator[d] * inverse;
      if (!flux_finite(result)) bad = 1;
      output[(size_t)row * width + column0 + d] = flux_bf16_store(result);
    }
  }
  if (bad) flux_raise(invalid);
}
