#include <gtest/gtest.h>

#include "LumoraDomain/FluxCheckpoint.h"
#include "LumoraDomain/PersistenceEnvelopes.h"
#include "LumoraDomain/RenderRecord.h"
#include "LumoraDomain/RouteErrors.h"
#include "Platform/Json/Json.h"

namespace {

using namespace LumoraDomain;
using Platform::Json::decode;
using Platform::Json::DecodingError;
using Platform::Json::dump;
using Platform::Json::encode;
using Platform::Json::parse;
using Platform::Json::Value;

RenderRecordID newID() { return RenderRecordID{Platform::UUID::random()}; }

GenerationRequest fastRequest(std::string baseRevision = {}) {
  FluxCheckpoint pin = FluxCheckpoint::shipped();
  GenerationRequest::Fields f;
  f.visualBrief = "fox";
  f.steps = pin.steps;
  f.seed = 1;
  f.outputWidth = 512;
  f.outputHeight = 512;
  f.requestedOutput = OutputSpecification{AspectRatio::custom, OutputSize::standard, 512, 512};
  f.route = FluxKlein4BRoute::make({baseRevision.empty() ? pin.baseRevision : baseRevision, pin.clearRevision}, 512,
                                   512, pin.steps, pin.guidanceScale);
  return GenerationRequest(f);
}

RenderRecord localRecord() {
  RenderTiming timing;
  timing.elapsedSeconds = 2.5;
  timing.phaseSeconds = {{"denoise", 2.0}, {"prompt_cache_hit", 1.0}};
  return RenderRecord::make(newID(), OutputAssetReference{"/pictures/fox.png"}, Platform::Date{12345.25}, "  fox\n",
                            fastRequest(), PixelDimensions{512, 512}, timing, std::nullopt,
                            RenderMigrationMetadata::current());
}

TEST(RenderRecordTests, DescriptionsAndTitles) {
  RenderRecord record = localRecord();
  EXPECT_EQ("fox", record.imageDescription);
  EXPECT_EQ("fox", record.userDescription());
  RenderRecord blank = RenderRecord::make(newID(), OutputAssetReference{"/p.png"}, Platform::Date{}, " \n\t ", std::nullopt,
                                          PixelDimensions{1, 1}, std::nullopt, std::nullopt, RenderMigrationMetadata::current());
  EXPECT_EQ("Generated image; description not provided", blank.imageDescription);
  EXPECT_EQ("Untitled", blank.userDescription());
  blank.imageDescription = "  ";
  EXPECT_EQ("Untitled", blank.userDescription());

  Value stored = encode(record);
  stored["imageDescription"] = "";
  RenderRecord empty = decode<RenderRecord>(stored);
  EXPECT_EQ("", empty.imageDescription);
  EXPECT_EQ("Untitled", empty.userDescription());
}

TEST(RenderRecordTests, JsonFormAndStrictReading) {
  RenderRecord record = localRecord();
  std::string text = dump(encode(record));
  RenderRecord back = decode<RenderRecord>(parse(text));
  EXPECT_EQ(record, back);
  Value json = parse(text);
  EXPECT_TRUE(json["id"].is_object());
  EXPECT_FALSE(json.contains("telemetry"));
  EXPECT_FALSE(json.contains("cloud"));

  auto fails = [](Value v) {
    try {
      decode<RenderRecord>(v);
      return false;
    } catch (const DecodingError&) {
      return true;
    }
  };
  Value bareID = json;
  bareID["id"] = record.id.rawValue.uuidString();
  EXPECT_TRUE(fails(bareID));
  Value noMigration = json;
  noMigration.erase("migration");
  EXPECT_TRUE(fails(noMigration));
  Value badUnknown = json;
  badUnknown["migration"]["unknownFields"] = parse(R"(["timing","colour"])");
  EXPECT_TRUE(fails(badUnknown));
  Value timingString = json;
  timingString["timing"] = "fast";
  EXPECT_TRUE(fails(timingString));

  Value nullTiming = json;
  nullTiming["timing"] = nullptr;
  nullTiming["extra"] = 1;
  RenderRecord noTiming = decode<RenderRecord>(nullTiming);
  EXPECT_FALSE(noTiming.timing);
  EXPECT_FALSE(encode(noTiming).contains("extra"));

  Value kept = json;
  kept["migration"] = parse(R"({"sourceSchemaVersion":7,"unknownFields":["timing","timing"]})");
  RenderRecord asStored = decode<RenderRecord>(kept);
  EXPECT_EQ(7, asStored.migration.sourceSchemaVersion);
  EXPECT_EQ(std::set<MigrationUnknown>{MigrationUnknown::timing}, asStored.migration.unknownFields);
  EXPECT_TRUE(asStored.timing);
  EXPECT_FALSE(asStored == record);
}

TEST(RenderRecordTests, AFastRouteForOtherRevisionsIsNeitherWrittenNorRead) {
  RenderRecord record = localRecord();
  Value json = encode(record);
  record.effectiveRequest = fastRequest(std::string(40, '0'));
  try {
    encode(record);
    FAIL();
  } catch (const FluxKlein4BRouteError& e) {
    EXPECT_EQ(FluxKlein4BRouteErrorKind::invalidIdentity, e.kind());
  }
  json["effectiveRequest"]["route"]["fluxKlein4B"]["pack"]["baseRevision"] = std::string(40, '0');
  EXPECT_THROW(decode<RenderRecord>(json), FluxKlein4BRouteError);

  Value history = parse(R"({"version":2,"records":[]})");
  history["records"].push_back(encode(localRecord()));
  history["records"].push_back(json);
  EXPECT_THROW(decode<RenderPersistenceEnvelope>(history), FluxKlein4BRouteError);
}

TEST(RenderRecordTests, CloudRecordsTakeTheGivenDimensions) {
  CloudGenerationRecord cloud;
  cloud.jobID = "job-1";
  cloud.model = "cloud-model";
  cloud.prompt = "fox";
  cloud.dimensions = PixelDimensions{100, 100};
  RenderRecord record =
      RenderRecord::makeCloud(newID(), OutputAssetReference{"/c.png"}, Platform::Date{1}, "fox", cloud, PixelDimensions{640, 480});
  EXPECT_EQ((PixelDimensions{640, 480}), record.dimensions);
  EXPECT_EQ((PixelDimensions{640, 480}), record.cloud->dimensions);
  EXPECT_EQ(RenderMigrationMetadata::current(), record.migration);
  EXPECT_FALSE(record.effectiveRequest);
  EXPECT_EQ(record, decode<RenderRecord>(parse(dump(encode(record)))));
}

TEST(RenderRecordTests, UpscaledDerivatives) {
  RenderRecord source = localRecord();
  source.migration.unknownFields = {MigrationUnknown::timing, MigrationUnknown::effectiveRequest};
  RenderRecord derived = source.upscaledDerivative(newID(), OutputAssetReference{"/fox-2x.png"}, Platform::Date{99},
                                                   PixelDimensions{1024, 1024}, 1.5);
  EXPECT_EQ(source.imageDescription, derived.imageDescription);
  EXPECT_EQ(source.effectiveRequest, derived.effectiveRequest);
  EXPECT_EQ((PixelDimensions{1024, 1024}), derived.dimensions);
  EXPECT_EQ(1.5, derived.timing->elapsedSeconds);
  EXPECT_EQ((std::map<std::string, double>{{"upscale", 1.5}}), derived.timing->phaseSeconds);
  EXPECT_FALSE(derived.telemetry);
  EXPECT_EQ((std::set<MigrationUnknown>{MigrationUnknown::effectiveRequest, MigrationUnknown::telemetry}),
            derived.migration.unknownFields);
  EXPECT_EQ(2, derived.migration.sourceSchemaVersion);
  EXPECT_EQ(source.id, derived.derivation->sourceID);
  EXPECT_EQ(source.outputAsset, derived.derivation->sourceAsset);
  EXPECT_EQ(OutputUpscaling::realESRGAN2x, derived.derivation->upscaling);
  EXPECT_EQ("RealESRGAN_x2plus_522_fp16", derived.derivation->model);

  RenderRecord again = derived.upscaledDerivative(newID(), OutputAssetReference{"/fox-4x.png"}, Platform::Date{100},
                                                  PixelDimensions{2048, 2048}, 3.0);
  EXPECT_EQ(derived.id, again.derivation->sourceID);
  EXPECT_EQ(derived, decode<RenderRecord>(parse(dump(encode(derived)))));

  ImageDerivation other = *derived.derivation;
  other.model = "another";
  EXPECT_FALSE(other == *derived.derivation);
}

TEST(PersistenceEnvelopeTests, DraftAndHistoryEnvelopes) {
  GenerationDraft draft;
  draft.visualBrief = "fox";
  draft.standardControls = {1024, 1024, 12, OutputUpscaling::none};
  draft.fastControls = {512, 512, 4, OutputUpscaling::none};
  draft.goodHighControls = {1024, 1024, 6, OutputUpscaling::none};
  draft.fluxControls = {1024, 1024, FluxCheckpoint::shipped().steps, OutputUpscaling::none};
  Value json = encode(DraftPersistenceEnvelope{2, draft});
  for (int version : {1, 2, 7}) {
    json["version"] = version;
    EXPECT_EQ(draft, decode<DraftPersistenceEnvelope>(json).draft);
  }
  json["version"] = "2";
  EXPECT_THROW(decode<DraftPersistenceEnvelope>(json), DecodingError);

  EXPECT_TRUE(decode<RenderPersistenceEnvelope>(parse(R"({"version":2,"records":[]})")).records.empty());
  EXPECT_THROW(decode<RenderPersistenceEnvelope>(parse(R"({"version":2})")), DecodingError);

  RenderPersistenceEnvelope history{2, {localRecord(), localRecord()}};
  Value historyJson = encode(history);
  EXPECT_EQ(history, decode<RenderPersistenceEnvelope>(historyJson));
  historyJson["records"][1].erase("migration");
  EXPECT_THROW(decode<RenderPersistenceEnvelope>(historyJson), DecodingError);
}

TEST(PersistenceEnvelopeTests, LegacyMigration) {
  EXPECT_EQ((RenderPersistenceEnvelope{2, {}}), PersistenceMigration::migrate({}));

  Platform::UUID same = Platform::UUID::random();
  std::vector<LegacyRenderDTO> legacy = {
      {same, " /old/a.png ", Platform::Date{5}, std::string("  fox\n")},
      {same, "/old/b.png", Platform::Date{6}, std::nullopt},
      {Platform::UUID::random(), "/old/c.png", Platform::Date{7}, std::string(" \n")},
  };
  RenderPersistenceEnvelope migrated = PersistenceMigration::migrate(legacy);
  ASSERT_EQ(3u, migrated.records.size());
  const RenderRecord& first = migrated.records[0];
  EXPECT_EQ("fox", first.imageDescription);
  EXPECT_EQ(" /old/a.png ", first.outputAsset.rawValue);
  EXPECT_EQ(1, first.migration.sourceSchemaVersion);
  EXPECT_EQ((std::set<MigrationUnknown>{MigrationUnknown::effectiveRequest, MigrationUnknown::dimensions,
                                        MigrationUnknown::timing, MigrationUnknown::telemetry}),
            first.migration.unknownFields);
  EXPECT_EQ(same, migrated.records[1].id.rawValue);
  for (int i : {1, 2}) {
    EXPECT_EQ("Generated image; description not provided", migrated.records[i].imageDescription);
    EXPECT_EQ(5u, migrated.records[i].migration.unknownFields.size());
  }
  Value written = encode(first);
  for (const char* key : {"dimensions", "timing", "telemetry", "effectiveRequest", "cloud", "derivation"}) {
    EXPECT_FALSE(written.contains(key)) << key;
  }
  EXPECT_EQ(1, written["migration"]["sourceSchemaVersion"]);

  Value dto = encode(legacy[1]);
  EXPECT_TRUE(dto["id"].is_string());
  EXPECT_FALSE(dto.contains("imageDescription"));
  EXPECT_EQ(legacy[1], decode<LegacyRenderDTO>(dto));
  dto["id"] = parse(R"({"rawValue":"E621E1F8-C36C-495A-93FC-0C247A3E6E5F"})");
  EXPECT_THROW(decode<LegacyRenderDTO>(dto), DecodingError);
}

}  // namespace
