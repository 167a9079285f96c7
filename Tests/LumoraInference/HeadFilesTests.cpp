#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <functional>
#include <limits>

#include "HeadFixtures.h"
#include "LumoraInference/FluxKlein4BCurrentFiles.h"
#include "LumoraInference/GlintraImageHeadAdmission.h"
#include "LumoraInference/GlintraImageHeadFiles.h"
#include "Support/ErrorPrinting.h"
#include "Support/TemporaryDirectory.h"

namespace LumoraInference {
namespace {

namespace fs = std::filesystem;
using namespace HeadFixtures;

// The sentence of whatever the call throws.
template <class F>
std::string failure(F&& f) {
  try {
    f();
  } catch (const std::exception& error) {
    return error.what();
  }
  return "<no error>";
}

fs::path privateRoot(const TestSupport::TemporaryDirectory& temp) {
  fs::permissions(temp.path(), fs::perms(0700));
  return temp.path();
}

std::vector<std::uint8_t> bytesOfText(const std::string& text) { return {text.begin(), text.end()}; }

TEST(GlintraImageHeadFiles, SafeTensorsWriterLayoutAndInventory) {
  const std::vector<std::uint8_t> b(12, 1), a(4, 2);
  const auto data = makeSafeTensorsData({{"b", GlintraImageHeadDType::bf16, {2, 3}, b},
                                         {"a", GlintraImageHeadDType::f32, {1}, a},
                                         {"z", GlintraImageHeadDType::u8, {0, 4}, {}}},
                                        {{"path", "x/y"}});
  std::uint64_t length = 0;
  std::memcpy(&length, data.data(), 8);
  EXPECT_EQ(length % 8, 0u);
  const std::string header(data.begin() + 8, data.begin() + 8 + length);
  EXPECT_EQ(header.find("\"__metadata__\":{\"path\":\"x\\/y\"}"), header.find("__metadata__") - 1);
  EXPECT_LT(header.find("\"a\":"), header.find("\"b\":"));
  EXPECT_NE(header.find("\"b\":{\"data_offsets\":[0,12]"), std::string::npos);
  EXPECT_NE(header.find("\"z\":{\"data_offsets\":[16,16]"), std::string::npos);
  EXPECT_EQ(data.size(), 8 + length + 16);

  EXPECT_EQ(failure([&] { makeSafeTensorsData({{"b", GlintraImageHeadDType::bf16, {2, 3}, a}}, {}); }),
            "Safetensors tensor b byte count differs from its shape");
  const auto empty = makeSafeTensorsData({}, {});
  EXPECT_EQ(std::string(empty.begin() + 8, empty.end()), "{\"__metadata__\":{}}     ");

  TestSupport::TemporaryDirectory temp;
  const auto write = [&](const std::string& name, const std::vector<std::uint8_t>& bytes) {
    TestSupport::writeFile(temp / name, std::string(bytes.begin(), bytes.end()));
    return SafeTensorsKit::SafeTensorsFile(temp / name);
  };
  const auto file = write("two.safetensors", makeSafeTensorsData({{"b", GlintraImageHeadDType::bf16, {2, 3}, b},
                                                                  {"a", GlintraImageHeadDType::f32, {1}, a}},
                                                                 {}));
  EXPECT_NO_THROW(validateSafeTensorsInventory(file, {"b", "a"}, "record"));
  EXPECT_EQ(failure([&] { validateSafeTensorsInventory(file, {"a", "b"}, "record"); }),
            "record: tensor a is gapped, reordered or misbound");
  EXPECT_EQ(failure([&] { validateSafeTensorsInventory(file, {"b"}, "record"); }),
            "record: tensor inventory differs (missing/extra tensors)");
  EXPECT_EQ(failure([&] { validateSafeTensorsInventory(file, {"b", "a", "a"}, "record"); }),
            "record: tensor inventory differs (missing/extra tensors)");
  auto trailing = makeSafeTensorsData({{"b", GlintraImageHeadDType::bf16, {2, 3}, b}}, {});
  trailing.push_back(0);
  EXPECT_EQ(failure([&] { validateSafeTensorsInventory(write("trailing.safetensors", trailing), {"b"}, "student"); }),
            "student: file holds unclaimed payload bytes");
}

TEST(GlintraImageHeadFiles, UTF8ByteOrderAndDTypes) {
  struct Case {
    const char* a;
    const char* b;
    bool after;
  };
  for (const Case& c : {Case{"ab", "a", true}, Case{"a", "ab", false}, Case{"B", "a", false},
                        Case{"\xC3\xA9", "z", true}, Case{"a", "a", false}}) {
    EXPECT_EQ(compareUTF8Bytes(c.a, c.b), c.after) << c.a << " vs " << c.b;
  }
  std::vector<std::string> keys = {"a", "ab", "Z", "\xC3\xA9", "prompt"};
  sortByUTF8Bytes(keys);
  EXPECT_EQ(keys, (std::vector<std::string>{"Z", "a", "ab", "prompt", "\xC3\xA9"}));
  EXPECT_EQ(GlintraImageHeadFiles::dtype("BF16"), GlintraImageHeadDType::bf16);
  EXPECT_FALSE(GlintraImageHeadFiles::dtype("bf16"));
  EXPECT_EQ(Platform::Json::decode<GlintraImageHeadSplit>(Platform::Json::Value("heldout")),
            GlintraImageHeadSplit::heldout);
  for (const char* bad : {"Train", "held-out"}) {
    EXPECT_THROW(Platform::Json::decode<GlintraImageHeadSplit>(Platform::Json::Value(bad)),
                 Platform::Json::DecodingError);
  }
}

TEST(DurablePrivateFiles, PrivateDirectoryRules) {
  TestSupport::TemporaryDirectory temp;
  const fs::path root = privateRoot(temp);
  struct Case {
    const char* name;
    unsigned mode;
    bool accepted;
  };
  for (const Case& c : {Case{"private", 0700, true}, Case{"sticky", 01700, true}, Case{"group", 0750, false},
                        Case{"other", 0701, false}}) {
    fs::create_directory(root / c.name);
    ::chmod((root / c.name).c_str(), c.mode);
    if (c.accepted) {
      EXPECT_NO_THROW(requirePrivateDirectory(root / c.name)) << c.name;
    } else {
      EXPECT_EQ(failure([&] { requirePrivateDirectory(root / c.name); }),
                "Expected an existing private (0700) real directory: " + (root / c.name).string());
    }
  }
  fs::create_directory_symlink(root / "private", root / "link");
  EXPECT_EQ(failure([&] { requirePrivateDirectory(root / "link"); }),
            "Expected an existing private (0700) real directory: " + (root / "link").string());
  const fs::path relative = fs::relative(root / "private", fs::current_path());
  EXPECT_EQ(failure([&] { requirePrivateDirectory(relative); }),
            "Expected an existing private (0700) real directory: " + relative.string());
  EXPECT_EQ(failure([&] { requirePrivateDirectory(root / "missing"); }).rfind("Inspect " + (root / "missing").string(), 0),
            0u);
}

TEST(DurablePrivateFiles, CreatesPrivateEntriesUnderEitherUmask) {
  for (mode_t mask : {mode_t{022}, mode_t{077}}) {
    Umask umask(mask);
    TestSupport::TemporaryDirectory temp;
    const fs::path root = privateRoot(temp);
    createPrivateDirectory(root / "stage");
    EXPECT_EQ(FluxKlein4BCurrentFiles::stamp(root / "stage").permissionBits(), 0700u);
    const auto payload = writeDurableArtifact(bytesOfText("abc"), root / "stage" / "x.f32");
    EXPECT_EQ(payload, (GlintraImageHeadPayload{"x.f32", 3}));
    EXPECT_EQ(FluxKlein4BCurrentFiles::stamp(root / "stage" / "x.f32").permissionBits(), 0600u);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(readDeclaredArtifact(root / "stage", "x.f32", 3).data()), 3),
              "abc");

