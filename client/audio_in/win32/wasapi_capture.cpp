/*
 * Captures 48 kHz stereo 16-bit sound through WASAPI and places each packet on a timeline shared
 * by every source of one capture system. WasapiCaptureSystem::open gets an IAudioClient from the
 * injected activator, the default capture endpoint or activate_process_loopback.
 * WasapiSource::start then initialises that client with its own event, starts it and registers the
 * source in the system's Shared list. wait() blocks on the events of the registered sources that
 * have not failed, then calls read() on every registered source, which drains the client's packets
 * into the source's Lane. Until start_timeline has run, packets are released without being placed.
 * A source refers to its system's Shared, so it has to be destroyed before the system.
 */
#include "client/audio_in/win32/wasapi_capture.h"

#include <algorithm>
#include <atomic>
#include <vector>

#include "base/win32/hresult.h"
#include "base/win32/wasapi.h"
#include "client/audio_in/win32/process_loopback.h"
#include "client/clock/clock.h"

namespace lumivane {
namespace {

using Microsoft::WRL::ComPtr;

// Bound on the wait for Windows to finish the asynchronous process-loopback activation; past it
// the open fails with the text below.
constexpr DWORD ACTIVATION_TIMEOUT_MS = 5000;
constexpr const char* ACTIVATION_TIMEOUT_TEXT = "Windows took too long to capture the app";

// 48 kHz stereo 16-bit PCM for every client: the lanes take that, and AUTOCONVERTPCM makes
// Windows convert whatever the endpoint or the mixed processes produce.
constexpr WAVEFORMATEX CAPTURE_FORMAT{WAVE_FORMAT_PCM, 2, 48'000, 192'000, 4, 16, 0};

class WasapiSource;

// What every source of one system shares: the sources to wait on and, once known, the timeline.
struct Shared {
    // Empty until start_timeline; while it is empty, read() still releases each packet but places
    // none.
    std::optional<TimelineStart> timeline;
    // Non-owning list of started sources: WasapiSource::start adds each one and its destructor
    // removes it, and wait() walks this list for events and reads.
    std::vector<WasapiSource*> sources;
};

// Owns an unnamed, auto-reset, initially unsignalled Win32 event. A null handle means CreateEventW
// failed, and both users check for it right after construction, while GetLastError still holds the
// reason.
class Event {
  public:
    Event() : handle_(CreateEventW(nullptr, FALSE, FALSE, nullptr)) {}  // auto-reset
    Event(const Event&) = delete;
    Event& operator=(const Event&) = delete;
    ~Event() {
        if (handle_ != nullptr) {
            CloseHandle(handle_);
        }
    }
    HANDLE get() const { return handle_; }

  private:
    HANDLE handle_;
};

// An open client, its capture service and its event; read on the recording thread.
class WasapiSource final : public CaptureSource {
  public:
    // If starting fails, the unique_ptr destroys the half-built source; with started_ still false,
    // its destructor neither finds itself in the list nor stops the client.
    static Result<std::unique_ptr<CaptureSource>> start(Shared& shared, ComPtr<IAudioClient> client,
                                                        DWORD extra_flags) {
        std::unique_ptr<WasapiSource> source(new WasapiSource(shared, std::move(client)));
        if (auto started = source->start(extra_flags); !started) {
            return fail(std::move(started).error());
        }
        return std::unique_ptr<CaptureSource>(std::move(source));
    }

    WasapiSource(const WasapiSource&) = delete;
    WasapiSource& operator=(const WasapiSource&) = delete;
    // Unregisters before stopping, so a later wait() can never reach a destroyed source; Stop is
    // called only when Start succeeded.
    ~WasapiSource() override {
        std::erase(shared_.sources, this);
        if (started_) {
            client_->Stop();
        }
    }

    bool failed() const override { return failed_; }
    void mix_into(int64_t start, std::span<float> mix) override { lane_.mix_into(start, mix); }

    HANDLE event() const { return event_.get(); }

