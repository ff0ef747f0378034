#include "shell/system_bars.h"

namespace shell {

std::expected<Bars, std::string> validate_bars(const Edge&, const Edge&, const Edge&, const Edge&) {
  return Bars{};
}

std::expected<void, std::string> native_system_bars(fw::Window&, const Edge& top, const Edge& right,
                                                    const Edge& bottom, const Edge& left) {
  if (auto bars = validate_bars(top, right, bottom, left); !bars) return std::unexpected(bars.error());
  return std::unexpected("system bars are only painted on iOS");
}

}  // namespace shell
