// The text encoder's layer kernels: RMS normalisation, NeoX rotary positions, the key-value
// cache write, grouped-query attention over the new tokens and over the cache, the SiLU gate and
// the fused residual tail. Activations are BF16 row-major; sums are taken in float.
//
// Two arithmetic families share each step. The "lumora_text_" kernels round to BF16 wherever the
// model's reference implementation holds a BF16 tensor (after the norm's scaling and again after
// the weight, the rotary products, the attention scores and probabilities, the activated gate);
// the others round only their outputs.

inline float ll_bf16(ushort bits) { return as_float((uint)bits << 16); }

inline ushort ll_to_bf16(float value) {
  uint bits = as_uint(value);
  if ((bits & 0x7fffffffu) > 0x7f800000u) return (ushort)((bits >> 16) | 0x40u);
  bits += 0x7fffu + ((bits >> 16) & 1u);
  return (ushort)(bits >> 16);
}

inline float ll_round(float value) { return ll_bf16(ll_to_bf16(value)); }

// ---- RMS normalisation ------------------------------------------------------------------------

// Record {rows, columns, ...}; epsilon[0]. Eight rows per threadgroup of 256 threads, 32 threads
// per row; every thread reaches both barriers, also past the last row.
#define LL_RMS(name, REFERENCE)                                                                        \
  __kernel void name(LUMORA_BUFFER(const ushort, input), LUMORA_BUFFER(const ushort, weight),          \
                     LUMORA_BUFFER(ushort, output), LUMORA_BUFFER(const uint, parameters),             \
                     LUMORA_BUFFER(const float, epsilon)) {                                            \
    LUMORA_BIND(const ushort, input);                                                                  \
    LUMORA_BIND(const ushort, weight);                                                                 \
    LUMORA_BIND(ushort, output);                                                                       \
    LUMORA_BIND(const uint, parameters);                                                               \
    LUMORA_BIND(const float, epsilon);                                                                 \
    __local float partial[256];                                                                        \
    __local float scale[8];                                                                            \
    const uint rows = parameters[0], columns = parameters[1];                                          \
    const uint t = (uint)get_local_id(0), lane = t % 32u, slot = t / 32u;                              \
    const uint row = (uint)get_group_id(0) * 8u + slot;                                                \
    __global const ushort* x = input + (ulong)row * columns;                                           \
    float sum = 0.0f;                                                                                  \
    if (row < rows) {                                                                                  \
      for (uint c = lane; c < columns; c += 32u) {                                                     \
        const float v = ll_bf16(x[c]);                                                                 \
        sum += v * v;                                                                                  \
      }                                                                                                \
    }                                                                                                  \
    partial[t] = sum;                                                                                  \
    barrier(CLK_LOCAL_MEM_FENCE);                                                                      \
    if (lane == 0u) {                                                                                  \
      float total = 0.0f;                                                                              \
      for (uint i = 0; i < 32u; ++i) total += partial[slot * 32u + i];                                 \
      scale[slot] = rsqrt(total / (float)columns + epsilon[0]);                                        \
    }                                                                                                  \
    barrier(CLK_LOCAL_MEM_FENCE);                                                                      \
    if (row >= rows) return;                                                                           \
    const float r = scale[slot];                                                                       \
    __global ushort* y = output + (ulong)row * columns;                                                \
    for (uint c = lane; c < columns; c += 32u) {                                                       \
      const float v = ll_bf16(x[c]) * r;                                                               \
      y[c] = ll_to_bf16((REFERENCE ? ll_round(v) : v) * ll_bf16(weight[c]));                          \
    }                                                                                                  \
  }

LL_RMS(lumora_rms_norm_bf16, false)
LL_RMS(lumora_text_rms_bf16, true)

// ---- Rotary positions -------------------------------------------------------------------------

// Heads of 128 values; pair i rotates elements i and i + 64 by position x theta^(-i/64).
inline float2 ll_rotary(float theta, uint position, uint i) {
  const float inverse = 1.0f / pow(theta, (float)(2u * i) / 128.0f);
  const float angle = (float)position * inverse;
  return (float2)(cos(angle), sin(angle));
}

