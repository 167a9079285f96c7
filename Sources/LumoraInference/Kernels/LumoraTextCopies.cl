// The text encoder's copies: token-embedding lookups (raw BF16, int8 or int4 groups of 32 with
// half scales), the hidden-state copy into tap and capture buffers, and the element-wise add.

inline float lc_bf16(ushort bits) { return as_float((uint)bits << 16); }

inline ushort lc_to_bf16(float value) {
  uint bits = as_uint(value);
  if ((bits & 0x7fffffffu) > 0x7f800000u) return (ushort)((bits >> 16) | 0x40u);
  bits += 0x7fffu + ((bits >> 16) & 1u);
  return (ushort)(bits >> 16);
}

// Record {tokens T, hidden H, vocabulary V, 0}; grid x over tokens, y over hidden columns. A
// token outside the vocabulary (refused long before a dispatch) yields a zero row rather than a
// read past the table.
#define LC_EMBEDDING_PROLOGUE                                              \
  const uint rows = parameters[0], columns = parameters[1], vocabulary = parameters[2]; \
  const uint t = (uint)get_global_id(0), c = (uint)get_global_id(1);       \
  if (t >= rows || c >= columns) return;                                   \
  const uint token = tokens[t];                                            \
  if (token >= vocabulary) {                                               \
    output[(ulong)t * columns + c] = 0;                                    \
    return;                                                                \
  }                                                                        \
  const uint padded = (columns + 31u) / 32u * 32u;

__kernel void lumora_embedding_lookup_bf16(LUMORA_BUFFER(const uint, tokens), LUMORA_BUFFER(const ushort, weight),
                                           LUMORA_BUFFER(ushort, output), LUMORA_BUFFER(const uint, parameters)) {
  LUMORA_BIND(const uint, tokens);
  LUMORA_BIND(const ushort, weight);
  LUMORA_BIND(ushort, output);
  LUMORA_BIND(const uint, parameters);
  LC_EMBEDDING_PROLOGUE
  (void)padded;
  output[(ulong)t * columns + c] = weight[(ulong)token * columns + c];
}

__kernel void lumora_embedding_lookup_int8_g32(LUMORA_BUFFER(const uint, tokens), LUMORA_BUFFER(const char, codes),
                                               LUMORA_BUFFER(const ushort, scales), LUMORA_BUFFER(ushort, output),
                                               LUMORA_BUFFER(const uint, parameters)) {
  LUMORA_BIND(const uint, tokens);
  LUMORA_BIND(const char, codes);
  LUMORA_BIND(const ushort, scales);
  LUMORA_BIND(ushort, output);
  LUMORA_BIND(const uint, parameters);
  LC_EMBEDDING_PROLOGUE
  const float scale = vload_half(0, (__global const half*)(scales + (ulong)token * (padded / 32u) + c / 32u));
  output[(ulong)t * columns + c] = lc_to_bf16((float)codes[(ulong)token * padded + c] * scale);
}

__kernel void lumora_embedding_lookup_int4_g32(LUMORA_BUFFER(const uint, tokens), LUMORA_BUFFER(const uchar, codes),
                                               LUMORA_BUFFER(const ushort, scales), LUMORA_BUFFER(ushort, output),
                                               LUMORA_BUFFER(const uint, parameters)) {
  LUMORA_BIND(const uint, tokens);
  LUMORA_BIND(const uchar, codes);
  LUMORA_BIND(const ushort, scales);
  LUMORA_BIND(ushort, output);
  LUMORA_BIND(const uint, parameters);
  LC_EMBEDDING_PROLOGUE
  const ulong index = (ulong)token * padded + c;
  const uchar byte = codes[index >> 1];
  int nibble = (index & 1) ? (byte >> 4) : (byte & 0xF);
  if (nibble >= 8) nibble -= 16;
  const float scale = vload_half(0, (__global const half*)(scales + (ulong)token * (padded / 32u) + c / 32u));
  output[(ulong)t * columns + c] = lc_to_bf16((float)nibble * scale);
}

// destination[row * inner + offset + c] = source[row * columns + c]; record {rows, columns,
// inner (destination row stride), 0}, offset record {destination column, 0, ...}. Grid x over
// columns, y over rows.
__kernel void lumora_tap_hidden_bf16(LUMORA_BUFFER(const ushort, source), LUMORA_BUFFER(ushort, destination),
                                     LUMORA_BUFFER(const uint, parameters), LUMORA_BUFFER(const uint, offset)) {
  LUMORA_BIND(const ushort, source);
  LUMORA_BIND(ushort, destination);
  LUMORA_BIND(const uint, parameters);
  LUMORA_BIND(const uint, offset);
  const uint rows = parameters[0], columns = parameters[1], stride = parameters[2];
  const uint c = (uint)get_global_id(0), row = (uint)get_global_id(1);
  if (row >= rows || c >= columns) return;
  destination[(ulong)row * stride + offset[0] + c] = source[(ulong)row * columns + c];
}

// sum = bf16(residual + delta) over `count[0]` elements.
__kernel void lumora_add_bf16(LUMORA_BUFFER(const ushort, residual), LUMORA_BUFFER(const ushort, delta),
                              LUMORA_BUFFER(ushort, sum), LUMORA_BUFFER(const uint, count)) {
  LUMORA_BIND(const ushort, residual);
  LUMORA_BIND(const ushort, delta);
  LUMORA_BIND(ushort, sum);
  LUMORA_BIND(const uint, count);
  const uint i = (uint)get_global_id(0);
  if (i >= count[0]) return;
  sum[i] = lc_to_bf16(lc_bf16(residual[i]) + lc_bf16(delta[i]));
}
