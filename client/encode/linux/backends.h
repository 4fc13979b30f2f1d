// Which FFmpeg encoders this PC can try, and in which order: VA-API on each render node, then
// NVENC when NVIDIA's driver is loaded, then Quick Sync on an Intel GPU; the software encoder only
// when asked for. Kept apart from the probing so that the order can be tested on any machine.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace lumivane {

enum class EncoderKind : uint8_t { X264, VAAPI, NVENC, QSV };

struct EncoderBackend {
    EncoderKind kind = EncoderKind::X264;
    std::string device;  // the DRM render node for VA-API; empty otherwise
    bool operator==(const EncoderBackend&) const = default;
};

struct RenderNode {
    std::string path;  // /dev/dri/renderD128
    uint16_t vendor_id = 0;
    bool operator==(const RenderNode&) const = default;
};

// What the hardware probe looks at.
struct GpuInventory {
    std::vector<RenderNode> render_nodes;  // in name order
    bool nvidia_driver = false;
};

inline constexpr uint16_t INTEL_VENDOR_ID = 0x8086;

// Reads the render nodes from `dev_dri` with their vendors from `sysfs_drm`, and NVIDIA's control
// device. Missing folders mean no GPU.
GpuInventory scan_gpus(const std::filesystem::path& dev_dri = "/dev/dri",
                       const std::filesystem::path& sysfs_drm = "/sys/class/drm",
                       const std::filesystem::path& nvidia_control = "/dev/nvidiactl");

// The hardware encoders worth trying on `gpus`, best first.
std::vector<EncoderBackend> hardware_backends(const GpuInventory& gpus);

}  // namespace lumivane