// AttentionParameters {sequence, heads (field 1), ...}; theta[0]; positions[token]. Grid
// (2, heads, tokens) of 32 threads, one rotated pair per thread.
#define LL_ROPE(name, REFERENCE)                                                                       \
  __kernel void name(LUMORA_BUFFER(const ushort, input), LUMORA_BUFFER(ushort, output),                \
                     LUMORA_BUFFER(const uint, parameters), LUMORA_BUFFER(const float, theta),         \
                     LUMORA_BUFFER(const uint, positions)) {                                           \
    LUMORA_BIND(const ushort, input);                                                                  \
    LUMORA_BIND(ushort, output);                                                                       \
    LUMORA_BIND(const uint, parameters);                                                               \
    LUMORA_BIND(const float, theta);                                                                   \
    LUMORA_BIND(const uint, positions);                                                                \
    const uint heads = parameters[1];                                                                  \
    const uint i = (uint)get_global_id(0), head = (uint)get_group_id(1), token = (uint)get_group_id(2); \
    if (i >= 64u) return;                                                                              \
    const ulong base = ((ulong)token * heads + head) * 128u;                                           \
    float2 cs = ll_rotary(theta[0], positions[token], i);                                              \
    const float a = ll_bf16(input[base + i]), b = ll_bf16(input[base + i + 64u]);                      \
    if (REFERENCE) {                                                                                   \
      cs = (float2)(ll_round(cs.x), ll_round(cs.y));                                                   \
      output[base + i] = ll_to_bf16(ll_round(a * cs.x) - ll_round(b * cs.y));                          \
      output[base + i + 64u] = ll_to_bf16(ll_round(b * cs.x) + ll_round(a * cs.y));                    \
    } else {                                                                                           \
      output[base + i] = ll_to_bf16(a * cs.x - b * cs.y);                                              \
      output[base + i + 64u] = ll_to_bf16(b * cs.x + a * cs.y);                                        \
    }                                                                                                  \
  }

LL_ROPE(lumora_rope_neox_positions_bf16, false)
LL_ROPE(lumora_text_rope_bf16, true)

// ---- Key-value cache write ------------------------------------------------------------------------

// Record {tokens, key-value width, first cache row, 0}. Grid (width / 32, tokens) of 32 threads.
__kernel void lumora_store_kv_bf16(LUMORA_BUFFER(const ushort, key), LUMORA_BUFFER(const ushort, value),
                                   LUMORA_BUFFER(ushort, keyCache), LUMORA_BUFFER(ushort, valueCache),
                                   LUMORA_BUFFER(const uint, parameters)) {
  LUMORA_BIND(const ushort, key);
  LUMORA_BIND(const ushort, value);
  LUMORA_BIND(ushort, keyCache);
  LUMORA_BIND(ushort, valueCache);
  LUMORA_BIND(const uint, parameters);
  const uint tokens = parameters[0], width = parameters[1], first = parameters[2];
  const uint c = (uint)get_global_id(0), t = (uint)get_global_id(1);
  if (t >= tokens || c >= width) return;
  const ulong to = (ulong)(first + t) * width + c, from = (ulong)t * width + c;
  keyCache[to] = key[from];
  valueCache[to] = value[from];
}

// ---- Attention over the new tokens ---------------------------------------------------------------

