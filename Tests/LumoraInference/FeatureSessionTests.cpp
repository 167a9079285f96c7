// The feature session against the protocol-exact fake producer, in a temporary folder.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>

#include <fstream>
#include <thread>

#include "FeatureFolderFixture.h"
#include "LumoraInference/GlintraFeatureError.h"
#include "LumoraInference/GlintraFeatureSession.h"
#include "Support/ErrorPrinting.h"

namespace LumoraInference {
namespace {

using FeatureFixtures::FeatureFolder;
namespace fs = std::filesystem;
using Kind = GlintraFeatureError::Kind;

struct Outcome {
  std::string message;
  std::optional<Kind> kind;
  bool cancelled = false;
};

template <class F>
Outcome outcome(F&& f) {
  try {
    f();
  } catch (const GlintraFeatureError& error) {
    return {error.what(), error.kind()};
  } catch (const LumoraCore::CancellationError&) {
    return {"cancelled", std::nullopt, true};
  } catch (const std::exception& error) {
    return {error.what(), std::nullopt};
  }
  return {"<no error>", std::nullopt};
}

bool processGone(int pid) { return ::kill(pid, 0) != 0; }

// Waits until a killed child has died (it stays a zombie until its owner reaps it).
void awaitDeath(int pid) {
  for (;;) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) return;
    const auto close = line.rfind(')');
    if (close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z') return;
    std::this_thread::yield();
  }
}

std::vector<std::string> entries(const fs::path& directory) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(directory)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

class FeatureSessionTest : public ::testing::Test {
 protected:
  FeatureFolder folder;
  GlintraFeatureSession session{GlintraFeatureSession::Limits{std::chrono::seconds(20), std::chrono::seconds(5)}};
  GlintraFeatureConfiguration configuration = folder.configuration();

