/*
 * Shows decoded video pictures in a window through a Direct3D 11 flip-model swap chain, converting
 * YCbCr to BGRA either with the GPU's video processor or with a pixel shader. A presenter is
 * opened once: the swap chain first, then a conversion chosen by the options and by what the
 * device supports. Each present call clamps the crop, takes back buffer 0, has the conversion draw
 * the letterboxed picture, draws the statistics panel over it when shown, and presents. The
 * panel's text is laid out with GDI into a premultiplied BGRA image that set_overlay uploads into
 * a sampled texture. The device context is shared with the decoder, so each quad draw sets its
 * whole state, and resizing and destruction unbind and flush before the swap chain's buffers
 * change.
 */
#include "client/watch/win32/d3d11_presenter.h"

#include <d3d11_1.h>
#include <d3dcompiler.h>
#include <dxgi1_2.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/win32/hresult.h"
#include "client/watch/overlay_panel_style.h"
#include "client/watch/win32/gpu_picture.h"

namespace lumivane {
namespace {

using Microsoft::WRL::ComPtr;

// The largest 2D texture side that Direct3D 11 guarantees: larger pictures are refused, and larger
// panel images are cut down to it.
constexpr int32_t MAX_TEXTURE_SIDE = D3D11_REQ_TEXTURE2D_U_OR_V_DIMENSION;  // 16384

// ---------------------------------------------------------------------------------------------
// Pictures as given

// The picture's visible part, clamped into its frame; an error for a picture that cannot be drawn.
Result<CropRect> visible_part(const DecodedPicture& picture) {
    // Both sides are taken as 64-bit values, so the limit checks and the clamps below compare wide
    // integers.
    const auto w = static_cast<int64_t>(picture.width), h = static_cast<int64_t>(picture.height);
    // A zero side or a side beyond the texture limit cannot become a texture, so the picture is
    // refused before anything is allocated.
    if (w == 0 || h == 0 || w > MAX_TEXTURE_SIDE || h > MAX_TEXTURE_SIDE) {
        return fail("the picture's size (" + std::to_string(w) + " × " + std::to_string(h) +
                    ") cannot be shown");
    }
    // Each crop edge is pulled into [0, limit]. For example, a right edge of 1930 on a 1920-wide
    // picture becomes 1920, and a negative left edge becomes 0.
    auto clamp = [](int32_t v, int64_t limit) {
        return static_cast<int32_t>(std::clamp<int64_t>(v, 0, limit));
    };
    const CropRect crop{clamp(picture.crop.left, w), clamp(picture.crop.top, h),
                        clamp(picture.crop.right, w), clamp(picture.crop.bottom, h)};
    // Clamping can collapse the crop. With left 2000 and right 2100 on a 1920-wide picture, both
    // edges become 1920 and nothing lies between them, so the picture is refused here rather than
    // drawn empty.
    if (crop.width() <= 0 || crop.height() <= 0) {
        return fail("the picture's visible part lies outside it");
    }
    return crop;
}

// Planes in memory: present, and with rows at least as long as the picture's.
Status check_planes(const DecodedPicture& picture) {
    // Minimum bytes per row for each plane: luma is w, and chroma is half of w rounded up. NV12
    // chroma interleaves Cb and Cr, so its row is twice that. For w = 1281, cw = 641: NV12 needs
    // 1281 and 1282, planar needs 1281, 641 and 641.
    const bool nv12 = picture.format == PictureFormat::NV12;
    const int64_t w = picture.width, cw = (w + 1) / 2;
    const int64_t row_bytes[3] = {w, nv12 ? 2 * cw : cw, cw};
    // NV12 has only two planes, so the third plane's pointer and stride are checked only for
    // planar chroma.
    for (int i = 0; i < (nv12 ? 2 : 3); ++i) {
        if (!picture.planes[i].data || picture.planes[i].stride < row_bytes[i]) {
            return fail("the picture's planes are missing or narrower than the picture");
        }
    }
    return {};
}

// Describes a plain 2D texture with one mip level, one array slice and no multisampling; callers
// choose the usage, the bind flags and the CPU access.
D3D11_TEXTURE2D_DESC texture_desc(DXGI_FORMAT format, UINT width, UINT height, D3D11_USAGE usage,
                                  UINT bind_flags, UINT cpu_access = 0) {
    D3D11_TEXTURE2D_DESC desc{};
    desc.Width = width;
    desc.Height = height;
    desc.MipLevels = 1;
    desc.ArraySize = 1;
    desc.Format = format;
    desc.SampleDesc.Count = 1;
    desc.Usage = usage;
    desc.BindFlags = bind_flags;
    desc.CPUAccessFlags = cpu_access;
    return desc;
}

// A texture the shaders sample, with its view, refilled from memory for every picture or panel.
struct SampledTexture {
    ComPtr<ID3D11Texture2D> texture;
    ComPtr<ID3D11ShaderResourceView> view;
    // The size and format the texture was created with, compared by upload_texture to decide
    // whether the existing texture can take the new data.
    UINT width = 0, height = 0;
    DXGI_FORMAT format = DXGI_FORMAT_UNKNOWN;
};

// Copies `data` (rows `pitch` bytes apart) into `sampled`, which is made anew only when the size
// or the format changes.
Status upload_texture(const GpuDevice& gpu, SampledTexture& sampled, DXGI_FORMAT format, UINT width,
                      UINT height, const void* data, UINT pitch) {
    // A texture is reused only when its size and format match exactly; any difference drops both
    // the texture and its view and creates them again.
    if (!sampled.texture || sampled.width != width || sampled.height != height ||
        sampled.format != format) {
        // Clearing first releases the old texture and view before the new ones are created, so the
        // two never coexist.
        sampled = {};
        const auto desc =
            texture_desc(format, width, height, D3D11_USAGE_DEFAULT, D3D11_BIND_SHADER_RESOURCE);
        HRESULT hr = gpu.device->CreateTexture2D(&desc, nullptr, &sampled.texture);
        if (SUCCEEDED(hr)) {
            hr =
                gpu.device->CreateShaderResourceView(sampled.texture.Get(), nullptr, &sampled.view);
        }
        if (FAILED(hr)) {
            // On any failure the record is cleared entirely, so the next call tries creation again
            // instead of finding a texture without a view or with stale sizes.
            sampled = {};
            return fail(hresult_text(hr));
        }
        sampled.width = width;
        sampled.height = height;
        sampled.format = format;
    }
    // The whole subresource is replaced. `pitch` is the source's row spacing, so padded decoder
    // rows need no repacking; the depth pitch is unused for a 2D texture.
    gpu.context->UpdateSubresource(sampled.texture.Get(), 0, nullptr, data, pitch, 0);
    return {};
}

// ---------------------------------------------------------------------------------------------
// Shaders: the pixel-shader conversion and the statistics panel

// A quad over the viewport made from the vertex index alone (no vertex buffer), and two pixel
// shaders. Wine's compiler knows neither calls of user-defined functions nor the ternary operator.
constexpr char SHADER_SOURCE[] = R"(
struct Corner {
    float4 position : SV_Position;
    float2 at : TEXCOORD0;  // 0..1 across the quad from its top-left corner
};

Corner quad(uint id : SV_VertexID) {
    Corner corner;
    corner.at = float2(id & 1, id >> 1);
    corner.position = float4(corner.at.x * 2 - 1, 1 - corner.at.y * 2, 0, 1);
    return corner;
}

cbuffer Conversion : register(b0) {
    float4 crop;           // left, top, right, bottom in luma texture coordinates
    float4 luma_bounds;    // the texel centres at the crop's edges
    float4 chroma_bounds;
    float2 chroma_scale;   // luma to chroma texture coordinates
    float2 chroma_shift;
    float3 black;          // Y, Cb, Cr of black
    float interleaved;     // 1: Cb and Cr share one texture (NV12)
    float4 to_r;           // what Y, Cb and Cr add to R, G and B
    float4 to_g;
    float4 to_b;
};

Texture2D luma : register(t0);
Texture2D chroma_b : register(t1);  // Cb, or Cb and Cr interleaved
Texture2D chroma_r : register(t2);
Texture2D panel_image : register(t3);
SamplerState bilinear : register(s0);

// Chroma is sampled half a luma pixel to the right: H.264's 4:2:0 chroma sits on the left luma
// column, not between the two. Samples are clamped to texel centres inside the crop, so that no
// coded padding bleeds into the edges.
float4 picture(Corner corner) : SV_Target {
    float2 t = lerp(crop.xy, crop.zw, corner.at);
    float y = luma.Sample(bilinear, clamp(t, luma_bounds.xy, luma_bounds.zw)).r;
    float2 tc = clamp(t * chroma_scale + chroma_shift, chroma_bounds.xy, chroma_bounds.zw);
    float4 b = chroma_b.Sample(bilinear, tc);
    float r = lerp(chroma_r.Sample(bilinear, tc).r, b.g, interleaved);
    float3 ycc = float3(y, b.r, r) - black;
    return float4(saturate(float3(dot(to_r.xyz, ycc), dot(to_g.xyz, ycc), dot(to_b.xyz, ycc))), 1);
}

float4 panel(Corner corner) : SV_Target {
    return panel_image.Sample(bilinear, corner.at);
}
)";

// The layout of the Conversion constant buffer above.
struct ConversionConstants {
    // The field order and sizes must match the HLSL cbuffer exactly. Each float4 fills one 16-byte
    // register; chroma_scale with chroma_shift, and black with interleaved, each share one. That
    // makes 32 floats, 128 bytes.
    float crop[4];
    float luma_bounds[4];
    float chroma_bounds[4];
    float chroma_scale[2];
    float chroma_shift[2];
    float black[3];
    float interleaved;
    float to_r[4];
    float to_g[4];
    float to_b[4];
};
// Constant buffers must be a multiple of 16 bytes long; this struct's 128 bytes are eight
// registers.
static_assert(sizeof(ConversionConstants) % 16 == 0);

// Compiles one entry point of SHADER_SOURCE for one shader profile, returning its bytecode or an
// error that carries the compiler's log.
Result<ComPtr<ID3DBlob>> compile(const char* entry, const char* target) {
    // Windows 10 and later carry d3dcompiler_47.dll in System32 (Wine has its own). Loaded at run
    // time, from System32 only, so that a PC without it still watches through the video processor.
    // It stays loaded: later presenters compile again.
    static const pD3DCompile d3d_compile = []() -> pD3DCompile {
        // LOAD_LIBRARY_SEARCH_SYSTEM32 confines the search to System32, so a same-named DLL next
        // to the executable or in the working directory is not picked up.
        HMODULE module =
            LoadLibraryExW(L"d3dcompiler_47.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
        // A null result is kept in the static, so every later call reports the missing compiler
        // without trying to load it again.
        if (!module) {
            return nullptr;
        }
        return reinterpret_cast<pD3DCompile>(
            reinterpret_cast<void*>(GetProcAddress(module, "D3DCompile")));
    }();
    if (!d3d_compile) {
        return fail("the shader compiler (d3dcompiler_47.dll) is missing");
    }
    ComPtr<ID3DBlob> code, errors;
    // The length leaves out the array's terminating NUL. No defines or includes are passed, and
    // the file name appears only in error messages.
    const HRESULT hr =
        d3d_compile(SHADER_SOURCE, sizeof SHADER_SOURCE - 1, "presenter.hlsl", nullptr, nullptr,
                    entry, target, D3DCOMPILE_OPTIMIZATION_LEVEL3, 0, &code, &errors);
    if (FAILED(hr)) {
        // The compiler's own log is preferred over the bare HRESULT text; its trailing NULs and
        // whitespace are trimmed so the message ends cleanly.
        std::string log = errors ? std::string(static_cast<const char*>(errors->GetBufferPointer()),
                                               errors->GetBufferSize())
                                 : hresult_text(hr);
        while (!log.empty() &&
               (log.back() == '\0' || std::isspace(static_cast<uint8_t>(log.back())))) {
            log.pop_back();
        }
        return fail("the video shader does not compile: " + log);
    }
    return code;
}

// What both ways of drawing share for the graphics pipeline: the quad, the shaders, their states.
struct Pipeline {
    ComPtr<ID3D11VertexShader> quad;
    ComPtr<ID3D11PixelShader> picture;
    ComPtr<ID3D11PixelShader> panel;
    ComPtr<ID3D11SamplerState> bilinear;
    ComPtr<ID3D11BlendState> premultiplied;  // the panel over the picture
    // The one constant buffer that ShaderConversion refills with ConversionConstants before each
    // picture is drawn.
    ComPtr<ID3D11Buffer> constants;
};

// Builds every pipeline object in turn, carrying one HRESULT through the steps. The first failure
// skips the rest and becomes the returned error; a compile failure returns its log at once.
Result<std::shared_ptr<const Pipeline>> make_pipeline(ID3D11Device& device) {
    auto pipeline = std::make_shared<Pipeline>();
    // The vs_4_0 and ps_4_0 profiles run on feature level 10_0 hardware and above.
    auto vertex = compile("quad", "vs_4_0");
    if (!vertex) {
        return fail(std::move(vertex).error());
    }
    HRESULT hr = device.CreateVertexShader((*vertex)->GetBufferPointer(),
                                           (*vertex)->GetBufferSize(), nullptr, &pipeline->quad);
    // Both pixel shaders come from the same source. The loop stops once a creation has failed, so
    // that failing hr reaches the checks below.
    for (const char* entry : {"picture", "panel"}) {
        if (FAILED(hr)) {
            break;
        }
        auto pixel = compile(entry, "ps_4_0");
        if (!pixel) {
            return fail(std::move(pixel).error());
        }
        // The entry is compared by its text: two equal string literals need not share one address.
        auto& shader = entry == std::string_view("picture") ? pipeline->picture : pipeline->panel;
        hr = device.CreatePixelShader((*pixel)->GetBufferPointer(), (*pixel)->GetBufferSize(),
                                      nullptr, &shader);
    }
    if (SUCCEEDED(hr)) {
        D3D11_SAMPLER_DESC sampler{};
        // Linear filtering does the scaling. Clamp addressing keeps edge samples from wrapping
        // around to the opposite side of the texture.
        sampler.Filter = D3D11_FILTER_MIN_MAG_MIP_LINEAR;
        sampler.AddressU = sampler.AddressV = sampler.AddressW = D3D11_TEXTURE_ADDRESS_CLAMP;
        sampler.ComparisonFunc = D3D11_COMPARISON_NEVER;
        sampler.MaxLOD = D3D11_FLOAT32_MAX;
        hr = device.CreateSamplerState(&sampler, &pipeline->bilinear);
    }
    if (SUCCEEDED(hr)) {
        D3D11_BLEND_DESC blend{};
        D3D11_RENDER_TARGET_BLEND_DESC& target = blend.RenderTarget[0];
        target.BlendEnable = TRUE;
        // Premultiplied "over": result = source + destination × (1 − source alpha). A panel texel
        // of colour 0.2 and alpha 0.6 over a picture value of 1.0 gives 0.2 + 0.4 = 0.6.
        target.SrcBlend = target.SrcBlendAlpha = D3D11_BLEND_ONE;
        target.DestBlend = target.DestBlendAlpha = D3D11_BLEND_INV_SRC_ALPHA;
        target.BlendOp = target.BlendOpAlpha = D3D11_BLEND_OP_ADD;
        target.RenderTargetWriteMask = D3D11_COLOR_WRITE_ENABLE_ALL;
        hr = device.CreateBlendState(&blend, &pipeline->premultiplied);
    }
    if (SUCCEEDED(hr)) {
        D3D11_BUFFER_DESC buffer{};
        buffer.ByteWidth = sizeof(ConversionConstants);
        // Default usage suits a buffer rewritten with UpdateSubresource rather than mapped.
        buffer.Usage = D3D11_USAGE_DEFAULT;
        buffer.BindFlags = D3D11_BIND_CONSTANT_BUFFER;
        hr = device.CreateBuffer(&buffer, nullptr, &pipeline->constants);
    }
    if (FAILED(hr)) {
        return fail(hresult_text(hr));
    }
    // Handed out as const, so the presenter and ShaderConversion share one set of objects and
    // neither changes it.
    return std::shared_ptr<const Pipeline>(std::move(pipeline));
}

// Draws the quad into `where` of the bound target with `shader`, its textures from slot
// `first_slot` on. The whole state is set each time: the device is shared with the decoder.
void draw_quad(ID3D11DeviceContext& context, const Pipeline& pipeline, ID3D11PixelShader* shader,
               ID3D11RenderTargetView* target, const PictureRect& where, UINT first_slot,
               std::initializer_list<ID3D11ShaderResourceView*> views, ID3D11BlendState* blend) {
    // The viewport maps the quad onto `where`. For example, {100, 50, 1820, 1030} gives a 1720 ×
    // 980 area whose top-left corner is at (100, 50).
    D3D11_VIEWPORT viewport{};
    viewport.TopLeftX = static_cast<float>(where.left);
    viewport.TopLeftY = static_cast<float>(where.top);
    viewport.Width = static_cast<float>(where.right - where.left);
    viewport.Height = static_cast<float>(where.bottom - where.top);
    viewport.MaxDepth = 1;
    // There is no input layout or vertex buffer: the vertex shader builds each corner from
    // SV_VertexID alone.
    context.IASetInputLayout(nullptr);
    // Four vertices in a strip, ids 0 to 3, give corners (0,0), (1,0), (0,1) and (1,1): two
    // triangles that cover the viewport.
    context.IASetPrimitiveTopology(D3D11_PRIMITIVE_TOPOLOGY_TRIANGLESTRIP);
    context.VSSetShader(pipeline.quad.Get(), nullptr, 0);
    context.RSSetState(nullptr);
    context.RSSetViewports(1, &viewport);
    context.PSSetShader(shader, nullptr, 0);
    // The picture's textures go to t0–t2 and the panel's to t3, matching the shader's registers. A
    // null view, as for NV12's missing Cr plane, leaves that slot unbound.
    context.PSSetShaderResources(first_slot, static_cast<UINT>(views.size()), views.begin());
    context.PSSetSamplers(0, 1, pipeline.bilinear.GetAddressOf());
    context.PSSetConstantBuffers(0, 1, pipeline.constants.GetAddressOf());
    // A null blend state writes the shader's colour straight over the target, as the picture
    // needs; the panel passes its premultiplied state instead.
    context.OMSetBlendState(blend, nullptr, 0xFFFFFFFF);
    // Only a colour target is bound; there is no depth buffer.
    context.OMSetRenderTargets(1, &target, nullptr);
    // Four vertices, the quad's triangle strip.
    context.Draw(4, 0);
}

// ---------------------------------------------------------------------------------------------
// The statistics panel

struct PanelImage {
    // Width and height in pixels, never more than MAX_TEXTURE_SIDE.
    int width = 0;
    int height = 0;
    std::vector<uint8_t> bgra;  // premultiplied, rows from the top, no padding
};

// Deleter that lets unique_ptr own a memory DC.
struct DcDelete {
    void operator()(HDC dc) const { DeleteDC(dc); }
};
// Deleter for GDI objects such as the font and the DIB section.
struct GdiObjectDelete {
    void operator()(HGDIOBJ object) const { DeleteObject(object); }
};

// Selects an object into a DC for its own lifetime: GDI deletes no object that a DC still holds,
// so each selection is declared after its object and undone before it.
class Selection {
  public:
    // Keeps the object that SelectObject returns, so the destructor can put it back.
    Selection(HDC dc, HGDIOBJ object) : dc_(dc), previous_(SelectObject(dc, object)) {}
    Selection(const Selection&) = delete;
    Selection& operator=(const Selection&) = delete;
    // Restoring the previous object takes this one out of the DC, after which its own deleter can
    // delete it.
    ~Selection() { SelectObject(dc_, previous_); }

  private:
    HDC dc_;
    HGDIOBJ previous_;
};

// Turns the thread's last Win32 error into the same text that HRESULT failures use.
Failure<std::string> last_error() {
    return fail(hresult_text(HRESULT_FROM_WIN32(GetLastError())));
}

// Lays the lines out with GDI: white text on black in a DIB section, whose grey levels (no
// ClearType, so all three channels agree) become the text's coverage over the translucent panel.
Result<PanelImage> draw_panel_image(const std::vector<std::string>& lines) {
    // A memory DC compatible with the screen, used only as a surface for measuring and drawing
    // text.
    std::unique_ptr<std::remove_pointer_t<HDC>, DcDelete> dc(CreateCompatibleDC(nullptr));
    if (!dc) {
        return last_error();
    }
    // A negative height asks for a character height of PANEL_FONT_PIXELS pixels rather than a cell
    // height. Antialiased quality gives grey edges without ClearType's coloured fringes.
    std::unique_ptr<std::remove_pointer_t<HFONT>, GdiObjectDelete> font(
        CreateFontW(-PANEL_FONT_PIXELS, 0, 0, 0, FW_NORMAL, FALSE, FALSE, FALSE, DEFAULT_CHARSET,
                    OUT_DEFAULT_PRECIS, CLIP_DEFAULT_PRECIS, ANTIALIASED_QUALITY,
                    FIXED_PITCH | FF_MODERN, L"Consolas"));
    if (!font) {
        return last_error();
    }
    // The font is selected before the metrics and extents are read, so both measure this font and
    // not the DC's default.
    const Selection font_selected(dc.get(), font.get());
    TEXTMETRICW metrics{};
    GetTextMetricsW(dc.get(), &metrics);
    // Lines are spaced by the font's full height plus its recommended external leading.
    const int line_height = metrics.tmHeight + metrics.tmExternalLeading;
    std::vector<std::wstring> wide;
    int text_width = 0;
    // Each line is converted to UTF-16 once here and reused for drawing. The widest line sets the
    // image's width.
    for (const std::string& line : lines) {
        wide.push_back(wide_from_utf8(line));
        SIZE size{};
        GetTextExtentPoint32W(dc.get(), wide.back().data(), static_cast<int>(wide.back().size()),
                              &size);
        text_width = std::max<int>(text_width, size.cx);
    }

    PanelImage image;
    // The size is the widest line and the line count times the line height, each plus
    // PANEL_PADDING on both sides. A widest line of 300 pixels gives 300 + 2 × PANEL_PADDING. Each
    // side is capped at the texture limit, which cuts off text beyond it.
    image.width = std::min(text_width + 2 * PANEL_PADDING, MAX_TEXTURE_SIDE);
    image.height = std::min(static_cast<int>(lines.size()) * line_height + 2 * PANEL_PADDING,
                            MAX_TEXTURE_SIDE);
    BITMAPINFO info{};
    info.bmiHeader.biSize = sizeof info.bmiHeader;
    info.bmiHeader.biWidth = image.width;
    // A negative height makes the DIB top-down, so bgra rows run from the top as PanelImage
    // promises.
    info.bmiHeader.biHeight = -image.height;  // rows from the top
    info.bmiHeader.biPlanes = 1;
    // 32 bits per pixel: B, G, R and an unused byte. Rows of 4-byte pixels need no padding.
    info.bmiHeader.biBitCount = 32;
    info.bmiHeader.biCompression = BI_RGB;
    void* bits = nullptr;
    std::unique_ptr<std::remove_pointer_t<HBITMAP>, GdiObjectDelete> bitmap(
        CreateDIBSection(dc.get(), &info, DIB_RGB_COLORS, &bits, nullptr, 0));
    // Both the bitmap and its pixel pointer are needed: the pointer is read below.
    if (!bitmap || !bits) {
        return last_error();
    }
    // Declared after `bitmap`, so this selection is undone before the bitmap's deleter runs.
    const Selection bitmap_selected(dc.get(), bitmap.get());
    // width × height × 4 covers every row exactly, because 32-bit rows need no alignment padding.
    const size_t bytes = static_cast<size_t>(image.width) * image.height * 4;
    // All-zero pixels are black, meaning no coverage, before any text is drawn.
    std::memset(bits, 0, bytes);
    // A transparent background stops TextOutW from filling the text's cells, so only the glyphs
    // add light.
    SetBkMode(dc.get(), TRANSPARENT);
    SetTextColor(dc.get(), RGB(255, 255, 255));
    for (size_t i = 0; i < wide.size(); ++i) {
        TextOutW(dc.get(), PANEL_PADDING, PANEL_PADDING + static_cast<int>(i) * line_height,
                 wide[i].data(), static_cast<int>(wide[i].size()));
    }
    // Makes sure GDI has finished writing into the DIB before the CPU reads its bits.
    GdiFlush();

    // Text of coverage c over black of alpha A, premultiplied: colour c, alpha c + (1 - c) A.
    image.bgra.resize(bytes);
    const auto* drawn = static_cast<const uint8_t*>(bits);
    for (size_t at = 0; at < bytes; at += 4) {
        // Coverage is the brightest of the three channels; without ClearType they agree anyway.
        const int coverage = std::max({drawn[at], drawn[at + 1], drawn[at + 2]});
        // Alpha runs from PANEL_ALPHA where there is no text to 255 under full coverage. Taking
        // PANEL_ALPHA as 128, coverage 100 gives 100 + 155 × 128 / 255 = 100 + 77 = 177 in integer
        // arithmetic.
        const auto alpha = static_cast<uint8_t>(coverage + (255 - coverage) * PANEL_ALPHA / 255);
        // White text premultiplied by its coverage sets B, G and R all to the coverage.
        std::memset(&image.bgra[at], coverage, 3);
        image.bgra[at + 3] = alpha;
    }
    return image;
}

// ---------------------------------------------------------------------------------------------
// The two ways of drawing a picture

// The back buffer being drawn.
struct Target {
    // Borrowed from the presenter, which owns the back buffer and its view.
    ID3D11Texture2D* texture = nullptr;
    ID3D11RenderTargetView* view = nullptr;
    uint32_t width = 0;
    uint32_t height = 0;
};

// One way of turning a decoded picture into the back buffer's pixels. The presenter picks one when
// it opens and calls it for every picture.
class Conversion {
  public:
    virtual ~Conversion() = default;
    // Draws `crop` of the picture letterboxed into the whole target, with black bands.
    virtual Status draw(const DecodedPicture& picture, const CropRect& crop,
                        const Target& target) = 0;
    // Lets go of every reference to the back buffers, which are about to be resized.
    virtual void release_targets() {}
    // A readable name for the way of drawing, returned by the presenter's own way().
    virtual std::string way() const = 0;
};

// The GPU's video processor: conversion, scaling and bands in one pass. Pictures in memory are
// uploaded into an NV12 texture first (a decoder that is not Direct3D 11 aware decodes into
// memory).
class VideoProcessorConversion final : public Conversion {
  public:
    // An error where the device has no video processor that takes NV12 and gives BGRA.
    static Result<std::unique_ptr<Conversion>> open(const GpuDevice& gpu, uint16_t frame_rate) {
        // The frame rate is raised to at least 1, so the processor never gets a rate of 0/1.
        auto conversion = std::unique_ptr<VideoProcessorConversion>(
            new VideoProcessorConversion(gpu, std::max<uint16_t>(frame_rate, 1)));
        // The device and context must also offer the video interfaces; the context needs
        // ID3D11VideoContext1 for the colour-space calls used later.
        HRESULT hr = gpu.device.As(&conversion->video_device_);
        if (SUCCEEDED(hr)) {
            hr = gpu.context.As(&conversion->video_context_);
        }
        ComPtr<ID3D11VideoProcessorEnumerator> probe;
        if (SUCCEEDED(hr)) {
            // A 1920 × 1080 enumerator is made only to ask which formats are supported. Converters
            // for real sizes are made per Key in draw.
            hr = conversion->make_enumerator(1920, 1080, 1920, 1080, &probe);
        }
        UINT nv12 = 0, bgra = 0;
        if (SUCCEEDED(hr)) {
            hr = probe->CheckVideoProcessorFormat(DXGI_FORMAT_NV12, &nv12);
        }
        if (SUCCEEDED(hr)) {
            hr = probe->CheckVideoProcessorFormat(DXGI_FORMAT_B8G8R8A8_UNORM, &bgra);
        }
        if (FAILED(hr)) {
            return fail(hresult_text(hr));
        }
        // The checks return bitmasks: NV12 must be accepted as input and BGRA produced as output,
        // or the presenter falls back to the shader.
        if (!(nv12 & D3D11_VIDEO_PROCESSOR_FORMAT_SUPPORT_INPUT) ||
            !(bgra & D3D11_VIDEO_PROCESSOR_FORMAT_SUPPORT_OUTPUT)) {
            return fail("the video processor does not convert NV12 to BGRA");
        }
        return std::unique_ptr<Conversion>(std::move(conversion));
    }

    std::string way() const override { return "the video processor"; }

    // Dropping the converter releases its cached output views, which hold references to the back
    // buffers. The converter is rebuilt on the next draw.
    void release_targets() override { converter_.reset(); }

    Status draw(const DecodedPicture& picture, const CropRect& crop,
                const Target& target) override {
        // A picture decoded on the GPU is read in place from its texture slice; one in memory is
        // first uploaded into upload_, slice 0.
        ID3D11Texture2D* source = nullptr;
        UINT slice = 0;
        if (picture.gpu) {
            source = picture.gpu->texture.Get();
            slice = picture.gpu->subresource;
        } else {
            if (auto uploaded = upload(picture); !uploaded) {
                return uploaded;
            }
            source = upload_.Get();
        }
        if (!source) {
            return fail("the picture decoded on the GPU has no texture");
        }
        // Every value the processor's rectangles, sizes and colour space depend on goes into the
        // key.
        const Key key{.crop = crop,
                      .frame_width = picture.width,
                      .frame_height = picture.height,
                      .target_width = target.width,
                      .target_height = target.height,
                      .full_range = picture.full_range};
        // Any change of crop, frame or target size, or range, rebuilds the converter. The old one
        // is released first, so its processor and views never coexist with the new ones.
        if (!converter_ || converter_->key != key) {
            converter_.reset();
            auto made = make_converter(key);
            if (!made) {
                return fail(std::move(made).error());
            }
            converter_ = std::move(*made);
        }

        D3D11_VIDEO_PROCESSOR_INPUT_VIEW_DESC input_desc{};
        input_desc.ViewDimension = D3D11_VPIV_DIMENSION_TEXTURE2D;
        input_desc.Texture2D.ArraySlice = slice;
        ComPtr<ID3D11VideoProcessorInputView> input;
        // A new input view is made on every draw for the slice being shown, and it is released
        // when draw returns.
        HRESULT hr = video_device_->CreateVideoProcessorInputView(
            source, converter_->enumerator.Get(), &input_desc, &input);
        if (FAILED(hr)) {
            return fail(hresult_text(hr));
        }
        // Output views are cached per back-buffer texture inside the converter, so steady playback
        // creates none.
        auto output = output_view(*target.texture);
        if (!output) {
            return fail(std::move(output).error());
        }
        D3D11_VIDEO_PROCESSOR_STREAM stream{};
        stream.Enable = TRUE;
        stream.pInputSurface = input.Get();
        // One enabled stream is blitted into output frame 0; the rectangles and colours were set
        // when the converter was made.
        return check(
            video_context_->VideoProcessorBlt(converter_->processor.Get(), *output, 0, 1, &stream));
    }

  private:
    // What a video processor is made for; it is reused while this stays the same.
    struct Key {
        // Equal keys mean an existing processor can draw the picture unchanged; the defaulted ==
        // compares every field.
        CropRect crop;
        uint32_t frame_width, frame_height;
        uint32_t target_width, target_height;
        bool full_range;
        bool operator==(const Key&) const = default;
    };

    struct OutputView {
        // Compared by address only and never released through this pointer.
        ID3D11Texture2D* texture;  // the key only; the view holds the texture
        ComPtr<ID3D11VideoProcessorOutputView> view;
    };
    // Caps the cached output views at eight back-buffer textures.
    static constexpr size_t MAX_OUTPUT_VIEWS = 8;

    // Everything tied to one Key. Output views are made against this enumerator, so they live and
    // die with it.
    struct Converter {
        Key key;
        ComPtr<ID3D11VideoProcessorEnumerator> enumerator;
        ComPtr<ID3D11VideoProcessor> processor;
        std::vector<OutputView> output_views;
    };

    // Private, so VideoProcessorConversion::open is the only way to build one, after its video
    // interfaces have been checked.
    VideoProcessorConversion(const GpuDevice& gpu, uint16_t frame_rate)
        : gpu_(gpu), frame_rate_(frame_rate) {}

    // Describes progressive content at frame_rate_ in and out, for the given sizes, and asks for
    // speed over quality.
    HRESULT make_enumerator(UINT in_width, UINT in_height, UINT out_width, UINT out_height,
                            ID3D11VideoProcessorEnumerator** enumerator) {
        D3D11_VIDEO_PROCESSOR_CONTENT_DESC content{};
        content.InputFrameFormat = D3D11_VIDEO_FRAME_FORMAT_PROGRESSIVE;
        content.InputFrameRate = {frame_rate_, 1};
        content.InputWidth = in_width;
        content.InputHeight = in_height;
        content.OutputFrameRate = {frame_rate_, 1};
        content.OutputWidth = out_width;
        content.OutputHeight = out_height;
        content.Usage = D3D11_VIDEO_USAGE_OPTIMAL_SPEED;
        return video_device_->CreateVideoProcessorEnumerator(&content, enumerator);
    }

    // Makes the enumerator and processor for one key and sets their fixed state once, so draw only
    // binds views and blits.
    Result<std::unique_ptr<Converter>> make_converter(const Key& key) {
        auto converter = std::make_unique<Converter>();
        converter->key = key;
        HRESULT hr = make_enumerator(key.frame_width, key.frame_height, key.target_width,
                                     key.target_height, &converter->enumerator);
        if (SUCCEEDED(hr)) {
            hr = video_device_->CreateVideoProcessor(converter->enumerator.Get(), 0,
                                                     &converter->processor);
        }
        if (FAILED(hr)) {
            return fail(hresult_text(hr));
        }
        ID3D11VideoProcessor* processor = converter->processor.Get();
        // The letterboxed area the crop fills within the target; the rest of the target becomes
        // background.
        const PictureRect where = letterbox(key.crop, key.target_width, key.target_height);
        // The source rectangle is the crop in frame pixels.
        const RECT source{key.crop.left, key.crop.top, key.crop.right, key.crop.bottom};
        const RECT destination{where.left, where.top, where.right, where.bottom};
        // The whole target is written: the parts outside `destination` get the background colour,
        // which makes the black bands.
        const RECT whole{0, 0, static_cast<LONG>(key.target_width),
                         static_cast<LONG>(key.target_height)};
        D3D11_VIDEO_COLOR black{};
        // Opaque black; FALSE tells the processor the colour is RGB, not YCbCr.
        black.RGBA = {0.0f, 0.0f, 0.0f, 1.0f};
        video_context_->VideoProcessorSetStreamFrameFormat(processor, 0,
                                                           D3D11_VIDEO_FRAME_FORMAT_PROGRESSIVE);
        video_context_->VideoProcessorSetStreamSourceRect(processor, 0, TRUE, &source);
        video_context_->VideoProcessorSetStreamDestRect(processor, 0, TRUE, &destination);
        video_context_->VideoProcessorSetOutputTargetRect(processor, TRUE, &whole);
        video_context_->VideoProcessorSetOutputBackgroundColor(processor, FALSE, &black);
        // Input is BT.709 YCbCr with left-sited chroma, in full or studio range by the key; output
        // is full-range RGB.
        video_context_->VideoProcessorSetStreamColorSpace1(
            processor, 0,
            key.full_range ? DXGI_COLOR_SPACE_YCBCR_FULL_G22_LEFT_P709
                           : DXGI_COLOR_SPACE_YCBCR_STUDIO_G22_LEFT_P709);
        video_context_->VideoProcessorSetOutputColorSpace1(processor,
                                                           DXGI_COLOR_SPACE_RGB_FULL_G22_NONE_P709);
        // Turns off the driver's own automatic processing for the stream, so the picture is only
        // converted and scaled.
        video_context_->VideoProcessorSetStreamAutoProcessingMode(processor, 0, FALSE);
        return converter;
    }

    // The cached view of `texture`'s first slice; the cache starts over once it holds 8.
    Result<ID3D11VideoProcessorOutputView*> output_view(ID3D11Texture2D& texture) {
        // A linear search, since the cache holds at most MAX_OUTPUT_VIEWS entries.
        auto& views = converter_->output_views;
        for (const OutputView& cached : views) {
            if (cached.texture == &texture) {
                return cached.view.Get();
            }
        }
        // When full, the whole cache is dropped rather than one entry, so views for buffers no
        // longer in use go with it.
        if (views.size() >= MAX_OUTPUT_VIEWS) {
            views.clear();
        }
        D3D11_TEXTURE2D_DESC texture_info{};
        texture.GetDesc(&texture_info);
        D3D11_VIDEO_PROCESSOR_OUTPUT_VIEW_DESC desc{};
        // A texture with several slices needs an array view; the zeroed desc makes it start at
        // slice 0 and cover one slice.
        if (texture_info.ArraySize >= 2) {
            desc.ViewDimension = D3D11_VPOV_DIMENSION_TEXTURE2DARRAY;
            desc.Texture2DArray.ArraySize = 1;
        } else {
            desc.ViewDimension = D3D11_VPOV_DIMENSION_TEXTURE2D;
        }
        // The view is stored only once its creation has succeeded.
        OutputView made{&texture, nullptr};
        const HRESULT hr = video_device_->CreateVideoProcessorOutputView(
            &texture, converter_->enumerator.Get(), &desc, &made.view);
        if (FAILED(hr)) {
            return fail(hresult_text(hr));
        }
        views.push_back(std::move(made));
        return views.back().view.Get();
    }

    // The planes into the NV12 texture the processor reads, through a staging copy the CPU
    // writes. Planar chroma is interleaved on the way.
    Status upload(const DecodedPicture& picture) {
        if (auto checked = check_planes(picture); !checked) {
            return checked;
        }
        // NV12 textures have even sides; an odd last row or column is never inside the crop's
        // chroma anyway.
        const UINT width = (picture.width + 1) & ~1u, height = (picture.height + 1) & ~1u;
        // The staging and upload textures always share one size and are recreated together when
        // that size changes.
        if (!upload_ || upload_width_ != width || upload_height_ != height) {
            upload_.Reset();
            staging_.Reset();
            // The CPU writes into the staging texture; the GPU copies it into the default-usage
            // texture that the processor reads.
            const auto staging_desc = texture_desc(DXGI_FORMAT_NV12, width, height,
                                                   D3D11_USAGE_STAGING, 0, D3D11_CPU_ACCESS_WRITE);
            // No bind flags: a video processor's input needs none.
            const auto upload_desc =
                texture_desc(DXGI_FORMAT_NV12, width, height, D3D11_USAGE_DEFAULT, 0);
            HRESULT hr = gpu_.device->CreateTexture2D(&staging_desc, nullptr, &staging_);
            if (SUCCEEDED(hr)) {
                hr = gpu_.device->CreateTexture2D(&upload_desc, nullptr, &upload_);
            }
            if (FAILED(hr)) {
                upload_.Reset();
                return fail(hresult_text(hr));
            }
            upload_width_ = width;
            upload_height_ = height;
        }
        D3D11_MAPPED_SUBRESOURCE mapped{};
        if (auto mapped_ok =
                check(gpu_.context->Map(staging_.Get(), 0, D3D11_MAP_WRITE, 0, &mapped));
            !mapped_ok) {
            return mapped_ok;
        }
        auto* rows = static_cast<uint8_t*>(mapped.pData);
        const PicturePlane& y = picture.planes[0];
        // Only picture.width bytes of each luma row are copied, at the mapped row pitch; padding
        // beyond them stays as it was.
        for (uint32_t row = 0; row < picture.height; ++row) {
            std::memcpy(rows + size_t{row} * mapped.RowPitch,
                        y.data + static_cast<ptrdiff_t>(row) * y.stride, picture.width);
        }
        // The chroma plane follows the luma rows in a mapped NV12 texture.
        uint8_t* chroma = rows + size_t{mapped.RowPitch} * height;
        // Chroma sizes round up: a 1281 × 721 picture has 641 × 361 chroma samples.
        const uint32_t cw = (picture.width + 1) / 2, ch = (picture.height + 1) / 2;
        const PicturePlane& b = picture.planes[1];
        const PicturePlane& r = picture.planes[2];
        for (uint32_t row = 0; row < ch; ++row) {
            uint8_t* out = chroma + size_t{row} * mapped.RowPitch;
            const uint8_t* in_b = b.data + static_cast<ptrdiff_t>(row) * b.stride;
            // NV12 chroma rows already interleave Cb and Cr, so each is copied whole as 2 × cw
            // bytes.
            if (picture.format == PictureFormat::NV12) {
                std::memcpy(out, in_b, size_t{cw} * 2);
                continue;
            }
            const uint8_t* in_r = r.data + static_cast<ptrdiff_t>(row) * r.stride;
            // Planar Cb and Cr are woven into NV12's Cb, Cr byte pairs.
            for (uint32_t x = 0; x < cw; ++x) {
                out[2 * x] = in_b[x];
                out[2 * x + 1] = in_r[x];
            }
        }
        // Unmapped before the copy, since a mapped resource cannot be the source of a GPU copy.
        gpu_.context->Unmap(staging_.Get(), 0);
        gpu_.context->CopyResource(upload_.Get(), staging_.Get());
        return {};
    }

    GpuDevice gpu_;
    uint16_t frame_rate_;
    ComPtr<ID3D11VideoDevice> video_device_;
    ComPtr<ID3D11VideoContext1> video_context_;
    std::unique_ptr<Converter> converter_;
    // The CPU-writable staging texture and the default texture that the video processor reads
    // from.
    ComPtr<ID3D11Texture2D> staging_;
    ComPtr<ID3D11Texture2D> upload_;
    UINT upload_width_ = 0, upload_height_ = 0;
};

// Conversion in a pixel shader, for devices without a video processor. Planes in memory are
// uploaded as they lie (Y as R8, chroma as R8G8 or two R8); a picture on the GPU is copied into an
// NV12 texture that the shader reads through R8 and R8G8 views, where the device allows that.
class ShaderConversion final : public Conversion {
  public:
    ShaderConversion(const GpuDevice& gpu, std::shared_ptr<const Pipeline> pipeline)
        : gpu_(gpu), pipeline_(std::move(pipeline)) {}

    std::string way() const override { return "a pixel shader"; }

    Status draw(const DecodedPicture& picture, const CropRect& crop,
                const Target& target) override {
        // Receives the views and texture sizes of whichever path, copy or upload, prepared the
        // planes.
        Planes planes;
        // A GPU picture is copied into an NV12 texture the shader can read; a picture in memory is
        // uploaded plane by plane.
        auto ready = picture.gpu ? copy_from_gpu(*picture.gpu) : upload(picture);
        if (!ready) {
            return fail(std::move(ready).error());
        }
        planes = *ready;
        // The constants depend on the crop and on the texture sizes, so they are worked out again
        // for each picture.
        const ConversionConstants constants = conversion_constants(picture, crop, planes);
        gpu_.context->UpdateSubresource(pipeline_->constants.Get(), 0, nullptr, &constants, 0, 0);
        static constexpr float BLACK[4] = {0, 0, 0, 1};
        // The whole target is cleared to black first; the quad then covers only the letterboxed
        // area, leaving black bands.
        gpu_.context->ClearRenderTargetView(target.view, BLACK);
        draw_quad(*gpu_.context.Get(), *pipeline_, pipeline_->picture.Get(), target.view,
                  letterbox(crop, target.width, target.height), 0,
                  {planes.luma, planes.chroma_b, planes.chroma_r}, nullptr);
        return {};
    }

  private:
    struct Planes {
        ID3D11ShaderResourceView* luma = nullptr;
        ID3D11ShaderResourceView* chroma_b = nullptr;
        ID3D11ShaderResourceView* chroma_r = nullptr;  // none for NV12
        // Sizes of the textures themselves, which may be larger than the crop; the constants turn
        // pixels into texture coordinates with them.
        UINT luma_width = 0, luma_height = 0;
        UINT chroma_width = 0, chroma_height = 0;
    };

    // Rows are taken as they lie in the decoder's buffer, the stride being the source's pitch. A
    // new size or layout (a decoder that moves between NV12 and planar chroma) reallocates.
    Status upload_plane(SampledTexture& plane, DXGI_FORMAT format, UINT width, UINT height,
                        const PicturePlane& source) {
        return upload_texture(gpu_, plane, format, width, height, source.data,
                              static_cast<UINT>(source.stride));
    }

    Result<Planes> upload(const DecodedPicture& picture) {
        if (auto checked = check_planes(picture); !checked) {
            return fail(std::move(checked).error());
        }
        const bool nv12 = picture.format == PictureFormat::NV12;
        Planes planes;
        planes.luma_width = picture.width;
        planes.luma_height = picture.height;
        planes.chroma_width = (picture.width + 1) / 2;
        planes.chroma_height = (picture.height + 1) / 2;
        // textures_[0] always holds luma as R8. textures_[1] holds NV12's Cb and Cr as R8G8, or
        // planar Cb as R8; textures_[2] holds Cr only for planar chroma.
        Status uploaded = upload_plane(textures_[0], DXGI_FORMAT_R8_UNORM, planes.luma_width,
                                       planes.luma_height, picture.planes[0]);
        if (uploaded) {
            uploaded =
                upload_plane(textures_[1], nv12 ? DXGI_FORMAT_R8G8_UNORM : DXGI_FORMAT_R8_UNORM,
                             planes.chroma_width, planes.chroma_height, picture.planes[1]);
        }
        if (uploaded && !nv12) {
            uploaded = upload_plane(textures_[2], DXGI_FORMAT_R8_UNORM, planes.chroma_width,
                                    planes.chroma_height, picture.planes[2]);
        }
        if (!uploaded) {
            return fail(std::move(uploaded).error());
        }
        planes.luma = textures_[0].view.Get();
        planes.chroma_b = textures_[1].view.Get();
        // A null Cr view tells conversion_constants to set `interleaved`.
        planes.chroma_r = nv12 ? nullptr : textures_[2].view.Get();
        return planes;
    }

    // Copies one slice of the decoder's NV12 texture into a texture the shader can read, and
    // returns R8 and R8G8 views over its luma and chroma planes.
    Result<Planes> copy_from_gpu(const GpuPicture& picture) {
        if (!picture.texture) {
            return fail("the picture decoded on the GPU has no texture");
        }
        D3D11_TEXTURE2D_DESC source{};
        picture.texture->GetDesc(&source);
        // The subresource must name an existing array slice of an NV12 texture.
        if (source.Format != DXGI_FORMAT_NV12 || picture.subresource >= source.ArraySize) {
            return fail("the picture decoded on the GPU is not an NV12 texture slice");
        }
        // Made again only when the decoder's texture size changes.
        if (!gpu_copy_ || gpu_copy_width_ != source.Width || gpu_copy_height_ != source.Height) {
            gpu_copy_.Reset();
            gpu_luma_.Reset();
            gpu_chroma_.Reset();
            const auto desc = texture_desc(DXGI_FORMAT_NV12, source.Width, source.Height,
                                           D3D11_USAGE_DEFAULT, D3D11_BIND_SHADER_RESOURCE);
            HRESULT hr = gpu_.device->CreateTexture2D(&desc, nullptr, &gpu_copy_);
            D3D11_SHADER_RESOURCE_VIEW_DESC view{};
            view.ViewDimension = D3D11_SRV_DIMENSION_TEXTURE2D;
            view.Texture2D.MipLevels = 1;
            if (SUCCEEDED(hr)) {
                // An R8 view of an NV12 texture reads its luma plane, and an R8G8 view its
                // interleaved chroma plane. Devices that do not allow such views fail here.
                view.Format = DXGI_FORMAT_R8_UNORM;
                hr = gpu_.device->CreateShaderResourceView(gpu_copy_.Get(), &view, &gpu_luma_);
            }
            if (SUCCEEDED(hr)) {
                view.Format = DXGI_FORMAT_R8G8_UNORM;
                hr = gpu_.device->CreateShaderResourceView(gpu_copy_.Get(), &view, &gpu_chroma_);
            }
            if (FAILED(hr)) {
                gpu_copy_.Reset();
                return fail(
                    "this graphics device can neither convert pictures decoded on it (it has no "
                    "video processor) nor read them in a shader: " +
                    hresult_text(hr));
            }
            gpu_copy_width_ = source.Width;
            gpu_copy_height_ = source.Height;
        }
        // Copies the decoder's slice into slice 0 of the readable texture.
        gpu_.context->CopySubresourceRegion(gpu_copy_.Get(), 0, 0, 0, 0, picture.texture.Get(),
                                            picture.subresource, nullptr);
        Planes planes;
        planes.luma = gpu_luma_.Get();
        planes.chroma_b = gpu_chroma_.Get();
        planes.luma_width = source.Width;
        planes.luma_height = source.Height;
        // NV12 textures have even sides, so halving is exact.
        planes.chroma_width = source.Width / 2;
        planes.chroma_height = source.Height / 2;
        return planes;
    }

    // Works out the shader constants. For a 1920 × 1080 crop in a 1920 × 1088 texture: crop's
    // bottom is 1080/1088, luma_bounds' bottom is 1079.5/1088, and chroma_bounds' right is (960 −
    // 0.5)/960 and its bottom (540 − 0.5)/544.
    static ConversionConstants conversion_constants(const DecodedPicture& picture,
                                                    const CropRect& c, const Planes& planes) {
        const float w = static_cast<float>(planes.luma_width);
        const float h = static_cast<float>(planes.luma_height);
        const float cw = static_cast<float>(planes.chroma_width);
        const float ch = static_cast<float>(planes.chroma_height);
        // BT.709: Kr = 0.2126, Kb = 0.0722. Limited range spans 16-235 (luma), 16-240 (chroma).
        const float ys = picture.full_range ? 1.0f : 255.0f / 219.0f;
        const float cs = picture.full_range ? 1.0f : 255.0f / 224.0f;
        const float y0 = picture.full_range ? 0.0f : 16.0f / 255.0f;
        // Each colour row is applied to (Y − y0, Cb − 0.5, Cr − 0.5). For example, R = ys·Y' +
        // 1.5748·cs·Cr'; the constants 1.5748 and 1.8556 are 2(1 − Kr) and 2(1 − Kb). chroma_shift
        // is a quarter of a chroma texel, which is half a luma pixel.
        return ConversionConstants{
            .crop = {c.left / w, c.top / h, c.right / w, c.bottom / h},
            .luma_bounds = {(c.left + 0.5f) / w, (c.top + 0.5f) / h, (c.right - 0.5f) / w,
                            (c.bottom - 0.5f) / h},
            .chroma_bounds = {(c.left / 2 + 0.5f) / cw, (c.top / 2 + 0.5f) / ch,
                              ((c.right + 1) / 2 - 0.5f) / cw, ((c.bottom + 1) / 2 - 0.5f) / ch},
            .chroma_scale = {w / (2 * cw), h / (2 * ch)},
            .chroma_shift = {0.25f / cw, 0.0f},
            .black = {y0, 128.0f / 255.0f, 128.0f / 255.0f},
            .interleaved = planes.chroma_r ? 0.0f : 1.0f,
            .to_r = {ys, 0.0f, 1.5748f * cs, 0.0f},
            .to_g = {ys, -0.18732f * cs, -0.46812f * cs, 0.0f},
            .to_b = {ys, 1.8556f * cs, 0.0f, 0.0f},
        };
    }

    GpuDevice gpu_;
    std::shared_ptr<const Pipeline> pipeline_;
    // Sampled textures for the picture's planes in memory, reused while their sizes and formats
    // stay the same.
    SampledTexture textures_[3];
    // The readable NV12 copy of a GPU picture and its two plane views, remade together when the
    // size changes.
    ComPtr<ID3D11Texture2D> gpu_copy_;
    ComPtr<ID3D11ShaderResourceView> gpu_luma_, gpu_chroma_;
    UINT gpu_copy_width_ = 0, gpu_copy_height_ = 0;
};

// ---------------------------------------------------------------------------------------------

class D3d11Presenter final : public Presenter {
  public:
    // Sizes of zero are raised to 1, so the swap chain is never asked for an empty buffer.
    D3d11Presenter(const GpuDevice& gpu, HWND window, uint32_t width, uint32_t height,
                   D3d11PresenterOptions options)
        : gpu_(gpu),
          window_(window),
          width_(std::max<uint32_t>(width, 1)),
          height_(std::max<uint32_t>(height, 1)),
          options_(std::move(options)) {}

    ~D3d11Presenter() override {
        // The context outlives the presenter (the decoder shares it): nothing bound may keep the
        // swap chain's buffers or the textures alive.
        if (gpu_.context) {
            // Unbinds all four shader slots, t0 to t3, that the picture and the panel use.
            ID3D11ShaderResourceView* none[4] = {};
            gpu_.context->PSSetShaderResources(0, 4, none);
            gpu_.context->OMSetRenderTargets(0, nullptr, nullptr);
            // Flushing lets the context carry out the releases it defers.
            gpu_.context->Flush();
        }
    }

    // The swap chain comes first; it is needed whichever conversion is chosen. With Best, a
    // failing video processor falls through quietly to the shader conversion.
    Status open() {
        if (!gpu_.device || !gpu_.context) {
            return fail("the GPU device is missing");
        }
        if (!IsWindow(window_)) {
            return fail("the video window is gone");
        }
        if (auto made = make_swap_chain(); !made) {
            return made;
        }
        if (options_.conversion == D3d11Conversion::Best) {
            if (auto processor = VideoProcessorConversion::open(gpu_, options_.frame_rate)) {
                conversion_ = std::move(*processor);
                return {};
            }
        }
        if (auto pipeline = ensure_pipeline(); !pipeline) {
            return pipeline;
        }
        conversion_ = std::make_unique<ShaderConversion>(gpu_, pipeline_);
        return {};
    }

    Status resize(uint32_t width, uint32_t height) override {
        // A zero size, as from a minimized window, and an unchanged size leave the buffers alone.
        if (width == 0 || height == 0 || (width == width_ && height == height_)) {
            return {};
        }
        // ResizeBuffers fails while any reference to the old buffers remains, so the presenter's
        // target and the converter's output views are released first.
        release_target();
        conversion_->release_targets();
        // Zero buffers and DXGI_FORMAT_UNKNOWN keep the existing buffer count and format.
        if (auto resized =
                check(swap_chain_->ResizeBuffers(0, width, height, DXGI_FORMAT_UNKNOWN, 0));
            !resized) {
            return resized;
        }
        // The stored size changes only after the resize has succeeded.
        width_ = width;
        height_ = height;
        return {};
    }

    Status present(const DecodedPicture& picture) override {
        auto crop = visible_part(picture);
        if (!crop) {
            return fail(std::move(crop).error());
        }
        auto target = current_target();
        if (!target) {
            return fail(std::move(target).error());
        }
        if (auto drawn = conversion_->draw(picture, *crop, *target); !drawn) {
            return drawn;
        }
        // The panel sits PANEL_MARGIN pixels in from the letterboxed picture's top-left corner, at
        // its own pixel size. pipeline_ exists here, because set_overlay made it before the panel
        // could be shown.
        if (panel_.shown) {
            const PictureRect where = letterbox(*crop, width_, height_);
            const PictureRect at{
                where.left + PANEL_MARGIN, where.top + PANEL_MARGIN,
                where.left + PANEL_MARGIN + static_cast<int32_t>(panel_.image.width),
                where.top + PANEL_MARGIN + static_cast<int32_t>(panel_.image.height)};
            draw_quad(*gpu_.context.Get(), *pipeline_, pipeline_->panel.Get(), target->view, at, 3,
                      {panel_.image.view.Get()}, pipeline_->premultiplied.Get());
        }
        // The optional hook sees the finished back buffer just before it is presented.
        if (options_.before_present) {
            options_.before_present(*target->texture);
        }
        // A sync interval of 0 does not wait for vertical blank; SetMaximumFrameLatency(1) is what
        // paces presenting.
        return check(swap_chain_->Present(0, 0));
    }

    // The panel is hidden first, so any failure below, or an empty list of lines, leaves it
    // hidden.
    Status set_overlay(const std::vector<std::string>& lines) override {
        panel_.shown = false;
        if (lines.empty()) {
            return {};
        }
        // The panel needs the pipeline even when the video processor draws the picture.
        if (auto pipeline = ensure_pipeline(); !pipeline) {
            return pipeline;
        }
        auto image = draw_panel_image(lines);
        if (!image) {
            return fail(std::move(image).error());
        }
        // The row pitch is width × 4, because bgra rows have no padding.
        if (auto uploaded =
                upload_texture(gpu_, panel_.image, DXGI_FORMAT_B8G8R8A8_UNORM,
                               static_cast<UINT>(image->width), static_cast<UINT>(image->height),
                               image->bgra.data(), static_cast<UINT>(image->width) * 4);
            !uploaded) {
            // Resetting the whole panel also drops a texture that may be half made.
            panel_ = {};
            return uploaded;
        }
        panel_.shown = true;
        return {};
    }

    std::string way() const override { return conversion_->way(); }

  private:
    // The panel's texture, reused while its size stays the same, and whether present draws it.
    struct Panel {
        SampledTexture image;
        bool shown = false;
    };

    // The DXGI factory is taken from the device's own adapter, so the swap chain is created by the
    // factory that made the device.
    Status make_swap_chain() {
        ComPtr<IDXGIDevice1> dxgi;
        ComPtr<IDXGIAdapter> adapter;
        ComPtr<IDXGIFactory2> factory;
        HRESULT hr = gpu_.device.As(&dxgi);
        if (SUCCEEDED(hr)) {
            // At most one shown frame in flight: Present waits for the one before.
            hr = dxgi->SetMaximumFrameLatency(1);
        }
        if (SUCCEEDED(hr)) {
            hr = dxgi->GetAdapter(&adapter);
        }
        if (SUCCEEDED(hr)) {
            hr = adapter->GetParent(IID_PPV_ARGS(&factory));
        }
        if (SUCCEEDED(hr)) {
            DXGI_SWAP_CHAIN_DESC1 desc{};
            desc.Width = width_;
            desc.Height = height_;
            desc.Format = DXGI_FORMAT_B8G8R8A8_UNORM;
            desc.SampleDesc.Count = 1;
            desc.BufferUsage = DXGI_USAGE_RENDER_TARGET_OUTPUT;
            // Two buffers with flip-discard. Stretch scaling covers the window until ResizeBuffers
            // catches up with a new size.
            desc.BufferCount = 2;
            desc.Scaling = DXGI_SCALING_STRETCH;
            desc.SwapEffect = DXGI_SWAP_EFFECT_FLIP_DISCARD;
            // The buffers' alpha is ignored when composed onto the desktop; the panel's alpha
            // matters only while blending.
            desc.AlphaMode = DXGI_ALPHA_MODE_IGNORE;
            hr = factory->CreateSwapChainForHwnd(gpu_.device.Get(), window_, &desc, nullptr,
                                                 nullptr, &swap_chain_);
        }
        if (SUCCEEDED(hr)) {
            // Full screen is the window's business, not Alt+Enter's.
            hr = factory->MakeWindowAssociation(window_, DXGI_MWA_NO_ALT_ENTER);
        }
        // Any HRESULT along the chain becomes the returned status.
        return check(hr);
    }

    // Buffer 0 and its render-target view, kept until the buffers are resized: Direct3D 11
    // hands the flip model's current back buffer out as buffer 0 every time.
    Result<Target> current_target() {
        if (!back_buffer_) {
            HRESULT hr = swap_chain_->GetBuffer(0, IID_PPV_ARGS(&back_buffer_));
            if (SUCCEEDED(hr)) {
                hr = gpu_.device->CreateRenderTargetView(back_buffer_.Get(), nullptr,
                                                         &back_buffer_view_);
            }
            if (FAILED(hr)) {
                // Whatever was obtained is released, so the next call starts over.
                release_target();
                return fail(hresult_text(hr));
            }
        }
        return Target{back_buffer_.Get(), back_buffer_view_.Get(), width_, height_};
    }

    // The bound render target holds a reference to the back buffer, so it is unbound before the
    // view and the buffer are released.
    void release_target() {
        gpu_.context->OMSetRenderTargets(0, nullptr, nullptr);
        back_buffer_view_.Reset();
        back_buffer_.Reset();
        // Destruction is deferred until the context flushes; ResizeBuffers needs it done.
        gpu_.context->Flush();
    }

    // The pipeline is built at most once, when first needed, and then shared with
    // ShaderConversion.
    Status ensure_pipeline() {
        if (pipeline_) {
            return {};
        }
        auto made = make_pipeline(*gpu_.device.Get());
        if (!made) {
            return fail(std::move(made).error());
        }
        pipeline_ = std::move(*made);
        return {};
    }

    GpuDevice gpu_;
    HWND window_;
    uint32_t width_;
    uint32_t height_;
    D3d11PresenterOptions options_;
    // Created once in open and kept; only its buffers are resized.
    ComPtr<IDXGISwapChain1> swap_chain_;
    ComPtr<ID3D11Texture2D> back_buffer_;
    ComPtr<ID3D11RenderTargetView> back_buffer_view_;
    // Compiled for the pixel-shader conversion at once, for the video processor's panel only
    // when it is first shown.
    std::shared_ptr<const Pipeline> pipeline_;
    std::unique_ptr<Conversion> conversion_;
    // Kept hidden until set_overlay uploads an image for it.
    Panel panel_;
};

}  // namespace

// Builds the presenter and opens it. If opening fails, only the error is returned and the
// half-built presenter is destroyed.
Result<std::unique_ptr<Presenter>> open_d3d11_presenter(const GpuDevice& gpu, HWND window,
                                                        uint32_t width, uint32_t height,
                                                        D3d11PresenterOptions options) {
    auto presenter =
        std::make_unique<D3d11Presenter>(gpu, window, width, height, std::move(options));
    if (auto opened = presenter->open(); !opened) {
        return fail(std::move(opened).error());
    }
    return std::unique_ptr<Presenter>(std::move(presenter));
}

}  // namespace lumivane
