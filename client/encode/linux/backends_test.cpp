/*
 * Tests the backend order on hand-written inventories and the GPU scan on a fake tree in the
 * temporary folder. On a machine without a GPU, it checks that the availability check and
 * start_encoder both report no hardware.
 */
#include "client/encode/linux/backends.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>

#include "client/encode/encoder.h"
#include "client/encode/linux/ffmpeg_encoder.h"

namespace lumivane {
namespace {

constexpr uint16_t AMD = 0x1002, NVIDIA = 0x10de;

TEST(HardwareBackends, OrderIsVaapiPerNodeThenNvencThenQuickSync) {
    struct Case {
        const char* name;
        GpuInventory gpus;
        std::vector<EncoderBackend> expected;
    };
    // The hybrid laptop shows the full order: VA-API on 128 and 129, NVENC for the driver, then a
    // single QSV because one node is Intel.
    const std::vector<Case> cases = {
        {"no GPU", {}, {}},
        {"Intel",
         {{{"/dev/dri/renderD128", INTEL_VENDOR_ID}}, false},
         {{EncoderKind::VAAPI, "/dev/dri/renderD128"}, {EncoderKind::QSV, ""}}},
        {"AMD",
         {{{"/dev/dri/renderD128", AMD}}, false},
         {{EncoderKind::VAAPI, "/dev/dri/renderD128"}}},
        {"NVIDIA with its driver",
         {{{"/dev/dri/renderD128", NVIDIA}}, true},
         {{EncoderKind::VAAPI, "/dev/dri/renderD128"}, {EncoderKind::NVENC, ""}}},
        {"hybrid laptop",
         {{{"/dev/dri/renderD128", INTEL_VENDOR_ID}, {"/dev/dri/renderD129", NVIDIA}}, true},
         {{EncoderKind::VAAPI, "/dev/dri/renderD128"},
          {EncoderKind::VAAPI, "/dev/dri/renderD129"},
          {EncoderKind::NVENC, ""},
          {EncoderKind::QSV, ""}}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(hardware_backends(c.gpus), c.expected) << c.name;
    }
}

TEST(HardwareBackends, ScanReadsRenderNodesVendorsAndNvidiasDevice) {
    namespace fs = std::filesystem;
    // The folder name carries the run's random seed, and any leftover from an earlier run is
    // removed first.
    const fs::path root =
        fs::temp_directory_path() /
        ("lumivane-gpus-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()));
    fs::remove_all(root);
    fs::create_directories(root / "dev");
    // card0 is not a render node and must be left out; the nodes are created out of order so the
    // sort is checked.
    for (const char* name : {"renderD129", "renderD128", "card0"}) {
        std::ofstream(root / "dev" / name);
    }
    fs::create_directories(root / "sys" / "renderD128" / "device");
    std::ofstream(root / "sys" / "renderD128" / "device" / "vendor") << "0x8086\n";
    // renderD129 has no vendor file: vendor 0.

    GpuInventory gpus = scan_gpus(root / "dev", root / "sys", root / "nvidiactl");
    EXPECT_EQ(gpus.render_nodes,
              (std::vector<RenderNode>{{(root / "dev" / "renderD128").string(), INTEL_VENDOR_ID},
                                       {(root / "dev" / "renderD129").string(), 0}}));
    EXPECT_FALSE(gpus.nvidia_driver);

    std::ofstream(root / "nvidiactl");
    EXPECT_TRUE(scan_gpus(root / "dev", root / "sys", root / "nvidiactl").nvidia_driver);
    // A missing dev folder gives an empty list, not an exception.
    EXPECT_EQ(scan_gpus(root / "missing").render_nodes.size(), 0u);
    fs::remove_all(root);
}

// This machine has no GPU: the probe must say so, quickly and cleanly.
TEST(HardwareBackends, WithoutGpuThereIsNoHardwareEncoder) {
    // Runs only when the real scan finds nothing to try, because the checks below hold only
    // without any backend.
    if (!hardware_backends(scan_gpus()).empty()) {
        GTEST_SKIP() << "this machine has a GPU";
    }
    const auto started = std::chrono::steady_clock::now();
    EXPECT_FALSE(hardware_encoder_available());
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(1));

    // false asks for a hardware encoder; the expected text is the one create_hardware_encoder
    // returns for an empty backend list.
    auto encoder = start_encoder(encoder_config(1280, 720, 30, 2'500'000), false, 1,
                                 [](EncoderMessage) { return true; });
    ASSERT_FALSE(encoder);
    EXPECT_EQ(encoder.error(), NO_HARDWARE_ENCODER_TEXT);
}

}  // namespace
}  // namespace lumivane