    // Takes every packet the client has; a failing call marks the source failed.
    void read() {
        while (!failed_) {
            UINT32 frames = 0;
            // A failing size query ends the loop for good: failed_ also keeps later wait() calls
            // from listening to this event.
            if (FAILED(capture_->GetNextPacketSize(&frames))) {
                failed_ = true;
                return;
            }
            if (frames == 0) {
                return;
            }
            BYTE* data = nullptr;
            DWORD flags = 0;
            UINT64 qpc_100ns = 0;
            // The device-position output is not asked for; qpc_100ns is the capture instant in
            // 100-ns units, the same units the timeline and now_100ns use.
            const HRESULT got = capture_->GetBuffer(&data, &frames, &flags, nullptr, &qpc_100ns);
            if (FAILED(got)) {
                failed_ = true;
                return;
            }
            // AUDCLNT_S_BUFFER_EMPTY is a success code, so FAILED lets it through; no buffer was
            // handed out, so there is nothing to release.
            if (got == AUDCLNT_S_BUFFER_EMPTY) {
                return;
            }
            // Before the timeline starts the packet is still released below, so it is dropped
            // rather than kept for later.
            if (shared_.timeline && frames > 0) {
                place(data, frames, flags, qpc_100ns);
            }
            if (FAILED(capture_->ReleaseBuffer(frames))) {
                failed_ = true;
            }
        }
    }

  private:
    WasapiSource(Shared& shared, ComPtr<IAudioClient> client)
        : shared_(shared), client_(std::move(client)) {}

    // Each step runs only if every earlier one succeeded: Initialize, then SetEventHandle and
    // GetService on the initialised client, then Start. The first failing HRESULT becomes the
    // error through check.
    Status start(DWORD extra_flags) {
        if (event_.get() == nullptr) {
            return check(HRESULT_FROM_WIN32(GetLastError()));
        }
        HRESULT hr =
            client_->Initialize(AUDCLNT_SHAREMODE_SHARED, WASAPI_STREAM_FLAGS | extra_flags,
                                WASAPI_BUFFER_DURATION, 0, &CAPTURE_FORMAT, nullptr);
        if (SUCCEEDED(hr))
            hr = client_->SetEventHandle(event_.get());
        if (SUCCEEDED(hr)) {
            hr = client_->GetService(__uuidof(IAudioCaptureClient),
                                     reinterpret_cast<void**>(capture_.GetAddressOf()));
        }
        // A successful GetService that leaves the pointer empty is still treated as a failure.
        if (SUCCEEDED(hr) && !capture_)
            hr = E_POINTER;
        if (SUCCEEDED(hr))
            hr = client_->Start();
        if (FAILED(hr)) {
            return check(hr);
        }
        // Only a fully started source is registered and later stopped.
        started_ = true;
        shared_.sources.push_back(this);
        return {};
    }

    // Worked example for a flagged timestamp: 480 frames give 480 * 10'000'000 / 48'000 = 100'000
    // units (10 ms), so the packet starts 10 ms before now and ends about now.
    void place(const BYTE* data, UINT32 frames, DWORD flags, UINT64 qpc_100ns) {
        // Without a good stamp the packet ends about now.
        const int64_t instant = (flags & AUDCLNT_BUFFERFLAGS_TIMESTAMP_ERROR) != 0
                                    ? now_100ns() - int64_t{frames} * 10'000'000 / 48'000
                                    : static_cast<int64_t>(qpc_100ns);
        const int64_t position = shared_.timeline->position(instant);
        // A silent packet's bytes are ignored and the lane gets that many frames of silence at the
        // packet's position.
        if ((flags & AUDCLNT_BUFFERFLAGS_SILENT) != 0) {
            lane_.place_silence(position, frames);
            return;
        }
        // Converts into samples_, which is reused from packet to packet; the tests check that
        // 16384 becomes 0.5 and -8192 becomes -0.25.
        float_from_pcm16(data, frames, samples_);
        lane_.place(position, samples_);
    }

