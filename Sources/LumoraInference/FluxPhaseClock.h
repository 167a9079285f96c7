#pragma once
// The engine's timing lines on standard output: "PHASE <phase> uptime=<seconds>[ <detail>]".
#include <string>

namespace LumoraInference {

struct FluxPhaseClock {
  static void mark(const std::string& phase, const std::string& detail);
  // The line mark prints, for a given uptime.
  static std::string line(const std::string& phase, const std::string& detail, double uptimeSeconds);
  // A number in the shortest decimal form that reads back to the same value.
  static std::string shortest(double value);
};

}  // namespace LumoraInference
