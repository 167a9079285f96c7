// The layer's attention for devices without native kernels: one work-item per (query, head,
// batch), a running maximum and sum over the keys it may see, f32 arithmetic, bf16 in and out.
// Tensors are tokens x heads x D with row strides in elements; batches follow one another.
// The probabilities are rounded to bf16 before they weight V, as the native path does.
#define LUMORA_ATTENTION_MAX_D 256

inline float lumora_bf16_round(float x) {
  uint bits = as_uint(x);
  return as_float((bits + 0x7FFFu + ((bits >> 16) & 1u)) & 0xFFFF0000u);
}

__kernel void lumora_attention_bf16(LUMORA_BUFFER(const ushort, q), LUMORA_BUFFER(const ushort, k),
                                    LUMORA_BUFFER(const ushort, v), LUMORA_BUFFER(const float, mask),
                                    LUMORA_BUFFER(ushort, o), uint Tq, uint Tk, uint H, uint D, uint ldq, uint ldk,
                                    uint ldv, uint ldo, float scale, uint flags, long causal_offset) {
  LUMORA_BIND(const ushort, q);
  LUMORA_BIND(const ushort, k);
  LUMORA_BIND(const ushort, v);
  LUMORA_BIND(const float, mask);
  LUMORA_BIND(ushort, o);
  uint i = (uint)get_global_id(0);
  uint h = (uint)get_global_id(1);
  ulong b = get_global_id(2);
  if (i >= Tq || h >= H) return;
  __global const ushort* qRow = q + (b * Tq + i) * ldq + (ulong)h * D;
  float query[LUMORA_ATTENTION_MAX_D];
  float acc[LUMORA_ATTENTION_MAX_D];
  for (uint d = 0; d < D; ++d) {
    query[d] = as_float((uint)qRow[d] << 16);
    acc[d] = 0.0f;
  }
  long last = (long)Tk - 1;
  if (flags & 2u) last = min(last, (long)i + causal_offset);
  float m = -INFINITY;
  float l = 0.0f;
  for (long j = 0; j <= last; ++j) {
    __global const ushort* kRow = k + (b * Tk + (ulong)j) * ldk + (ulong)h * D;
    float dot = 0.0f;
    for (uint d = 0; d < D; ++d) dot += query[d] * as_float((uint)kRow[d] << 16);
    float s = dot * scale + ((flags & 1u) ? mask[b * Tk + (ulong)j] : 0.0f);
    if (s == -INFINITY) continue;
    float next = fmax(m, s);
    float correction = exp(m - next);
    float p = lumora_bf16_round(exp(s - next));
    l = l * correction + p;
    __global const ushort* vRow = v + (b * Tk + (ulong)j) * ldv + (ulong)h * D;
    for (uint d = 0; d < D; ++d) acc[d] = acc[d] * correction + p * as_float((uint)vRow[d] << 16);
    m = next;
  }
  __global ushort* oRow = o + (b * Tq + i) * ldo + (ulong)h * D;
  for (uint d = 0; d < D; ++d) {
    float value = l > 0.0f ? acc[d] / l : 0.0f;
    uint bits = as_uint(value);
    oRow[d] = (ushort)((bits + 0x7FFFu + ((bits >> 16) & 1u)) >> 16);
  }
}
