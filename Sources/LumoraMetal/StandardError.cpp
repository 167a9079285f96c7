#include "LumoraMetal/StandardError.h"

#include <unistd.h>

#include <cerrno>

namespace LumoraMetal {

void writeStandardError(std::string_view text) noexcept {
  const char* data = text.data();
  size_t remaining = text.size();
  while (remaining > 0) {
    ssize_t written = ::write(STDERR_FILENO, data, remaining);
    if (written < 0) {
      if (errno == EINTR) continue;
      return;
    }
    data += written;
    remaining -= static_cast<size_t>(written);
  }
}

}  // namespace LumoraMetal
