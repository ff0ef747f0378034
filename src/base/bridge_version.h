// The version of the command bridge: which commands, arguments and events a
// page may count on. The shell tells the page (`bridgeVersion` of the native
// info), and a web build names the least it needs (`minBridge` of its
// manifest), which the update check and the publisher's tool compare with
// this one number.
#pragma once

#include <cstdint>

inline constexpr std::uint32_t kBridgeVersion = 1;