    const std::string exists = failure([&] { createPrivateDirectory(root / "stage"); });
    EXPECT_EQ(exists, FluxKlein4BCurrentFiles::posixFailureMessage("Create private directory",
                                                                  (root / "stage").string(), EEXIST));
    fs::create_directory(root / "open");
    ::chmod((root / "open").c_str(), 0755);
    EXPECT_EQ(failure([&] { createPrivateDirectory(root / "open" / "child"); }),
              "Expected an existing private (0700) real directory: " + (root / "open").string());
    EXPECT_FALSE(fs::exists(root / "open" / "child"));
  }
}

TEST(DurablePrivateFiles, WritesAreExclusiveAndCheckedAfterClosing) {
  TestSupport::TemporaryDirectory temp;
  const fs::path root = privateRoot(temp);
  TestSupport::writeFile(root / "existing", "old");
  EXPECT_EQ(failure([&] { writeDurableArtifact(bytesOfText("new"), root / "existing"); }),
            FluxKlein4BCurrentFiles::posixFailureMessage("Create artifact", (root / "existing").string(), EEXIST));
  EXPECT_EQ(TestSupport::readFile(root / "existing"), "old");
  fs::create_symlink(root / "nowhere", root / "dangling");
  EXPECT_NE(failure([&] { writeDurableArtifact(bytesOfText("x"), root / "dangling"); }).find("Create artifact"),
            std::string::npos);
  EXPECT_FALSE(fs::exists(root / "nowhere"));
  EXPECT_EQ(failure([&] { writeDurableArtifact(std::span<const std::uint8_t>(), root / "empty"); }),
            "Refusing an empty artifact: " + (root / "empty").string());
  EXPECT_FALSE(fs::exists(root / "empty"));
  {
    Umask umask(0277);  // clears the owner's write bit
    EXPECT_EQ(failure([&] { writeDurableArtifact(bytesOfText("abc"), root / "readonly"); }),
              "Artifact read-back differs from its written bytes (retained): " + (root / "readonly").string());
  }
  EXPECT_EQ(FluxKlein4BCurrentFiles::stamp(root / "readonly").permissionBits(), 0400u);
  const std::vector<std::uint8_t> large(durableArtifactWriteChunk + 1, 9);
  EXPECT_EQ(writeDurableArtifact(large, root / "large").byteCount, durableArtifactWriteChunk + 1);
  EXPECT_EQ(fs::file_size(root / "large"), large.size());
}

