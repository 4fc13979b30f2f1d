/* A stand-in for the GPU that this machine lacks, preloaded into xdg-desktop-portal-wlr only.
 * That portal backend (0.7) starts a cast only once the compositor has offered a DMA-BUF format
 * for screen copies, which a compositor rendering in software never does, although the stream
 * itself then goes through shared memory. The shim answers each shared-memory offer with a
 * DMA-BUF offer of the same format, so the cast starts; the buffers stay in shared memory, since
 * the capture side offers no DMA-BUF modifiers. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <stdint.h>
#include <string.h>

struct wl_proxy;
const char *wl_proxy_get_class(struct wl_proxy *proxy);

/* The events of zwlr_screencopy_frame_v1 in protocol order: buffer, flags, ready, failed,
 * damage, linux_dmabuf, buffer_done. */
typedef void (*Buffer)(void *, struct wl_proxy *, uint32_t, uint32_t, uint32_t, uint32_t);
typedef void (*LinuxDmabuf)(void *, struct wl_proxy *, uint32_t, uint32_t, uint32_t);
enum { kEvents = 7, kBuffer = 0, kLinuxDmabuf = 5 };

static void (*original[kEvents])(void);
static void (*patched[kEvents])(void);

static void on_buffer(void *data, struct wl_proxy *frame, uint32_t shm_format, uint32_t width,
                      uint32_t height, uint32_t stride) {
    ((Buffer)original[kBuffer])(data, frame, shm_format, width, height, stride);
    /* wl_shm names its two oldest formats 0 and 1; the others are DRM fourccs already. */
    const uint32_t fourcc = shm_format == 0   ? 0x34325241u /* AR24 */
                            : shm_format == 1 ? 0x34325258u /* XR24 */
                                              : shm_format;
    ((LinuxDmabuf)original[kLinuxDmabuf])(data, frame, fourcc, width, height);
}

int wl_proxy_add_listener(struct wl_proxy *proxy, void (**implementation)(void), void *data) {
    static int (*next)(struct wl_proxy *, void (**)(void), void *);
    if (!next) {
        next = (int (*)(struct wl_proxy *, void (**)(void), void *))dlsym(RTLD_NEXT,
                                                                       "wl_proxy_add_listener");
    }
    if (strcmp(wl_proxy_get_class(proxy), "zwlr_screencopy_frame_v1") == 0) {
        memcpy(original, implementation, sizeof original);
        memcpy(patched, implementation, sizeof patched);
        patched[kBuffer] = (void (*)(void))on_buffer;
        implementation = patched;
    }
    return next(proxy, implementation, data);
}
