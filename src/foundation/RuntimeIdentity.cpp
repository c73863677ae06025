#include "foundation/RuntimeIdentity.hpp"

#include "base/Json.hpp"

namespace roridud {

json::Value RuntimeIdentity::toJson() const {
  return json::Value::object({{"ownerID", ownerID.toJson()}, {"deviceID", deviceID}});
}

RuntimeIdentity RuntimeIdentity::fromJson(const json::Value& value) {
  return {OwnerID::fromJson(json::member(value, "ownerID")), json::get<std::string>(value, "deviceID")};
}

}  // namespace roridud