  GlintraFeatureText text(const std::string& value = "a cat, e\xCC\x81t\xC3\xA9") const {
    return GlintraFeatureText(GlintraFeatureFraming::rawVerbatim, GlintraFeatureNormalization::nfc, value);
  }
  GlintraFeatureRequest request() const {
    return GlintraFeatureRequest(text(), {2, 4}, true, 16, 0, GlintraFeatureOverflow::reject);
  }
  GlintraFeatureTokens tokenize() { return session.tokenize(text(), configuration, folder.artifacts); }
  GlintraFeatureResult features() { return session.features(request(), configuration, folder.artifacts); }
};

TEST_F(FeatureSessionTest, ReadyTokenizeAndFeaturesGiveVerifiedResults) {
  const GlintraFeatureReady ready = session.ready(configuration, folder.artifacts);
  EXPECT_EQ(ready.mode, "features");
  EXPECT_EQ(ready.taps->zero_based_layers, (std::vector<std::int64_t>{1, 3, 5}));
  const int pid = *session.producerProcessIdentifier();

  const GlintraFeatureTokens tokens = tokenize();
  EXPECT_EQ(tokens.rendered, "a cat, \xC3\xA9t\xC3\xA9");
  EXPECT_EQ(tokens.normalization_changed, true);

  fs::path file;
  {
    const GlintraFeatureResult result = features();
    file = result.url();
    EXPECT_EQ(result.metadata().tokens, tokens);
    EXPECT_EQ(result.inputIDs().size(), 16u);
    EXPECT_EQ(result.inputIDs().back(), 0);
    EXPECT_EQ(std::count(result.validMask().begin(), result.validMask().end(), 1), 10);
    EXPECT_EQ(result.archive().descriptor("features").shape, (std::vector<std::int64_t>{16, 3, 16}));
    const GlintraFeatureResult copy = result;
    EXPECT_TRUE(fs::exists(file));
  }
  EXPECT_FALSE(fs::exists(file)) << "a released verified feature file is removed";
  {
    GlintraFeatureResult kept = features();
    kept.keepFile();
    file = kept.url();
  }
  EXPECT_TRUE(fs::exists(file));

  // Equal configurations share one producer; another profile waits for an explicit retirement.
  EXPECT_EQ(session.ready(folder.configuration(), folder.artifacts).lane, "bf16");
  EXPECT_EQ(*session.producerProcessIdentifier(), pid);
  const auto other = outcome([&] { session.ready(folder.configuration(true), folder.artifacts); });
  EXPECT_EQ(other.message, "Feature tap/lane/context profile changed; explicitly retire the idle owner before admission");
  EXPECT_EQ(*session.producerProcessIdentifier(), pid);
  session.retire();
  EXPECT_FALSE(session.producerProcessIdentifier());
  EXPECT_TRUE(processGone(pid));
  EXPECT_EQ(entries(folder.artifacts), std::vector<std::string>{file.filename().string()}) << "logs removed on retirement";

  const auto tokenizerOnly = folder.configuration(true);
  EXPECT_EQ(session.ready(tokenizerOnly, folder.artifacts).mode, "tokenizer_only");
  EXPECT_NE(*session.producerProcessIdentifier(), pid);
  EXPECT_EQ(outcome([&] { session.features(request(), tokenizerOnly, folder.artifacts); }).message,
            "Head-selected feature request differs from the process configuration");
  EXPECT_EQ(session.tokenize(text(), tokenizerOnly, folder.artifacts), tokens);
}

TEST_F(FeatureSessionTest, AdmissionAgainstConfigurationAndGreeting) {
  EXPECT_EQ(outcome([&] {
              session.features(GlintraFeatureRequest(text(), {3}, false), configuration, folder.artifacts);
            }).message,
            "Head-selected feature request differs from the process configuration");
  EXPECT_FALSE(session.producerProcessIdentifier()) << "refused before the producer is contacted";
  EXPECT_EQ(outcome([&] {
              session.features(GlintraFeatureRequest(text(), {2}, false, 16, 512, GlintraFeatureOverflow::reject),
                               configuration, folder.artifacts);
            }).message,
            "Head-selected taps/framing/padding differ from actual native topology");
  const auto nine = folder.configuration(false, {2, 9});
  session.retire();
  EXPECT_EQ(outcome([&] { session.ready(nine, folder.artifacts); }).message,
            "Actual producer feature geometry/taps/context differ");
}

TEST_F(FeatureSessionTest, OverflowPolicyDecidesWhetherTruncationIsAccepted) {
  // 24 tokens into 16 physical rows: every row is a prompt row and 8 tokens are cut.
  const GlintraFeatureText longText = text("twenty-four characters..");
  const auto truncated = session.features(
      GlintraFeatureRequest(longText, {6}, false, 16, 0, GlintraFeatureOverflow::truncate), configuration,
      folder.artifacts);
  EXPECT_EQ(truncated.metadata().rows.truncated_tokens, 8);
  EXPECT_EQ(truncated.inputIDs(), std::vector<std::int64_t>(truncated.metadata().tokens.ids.begin(),
                                                            truncated.metadata().tokens.ids.begin() + 16));
  EXPECT_EQ(std::count(truncated.validMask().begin(), truncated.validMask().end(), 1), 16);
  // The same cut under the reject policy is a reply that contradicts its request.
  const auto rejected = outcome([&] {
    session.features(GlintraFeatureRequest(longText, {6}, false, 16, 0, GlintraFeatureOverflow::reject), configuration,
                     folder.artifacts);
  });
  EXPECT_EQ(rejected.message, "Native feature physical shape/padding/grid differs from its explicit request");
  // Without explicit rows the producer returns one row per token and no pad rows.
  const auto natural = session.features(GlintraFeatureRequest(longText, {2}, false), configuration, folder.artifacts);
  EXPECT_EQ(natural.inputIDs().size(), 24u);
}

TEST_F(FeatureSessionTest, ScriptedFaultsFailOnlyTheirRequest) {
  struct Case {
    const char* fault;
    bool tokenizeRequest;
    std::string message;  // a prefix of the sentence
    Kind kind;
    bool keepsProducer;
  };
  const std::vector<Case> cases = {
      {"wrong_id", true, "Feature responseID differs; original stdout retained", Kind::protocolFailure, false},
      {"span_gap", true, "Producer token spans do not tile rendered UTF8 bytes", Kind::protocolFailure, false},
      {"wrong_mode", false, "Feature output storage mode/byte count differs", Kind::protocolFailure, false},
      {"nan", false, "Completed native feature is nonfinite at element5", Kind::protocolFailure, false},
      {"exit_mid_line", false, "Feature producer exited7; stdout=", Kind::producer, false},
      {"fatal", true, "fake producer refused: fatal; raw stdout/stderr and failed producer files retained",
       Kind::producer, false},
      {"error", false, "fake producer refused: error", Kind::invalid, true},
  };
  for (const auto& c : cases) {
    folder.script({{"requests", {{"1", c.fault}}}});
    session.ready(configuration, folder.artifacts);
    const int pid = *session.producerProcessIdentifier();
    const Outcome failed = c.tokenizeRequest ? outcome([&] { tokenize(); }) : outcome([&] { features(); });
    EXPECT_EQ(failed.message.substr(0, c.message.size()), c.message) << c.fault;
    EXPECT_EQ(failed.kind, c.kind) << c.fault;
    folder.script(nlohmann::json::object());
    // The next request succeeds: on the same producer after a refusal, on a fresh one otherwise.
    EXPECT_EQ(outcome([&] { features(); }).message, "<no error>") << c.fault;
    EXPECT_EQ(*session.producerProcessIdentifier() == pid, c.keepsProducer) << c.fault;
    if (!c.keepsProducer) {
      EXPECT_TRUE(processGone(pid)) << c.fault;
    }
    session.retire();
  }
}

TEST_F(FeatureSessionTest, WritingToAGoneInputFailsWithoutSignal) {
  folder.script({{"requests", {{"1", "close_input"}}}});
  tokenize();
  const auto failed = outcome([&] { tokenize(); });
  EXPECT_EQ(failed.message, "Writing to the feature producer failed: Broken pipe (32)");
  EXPECT_EQ(failed.kind, Kind::lifecycle);
  folder.script(nlohmann::json::object());
  EXPECT_EQ(outcome([&] { tokenize(); }).message, "<no error>");
}

TEST_F(FeatureSessionTest, SilentProducersAreStoppedAfterTheBound) {
  // Long enough for a loaded machine to start the fake, short enough to wait out twice.
  GlintraFeatureSession quick(GlintraFeatureSession::Limits{std::chrono::seconds(3), std::chrono::seconds(2)});
  folder.script({{"greeting", "silent"}});
  const auto greeting = outcome([&] { quick.ready(configuration, folder.artifacts); });
  EXPECT_EQ(greeting.message.substr(0, 45), "Feature producer fell silent for 3 s; stdout=");
  EXPECT_EQ(greeting.kind, Kind::producer);

  folder.script({{"requests", {{"1", "silence"}}}});
  quick.ready(configuration, folder.artifacts);
  const int pid = *quick.producerProcessIdentifier();
  EXPECT_EQ(outcome([&] { quick.features(request(), configuration, folder.artifacts); }).message.substr(0, 36),
            "Feature producer fell silent for 3 s");
  EXPECT_TRUE(processGone(pid));
  folder.script(nlohmann::json::object());
  EXPECT_EQ(outcome([&] { quick.features(request(), configuration, folder.artifacts); }).message, "<no error>");
}

TEST_F(FeatureSessionTest, CancellationReachesTheProducerWithoutWaiting) {
  std::stop_source early;
  early.request_stop();
  EXPECT_TRUE(outcome([&] { session.features(request(), configuration, folder.artifacts, early.get_token()); }).cancelled);
  EXPECT_FALSE(session.producerProcessIdentifier()) << "a cancelled call never starts a producer";

  folder.script({{"requests", {{"1", "await_cancel"}, {"2", "late_done"}}}});
  session.ready(configuration, folder.artifacts);
  const int pid = *session.producerProcessIdentifier();
  for (int round = 1; round <= 2; ++round) {
    const fs::path marker = folder.root / "runtime" / "awaiting-cancel";
    fs::remove(marker);
    std::stop_source stop;
    Outcome result;
    std::thread caller([&] {
      result = outcome([&] { session.features(request(), configuration, folder.artifacts, stop.get_token()); });
    });
    if (round == 1) {
      while (!fs::exists(marker)) std::this_thread::yield();
    }
    stop.request_stop();  // returns at once: the cancel line is queued, never waited for
    caller.join();
    EXPECT_TRUE(result.cancelled) << round << ": " << result.message;
  }
  folder.script(nlohmann::json::object());
  EXPECT_EQ(outcome([&] { features(); }).message, "<no error>");
  EXPECT_EQ(*session.producerProcessIdentifier(), pid) << "cancellations leave the producer in step";
}

TEST_F(FeatureSessionTest, StandingFailuresAndLifecycle) {
  // A producer that died while idle fails the next call and is replaced by the one after.
  session.ready(configuration, folder.artifacts);
  const int pid = *session.producerProcessIdentifier();
  ::kill(pid, SIGKILL);
  awaitDeath(pid);
  const auto dead = outcome([&] { session.ready(configuration, folder.artifacts); });
  EXPECT_EQ(dead.message.substr(0, 40), "Feature producer exited9; diagnostics=" + folder.artifacts.string().substr(0, 2));
  EXPECT_NO_THROW(session.ready(configuration, folder.artifacts));
  session.retire();

  // Artifact directories are checked, and a refusal leaves the session usable.
  fs::create_directory(folder.temp / "open");
  EXPECT_EQ(outcome([&] { session.ready(configuration, folder.temp / "open"); }).message,
            "Feature artifact directory must be private mode0700");
  fs::create_directory_symlink(folder.artifacts, folder.temp / "link");
  EXPECT_EQ(outcome([&] { session.ready(configuration, folder.temp / "link"); }).message,
            "Feature artifact directory must be an existing owned absolute directory");
  EXPECT_NO_THROW(session.ready(configuration, folder.artifacts));
  const int owner = *session.producerProcessIdentifier();
  EXPECT_EQ(outcome([&] { session.ready(configuration, folder.temp / "missing"); }).message.substr(0, 8), "Inspect ");
  EXPECT_EQ(*session.producerProcessIdentifier(), owner) << "a caller's bad folder says nothing about the producer";
  session.retire();

  // A non-zero exit on shutdown is reported by the retirement and then stands.
  folder.script({{"shutdown_exit", 3}});
  session.ready(configuration, folder.artifacts);
  EXPECT_EQ(outcome([&] { session.retire(); }).message, "producer exit=3");
  folder.script(nlohmann::json::object());
  EXPECT_EQ(outcome([&] { session.ready(configuration, folder.artifacts); }).message, "producer exit=3");
}

TEST_F(FeatureSessionTest, AContradictingGreetingStandsUntilTheProcessEnds) {
  folder.script({{"greeting", "bad_protocol"}});
  const auto first = outcome([&] { session.ready(configuration, folder.artifacts); });
  EXPECT_EQ(first.message, "Feature ready/protocol/input-closure response differs");
  folder.script(nlohmann::json::object());
  EXPECT_EQ(outcome([&] { session.ready(configuration, folder.artifacts); }).message, first.message);
  session.retire();
  EXPECT_EQ(outcome([&] { tokenize(); }).message, first.message);
}

TEST_F(FeatureSessionTest, ClosedSessionsRefuseWork) {
  folder.script({{"greeting", "same_layers"}});
  GlintraFeatureSession other;
  EXPECT_EQ(outcome([&] { other.ready(configuration, folder.artifacts); }).message,
            "Actual producer feature geometry/taps/context differ");
  folder.script(nlohmann::json::object());
  session.ready(configuration, folder.artifacts);
  const int pid = *session.producerProcessIdentifier();
  session.close();
  EXPECT_TRUE(processGone(pid));
  EXPECT_EQ(outcome([&] { session.ready(configuration, folder.artifacts); }).message, "Feature owner has shut down");
  EXPECT_NO_THROW(session.retire());
}

TEST_F(FeatureSessionTest, AFolderChangeEndsOwnershipUntilRetired) {
  session.ready(configuration, folder.artifacts);
  ::utimensat(AT_FDCWD, (folder.root / "text.bin").c_str(), nullptr, 0);
  const auto changed = outcome([&] { tokenize(); });
  EXPECT_EQ(changed.kind, Kind::currentChanged);
  EXPECT_EQ(outcome([&] { tokenize(); }).kind, Kind::currentChanged);
  session.retire();
  EXPECT_EQ(outcome([&] { tokenize(); }).message, "<no error>");
}

}  // namespace
}  // namespace LumoraInference
