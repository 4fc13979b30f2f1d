// The few Windows Runtime interfaces of Windows.Graphics.Capture (and its Direct3D interop) that
// the screen capture calls. MinGW-w64 ships the runtime's base (IInspectable, HSTRING, IAsyncInfo)
// but not these; its windows.foundation.h does not compile as C++, so IClosable and TimeSpan are
// here too. They are declared from their published interface identifiers, each with its methods in
// vtable order after IInspectable's (or IUnknown's, for the interop interfaces and the delegates).
// Methods the capture never calls keep their slot under their real name with an opaque argument.
// Our own namespace keeps them apart from the ABI namespace of a later MinGW that may declare them
// too.
#pragma once

#include <asyncinfo.h>
#include <d3d11.h>
#include <dxgi.h>
#include <eventtoken.h>
#include <inspectable.h>

#include <cstdint>

namespace lumivane::wgc {

struct TimeSpan {    // Windows.Foundation.TimeSpan
    INT64 Duration;  // 100-nanosecond units
};

MIDL_INTERFACE("30d5a829-7fa4-4026-83bb-d75bae4ea99e")
IClosable : public IInspectable {
    virtual HRESULT STDMETHODCALLTYPE Close() = 0;
};

struct SizeInt32 {  // Windows.Graphics.SizeInt32
    int32_t Width;
    int32_t Height;
};

// Windows.Graphics.DirectX.DirectXPixelFormat: B8G8R8A8UIntNormalized.
inline constexpr int32_t PIXEL_FORMAT_BGRA8 = 87;
// Windows.Graphics.Capture.GraphicsCaptureAccessKind.
inline constexpr int32_t ACCESS_KIND_BORDERLESS = 0;

// Windows.Graphics.DirectX.Direct3D11.IDirect3DDevice (its one method, Trim, is never called).
MIDL_INTERFACE("a37624ab-8d5f-4650-9d3e-9eae3d9bc670")
IDirect3DDevice : public IInspectable {
    virtual HRESULT STDMETHODCALLTYPE Trim() = 0;
};

// The interop side of a Direct3D surface or device: the DXGI object behind it.
MIDL_INTERFACE("a9b3d012-3df2-4ee3-b8d1-8695f457d3c1")
IDirect3DDxgiInterfaceAccess : public IUnknown {
    virtual HRESULT STDMETHODCALLTYPE GetInterface(REFIID iid, void** object) = 0;
};

struct IGraphicsCaptureItem;
struct IGraphicsCaptureSession;
struct IDirect3D11CaptureFrame;
struct IDirect3D11CaptureFramePool;

// TypedEventHandler<GraphicsCaptureItem, Object>: the item's Closed event.
MIDL_INTERFACE("e9c610c0-a68c-5bd9-8021-8589346eeee2")
IItemClosedHandler : public IUnknown {
    virtual HRESULT STDMETHODCALLTYPE Invoke(IGraphicsCaptureItem * sender,
                                             IInspectable * args) = 0;
};

// TypedEventHandler<Direct3D11CaptureFramePool, Object>: the pool's FrameArrived event.
MIDL_INTERFACE("51a947f7-79cf-5a3e-a3a5-1289cfa6dfe8")
IFrameArrivedHandler : public IUnknown {
    virtual HRESULT STDMETHODCALLTYPE Invoke(IDirect3D11CaptureFramePool * sender,
                                             IInspectable * args) = 0;
};

MIDL_INTERFACE("79c3f95b-31f7-4ec2-a464-632ef5d30760")
IGraphicsCaptureItem : public IInspectable {
    virtual HRESULT STDMETHODCALLTYPE get_DisplayName(HSTRING * value) = 0;
    virtual HRESULT STDMETHODCALLTYPE get_Size(SizeInt32 * value) = 0;
    virtual HRESULT STDMETHODCALLTYPE add_Closed(IItemClosedHandler * handler,
                                                 EventRegistrationToken * token) = 0;
    virtual HRESULT STDMETHODCALLTYPE remove_Closed(EventRegistrationToken token) = 0;
};

// The activation factory of GraphicsCaptureItem, for items of a window or a monitor.
MIDL_INTERFACE("3628e81b-3cac-4c60-b7f4-23ce0e0c3356")
IGraphicsCaptureItemInterop : public IUnknown {
    virtual HRESULT STDMETHODCALLTYPE CreateForWindow(HWND window, REFIID iid, void** item) = 0;
    virtual HRESULT STDMETHODCALLTYPE CreateForMonitor(HMONITOR monitor, REFIID iid,
                                                       void** item) = 0;
};

MIDL_INTERFACE("fa50c623-38da-4b32-acf3-fa9734ad800e")
IDirect3D11CaptureFrame : public IInspectable {
    // An IDirect3DSurface; only its IDirect3DDxgiInterfaceAccess is used.
    virtual HRESULT STDMETHODCALLTYPE get_Surface(IInspectable * *value) = 0;
    virtual HRESULT STDMETHODCALLTYPE get_SystemRelativeTime(TimeSpan * value) = 0;
    virtual HRESULT STDMETHODCALLTYPE get_ContentSize(SizeInt32 * value) = 0;
};

MIDL_INTERFACE("24eb6d22-1975-422e-82e7-780dbd8ddf24")
IDirect3D11CaptureFramePool : public IInspectable {
    virtual HRESULT STDMETHODCALLTYPE Recreate(IDirect3DDevice * device, int32_t pixel_format,
                                               INT32 buffers, SizeInt32 size) = 0;
    virtual HRESULT STDMETHODCALLTYPE TryGetNextFrame(IDirect3D11CaptureFrame * *frame) = 0;
    virtual HRESULT STDMETHODCALLTYPE add_FrameArrived(IFrameArrivedHandler * handler,
                                                       EventRegistrationToken * token) = 0;
    virtual HRESULT STDMETHODCALLTYPE remove_FrameArrived(EventRegistrationToken token) = 0;
    virtual HRESULT STDMETHODCALLTYPE CreateCaptureSession(IGraphicsCaptureItem * item,
                                                           IGraphicsCaptureSession * *session) = 0;
    virtual HRESULT STDMETHODCALLTYPE get_DispatcherQueue(IInspectable * *value) = 0;
};

// Direct3D11CaptureFramePool's statics for a pool whose events come on the system's threads.
MIDL_INTERFACE("589b103f-6bbc-5df5-a991-02e28b3b66d5")
IDirect3D11CaptureFramePoolStatics2 : public IInspectable {
    virtual HRESULT STDMETHODCALLTYPE CreateFreeThreaded(
        IDirect3DDevice * device, int32_t pixel_format, INT32 buffers, SizeInt32 size,
        IDirect3D11CaptureFramePool * *pool) = 0;
};

MIDL_INTERFACE("814e42a9-f70f-4ad7-939b-fddcc6eb880d")
IGraphicsCaptureSession : public IInspectable {
    virtual HRESULT STDMETHODCALLTYPE StartCapture() = 0;
};

MIDL_INTERFACE("2c39ae40-7d2e-5044-804e-8b6799d4cf9e")
IGraphicsCaptureSession2 : public IInspectable {
    virtual HRESULT STDMETHODCALLTYPE get_IsCursorCaptureEnabled(boolean * value) = 0;
    virtual HRESULT STDMETHODCALLTYPE put_IsCursorCaptureEnabled(boolean value) = 0;
};

MIDL_INTERFACE("f2cdd966-22ae-5ea1-9596-3a289344c3be")
IGraphicsCaptureSession3 : public IInspectable {
    virtual HRESULT STDMETHODCALLTYPE get_IsBorderRequired(boolean * value) = 0;
    virtual HRESULT STDMETHODCALLTYPE put_IsBorderRequired(boolean value) = 0;
};

MIDL_INTERFACE("67c0ea62-1f85-5061-925a-239be0ac09cb")
IGraphicsCaptureSession5 : public IInspectable {
    virtual HRESULT STDMETHODCALLTYPE get_MinUpdateInterval(TimeSpan * value) = 0;
    virtual HRESULT STDMETHODCALLTYPE put_MinUpdateInterval(TimeSpan value) = 0;
};

struct IAccessStatusOperation;

// AsyncOperationCompletedHandler<AppCapabilityAccessStatus>.
MIDL_INTERFACE("6ea0f2e9-bc97-58e8-a3a6-c829b9e5f2aa")
IAccessStatusCompletedHandler : public IUnknown {
    virtual HRESULT STDMETHODCALLTYPE Invoke(IAccessStatusOperation * operation,
                                             AsyncStatus status) = 0;
};

// IAsyncOperation<AppCapabilityAccessStatus>; the status is an enumeration (Int32).
MIDL_INTERFACE("827caf42-5fe6-5b5b-84ce-c44834134d3d")
IAccessStatusOperation : public IInspectable {
    virtual HRESULT STDMETHODCALLTYPE put_Completed(IAccessStatusCompletedHandler * handler) = 0;
    virtual HRESULT STDMETHODCALLTYPE get_Completed(IAccessStatusCompletedHandler * *handler) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetResults(int32_t * status) = 0;
};

MIDL_INTERFACE("743ed370-06ec-5040-a58a-901f0f757095")
IGraphicsCaptureAccessStatics : public IInspectable {
    virtual HRESULT STDMETHODCALLTYPE RequestAccessAsync(int32_t kind,
                                                         IAccessStatusOperation * *operation) = 0;
};

// d3d11.dll's wrapper of a DXGI device as a Windows Runtime IDirect3DDevice; looked up at run
// time so that a system without it fails the capture, not the program's start.
using CreateDirect3D11DeviceFromDXGIDeviceFn = HRESULT(WINAPI*)(IDXGIDevice*, IInspectable**);

inline constexpr wchar_t ITEM_CLASS[] = L"Windows.Graphics.Capture.GraphicsCaptureItem";
inline constexpr wchar_t FRAME_POOL_CLASS[] =
    L"Windows.Graphics.Capture.Direct3D11CaptureFramePool";
inline constexpr wchar_t ACCESS_CLASS[] = L"Windows.Graphics.Capture.GraphicsCaptureAccess";

}  // namespace lumivane::wgc

