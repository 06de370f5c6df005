#pragma once
// Product constants shown in the banner, the usage and user messages.

inline constexpr const char* kProductName = "Brindlecove Client";
inline constexpr const char* kProductVersion = "6.0.2";
inline constexpr const char* kProductTagline = "Use USB devices over a network";
