#pragma once
// The error of all native model pack code: manifest validation, the store, the metadata reader,
// the download workspace, the installers and the downloader. `what()` is the sentence the user
// reads.
#include <cstdint>
#include <string>

#include "LumoraCore/Error.h"

namespace Lumora {

class NativeModelPackError : public LumoraCore::Error {
 public:
  enum class Kind {
    // With a path.
    missingFile,
    fileSizeMismatch,
    symbolicLink,
    unexpectedFile,
    // With the required and available byte counts.
    insufficientStorage,
    // Without payload.
    notInstalled,
    unsupportedSchema,
    invalidInventory,
    totalBytesMismatch,
    unpromotedPrecision,
    manifestMismatch,
    packIdentityMismatch,
    insecureDownloadURL,
    invalidDownloadResponse,
  };

  static NativeModelPackError missingFile(std::string path) { return {Kind::missingFile, std::move(path)}; }
  static NativeModelPackError fileSizeMismatch(std::string path) { return {Kind::fileSizeMismatch, std::move(path)}; }
  static NativeModelPackError symbolicLink(std::string path) { return {Kind::symbolicLink, std::move(path)}; }
  static NativeModelPackError unexpectedFile(std::string path) { return {Kind::unexpectedFile, std::move(path)}; }
  static NativeModelPackError insufficientStorage(std::uint64_t required, std::uint64_t available);
  static NativeModelPackError notInstalled() { return {Kind::notInstalled, {}}; }
  static NativeModelPackError unsupportedSchema() { return {Kind::unsupportedSchema, {}}; }
  static NativeModelPackError invalidInventory() { return {Kind::invalidInventory, {}}; }
  static NativeModelPackError totalBytesMismatch() { return {Kind::totalBytesMismatch, {}}; }
  static NativeModelPackError unpromotedPrecision() { return {Kind::unpromotedPrecision, {}}; }
  static NativeModelPackError manifestMismatch() { return {Kind::manifestMismatch, {}}; }
  static NativeModelPackError packIdentityMismatch() { return {Kind::packIdentityMismatch, {}}; }
  static NativeModelPackError insecureDownloadURL() { return {Kind::insecureDownloadURL, {}}; }
  static NativeModelPackError invalidDownloadResponse() { return {Kind::invalidDownloadResponse, {}}; }

  Kind kind() const { return kind_; }
  // The path of the cases that carry one; empty otherwise.
  const std::string& path() const { return path_; }
  std::uint64_t required() const { return required_; }
  std::uint64_t available() const { return available_; }

  bool operator==(const NativeModelPackError& other) const {
    return kind_ == other.kind_ && path_ == other.path_ && required_ == other.required_ &&
           available_ == other.available_;
  }

 private:
  NativeModelPackError(Kind kind, std::string path, std::uint64_t required = 0, std::uint64_t available = 0);

  Kind kind_;
  std::string path_;
  std::uint64_t required_ = 0;
  std::uint64_t available_ = 0;
};

// A byte count as the desktop shows file sizes: decimal units, "Zero KB", "1 byte", "512 bytes",
// "12 KB", "12.3 MB", "12.35 GB" (trailing zeros of the fraction dropped: "5 GB").
std::string formatFileByteCount(std::uint64_t bytes);

}  // namespace Lumora
