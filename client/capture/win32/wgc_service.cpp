#include "client/capture/win32/wgc_service.h"

#include <winstring.h>

#include <atomic>
#include <cwchar>
#include <utility>

#include "client/capture/win32/wgc_interfaces.h"

namespace lumivane {
namespace {

using Microsoft::WRL::ComPtr;

// The runtime's entry points, taken from combase.dll at run time: a system without them fails the
// capture with a message instead of refusing to start the program.
struct Runtime {
    using GetFactory = HRESULT(WINAPI*)(HSTRING, REFIID, void**);
    using StringReference = HRESULT(WINAPI*)(PCWSTR, UINT32, HSTRING_HEADER*, HSTRING*);
    GetFactory get_factory = nullptr;
    StringReference string_reference = nullptr;
};

template <class F>
F entry_point(HMODULE module, const char* name) {
    return module ? reinterpret_cast<F>(reinterpret_cast<void*>(GetProcAddress(module, name)))
                  : nullptr;
}

const Runtime& runtime() {
    static const Runtime loaded = [] {
        const HMODULE combase = LoadLibraryW(L"combase.dll");
        return Runtime{
            entry_point<Runtime::GetFactory>(combase, "RoGetActivationFactory"),
            entry_point<Runtime::StringReference>(combase, "WindowsCreateStringReference")};
    }();
    return loaded;
}

template <class I>
HRESULT activation_factory(const wchar_t* class_name, ComPtr<I>& factory) {
    const Runtime& rt = runtime();
    if (!rt.get_factory || !rt.string_reference) {
        return HRESULT_FROM_WIN32(ERROR_PROC_NOT_FOUND);
    }
    HSTRING_HEADER header{};
    HSTRING name = nullptr;
    HRESULT hr = rt.string_reference(class_name, static_cast<UINT32>(std::wcslen(class_name)),
                                     &header, &name);
    if (SUCCEEDED(hr)) {
        hr = rt.get_factory(name, __uuidof(I),
                            reinterpret_cast<void**>(factory.ReleaseAndGetAddressOf()));
    }
    if (SUCCEEDED(hr) && !factory) {
        hr = E_POINTER;
    }
    return hr;
}

void close_object(IUnknown* object) {
    ComPtr<wgc::IClosable> closable;
    if (object && SUCCEEDED(object->QueryInterface(__uuidof(wgc::IClosable), &closable))) {
        closable->Close();
    }
}

// A delegate the runtime calls on its own threads: free-threaded (agile), reference-counted.
template <class Interface>
class Delegate : public Interface {
  public:
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** object) override {
        if (!object) {
            return E_POINTER;
        }
        if (iid == __uuidof(IUnknown) || iid == __uuidof(Interface) ||
            iid == __uuidof(IAgileObject)) {
            *object = static_cast<Interface*>(this);
            AddRef();
            return S_OK;
        }
        *object = nullptr;
        return E_NOINTERFACE;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return ++references_; }
    ULONG STDMETHODCALLTYPE Release() override {
        const ULONG left = --references_;
        if (left == 0) {
            delete this;
        }
        return left;
    }

  protected:
    virtual ~Delegate() = default;

  private:
    std::atomic<ULONG> references_{1};
};

class ItemClosedHandler final : public Delegate<wgc::IItemClosedHandler> {
  public:
    explicit ItemClosedHandler(std::function<void()> closed) : closed_(std::move(closed)) {}
    HRESULT STDMETHODCALLTYPE Invoke(wgc::IGraphicsCaptureItem*, IInspectable*) override {
        closed_();
        return S_OK;
    }

  private:
    std::function<void()> closed_;
};

class FrameArrivedHandler final : public Delegate<wgc::IFrameArrivedHandler> {
  public:
    explicit FrameArrivedHandler(std::function<HRESULT()> arrived) : arrived_(std::move(arrived)) {}
    HRESULT STDMETHODCALLTYPE Invoke(wgc::IDirect3D11CaptureFramePool*, IInspectable*) override {
        return arrived_();
    }

