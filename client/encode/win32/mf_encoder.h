// The Windows encoder: a Media Foundation H.264 transform behind the Encoder contract.
//
// A hardware transform is asynchronous: it announces by events when it wants input and when
// output is ready, and a thread of the encoder's own reads those events. The system's software
// transform is synchronous: after every picture the access units that came out are queued, one
// "has output" is posted for each, then one "wants input", so the Host video thread drives both
// alike.
//
// Pictures come from the Host video thread in system memory. A hardware transform that took the
// GPU's device manager gets them in NV12 textures of a sample allocator (four of them), copied in
// through the texture's 2D buffer; any other transform gets memory buffers.
#pragma once

#include <windows.h>
// clang-format off: the transform headers need the COM and Media Foundation basics first.
#include <mfapi.h>
#include <mfidl.h>
#include <mftransform.h>
#include <strmif.h>
// clang-format on
#include <wrl/client.h>

#include <atomic>
#include <deque>
#include <memory>
#include <string>
#include <thread>

#include "base/win32/com_apartment.h"
#include "base/win32/media_foundation.h"
#include "client/encode/encoder.h"
#include "client/encode/encoder_events.h"

namespace lumivane {

inline constexpr const char* NO_HARDWARE_ENCODER_TEXT = "this GPU has no H.264 hardware encoder";

// A transform as found, before it is configured.
struct MfTransform {
    Microsoft::WRL::ComPtr<IMFTransform> transform;
    std::string name;       // for the user: the MFT's friendly name
    bool hardware = false;  // an asynchronous hardware MFT, driven by its events
};

class MfEncoder final : public Encoder {
  public:
    // Configures the transform for live streaming and starts streaming; no events until
    // start_events. `manager` (a hardware transform only, may be null) holds the GPU's device.
    // Call on the thread that will use the encoder.
    static Result<std::unique_ptr<MfEncoder>> create(MfTransform transform,
                                                     const EncoderConfig& config,
                                                     IMFDXGIDeviceManager* manager);
    ~MfEncoder() override;

    // Starts the events thread. Called once.
    void start_events(uint64_t generation, EncoderEventSink sink);

    const std::string& name() const override { return name_; }
    const EncoderConfig& config() const override { return config_; }
    Result<std::unique_ptr<EncoderSurface>> allocate_surface() override;
    Status submit(std::unique_ptr<EncoderSurface> surface, int64_t sample_time,
                  bool keyframe) override;
    Result<std::optional<EncodedUnit>> take_output() override;
    Status set_bitrate(uint32_t bitrate_bps) override;
    // The SPS and PPS of the transform's current output type (its sequence header).
    std::vector<uint8_t> output_parameter_sets() override;

    // Whether pictures go to the transform in GPU textures.
    bool on_gpu() const { return static_cast<bool>(allocator_); }

  private:
    static constexpr DWORD SURFACE_COUNT = 4;

    MfEncoder(MfTransform transform, const EncoderConfig& config);
    Status configure(IMFDXGIDeviceManager* manager);
    Status set_types();
    Status read_output_stream_info();
    Status force_keyframe();
    Result<std::optional<EncodedUnit>> process_output();
    Status drain();
    void read_events(uint64_t generation, EncoderEventSink sink);

    // Declared first so that they go last: every COM object is released inside the apartment,
    // before Media Foundation shuts down.
    ComApartment apartment_;
    MediaFoundation media_foundation_;
    Microsoft::WRL::ComPtr<IMFTransform> transform_;
    std::string name_;
    bool hardware_;
    EncoderConfig config_;
    uint64_t pool_id_;
    Microsoft::WRL::ComPtr<ICodecAPI> codec_;
    Microsoft::WRL::ComPtr<IMFDXGIDeviceManager> device_manager_;     // hardware
    Microsoft::WRL::ComPtr<IMFMediaEventGenerator> event_generator_;  // hardware
    Microsoft::WRL::ComPtr<IMFShutdown> shutdown_;                    // hardware
    Microsoft::WRL::ComPtr<IMFVideoSampleAllocatorEx> allocator_;     // on the GPU
    std::shared_ptr<int> memory_surfaces_held_ = std::make_shared<int>(0);
    int64_t frame_duration_ = 0;
    DWORD output_buffer_size_ = 0;
    bool transform_provides_samples_ = false;
    bool streaming_ = false;
    std::deque<EncodedUnit> outputs_;  // software: taken from the transform, not yet handed out
    ParameterSetCache parameter_sets_;

    // Last, so that they stop first: the events never outlive what they report on.
    std::atomic<bool> shutting_down_{false};
    std::unique_ptr<EncoderEventThread> software_events_;
    std::thread hardware_events_;
};

}  // namespace lumivane
