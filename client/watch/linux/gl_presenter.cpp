/*
 * Draws decoded YUV pictures into a Qt window through an OpenGL context owned by the thread that
 * opens the presenter. GlPresenter::open compiles two video programs (planar and interleaved
 * chroma) and a panel program, then makes four reusable textures. Each present waits on the
 * previous frame's fence, uploads the planes, clears the surface to black, draws the crop
 * letterboxed with a four-vertex strip, blends the statistics panel over it, swaps and sets a new
 * fence. The free functions make the surface, preload the driver and probe the renderer name once
 * per process.
 */
#include "client/watch/linux/gl_presenter.h"

#include <QGuiApplication>
#include <QOpenGLContext>
#include <QOpenGLExtraFunctions>
#include <QSurfaceFormat>
#include <QWindow>
#include <algorithm>
#include <array>
#include <cstdio>
#include <mutex>
#include <optional>
#include <string>

#include "client/watch/linux/overlay_panel.h"

namespace lumivane {
namespace {

// Shared by the surface, the driver preload and so, through requestedFormat, every context the
// presenter makes; only 2D quads are drawn, so no depth or stencil buffer is asked for.
QSurfaceFormat video_surface_format() {
    QSurfaceFormat format;
    format.setRenderableType(QSurfaceFormat::OpenGL);
    format.setVersion(3, 3);
    format.setProfile(QSurfaceFormat::CoreProfile);
    format.setSwapBehavior(QSurfaceFormat::DoubleBuffer);
    format.setSwapInterval(0);  // never wait for the vertical blank
    format.setDepthBufferSize(0);
    format.setStencilBufferSize(0);
    return format;
}

// No vertex buffer is bound: gl_VertexID 0..3 gives corners (0,0), (1,0), (0,1), (1,1), a triangle
// strip covering the viewport; vertex 2, corner (0,1), lands at clip (-1,-1), the bottom left,
// because y is flipped.
constexpr const char* VERTEX_SHADER = R"(
out vec2 position;  // 0..1 across the picture, top-left origin
void main() {
    vec2 corner = vec2(float(gl_VertexID & 1), float(gl_VertexID >> 1));
    position = corner;
    gl_Position = vec4(corner.x * 2.0 - 1.0, 1.0 - corner.y * 2.0, 0.0, 1.0);
}
)";

// Chroma is sampled half a luma pixel to the right: H.264's 4:2:0 chroma sits on the left luma
// column, not between the two. Samples are clamped to texel centres inside the crop, so that no
// coded padding bleeds into the edges.
constexpr const char* FRAGMENT_SHADER = R"(
uniform sampler2D luma;
uniform sampler2D chroma_b;  // Cb, or Cb and Cr interleaved (NV12)
uniform sampler2D chroma_r;
uniform vec4 crop;           // left, top, right, bottom in luma texture coordinates
uniform vec4 luma_bounds;
uniform vec2 chroma_scale;   // luma to chroma texture coordinates
uniform vec2 chroma_shift;
uniform vec4 chroma_bounds;
uniform vec3 black;          // Y, Cb, Cr of black
uniform mat3 to_rgb;
in vec2 position;
out vec4 colour;
void main() {
    vec2 t = mix(crop.xy, crop.zw, position);
    float y = texture(luma, clamp(t, luma_bounds.xy, luma_bounds.zw)).r;
    vec2 tc = clamp(t * chroma_scale + chroma_shift, chroma_bounds.xy, chroma_bounds.zw);
#ifdef INTERLEAVED_CHROMA
    vec2 c = texture(chroma_b, tc).rg;
#else
    vec2 c = vec2(texture(chroma_b, tc).r, texture(chroma_r, tc).r);
#endif
    colour = vec4(clamp(to_rgb * (vec3(y, c) - black), 0.0, 1.0), 1.0);
}
)";

// The statistics panel: a premultiplied RGBA picture laid over the video.
constexpr const char* PANEL_SHADER = R"(
uniform sampler2D panel;
in vec2 position;
out vec4 colour;
void main() {
    colour = texture(panel, position);
}
)";

// Locations are looked up once in make_program; -1 stays for a uniform the linker dropped, and
// OpenGL ignores glUniform calls on location -1.
struct Uniforms {
    GLint crop = -1;
    GLint luma_bounds = -1;
    GLint chroma_scale = -1;
    GLint chroma_shift = -1;
    GLint chroma_bounds = -1;
    GLint black = -1;
    GLint to_rgb = -1;
};