// One thread per query row and head. Keys j of the same pass (j <= row when causal) whose mask
// word is not 0 take part; a row with no such key gets zeros. The reference form rounds the
// scaled scores and the probabilities to BF16 as the model's eager attention does.
inline void ll_attend_new(__global const ushort* query, __global const ushort* key, __global const ushort* value,
                          __global const uint* mask, __global ushort* output, __global const uint* parameters,
                          bool reference) {
  const uint sequence = parameters[0], heads = parameters[1], kvHeads = parameters[2];
  const float scoreScale = as_float(parameters[4]);
  const bool causal = parameters[5] == 1u;
  const uint row = (uint)get_global_id(0), head = (uint)get_group_id(1);
  if (row >= sequence) return;
  const uint kvHead = head / (heads / kvHeads);
  const ulong q0 = ((ulong)row * heads + head) * 128u;
  const uint last = causal ? row : sequence - 1u;
  float q[128];
  for (uint d = 0; d < 128u; ++d) q[d] = ll_bf16(query[q0 + d]);
  float best = -INFINITY;
  for (uint j = 0; j <= last; ++j) {
    if (mask[j] == 0u) continue;
    const ulong k0 = ((ulong)j * kvHeads + kvHead) * 128u;
    float dot = 0.0f;
    for (uint d = 0; d < 128u; ++d) dot += q[d] * ll_bf16(key[k0 + d]);
    const float s = reference ? ll_round(ll_round(dot) * scoreScale) : dot * scoreScale;
    best = fmax(best, s);
  }
  float acc[128];
  for (uint d = 0; d < 128u; ++d) acc[d] = 0.0f;
  if (best == -INFINITY) {
    for (uint d = 0; d < 128u; ++d) output[q0 + d] = 0;
    return;
  }
  float total = 0.0f;
  for (uint j = 0; j <= last; ++j) {
    if (mask[j] == 0u) continue;
    const ulong k0 = ((ulong)j * kvHeads + kvHead) * 128u;
    float dot = 0.0f;
    for (uint d = 0; d < 128u; ++d) dot += q[d] * ll_bf16(key[k0 + d]);
    const float s = reference ? ll_round(ll_round(dot) * scoreScale) : dot * scoreScale;
    total += exp(s - best);
  }
  for (uint j = 0; j <= last; ++j) {
    if (mask[j] == 0u) continue;
    const ulong k0 = ((ulong)j * kvHeads + kvHead) * 128u;
    float dot = 0.0f;
    for (uint d = 0; d < 128u; ++d) dot += q[d] * ll_bf16(key[k0 + d]);
    const float s = reference ? ll_round(ll_round(dot) * scoreScale) : dot * scoreScale;
    float p = exp(s - best) / total;
    if (reference) p = ll_round(p);
    for (uint d = 0; d < 128u; ++d) acc[d] += p * ll_bf16(value[k0 + d]);
  }
  for (uint d = 0; d < 128u; ++d) output[q0 + d] = ll_to_bf16(acc[d]);
}

#define LL_ATTEND_NEW(name, REFERENCE)                                                                 \
  __kernel void name(LUMORA_BUFFER(const ushort, query), LUMORA_BUFFER(const ushort, key),             \
                     LUMORA_BUFFER(const ushort, value), LUMORA_BUFFER(const uint, mask),              \
                     LUMORA_BUFFER(ushort, output), LUMORA_BUFFER(const uint, parameters)) {           \
    LUMORA_BIND(const ushort, query);                                                                  \
    LUMORA_BIND(const ushort, key);                                                                    \
    LUMORA_BIND(const ushort, value);                                                                  \
    LUMORA_BIND(const uint, mask);                                                                     \
    LUMORA_BIND(ushort, output);                                                                       \
    LUMORA_BIND(const uint, parameters);                                                               \
    ll_attend_new(query, key, value, mask, output, parameters, REFERENCE);                             \
  }

LL_ATTEND_NEW(lumora_fused_gqa_attention_bf16, false)
LL_ATTEND_NEW(lumora_text_gqa_bf16, true)
LL_ATTEND_NEW(lumora_text_eager_attention_bf16, true)

// ---- Attention over the cache ----------------------------------------------------------------------

