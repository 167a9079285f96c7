#include "LumoraWeights/LumoraWeightArchiveError.h"

namespace LumoraWeights {

namespace {
using E = LumoraWeightArchiveError;
std::string n(std::uint64_t v) { return std::to_string(v); }
std::string s(std::int64_t v) { return std::to_string(v); }
}  // namespace

E E::unsupportedVersion(std::uint32_t version) {
  E e(Kind::unsupportedVersion, "unsupportedVersion(" + n(version) + ")");
  e.value_ = version;
  return e;
}
E E::invalidHeader(std::string text) {
  E e(Kind::invalidHeader, "invalidHeader(" + text + ")");
  e.text_ = std::move(text);
  return e;
}
E E::invalidName(std::string name) {
  E e(Kind::invalidName, "invalidName(" + name + ")");
  e.text_ = std::move(name);
  return e;
}
E E::duplicateName(std::string name) {
  E e(Kind::duplicateName, "duplicateName(" + name + ")");
  e.text_ = std::move(name);
  return e;
}
E E::unsupportedDType(std::uint16_t code) {
  E e(Kind::unsupportedDType, "unsupportedDType(" + n(code) + ")");
  e.value_ = code;
  return e;
}
E E::unsupportedStorageEncoding(std::uint16_t code) {
  E e(Kind::unsupportedStorageEncoding, "unsupportedStorageEncoding(" + n(code) + ")");
  e.value_ = code;
  return e;
}
E E::unsupportedScaleDType(std::uint16_t code) {
  E e(Kind::unsupportedScaleDType, "unsupportedScaleDType(" + n(code) + ")");
  e.value_ = code;
  return e;
}
E E::invalidRank(std::string name, std::uint64_t rank) {
  E e(Kind::invalidRank, "invalidRank(name: " + name + ", rank: " + n(rank) + ")");
  e.text_ = std::move(name);
  e.value_ = rank;
  return e;
}
E E::invalidDimension(std::string name, std::int64_t value) {
  E e(Kind::invalidDimension, "invalidDimension(name: " + name + ", value: " + s(value) + ")");
  e.text_ = std::move(name);
  e.value_ = static_cast<std::uint64_t>(value);
  return e;
}
E E::invalidAlignment(std::uint32_t alignment) {
  E e(Kind::invalidAlignment, "invalidAlignment(" + n(alignment) + ")");
  e.value_ = alignment;
  return e;
}
E E::invalidPayloadRange(std::string name) {
  E e(Kind::invalidPayloadRange, "invalidPayloadRange(" + name + ")");
  e.text_ = std::move(name);
  return e;
}
E E::overlappingPayloads(std::string first, std::string second) {
  E e(Kind::overlappingPayloads, "overlappingPayloads(first: " + first + ", second: " + second + ")");
  e.text_ = std::move(first);
  e.second_ = std::move(second);
  return e;
}
E E::payloadLengthMismatch(std::string name, std::uint64_t expected, std::uint64_t actual) {
  E e(Kind::payloadLengthMismatch,
      "payloadLengthMismatch(name: " + name + ", expected: " + n(expected) + ", actual: " + n(actual) + ")");
  e.text_ = std::move(name);
  e.value_ = expected;
  e.second_value_ = actual;
  return e;
}
E E::invalidQuantization(std::string name) {
  E e(Kind::invalidQuantization, "invalidQuantization(" + name + ")");
  e.text_ = std::move(name);
  return e;
}
E E::producerReturnedEmpty(std::string name) {
  E e(Kind::producerReturnedEmpty, "producerReturnedEmpty(" + name + ")");
  e.text_ = std::move(name);
  return e;
}
E E::producerChunkTooLarge(std::string name, std::int64_t maximum, std::int64_t actual) {
  E e(Kind::producerChunkTooLarge,
      "producerChunkTooLarge(name: " + name + ", maximum: " + s(maximum) + ", actual: " + s(actual) + ")");
  e.text_ = std::move(name);
  e.value_ = static_cast<std::uint64_t>(maximum);
  e.second_value_ = static_cast<std::uint64_t>(actual);
  return e;
}
E E::producerEndedEarly(std::string name, std::uint64_t expected, std::uint64_t actual) {
  E e(Kind::producerEndedEarly,
      "producerEndedEarly(name: " + name + ", expected: " + n(expected) + ", actual: " + n(actual) + ")");
  e.text_ = std::move(name);
  e.value_ = expected;
  e.second_value_ = actual;
  return e;
}
E E::producerReturnedExtraBytes(std::string name) {
  E e(Kind::producerReturnedExtraBytes, "producerReturnedExtraBytes(" + name + ")");
  e.text_ = std::move(name);
  return e;
}
E E::io(std::string path, std::int32_t code) {
  E e(Kind::io, "io(path: " + path + ", code: " + s(code) + ")");
  e.text_ = std::move(path);
  e.value_ = static_cast<std::uint64_t>(static_cast<std::int64_t>(code));
  return e;
}
E E::invalidMagic() { return E(Kind::invalidMagic, "invalidMagic"); }
E E::invalidIndexMagic() { return E(Kind::invalidIndexMagic, "invalidIndexMagic"); }
E E::truncated() { return E(Kind::truncated, "truncated"); }
E E::invalidUTF8Name() { return E(Kind::invalidUTF8Name, "invalidUTF8Name"); }
E E::integerOverflow() { return E(Kind::integerOverflow, "integerOverflow"); }

}  // namespace LumoraWeights
