// Media Foundation declarations that MinGW-w64 10's headers lack, made here from their published
// definitions (Windows 10 1703 SDK). mfplat exports MFTEnum2 and MinGW-w64's import library has it.
#pragma once

#include <windows.h>
// clang-format off: the transform headers need the COM and Media Foundation basics first.
#include <mfapi.h>
#include <mfidl.h>
#include <mftransform.h>
// clang-format on

namespace lumivane {
// MFT_ENUM_ADAPTER_LUID: the adapter whose transforms MFTEnum2 lists (an 8-byte LUID as a blob).
inline constexpr GUID ENUM_ADAPTER_LUID = {
    0x1d39518c, 0xe220, 0x4da8, {0xa0, 0x7f, 0xba, 0x17, 0x25, 0x52, 0xd6, 0xb1}};
}  // namespace lumivane

extern "C" HRESULT WINAPI MFTEnum2(GUID category, UINT32 flags,
                                   const MFT_REGISTER_TYPE_INFO* input_type,
                                   const MFT_REGISTER_TYPE_INFO* output_type,
                                   IMFAttributes* attributes, IMFActivate*** activates,
                                   UINT32* count);