// id stays 0 until link_program creates it; deleting program 0 is ignored, so the destructor may
// run on a half-opened presenter.
struct Program {
    GLuint id = 0;
    Uniforms uniforms;
};

// Remembers what the texture was last allocated with, so upload can choose between reallocating
// and overwriting; width 0 forces the first upload to allocate.
struct PlaneTexture {
    GLuint id = 0;
    int width = 0;
    int height = 0;
    GLint internal_format = 0;
};

class GlPresenter final : public Presenter {
  public:
    // A zero size is taken as 1 so the first viewport is never empty.
    GlPresenter(QWindow& surface, uint32_t width, uint32_t height)
        : surface_(surface),
          width_(std::max<uint32_t>(width, 1)),
          height_(std::max<uint32_t>(height, 1)) {}

    ~GlPresenter() override {
        // gl_ is still null when open failed before making the context current, and makeCurrent
        // fails once the window is gone; in both cases nothing is deleted here.
        if (!gl_ || !context_->makeCurrent(&surface_)) {
            return;  // the context takes its objects with it
        }
        if (fence_) {
            gl_->glDeleteSync(fence_);
        }
        for (const Program& program : programs_) {
            gl_->glDeleteProgram(program.id);
        }
        for (const PlaneTexture& texture : textures_) {
            gl_->glDeleteTextures(1, &texture.id);
        }
        gl_->glDeleteProgram(panel_program_);
        gl_->glDeleteTextures(1, &panel_.id);
        gl_->glDeleteVertexArrays(1, &vertex_array_);
        context_->doneCurrent();
    }

    // Must run on the thread that will present. The context must be current before extraFunctions
    // and shader compilation; an early failure leaves whatever was made for the destructor.
    Status open() {
        if (!QGuiApplication::instance()) {
            return fail("the user interface is not running");
        }
        if (!QOpenGLContext::supportsThreadedOpenGL()) {
            return fail("the display does not allow OpenGL outside the user-interface thread");
        }
        context_ = std::make_unique<QOpenGLContext>();
        context_->setFormat(surface_.requestedFormat());
        if (!context_->create()) {
            return fail("the OpenGL context cannot be created");
        }
        if (!context_->makeCurrent(&surface_)) {
            return fail("the OpenGL context cannot be made current");
        }
        gl_ = context_->extraFunctions();
        const bool es = context_->isOpenGLES();
        if (auto made = make_program(es, false, programs_[0]); !made) {
            return made;
        }
        if (auto made = make_program(es, true, programs_[1]); !made) {
            return made;
        }
        if (auto made = make_panel_program(es); !made) {
            return made;
        }
        gl_->glGenVertexArrays(1, &vertex_array_);
        // Linear filtering does the chroma upsampling and the scaling to the letterbox; clamping
        // to the edge keeps the filter from wrapping to the opposite side.
        for (PlaneTexture* texture : {&textures_[0], &textures_[1], &textures_[2], &panel_}) {
            gl_->glGenTextures(1, &texture->id);
            gl_->glBindTexture(GL_TEXTURE_2D, texture->id);
            gl_->glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
            gl_->glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
            gl_->glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
            gl_->glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
        }
        return gl_status();
    }

    // A minimised window reports zero in either dimension; the old size is kept. Only the next
    // present's viewport and letterbox use these, so no OpenGL call is needed here.
    Status resize(uint32_t width, uint32_t height) override {
        if (width != 0 && height != 0) {
            width_ = width;
            height_ = height;
        }
        return {};
    }