  private:
    std::function<HRESULT()> arrived_;
};

class AccessCompletedHandler final : public Delegate<wgc::IAccessStatusCompletedHandler> {
  public:
    explicit AccessCompletedHandler(HANDLE done) : done_(done) {}
    HRESULT STDMETHODCALLTYPE Invoke(wgc::IAccessStatusOperation*, AsyncStatus) override {
        SetEvent(done_);
        return S_OK;
    }

  private:
    HANDLE done_;
};

class WgcFrame final : public PoolFrame {
  public:
    explicit WgcFrame(ComPtr<wgc::IDirect3D11CaptureFrame> frame) : frame_(std::move(frame)) {}
    ~WgcFrame() override { close_object(frame_.Get()); }

    HRESULT texture(ComPtr<ID3D11Texture2D>* texture) override {
        ComPtr<IInspectable> surface;
        ComPtr<wgc::IDirect3DDxgiInterfaceAccess> access;
        HRESULT hr = frame_->get_Surface(&surface);
        if (SUCCEEDED(hr) && !surface) {
            hr = E_POINTER;
        }
        if (SUCCEEDED(hr)) {
            hr = surface.As(&access);
        }
        if (SUCCEEDED(hr)) {
            hr = access->GetInterface(__uuidof(ID3D11Texture2D),
                                      reinterpret_cast<void**>(texture->ReleaseAndGetAddressOf()));
        }
        return hr;
    }

    HRESULT system_relative_time(int64_t* time) override {
        wgc::TimeSpan span{};
        const HRESULT hr = frame_->get_SystemRelativeTime(&span);
        *time = span.Duration;
        return hr;
    }

    HRESULT content_size(int32_t* width, int32_t* height) override {
        wgc::SizeInt32 size{};
        const HRESULT hr = frame_->get_ContentSize(&size);
        *width = size.Width;
        *height = size.Height;
        return hr;
    }

  private:
    ComPtr<wgc::IDirect3D11CaptureFrame> frame_;
};

class WgcSession final : public CaptureSession {
  public:
    explicit WgcSession(ComPtr<wgc::IGraphicsCaptureSession> session)
        : session_(std::move(session)) {}

    HRESULT set_cursor_capture_enabled(bool enabled) override {
        ComPtr<wgc::IGraphicsCaptureSession2> session;
        HRESULT hr = session_.As(&session);
        return SUCCEEDED(hr) ? session->put_IsCursorCaptureEnabled(enabled) : hr;
    }
    HRESULT set_border_required(bool required) override {
        ComPtr<wgc::IGraphicsCaptureSession3> session;
        HRESULT hr = session_.As(&session);
        // Windows 10 has no border to turn off: it draws none around a capture.
        if (hr == E_NOINTERFACE) {
            return S_OK;
        }
        return SUCCEEDED(hr) ? session->put_IsBorderRequired(required) : hr;
    }
    HRESULT set_min_update_interval(int64_t interval) override {
        ComPtr<wgc::IGraphicsCaptureSession5> session;
        HRESULT hr = session_.As(&session);
        return SUCCEEDED(hr) ? session->put_MinUpdateInterval(wgc::TimeSpan{interval}) : hr;
    }
    HRESULT start() override { return session_->StartCapture(); }
    void close() override { close_object(session_.Get()); }

  private:
    ComPtr<wgc::IGraphicsCaptureSession> session_;
};

class WgcItem final : public CaptureItem {
  public:
    explicit WgcItem(ComPtr<wgc::IGraphicsCaptureItem> item) : item_(std::move(item)) {}

