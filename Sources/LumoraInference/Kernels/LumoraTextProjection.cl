// The text encoder's projections: rows x inner BF16 inputs times a stored weight of `columns`
// rows (one per output feature) give rows x columns BF16 outputs. Weights come raw (BF16), in
// int8 or int4 groups of 32 with half-precision scales, or as native int4 tensors with E8M0
// block scales. Products are summed in float and the result is rounded to BF16 (nearest even).
//
// Records: LumoraLinearParameters {rows, columns, inner, wide}; `wide` orders the quantised
// linear kernels' tiles in 8 x 8 blocks. Grids: see the dispatch builder; every kernel checks
// its bounds because the grid is rounded up to whole threadgroups.

inline float lt_bf16(ushort bits) { return as_float((uint)bits << 16); }

inline ushort lt_to_bf16(float value) {
  uint bits = as_uint(value);
  if ((bits & 0x7fffffffu) > 0x7f800000u) return (ushort)((bits >> 16) | 0x40u);
  bits += 0x7fffu + ((bits >> 16) & 1u);
  return (ushort)(bits >> 16);
}

inline float lt_half(__global const ushort* scales, ulong index) {
  return vload_half(0, (__global const half*)(scales + index));
}

inline int lt_nibble(__global const uchar* codes, ulong index) {
  uchar byte = codes[index >> 1];
  int nibble = (index & 1) ? (byte >> 4) : (byte & 0xF);
  return nibble >= 8 ? nibble - 16 : nibble;
}

// ---- Dense BF16 ----------------------------------------------------------------------------

// Tiles of 256 rows x 32 columns; threadgroup (column tile, row tile), one row per thread.
__kernel void lumora_bf16_linear(LUMORA_BUFFER(const ushort, input), LUMORA_BUFFER(const ushort, weight),
                                 LUMORA_BUFFER(ushort, output), LUMORA_BUFFER(const uint, parameters)) {
  LUMORA_BIND(const ushort, input);
  LUMORA_BIND(const ushort, weight);
  LUMORA_BIND(ushort, output);
  LUMORA_BIND(const uint, parameters);
  const uint rows = parameters[0], columns = parameters[1], inner = parameters[2];
  const uint row = (uint)get_group_id(1) * 256u + (uint)get_local_id(0);
  if (row >= rows) return;
  __global const ushort* x = input + (ulong)row * inner;
  for (uint c = 0; c < 32u; ++c) {
    const uint column = (uint)get_group_id(0) * 32u + c;
    if (column >= columns) break;
    __global const ushort* w = weight + (ulong)column * inner;
    float16 partial = (float16)0.0f;
    uint k = 0;
    for (; k + 16u <= inner; k += 16u) {
      partial += as_float16(convert_uint16(vload16(0, x + k)) << 16) * as_float16(convert_uint16(vload16(0, w + k)) << 16);
    }
    const float8 a = partial.lo + partial.hi;
    const float4 b = a.lo + a.hi;
    float sum = (b.x + b.y) + (b.z + b.w);
    for (; k < inner; ++k) sum += lt_bf16(x[k]) * lt_bf16(w[k]);
    output[(ulong)row * columns + column] = lt_to_bf16(sum);
  }
}

// One decode row; 128 threads share 16 output columns and reduce through local memory. The
// three forms differ only in how a thread walks the inner dimension (a multiple of 128).
#define LT_DECODE_GEMV(name, WALK)                                                                     \
  __kernel void name(LUMORA_BUFFER(const ushort, input), LUMORA_BUFFER(const ushort, weight),          \
                     LUMORA_BUFFER(ushort, output), LUMORA_BUFFER(const uint, parameters)) {           \
    LUMORA_BIND(const ushort, input);                                                                  \
    LUMORA_BIND(const ushort, weight);                                                                 \
    LUMORA_BIND(ushort, output);                                                                       \
    LUMORA_BIND(const uint, parameters);                                                               \
    __local float partial[16][128];                                                                    \
    const uint columns = parameters[1], inner = parameters[2];                                         \
    const uint t = (uint)get_local_id(0);                                                              \
    const uint first = (uint)get_group_id(0) * 16u;                                                    \
    for (uint c = 0; c < 16u; ++c) {                                                                   \
      const uint column = first + c;                                                                   \
      float sum = 0.0f;                                                                                \
      if (column < columns) {                                                                          \
        __global const ushort* w = weight + (ulong)column * inner;                                     \
        WALK                                                                                           \
      }                                                                                                \
      partial[c][t] = sum;                                                                             \
    }                                                                                                  \
    barrier(CLK_LOCAL_MEM_FENCE);                                                                      \
    if (t < 16u && first + t < columns) {                                                              \
      float total = 0.0f;                                                                              \
      for (uint i = 0; i < 128u; ++i) total += partial[t][i];                                          \
      output[first + t] = lt_to_bf16(total);                                                           \
    }                                                                                                  \
  }