__CRT_UUID_DECL(lumivane::wgc::IClosable, 0x30d5a829, 0x7fa4, 0x4026, 0x83, 0xbb, 0xd7, 0x5b, 0xae,
                0x4e, 0xa9, 0x9e)
__CRT_UUID_DECL(lumivane::wgc::IDirect3DDevice, 0xa37624ab, 0x8d5f, 0x4650, 0x9d, 0x3e, 0x9e, 0xae,
                0x3d, 0x9b, 0xc6, 0x70)
__CRT_UUID_DECL(lumivane::wgc::IDirect3DDxgiInterfaceAccess, 0xa9b3d012, 0x3df2, 0x4ee3, 0xb8, 0xd1,
                0x86, 0x95, 0xf4, 0x57, 0xd3, 0xc1)
__CRT_UUID_DECL(lumivane::wgc::IItemClosedHandler, 0xe9c610c0, 0xa68c, 0x5bd9, 0x80, 0x21, 0x85,
                0x89, 0x34, 0x6e, 0xee, 0xe2)
__CRT_UUID_DECL(lumivane::wgc::IFrameArrivedHandler, 0x51a947f7, 0x79cf, 0x5a3e, 0xa3, 0xa5, 0x12,
                0x89, 0xcf, 0xa6, 0xdf, 0xe8)
