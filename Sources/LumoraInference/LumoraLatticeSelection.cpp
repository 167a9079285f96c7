#include "LumoraInference/LumoraLatticeSelection.h"

#include "LumoraInference/LumoraTextExecutionFlags.h"

namespace LumoraInference {

namespace {

using Lane = LumoraLatticeSelection::Lane;

std::optional<std::string> lookup(const std::map<std::string, std::string>& environment, const char* name) {
  auto found = environment.find(name);
  if (found == environment.end()) return std::nullopt;
  return found->second;
}

std::string trimmed(const std::string& text) {
  const auto first = text.find_first_not_of(" \t");
  if (first == std::string::npos) return {};
  const auto last = text.find_last_not_of(" \t");
  return text.substr(first, last - first + 1);
}

LumoraLatticeSelection make(Lane lane, const char* function, std::int64_t threads, std::int64_t tileColumns,
                            std::int64_t tileRows, std::int64_t memory, bool nativeInt2, bool wide) {
  LumoraLatticeSelection selection;
  selection.lane = lane;
  selection.function = function;
  selection.useNativeInt2 = nativeInt2;
  selection.wideDecode = wide;
  selection.threads = threads;
  selection.tileColumns = tileColumns;
  selection.tileRows = tileRows;
  selection.threadgroupMemoryBytes = memory;
  return selection;
}

}  // namespace

const char* LumoraLatticeSelection::rawValue(Lane lane) {
  switch (lane) {
    case Lane::glintraLCQATHadamard: return "glintra-lcqat-hada2";
    case Lane::genericUniSVQ2: return "unisvq2-generic";
    case Lane::nativeInt4UE8M0: return "native-int4-ue8m0";
    case Lane::plain: return "plain";
  }
  return "plain";
}

std::optional<LumoraLatticeSelection::Lane> LumoraLatticeSelection::laneFromRawValue(const std::string& raw) {
  for (Lane lane : {Lane::glintraLCQATHadamard, Lane::genericUniSVQ2, Lane::nativeInt4UE8M0, Lane::plain}) {
    if (raw == rawValue(lane)) return lane;
  }
  return std::nullopt;
}

std::int64_t LumoraLatticeSelection::LockedCounter::next() {
  std::lock_guard guard(lock_);
  return value_++;
}

LumoraLatticeSelection::LockedCounter& LumoraLatticeSelection::LockedCounter::shared() {
  static auto* counter = new LockedCounter();
  return *counter;
}

LumoraLatticeSelection::DecodeConfiguration LumoraLatticeSelection::DecodeConfiguration::fromEnvironment(
    const std::map<std::string, std::string>& environment) {
  DecodeConfiguration configuration;
  if (auto sweep = lookup(environment, "LUMORA_GLINTRA_DECODE_SWEEP")) {
    std::size_t start = 0;
    while (start <= sweep->size()) {
      const auto comma = sweep->find(',', start);
      const auto piece = trimmed(sweep->substr(start, comma == std::string::npos ? std::string::npos : comma - start));
      if (!piece.empty()) configuration.sweep.push_back(piece);
      if (comma == std::string::npos) break;
      start = comma + 1;
    }
  }
  if (auto mode = lookup(environment, "LUMORA_GLINTRA_DECODE")) configuration.mode = *mode;
  return configuration;
}

const LumoraLatticeSelection::DecodeConfiguration& LumoraLatticeSelection::DecodeConfiguration::process() {
  static const auto* configuration =
      new DecodeConfiguration(fromEnvironment(LumoraTextExecutionFlags::processEnvironment()));
  return *configuration;
}

LumoraLatticeSelection LumoraLatticeSelection::glintra(bool prefill) {
  return glintra(prefill, DecodeConfiguration::process(), LockedCounter::shared());
}

LumoraLatticeSelection LumoraLatticeSelection::glintra(bool prefill, const DecodeConfiguration& configuration,
                                                       LockedCounter& counter) {
  const Lane lane = Lane::glintraLCQATHadamard;
  if (prefill) return make(lane, "lumora_glintra_prefill_linear", 128, 128, 32, 2176, false, false);
  std::string mode = configuration.mode;
  if (!configuration.sweep.empty()) {
    const auto size = static_cast<std::int64_t>(configuration.sweep.size());
    mode = configuration.sweep[static_cast<std::size_t>(counter.next() % size)];
  }
  if (mode == "coop128") return make(lane, "lumora_glintra_decode_linear", 128, 128, 8, 544, true, true);
  if (mode == "coop64") return make(lane, "lumora_glintra_decode_linear_n64", 128, 64, 8, 544, false, false);
  if (mode == "coop32") return make(lane, "lumora_glintra_decode_linear_n32", 128, 32, 8, 544, false, false);
  if (mode == "c128x2") return make(lane, "lumora_glintra_decode_gemv_c128x2", 64, 2, 1, 0, false, false);
  return make(lane, "lumora_glintra_decode_gemv_c128", 128, 4, 1, 0, false, false);
}

LumoraLatticeSelection LumoraLatticeSelection::uniSVQ2(bool decode) {
  return uniSVQ2(decode, LumoraTextExecutionFlags::processEnvironment());
}

LumoraLatticeSelection LumoraLatticeSelection::uniSVQ2(bool decode,
                                                       const std::map<std::string, std::string>& environment) {
  const bool native = lookup(environment, "LUMORA_UNISVQ2_NATIVE_INT2") == std::optional<std::string>("1");
  const bool wide =
      decode && lookup(environment, "LUMORA_UNISVQ2_NATIVE_INT2_WIDE_DECODE") != std::optional<std::string>("0");
  const Lane lane = Lane::genericUniSVQ2;
  if (!native) return make(lane, "lumora_unisvq2_affine_linear_bf16", 256, 32, 256, 0, false, wide);
  if (!decode) return make(lane, "lumora_unisvq2_native_int2_32x128", 128, 128, 32, 2176, true, false);
  if (wide) return make(lane, "lumora_unisvq2_native_int2_8x128", 128, 128, 8, 544, true, true);
  return make(lane, "lumora_unisvq2_native_int2_8x32", 32, 32, 8, 544, true, false);
}

std::string LumoraLatticeSelection::description() const {
  return std::string("lane=") + rawValue(lane) + " function=" + function +
         " useNativeInt2=" + (useNativeInt2 ? "true" : "false") + " wideDecode=" + (wideDecode ? "true" : "false");
}

}  // namespace LumoraInference