    Status present(const DecodedPicture& picture) override {
        if (!context_->makeCurrent(&surface_)) {
            return fail("the OpenGL context cannot be made current");
        }
        // The previous frame must be drawn before this one is queued: one frame in flight.
        if (fence_) {
            // Waits at most 1'000'000'000 ns, one second; the flush bit makes sure the fence has
            // been submitted. The fence is dropped afterwards whatever the wait returned.
            gl_->glClientWaitSync(fence_, GL_SYNC_FLUSH_COMMANDS_BIT, 1'000'000'000);
            gl_->glDeleteSync(fence_);
            fence_ = nullptr;
        }
        const bool nv12 = picture.format == PictureFormat::NV12;
        const int w = static_cast<int>(picture.width), h = static_cast<int>(picture.height);
        // Chroma is half size rounded up: a 161-pixel-wide luma plane has 81 chroma columns.
        const int cw = (w + 1) / 2, ch = (h + 1) / 2;
        upload(textures_[0], GL_R8, GL_RED, 1, w, h, picture.planes[0]);
        if (nv12) {
            // NV12 keeps Cb and Cr as byte pairs in one plane, so two bytes per texel into RG;
            // texture 2 is then neither written nor sampled.
            upload(textures_[1], GL_RG8, GL_RG, 2, cw, ch, picture.planes[1]);
        } else {
            upload(textures_[1], GL_R8, GL_RED, 1, cw, ch, picture.planes[1]);
            upload(textures_[2], GL_R8, GL_RED, 1, cw, ch, picture.planes[2]);
        }

        // The surface size in pixels, as last given to the constructor or resize.
        const auto W = static_cast<GLsizei>(width_), H = static_cast<GLsizei>(height_);
        // Qt may back a window with a framebuffer object other than 0, so the context's own
        // default is bound.
        gl_->glBindFramebuffer(GL_FRAMEBUFFER, context_->defaultFramebufferObject());
        gl_->glViewport(0, 0, W, H);
        gl_->glClearColor(0, 0, 0, 1);
        gl_->glClear(GL_COLOR_BUFFER_BIT);

        // Screen rectangle with a top-left origin; the next line converts it, e.g. top 44, bottom
        // 156 on a 200-pixel surface gives y 44 and height 112.
        const PictureRect rect = letterbox(picture.crop, width_, height_);
        // OpenGL counts rows from the bottom.
        gl_->glViewport(rect.left, H - rect.bottom, rect.right - rect.left, rect.bottom - rect.top);
        const Program& program = programs_[nv12 ? 1 : 0];
        gl_->glUseProgram(program.id);
        set_uniforms(program.uniforms, picture, w, h, cw, ch);
        // Units 0, 1 and 2 match the sampler units set in make_program; the uploads before this
        // changed unit 0's binding, so all are rebound here.
        for (int i = 0; i < 3; ++i) {
            gl_->glActiveTexture(GL_TEXTURE0 + i);
            gl_->glBindTexture(GL_TEXTURE_2D, textures_[i].id);
        }
        gl_->glBindVertexArray(vertex_array_);
        gl_->glDrawArrays(GL_TRIANGLE_STRIP, 0, 4);
        // Drawn after the video so it lies on top, and before the error check so its errors count
        // too.
        draw_panel(rect, H);
        if (auto status = gl_status(); !status) {
            return status;
        }
        // The fence goes in after the swap so the next present waits for this frame's drawing;
        // glFlush submits the fence so that wait can finish.
        context_->swapBuffers(&surface_);
        fence_ = gl_->glFenceSync(GL_SYNC_GPU_COMMANDS_COMPLETE, 0);
        gl_->glFlush();
        return gl_status();
    }

    // Laid out here, twice a second at most; present only draws the finished texture.
    std::string way() const override { return "OpenGL"; }

    // An empty list only hides the panel, leaving its texture allocated for the next non-empty
    // list; a non-empty one is laid out into an image before the context is made current.
    Status set_overlay(const std::vector<std::string>& lines) override {
        if (lines.empty()) {
            panel_shown_ = false;
            return {};
        }
        const QImage image = overlay_panel(lines);
        if (!context_->makeCurrent(&surface_)) {
            return fail("the OpenGL context cannot be made current");
        }
        upload(panel_, GL_RGBA8, GL_RGBA, 4, image.width(), image.height(),
               {image.constBits(), static_cast<int>(image.bytesPerLine())});
        panel_shown_ = true;
        return gl_status();
    }

  private:
    // Blends the panel over the picture's top-left corner.
    void draw_panel(const PictureRect& picture, GLsizei surface_height) {
        // Nothing is drawn while set_overlay has hidden the panel or never been given lines.
        if (!panel_shown_) {
            return;
        }
        // The panel is drawn 1:1 at its texel size, PANEL_MARGIN in from the picture's top-left;
        // its bottom row in OpenGL's bottom-up count is surface_height - (top + PANEL_MARGIN +
        // panel height).
        gl_->glViewport(picture.left + PANEL_MARGIN,
                        surface_height - (picture.top + PANEL_MARGIN + panel_.height), panel_.width,
                        panel_.height);
        gl_->glUseProgram(panel_program_);
        gl_->glActiveTexture(GL_TEXTURE0);
        gl_->glBindTexture(GL_TEXTURE_2D, panel_.id);
        gl_->glEnable(GL_BLEND);
        // The panel is premultiplied, so its colour is added as is and the video kept by one minus
        // its alpha; blending is switched off again so the next frame's video is drawn opaque.
        gl_->glBlendFunc(GL_ONE, GL_ONE_MINUS_SRC_ALPHA);
        gl_->glDrawArrays(GL_TRIANGLE_STRIP, 0, 4);
        gl_->glDisable(GL_BLEND);
    }

    // The sampler uniform is set once: uniform values persist in the program object.
    Status make_panel_program(bool es) {
        if (auto linked = link_program(version_header(es), PANEL_SHADER, panel_program_); !linked) {
            return linked;
        }
        gl_->glUseProgram(panel_program_);
        gl_->glUniform1i(gl_->glGetUniformLocation(panel_program_, "panel"), 0);
        return {};
    }

    // OpenGL ES shaders need an explicit float precision; the header is prepended to both shaders
    // of each program.
    static std::string version_header(bool es) {
        return es ? "#version 300 es\nprecision highp float;\n" : "#version 330 core\n";
    }

    // The shared vertex shader with `fragment`, both after `header`.
    Status link_program(const std::string& header, const char* fragment, GLuint& id) {
        // Both shaders are compiled from the header plus their source; on a compile failure the
        // shaders made so far are deleted and the log returned, while the program id stays for the
        // destructor to delete.
        GLuint shaders[2] = {0, 0};
        const char* sources[2] = {VERTEX_SHADER, fragment};
        const GLenum kinds[2] = {GL_VERTEX_SHADER, GL_FRAGMENT_SHADER};
        id = gl_->glCreateProgram();
        for (int i = 0; i < 2; ++i) {
            shaders[i] = gl_->glCreateShader(kinds[i]);
            const char* parts[2] = {header.c_str(), sources[i]};
            gl_->glShaderSource(shaders[i], 2, parts, nullptr);
            gl_->glCompileShader(shaders[i]);
            GLint compiled = GL_FALSE;
            gl_->glGetShaderiv(shaders[i], GL_COMPILE_STATUS, &compiled);
            if (compiled != GL_TRUE) {
                std::string log = shader_log(shaders[i], false);
                gl_->glDeleteShader(shaders[i]);
                if (i == 1) {
                    gl_->glDeleteShader(shaders[0]);
                }
                return fail("the video shader does not compile: " + log);
            }
            gl_->glAttachShader(id, shaders[i]);
        }
        gl_->glLinkProgram(id);
        // Deleting after linking only flags the shaders; they live on attached to the program
        // until it is deleted.
        gl_->glDeleteShader(shaders[0]);
        gl_->glDeleteShader(shaders[1]);
        GLint linked = GL_FALSE;
        gl_->glGetProgramiv(id, GL_LINK_STATUS, &linked);
        if (linked != GL_TRUE) {
            return fail("the video shader does not link: " + shader_log(id, true));
        }
        return {};
    }

    // The INTERLEAVED_CHROMA define selects the fragment shader's RG read; programs_[0] is built
    // without it, programs_[1] with it.
    Status make_program(bool es, bool interleaved, Program& program) {
        const std::string header =
            version_header(es) + (interleaved ? "#define INTERLEAVED_CHROMA\n" : "");
        if (auto linked = link_program(header, FRAGMENT_SHADER, program.id); !linked) {
            return linked;
        }
        gl_->glUseProgram(program.id);
        gl_->glUniform1i(gl_->glGetUniformLocation(program.id, "luma"), 0);
        gl_->glUniform1i(gl_->glGetUniformLocation(program.id, "chroma_b"), 1);
        gl_->glUniform1i(gl_->glGetUniformLocation(program.id, "chroma_r"), 2);
        auto at = [&](const char* name) { return gl_->glGetUniformLocation(program.id, name); };
        program.uniforms = {at("crop"),         at("luma_bounds"),   at("chroma_scale"),
                            at("chroma_shift"), at("chroma_bounds"), at("black"),
                            at("to_rgb")};
        return {};
    }

    // At most 1023 characters of the log are read; trailing newlines, spaces and nulls are trimmed
    // so the text reads well inside a failure message.
    std::string shader_log(GLuint id, bool is_program) {
        std::array<char, 1024> text{};
        GLsizei length = 0;
        if (is_program) {
            gl_->glGetProgramInfoLog(id, text.size(), &length, text.data());
        } else {
            gl_->glGetShaderInfoLog(id, text.size(), &length, text.data());
        }
        std::string log(text.data(), static_cast<size_t>(std::max(length, 0)));
        while (!log.empty() && (log.back() == '\n' || log.back() == ' ' || log.back() == '\0')) {
            log.pop_back();
        }
        return log;
    }

    // Rows are taken as they lie in the decoder's buffer; the stride may exceed the row. A new
    // size or layout (a decoder that moves between NV12 and planar chroma) reallocates.
    void upload(PlaneTexture& texture, GLint internal_format, GLenum format, int bytes_per_pixel,
                int width, int height, const PicturePlane& plane) {
        // Binds through unit 0; present rebinds all units after its uploads. Alignment 1 lets rows
        // of any byte width through, such as 81-byte chroma rows.
        gl_->glActiveTexture(GL_TEXTURE0);
        gl_->glBindTexture(GL_TEXTURE_2D, texture.id);
        gl_->glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
        // Row length counts texels, not bytes: an NV12 chroma plane with a 1024-byte stride gives
        // 512 RG texels per row; it is reset to 0 afterwards.
        gl_->glPixelStorei(GL_UNPACK_ROW_LENGTH, plane.stride / bytes_per_pixel);
        // Any change of size or internal format reallocates; otherwise the existing storage is
        // overwritten in place.
        if (texture.width != width || texture.height != height ||
            texture.internal_format != internal_format) {
            gl_->glTexImage2D(GL_TEXTURE_2D, 0, internal_format, width, height, 0, format,
                              GL_UNSIGNED_BYTE, plane.data);
            texture.width = width;
            texture.height = height;
            texture.internal_format = internal_format;
        } else {
            gl_->glTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, width, height, format, GL_UNSIGNED_BYTE,
                                 plane.data);
        }
        gl_->glPixelStorei(GL_UNPACK_ROW_LENGTH, 0);
    }

