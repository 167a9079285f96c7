#pragma once
/*
 * The bit-exact host numerics of the Fast lane's FLUX pipeline, as flat C entry points over
 * fixed-width numbers, pointers and buffers: seeded initial noise, the four-step sigma schedule,
 * the BF16 Euler update, latent packing with the VAE's batch-norm statistics, the reference
 * picture raster, the stride-2 patch gather and the VAE execution plan.
 *
 * BF16 values are 16-bit words (the upper half of an IEEE-754 single). Every entry point that
 * returns int32_t returns 0 on success and -1 on failure; on failure it writes one sentence into
 * `message` (truncated to `capacity` bytes including the terminating NUL; nothing is written when
 * `message` is null or `capacity` is 0). On success `message` is untouched. Geometry checks come
 * before any write; a failure found later leaves the elements written so far in place.
 * No state is kept between calls: every entry point is reentrant.
 */
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* "flux-klein4b-native-philox4x32-10-boxmuller-bf16-v1" */
const char* fluxNativeNoiseRecipe(void);

/* W x H tokens (each 1...256) x 128 channels, token-major, from Philox4x32-10 and Box-Muller. */
int32_t fluxNativeNoise(uint64_t seed, uint32_t gridWidth, uint32_t gridHeight, uint16_t* destination, char* message,
                        size_t capacity);

/* Five sigmas (the last 0) for `imageTokens` (1...1048576) image tokens. */
int32_t fluxNativeSchedule(uint32_t imageTokens, float* sigmas, char* message, size_t capacity);

/* latent += BF16(BF16(nextSigma - sigma) * velocity), element by element, rounded to BF16. */
int32_t fluxNativeEulerStep(uint16_t* latent, const uint16_t* velocity, uint64_t count, float sigma, float nextSigma,
                            char* message, size_t capacity);

/* Packed latent (tokens x 128) to the VAE latent (2H x 2W x 32), undoing the normalisation. */
int32_t fluxLatentUnpack(const uint16_t* packed, uint16_t* destination, const uint16_t* mean, const uint16_t* variance,
                         uint32_t gridWidth, uint32_t gridHeight, char* message, size_t capacity);

/* Posterior mean (2H x 2W x 64, channels 0...31 read) to the normalised packed latent. */
int32_t fluxPosteriorMeanPack(const uint16_t* posterior, uint16_t* destination, const uint16_t* mean,
                              const uint16_t* variance, uint32_t gridWidth, uint32_t gridHeight, char* message,
                              size_t capacity);

/* RGBA8 pixels to 3-channel BF16 in [-1, 1]; dimensions multiples of 16 in 64...4096. */
int32_t fluxReferenceRaster(const uint8_t* rgba, uint16_t* destination, uint32_t width, uint32_t height, char* message,
                            size_t capacity);

/* 3 x 3 stride-2 patches with zero padding on the right and bottom edge only. */
int32_t im2colAsymmetricStride2(const uint16_t* source, uint16_t* destination, uint32_t width, uint32_t height,
                                uint32_t channels, char* message, size_t capacity);

/* Round to nearest even (overflow to infinity); a NaN keeps sign and payload and is made quiet. */
uint16_t fluxBF16FromFloat(float value);
float fluxFloatFromBF16(uint16_t value);

/* The VAE execution plan. */
enum FluxVAEOperationKind {
  FluxVAEOperationConvolution = 1,        /* stride 1; scale 2 enlarges the input twofold first */
  FluxVAEOperationGroupNorm = 2,
  FluxVAEOperationSiLU = 3,
  FluxVAEOperationResidualAdd = 4,        /* input + auxiliary */
  FluxVAEOperationAttention = 5,          /* query input, key auxiliary, value tensor in `scale` */
  FluxVAEOperationConvolutionStride2 = 6, /* 3 x 3, zero padding on the right and bottom only */
};

typedef struct FluxVAETensor {
  uint32_t width;
  uint32_t height;
  uint32_t channels;
} FluxVAETensor;

typedef struct FluxVAEOperation {
  uint32_t kind;
  uint32_t input;
  uint32_t output;
  uint32_t auxiliary;
  uint32_t outputWidth;
  uint32_t outputHeight;
  uint32_t inputChannels;
  uint32_t outputChannels;
  uint32_t kernel;
  uint32_t scale;
  char name[160]; /* weight prefix, NUL-terminated and zero-filled; empty when no weights */
} FluxVAEOperation;

typedef struct FluxVAEPlan {
  uint32_t tensorCount;
  uint32_t operationCount;
  uint32_t inputTensor;
  uint32_t outputTensor;
  FluxVAETensor tensors[256];
  FluxVAEOperation operations[256];
} FluxVAEPlan;

/* Operation i produces tensor i + 1; tensor 0 is the input. `encoder` is 0 (decoder) or 1.
 * Clears the whole plan first; a failure leaves a partly filled plan to discard. */
int32_t fluxVAEBuildPlan(uint32_t width, uint32_t height, uint32_t encoder, FluxVAEPlan* plan, char* message,
                         size_t capacity);

#ifdef __cplusplus
}  // extern "C"

static_assert(sizeof(FluxVAETensor) == 12, "FluxVAETensor is a fixed C record");
static_assert(sizeof(FluxVAEOperation) == 200, "FluxVAEOperation is a fixed C record");
static_assert(sizeof(FluxVAEPlan) == 54288, "FluxVAEPlan is a fixed C record");
#endif
