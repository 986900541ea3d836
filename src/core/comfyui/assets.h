#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace qmr {

inline constexpr const char* WAN22_WORKFLOW_FILE = "qmr w22 i2v.json";
inline constexpr const char* WAN22_HIGH_NOISE_LORA = "qmr wan_22_LIGHT_high_noise_model.safetensors";
inline constexpr const char* WAN22_LOW_NOISE_LORA = "qmr wan_22_LIGHT_low_noise_model.safetensors";

struct ProvisionResult {
    std::vector<std::filesystem::path> installed;
    std::vector<std::filesystem::path> existing;
    std::vector<std::string> missing_bundled;
    std::vector<std::string> errors;
};

// Copies the shipped workflow and LoRA files into a ComfyUI folder. Never
// replaces anything that is there already and never throws: each failure is
// one entry in `errors`.
ProvisionResult provision_wan22_assets(const std::string& comfyui_root);

}  // namespace qmr
