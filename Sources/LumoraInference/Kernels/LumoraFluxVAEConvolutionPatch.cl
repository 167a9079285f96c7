// The tiled 3 x 3 convolutions: threadgroups (w/32, h/8, outputs/64), each producing a tile of
// 32 x 8 output pixels for 64 output channels, one pixel per thread. Same parameters and
// arithmetic as the other convolutions.

__kernel void flux_vae_conv2d_k3_patch_bf16(FLUX_VAE_CONV_ARGUMENTS) {
  FLUX_VAE_CONV_BIND;
  const uint lid = get_local_id(0);
  flux_vae_conv_pixel(input, weight, bias, output, params, get_group_id(0) * 32 + lid % 32,
                      get_group_id(1) * 8 + lid / 32, get_group_id(2) * 64);
}

__kernel void flux_vae_conv2d_k3_patch_up2_bf16(FLUX_VAE_CONV_ARGUMENTS) {
  FLUX_VAE_CONV_BIND;
  const uint lid = get_local_id(0);
  flux_vae_conv_pixel(input, weight, bias, output, params, get_group_id(0) * 32 + lid % 32,
                      get_group_id(1) * 8 + lid / 32, get_group_id(2) * 64);
}