// CausalAttentionParameters {queries, keys, heads, kvHeads, headDimension, position, scale,
// causal}. One threadgroup of LANES threads per query row and head; lane l scores keys l,
// l + LANES, ... with its own running maximum and sum, and the lanes' states are merged in
// lane order. Query row r sees keys 0 ... position + r.
#define LL_CACHED(name, LANES)                                                                         \
  __kernel void name(LUMORA_BUFFER(const ushort, query), LUMORA_BUFFER(const ushort, keyCache),        \
                     LUMORA_BUFFER(const ushort, valueCache), LUMORA_BUFFER(ushort, output),           \
                     LUMORA_BUFFER(const uint, parameters)) {                                          \
    LUMORA_BIND(const ushort, query);                                                                  \
    LUMORA_BIND(const ushort, keyCache);                                                               \
    LUMORA_BIND(const ushort, valueCache);                                                             \
    LUMORA_BIND(ushort, output);                                                                       \
    LUMORA_BIND(const uint, parameters);                                                               \
    __local float laneMax[LANES];                                                                      \
    __local float laneSum[LANES];                                                                      \
    __local float laneAcc[LANES][128];                                                                 \
    const uint keys = parameters[1], heads = parameters[2], kvHeads = parameters[3];                   \
    const uint dimension = parameters[4], position = parameters[5];                                    \
    const float scoreScale = as_float(parameters[6]);                                                  \
    const bool causal = parameters[7] == 1u;                                                           \
    const uint row = (uint)get_group_id(0), head = (uint)get_group_id(1);                              \
    const uint lane = (uint)get_local_id(0);                                                           \
    const uint kvHead = head / (heads / kvHeads);                                                      \
    const uint kvWidth = kvHeads * dimension;                                                          \
    const ulong q0 = ((ulong)row * heads + head) * dimension;                                          \
    const uint visible = causal ? min(keys, position + row + 1u) : keys;                               \
    float best = -INFINITY, total = 0.0f;                                                              \
    float acc[128];                                                                                    \
    for (uint d = 0; d < dimension; ++d) acc[d] = 0.0f;                                                \
    for (uint j = lane; j < visible; j += LANES) {                                                     \
      const ulong k0 = (ulong)j * kvWidth + (ulong)kvHead * dimension;                                 \
      float dot = 0.0f;                                                                                \
      for (uint d = 0; d < dimension; ++d) dot += ll_bf16(query[q0 + d]) * ll_bf16(keyCache[k0 + d]);  \
      const float s = dot * scoreScale;                                                                \
      const float next = fmax(best, s);                                                                \
      const float shrink = exp(best - next), weight = exp(s - next);                                   \
      total = total * shrink + weight;                                                                 \
      for (uint d = 0; d < dimension; ++d) acc[d] = acc[d] * shrink + weight * ll_bf16(valueCache[k0 + d]); \
      best = next;                                                                                     \
    }                                                                                                  \
    laneMax[lane] = best;                                                                              \
    laneSum[lane] = total;                                                                             \
    for (uint d = 0; d < dimension; ++d) laneAcc[lane][d] = acc[d];                                    \
    barrier(CLK_LOCAL_MEM_FENCE);                                                                      \
    float overall = -INFINITY;                                                                         \
    for (uint l = 0; l < LANES; ++l) overall = fmax(overall, laneMax[l]);                              \
    float sum = 0.0f;                                                                                  \
    for (uint l = 0; l < LANES; ++l) {                                                                 \
      if (laneMax[l] != -INFINITY) sum += laneSum[l] * exp(laneMax[l] - overall);                      \
    }                                                                                                  \
    for (uint d = lane; d < dimension; d += LANES) {                                                   \
      float value = 0.0f;                                                                              \
      for (uint l = 0; l < LANES; ++l) {                                                               \
        if (laneMax[l] != -INFINITY) value += laneAcc[l][d] * exp(laneMax[l] - overall);               \
      }                                                                                                \
      output[q0 + d] = overall == -INFINITY ? (ushort)0 : ll_to_bf16(value / sum);                     \
    }                                                                                                  \
  }

LL_CACHED(lumora_causal_gqa_attention_bf16, 32u)

// The one-row decode forms. They compute what lumora_causal_gqa_attention_bf16 computes for a
// single query row over every stored key (head width 128), with the work spread differently.