    HRESULT size(int32_t* width, int32_t* height) override {
        wgc::SizeInt32 size{};
        const HRESULT hr = item_->get_Size(&size);
        *width = size.Width;
        *height = size.Height;
        return hr;
    }
    HRESULT add_closed_handler(std::function<void()> closed) override {
        ComPtr<wgc::IItemClosedHandler> handler;
        handler.Attach(new ItemClosedHandler(std::move(closed)));
        EventRegistrationToken token{};
        return item_->add_Closed(handler.Get(), &token);
    }

    wgc::IGraphicsCaptureItem* get() const { return item_.Get(); }

  private:
    ComPtr<wgc::IGraphicsCaptureItem> item_;
};

class WgcPool final : public CapturePool {
  public:
    WgcPool(ComPtr<wgc::IDirect3D11CaptureFramePool> pool, ComPtr<wgc::IDirect3DDevice> device,
            int32_t buffers)
        : pool_(std::move(pool)), device_(std::move(device)), buffers_(buffers) {}

    HRESULT add_frame_arrived_handler(std::function<HRESULT()> arrived) override {
        ComPtr<wgc::IFrameArrivedHandler> handler;
        handler.Attach(new FrameArrivedHandler(std::move(arrived)));
        EventRegistrationToken token{};
        return pool_->add_FrameArrived(handler.Get(), &token);
    }
    HRESULT try_get_next_frame(std::unique_ptr<PoolFrame>* frame) override {
        ComPtr<wgc::IDirect3D11CaptureFrame> next;
        const HRESULT hr = pool_->TryGetNextFrame(&next);
        frame->reset(SUCCEEDED(hr) && next ? new WgcFrame(std::move(next)) : nullptr);
        return hr;
    }
    HRESULT recreate(PixelSize size) override {
        return pool_->Recreate(
            device_.Get(), wgc::PIXEL_FORMAT_BGRA8, buffers_,
            {static_cast<int32_t>(size.width), static_cast<int32_t>(size.height)});
    }
    HRESULT create_session(CaptureItem& item, std::unique_ptr<CaptureSession>* session) override {
        auto* ours = dynamic_cast<WgcItem*>(&item);
        if (!ours) {
            return E_INVALIDARG;
        }
        ComPtr<wgc::IGraphicsCaptureSession> made;
        HRESULT hr = pool_->CreateCaptureSession(ours->get(), &made);
        if (SUCCEEDED(hr) && !made) {
            hr = E_POINTER;
        }
        if (SUCCEEDED(hr)) {
            *session = std::make_unique<WgcSession>(std::move(made));
        }
        return hr;
    }
    void close() override { close_object(pool_.Get()); }

  private:
    ComPtr<wgc::IDirect3D11CaptureFramePool> pool_;
    ComPtr<wgc::IDirect3DDevice> device_;  // the runtime's wrapper of the capture's device
    int32_t buffers_;
};

}  // namespace

WgcService::WgcService() {
    mta_ = SUCCEEDED(CoIncrementMTAUsage(&mta_cookie_));
}

WgcService::~WgcService() {
    if (mta_) {
        CoDecrementMTAUsage(mta_cookie_);
    }
}

HRESULT WgcService::create_item(SourceId source, std::unique_ptr<CaptureItem>* item) {
    ComPtr<wgc::IGraphicsCaptureItemInterop> interop;
    HRESULT hr = activation_factory(wgc::ITEM_CLASS, interop);
    ComPtr<wgc::IGraphicsCaptureItem> made;
    if (SUCCEEDED(hr)) {
        void** out = reinterpret_cast<void**>(made.ReleaseAndGetAddressOf());
        const auto handle = static_cast<uintptr_t>(source.handle);
        hr = source.kind == SourceKind::Monitor
                 ? interop->CreateForMonitor(reinterpret_cast<HMONITOR>(handle),
                                             __uuidof(wgc::IGraphicsCaptureItem), out)
                 : interop->CreateForWindow(reinterpret_cast<HWND>(handle),
                                            __uuidof(wgc::IGraphicsCaptureItem), out);
    }
    if (SUCCEEDED(hr) && !made) {
        hr = E_POINTER;
    }
    if (SUCCEEDED(hr)) {
        *item = std::make_unique<WgcItem>(std::move(made));
    }
    return hr;
}