    // Refers to the owning system's member, so its lifetime bounds this source.
    Shared& shared_;
    Event event_;  // closed last, once the client that signals it is gone
    ComPtr<IAudioClient> client_;
    ComPtr<IAudioCaptureClient> capture_;
    bool started_ = false;
    bool failed_ = false;
    Lane lane_;
    // Conversion buffer, reused for every packet.
    std::vector<float> samples_;
};

// Signals when Windows has activated the process-loopback client. Agile through the free-threaded
// marshaler: Windows calls it on a thread of its own.
class CompletionHandler final : public IActivateAudioInterfaceCompletionHandler {
  public:
    // The object starts with one reference, which Attach adopts. A null event returns the creation
    // error; otherwise the result is the marshaler's. On either failure the caller's ComPtr still
    // releases the handler.
    static HRESULT make(ComPtr<CompletionHandler>& handler) {
        handler.Attach(new CompletionHandler());
        if (handler->done_.get() == nullptr) {
            return HRESULT_FROM_WIN32(GetLastError());
        }
        return CoCreateFreeThreadedMarshaler(handler.Get(), &handler->marshaler_);
    }

    HANDLE done() const { return done_.get(); }

    // The object itself answers IAgileObject. IMarshal goes to the free-threaded marshaler, so COM
    // hands the same pointer to Windows' completion thread instead of a proxy.
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** object) override {
        if (object == nullptr) {
            return E_POINTER;
        }
        if (iid == __uuidof(IUnknown) ||
            iid == __uuidof(IActivateAudioInterfaceCompletionHandler) ||
            iid == __uuidof(IAgileObject)) {
            *object = static_cast<IActivateAudioInterfaceCompletionHandler*>(this);
            AddRef();
            return S_OK;
        }
        if (iid == __uuidof(IMarshal) && marshaler_) {
            return marshaler_->QueryInterface(iid, object);
        }
        *object = nullptr;
        return E_NOINTERFACE;
    }
    // Atomic because Windows adds and drops references from its own thread while the activating
    // thread holds one.
    ULONG STDMETHODCALLTYPE AddRef() override { return ++references_; }
    ULONG STDMETHODCALLTYPE Release() override {
        const ULONG left = --references_;
        if (left == 0) {
            delete this;
        }
        return left;
    }
    // Only signals; the waiting thread fetches the outcome itself through GetActivateResult.
    HRESULT STDMETHODCALLTYPE ActivateCompleted(IActivateAudioInterfaceAsyncOperation*) override {
        SetEvent(done_.get());
        return S_OK;
    }

  private:
    CompletionHandler() = default;
    ~CompletionHandler() = default;

    std::atomic<ULONG> references_{1};
    Event done_;
    ComPtr<IUnknown> marshaler_;
};

// Requests a loopback client for spec.process_id's process tree and blocks until Windows completes
// or ACTIVATION_TIMEOUT_MS passes. params lives on this stack frame, and
// ActivateAudioInterfaceAsync receives it through the blob.
Result<ComPtr<IAudioClient>> activate_process_loopback(const AudioSourceSpec& spec) {
    AUDIOCLIENT_ACTIVATION_PARAMS params{};
    params.ActivationType = AUDIOCLIENT_ACTIVATION_TYPE_PROCESS_LOOPBACK;
    params.ProcessLoopbackParams.TargetProcessId = spec.process_id;
    // Any kind other than INCLUDE_TREE selects exclude mode.
    params.ProcessLoopbackParams.ProcessLoopbackMode =
        spec.kind == INCLUDE_TREE ? PROCESS_LOOPBACK_MODE_INCLUDE_TARGET_PROCESS_TREE
                                  : PROCESS_LOOPBACK_MODE_EXCLUDE_TARGET_PROCESS_TREE;
    PROPVARIANT property{};
    property.vt = VT_BLOB;
    property.blob.cbSize = sizeof params;
    property.blob.pBlobData = reinterpret_cast<BYTE*>(&params);

    ComPtr<CompletionHandler> handler;
    ComPtr<IActivateAudioInterfaceAsyncOperation> operation;
    HRESULT hr = CompletionHandler::make(handler);
    if (SUCCEEDED(hr)) {
        hr = ActivateAudioInterfaceAsync(VIRTUAL_AUDIO_DEVICE_PROCESS_LOOPBACK,
                                         __uuidof(IAudioClient), &property, handler.Get(),
                                         &operation);
    }
    if (FAILED(hr)) {
        return fail(hresult_text(hr));
    }
    // The handler keeps its event alive should Windows complete after we gave up.
    if (WaitForSingleObject(handler->done(), ACTIVATION_TIMEOUT_MS) != WAIT_OBJECT_0) {
        return fail(ACTIVATION_TIMEOUT_TEXT);
    }
    // Two results are checked: the GetActivateResult call's own HRESULT, then the activation's.
    // Either one failing, or a null object, becomes the error text.
    HRESULT activated = E_FAIL;
    ComPtr<IUnknown> object;
    hr = operation->GetActivateResult(&activated, &object);
    if (SUCCEEDED(hr))
        hr = activated;
    if (SUCCEEDED(hr) && !object)
        hr = E_POINTER;
    ComPtr<IAudioClient> client;
    if (SUCCEEDED(hr))
        hr = object.As(&client);
    if (FAILED(hr)) {
        return fail(hresult_text(hr));
    }
    return client;
}

// Joins the constructing thread to COM's multithreaded apartment. The factory refuses a system
// whose CoInitializeEx failed, and CoUninitialize runs only after a successful join, S_FALSE
// included.
class WasapiCaptureSystem final : public CaptureSystem {
  public:
    explicit WasapiCaptureSystem(AudioClientActivator activate)
        : com_(CoInitializeEx(nullptr, COINIT_MULTITHREADED)), activate_(std::move(activate)) {}
    ~WasapiCaptureSystem() override {
        if (SUCCEEDED(com_)) {
            CoUninitialize();
        }
    }

