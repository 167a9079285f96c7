// The layer's normalisation for devices without native kernels: one work-group of
// LUMORA_NORM_GROUP work-items per statistic (a row's group for rms and layer, an image's group
// for group), reduced through local memory. kind: 0 rms, 1 layer, 2 group. flags: 1 weight,
// 2 bias, 4 bf16 parameters, activation << 3 (0 none, 1 GELU tanh, 2 SiLU).
#define LUMORA_NORM_GROUP 64

inline float lumora_norm_reduce(float value, __local float* scratch) {
  uint lid = (uint)get_local_id(0);
  scratch[lid] = value;
  barrier(CLK_LOCAL_MEM_FENCE);
  for (uint width = LUMORA_NORM_GROUP / 2; width > 0; width /= 2) {
    if (lid < width) scratch[lid] += scratch[lid + width];
    barrier(CLK_LOCAL_MEM_FENCE);
  }
  float total = scratch[0];
  barrier(CLK_LOCAL_MEM_FENCE);
  return total;
}

inline float lumora_norm_parameter(__global const uchar* base, ulong index, uint bf16) {
  if (bf16) return as_float((uint)((__global const ushort*)base)[index] << 16);
  return ((__global const float*)base)[index];
}

#define LUMORA_NORMALIZATION_KERNEL(NAME, T, READ, STORE)                                                            \
  __kernel void NAME(LUMORA_BUFFER(const T, input), LUMORA_BUFFER(T, output), LUMORA_BUFFER(const uchar, weight),    \
                     LUMORA_BUFFER(const uchar, bias), uint rows, uint columns, uint groups, uint in_stride,         \
                     uint out_stride, uint kind, uint flags, float epsilon) {                                        \
    LUMORA_BIND(const T, input);                                                                                     \
    LUMORA_BIND(T, output);                                                                                          \
    LUMORA_BIND(const uchar, weight);                                                                                \
    LUMORA_BIND(const uchar, bias);                                                                                  \
    __local float scratch[LUMORA_NORM_GROUP];                                                                        \
    uint unit = (uint)get_group_id(0), lid = (uint)get_local_id(0);                                                  \
    uint width = columns / groups, g = unit % groups;                                                                \
    ulong first = kind == 2u ? (ulong)(unit / groups) * rows : (ulong)(unit / groups);                               \
    ulong count = (kind == 2u ? (ulong)rows : 1ul) * width;                                                          \
    float sum = 0.0f;                                                                                                \
    if (kind != 0u) {                                                                                                \
      for (ulong e = lid; e < count; e += LUMORA_NORM_GROUP)                                                         \
        sum += READ(input[(first + e / width) * in_stride + g * width + e % width]);                                 \
    }                                                                                                                \
    float mean = lumora_norm_reduce(sum, scratch) / (float)count;                                                    \
    float squares = 0.0f;                                                                                            \
    for (ulong e = lid; e < count; e += LUMORA_NORM_GROUP) {                                                         \
      float d = READ(input[(first + e / width) * in_stride + g * width + e % width]) - mean;                         \
      squares += d * d;                                                                                              \
    }                                                                                                                \
    float inverse = 1.0f / sqrt(lumora_norm_reduce(squares, scratch) / (float)count + epsilon);                      \
    for (ulong e = lid; e < count; e += LUMORA_NORM_GROUP) {                                                         \
      ulong row = first + e / width;                                                                                 \
      uint c = (uint)(e % width);                                                                                    \
      ulong p = kind == 2u ? (ulong)g * width + c : (ulong)c;                                                        \
      float y = (READ(input[row * in_stride + g * width + c]) - mean) * inverse;                                     \
      if (flags & 1u) y = y * lumora_norm_parameter(weight, p, flags & 4u);                                          \
      if (flags & 2u) y = y + lumora_norm_parameter(bias, p, flags & 4u);                                            \
      output[row * out_stride + g * width + c] = STORE(lumora_activation(y, flags >> 3));                            \
    }                                                                                                                \
  }

LUMORA_NORMALIZATION_KERNEL(lumora_normalization_f32, float, LUMORA_READ_f32, LUMORA_STORE_f32)
LUMORA_NORMALIZATION_KERNEL(lumora_normalization_bf16, ushort, LUMORA_READ_bf16, LUMORA_STORE_bf16)