// Wide: one threadgroup of 128 threads per query head. Keys come in blocks of 128, thread t
// scoring key t of the block; every thread then folds the block into the same running maximum
// and sum and accumulates output dimension t.
__kernel void lumora_causal_gqa_attention_wide_bf16(LUMORA_BUFFER(const ushort, query),
                                                    LUMORA_BUFFER(const ushort, keyCache),
                                                    LUMORA_BUFFER(const ushort, valueCache),
                                                    LUMORA_BUFFER(ushort, output),
                                                    LUMORA_BUFFER(const uint, parameters)) {
  LUMORA_BIND(const ushort, query);
  LUMORA_BIND(const ushort, keyCache);
  LUMORA_BIND(const ushort, valueCache);
  LUMORA_BIND(ushort, output);
  LUMORA_BIND(const uint, parameters);
  __local float q[128];
  __local float block[128];
  const uint keys = parameters[1], heads = parameters[2], kvHeads = parameters[3];
  const float scoreScale = as_float(parameters[6]);
  const uint head = (uint)get_group_id(1), t = (uint)get_local_id(0);
  const uint kvHead = head / (heads / kvHeads);
  const uint kvWidth = kvHeads * 128u;
  const ulong q0 = (ulong)head * 128u;
  q[t] = ll_bf16(query[q0 + t]);
  barrier(CLK_LOCAL_MEM_FENCE);
  float best = -INFINITY, total = 0.0f, acc = 0.0f;
  for (uint first = 0; first < keys; first += 128u) {
    const uint count = min(128u, keys - first);
    if (t < count) {
      const ulong k0 = (ulong)(first + t) * kvWidth + (ulong)kvHead * 128u;
      float dot = 0.0f;
      for (uint d = 0; d < 128u; ++d) dot += q[d] * ll_bf16(keyCache[k0 + d]);
      block[t] = dot * scoreScale;
    }
    barrier(CLK_LOCAL_MEM_FENCE);
    float next = best;
    for (uint j = 0; j < count; ++j) next = fmax(next, block[j]);
    const float shrink = exp(best - next);
    total *= shrink;
    acc *= shrink;
    for (uint j = 0; j < count; ++j) {
      const float weight = exp(block[j] - next);
      total += weight;
      acc += weight * ll_bf16(valueCache[(ulong)(first + j) * kvWidth + (ulong)kvHead * 128u + t]);
    }
    best = next;
    barrier(CLK_LOCAL_MEM_FENCE);
  }
  output[q0 + t] = total > 0.0f ? ll_to_bf16(acc / total) : (ushort)0;
}

// Split, first half. CausalAttentionPartialParameters {keys, chunkKeys, chunks, heads, kvHeads,
// 128, position, scale}; threadgroups (chunks, heads) of 32 threads, one key per thread. The
// scaled scores land as half floats in `scores`, 8192 per query head.
__kernel void lumora_decode_attention_scores_bf16(LUMORA_BUFFER(const ushort, query),
                                                  LUMORA_BUFFER(const ushort, keyCache),
                                                  LUMORA_BUFFER(ushort, scores),
                                                  LUMORA_BUFFER(const uint, parameters)) {
  LUMORA_BIND(const ushort, query);
  LUMORA_BIND(const ushort, keyCache);
  LUMORA_BIND(ushort, scores);
  LUMORA_BIND(const uint, parameters);
  const uint keys = parameters[0], chunkKeys = parameters[1], heads = parameters[3], kvHeads = parameters[4];
  const float scoreScale = as_float(parameters[7]);
  const uint head = (uint)get_group_id(1);
  const uint j = (uint)get_group_id(0) * chunkKeys + (uint)get_local_id(0);
  if (j >= keys) return;
  const uint kvHead = head / (heads / kvHeads);
  const ulong q0 = (ulong)head * 128u, k0 = (ulong)j * kvHeads * 128u + (ulong)kvHead * 128u;
  float dot = 0.0f;
  for (uint d = 0; d < 128u; ++d) dot += ll_bf16(query[q0 + d]) * ll_bf16(keyCache[k0 + d]);
  vstore_half(dot * scoreScale, (ulong)head * 8192u + j, (__global half*)scores);
}

