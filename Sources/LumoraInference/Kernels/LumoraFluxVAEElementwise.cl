// The picture VAE's shared element-wise kernels and its general convolution. All tensors are
// BF16 (ushort) row-major HWC; values are computed in single precision and stored rounded to
// nearest, ties to even.
#pragma OPENCL FP_CONTRACT OFF

inline float lumora_vae_load(__global const ushort* p, uint i) { return as_float((uint)p[i] << 16); }

inline ushort lumora_vae_store(float f) {
  uint u = as_uint(f);
  if ((u & 0x7fffffffu) > 0x7f800000u) return (ushort)((u >> 16) | 0x40u);
  u += 0x7fffu + ((u >> 16) & 1u);
  return (ushort)(u >> 16);
}

// Parameters: w, h, inputs, outputs, k, pad, factor, 0. Each thread: one output pixel, 32
// output channels; the input is enlarged by nearest repetition when factor is 2.
__kernel void lumora_conv2d_bf16(LUMORA_BUFFER(const ushort, input), LUMORA_BUFFER(const ushort, weight),
                                 LUMORA_BUFFER(const ushort, bias), LUMORA_BUFFER(ushort, output),
                                 LUMORA_BUFFER(const uint, params)) {
  LUMORA_BIND(const ushort, input);
  LUMORA_BIND(const ushort, weight);
  LUMORA_BIND(const ushort, bias);
  LUMORA_BIND(ushort, output);
  LUMORA_BIND(const uint, params);
  const uint w = params[0], h = params[1], cin = params[2], cout = params[3], k = params[4], pad = params[5];
  const uint factor = params[6] == 0 ? 1 : params[6];
  const uint pixel = get_group_id(1) * 256 + get_local_id(0);
  const uint o0 = get_group_id(0) * 32;
  if (pixel >= w * h || o0 >= cout) return;
  const uint x = pixel % w, y = pixel / w;
  const uint iw = w / factor, ih = h / factor;
  const uint count = min(32u, cout - o0);
  const uint kk = k * k;
  float acc[32];
  for (uint j = 0; j < count; ++j) acc[j] = lumora_vae_load(bias, o0 + j);
  for (uint ky = 0; ky < k; ++ky) {
    const int uy = (int)(y + ky) - (int)pad;
    if (uy < 0 || uy >= (int)h) continue;
    for (uint kx = 0; kx < k; ++kx) {
      const int ux = (int)(x + kx) - (int)pad;
      if (ux < 0 || ux >= (int)w) continue;
      const uint sy = (uint)uy / factor, sx = (uint)ux / factor;
      if (sy >= ih || sx >= iw) continue;
      __global const ushort* src = input + (sy * iw + sx) * cin;
      const uint tap = ky * k + kx;
      for (uint i = 0; i < cin; ++i) {
        const float v = lumora_vae_load(src, i);
        __global const ushort* wrow = weight + (o0 * cin + i) * kk + tap;
        for (uint j = 0; j < count; ++j) acc[j] += v * lumora_vae_load(wrow, j * cin * kk);
      }
    }
  }
  __global ushort* dst = output + pixel * cout + o0;
  for (uint j = 0; j < count; ++j) dst[j] = lumora_vae_store(acc[j]);
}

// Parameters: w, h, C, groups (32), epsilon bits, 0, fuse SiLU (0 or 1), 0. One threadgroup
// of 256 threads per group of C/32 consecutive channels: statistics, then the normalisation.
__kernel void lumora_group_norm_bf16(LUMORA_BUFFER(const ushort, input), LUMORA_BUFFER(const ushort, weight),
                                     LUMORA_BUFFER(const ushort, bias), LUMORA_BUFFER(ushort, output),
                                     LUMORA_BUFFER(const uint, params)) {
  LUMORA_BIND(const ushort, input);
  LUMORA_BIND(const ushort, weight);
  LUMORA_BIND(const ushort, bias);
  LUMORA_BIND(ushort, output);
  LUMORA_BIND(const uint, params);
  __local float partial[256];
  const uint pixels = params[0] * params[1], channels = params[2], groups = params[3];
  const float epsilon = as_float(params[4]);
  const uint fuse = params[6];
  const uint g = get_group_id(0), lid = get_local_id(0);
  const uint per = channels / groups;
  const uint n = pixels * per;
  float sum = 0.0f;
  for (uint e = lid; e < n; e += 256) sum += lumora_vae_load(input, (e / per) * channels + g * per + e % per);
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
    const float d = lumora_vae_load(input, (e / per) * channels + g * per + e % per) - mean;
    squares += d * d;
  }
  partial[lid] = squares;
  barrier(CLK_LOCAL_MEM_FENCE);
  for (uint s = 128; s > 0; s >>= 1) {
    if (lid < s) partial[lid] += partial[lid + s];
    barrier(CLK_LOCAL_MEM_FENCE);
  }
  const float scale = 1.0f / sqrt(partial[0] / (float)n + epsilon);
  for (uint e = lid; e < n; e += 256) {
    const uint c = g * per + e % per;
    const uint i = (e / per) * channels + c;
    float v = (lumora_vae_load(input, i) - mean) * scale * lumora_vae_load(weight, c) + lumora_vae_load(bias, c);
    if (fuse) v = v / (1.0f + exp(-v));
    output[i] = lumora_vae_store(v);
  }
}

// Parameter: n. x * sigmoid(x).
__kernel void lumora_silu_bf16(LUMORA_BUFFER(const ushort, input), LUMORA_BUFFER(ushort, output),
                               LUMORA_BUFFER(const uint, params)) {
  LUMORA_BIND(const ushort, input);
  LUMORA_BIND(ushort, output);
  LUMORA_BIND(const uint, params);
  const uint i = get_global_id(0);
  if (i >= params[0]) return;
  const float v = lumora_vae_load(input, i);
  output[i] = lumora_vae_store(v / (1.0f + exp(-v)));
}

// Parameter: n. output = input + extra.
__kernel void lumora_add_bf16(LUMORA_BUFFER(const ushort, input), LUMORA_BUFFER(const ushort, extra),
                              LUMORA_BUFFER(ushort, output), LUMORA_BUFFER(const uint, params)) {
  LUMORA_BIND(const ushort, input);
  LUMORA_BIND(const ushort, extra);
  LUMORA_BIND(ushort, output);
  LUMORA_BIND(const uint, params);
  const uint i = get_global_id(0);
  if (i >= params[0]) return;
  output[i] = lumora_vae_store(lumora_vae_load(input, i) + lumora_vae_load(extra, i));
}

// Parameter: pixel count. Each pixel's R, G, B in [-1, 1] become bytes (v + 1) * 127.5 rounded
// to nearest and clamped to 0...255; alpha is opaque.
__kernel void lumora_rgb_bf16_to_rgba8(LUMORA_BUFFER(const ushort, input), LUMORA_BUFFER(uchar, output),
                                       LUMORA_BUFFER(const uint, params)) {
  LUMORA_BIND(const ushort, input);
  LUMORA_BIND(uchar, output);
  LUMORA_BIND(const uint, params);
  const uint p = get_global_id(0);
  if (p >= params[0]) return;
  for (uint c = 0; c < 3; ++c) {
    const float v = (lumora_vae_load(input, p * 3 + c) + 1.0f) * 127.5f;
    output[p * 4 + c] = (uchar)clamp(rint(v), 0.0f, 255.0f);
  }
  output[p * 4 + 3] = (uchar)255;
}
