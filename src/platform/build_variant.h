// The only file that reads the build macro. Shared code tests build::kLegacy
// with `if constexpr`, so both branches compile in both builds.
#pragma once

namespace build {
#ifdef CGIRELAY_LEGACY
inline constexpr bool kLegacy = true;
inline constexpr const char* kLegacyRoot = CGIRELAY_LEGACY_ROOT;
#else
inline constexpr bool kLegacy = false;
inline constexpr const char* kLegacyRoot = "";
#endif
}  // namespace build