// Split, second half: threadgroups (4, heads) of 32 threads, thread t of group g producing
// output dimension 32 g + t from every score of the head.
__kernel void lumora_decode_attention_pv_bf16(LUMORA_BUFFER(const ushort, scores),
                                              LUMORA_BUFFER(const ushort, valueCache),
                                              LUMORA_BUFFER(ushort, output), LUMORA_BUFFER(const uint, parameters)) {
  LUMORA_BIND(const ushort, scores);
  LUMORA_BIND(const ushort, valueCache);
  LUMORA_BIND(ushort, output);
  LUMORA_BIND(const uint, parameters);
  __local float laneBest[32];
  __local float laneTotal[32];
  const uint keys = parameters[0], heads = parameters[3], kvHeads = parameters[4];
  const uint head = (uint)get_group_id(1), lane = (uint)get_local_id(0);
  const uint d = (uint)get_group_id(0) * 32u + lane;
  const uint kvHead = head / (heads / kvHeads);
  const ulong kvWidth = (ulong)kvHeads * 128u;
  __global const half* row = (__global const half*)scores + (ulong)head * 8192u;
  float best = -INFINITY;
  for (uint j = lane; j < keys; j += 32u) best = fmax(best, vload_half(j, row));
  laneBest[lane] = best;
  barrier(CLK_LOCAL_MEM_FENCE);
  best = -INFINITY;
  for (uint l = 0; l < 32u; ++l) best = fmax(best, laneBest[l]);
  float total = 0.0f;
  for (uint j = lane; j < keys; j += 32u) total += exp(vload_half(j, row) - best);
  laneTotal[lane] = total;
  barrier(CLK_LOCAL_MEM_FENCE);
  total = 0.0f;
  for (uint l = 0; l < 32u; ++l) total += laneTotal[l];
  float acc = 0.0f;
  for (uint j = 0; j < keys; ++j) {
    acc += exp(vload_half(j, row) - best) * ll_bf16(valueCache[(ulong)j * kvWidth + (ulong)kvHead * 128u + d]);
  }
  output[(ulong)head * 128u + d] = total > 0.0f ? ll_to_bf16(acc / total) : (ushort)0;
}

// Chunked, first half: threadgroups (chunks, heads) of 32 threads over 64 keys each. Each
// chunk leaves {maximum, sum, 128 weighted values} (130 floats) at partials[(head x 128 +
// chunk) x 130].
__kernel void lumora_decode_attention_chunk_bf16(LUMORA_BUFFER(const ushort, query),
                                                 LUMORA_BUFFER(const ushort, keyCache),
                                                 LUMORA_BUFFER(const ushort, valueCache),
                                                 LUMORA_BUFFER(float, partials),
                                                 LUMORA_BUFFER(const uint, parameters)) {
  LUMORA_BIND(const ushort, query);
  LUMORA_BIND(const ushort, keyCache);
  LUMORA_BIND(const ushort, valueCache);
  LUMORA_BIND(float, partials);
  LUMORA_BIND(const uint, parameters);
  __local float block[64];
  const uint keys = parameters[0], chunkKeys = parameters[1], heads = parameters[3], kvHeads = parameters[4];
  const float scoreScale = as_float(parameters[7]);
  const uint chunk = (uint)get_group_id(0), head = (uint)get_group_id(1), lane = (uint)get_local_id(0);
  const uint kvHead = head / (heads / kvHeads);
  const ulong kvWidth = (ulong)kvHeads * 128u, q0 = (ulong)head * 128u;
  const uint first = chunk * chunkKeys;
  const uint count = min(chunkKeys, keys - first);
  for (uint i = lane; i < count; i += 32u) {
    const ulong k0 = (ulong)(first + i) * kvWidth + (ulong)kvHead * 128u;
    float dot = 0.0f;
    for (uint d = 0; d < 128u; ++d) dot += ll_bf16(query[q0 + d]) * ll_bf16(keyCache[k0 + d]);
    block[i] = dot * scoreScale;
  }
  barrier(CLK_LOCAL_MEM_FENCE);
  float best = -INFINITY;
  for (uint i = 0; i < count; ++i) best = fmax(best, block[i]);
  __global float* out = partials + ((ulong)head * 128u + chunk) * 130u;
  for (uint d = lane; d < 128u; d += 32u) {
    float acc = 0.0f;
    for (uint i = 0; i < count; ++i) {
      acc += exp(block[i] - best) * ll_bf16(valueCache[(ulong)(first + i) * kvWidth + (ulong)kvHead * 128u + d]);
    }
    out[2u + d] = acc;
  }
  if (lane == 0u) {
    float total = 0.0f;
    for (uint i = 0; i < count; ++i) total += exp(block[i] - best);
    out[0] = best;
    out[1] = total;
  }
}

