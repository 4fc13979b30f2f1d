// The one place where the Windows build chooses its encoder.
#include <windows.h>
// clang-format off: the transform headers need the COM and Media Foundation basics first.
#include <mferror.h>
#include <wmcodecdsp.h>
// clang-format on

#include <utility>

#include "base/win32/hresult.h"
#include "client/encode/hardware_probe.h"
#include "client/encode/win32/mf_declarations.h"
#include "client/encode/win32/mf_transforms.h"
#include "client/gpu/win32/gpu_device.h"

namespace lumivane {

using Microsoft::WRL::ComPtr;

std::string_view software_encoder_name() {
    return "Windows' software H.264 encoder";
}

Result<MfTransform> find_hardware_transform(const LUID& adapter) {
    ComPtr<IMFAttributes> filter;
    HRESULT hr = MFCreateAttributes(&filter, 1);
    // Only the encoders of the GPU that captures: a picture never crosses to another adapter.
    if (SUCCEEDED(hr))
        hr = filter->SetBlob(ENUM_ADAPTER_LUID, reinterpret_cast<const UINT8*>(&adapter),
                             sizeof adapter);
    if (FAILED(hr)) {
        return fail(hresult_text(hr));
    }
    const MFT_REGISTER_TYPE_INFO input{MFMediaType_Video, MFVideoFormat_NV12};
    const MFT_REGISTER_TYPE_INFO output{MFMediaType_Video, MFVideoFormat_H264};
    IMFActivate** activates = nullptr;
    UINT32 count = 0;
    hr = MFTEnum2(MFT_CATEGORY_VIDEO_ENCODER, MFT_ENUM_FLAG_HARDWARE | MFT_ENUM_FLAG_SORTANDFILTER,
                  &input, &output, filter.Get(), &activates, &count);
    if (FAILED(hr)) {
        return fail(hresult_text(hr));
    }
    // Take the first in the system's order; the others are released with the list.
    ComPtr<IMFActivate> first;
    for (UINT32 i = 0; i < count; ++i) {
        if (i == 0) {
            first.Attach(activates[i]);
        } else if (activates[i] != nullptr) {
            activates[i]->Release();
        }
    }
    CoTaskMemFree(activates);
    if (!first) {
        return fail(NO_HARDWARE_ENCODER_TEXT);
    }
    MfTransform found;
    found.hardware = true;
    wchar_t* name = nullptr;
    UINT32 length = 0;
    if (auto read = check(first->GetAllocatedString(MFT_FRIENDLY_NAME_Attribute, &name, &length));
        !read) {
        return fail(std::move(read).error());
    }
    found.name = utf8_from_wide({name, length});
    CoTaskMemFree(name);
    if (auto activated = check(first->ActivateObject(IID_PPV_ARGS(&found.transform))); !activated) {
        return fail(std::move(activated).error());
    }
    if (!found.transform) {
        return fail(hresult_text(E_POINTER));
    }
    return found;
}

Result<MfTransform> make_software_transform() {
    MfTransform made;
    made.name = std::string(software_encoder_name());
    if (auto created = check(CoCreateInstance(CLSID_CMSH264EncoderMFT, nullptr,
                                              CLSCTX_INPROC_SERVER, IID_PPV_ARGS(&made.transform)));
        !created) {
        return fail(std::move(created).error());
    }
    if (!made.transform) {
        return fail(hresult_text(E_POINTER));
    }
    return made;
}

Result<std::unique_ptr<MfEncoder>> create_mf_encoder(const EncoderConfig& config, bool software,
                                                     const TransformFinder& finder) {
    // Held while the transform is found; the encoder keeps its own.
    ComApartment apartment;
    MediaFoundation media_foundation;
    if (auto started = media_foundation.start(); !started) {
        return fail(std::move(started).error());
    }
    if (software) {
        auto transform = finder.software();
        if (!transform) {
            return fail(std::move(transform).error());
        }
        return MfEncoder::create(std::move(*transform), config, nullptr);
    }
    auto gpu = create_gpu_device();
    if (!gpu) {
        return fail(std::move(gpu).error());
    }
    UINT token = 0;
    ComPtr<IMFDXGIDeviceManager> manager;
    HRESULT hr = MFCreateDXGIDeviceManager(&token, &manager);
    if (SUCCEEDED(hr) && !manager)
        hr = E_POINTER;
    if (SUCCEEDED(hr))
        hr = manager->ResetDevice(gpu->device.Get(), token);
    if (FAILED(hr)) {
        return fail(hresult_text(hr));
    }
    auto transform = finder.hardware(gpu->adapter_luid);
    if (!transform) {
        return fail(std::move(transform).error());
    }
    return MfEncoder::create(std::move(*transform), config, manager.Get());
}

Result<std::unique_ptr<Encoder>> start_encoder(const EncoderConfig& config, bool software,
                                               uint64_t generation, EncoderEventSink sink) {
    auto created = create_mf_encoder(config, software);
    if (!created) {
        return fail(std::move(created).error());
    }
    (*created)->start_events(generation, std::move(sink));
    return std::unique_ptr<Encoder>(std::move(*created));
}

bool hardware_encoder_available() {
    return hardware_encoder_available_with([] {
        ComApartment apartment;
        return create_mf_encoder({1280, 720, 30, 2'500'000, 30}, false).has_value();
    });
}

}  // namespace lumivane
