#include "LumoraDomain/GoodHighExecution.h"
#include "Platform/Json/Json.h"

namespace LumoraDomain {

GoodHighExecution GoodHighExecution::fromJson(const Platform::Json::Value& value,
                                              const Platform::Json::CodingPath& path) {
  Platform::Json::KeyedReader r(value, path);
  return GoodHighExecution{r.required<std::int64_t>("velocityEvaluations"), r.required<std::int64_t>("modelForwards")};
}

Platform::Json::Value GoodHighExecution::toJson() const {
  return Platform::Json::KeyedWriter()
      .required("velocityEvaluations", velocityEvaluations)
      .required("modelForwards", modelForwards)
      .take();
}

}  // namespace LumoraDomain