    HRESULT com() const { return com_; }

    // SILENT succeeds with a null source rather than an error. When an activator was injected it
    // replaces both real paths. Only non-microphone clients get AUDCLNT_STREAMFLAGS_LOOPBACK.
    Result<std::unique_ptr<CaptureSource>> open(const AudioSourceSpec& spec) override {
        if (spec.kind == SILENT) {
            return std::unique_ptr<CaptureSource>();
        }
        if (spec.kind == APPLICATION) {
            // Sound by application name is the Linux desktop's fallback; Windows knows the
            // shared window's process.
            return fail(hresult_text(E_NOTIMPL));
        }
        const bool microphone = is_microphone(spec);
        auto client = activate_    ? activate_(spec)
                      : microphone ? default_endpoint_client(eCapture)
                                   : activate_process_loopback(spec);
        if (!client) {
            return fail(std::move(client).error());
        }
        return WasapiSource::start(shared_, std::move(*client),
                                   microphone ? 0 : AUDCLNT_STREAMFLAGS_LOOPBACK);
    }

    void start_timeline(TimelineStart start) override { shared_.timeline = start; }

    void wait(std::chrono::milliseconds bound) override {
        // A negative bound becomes 0, a plain poll. Very large bounds stop at INFINITE - 1, so the
        // wait always ends.
        const auto timeout =
            static_cast<DWORD>(std::clamp<int64_t>(bound.count(), 0, INFINITE - 1));
        std::vector<HANDLE> events;
        for (const WasapiSource* source : shared_.sources) {
            // Failed sources are left out, so their events no longer end the wait.
            // WaitForMultipleObjects accepts at most MAXIMUM_WAIT_OBJECTS (64) handles.
            if (!source->failed() && events.size() < MAXIMUM_WAIT_OBJECTS) {
                events.push_back(source->event());
            }
        }
        // With no live source this sleeps the whole bound, so a caller that loops on wait() is
        // still paced.
        if (events.empty()) {
            Sleep(timeout);
            return;
        }
        // The result is ignored: a timeout and a signal both lead to the reads below.
        WaitForMultipleObjects(static_cast<DWORD>(events.size()), events.data(), FALSE, timeout);
        // Every source, not only the one signalled: an idle one costs a single call.
        for (WasapiSource* source : shared_.sources) {
            // A failed source returns from read() at once, because its loop tests failed_ first.
            source->read();
        }
    }

  private:
    HRESULT com_;
    AudioClientActivator activate_;
    Shared shared_;
};

}  // namespace

// Each call of the returned factory builds a new system on the calling thread, joining that thread
// to the MTA, and gives it a copy of activate.
CaptureSystemFactory wasapi_capture(AudioClientActivator activate) {
    return [activate = std::move(activate)]() -> Result<std::unique_ptr<CaptureSystem>> {
        auto system = std::make_unique<WasapiCaptureSystem>(activate);
        if (FAILED(system->com())) {
            return fail(hresult_text(system->com()));
        }
        return std::unique_ptr<CaptureSystem>(std::move(system));
    };
}

}  // namespace lumivane
