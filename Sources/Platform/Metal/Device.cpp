#include "Platform/Metal/Device.h"

#include <time.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdlib>
#include <optional>
#include <mutex>
#include <vector>

#include "Platform/Log/Log.h"
#include "Platform/Metal/NativeKernel.h"
#include "Platform/Metal/OpenCL.h"

namespace mtl {

namespace {

const Platform::Log::Logger& logger() {
  static const Platform::Log::Logger instance("Lumora", "GPU");
  return instance;
}

std::string platformString(cl_platform_id platform, cl_platform_info info) {
  size_t size = 0;
  opencl::check(clGetPlatformInfo(platform, info, 0, nullptr, &size), "clGetPlatformInfo");
  std::string text(size, '\0');
  opencl::check(clGetPlatformInfo(platform, info, size, text.data(), nullptr), "clGetPlatformInfo");
  while (!text.empty() && text.back() == '\0') text.pop_back();
  return text;
}

std::string deviceString(cl_device_id device, cl_device_info info) {
  size_t size = 0;
  opencl::check(clGetDeviceInfo(device, info, 0, nullptr, &size), "clGetDeviceInfo");
  std::string text(size, '\0');
  opencl::check(clGetDeviceInfo(device, info, size, text.data(), nullptr), "clGetDeviceInfo");
  while (!text.empty() && text.back() == '\0') text.pop_back();
  return text;
}

template <class T>
T deviceValue(cl_device_id device, cl_device_info info) {
  T value{};
  opencl::check(clGetDeviceInfo(device, info, sizeof value, &value, nullptr), "clGetDeviceInfo");
  return value;
}

uint64_t fnv1a(const std::string& text) {
  uint64_t hash = 1469598103934665603ull;
  for (unsigned char c : text) {
    hash ^= c;
    hash *= 1099511628211ull;
  }
  return hash;
}

std::vector<cl_platform_id> platforms() {
  cl_uint count = 0;
  cl_int status = clGetPlatformIDs(0, nullptr, &count);
  // The ICD loader reports "no platform" as an error; it is simply no device here.
  if (status == -1001 /* CL_PLATFORM_NOT_FOUND_KHR */ || count == 0) return {};
  opencl::check(status, "clGetPlatformIDs");
  std::vector<cl_platform_id> ids(count);
  opencl::check(clGetPlatformIDs(count, ids.data(), nullptr), "clGetPlatformIDs");
  return ids;
}

std::vector<cl_device_id> devices(cl_platform_id platform, cl_device_type type) {
  cl_uint count = 0;
  cl_int status = clGetDeviceIDs(platform, type, 0, nullptr, &count);
  if (status == CL_DEVICE_NOT_FOUND || count == 0) return {};
  opencl::check(status, "clGetDeviceIDs");
  std::vector<cl_device_id> ids(count);
  opencl::check(clGetDeviceIDs(platform, type, count, ids.data(), nullptr), "clGetDeviceIDs");
  return ids;
}

}  // namespace

double hostMediaTime() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

uint64_t nextObjectSerial() {
  static std::atomic<uint64_t> next{1};
  return next.fetch_add(1, std::memory_order_relaxed);
}

std::shared_ptr<Device> Device::choose(const std::string& choice) {
  std::vector<std::pair<cl_platform_id, cl_device_id>> all;
  std::vector<std::string> positions;
  auto platformList = platforms();
  for (size_t p = 0; p < platformList.size(); ++p) {
    auto list = devices(platformList[p], CL_DEVICE_TYPE_ALL);
    for (size_t d = 0; d < list.size(); ++d) {
      all.emplace_back(platformList[p], list[d]);
      positions.push_back(std::to_string(p) + ":" + std::to_string(d));
    }
  }
  auto typeOf = [](cl_device_id device) { return deviceValue<cl_device_type>(device, CL_DEVICE_TYPE); };
  auto lower = [](std::string text) {
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
  };
  std::string wanted = lower(choice);
  std::optional<size_t> chosen;
  if (wanted.empty()) {
    for (size_t i = 0; i < all.size() && !chosen; ++i) {
      if (typeOf(all[i].second) & CL_DEVICE_TYPE_GPU) chosen = i;
    }
    if (!chosen && !all.empty()) chosen = 0;
    if (!chosen) return nullptr;
  } else {
    for (size_t i = 0; i < all.size() && !chosen; ++i) {
      cl_device_type type = typeOf(all[i].second);
      if ((wanted == "gpu" && (type & CL_DEVICE_TYPE_GPU)) || (wanted == "cpu" && (type & CL_DEVICE_TYPE_CPU)) ||
          wanted == positions[i]) {
        chosen = i;
      }
    }
    for (size_t i = 0; i < all.size() && !chosen && wanted != "gpu" && wanted != "cpu"; ++i) {
      if (lower(deviceString(all[i].second, CL_DEVICE_NAME)).find(wanted) != std::string::npos) chosen = i;
    }
    if (!chosen) {
      throw Error::layer(ErrorCode::invalidArgument, "Device::choose",
                         "LUMORA_OPENCL_DEVICE \"" + choice + "\" matches none of the " + std::to_string(all.size()) +
                             " OpenCL devices");
    }
  }
  return open(all[*chosen].first, all[*chosen].second);
}

std::shared_ptr<Device> Device::systemDefault() {
  static std::once_flag once;
  // Never destroyed: releasing the context while the process exits would race the OpenCL
  // runtime's own teardown.
  static auto* device = new std::shared_ptr<Device>();
  std::call_once(once, [] {
    try {
      const char* choice = std::getenv("LUMORA_OPENCL_DEVICE");
      *device = choose(choice != nullptr ? choice : "");
    } catch (const std::exception& error) {
      logger().error("No OpenCL device could be opened: {}", error.what());
      device->reset();
    }
  });
  return *device;
}

void Device::bindNativeKernel(const std::string& function, std::shared_ptr<const NativeKernel> implementation) {
  std::lock_guard lock(nativeKernelsLock_);
  if (implementation) {
    nativeKernels_[function] = std::move(implementation);
  } else {
    nativeKernels_.erase(function);
  }
}

std::shared_ptr<const NativeKernel> Device::nativeKernel(const std::string& function) const {
  std::lock_guard lock(nativeKernelsLock_);
  auto it = nativeKernels_.find(function);
  return it == nativeKernels_.end() ? nullptr : it->second;
}

std::shared_ptr<Device> Device::open(cl_platform_id platform, cl_device_id deviceID) {
  std::shared_ptr<Device> device(new Device());
  device->platform_ = platform;
  device->device_ = deviceID;
  cl_int status = CL_SUCCESS;
  cl_context_properties properties[] = {CL_CONTEXT_PLATFORM, reinterpret_cast<cl_context_properties>(platform), 0};
  device->context_ = opencl::Handle<cl_context>(clCreateContext(properties, 1, &deviceID, nullptr, nullptr, &status));
  opencl::check(status, "clCreateContext");

  device->name_ = deviceString(deviceID, CL_DEVICE_NAME);
  device->identity_ = platformString(platform, CL_PLATFORM_NAME) + "|" + platformString(platform, CL_PLATFORM_VERSION) +
                      "|" + device->name_ + "|" + deviceString(deviceID, CL_DEVICE_VERSION) + "|" +
                      deviceString(deviceID, CL_DRIVER_VERSION);
  // The position of the device among its platform's devices tells two identical cards apart.
  auto siblings = devices(platform, CL_DEVICE_TYPE_ALL);
  auto position = std::find(siblings.begin(), siblings.end(), deviceID) - siblings.begin();
  device->registryID_ = fnv1a(device->identity_ + "#" + std::to_string(position));
  device->globalMemorySize_ = deviceValue<cl_ulong>(deviceID, CL_DEVICE_GLOBAL_MEM_SIZE);
  device->maxBufferLength_ = deviceValue<cl_ulong>(deviceID, CL_DEVICE_MAX_MEM_ALLOC_SIZE);
  device->maxThreadgroupMemoryLength_ = deviceValue<cl_ulong>(deviceID, CL_DEVICE_LOCAL_MEM_SIZE);
  device->maxTotalThreadsPerThreadgroup_ = static_cast<int64_t>(deviceValue<size_t>(deviceID, CL_DEVICE_MAX_WORK_GROUP_SIZE));
  size_t itemSizes[3] = {1, 1, 1};
  cl_uint dimensions = deviceValue<cl_uint>(deviceID, CL_DEVICE_MAX_WORK_ITEM_DIMENSIONS);
  if (dimensions >= 3) {
    opencl::check(clGetDeviceInfo(deviceID, CL_DEVICE_MAX_WORK_ITEM_SIZES, sizeof itemSizes, itemSizes, nullptr),
                  "clGetDeviceInfo");
  }
  device->maxThreadsPerThreadgroup_ = {static_cast<int64_t>(itemSizes[0]), static_cast<int64_t>(itemSizes[1]),
                                       static_cast<int64_t>(itemSizes[2])};
  device->isCPU_ = (deviceValue<cl_device_type>(deviceID, CL_DEVICE_TYPE) & CL_DEVICE_TYPE_CPU) != 0;
  device->supportsNativeKernels_ =
      (deviceValue<cl_device_exec_capabilities>(deviceID, CL_DEVICE_EXECUTION_CAPABILITIES) & CL_EXEC_NATIVE_KERNEL) != 0;
  return device;
}

bool Device::supportsFamily(GPUFamily family) const { return family == GPUFamily::metal4; }

uint64_t Device::sizeOfCounterHeapEntry(CounterHeapType type) const {
  return type == CounterHeapType::timestamp ? 8 : 0;
}

}  // namespace mtl