    // Converts the crop to texture coordinates for the shader. For a 160 × 96 coded picture
    // showing 0..90, crop.w is 90/96 = 0.9375 and the lowest luma sample is clamped to 89.5/96,
    // the last visible row's centre.
    void set_uniforms(const Uniforms& u, const DecodedPicture& picture, int w, int h, int cw,
                      int ch) {
        const CropRect& c = picture.crop;
        const float fw = static_cast<float>(w), fh = static_cast<float>(h);
        gl_->glUniform4f(u.crop, c.left / fw, c.top / fh, c.right / fw, c.bottom / fh);
        gl_->glUniform4f(u.luma_bounds, (c.left + 0.5f) / fw, (c.top + 0.5f) / fh,
                         (c.right - 0.5f) / fw, (c.bottom - 0.5f) / fh);
        const float fcw = static_cast<float>(cw), fch = static_cast<float>(ch);
        // Maps luma coordinates to chroma coordinates: w/(2·cw) is 1 for an even width, and
        // 161/162 for w = 161, cw = 81.
        gl_->glUniform2f(u.chroma_scale, fw / (2 * fcw), fh / (2 * fch));
        // Half a luma pixel is a quarter of a chroma texel, so the shift is 0.25/cw in chroma
        // coordinates.
        gl_->glUniform2f(u.chroma_shift, 0.25f / fcw, 0.0f);
        // The crop halved with integer division, inset half a texel: a crop of 16..112 gives
        // chroma columns 8..56, clamped to 8.5/cw and 55.5/cw.
        gl_->glUniform4f(u.chroma_bounds, (c.left / 2 + 0.5f) / fcw, (c.top / 2 + 0.5f) / fch,
                         ((c.right + 1) / 2 - 0.5f) / fcw, ((c.bottom + 1) / 2 - 0.5f) / fch);
        // BT.709: Kr = 0.2126, Kb = 0.0722. Limited range spans 16-235 (luma), 16-240 (chroma).
        const float ys = picture.full_range ? 1.0f : 255.0f / 219.0f;
        // Limited range stretches back to 0..1: luma 235 gives (235 − 16)/255 · 255/219 = 1.0, and
        // chroma 240 gives 112/224 = 0.5 above neutral.
        const float cs = picture.full_range ? 1.0f : 255.0f / 224.0f;
        const float y0 = picture.full_range ? 0.0f : 16.0f / 255.0f;
        // Neutral chroma is 128 in both ranges; only black luma differs.
        gl_->glUniform3f(u.black, y0, 128.0f / 255.0f, 128.0f / 255.0f);
        // Column-major: the columns are what Y, Cb and Cr add to R, G and B.
        const float to_rgb[9] = {ys,           ys,
                                 ys,  //
                                 0.0f,         -0.18732f * cs,
                                 1.8556f * cs,  //
                                 1.5748f * cs, -0.46812f * cs,
                                 0.0f};
        // Reads as R = Y + 1.5748 Cr, G = Y − 0.18732 Cb − 0.46812 Cr, B = Y + 1.8556 Cb, with Y,
        // Cb and Cr already scaled for the range; GL_FALSE because the array is already
        // column-major.
        gl_->glUniformMatrix3fv(u.to_rgb, 1, GL_FALSE, to_rgb);
    }

