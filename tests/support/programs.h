#pragma once

// The programs that process-level tests run, as the build placed them.
namespace sharecap::testing {
inline constexpr const char* kSharecapSim = SHARECAP_SIM_PATH;
inline constexpr const char* kSharecapDump = SHARECAP_DUMP_PATH;
}  // namespace sharecap::testing
