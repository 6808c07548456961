// The JSON form of a camera record: any text either fails with a reason or
// gives a record that prints and reads back unchanged.
#include <cstdlib>
#include <cstring>
#include <string>

#include "tools/camera-file/camera_json.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const nlohmann::json j = nlohmann::json::parse(data, data + size, nullptr, false);
    if (j.is_discarded()) return 0;
    arCameraParam camera;
    std::string why;
    if (!arCameraFromJson(j, &camera, &why)) {
        if (why.empty()) std::abort();  // a refusal always says why
        return 0;
    }
    arCameraParam again;
    if (!arCameraFromJson(nlohmann::json::parse(arCameraToJson(camera)), &again, &why))
        std::abort();
    if (std::memcmp(&camera, &again, sizeof camera) != 0) std::abort();
    return 0;
}