TEST(DurablePrivateFiles, DeclaredReadsMatchTheirDeclaration) {
  TestSupport::TemporaryDirectory temp;
  const fs::path root = privateRoot(temp);
  writeDurableArtifact(bytesOfText("abcd"), root / "a.f32");
  TestSupport::writeFile(root / "open.f32", "abcd");
  ::chmod((root / "open.f32").c_str(), 0644);
  TestSupport::writeFile(root / "empty.f32", "");
  struct Case {
    const char* name;
    std::int64_t bytes;
    std::string message;
  };
  for (const Case& c : {Case{"a.f32", 5, "Artifact mode/size differs from its manifest: " + (root / "a.f32").string()},
                        Case{"open.f32", 4, "Artifact mode/size differs from its manifest: " + (root / "open.f32").string()},
                        Case{"sub/a.f32", 4, "Invalid declared artifact sub/a.f32"},
                        Case{"empty.f32", 0, "Invalid declared artifact empty.f32"},
                        Case{"empty.f32", 1, "Expected nonempty regular source: " + (root / "empty.f32").string()}}) {
    EXPECT_EQ(failure([&] { readDeclaredArtifact(root, c.name, c.bytes); }), c.message) << c.name;
  }
}

TEST(DurablePrivateFiles, PublicationIsExclusive) {
  TestSupport::TemporaryDirectory temp;
  const fs::path root = privateRoot(temp);
  createPrivateDirectory(root / ".head.partial-1");
  writeDurableArtifact(bytesOfText("x"), root / ".file.partial-1");
  publishExclusively(root / ".head.partial-1", root / "head");
  publishExclusively(root / ".file.partial-1", root / "file");
  EXPECT_TRUE(fs::is_directory(root / "head"));
  EXPECT_TRUE(fs::is_regular_file(root / "file"));

  createPrivateDirectory(root / ".again.partial-2");
  fs::create_symlink(root / "nowhere", root / "taken");
  EXPECT_EQ(failure([&] { publishExclusively(root / ".again.partial-2", root / "taken"); }),
            "First current publication refuses an existing entry, including a dangling link: taken");
  EXPECT_EQ(failure([&] { publishExclusively(root / ".again.partial-2", root / "head"); }),
            "First current publication refuses an existing entry, including a dangling link: head");
  EXPECT_TRUE(fs::exists(root / ".again.partial-2"));
  createPrivateDirectory(root / "other");
  EXPECT_EQ(failure([&] { publishExclusively(root / ".again.partial-2", root / "other" / "x"); }),
            "Stage and destination must share one parent: " + (root / ".again.partial-2").string());
}

class GlintraImageHeadAdmissionTest : public ::testing::Test {
 protected:
  const LumoraGlintraImageHeadProfile& tiny = LumoraGlintraImageHeadProfile::tiny();
  TestSupport::TemporaryDirectory temp;
  fs::path root = privateRoot(temp);
  GlintraImageHeadManifest manifest = tinyManifest();
  Payloads payloads = tinyPayloads(manifest);
};