// Strided: thread t takes elements t, t + 128, ...
LT_DECODE_GEMV(lumora_bf16_decode_gemv_16,
               for (uint k = t; k < inner; k += 128u) sum += lt_bf16(input[k]) * lt_bf16(w[k]);)
// Runs of four: thread t takes 4t...4t+3, then 512 further on.
LT_DECODE_GEMV(lumora_bf16_decode_gemv_quad,
               for (uint k = 4u * t; k < inner; k += 512u) {
                 const float4 a = (float4)(lt_bf16(input[k]), lt_bf16(input[k + 1]), lt_bf16(input[k + 2]),
                                           lt_bf16(input[k + 3]));
                 const float4 b = (float4)(lt_bf16(w[k]), lt_bf16(w[k + 1]), lt_bf16(w[k + 2]), lt_bf16(w[k + 3]));
                 sum += dot(a, b);
               })
// Contiguous slices: thread t takes its own inner / 128 elements in order.
LT_DECODE_GEMV(lumora_bf16_decode_gemv_probe,
               const uint span = inner / 128u;
               for (uint k = t * span; k < (t + 1u) * span; ++k) sum += lt_bf16(input[k]) * lt_bf16(w[k]);)

// ---- Group-quantised int8 / int4 -------------------------------------------------------------

// The weight's codes start at offset 0 of its buffer and its half scales at `scales`; a row of
// codes holds `padded` columns (a multiple of 32), one scale per group of 32. A whole group is
// read with vector loads and scaled once; the last group of an inner width that is not a
// multiple of 32 is read element by element (the input has no padding).
inline uint lt_padded(uint inner) { return (inner + 31u) / 32u * 32u; }

inline float16 lt_bf16x16(ushort16 bits) { return as_float16(convert_uint16(bits) << 16); }

inline float lt_sum16(float16 v) {
  const float8 a = v.lo + v.hi;
  const float4 b = a.lo + a.hi;
  const float2 c = b.lo + b.hi;
  return c.x + c.y;
}

// The dot product of one group of 32 inputs with its int8 codes, before the group's scale.
inline float lt_group_int8(__global const ushort* x, __global const char* codes, uint count) {
  if (count == 32u) {
    const float16 p = lt_bf16x16(vload16(0, x)) * convert_float16(vload16(0, codes)) +
                      lt_bf16x16(vload16(1, x)) * convert_float16(vload16(1, codes));
    return lt_sum16(p);
  }
  float sum = 0.0f;
  for (uint i = 0; i < count; ++i) sum += lt_bf16(x[i]) * (float)codes[i];
  return sum;
}

// The same for int4 codes: 32 nibbles in 16 bytes, even elements in the low nibbles.
inline float lt_group_int4(__global const ushort* x, __global const uchar* codes, uint count) {
  if (count == 32u) {
    const uchar16 bytes = vload16(0, codes);
    // Nibbles 8...15 stand for -8...-1: a true comparison is -1, so adding 16 times it subtracts 16.
    float16 low = convert_float16(bytes & (uchar16)0xF);
    float16 high = convert_float16(bytes >> (uchar16)4);
    low += 16.0f * convert_float16(low >= (float16)8.0f);
    high += 16.0f * convert_float16(high >= (float16)8.0f);
    const ushort16 first = vload16(0, x), second = vload16(1, x);
    const float16 even = lt_bf16x16((ushort16)(first.even, second.even));
    const float16 odd = lt_bf16x16((ushort16)(first.odd, second.odd));
    return lt_sum16(even * low + odd * high);
  }
  float sum = 0.0f;
  for (uint i = 0; i < count; ++i) {
    const uchar byte = codes[i >> 1];
    int nibble = (i & 1) ? (byte >> 4) : (byte & 0xF);
    sum += lt_bf16(x[i]) * (float)(nibble >= 8 ? nibble - 16 : nibble);
  }
  return sum;
}

