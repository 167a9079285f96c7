// The selective output head: a 4-bit copy of the BF16 head (groups of 64 weights, a half scale
// and a half bias each) scores every vocabulary row approximately, two reductions keep the best
// 16, and those 16 are rescored exactly against the BF16 head.
//
// Record {rows (vocabulary), columns (hidden), groupsPerRow, 0}. Codes: element 2i of a group in
// the low nibble of byte i, element 2i + 1 in the high nibble; weight = code x scale + bias.

inline float sh_bf16(ushort bits) { return as_float((uint)bits << 16); }

inline ushort sh_to_bf16(float value) {
  uint bits = as_uint(value);
  if ((bits & 0x7fffffffu) > 0x7f800000u) return (ushort)((bits >> 16) | 0x40u);
  bits += 0x7fffu + ((bits >> 16) & 1u);
  return (ushort)(bits >> 16);
}

// Ranks a before b: larger value first, smaller id among equals; NaN ranks last.
inline bool sh_before(float a, uint aID, float b, uint bID) {
  if (isnan(b)) return !isnan(a);
  if (isnan(a)) return false;
  return a > b || (a == b && aID < bID);
}

// Inserts (value, id) into a best-first list of 16.
inline void sh_insert(float* values, uint* ids, float value, uint id) {
  if (!sh_before(value, id, values[15], ids[15])) return;
  int i = 15;
  while (i > 0 && sh_before(value, id, values[i - 1], ids[i - 1])) {
    values[i] = values[i - 1];
    ids[i] = ids[i - 1];
    --i;
  }
  values[i] = value;
  ids[i] = id;
}

// One threadgroup of 32 threads per group of 64 weights; the first thread quantises the group.
__kernel void lumora_selective_head_quantize_q4_g64(LUMORA_BUFFER(const ushort, weight), LUMORA_BUFFER(uchar, codes),
                                                    LUMORA_BUFFER(ushort, scales), LUMORA_BUFFER(ushort, biases),
                                                    LUMORA_BUFFER(const uint, parameters)) {
  LUMORA_BIND(const ushort, weight);
  LUMORA_BIND(uchar, codes);
  LUMORA_BIND(ushort, scales);
  LUMORA_BIND(ushort, biases);
  LUMORA_BIND(const uint, parameters);
  if (get_local_id(0) != 0) return;
  const ulong group = get_group_id(0);
  __global const ushort* w = weight + group * 64u;
  float low = INFINITY, high = -INFINITY;
  for (uint i = 0; i < 64u; ++i) {
    low = fmin(low, sh_bf16(w[i]));
    high = fmax(high, sh_bf16(w[i]));
  }
  vstore_half((high - low) / 15.0f, 0, (__global half*)(scales + group));
  vstore_half(low, 0, (__global half*)(biases + group));
  const float scale = vload_half(0, (__global const half*)(scales + group));
  const float bias = vload_half(0, (__global const half*)(biases + group));
  for (uint i = 0; i < 64u; i += 2u) {
    uint pair[2];
    for (uint j = 0; j < 2u; ++j) {
      const float q = scale > 0.0f ? rint((sh_bf16(w[i + j]) - bias) / scale) : 0.0f;
      pair[j] = (uint)clamp(q, 0.0f, 15.0f);
    }
    codes[group * 32u + i / 2u] = (uchar)(pair[0] | (pair[1] << 4));
  }
}

// Eight rows per threadgroup of 256 threads, 32 threads per row.
__kernel void lumora_selective_head_q4_g64(LUMORA_BUFFER(const ushort, hidden), LUMORA_BUFFER(const uchar, codes),
                                           LUMORA_BUFFER(const ushort, scales), LUMORA_BUFFER(const ushort, biases),
                                           LUMORA_BUFFER(float, approximate), LUMORA_BUFFER(const uint, parameters)) {
  LUMORA_BIND(const ushort, hidden);
  LUMORA_BIND(const uchar, codes);
  LUMORA_BIND(const ushort, scales);
  LUMORA_BIND(const ushort, biases);
  LUMORA_BIND(float, approximate);
  LUMORA_BIND(const uint, parameters);
  __local float partial[256];
  const uint rows = parameters[0], columns = parameters[1], groups = parameters[2];
  const uint t = (uint)get_local_id(0), lane = t % 32u, slot = t / 32u;
  const uint row = (uint)get_group_id(0) * 8u + slot;
  float sum = 0.0f;
  if (row < rows) {
    for (uint g = lane; g < groups; g += 32u) {
      const ulong group = (ulong)row * groups + g;
      const float scale = vload_half(0, (__global const half*)(scales + group));
      const float bias = vload_half(0, (__global const half*)(biases + group));
      float coded = 0.0f, plain = 0.0f;
      for (uint i = 0; i < 64u; i += 2u) {
        const uchar byte = codes[group * 32u + i / 2u];
        const float x0 = sh_bf16(hidden[g * 64u + i]), x1 = sh_bf16(hidden[g * 64u + i + 1u]);
        coded += (float)(byte & 0xF) * x0 + (float)(byte >> 4) * x1;
        plain += x0 + x1;
      }
      sum += scale * coded + bias * plain;
    }
  }
  partial[t] = sum;
  barrier(CLK_LOCAL_MEM_FENCE);
  if (lane == 0u && row < rows) {
    float total = 0.0f;
    for (uint i = 0; i < 32u; ++i) total += partial[slot * 32u + i];
    approximate[row] = total;
  }
  (void)columns;
}

