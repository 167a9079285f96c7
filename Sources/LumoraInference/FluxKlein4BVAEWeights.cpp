#include "LumoraInference/FluxKlein4BVAEWeights.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <set>

#include "LumoraInference/FluxKlein4BWeightError.h"
#include "LumoraMetal/Metal4KernelLibrary.h"
#include "Platform/Metal/Buffer.h"
#include "Platform/Metal/ComputePipelineState.h"
#include "Platform/Metal/Device.h"

namespace LumoraInference {

using SafeTensorsKit::SafeTensorDType;

namespace {

void addResnet(std::vector<FluxVAETensorSpec>& out, const std::string& p, int64_t in, int64_t outChannels) {
  auto add = [&](const std::string& name, std::vector<int64_t> shape) {
    out.push_back({p + "." + name, std::move(shape), SafeTensorDType::bf16});
  };
  add("norm1.weight", {in});
  add("norm1.bias", {in});
  add("conv1.weight", {outChannels, in, 3, 3});
  add("conv1.bias", {outChannels});
  add("norm2.weight", {outChannels});
  add("norm2.bias", {outChannels});
  add("conv2.weight", {outChannels, outChannels, 3, 3});
  add("conv2.bias", {outChannels});
  if (in != outChannels) {
    add("conv_shortcut.weight", {outChannels, in, 1, 1});
    add("conv_shortcut.bias", {outChannels});
  }
}

void addMid(std::vector<FluxVAETensorSpec>& out, const std::string& p) {
  addResnet(out, p + ".resnets.0", 512, 512);
  addResnet(out, p + ".resnets.1", 512, 512);
  const std::string a = p + ".attentions.0.";
  out.push_back({a + "group_norm.weight", {512}, SafeTensorDType::bf16});
  out.push_back({a + "group_norm.bias", {512}, SafeTensorDType::bf16});
  for (const char* projection : {"to_q", "to_k", "to_v", "to_out.0"}) {
    out.push_back({a + projection + ".weight", {512, 512}, SafeTensorDType::bf16});
    out.push_back({a + projection + ".bias", {512}, SafeTensorDType::bf16});
  }
}

void addConv(std::vector<FluxVAETensorSpec>& out, const std::string& p, int64_t o, int64_t i, int64_t k) {
  out.push_back({p + ".weight", {o, i, k, k}, SafeTensorDType::bf16});
  out.push_back({p + ".bias", {o}, SafeTensorDType::bf16});
}

std::vector<FluxVAETensorSpec> makeInventory() {
  std::vector<FluxVAETensorSpec> t;
  auto vec = [&](const std::string& name, int64_t n) { t.push_back({name, {n}, SafeTensorDType::bf16}); };
  vec("bn.running_mean", 128);
  vec("bn.running_var", 128);
  t.push_back({"bn.num_batches_tracked", {}, SafeTensorDType::i64});
  addConv(t, "encoder.conv_in", 128, 3, 3);
  vec("encoder.conv_norm_out.weight", 512);
  vec("encoder.conv_norm_out.bias", 512);
  addConv(t, "encoder.conv_out", 64, 512, 3);
  addConv(t, "quant_conv", 64, 64, 1);
  addConv(t, "post_quant_conv", 32, 32, 1);
  addConv(t, "decoder.conv_in", 512, 32, 3);
  vec("decoder.conv_norm_out.weight", 128);
  vec("decoder.conv_norm_out.bias", 128);
  addConv(t, "decoder.conv_out", 3, 128, 3);

  const int64_t down[4][2] = {{128, 128}, {128, 256}, {256, 512}, {512, 512}};
  for (int b = 0; b < 4; ++b) {
    const std::string p = "encoder.down_blocks." + std::to_string(b);
    addResnet(t, p + ".resnets.0", down[b][0], down[b][1]);
    addResnet(t, p + ".resnets.1", down[b][1], down[b][1]);
    if (b < 3) addConv(t, p + ".downsamplers.0.conv", down[b][1], down[b][1], 3);
  }
  addMid(t, "encoder.mid_block");
  addMid(t, "decoder.mid_block");
  const int64_t up[4][2] = {{512, 512}, {512, 512}, {512, 256}, {256, 128}};
  for (int b = 0; b < 4; ++b) {
    const std::string p = "decoder.up_blocks." + std::to_string(b);
    addResnet(t, p + ".resnets.0", up[b][0], up[b][1]);
    addResnet(t, p + ".resnets.1", up[b][1], up[b][1]);
    addResnet(t, p + ".resnets.2", up[b][1], up[b][1]);
    if (b < 3) addConv(t, p + ".upsamplers.0.conv", up[b][1], up[b][1], 3);
  }
  return t;
}

}  // namespace

const std::vector<FluxVAETensorSpec>& fluxVAETensorInventory() {
  static const auto* inventory = new std::vector<FluxVAETensorSpec>(makeInventory());
  return *inventory;
}

const std::array<FluxVAEKernel, 16>& fluxVAEKernels() {
  static const std::array<FluxVAEKernel, 16> kernels = {{
      {"lumora_conv2d_bf16", 256},
      {"lumora_group_norm_bf16", 256},
      {"lumora_silu_bf16", 256},
      {"lumora_add_bf16", 256},
      {"lumora_rgb_bf16_to_rgba8", 256},
      {"flux_vae_conv2d_k1_bf16", 256},
      {"flux_vae_conv2d_k3_bf16", 256},
      {"flux_vae_conv2d_k3_up2_bf16", 256},
      {"flux_vae_group_norm_stats_g8", 256},
      {"flux_vae_group_norm_finalize", 32},
      {"flux_vae_group_norm_apply_bf16", 256},
      {"flux_vae_group_norm_apply_silu_bf16", 256},
      {"flux_vae_transpose512_bf16", 256},
      {"flux_vae_attention512_bf16", 128},
      {"flux_vae_conv2d_k3_patch_bf16", 256},
      {"flux_vae_conv2d_k3_patch_up2_bf16", 256},
  }};
  return kernels;
}

namespace {

// A regular, non-empty file's size; the reader's own error for anything else.
int64_t stampedSize(const std::filesystem::path& url) {
  struct stat status {};
  if (::stat(url.c_str(), &status) != 0 || !S_ISREG(status.st_mode) || status.st_size <= 0) {
    // The reader reports a missing, irregular or empty file in its own words.
    SafeTensorsKit::SafeTensorsFile probe(url);
    (void)probe;
    throw FluxKlein4BWeightError("Original FLUX.2 BF16 VAE file size differs");
  }
  return static_cast<int64_t>(status.st_size);
}

SafeTensorsKit::SafeTensorsFile checkedArchive(const std::filesystem::path& url) {
  if (stampedSize(url) != kFluxVAEFileBytes) throw FluxKlein4BWeightError("Original FLUX.2 BF16 VAE file size differs");
  SafeTensorsKit::SafeTensorsFile archive(url);
  const auto& inventory = fluxVAETensorInventory();
  const auto& tensors = archive.tensors();
  bool sameNames = tensors.size() == inventory.size();
  for (size_t i = 0; sameNames && i < inventory.size(); ++i) sameNames = tensors.count(inventory[i].name) == 1;
  if (!sameNames) throw FluxKlein4BWeightError("Original FLUX.2 VAE tensor inventory differs");
  for (const auto& spec : inventory) {
    const auto& found = tensors.at(spec.name);
    if (found.shape != spec.shape || found.dtype != spec.dtype) {
      throw FluxKlein4BWeightError("Original FLUX.2 VAE tensor geometry/dtype differs: " + spec.name);
    }
  }
  return archive;
}

}  // namespace

FluxKlein4BVAESource::FluxKlein4BVAESource(const std::filesystem::path& url) : archive_(checkedArchive(url)) {}

std::vector<std::string> FluxKlein4BVAEOperators::libraryResources() {
  return {"LumoraFluxVAEElementwise", "LumoraFluxVAEConvolution"};
}

mtl::CompileOptions FluxKlein4BVAEOperators::compileOptions() {
  mtl::CompileOptions options;
  options.mathMode = mtl::MathMode::safe;
  return options;
}

std::shared_ptr<mtl::Buffer> FluxKlein4BVAEOperators::makeWeightBuffer(std::span<const uint8_t> bytes,
                                                                      const std::shared_ptr<mtl::Device>& device,
                                                                      const std::string& name) {
  std::shared_ptr<mtl::Buffer> buffer;
  if (!bytes.empty()) {
    try {
      buffer = device->makeBuffer(bytes.data(), bytes.size());
    } catch (const std::exception&) {
      buffer = nullptr;
    }
  }
  if (!buffer) throw FluxKlein4BWeightError("FLUX VAE weight allocation failed: " + name);
  buffer->setLabel("flux.vae." + name);
  const size_t count = bytes.size() / 2;
  for (size_t i = 0; i < count; ++i) {
    uint16_t value;
    std::memcpy(&value, bytes.data() + 2 * i, 2);
    if ((value & 0x7F80) == 0x7F80) {
      throw FluxKlein4BWeightError("FLUX VAE nonfinite original tensor: " + name + ", element=" + std::to_string(i));
    }
  }
  return buffer;
}

FluxKlein4BVAEOperators::FluxKlein4BVAEOperators(const FluxKlein4BVAESource& source, std::shared_ptr<mtl::Device> device) {
  library_ = LumoraMetal::Metal4KernelLibrary::make(device, libraryResources(), compileOptions());
  const auto& archive = source.archive();
  std::vector<std::string> names;
  for (const auto& [name, descriptor] : archive.tensors()) {
    if (name != "bn.num_batches_tracked") names.push_back(name);
  }
  std::sort(names.begin(), names.end());
  for (const auto& name : names) {
    weights_[name] = archive.withTensorBytes(
        name, [&](std::span<const uint8_t> bytes) { return makeWeightBuffer(bytes, library_->device(), name); });
  }
  for (const auto& kernel : fluxVAEKernels()) {
    pipelines_[kernel.name] = library_->pipeline(kernel.name, kernel.threads, 1, 1);
  }
}

std::shared_ptr<mtl::Buffer> FluxKlein4BVAEOperators::tensor(const std::string& name) const {
  auto found = weights_.find(name);
  if (found == weights_.end()) throw FluxKlein4BWeightError("FLUX VAE tensor absent: " + name);
  return found->second;
}

LumoraMetal::Metal4DispatchOperation FluxKlein4BVAEOperators::operation(
    const std::string& kernel, const std::vector<std::shared_ptr<mtl::Buffer>>& bindings, mtl::Size threadgroups,
    int64_t threads) const {
  std::shared_ptr<mtl::ComputePipelineState> pipeline;
  auto found = pipelines_.find(kernel);
  if (found != pipelines_.end()) pipeline = found->second;
  if (!pipeline) throw FluxKlein4BWeightError("FLUX VAE pipeline absent: " + kernel);
  std::vector<LumoraMetal::Metal4ResourceBinding> resources;
  resources.reserve(bindings.size());
  for (const auto& buffer : bindings) resources.push_back(LumoraMetal::Metal4ResourceBinding::buffer(buffer, 0));
  return LumoraMetal::Metal4DispatchOperation(std::move(pipeline), std::move(resources), threadgroups,
                                              mtl::Size{threads, 1, 1}, 0, true, false);
}

FluxKlein4BVAEOperators FluxKlein4BVAEOperators::withWeight(const std::string& name,
                                                            std::shared_ptr<mtl::Buffer> buffer) const {
  FluxKlein4BVAEOperators copy = *this;
  if (buffer) {
    copy.weights_[name] = std::move(buffer);
  } else {
    copy.weights_.erase(name);
  }
  return copy;
}

FluxKlein4BVAEOperators FluxKlein4BVAEOperators::withoutPipeline(const std::string& kernel) const {
  FluxKlein4BVAEOperators copy = *this;
  copy.pipelines_.erase(kernel);
  return copy;
}

}  // namespace LumoraInference