// One group g of a column: its codes and its scale.
#define LT_INT8_GROUP(x, codes, scales, padded, column, g, count)                                     \
  (lt_group_int8((x) + (g) * 32u, (codes) + (ulong)(column) * (padded) + (g) * 32u, (count)) *          \
   lt_half((scales), (ulong)(column) * ((padded) / 32u) + (g)))
#define LT_INT4_GROUP(x, codes, scales, padded, column, g, count)                                     \
  (lt_group_int4((x) + (g) * 32u, (codes) + ((ulong)(column) * (padded) + (g) * 32u) / 2u, (count)) *   \
   lt_half((scales), (ulong)(column) * ((padded) / 32u) + (g)))

// One decode row; threadgroup (32, 4): each of the 4 lanes of y owns one column, the 32 lanes
// of x take its groups in turn and reduce through local memory.
#define LT_GROUP_GEMV(name, CODE_TYPE, GROUP)                                                           \
  __kernel void name(LUMORA_BUFFER(const ushort, input), LUMORA_BUFFER(const CODE_TYPE, codes),        \
                     LUMORA_BUFFER(const ushort, scales), LUMORA_BUFFER(ushort, output),               \
                     LUMORA_BUFFER(const uint, parameters)) {                                          \
    LUMORA_BIND(const ushort, input);                                                                  \
    LUMORA_BIND(const CODE_TYPE, codes);                                                               \
    LUMORA_BIND(const ushort, scales);                                                                 \
    LUMORA_BIND(ushort, output);                                                                       \
    LUMORA_BIND(const uint, parameters);                                                               \
    __local float partial[4][32];                                                                      \
    const uint columns = parameters[1], inner = parameters[2];                                         \
    const uint padded = lt_padded(inner), groups = padded / 32u;                                       \
    const uint lane = (uint)get_local_id(0), slot = (uint)get_local_id(1);                             \
    const uint column = (uint)get_group_id(0) * 4u + slot;                                             \
    float sum = 0.0f;                                                                                  \
    if (column < columns) {                                                                            \
      for (uint g = lane; g < groups; g += 32u) {                                                      \
        sum += GROUP(input, codes, scales, padded, column, g, min(32u, inner - g * 32u));              \
      }                                                                                                \
    }                                                                                                  \
    partial[slot][lane] = sum;                                                                         \
    barrier(CLK_LOCAL_MEM_FENCE);                                                                      \
    if (lane == 0u && column < columns) {                                                              \
      float total = 0.0f;                                                                              \
      for (uint i = 0; i < 32u; ++i) total += partial[slot][i];                                        \
      output[column] = lt_to_bf16(total);                                                              \
    }                                                                                                  \
  }

LT_GROUP_GEMV(lumora_int8_g32_gemv_v2, char, LT_INT8_GROUP)
LT_GROUP_GEMV(lumora_int4_g32_gemv, uchar, LT_INT4_GROUP)

// Prefill rows: a one-dimensional grid of 256-thread threadgroups, each a tile of 256 rows x 32
// columns. In the wide order the tiles go in blocks of 8 x 8 (both tile counts rounded up to a
// multiple of 8), so neighbouring threadgroups share rows and columns; tiles past the matrix
// return at once.
#define LT_GROUP_LINEAR(name, CODE_TYPE, GROUP)                                                         \
  __kernel void name(LUMORA_BUFFER(const ushort, input), LUMORA_BUFFER(const CODE_TYPE, codes),        \
                     LUMORA_BUFFER(const ushort, scales), LUMORA_BUFFER(ushort, output),               \
                     LUMORA_BUFFER(const uint, parameters)) {                                          \
    LUMORA_BIND(const ushort, input);                                                                  \
    LUMORA_BIND(const CODE_TYPE, codes);                                                               \
    LUMORA_BIND(const ushort, scales);                                                                 \
    LUMORA_BIND(ushort, output);                                                                       \
    LUMORA_BIND(const uint, parameters);                                                               \
    const uint rows = parameters[0], columns = parameters[1], inner = parameters[2];                   \
    const uint wide = parameters[3];                                                                   \
    const uint padded = lt_padded(inner), groups = padded / 32u;                                       \
    const uint columnTiles = (columns + 31u) / 32u, rowTiles = (rows + 255u) / 256u;                   \
    const uint group = (uint)get_group_id(0);                                                          \
    uint rowTile, columnTile;                                                                          \
    if (wide != 0u) {                                                                                  \
      const uint blockColumns = (columnTiles + 7u) / 8u;                                               \
      const uint block = group / 64u, within = group % 64u;                                            \
      rowTile = (block / blockColumns) * 8u + within / 8u;                                             \
      columnTile = (block % blockColumns) * 8u + within % 8u;                                          \
    } else {                                                                                           \
      rowTile = group / columnTiles;                                                                   \
      columnTile = group % columnTiles;                                                                \
    }                                                                                                  \
    if (rowTile >= rowTiles || columnTile >= columnTiles) return;                                      \
    const uint row = rowTile * 256u + (uint)get_local_id(0);                                           \
    if (row >= rows) return;                                                                           \
    __global const ushort* x = input + (ulong)row * inner;                                             \
    for (uint c = 0; c < 32u; ++c) {                                                                   \
      const uint column = columnTile * 32u + c;                                                        \
      if (column >= columns) break;                                                                    \
      float sum = 0.0f;                                                                                \
      for (uint g = 0; g < groups; ++g) {                                                              \
        sum += GROUP(x, codes, scales, padded, column, g, min(32u, inner - g * 32u));                  \
      }                                                                                                \
      output[(ulong)row * columns + column] = lt_to_bf16(sum);                                         \
    }                                                                                                  \
  }

