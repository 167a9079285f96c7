#include "Platform/Metal/Error.h"

#include <utility>

#include "Platform/Metal/OpenCL.h"

namespace mtl {

namespace {

std::string sentence(const std::string& call, const std::string& description) {
  return call.empty() ? description : call + ": " + description;
}

}  // namespace

Error::Error(std::string domain, int64_t code, std::string call, std::string description)
    : Platform::Error(sentence(call, description)),
      domain_(std::move(domain)),
      code_(code),
      call_(std::move(call)),
      description_(std::move(description)) {}

Error Error::layer(ErrorCode code, std::string call, std::string description) {
  return Error(kLayerDomain, static_cast<int64_t>(code), std::move(call), std::move(description));
}

Error Error::openCL(int32_t status, std::string call, std::string detail) {
  std::string description = opencl::statusName(status) + " (" + std::to_string(status) + ")";
  if (!detail.empty()) description += "\n" + detail;
  return Error(kOpenCLDomain, status, std::move(call), std::move(description));
}

}  // namespace mtl
