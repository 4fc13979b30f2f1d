// Sources of an X11 desktop: RandR monitors and the windows an EWMH window manager lists.
#pragma once

#include <cstdint>
#include <string>

#include "client/capture/source.h"

namespace lumivane {

class X11SourceEnumerator final : public SourceEnumerator {
  public:
    // `display` names the X display ("" means $DISPLAY); windows of `own_pid` are left out.
    // Each listing makes its own short connection, so a display that comes and goes only
    // yields empty lists meanwhile.
    X11SourceEnumerator(std::string display, uint32_t own_pid);

    std::vector<Source> list_monitors() override;
    std::vector<Source> list_windows() override;

  private:
    std::string display_;
    uint32_t own_pid_;
};

}  // namespace lumivane