LT_GROUP_LINEAR(lumora_int8_g32_linear, char, LT_INT8_GROUP)
LT_GROUP_LINEAR(lumora_int4_g32_linear, uchar, LT_INT4_GROUP)

// ---- Native int4 with E8M0 block scales, on tensors ------------------------------------------

// input: [inner, rows] BF16; weight: [padded, columns] int4 with one E8M0 scale (2^(e - 127))
// per 32 elements of a row; output: [columns, rows] BF16. Each thread owns one output column
// and eight consecutive rows of its threadgroup's tile.
inline void lt_native_int4_tile(__global const uchar* inputData, ulong16 inputShape, __global const uchar* weightData,
                                ulong16 weightShape, __global const uchar* weightScales, __global uchar* outputData,
                                ulong16 outputShape, uint column, uint firstRow) {
  const uint inner = (uint)inputShape.s0, rows = (uint)inputShape.s1;
  const uint columns = (uint)outputShape.s1 == rows ? (uint)outputShape.s0 : 0u;
  if (column >= columns || column >= (uint)weightShape.s1) return;
  __global const ushort* x = (__global const ushort*)inputData;
  __global ushort* y = (__global ushort*)outputData;
  const ulong inputStride = inputShape.s9, weightStride = weightShape.s9, outputStride = outputShape.s9;
  const uint padded = (uint)weightShape.s0;
  for (uint r = firstRow; r < firstRow + 8u && r < rows; ++r) {
    float sum = 0.0f;
    for (uint k = 0; k < inner && k < padded; ++k) {
      const int code = lt_nibble(weightData, (ulong)column * weightStride + k);
      const float scale = ldexp(1.0f, (int)weightScales[(ulong)column * (padded / 32u) + k / 32u] - 127);
      sum += lt_bf16(x[(ulong)r * inputStride + k]) * ((float)code * scale);
    }
    y[(ulong)r * outputStride + column] = lt_to_bf16(sum);
  }
}

// Tiles of 8 rows x 32 columns, 32 threads.
__kernel void lumora_native_int4_g32_mpp_8x32(LUMORA_TENSOR(input), LUMORA_TENSOR(weight), LUMORA_TENSOR(output)) {
  const uint column = (uint)get_group_id(0) * 32u + (uint)get_local_id(0);
  const uint firstRow = (uint)get_group_id(1) * 8u;
  lt_native_int4_tile(input_data + input_offset, input_shape, weight_data + weight_offset, weight_shape,
                      weight_scales + weight_scale_offset, output_data + output_offset, output_shape, column, firstRow);
}

// Tiles of 32 rows x 32 columns, 128 threads: four bands of eight rows.
__kernel void lumora_native_int4_g32_mpp_32x32(LUMORA_TENSOR(input), LUMORA_TENSOR(weight), LUMORA_TENSOR(output)) {
  const uint lane = (uint)get_local_id(0);
  const uint column = (uint)get_group_id(0) * 32u + lane % 32u;
  const uint firstRow = (uint)get_group_id(1) * 32u + (lane / 32u) * 8u;
  lt_native_int4_tile(input_data + input_offset, input_shape, weight_data + weight_offset, weight_shape,
                      weight_scales + weight_scale_offset, output_data + output_offset, output_shape, column, firstRow);
}
