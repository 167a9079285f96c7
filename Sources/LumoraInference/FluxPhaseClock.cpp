#include "LumoraInference/FluxPhaseClock.h"

#include <charconv>
#include <cstdio>
#include <ctime>

namespace LumoraInference {

std::string FluxPhaseClock::shortest(double value) {
  char text[64];
  auto result = std::to_chars(text, text + sizeof text, value);
  std::string out(text, result.ptr);
  if (out.find_first_of(".eEn") == std::string::npos) out += ".0";
  return out;
}

std::string FluxPhaseClock::line(const std::string& phase, const std::string& detail, double uptimeSeconds) {
  std::string text = "PHASE " + phase + " uptime=" + shortest(uptimeSeconds);
  if (!detail.empty()) text += " " + detail;
  return text;
}

void FluxPhaseClock::mark(const std::string& phase, const std::string& detail) {
  timespec now{};
  clock_gettime(CLOCK_BOOTTIME, &now);
  double uptime = static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
  std::string text = line(phase, detail, uptime) + "\n";
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

}  // namespace LumoraInference