// Chunked, second half: one threadgroup of 32 threads per query head merges its chunks.
__kernel void lumora_decode_attention_combine_bf16(LUMORA_BUFFER(const float, partials),
                                                   LUMORA_BUFFER(ushort, output),
                                                   LUMORA_BUFFER(const uint, parameters)) {
  LUMORA_BIND(const float, partials);
  LUMORA_BIND(ushort, output);
  LUMORA_BIND(const uint, parameters);
  const uint chunks = parameters[2];
  const uint head = (uint)get_group_id(0), lane = (uint)get_local_id(0);
  __global const float* base = partials + (ulong)head * 128u * 130u;
  float best = -INFINITY;
  for (uint c = 0; c < chunks; ++c) best = fmax(best, base[c * 130u]);
  float total = 0.0f;
  for (uint c = 0; c < chunks; ++c) total += base[c * 130u + 1u] * exp(base[c * 130u] - best);
  for (uint d = lane; d < 128u; d += 32u) {
    float acc = 0.0f;
    for (uint c = 0; c < chunks; ++c) acc += base[c * 130u + 2u + d] * exp(base[c * 130u] - best);
    output[(ulong)head * 128u + d] = total > 0.0f ? ll_to_bf16(acc / total) : (ushort)0;
  }
}

// ---- One-token decode preparation ---------------------------------------------------------------

// DecodeQKVRopeParameters {heads, kvHeads, 128, kvWidth, cache row, epsilon, theta, 0}. One
// threadgroup of 32 threads per query head: the head is normalised with q_norm and rotated into
// queryRope; threadgroups below kvHeads do the same for their key head with k_norm and store the
// rotated key and the value at the cache row. The arithmetic is that of lumora_rms_norm_bf16
// followed by lumora_rope_neox_positions_bf16.
inline void ll_norm_rotate(__global const ushort* x, __global const ushort* weight, __global ushort* y, float epsilon,
                           float theta, uint position, __local float* partial, __local float* normalized) {
  const uint lane = (uint)get_local_id(0);
  float sum = 0.0f;
  for (uint d = lane; d < 128u; d += 32u) sum += ll_bf16(x[d]) * ll_bf16(x[d]);
  partial[lane] = sum;
  barrier(CLK_LOCAL_MEM_FENCE);
  float total = 0.0f;
  for (uint i = 0; i < 32u; ++i) total += partial[i];
  const float r = rsqrt(total / 128.0f + epsilon);
  for (uint d = lane; d < 128u; d += 32u) normalized[d] = ll_round(ll_bf16(x[d]) * r * ll_bf16(weight[d]));
  barrier(CLK_LOCAL_MEM_FENCE);
  for (uint i = lane; i < 64u; i += 32u) {
    const float2 cs = ll_rotary(theta, position, i);
    const float a = normalized[i], b = normalized[i + 64u];
    y[i] = ll_to_bf16(a * cs.x - b * cs.y);
    y[i + 64u] = ll_to_bf16(b * cs.x + a * cs.y);
  }
  barrier(CLK_LOCAL_MEM_FENCE);
}

__kernel void lumora_decode_qkv_norm_rope_store_bf16(
    LUMORA_BUFFER(const ushort, query), LUMORA_BUFFER(const ushort, key), LUMORA_BUFFER(const ushort, value),
    LUMORA_BUFFER(const ushort, queryNorm), LUMORA_BUFFER(const ushort, keyNorm), LUMORA_BUFFER(ushort, queryRope),
    LUMORA_BUFFER(ushort, keyCache), LUMORA_BUFFER(ushort, valueCache), LUMORA_BUFFER(const uint, positions),
    LUMORA_BUFFER(const uint, parameters)) {
  LUMORA_BIND(const ushort, query);
  LUMORA_BIND(const ushort, key);
  LUMORA_BIND(const ushort, value);
  LUMORA_BIND(const ushort, queryNorm);
  LUMORA_BIND(const ushort, keyNorm);
  LUMORA_BIND(ushort, queryRope);
  LUMORA_BIND(ushort, keyCache);
  LUMORA_BIND(ushort, valueCache);
  LUMORA_BIND(const uint, positions);
  LUMORA_BIND(const uint, parameters);
  __local float partial[32];
  __local float normalized[128];
  const uint kvHeads = parameters[1], kvWidth = parameters[3], row = parameters[4];
  const float epsilon = as_float(parameters[5]), theta = as_float(parameters[6]);
  const uint head = (uint)get_group_id(0), lane = (uint)get_local_id(0);
  const uint position = positions[0];
  ll_norm_rotate(query + (ulong)head * 128u, queryNorm, queryRope + (ulong)head * 128u, epsilon, theta, position,
                 partial, normalized);
  if (head < kvHeads) {
    const ulong at = (ulong)row * kvWidth + (ulong)head * 128u;
    ll_norm_rotate(key + (ulong)head * 128u, keyNorm, keyCache + at, epsilon, theta, position, partial, normalized);
    for (uint d = lane; d < 128u; d += 32u) valueCache[at + d] = value[(ulong)head * 128u + d];
  }
}