__CRT_UUID_DECL(lumivane::wgc::IGraphicsCaptureItem, 0x79c3f95b, 0x31f7, 0x4ec2, 0xa4, 0x64, 0x63,
                0x2e, 0xf5, 0xd3, 0x07, 0x60)
__CRT_UUID_DECL(lumivane::wgc::IGraphicsCaptureItemInterop, 0x3628e81b, 0x3cac, 0x4c60, 0xb7, 0xf4,
                0x23, 0xce, 0x0e, 0x0c, 0x33, 0x56)
__CRT_UUID_DECL(lumivane::wgc::IDirect3D11CaptureFrame, 0xfa50c623, 0x38da, 0x4b32, 0xac, 0xf3,
                0xfa, 0x97, 0x34, 0xad, 0x80, 0x0e)
__CRT_UUID_DECL(lumivane::wgc::IDirect3D11CaptureFramePool, 0x24eb6d22, 0x1975, 0x422e, 0x82, 0xe7,
                0x78, 0x0d, 0xbd, 0x8d, 0xdf, 0x24)
__CRT_UUID_DECL(lumivane::wgc::IDirect3D11CaptureFramePoolStatics2, 0x589b103f, 0x6bbc, 0x5df5,
                0xa9, 0x91, 0x02, 0xe2, 0x8b, 0x3b, 0x66, 0xd5)
__CRT_UUID_DECL(lumivane::wgc::IGraphicsCaptureSession, 0x814e42a9, 0xf70f, 0x4ad7, 0x93, 0x9b,
                0xfd, 0xdc, 0xc6, 0xeb, 0x88, 0x0d)
__CRT_UUID_DECL(lumivane::wgc::IGraphicsCaptureSession2, 0x2c39ae40, 0x7d2e, 0x5044, 0x80, 0x4e,
                0x8b, 0x67, 0x99, 0xd4, 0xcf, 0x9e)
__CRT_UUID_DECL(lumivane::wgc::IGraphicsCaptureSession3, 0xf2cdd966, 0x22ae, 0x5ea1, 0x95, 0x96,
                0x3a, 0x28, 0x93, 0x44, 0xc3, 0xbe)
__CRT_UUID_DECL(lumivane::wgc::IGraphicsCaptureSession5, 0x67c0ea62, 0x1f85, 0x5061, 0x92, 0x5a,
                0x23, 0x9b, 0xe0, 0xac, 0x09, 0xcb)
__CRT_UUID_DECL(lumivane::wgc::IAccessStatusCompletedHandler, 0x6ea0f2e9, 0xbc97, 0x58e8, 0xa3,
                0xa6, 0xc8, 0x29, 0xb9, 0xe5, 0xf2, 0xaa)
__CRT_UUID_DECL(lumivane::wgc::IAccessStatusOperation, 0x827caf42, 0x5fe6, 0x5b5b, 0x84, 0xce, 0xc4,
                0x48, 0x34, 0x13, 0x4d, 0x3d)
__CRT_UUID_DECL(lumivane::wgc::IGraphicsCaptureAccessStatics, 0x743ed370, 0x06ec, 0x5040, 0xa5,
                0x8a, 0x90, 0x1f, 0x0f, 0x75, 0x70, 0x95)
