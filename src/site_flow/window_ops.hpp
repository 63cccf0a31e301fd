#pragma once
// The four operations through which a site flow changes its carrier windows
// (show as the challenge window, focus, navigate, hide) and the geometry of
// the challenge window. Each operation is carried out on the UI thread while
// the flow's thread waits at most until the flow deadline, so a stuck UI
// thread never holds a flow past its budget; an answer that comes later is
// dropped. Called on the UI thread, an operation runs inline.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "lookup/lookup_outcome.hpp"
#include "platform/shell.hpp"
#include "site_flow/site_windows.hpp"
#include "web/url.hpp"

namespace qv::site_flow {

inline constexpr std::string_view kCarrierWindowTitle = "조회";
inline constexpr std::string_view kChallengeWindowTitle = "보안 확인 · 창을 닫으면 취소 · 최대 3분";

// None when done; "site_window_unavailable" when it failed or a window was
// missing; "timeout" when the flow had ended or its deadline passed.
using WindowOpAnswer = std::optional<LookupErrorCode>;

// Physical desktop pixels.
struct ChallengeRect {
  double x = 0, y = 0, width = 0, height = 0;
  bool operator==(const ChallengeRect&) const = default;
};

// Physical pixels: the outer position and the inner size that make the
// window's outer frame cover a rectangle.
struct OuterPlacement {
  std::int32_t x = 0, y = 0;
  std::uint32_t width = 0, height = 0;
  bool operator==(const OuterPlacement&) const = default;
};

// What the geometry reads of a window, in physical pixels.
struct WindowGeometry {
  shell::Position outer_position;
  shell::Size outer_size;
  shell::Size inner_size;
  double scale_factor = 1.0;
};

// The rules themselves, over values.
ChallengeRect challenge_rect_for(shell::Position reference_position, shell::Size reference_size,
                                 const shell::Monitor& monitor);
OuterPlacement outer_placement_for(const ChallengeRect& rect, shell::Size outer_size, shell::Size inner_size);

// [UI] The same over the shell's windows; nullopt when a query fails.
std::optional<ChallengeRect> challenge_window_rect(shell::Shell& shell, const std::string& reference);
std::optional<OuterPlacement> apply_outer_rect(const ChallengeRect& rect, shell::Shell& shell,
                                               const std::string& window);
// [UI] Sizes, then moves `window` to the challenge rectangle of `reference`.
WindowOpAnswer place_challenge_window(shell::Shell& shell, const std::string& window, const std::string& reference);

// From the flow's thread (or inline on the UI thread).
WindowOpAnswer show_challenge_window(const FlowRunContext& context, const std::string& window);
void focus_challenge_window(const FlowRunContext& context, const std::string& window);
WindowOpAnswer navigate_flow_window(const FlowRunContext& context, const std::string& window, const web::Url& url);
WindowOpAnswer hide_flow_window(const FlowRunContext& context, const std::string& window);

}  // namespace qv::site_flow
