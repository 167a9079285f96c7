// Compiled in front of every kernel source. It fixes how a kernel receives what its dispatch
// binds, so that the host (Binding.cpp) and every kernel agree in one place:
//   a buffer binding is two arguments: the buffer and a ulong byte offset into it;
//   a tensor binding is six: data buffer, byte offset, ulong16 shape (s0..s7 extents, s8..sf
//     element strides, innermost first, unused entries 0), uint4 info (rank, data type raw
//     value, block factor of the first dimension, 1 when a scale plane is bound), scale buffer
//     and its byte offset (the data buffer again, offset 0, without a scale plane);
//   threadgroup memory is one trailing __local argument; a kernel that takes one needs a
//     length set, a kernel without one ignores a length.
// Byte offsets need not be aligned to the element type; a kernel that reads wider elements
// at an unaligned offset uses vload/vstore.
#define LUMORA_BUFFER(type, name) __global type* name##_buffer, ulong name##_offset
#define LUMORA_BIND(type, name) \
  __global type* name = (__global type*)((__global uchar*)name##_buffer + name##_offset)
#define LUMORA_TENSOR(name)                                                                  \
  __global uchar* name##_data, ulong name##_offset, ulong16 name##_shape, uint4 name##_info, \
      __global uchar* name##_scales, ulong name##_scale_offset
#define LUMORA_THREADGROUP_MEMORY(name) __local uchar* name
