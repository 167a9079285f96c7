// The picture VAE's convolutions over BF16 (ushort) HWC tensors. Weights are used as stored:
// out x in x k x k. Parameters: w, h, inputs, outputs, k, pad, factor, 0 (w and h of the
// output; the input is w/factor x h/factor and is enlarged by nearest repetition when factor
// is 2). Accumulation is single precision from the bias; results round to nearest even.
#pragma OPENCL FP_CONTRACT OFF

inline float flux_vae_load(__global const ushort* p, uint i) { return as_float((uint)p[i] << 16); }

inline ushort flux_vae_store(float f) {
  uint u = as_uint(f);
  if ((u & 0x7fffffffu) > 0x7f800000u) return (ushort)((u >> 16) | 0x40u);
  u += 0x7fffu + ((u >> 16) & 1u);
  return (ushort)(u >> 16);
}

// One output pixel (x, y), output channels o0 ... o0 + 63 (those below the output count), in
// blocks of 16 accumulators.
inline void flux_vae_conv_pixel(__global const ushort* input, __global const ushort* weight,
                                __global const ushort* bias, __global ushort* output, __global const uint* params,
                                uint x, uint y, uint o0) {
  const uint w = params[0], h = params[1], cin = params[2], cout = params[3], k = params[4], pad = params[5];
  const uint factor = params[6] == 0 ? 1 : params[6];
  if (x >= w || y >= h || o0 >= cout) return;
  const uint iw = w / factor, ih = h / factor;
  const uint kk = k * k;
  const uint end = min(o0 + 64u, cout);
  for (uint ob = o0; ob < end; ob += 16) {
    const uint count = min(16u, end - ob);
    float acc[16];
    for (uint j = 0; j < 16; ++j) acc[j] = j < count ? flux_vae_load(bias, ob + j) : 0.0f;
    for (uint ky = 0; ky < k; ++ky) {
      const int uy = (int)(y + ky) - (int)pad;
      if (uy < 0 || uy >= (int)h) continue;
      for (uint kx = 0; kx < k; ++kx) {
        const int ux = (int)(x + kx) - (int)pad;
        if (ux < 0 || ux >= (int)w) continue;
        const uint sy = (uint)uy / factor, sx = (uint)ux / factor;
        if (sy >= ih || sx >= iw) continue;
        __global const ushort* src = input + (sy * iw + sx) * cin;
        __global const ushort* wbase = weight + ob * cin * kk + ky * k + kx;
        const uint stride = cin * kk;
        if (count == 16) {
          for (uint i = 0; i < cin; ++i) {
            const float v = flux_vae_load(src, i);
            __global const ushort* wrow = wbase + i * kk;
            for (uint j = 0; j < 16; ++j) acc[j] += v * flux_vae_load(wrow, j * stride);
          }
        } else {
          for (uint i = 0; i < cin; ++i) {
            const float v = flux_vae_load(src, i);
            __global const ushort* wrow = wbase + i * kk;
            for (uint j = 0; j < count; ++j) acc[j] += v * flux_vae_load(wrow, j * stride);
          }
        }
      }
    }
    __global ushort* dst = output + (y * w + x) * cout + ob;
    for (uint j = 0; j < count; ++j) dst[j] = flux_vae_store(acc[j]);
  }
}

#define FLUX_VAE_CONV_ARGUMENTS                                                                  \
  LUMORA_BUFFER(const ushort, input), LUMORA_BUFFER(const ushort, weight),                      \
      LUMORA_BUFFER(const ushort, bias), LUMORA_BUFFER(ushort, output), LUMORA_BUFFER(const uint, params)
#define FLUX_VAE_CONV_BIND            \
  LUMORA_BIND(const ushort, input);   \
  LUMORA_BIND(const ushort, weight);  \
  LUMORA_BIND(const ushort, bias);    \
  LUMORA_BIND(ushort, output);        \
  LUMORA_BIND(const uint, params)

// Threadgroups (outputs/64, pixels/256): each thread one pixel, 64 output channels.
inline void flux_vae_conv_rows(__global const ushort* input, __global const ushort* weight,
                               __global const ushort* bias, __global ushort* output, __global const uint* params) {
  const uint pixel = get_group_id(1) * 256 + get_local_id(0);
  const uint w = params[0];
  if (pixel >= w * params[1]) return;
  flux_vae_conv_pixel(input, weight, bias, output, params, pixel % w, pixel / w, get_group_id(0) * 64);
}

__kernel void flux_vae_conv2d_k1_bf16(FLUX_VAE_CONV_ARGUMENTS) {
  FLUX_VAE_CONV_BIND;
  flux_vae_conv_rows(input, weight, bias, output, params);
}

__kernel void flux_vae_conv2d_k3_bf16(FLUX_VAE_CONV_ARGUMENTS) {
  FLUX_VAE_CONV_BIND;
  flux_vae_conv_rows(input, weight, bias, output, params);
}

__kernel void flux_vae_conv2d_k3_up2_bf16(FLUX_VAE_CONV_ARGUMENTS) {
  FLUX_VAE_CONV_BIND;
  flux_vae_conv_rows(input, weight, bias, output, params);
}
