// The plug-in's identity as the kit's configuration gives it.
#pragma once

namespace NorvuWebConfig {

inline constexpr char kMimeType[] = "application/x-norvuweb-1.0.3.00060";
inline constexpr char kPluginName[] = "NorvuWeb";
// "mime:extensions:description;" entries, parsed by getPluginDescription.
inline constexpr char kDescriptionList[] = "application/x-norvuweb-1.0.3.00060::Norvu Web Plugin;";
inline constexpr char kUnknownDescription[] = "Unknown Description";
inline constexpr char kVersion[] = "1.0.3.00060";
// The page origin of the host's own pages, always allowed to script the plug-in.
inline constexpr char kLocalOrigin[] = "norvu://local";

} // namespace NorvuWebConfig
