#pragma once

#include <string_view>
#include <utility>

#include "base/RawValueEnum.hpp"

namespace roridud {

// The fixed words of a reviewed MCP binding. A server is never trusted by name: a grant names one of these
// frozen roles, the MCP primitive (only tools pass), and each tool's effect class.
enum class MCPFrozenRole { contextSearchV1, memoryWriteV1 };
enum class MCPPrimitive { tool, resource, prompt };
enum class MCPEffectClass { read, write, remove };
// How a server came to be trusted: identity drift of a user's own server asks for review again, of an
// organization's quarantines it.
enum class MCPConnectionTrustBasis { userInstalled, organizationManaged };
// The one MCP protocol revision spoken.
enum class MCPStableProtocolAdapter { stable2025_11_25 };
// The memory scopes a write grant covers.
enum class MemoryScope { personal, project, company };

template <>
struct RawValues<MCPFrozenRole> {
  static constexpr std::string_view typeName = "MCPFrozenRole";
  static constexpr std::pair<MCPFrozenRole, std::string_view> entries[] = {
      {MCPFrozenRole::contextSearchV1, "context.search.v1"}, {MCPFrozenRole::memoryWriteV1, "memory.write.v1"}};
};
template <>
struct RawValues<MCPPrimitive> {
  static constexpr std::string_view typeName = "MCPPrimitive";
  static constexpr std::pair<MCPPrimitive, std::string_view> entries[] = {
      {MCPPrimitive::tool, "tool"}, {MCPPrimitive::resource, "resource"}, {MCPPrimitive::prompt, "prompt"}};
};
template <>
struct RawValues<MCPEffectClass> {
  static constexpr std::string_view typeName = "MCPEffectClass";
  static constexpr std::pair<MCPEffectClass, std::string_view> entries[] = {
      {MCPEffectClass::read, "read"}, {MCPEffectClass::write, "write"}, {MCPEffectClass::remove, "delete"}};
};
template <>
struct RawValues<MCPConnectionTrustBasis> {
  static constexpr std::string_view typeName = "MCPConnectionTrustBasis";
  static constexpr std::pair<MCPConnectionTrustBasis, std::string_view> entries[] = {
      {MCPConnectionTrustBasis::userInstalled, "user_installed"},
      {MCPConnectionTrustBasis::organizationManaged, "organization_managed"}};
};
template <>
struct RawValues<MCPStableProtocolAdapter> {
  static constexpr std::string_view typeName = "MCPStableProtocolAdapter";
  static constexpr std::pair<MCPStableProtocolAdapter, std::string_view> entries[] = {
      {MCPStableProtocolAdapter::stable2025_11_25, "2025-11-25"}};
};
template <>
struct RawValues<MemoryScope> {
  static constexpr std::string_view typeName = "MemoryScope";
  static constexpr std::pair<MemoryScope, std::string_view> entries[] = {
      {MemoryScope::personal, "personal"}, {MemoryScope::project, "project"}, {MemoryScope::company, "company"}};
};

}  // namespace roridud