// 256 threadgroups, each keeping the best 16 of its slice of rows: {float value, uint id} pairs.
__kernel void lumora_selective_head_top16_stage1(LUMORA_BUFFER(const float, approximate), LUMORA_BUFFER(uint, partials),
                                                 LUMORA_BUFFER(const uint, parameters)) {
  LUMORA_BIND(const float, approximate);
  LUMORA_BIND(uint, partials);
  LUMORA_BIND(const uint, parameters);
  if (get_local_id(0) != 0) return;
  const uint rows = parameters[0];
  const uint slice = (rows + 255u) / 256u, group = (uint)get_group_id(0);
  float values[16];
  uint ids[16];
  for (uint i = 0; i < 16u; ++i) {
    values[i] = -INFINITY;
    ids[i] = 0xFFFFFFFFu;
  }
  for (uint row = group * slice; row < min(rows, (group + 1u) * slice); ++row) sh_insert(values, ids, approximate[row], row);
  for (uint i = 0; i < 16u; ++i) {
    partials[(group * 16u + i) * 2u] = as_uint(values[i]);
    partials[(group * 16u + i) * 2u + 1u] = ids[i];
  }
}

// The best 16 of the 256 x 16 partial candidates; an id 0xFFFFFFFF marks no candidate.
__kernel void lumora_selective_head_top16_stage2(LUMORA_BUFFER(const uint, partials), LUMORA_BUFFER(uint, candidates)) {
  LUMORA_BIND(const uint, partials);
  LUMORA_BIND(uint, candidates);
  if (get_local_id(0) != 0) return;
  float values[16];
  uint ids[16];
  for (uint i = 0; i < 16u; ++i) {
    values[i] = -INFINITY;
    ids[i] = 0xFFFFFFFFu;
  }
  for (uint i = 0; i < 256u * 16u; ++i) {
    const uint id = partials[i * 2u + 1u];
    if (id != 0xFFFFFFFFu) sh_insert(values, ids, as_float(partials[i * 2u]), id);
  }
  for (uint i = 0; i < 16u; ++i) candidates[i] = ids[i];
}

// One 32-thread group per candidate: its BF16 logit against the exact head, {float, uint id}.
__kernel void lumora_selective_head_exact_bf16(LUMORA_BUFFER(const ushort, hidden), LUMORA_BUFFER(const ushort, weight),
                                               LUMORA_BUFFER(const uint, candidates), LUMORA_BUFFER(uint, exact),
                                               LUMORA_BUFFER(const uint, parameters)) {
  LUMORA_BIND(const ushort, hidden);
  LUMORA_BIND(const ushort, weight);
  LUMORA_BIND(const uint, candidates);
  LUMORA_BIND(uint, exact);
  LUMORA_BIND(const uint, parameters);
  __local float partial[256];
  const uint rows = parameters[0], columns = parameters[1];
  const uint t = (uint)get_local_id(0), lane = t % 32u, slot = t / 32u;
  const uint index = (uint)get_group_id(0) * 8u + slot;
  const uint id = candidates[index];
  const bool valid = id < rows;
  float sum = 0.0f;
  if (valid) {
    for (uint c = lane; c < columns; c += 32u) sum += sh_bf16(hidden[c]) * sh_bf16(weight[(ulong)id * columns + c]);
  }
  partial[t] = sum;
  barrier(CLK_LOCAL_MEM_FENCE);
  if (lane != 0u) return;
  float total = 0.0f;
  for (uint i = 0; i < 32u; ++i) total += partial[slot * 32u + i];
  exact[index * 2u] = as_uint(valid ? sh_bf16(sh_to_bf16(total)) : -INFINITY);
  exact[index * 2u + 1u] = valid ? id : 0u;
}
