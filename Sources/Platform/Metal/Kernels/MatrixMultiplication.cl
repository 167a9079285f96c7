// The layer's matrix product for devices without native kernels:
//   C[b] = epilogue(A[b] x B[b]^T), epilogue = + bias, activation, x scale, + residual.
// A: M x K rows of stride lda (f32, or bf16 as ushort); B: N x K rows of stride ldb (f32 or
// bf16); C and the residual: M x N rows of stride ldc (f32 or bf16); bias: N f32. Batch b is
// get_global_id(2); each operand moves by its batch stride (elements) per batch.
// flags: bit 0 bias, bit 1 residual, bits 2-3 activation (0 none, 1 GELU-tanh, 2 SiLU).
// With bf16 weights f32 activations are rounded to bf16 first (round to nearest even), as the
// native path does, so both paths compute the same products.
// Each work-item computes a 4 x 4 block of C; work-groups are 8 x 8 work-items. Loads clamp
// their row to the matrix so that blocks at the edges read valid memory; only stores are masked.

inline float4 lumora_round_bf16(float4 x) {
  uint4 bits = as_uint4(x);
  uint4 rounded = (bits + (uint4)(0x7FFFu) + ((bits >> 16) & (uint4)(1u))) & (uint4)(0xFFFF0000u);
  uint4 quietNaN = (bits & (uint4)(0xFFFF0000u)) | (uint4)(0x00400000u);
  return as_float4(select(rounded, quietNaN, isnan(x)));
}

inline ushort lumora_store_bf16(float x) {
  uint bits = as_uint(x);
  if (isnan(x)) return (ushort)((bits >> 16) | 0x40u);
  return (ushort)((bits + 0x7FFFu + ((bits >> 16) & 1u)) >> 16);
}

inline float4 lumora_widen_bf16(ushort4 x) { return as_float4(convert_uint4(x) << 16); }

// Loads of 4 and of 1 element, per operand kind.
#define LUMORA_LOAD4_f32(p, k) vload4(0, (p) + (k))
#define LUMORA_LOAD1_f32(p, k) ((p)[k])
#define LUMORA_LOAD4_f32r(p, k) lumora_round_bf16(vload4(0, (p) + (k)))
#define LUMORA_LOAD1_f32r(p, k) (lumora_round_bf16((float4)((p)[k])).s0)
#define LUMORA_LOAD4_bf16(p, k) lumora_widen_bf16(vload4(0, (p) + (k)))
#define LUMORA_LOAD1_bf16(p, k) as_float((uint)((p)[k]) << 16)
#define LUMORA_STORE_f32(x) (x)
#define LUMORA_STORE_bf16(x) lumora_store_bf16(x)
#define LUMORA_READ_f32(x) (x)
#define LUMORA_READ_bf16(x) as_float((uint)(x) << 16)

inline float lumora_activation(float v, uint kind) {
  if (kind == 1u) return 0.5f * v * (1.0f + tanh(0.7978845608028654f * (v + 0.044715f * v * v * v)));
  if (kind == 2u) return v / (1.0f + exp(-v));
  return v;
}