    // Returns the first queued error and drains the others, so the next check reports only new
    // ones.
    Status gl_status() {
        const GLenum error = gl_->glGetError();
        if (error == GL_NO_ERROR) {
            return {};
        }
        while (gl_->glGetError() != GL_NO_ERROR) {
        }
        char text[48];
        std::snprintf(text, sizeof text, "OpenGL error 0x%04X", error);
        return fail(std::string(text));
    }

    // Must outlive the presenter; every OpenGL call is made with the context current on it.
    QWindow& surface_;
    uint32_t width_;
    uint32_t height_;
    std::unique_ptr<QOpenGLContext> context_;
    // Null until open has a current context; the destructor's guard depends on it.
    QOpenGLExtraFunctions* gl_ = nullptr;
    std::array<Program, 2> programs_{};  // planar chroma, interleaved chroma
    // Y, Cb or CbCr, and Cr, bound to texture units 0, 1 and 2 by present.
    std::array<PlaneTexture, 3> textures_{};
    GLuint panel_program_ = 0;
    PlaneTexture panel_;
    bool panel_shown_ = false;
    GLuint vertex_array_ = 0;
    // Non-null while one frame is queued; present waits on it before queuing the next.
    GLsync fence_ = nullptr;
};

}  // namespace

// Created so the native window exists and a context can be made current on it, but left hidden for
// the caller to embed and show.
std::unique_ptr<QWindow> create_video_surface() {
    auto surface = std::make_unique<QWindow>();
    surface->setSurfaceType(QSurface::OpenGLSurface);
    surface->setFormat(video_surface_format());
    surface->create();
    return surface;
}