// ---- MLP gate and residual tail -------------------------------------------------------------------

// gated = SiLU(gate) x up over count[0] elements.
__kernel void lumora_silu_gate_bf16(LUMORA_BUFFER(const ushort, gate), LUMORA_BUFFER(const ushort, up),
                                    LUMORA_BUFFER(ushort, gated), LUMORA_BUFFER(const uint, count)) {
  LUMORA_BIND(const ushort, gate);
  LUMORA_BIND(const ushort, up);
  LUMORA_BIND(ushort, gated);
  LUMORA_BIND(const uint, count);
  const uint i = (uint)get_global_id(0);
  if (i >= count[0]) return;
  const float g = ll_bf16(gate[i]);
  gated[i] = ll_to_bf16(g / (1.0f + exp(-g)) * ll_bf16(up[i]));
}

__kernel void lumora_text_silu_gate_bf16(LUMORA_BUFFER(const ushort, gate), LUMORA_BUFFER(const ushort, up),
                                         LUMORA_BUFFER(ushort, gated), LUMORA_BUFFER(const uint, count)) {
  LUMORA_BIND(const ushort, gate);
  LUMORA_BIND(const ushort, up);
  LUMORA_BIND(ushort, gated);
  LUMORA_BIND(const uint, count);
  const uint i = (uint)get_global_id(0);
  if (i >= count[0]) return;
  const float g = ll_bf16(gate[i]);
  gated[i] = ll_to_bf16(ll_round(g / (1.0f + exp(-g))) * ll_bf16(up[i]));
}

// streamOut = streamIn + projected; normalized = RMS(sum) x weight, the sum read rounded to BF16
// when roundSum is 1. Record {rows, columns, roundSum}; one threadgroup of 256 threads per row.
__kernel void lumora_tail_residual_norm_bf16(LUMORA_BUFFER(const ushort, projected), LUMORA_BUFFER(const ushort, streamIn),
                                             LUMORA_BUFFER(const ushort, weight), LUMORA_BUFFER(ushort, streamOut),
                                             LUMORA_BUFFER(ushort, normalized), LUMORA_BUFFER(const uint, parameters),
                                             LUMORA_BUFFER(const float, epsilon)) {
  LUMORA_BIND(const ushort, projected);
  LUMORA_BIND(const ushort, streamIn);
  LUMORA_BIND(const ushort, weight);
  LUMORA_BIND(ushort, streamOut);
  LUMORA_BIND(ushort, normalized);
  LUMORA_BIND(const uint, parameters);
  LUMORA_BIND(const float, epsilon);
  __local float partial[256];
  const uint rows = parameters[0], columns = parameters[1];
  const bool roundSum = parameters[2] == 1u;
  const uint row = (uint)get_group_id(0), t = (uint)get_local_id(0);
  const ulong base = (ulong)row * columns;
  float sum = 0.0f;
  if (row < rows) {
    for (uint c = t; c < columns; c += 256u) {
      const float exact = ll_bf16(streamIn[base + c]) + ll_bf16(projected[base + c]);
      const ushort rounded = ll_to_bf16(exact);
      streamOut[base + c] = rounded;
      const float v = roundSum ? ll_bf16(rounded) : exact;
      sum += v * v;
    }
  }
  partial[t] = sum;
  barrier(CLK_LOCAL_MEM_FENCE);
  float total = 0.0f;
  for (uint i = 0; i < 256u; ++i) total += partial[i];
  if (row >= rows) return;
  const float r = rsqrt(total / (float)columns + epsilon[0]);
  for (uint c = t; c < columns; c += 256u) {
    const float exact = ll_bf16(streamIn[base + c]) + ll_bf16(projected[base + c]);
    const float v = roundSum ? ll_round(exact) : exact;
    normalized[base + c] = ll_to_bf16(v * r * ll_bf16(weight[c]));
  }
}
