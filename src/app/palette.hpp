// The window's colours, one set for the table and the graph, so that a
// value reads in the same colour in its cell and beside its graph.
#pragma once

namespace quellaro::palette {

// Loudness values, as the table colours them against the targets.
inline constexpr const char* VALUE_GOOD = "#2D6A4F";
inline constexpr const char* VALUE_WARN = "#E76F51";
inline constexpr const char* VALUE_NORMAL = "#1D3557";
// A row's error text, in the table and as the graph panel's reason.
inline constexpr const char* ERROR = "#D62828";
// Quieter text: the guide, and a reason still pending.
inline constexpr const char* MUTED = "#888888";
inline constexpr const char* LABEL = "#555555";
// The table's header and the graph's short-term band.
inline constexpr const char* ACCENT = "#2E86AB";
// Names in the table and the graph's integrated line.
inline constexpr const char* DEEP_ACCENT = "#1B4332";
// Row backgrounds.
inline constexpr const char* HEADER_BACKGROUND = "#E3F2FD";
inline constexpr const char* ODD_ROW = "#FFFFFF";
inline constexpr const char* EVEN_ROW = "#F5F5F5";
inline constexpr const char* SELECTED_ROW = "#BBDEFB";

}  // namespace quellaro::palette
