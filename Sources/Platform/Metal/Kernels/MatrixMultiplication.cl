// The layer's matrix product C = A x B^T (+ bias) for devices without native kernels.
// A: M x K fp32 rows of stride lda; B: N x K rows of stride ldb (fp32, or bf16 as ushort);
// C: M x N fp32 rows of stride ldc; bias: N fp32, added when has_bias is 1.
// With bf16 weights the activations are rounded to bf16 first (round to nearest even), as the
// native path does, so both paths compute the same products.
// Each work-item computes a 4 x 4 block of C; work-groups are 8 x 8 work-items. Loads clamp
// their row to the matrix so that blocks at the edges read valid memory; only stores are masked.

inline float4 lumora_round_bf16(float4 x) {
  uint4 bits = as_uint4(x);
  uint4 rounded = (bits + (uint4)(0x7FFFu) + ((bits >> 16) & (uint4)(1u))) & (uint4)(0xFFFF0000u);
  uint4 quietNaN = (bits & (uint4)(0xFFFF0000u)) | (uint4)(0x00400000u);
  return as_float4(select(rounded, quietNaN, isnan(x)));
}

inline float4 lumora_load_weights_f32(__global const float* row, uint k) { return vload4(0, row + k); }
inline float4 lumora_load_weights_bf16(__global const ushort* row, uint k) {
  return as_float4(convert_uint4(vload4(0, row + k)) << 16);
}
inline float lumora_load_weight_f32(__global const float* row, uint k) { return row[k]; }
inline float lumora_load_weight_bf16(__global const ushort* row, uint k) { return as_float((uint)row[k] << 16); }
inline float4 lumora_activations_f32(float4 x) { return x; }
inline float4 lumora_activations_bf16(float4 x) { return lumora_round_bf16(x); }

#define LUMORA_MATMUL_KERNEL(SUFFIX, WTYPE)                                                              \
  __kernel void lumora_matmul_##SUFFIX(LUMORA_BUFFER(const float, a), LUMORA_BUFFER(const WTYPE, b),    \
                                        LUMORA_BUFFER(const float, bias), LUMORA_BUFFER(float, c),       \
                                        uint M, uint N, uint K, uint lda, uint ldb, uint ldc,            \
                                        uint has_bias) {                                                 \
    LUMORA_BIND(const float, a);                                                                         \
    LUMORA_BIND(const WTYPE, b);                                                                         \
    LUMORA_BIND(const float, bias);                                                                      \
    LUMORA_BIND(float, c);                                                                               \
    uint n0 = (uint)get_global_id(0) * 4;                                                                \
    uint m0 = (uint)get_global_id(1) * 4;                                                                \
    if (m0 >= M || n0 >= N) return;                                                                      \
    __global const float* aRow[4];                                                                       \
    __global const WTYPE* bRow[4];                                                                       \
    for (uint i = 0; i < 4; ++i) {                                                                       \
      aRow[i] = a + (size_t)min(m0 + i, M - 1) * lda;                                                    \
      bRow[i] = b + (size_t)min(n0 + i, N - 1) * ldb;                                                    \
    }                                                                                                    \
    float4 acc[4][4];                                                                                    \
    for (uint i = 0; i < 4; ++i)                                                                         \
      for (uint j = 0; j < 4; ++j) acc[i][j] = (float4)(0.0f);                                           \
    uint k = 0;                                                                                          \
    for (; k + 4 <= K; k += 4) {                                                                         \
      float4 av[4], bv[4];                                                                               \
      for (uint i = 0; i < 4; ++i) av[i] = lumora_activations_##SUFFIX(vload4(0, aRow[i] + k));          \
      for (uint j = 0; j < 4; ++j) bv[j] = lumora_load_weights_##SUFFIX(bRow[j], k);                     \
      for (uint i = 0; i < 4; ++i)                                                                       \
        for (uint j = 0; j < 4; ++j) acc[i][j] += av[i] * bv[j];                                         \
    }                                                                                                    \
    float sum[4][4];                                                                                     \
    for (uint i = 0; i < 4; ++i)                                                                         \
      for (uint j = 0; j < 4; ++j) sum[i][j] = (acc[i][j].s0 + acc[i][j].s1) + (acc[i][j].s2 + acc[i][j].s3); \
    for (; k < K; ++k) {                                                                                 \
      for (uint i = 0; i < 4; ++i) {                                                                     \
        float av = lumora_activations_##SUFFIX((float4)(aRow[i][k])).s0;                                 \
        for (uint j = 0; j < 4; ++j) sum[i][j] += av * lumora_load_weight_##SUFFIX(bRow[j], k);          \
      }                                                                                                  \
    }                                                                                                    \
    for (uint i = 0; i < 4 && m0 + i < M; ++i) {                                                         \
      __global float* cRow = c + (size_t)(m0 + i) * ldc;                                                 \
      for (uint j = 0; j < 4 && n0 + j < N; ++j) {                                                       \
        cRow[n0 + j] = sum[i][j] + (has_bias ? bias[n0 + j] : 0.0f);                                     \
      }                                                                                                  \
    }                                                                                                    \
  }

LUMORA_MATMUL_KERNEL(f32, float)
LUMORA_MATMUL_KERNEL(bf16, ushort)
