#include "Lumora/StudioModelPackSetupDisplay.h"

#include <unicode/normalizer2.h>
#include <unicode/unistr.h>

namespace Lumora {

namespace {

bool canonicallyEqual(const std::string& a, const std::string& b) {
  if (a == b) return true;
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* nfd = icu::Normalizer2::getNFDInstance(status);
  if (U_FAILURE(status)) return false;
  const icu::UnicodeString x = nfd->normalize(icu::UnicodeString::fromUTF8(a), status);
  const icu::UnicodeString y = nfd->normalize(icu::UnicodeString::fromUTF8(b), status);
  return U_SUCCESS(status) && x == y;
}

}  // namespace

bool StudioModelPackSetupDisplay::operator==(const StudioModelPackSetupDisplay& other) const {
  if (value.index() != other.value.index()) return false;
  using S = StudioModelPackSetupDisplay;
  if (const auto* w = std::get_if<S::Working>(&value)) {
    const auto& v = std::get<S::Working>(other.value);
    const bool fractions = (!w->fraction && !v.fraction) || (w->fraction && v.fraction && *w->fraction == *v.fraction);
    return fractions && canonicallyEqual(w->detail, v.detail);
  }
  if (const auto* r = std::get_if<S::ReadyWithCleanupFailures>(&value)) {
    return canonicallyEqual(r->message, std::get<S::ReadyWithCleanupFailures>(other.value).message);
  }
  if (const auto* r = std::get_if<S::RemovedWithCleanupFailures>(&value)) {
    return canonicallyEqual(r->message, std::get<S::RemovedWithCleanupFailures>(other.value).message);
  }
  if (const auto* f = std::get_if<S::Failed>(&value)) {
    return canonicallyEqual(f->message, std::get<S::Failed>(other.value).message);
  }
  return true;
}

}  // namespace Lumora