// If open fails, the presenter is destroyed here, and its destructor frees whatever open had made.
Result<std::unique_ptr<Presenter>> open_gl_presenter(QWindow& surface, uint32_t width,
                                                     uint32_t height) {
    auto presenter = std::make_unique<GlPresenter>(surface, width, height);
    if (auto opened = presenter->open(); !opened) {
        return fail(std::move(opened).error());
    }
    return std::unique_ptr<Presenter>(std::move(presenter));
}

// The context is never made current; its creation alone loads the driver, and it is destroyed on
// return whatever create() reported.
void load_opengl_driver() {
    if (!QGuiApplication::instance() || !QOpenGLContext::supportsThreadedOpenGL()) {
        return;
    }
    QOpenGLContext context;
    context.setFormat(video_surface_format());
    (void)context.create();
}

// Only a successful answer is cached, so an error is asked again on the next call; the mutex keeps
// two threads from probing at once, and later calls ignore `surface`.
Result<bool> opengl_renders_on_cpu(QWindow& surface) {
    static std::mutex mutex;
    static std::optional<bool> known;
    std::lock_guard lock(mutex);
    if (known) {
        return *known;
    }
    if (!QGuiApplication::instance()) {
        return fail("the user interface is not running");
    }
    if (!QOpenGLContext::supportsThreadedOpenGL()) {
        return fail("the display does not allow OpenGL outside the user-interface thread");
    }
    QOpenGLContext context;
    context.setFormat(surface.requestedFormat());
    if (!context.create()) {
        return fail("the OpenGL context cannot be created");
    }
    if (!context.makeCurrent(&surface)) {
        return fail("the OpenGL context cannot be made current");
    }
    const auto* renderer =
        reinterpret_cast<const char*>(context.functions()->glGetString(GL_RENDERER));
    // A null renderer string becomes an empty name, which counts as not rendering on the CPU.
    const std::string name = renderer ? renderer : "";
    context.doneCurrent();
    // Mesa's CPU renderers name themselves so.
    known = name.find("llvmpipe") != std::string::npos ||
            name.find("softpipe") != std::string::npos ||
            name.find("Software Rasterizer") != std::string::npos;
    return *known;
}

}  // namespace lumivane
