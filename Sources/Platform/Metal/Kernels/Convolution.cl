// The layer's NHWC bf16 convolution for devices without native kernels: one work-item per
// output channel, pixel and batch; zero padding (size - 1) / 2; with `upsample` the input is
// read as its nearest x2 enlargement. Sums in f32, output rounded to bf16 (nearest even).
__kernel void lumora_convolution_bf16(LUMORA_BUFFER(const ushort, input), LUMORA_BUFFER(const ushort, weights),
                                      LUMORA_BUFFER(const float, bias), LUMORA_BUFFER(ushort, output), uint N,
                                      uint H, uint W, uint C, uint O, uint outH, uint outW, uint size, uint stride,
                                      uint upsample, uint has_bias) {
  LUMORA_BIND(const ushort, input);
  LUMORA_BIND(const ushort, weights);
  LUMORA_BIND(const float, bias);
  LUMORA_BIND(ushort, output);
  uint o = (uint)get_global_id(0);
  uint x = (uint)get_global_id(1);
  uint z = (uint)get_global_id(2);
  if (o >= O || x >= outW || z >= N * outH) return;
  uint n = z / outH, y = z % outH;
  uint factor = upsample ? 2u : 1u;
  int height = (int)(H * factor), width = (int)(W * factor), pad = (int)(size - 1) / 2;
  float sum = has_bias ? bias[o] : 0.0f;
  for (uint dy = 0; dy < size; ++dy) {
    int sy = (int)(y * stride + dy) - pad;
    if (sy < 0 || sy >= height) continue;
    for (uint dx = 0; dx < size; ++dx) {
      int sx = (int)(x * stride + dx) - pad;
      if (sx < 0 || sx >= width) continue;
      __global const ushort* pixel = input + (((ulong)n * H + (uint)sy / factor) * W + (uint)sx / factor) * C;
      __global const ushort* weight = weights + (((ulong)o * size + dy) * size + dx) * C;
      for (uint c = 0; c < C; ++c) sum += as_float((uint)pixel[c] << 16) * as_float((uint)weight[c] << 16);
    }
  }
  uint bits = as_uint(sum);
  output[(((ulong)n * outH + y) * outW + x) * O + o] = (ushort)((bits + 0x7FFFu + ((bits >> 16) & 1u)) >> 16);
}
