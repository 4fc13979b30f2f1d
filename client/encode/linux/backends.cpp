/*
 * Builds the list of hardware encoders to try. scan_gpus gathers each render node with its vendor
 * from sysfs and checks whether NVIDIA's control device exists. hardware_backends turns that
 * inventory into an ordered list.
 */
#include "client/encode/linux/backends.h"

#include "client/encode/linux/ffmpeg.h"

#include <algorithm>
#include <fstream>
#include <system_error>

namespace lumivane {

namespace {

// Gives 0 when the file is missing, unreadable, not hexadecimal or above 16 bits; "0x8086" reads
// as 0x8086 because hex input accepts the prefix.
uint16_t read_vendor_id(const std::filesystem::path& file) {
    std::ifstream in(file);
    unsigned long value = 0;
    if (!(in >> std::hex >> value) || value > 0xFFFF) {
        return 0;
    }
    return static_cast<uint16_t>(value);
}

}  // namespace

GpuInventory scan_gpus(const std::filesystem::path& dev_dri, const std::filesystem::path& sysfs_drm,
                       const std::filesystem::path& nvidia_control) {
    GpuInventory gpus;
    for (const std::string& node : ffmpeg::render_nodes(dev_dri)) {
        const auto name = std::filesystem::path(node).filename();
        gpus.render_nodes.push_back({node, read_vendor_id(sysfs_drm / name / "device" / "vendor")});
    }
    std::error_code error;
    // Any error, such as no permission, counts as no driver; this overload reports through the
    // error_code instead of throwing.
    gpus.nvidia_driver = std::filesystem::exists(nvidia_control, error);
    return gpus;
}

std::vector<EncoderBackend> hardware_backends(const GpuInventory& gpus) {
    std::vector<EncoderBackend> backends;
    for (const auto& node : gpus.render_nodes) {
        backends.push_back({EncoderKind::VAAPI, node.path});
    }
    if (gpus.nvidia_driver) {
        backends.push_back({EncoderKind::NVENC, {}});
    }
    // Quick Sync finds its GPU itself; one attempt is enough however many Intel nodes there are.
    if (std::any_of(gpus.render_nodes.begin(), gpus.render_nodes.end(),
                    [](const RenderNode& node) { return node.vendor_id == INTEL_VENDOR_ID; })) {
        // The Intel node that triggers this has already had its own VA-API entry above, so Quick
        // Sync always comes last.
        backends.push_back({EncoderKind::QSV, {}});
    }
    return backends;
}

}  // namespace lumivane
