// A stand-in for "runtime/gl11_feature" that speaks the producer's protocol exactly, over a tiny
// deterministic model, with faults a test can script. The script is the optional JSON file
// "runtime/fake-script.json" in the model folder, read at start and before every request:
//   {"greeting": "normal" | "bad_protocol" | "same_layers" | "silent" | "exit",
//    "requests": {"<n>": "<fault>"},   n counts tokenize and features requests from 1
//    "shutdown_exit": <status on input end>, "linger": true (ignore input end)}
// Faults: wrong_id, span_gap, wrong_mode, nan, exit_mid_line, silence, error, fatal,
// close_input (reply, then close standard input and keep running),
// await_cancel (answer "cancelled" once the cancel line arrives), late_done (read the cancel
// line, then answer "done" anyway).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "Platform/Foundation/Text.h"

using json = nlohmann::ordered_json;

namespace {

constexpr std::int64_t kLayers = 8, kHidden = 16, kVocab = 512, kBos = 1, kEos = 2;

std::string modelDir, lane;
std::vector<std::int64_t> taps;
std::int64_t ctx = 0, blockRows = 0;
bool tokenizerOnly = false;
json script = json::object();
int requestCount = 0;

std::string readText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string real(const std::string& path) {
  char buffer[PATH_MAX];
  return ::realpath(path.c_str(), buffer) ? std::string(buffer) : path;
}

std::uint64_t sizeOf(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
}

void loadScript() {
  const std::string text = readText(modelDir + "/runtime/fake-script.json");
  script = text.empty() ? json::object() : json::parse(text);
}

std::string fault() {
  if (!script.contains("requests")) return "";
  const std::string key = std::to_string(requestCount);
  return script["requests"].contains(key) ? script["requests"][key].get<std::string>() : "";
}

void emit(const json& line) {
  const std::string text = line.dump() + "\n";
  if (::write(STDOUT_FILENO, text.data(), text.size()) < 0) std::exit(9);
}

json identity() {
  const json manifest = json::parse(readText(modelDir + "/MANIFEST.json"));
  const json card = json::parse(readText(modelDir + "/generation.json"));
  const json& component = manifest["components"]["feature_runtime"];
  const json seal = json::parse(readText(component["seal"].get<std::string>()));
  json files = json::object();
  auto add = [&](const std::string& role, const std::string& name) {
    const std::string path = modelDir + "/" + name;
    files[role] = {{"path", path}, {"resolved", real(path)}, {"bytes", sizeOf(real(path))}};
  };
  add("MANIFEST.json", "MANIFEST.json");
  add("generation.json", "generation.json");
  add("tokenizer.json", "tokenizer.json");
  if (::access((modelDir + "/chat_template.jinja").c_str(), F_OK) == 0) add("chat_template.jinja", "chat_template.jinja");
  if (!tokenizerOnly) add("target", card["lanes"][lane]["target"].get<std::string>());
  const std::int64_t inputs = seal["build_inputs"]["count"].get<std::int64_t>();
  return {{"model_dir", modelDir},
          {"lane", lane},
          {"files", files},
          {"feature_binary",
           {{"path", real("/proc/self/exe")},
            {"source_commit", component["source_commit"]},
            {"source_dirty_inputs", 0},
            {"build_inputs", inputs},
            {"host_inputs_match_checkout", true},
            {"host_inputs_differing", json::array()},
            {"kernels_match_build", true},
            {"kernels_differing", json::array()}}}};
}

json greeting() {
  json id = identity();
  json inputs = json::object();
  for (std::int64_t i = 0; i < id["feature_binary"]["build_inputs"].get<std::int64_t>(); ++i) {
    inputs["input-" + std::to_string(i)] = "digest-" + std::to_string(i);
  }
  json g = {{"event", "ready"},
            {"protocol", "glintra.feature.v1"},
            {"mode", tokenizerOnly ? "tokenizer_only" : "features"},
            {"lane", lane},
            {"tokenizer", {{"bos_id", kBos}, {"eos_id", kEos}, {"vocab", kVocab}, {"added_tokens", 3}}},
            {"framings", {"raw_verbatim", "raw_bos", "producer_chat", "token_ids"}},
            {"identity", id},
            {"kernels", {{"prefill", "digest"}}},
            {"build_inputs", inputs}};
  if (!tokenizerOnly) {
    json zero = json::array();
    for (auto t : taps) zero.push_back(t - 1);
    g["taps"] = {{"completed_blocks", taps}, {"zero_based_layers", zero}};
    g["geometry"] = {{"model", "fake"}, {"layers", kLayers}, {"hidden", kHidden}, {"inter", 32},
                     {"q_heads", 4}, {"kv_heads", 2}, {"head_dim", 4}, {"vocab", kVocab}};
    g["ctx"] = ctx;
    g["block_rows"] = blockRows;
    g["projection"] = "fake-projection";
  }
  const std::string variant = script.value("greeting", "normal");
  if (variant == "bad_protocol") g["protocol"] = "glintra.feature.v0";
  if (variant == "same_layers" && g.contains("taps")) g["taps"]["zero_based_layers"] = taps;
  return g;
}

std::string fill(std::string block, const std::string& placeholder, const std::string& value) {
  const auto at = block.find(placeholder);
  return block.substr(0, at) + value + block.substr(at + placeholder.size());
}

// One token per character of the rendered text, after a BOS token for the framings that add one.
json tokenize(const json& request) {
  const std::string framing = request["framing"].get<std::string>();
  json tokens = {{"framing", framing}};
  if (framing == "token_ids") {
    tokens["ids"] = request["token_ids"];
    tokens["count"] = request["token_ids"].size();
    tokens["added_token_indices"] = json::array();
    tokens["bos_prepended"] = false;
    return tokens;
  }
  const std::string text = request["text"].get<std::string>();
  const std::string normalization = request["normalization"].get<std::string>();
  const auto normalize = [&](const std::string& t) { return normalization == "nfc" ? Platform::Text::nfc(t) : t; };
  std::string rendered = normalize(text);
  if (framing == "producer_chat") {
    const json card = json::parse(readText(modelDir + "/generation.json"));
    const json& chat = card["chat_framing"];
    std::string system;
    if (request.contains("system")) system = fill(chat["system"], "{system}", normalize(request["system"]));
    rendered = system + fill(chat["user"], "{user}", rendered) + chat["assistant_prefix"].get<std::string>();
  }
  const bool bos = framing != "raw_verbatim";
  json ids = json::array();
  json spans = json::array();
  if (bos) {
    ids.push_back(kBos);
    spans.push_back(nullptr);
  }
  std::size_t start = 0;
  const std::u32string chars = Platform::Text::decodeUTF8(rendered);
  for (char32_t c : chars) {
    std::string one;
    Platform::Text::appendUTF8(one, c);
    ids.push_back(3 + static_cast<std::int64_t>(c % (kVocab - 3)));
    spans.push_back({start, start + one.size()});
    start += one.size();
  }
  if (fault() == "span_gap" && spans.size() >= 2) spans.back()[0] = spans.back()[0].get<std::int64_t>() + 1;
  tokens["count"] = ids.size();
  tokens["ids"] = ids;
  tokens["added_token_indices"] = json::array();
  tokens["bos_prepended"] = bos;
  tokens["normalization"] = normalization;
  if (framing != "producer_chat") tokens["normalization_changed"] = rendered != text;
  tokens["text_bytes"] = text.size();
  tokens["rendered"] = rendered;
  tokens["rendered_bytes"] = rendered.size();
  tokens["spans"] = spans;
  return tokens;
}

std::uint16_t bf16(float value) {
  std::uint32_t bits;
  std::memcpy(&bits, &value, 4);
  return static_cast<std::uint16_t>((bits + 0x7FFF + ((bits >> 16) & 1)) >> 16);
}

void appendLE(std::string& out, std::uint64_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
}

json features(const json& request, const std::string& mode) {
  const json tokens = tokenize(request);
  const std::int64_t T = tokens["count"].get<std::int64_t>();
  const bool explicitRows = request.contains("physical_rows");
  const std::int64_t N = explicitRows ? request["physical_rows"].get<std::int64_t>() : T;
  const std::int64_t V = std::min(N, T);
  const std::string overflow = request.value("overflow", "reject");
  const std::vector<std::int64_t> requestTaps = request["taps"].get<std::vector<std::int64_t>>();
  const bool finalNorm = request["final_norm"].get<bool>();
  const std::int64_t P = static_cast<std::int64_t>(requestTaps.size()) + (finalNorm ? 1 : 0);
  json planes = json::array();
  for (std::size_t k = 0; k < requestTaps.size(); ++k) {
    planes.push_back({{"index", k}, {"kind", "residual"}, {"completed_blocks", requestTaps[k]},
                      {"zero_based_layer", requestTaps[k] - 1},
                      {"semantics", "complete post-block residual, before the final norm"}});
  }
  if (finalNorm) {
    planes.push_back({{"index", requestTaps.size()}, {"kind", "final_norm"}, {"completed_blocks", kLayers},
                      {"zero_based_layer", kLayers - 1},
                      {"semantics", "model.norm (final RMSNorm) of the last block's residual, the lm_head input"}});
  }
  json inputIDs = json::array();
  json mask = json::array();
  for (std::int64_t i = 0; i < N; ++i) {
    inputIDs.push_back(i < V ? tokens["ids"][i].get<std::int64_t>() : request["pad_id"].get<std::int64_t>());
    mask.push_back(i < V ? 1 : 0);
  }
  json rows = {{"physical", N}, {"valid", V}, {"tokens", T}, {"truncated_tokens", T - V}, {"pad_rows", N - V}};
  if (request.contains("pad_id")) rows["pad_id"] = request["pad_id"];
  rows["overflow"] = overflow;
  rows["pad_semantics"] = "pad rows are evaluated pad tokens at their positions, prefilled after every prompt row";
  rows["positions"] = "position p = physical row p, from 0";
  rows["input_ids"] = inputIDs;
  rows["valid_mask"] = mask;
  const std::int64_t payload = N * P * kHidden * 2;
  json done = {{"protocol", "glintra.feature.v1"},
               {"layout",
                {{"tensor", "features"}, {"dtype", "BF16"}, {"shape", {N, P, kHidden}},
                 {"order", "row-major [position, plane, hidden]"}, {"strides_bytes", {P * kHidden * 2, kHidden * 2, 2}},
                 {"concatenated", {N, P * kHidden}}, {"payload_bytes", payload}}},
               {"planes", planes},
               {"rows", rows},
               {"tokens", tokens},
               {"prefill",
                {{"path", "SPEC-20 wide TensorOps prefill"}, {"projection", "fake-projection"},
                 {"block_rows", blockRows}, {"chunks", 1}, {"gpu_seconds", 0.25}, {"wall_seconds", 0.5},
                 {"session", "fresh from position 0 per request; ctx rows sized at start"}, {"ctx", ctx}}},
               {"identity", identity()}};

  std::string data;
  for (std::int64_t i = 0; i < N * P * kHidden; ++i) appendLE(data, bf16(std::sin(0.01f * static_cast<float>(i))), 2);
  if (mode == "nan") {
    data[2 * 5] = static_cast<char>(0xC0);
    data[2 * 5 + 1] = 0x7F;
  }
  const std::int64_t idsOffset = payload, positionsOffset = idsOffset + 4 * N, maskOffset = positionsOffset + 4 * N;
  for (std::int64_t i = 0; i < N; ++i) appendLE(data, static_cast<std::uint32_t>(inputIDs[i].get<std::int64_t>()), 4);
  for (std::int64_t i = 0; i < N; ++i) appendLE(data, static_cast<std::uint32_t>(i), 4);
  for (std::int64_t i = 0; i < N; ++i) data.push_back(static_cast<char>(i < V ? 1 : 0));
  nlohmann::json header = {
      {"__metadata__", {{"glintra.feature", done.dump()}}},
      {"features", {{"dtype", "BF16"}, {"shape", {N, P, kHidden}}, {"data_offsets", {0, payload}}}},
      {"input_ids", {{"dtype", "I32"}, {"shape", {N}}, {"data_offsets", {idsOffset, positionsOffset}}}},
      {"positions", {{"dtype", "I32"}, {"shape", {N}}, {"data_offsets", {positionsOffset, maskOffset}}}},
      {"valid_mask", {{"dtype", "U8"}, {"shape", {N}}, {"data_offsets", {maskOffset, maskOffset + N}}}}};
  std::string text = header.dump();
  while (text.size() % 8 != 0) text += ' ';
  std::string file;
  appendLE(file, text.size(), 8);
  file += text + data;
  const std::string out = request["out"].get<std::string>();
  const int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (::write(fd, file.data(), file.size()) != static_cast<ssize_t>(file.size())) std::exit(9);
  ::fsync(fd);
  ::close(fd);
  if (mode == "wrong_mode") ::chmod(out.c_str(), 0644);
  done["id"] = request["id"];
  done["event"] = "done";
  done["file"] = {{"path", out},
                  {"bytes", file.size()},
                  {"format", "safetensors"},
                  {"mode", "0600"},
                  {"durable", "F_FULLFSYNC file and directory"},
                  {"verified", "reread header and payload size"},
                  {"tensors", {"features", "input_ids", "positions", "valid_mask"}}};
  return done;
}

bool readRequest(std::string& line) {
  line.clear();
  char c;
  for (;;) {
    const ssize_t n = ::read(STDIN_FILENO, &c, 1);
    if (n <= 0) return false;
    if (c == '\n') return true;
    line.push_back(c);
  }
}

void idle() {
  for (;;) std::this_thread::sleep_for(std::chrono::seconds(60));
}

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    auto value = [&] { return std::string(argv[++i]); };
    if (arg == "--model-dir") modelDir = value();
    else if (arg == "--lane") lane = value();
    else if (arg == "--ctx") ctx = std::stoll(value());
    else if (arg == "--block-rows") blockRows = std::stoll(value());
    else if (arg == "--tokenizer-only") tokenizerOnly = true;
    else if (arg == "--taps") {
      std::stringstream list(value());
      std::string item;
      while (std::getline(list, item, ',')) taps.push_back(std::stoll(item));
    }
  }
  std::cerr << "fake producer started with " << argc - 1 << " arguments" << std::endl;
  loadScript();
  const std::string variant = script.value("greeting", "normal");
  if (variant == "silent") idle();
  if (variant == "exit") return 4;
  emit(greeting());
  std::string line;
  while (readRequest(line)) {
    loadScript();
    const json request = json::parse(line);
    const std::string op = request["op"].get<std::string>();
    if (op == "cancel") continue;
    ++requestCount;
    const std::string mode = fault();
    json reply;
    if (mode == "silence") idle();
    if (mode == "exit_mid_line") {
      const std::string partial = "{\"id\":\"" + request["id"].get<std::string>() + "\",\"ev";
      if (::write(STDOUT_FILENO, partial.data(), partial.size()) < 0) return 9;
      return 7;
    }
    if (mode == "error" || mode == "fatal") {
      reply = {{"id", request["id"]}, {"event", mode}, {"error", "fake producer refused: " + mode}};
    } else if (mode == "await_cancel") {
      // Tells the test the request is in flight, then waits for its cancel line.
      std::ofstream(modelDir + "/runtime/awaiting-cancel") << requestCount;
      std::string cancel;
      readRequest(cancel);
      reply = {{"id", request["id"]}, {"event", "cancelled"}, {"completed_rows", 0}};
    } else if (op == "tokenize") {
      reply = {{"id", request["id"]}, {"event", "tokens"}, {"tokens", tokenize(request)}};
    } else {
      if (mode == "late_done") {
        std::string cancel;
        readRequest(cancel);
      }
      reply = features(request, mode);
    }
    if (mode == "wrong_id") reply["id"] = "00000000-0000-0000-0000-000000000000";
    if (mode == "close_input") {
      // Keeps running with its input closed (before it answers, so the client's next write is
      // sure to find it closed): that write must fail, not kill the client.
      ::close(STDIN_FILENO);
      emit(reply);
      idle();
    }
    emit(reply);
  }
  if (script.value("linger", false)) idle();
  return script.value("shutdown_exit", 0);
}