TEST_F(GlintraImageHeadAdmissionTest, ManifestValidationRules) {
  ASSERT_FALSE(glintraTeacherSourceIdentifier().empty());
  EXPECT_NO_THROW(manifest.validate(tiny));
  EXPECT_EQ(GlintraImageHeadManifest::fromJson(Platform::Json::parse(manifest.canonicalJSONData())), manifest);
  EXPECT_EQ(manifest.headIdentifier(), "glintra-image-head@step1200");
  EXPECT_EQ(failure([&] { manifest.validate(); }), "Head geometry differs from the declared ctx3 contract");

  const std::string closure = "Head manifest geometry/structural key closure differs";
  const std::string contract = "Head manifest student/teacher/framing contract differs";
  const std::string artifact = "Head manifest is not a trained or step-0 ridge-serving artifact";
  using M = GlintraImageHeadManifest;
  struct Case {
    const char* what;
    std::function<void(M&)> change;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"keys 0", [](M& m) { m.geometry.structuralKeys = 0; }, "Structural key count must be 1...4096, got 0"},
      {"epsilon", [](M& m) { m.geometry.normEpsilon = 1e-6f; }, "Head geometry differs from the declared tiny contract"},
      {"layout", [](M& m) { m.trainableLayout.pop_back(); },
       "Head tensor layout differs; missing [\"out.bias\"], unexpected [], or shape/order/offset changed"},
      {"format", [](M& m) { m.format = "caldora.glintra-image-head.v2"; }, closure},
      {"format space", [](M& m) { m.format += " "; }, closure},
      {"unsorted", [](M& m) { std::swap(m.structuralKeys[0], m.structuralKeys[1]); }, closure},
      {"duplicate", [](M& m) { m.structuralKeys[1] = m.structuralKeys[0]; }, closure},
      {"short keys", [](M& m) { m.structuralKeys.pop_back(); }, closure},
      {"zero rows", [](M& m) { m.structuralKeyTrainRows = {512, 0, 512}; }, closure},
      {"sum", [](M& m) { m.structuralKeyTrainRows = {100, 100, 100}; }, closure},
      {"overflow", [](M& m) {
         m.structuralKeyTrainRows = {std::numeric_limits<std::int64_t>::max(), 512, 512};
       }, closure},
      {"bos", [](M& m) { m.student.bos = true; }, contract},
      {"pad", [](M& m) { m.student.padID = -1; }, contract},
      {"teacher pad", [](M& m) { m.teacher.padID = 151642; }, contract},
      {"taps", [](M& m) { m.teacher.taps = {9, 18}; }, contract},
      {"revision", [](M& m) { m.teacher.modelRevision = ""; }, contract},
      {"mapping newline", [](M& m) { m.mappingRule += "\n"; }, contract},
      {"scale 0", [](M& m) { m.projectionScale = 0; }, artifact},
      {"scale nan", [](M& m) { m.projectionScale = std::nan(""); }, artifact},
      {"scale inf", [](M& m) { m.projectionScale = INFINITY; }, artifact},
      {"step -1", [](M& m) { m.checkpointStep = -1; }, artifact},
      {"step 0 ancestry", [](M& m) { m.checkpointStep = 0; m.optimizerAncestry = "resumed"; }, artifact},
      {"empty ancestry", [](M& m) { m.checkpointStep = 5; m.optimizerAncestry = ""; }, artifact},
      {"short payload", [](M& m) { m.trainable.byteCount -= 4; }, artifact},
      {"payload name", [](M& m) { m.frozen.file = "frozen.bin"; }, artifact},
  };
  for (const auto& c : cases) {
    M changed = manifest;
    c.change(changed);
    EXPECT_EQ(failure([&] { changed.validate(tiny); }), c.message) << c.what;
  }
  M passes = manifest;
  passes.structuralKeyTrainRows = {511, 1, 512};
  passes.projectionScale = std::numeric_limits<double>::denorm_min();
  passes.checkpointStep = 0;
  passes.optimizerAncestry = "new-head@step0:ridge";
  EXPECT_NO_THROW(passes.validate(tiny));
}

TEST_F(GlintraImageHeadAdmissionTest, AdmitsAWrittenHead) {
  const fs::path head = writeHead(root, "head", manifest, payloads);
  const auto admission = GlintraImageHeadAdmission::admit(head, tiny);
  EXPECT_EQ(admission.manifest, manifest);
  EXPECT_EQ(admission.trainable.size(), static_cast<std::size_t>(manifest.trainable.byteCount));
  EXPECT_EQ(admission.frozen, payloads.frozen);
  EXPECT_TRUE(admission == GlintraImageHeadAdmission(head, tiny));
  // The manifest read checks type, size and stability only.
  ::chmod((head / "head.json").c_str(), 0644);
  EXPECT_NO_THROW(GlintraImageHeadAdmission(head, tiny));
}

