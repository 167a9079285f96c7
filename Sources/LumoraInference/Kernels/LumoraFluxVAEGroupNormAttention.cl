// The picture VAE's fast group normalisation (three passes) and its single-head attention over
// 512 channels. Group normalisation parameters: w, h, C, groups (32), epsilon bits, log2 of the
// channels per group, 0, 0. Partials hold, per group, the mean and the variance (16 floats
// reserved each); statistics hold, per group, the mean and 1/sqrt(variance + epsilon).

// One threadgroup per group: the mean first, then the sum of squared deviations from it, so
// large offsets do not cancel.
__kernel void flux_vae_group_norm_stats_g8(LUMORA_BUFFER(const ushort, input), LUMORA_BUFFER(float, partials),
                                           LUMORA_BUFFER(const uint, params)) {
  LUMORA_BIND(const ushort, input);
  LUMORA_BIND(float, partials);
  LUMORA_BIND(const uint, params);
  __local float partial[256];
  const uint pixels = params[0] * params[1], channels = params[2], shift = params[5];
  const uint per = 1u << shift;
  const uint g = get_group_id(0), lid = get_local_id(0);
  const uint n = pixels * per;
  float sum = 0.0f;
  for (uint e = lid; e < n; e += 256) sum += flux_vae_load(input, (e >> shift) * channels + g * per + (e & (per - 1)));
  partial[lid] = sum;
  barrier(CLK_LOCAL_MEM_FENCE);
  for (uint s = 128; s > 0; s >>= 1) {
    if (lid < s) partial[lid] += partial[lid + s];
    barrier(CLK_LOCAL_MEM_FENCE);
  }
  const float mean = partial[0] / (float)n;
  barrier(CLK_LOCAL_MEM_FENCE);
  float squares = 0.0f;
  for (uint e = lid; e < n; e += 256) {
    const float d = flux_vae_load(input, (e >> shift) * channels + g * per + (e & (per - 1))) - mean;
    squares += d * d;
  }
  partial[lid] = squares;
  barrier(CLK_LOCAL_MEM_FENCE);
  for (uint s = 128; s > 0; s >>= 1) {
    if (lid < s) partial[lid] += partial[lid + s];
    barrier(CLK_LOCAL_MEM_FENCE);
  }
  if (lid == 0) {
    partials[g * 16] = mean;
    partials[g * 16 + 1] = partial[0] / (float)n;
  }
}

__kernel void flux_vae_group_norm_finalize(LUMORA_BUFFER(const float, partials), LUMORA_BUFFER(float, statistics),
                                           LUMORA_BUFFER(const uint, params)) {
  LUMORA_BIND(const float, partials);
  LUMORA_BIND(float, statistics);
  LUMORA_BIND(const uint, params);
  const uint g = get_local_id(0);
  if (g >= params[3] || g >= 32) return;
  statistics[g * 2] = partials[g * 16];
  statistics[g * 2 + 1] = 1.0f / sqrt(partials[g * 16 + 1] + as_float(params[4]));
}

inline void flux_vae_group_norm_apply(__global const ushort* input, __global const ushort* weight,
                                      __global const ushort* bias, __global ushort* output,
                                      __global const float* statistics, __global const uint* params, int silu) {
  const uint channels = params[2], shift = params[5];
  const uint total = params[0] * params[1] * channels;
  const uint first = get_global_id(0) * 4;
  for (uint i = first; i < first + 4 && i < total; ++i) {
    const uint c = i % channels;
    const uint g = c >> shift;
    float v = (flux_vae_load(input, i) - statistics[g * 2]) * statistics[g * 2 + 1] * flux_vae_load(weight, c) +
              flux_vae_load(bias, c);
    if (silu) v = v / (1.0f + exp(-v));
    output[i] = flux_vae_store(v);
  }
}

__kernel void flux_vae_group_norm_apply_bf16(LUMORA_BUFFER(const ushort, input), LUMORA_BUFFER(const ushort, weight),
                                             LUMORA_BUFFER(const ushort, bias), LUMORA_BUFFER(ushort, output),
                                             LUMORA_BUFFER(const float, statistics), LUMORA_BUFFER(const uint, params)) {
  LUMORA_BIND(const ushort, input);
  LUMORA_BIND(const ushort, weight);
  LUMORA_BIND(const ushort, bias);
  LUMORA_BIND(ushort, output);
  LUMORA_BIND(const float, statistics);
  LUMORA_BIND(const uint, params);
  flux_vae_group_norm_apply(input, weight, bias, output, statistics, params, 0);
}

