#include "Platform/Metal/ArgumentTable.h"

#include "Platform/Metal/Buffer.h"
#include "Platform/Metal/Device.h"
#include "Platform/Metal/Error.h"

namespace mtl {

std::shared_ptr<ArgumentTable> Device::makeArgumentTable(const ArgumentTableDescriptor& descriptor) {
  return std::make_shared<ArgumentTable>(descriptor);
}

ArgumentTable::ArgumentTable(const ArgumentTableDescriptor& descriptor)
    : label_(descriptor.label), bindings_(descriptor.maxBufferBindCount) {}

void ArgumentTable::checkIndex(uint32_t index, const char* call) const {
  if (index >= bindings_.size()) {
    throw Error::layer(ErrorCode::invalidArgument, call,
                       "index " + std::to_string(index) + " is outside a table of " + std::to_string(bindings_.size()) +
                           " entries");
  }
}

void ArgumentTable::setBuffer(std::shared_ptr<Buffer> buffer, uint64_t offset, uint32_t index) {
  checkIndex(index, "ArgumentTable::setBuffer");
  if (!buffer) throw Error::layer(ErrorCode::invalidArgument, "ArgumentTable::setBuffer", "no buffer");
  if (offset >= buffer->length()) {
    throw Error::layer(ErrorCode::invalidArgument, "ArgumentTable::setBuffer",
                       "offset " + std::to_string(offset) + " is outside a " + std::to_string(buffer->length()) +
                           "-byte buffer");
  }
  bindings_[index] = BufferBinding{std::move(buffer), offset};
}

void ArgumentTable::setTensor(std::shared_ptr<Tensor> tensor, uint32_t index) {
  checkIndex(index, "ArgumentTable::setTensor");
  if (!tensor) throw Error::layer(ErrorCode::invalidArgument, "ArgumentTable::setTensor", "no tensor");
  bindings_[index] = TensorBinding{std::move(tensor)};
}

}  // namespace mtl