TEST_F(GlintraImageHeadAdmissionTest, TamperedHeadsAreRefusedAndLeftAsTheyWere) {
  using M = GlintraImageHeadManifest;
  const auto floatIndex = [&](const char* tensor, std::int64_t i) {
    return static_cast<std::size_t>(LumoraGlintraImageHeadLayout::tensor(tensor, manifest.frozenLayout).offset + i);
  };
  struct Case {
    const char* what;
    std::function<void(M&, Payloads&)> change;   // before writing
    std::function<void(const fs::path&)> after;  // after writing
    std::string message;                         // "{dir}" stands for the head directory
  };
  const std::string nonfinite = "Head payload is nonfinite: {dir}";
  const std::vector<Case> cases = {
      {"extra hidden file", nullptr, [](const fs::path& d) { TestSupport::writeFile(d / ".DS_Store", "x"); },
       "Head directory must hold exactly head.json, trainable.f32, frozen.f32"},
      {"missing payload", nullptr, [](const fs::path& d) { fs::rename(d / "frozen.f32", d / "frozen.bak"); },
       "Head directory must hold exactly head.json, trainable.f32, frozen.f32"},
      {"directory mode", nullptr, [](const fs::path& d) { ::chmod(d.c_str(), 0755); },
       "Expected an existing private (0700) real directory: {dir}"},
      {"payload mode", nullptr, [](const fs::path& d) { ::chmod((d / "trainable.f32").c_str(), 0644); },
       "Artifact mode/size differs from its manifest: {dir}/trainable.f32"},
      {"short payload", nullptr, [](const fs::path& d) { fs::resize_file(d / "frozen.f32", fs::file_size(d / "frozen.f32") - 1); },
       "Artifact mode/size differs from its manifest: {dir}/frozen.f32"},
      {"symlinked manifest", nullptr, [](const fs::path& d) {
         fs::rename(d / "head.json", d.parent_path() / "elsewhere.json");
         fs::create_symlink(d.parent_path() / "elsewhere.json", d / "head.json");
       }, FluxKlein4BCurrentFiles::posixFailureMessage("Open metadata", "{dir}/head.json", ELOOP)},
      {"last trainable word NaN", [](M&, Payloads& p) { p.trainable.back() = std::nanf(""); }, nullptr, nonfinite},
      {"infinite ridge", [&](M&, Payloads& p) { p.frozen[floatIndex("ridgeT", 3)] = INFINITY; }, nullptr, nonfinite},
      {"NaN in sdx", [&](M&, Payloads& p) { p.frozen[floatIndex("sdx", 0)] = std::nanf(""); }, nullptr, nonfinite},
      {"zero sdx", [&](M&, Payloads& p) { p.frozen[floatIndex("sdx", 2)] = 0.0f; }, nullptr,
       "Head standard deviation sdx is not strictly positive"},
      {"negative sdy", [&](M&, Payloads& p) { p.frozen[floatIndex("sdy", 5)] = -1.0f; }, nullptr,
       "Head standard deviation sdy is not strictly positive"},
      {"reordered keys", [](M& m, Payloads&) { std::swap(m.structuralKeys[1], m.structuralKeys[2]); }, nullptr,
       "Head manifest geometry/structural key closure differs"},
      {"declared size disagrees with layout", [](M& m, Payloads&) { m.frozen.byteCount -= 4; }, nullptr,
       "Head manifest is not a trained or step-0 ridge-serving artifact"},
  };
  int index = 0;
  for (const auto& c : cases) {
    M m = manifest;
    Payloads p = payloads;
    if (c.change) c.change(m, p);
    const fs::path head = writeHead(root, "head" + std::to_string(index++), m, p);
    if (c.after) c.after(head);
    const Snapshot before = snapshot(root);
    std::string expected = c.message;
    for (auto at = expected.find("{dir}"); at != std::string::npos; at = expected.find("{dir}")) {
      expected.replace(at, 5, head.string());
    }
    EXPECT_EQ(failure([&] { GlintraImageHeadAdmission(head, tiny); }), expected) << c.what;
    EXPECT_EQ(snapshot(root), before) << c.what;
  }
  Payloads subnormal = payloads;
  subnormal.frozen[floatIndex("sdy", 0)] = std::numeric_limits<float>::denorm_min();
  EXPECT_NO_THROW(GlintraImageHeadAdmission(writeHead(root, "subnormal", manifest, subnormal), tiny));
}

}  // namespace
}  // namespace LumoraInference
