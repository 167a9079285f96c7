#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "LumoraWeights/LumoraClosedTensorKeys.h"

using LumoraWeights::LumoraClosedTensorKeys;

TEST(ClosedTensorKeys, ClosesNamesComponentByComponent) {
  const std::string w = std::string(LumoraClosedTensorKeys::closedComponent("weight"));
  const std::string layers = std::string(LumoraClosedTensorKeys::closedComponent("layers"));
  ASSERT_NE(w, "weight");
  struct Case {
    std::string open;
    std::string closed;
  };
  const std::vector<Case> cases = {
      {"", ""},
      {"#scale", "#scale"},
      {"#wino", "#wino"},
      {"0_1.2", "0.1.2"},
      {"layers.12.weight", layers + ".12." + w},
      {"layers.12.weight#scale", layers + ".12." + w + "#scale"},
      {"..a..b__c_", "a.b.c"},
      {"unknownword", "unknownword"},
      {"+5.007.-0", "+5.007.-0"},
      {"12345678901234567890", "12345678901234567890"},
      {"9223372036854775807", "9223372036854775807"},
      {"a.weight#wino#scale", "a.weight#wino#scale"},
      {"x_weight#wino", "x." + w + "#wino"},
  };
  for (const Case& c : cases) EXPECT_EQ(LumoraClosedTensorKeys::closedName(c.open), c.closed) << c.open;
}

TEST(ClosedTensorKeys, TableHasDistinctOpaqueClosedComponents) {
  const std::vector<std::string> words = {
      "weight", "bias", "model", "language", "layers", "embed", "tokens", "norm", "input", "layernorm", "post",
      "attention", "self", "attn", "q", "k", "v", "o", "proj", "mlp", "gate", "up", "down", "lm", "head",
      "visual", "blocks", "qkv", "linear", "fc1", "fc2", "norm1", "norm2", "merger", "deepstack", "list", "patch",
      "pos", "double", "single", "img", "txt", "mod", "lin", "query", "key", "scale", "linear1", "linear2", "final",
      "layer", "adaLN", "modulation", "time", "in", "out", "guidance", "vector", "encoder", "decoder", "resnets",
      "conv", "conv1", "conv2", "shortcut", "mid", "block", "attentions", "group", "to", "quant", "upsamplers",
      "downsamplers", "value"};
  ASSERT_EQ(words.size(), static_cast<std::size_t>(LumoraClosedTensorKeys::tableSize));
  std::set<std::string> closed;
  for (const std::string& word : words) {
    const std::string c(LumoraClosedTensorKeys::closedComponent(word));
    EXPECT_NE(c, word);
    EXPECT_TRUE(closed.insert(c).second) << c;
    // A closed component is neither a table word nor a number, so closing never collides with
    // a component that passes through unchanged.
    EXPECT_EQ(LumoraClosedTensorKeys::closedComponent(c), c);
  }
  EXPECT_EQ(LumoraClosedTensorKeys::closedName("language_model.layers.3.self_attn.q_proj.weight"),
            std::string(LumoraClosedTensorKeys::closedComponent("language")) + "." +
                std::string(LumoraClosedTensorKeys::closedComponent("model")) + "." +
                std::string(LumoraClosedTensorKeys::closedComponent("layers")) + ".3." +
                std::string(LumoraClosedTensorKeys::closedComponent("self")) + "." +
                std::string(LumoraClosedTensorKeys::closedComponent("attn")) + "." +
                std::string(LumoraClosedTensorKeys::closedComponent("q")) + "." +
                std::string(LumoraClosedTensorKeys::closedComponent("proj")) + "." +
                std::string(LumoraClosedTensorKeys::closedComponent("weight")));
}