// NAME, A element type, A load kind, B element type, B load kind, C element type, C kind.
#define LUMORA_MATMUL_KERNEL(NAME, AT, AL, WT, WL, CT, CK)                                                \
  __kernel void NAME(LUMORA_BUFFER(const AT, a), LUMORA_BUFFER(const WT, b), LUMORA_BUFFER(const float, bias), \
                     LUMORA_BUFFER(const CT, residual), LUMORA_BUFFER(CT, c), uint M, uint N, uint K, uint lda, \
                     uint ldb, uint ldc, ulong sa, ulong sb, ulong sc, uint flags, float scale) {             \
    LUMORA_BIND(const AT, a);                                                                             \
    LUMORA_BIND(const WT, b);                                                                             \
    LUMORA_BIND(const float, bias);                                                                       \
    LUMORA_BIND(const CT, residual);                                                                      \
    LUMORA_BIND(CT, c);                                                                                   \
    uint n0 = (uint)get_global_id(0) * 4;                                                                 \
    uint m0 = (uint)get_global_id(1) * 4;                                                                 \
    ulong batch = get_global_id(2);                                                                       \
    if (m0 >= M || n0 >= N) return;                                                                       \
    a += batch * sa;                                                                                      \
    b += batch * sb;                                                                                      \
    c += batch * sc;                                                                                      \
    residual += batch * sc;                                                                               \
    __global const AT* aRow[4];                                                                           \
    __global const WT* bRow[4];                                                                           \
    for (uint i = 0; i < 4; ++i) {                                                                        \
      aRow[i] = a + (size_t)min(m0 + i, M - 1) * lda;                                                     \
      bRow[i] = b + (size_t)min(n0 + i, N - 1) * ldb;                                                     \
    }                                                                                                     \
    float4 acc[4][4];                                                                                     \
    for (uint i = 0; i < 4; ++i)                                                                          \
      for (uint j = 0; j < 4; ++j) acc[i][j] = (float4)(0.0f);                                            \
    uint k = 0;                                                                                           \
    for (; k + 4 <= K; k += 4) {                                                                          \
      float4 av[4], bv[4];                                                                                \
      for (uint i = 0; i < 4; ++i) av[i] = LUMORA_LOAD4_##AL(aRow[i], k);                                 \
      for (uint j = 0; j < 4; ++j) bv[j] = LUMORA_LOAD4_##WL(bRow[j], k);                                 \
      for (uint i = 0; i < 4; ++i)                                                                        \
        for (uint j = 0; j < 4; ++j) acc[i][j] += av[i] * bv[j];                                          \
    }                                                                                                     \
    float sum[4][4];                                                                                      \
    for (uint i = 0; i < 4; ++i)                                                                          \
      for (uint j = 0; j < 4; ++j) sum[i][j] = (acc[i][j].s0 + acc[i][j].s1) + (acc[i][j].s2 + acc[i][j].s3); \
    for (; k < K; ++k) {                                                                                  \
      for (uint i = 0; i < 4; ++i) {                                                                      \
        float av = LUMORA_LOAD1_##AL(aRow[i], k);                                                         \
        for (uint j = 0; j < 4; ++j) sum[i][j] += av * LUMORA_LOAD1_##WL(bRow[j], k);                     \
      }                                                                                                   \
    }                                                                                                     \
    uint activation = (flags >> 2) & 3u;                                                                  \
    for (uint i = 0; i < 4 && m0 + i < M; ++i) {                                                          \
      __global CT* cRow = c + (size_t)(m0 + i) * ldc;                                                     \
      __global const CT* rRow = residual + (size_t)(m0 + i) * ldc;                                        \
      for (uint j = 0; j < 4 && n0 + j < N; ++j) {                                                        \
        float v = sum[i][j] + ((flags & 1u) ? bias[n0 + j] : 0.0f);                                       \
        v = lumora_activation(v, activation) * scale;                                                     \
        if (flags & 2u) v += LUMORA_READ_##CK(rRow[n0 + j]);                                              \
        cRow[n0 + j] = LUMORA_STORE_##CK(v);                                                              \
      }                                                                                                   \
    }                                                                                                     \
  }

LUMORA_MATMUL_KERNEL(lumora_matmul_f32_f32_f32, float, f32, float, f32, float, f32)
LUMORA_MATMUL_KERNEL(lumora_matmul_f32_f32_bf16, float, f32, float, f32, ushort, bf16)
LUMORA_MATMUL_KERNEL(lumora_matmul_f32_bf16_f32, float, f32r, ushort, bf16, float, f32)
LUMORA_MATMUL_KERNEL(lumora_matmul_f32_bf16_bf16, float, f32r, ushort, bf16, ushort, bf16)
LUMORA_MATMUL_KERNEL(lumora_matmul_bf16_bf16_f32, ushort, bf16, ushort, bf16, float, f32)
LUMORA_MATMUL_KERNEL(lumora_matmul_bf16_bf16_bf16, ushort, bf16, ushort, bf16, ushort, bf16)
