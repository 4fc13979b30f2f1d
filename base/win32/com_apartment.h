// COM for the multithreaded apartment on the calling thread, for as long as the object lives. A
// thread already in an apartment of either kind keeps it. Media threads hold one around every COM
// object they make, declared before those objects so that it is released last.
#pragma once

#include <objbase.h>

namespace lumivane {

class ComApartment {
  public:
    ComApartment() : result_(CoInitializeEx(nullptr, COINIT_MULTITHREADED)) {}
    ~ComApartment() {
        if (SUCCEEDED(result_)) {
            CoUninitialize();
        }
    }
    ComApartment(const ComApartment&) = delete;
    ComApartment& operator=(const ComApartment&) = delete;

  private:
    HRESULT result_;
};

}  // namespace lumivane