__kernel void flux_vae_group_norm_apply_silu_bf16(LUMORA_BUFFER(const ushort, input),
                                                  LUMORA_BUFFER(const ushort, weight), LUMORA_BUFFER(const ushort, bias),
                                                  LUMORA_BUFFER(ushort, output), LUMORA_BUFFER(const float, statistics),
                                                  LUMORA_BUFFER(const uint, params)) {
  LUMORA_BIND(const ushort, input);
  LUMORA_BIND(const ushort, weight);
  LUMORA_BIND(const ushort, bias);
  LUMORA_BIND(ushort, output);
  LUMORA_BIND(const float, statistics);
  LUMORA_BIND(const uint, params);
  flux_vae_group_norm_apply(input, weight, bias, output, statistics, params, 1);
}

// Parameters: N, P. Keys N x 512 (HWC) become channel-major 512 x P, the tokens beyond N zero.
// Threadgroups (P/32, 16): 32 tokens x 32 channels each, four elements per thread.
__kernel void flux_vae_transpose512_bf16(LUMORA_BUFFER(const ushort, keys), LUMORA_BUFFER(ushort, transposed),
                                         LUMORA_BUFFER(const uint, params)) {
  LUMORA_BIND(const ushort, keys);
  LUMORA_BIND(ushort, transposed);
  LUMORA_BIND(const uint, params);
  const uint n = params[0], padded = params[1];
  for (uint r = 0; r < 4; ++r) {
    const uint e = get_local_id(0) + r * 256;
    const uint t = get_group_id(0) * 32 + e % 32;
    const uint c = get_group_id(1) * 32 + e / 32;
    if (t < padded && c < 512) transposed[c * padded + t] = t < n ? keys[t * 512 + c] : (ushort)0;
  }
}

// Parameters: N, 1, 1, 512, scale bits, 0, 1, P. Threadgroups N/16 of 128 threads: 16 queries
// per threadgroup. Keys come in blocks of 8: each thread scores one (query, key) pair of the
// block, then each thread folds the block into the running softmax of its query for a 64-channel
// slice of the values.
__kernel void flux_vae_attention512_bf16(LUMORA_BUFFER(const ushort, query), LUMORA_BUFFER(const ushort, keys),
                                         LUMORA_BUFFER(const ushort, values), LUMORA_BUFFER(ushort, output),
                                         LUMORA_BUFFER(const uint, params)) {
  LUMORA_BIND(const ushort, query);
  LUMORA_BIND(const ushort, keys);
  LUMORA_BIND(const ushort, values);
  LUMORA_BIND(ushort, output);
  LUMORA_BIND(const uint, params);
  __local float scores[128];
  const uint n = params[0], padded = params[7];
  const float scale = as_float(params[4]);
  const uint lid = get_local_id(0);
  const uint row = lid / 8, lane = lid % 8;
  const uint q = get_group_id(0) * 16 + row;
  float acc[64];
  for (uint k = 0; k < 64; ++k) acc[k] = 0.0f;
  float running = -INFINITY, total = 0.0f;
  for (uint t0 = 0; t0 < n; t0 += 8) {
    const uint t = t0 + lane;
    float s = -INFINITY;
    if (q < n && t < n) {
      float dot = 0.0f;
      __global const ushort* qrow = query + q * 512;
      for (uint c = 0; c < 512; ++c) dot += flux_vae_load(qrow, c) * flux_vae_load(keys, c * padded + t);
      s = dot * scale;
    }
    scores[lid] = s;
    barrier(CLK_LOCAL_MEM_FENCE);
    if (q < n) {
      float best = running;
      for (uint j = 0; j < 8; ++j) best = fmax(best, scores[row * 8 + j]);
      const float correction = exp(running - best);
      total *= correction;
      for (uint k = 0; k < 64; ++k) acc[k] *= correction;
      for (uint j = 0; j < 8 && t0 + j < n; ++j) {
        const float p = exp(scores[row * 8 + j] - best);
        total += p;
        __global const ushort* vrow = values + (t0 + j) * 512 + lane * 64;
        for (uint k = 0; k < 64; ++k) acc[k] += p * flux_vae_load(vrow, k);
      }
      running = best;
    }
    barrier(CLK_LOCAL_MEM_FENCE);
  }
  if (q < n) {
    __global ushort* dst = output + q * 512 + lane * 64;
    for (uint k = 0; k < 64; ++k) dst[k] = flux_vae_store(acc[k] / total);
  }
}
