// Feeds arbitrary bytes to the image decoder (then the effects pipeline on a
// small result) and, when they read as JSON, to the workflow patcher.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include <QBuffer>
#include <QByteArray>
#include <QImageReader>

#include "core/config/json_io.h"
#include "engines/image_effect/image_effects.h"
#include "engines/scenarios/scenario_runner.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const QByteArray bytes = QByteArray::fromRawData(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size));
    QBuffer buffer;
    buffer.setData(bytes);
    buffer.open(QIODevice::ReadOnly);
    QImageReader reader(&buffer);
    reader.setAllocationLimit(16);  // megabytes: a header may claim anything
    const QImage image = reader.read();
    if (!image.isNull() && image.width() * image.height() <= 256 * 256) {
        qmr::EffectValues values;
        values.saturation = 50;
        values.noise = 10;
        values.bloom = 5;
        values.red = -20;
        qmr::apply_effects_to_image(image, values);
    }
    try {
        const qmr::Json document = qmr::parse_json_text(std::string_view(reinterpret_cast<const char*>(data), size));
        qmr::ScenarioProject project;
        project.width = 640;
        project.height = 480;
        qmr::ScenarioEvent event;
        event.positive_prompt = "sunny";
        event.negative_prompt = "dark";
        qmr::to_json_text(qmr::patch_workflow(document, "upload.png", project, event));
    } catch (const qmr::JsonError&) {
    }
    return 0;
}