HRESULT WgcService::request_borderless_access(int32_t* status) {
    ComPtr<wgc::IGraphicsCaptureAccessStatics> access;
    HRESULT hr = activation_factory(wgc::ACCESS_CLASS, access);
    // Windows 10 has no such request (nor a border to lose): there is nothing to ask.
    if (hr == REGDB_E_CLASSNOTREG || hr == E_NOINTERFACE) {
        *status = 0;
        return S_OK;
    }
    ComPtr<wgc::IAccessStatusOperation> operation;
    if (SUCCEEDED(hr)) {
        hr = access->RequestAccessAsync(wgc::ACCESS_KIND_BORDERLESS, &operation);
    }
    if (SUCCEEDED(hr) && !operation) {
        hr = E_POINTER;
    }
    ComPtr<IAsyncInfo> info;
    if (SUCCEEDED(hr)) {
        hr = operation.As(&info);
    }
    AsyncStatus progress = Started;
    if (SUCCEEDED(hr)) {
        hr = info->get_Status(&progress);
    }
    if (SUCCEEDED(hr) && progress == Started) {
        // The person may be asked; the answer comes when they give it.
        const HANDLE done = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        if (!done) {
            return HRESULT_FROM_WIN32(GetLastError());
        }
        ComPtr<wgc::IAccessStatusCompletedHandler> handler;
        handler.Attach(new AccessCompletedHandler(done));
        hr = operation->put_Completed(handler.Get());
        if (SUCCEEDED(hr)) {
            WaitForSingleObject(done, INFINITE);
        }
        // The handler has run, or was never registered: the event is no longer needed.
        CloseHandle(done);
    }
    if (SUCCEEDED(hr)) {
        hr = operation->GetResults(status);
    }
    return hr;
}

HRESULT WgcService::create_frame_pool(ID3D11Device& device, int32_t buffers, PixelSize size,
                                      std::unique_ptr<CapturePool>* pool) {
    ComPtr<IDXGIDevice> dxgi;
    HRESULT hr = device.QueryInterface(__uuidof(IDXGIDevice), &dxgi);
    const auto wrap = entry_point<wgc::CreateDirect3D11DeviceFromDXGIDeviceFn>(
        GetModuleHandleW(L"d3d11.dll"), "CreateDirect3D11DeviceFromDXGIDevice");
    if (SUCCEEDED(hr) && !wrap) {
        hr = HRESULT_FROM_WIN32(ERROR_PROC_NOT_FOUND);
    }
    ComPtr<IInspectable> wrapped;
    if (SUCCEEDED(hr)) {
        hr = wrap(dxgi.Get(), &wrapped);
    }
    if (SUCCEEDED(hr) && !wrapped) {
        hr = E_POINTER;
    }
    ComPtr<wgc::IDirect3DDevice> runtime_device;
    if (SUCCEEDED(hr)) {
        hr = wrapped.As(&runtime_device);
    }
    ComPtr<wgc::IDirect3D11CaptureFramePoolStatics2> statics;
    if (SUCCEEDED(hr)) {
        hr = activation_factory(wgc::FRAME_POOL_CLASS, statics);
    }
    ComPtr<wgc::IDirect3D11CaptureFramePool> made;
    if (SUCCEEDED(hr)) {
        hr = statics->CreateFreeThreaded(
            runtime_device.Get(), wgc::PIXEL_FORMAT_BGRA8, buffers,
            {static_cast<int32_t>(size.width), static_cast<int32_t>(size.height)}, &made);
    }
    if (SUCCEEDED(hr) && !made) {
        hr = E_POINTER;
    }
    if (SUCCEEDED(hr)) {
        *pool = std::make_unique<WgcPool>(std::move(made), std::move(runtime_device), buffers);
    }
    return hr;
}

}  // namespace lumivane
