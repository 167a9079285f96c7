#pragma once
// Why a Good/High pack manifest or pack folder was refused. `what()` is the sentence the user reads.
#include <optional>
#include <string>

#include "LumoraCore/Error.h"

namespace LumoraDomain {

class GoodHighPackError : public LumoraCore::Error {
 public:
  enum class Kind {
    // With one text payload (a schema, a detail or a path inside the pack).
    unsupportedSchema,
    invalidInventory,
    componentMismatch,
    missingFile,
    symbolicLink,
    fileSizeMismatch,
    unexpectedFile,
    // Without payload.
    invalidRuntime,
    invalidMetadata,
    invalidRecipes,
    byteCountOverflow,
    totalBytesMismatch,
    manifestSnapshotMismatch,
  };

  static GoodHighPackError unsupportedSchema(std::string schema) { return {Kind::unsupportedSchema, std::move(schema)}; }
  static GoodHighPackError invalidInventory(std::string detail) { return {Kind::invalidInventory, std::move(detail)}; }
  static GoodHighPackError componentMismatch(std::string detail) { return {Kind::componentMismatch, std::move(detail)}; }
  static GoodHighPackError missingFile(std::string path) { return {Kind::missingFile, std::move(path)}; }
  static GoodHighPackError symbolicLink(std::string path) { return {Kind::symbolicLink, std::move(path)}; }
  static GoodHighPackError fileSizeMismatch(std::string path) { return {Kind::fileSizeMismatch, std::move(path)}; }
  static GoodHighPackError unexpectedFile(std::string path) { return {Kind::unexpectedFile, std::move(path)}; }
  static GoodHighPackError invalidRuntime() { return {Kind::invalidRuntime, std::nullopt}; }
  static GoodHighPackError invalidMetadata() { return {Kind::invalidMetadata, std::nullopt}; }
  static GoodHighPackError invalidRecipes() { return {Kind::invalidRecipes, std::nullopt}; }
  static GoodHighPackError byteCountOverflow() { return {Kind::byteCountOverflow, std::nullopt}; }
  static GoodHighPackError totalBytesMismatch() { return {Kind::totalBytesMismatch, std::nullopt}; }
  static GoodHighPackError manifestSnapshotMismatch() { return {Kind::manifestSnapshotMismatch, std::nullopt}; }

  Kind kind() const { return kind_; }
  // The schema, detail or path of the cases that carry one.
  const std::optional<std::string>& payload() const { return payload_; }

  bool operator==(const GoodHighPackError& other) const {
    return kind_ == other.kind_ && payload_ == other.payload_;
  }

 private:
  GoodHighPackError(Kind kind, std::optional<std::string> payload);

  Kind kind_;
  std::optional<std::string> payload_;
};

// Reading a native file header failed and closing the file afterwards failed as well.
// `what()` is the read failure's sentence, a line feed, then `closeFailure`.
class GoodHighPackReadError : public LumoraCore::Error {
 public:
  GoodHighPackReadError(GoodHighPackError primary, std::string closeFailure);

  const GoodHighPackError& primary() const { return primary_; }
  const std::string& closeFailure() const { return closeFailure_; }

  bool operator==(const GoodHighPackReadError& other) const {
    return primary_ == other.primary_ && closeFailure_ == other.closeFailure_;
  }

 private:
  GoodHighPackError primary_;
  std::string closeFailure_;
};

}  // namespace LumoraDomain
