// The only file that reads the build macro. Shared code tests build::kLegacy
// with `if constexpr`, so both branches compile in both builds.
#pragma once

namespace build {
#ifdef CGIRELAY_LEGACY
inline constexpr bool kLegacy = true;
// The fixed prefix of the legacy program's work directory. The library does
// not hold it: each legacy program links a one-line definition, written by
// the build, so that a test program can take a root of its own.
extern const char kLegacyRoot[];
#else
inline constexpr bool kLegacy = false;
inline constexpr const char kLegacyRoot[] = "";
#endif
}  // namespace build
