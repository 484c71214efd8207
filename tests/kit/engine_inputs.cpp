/*
 * Builds the small inputs that engine tests share: zero-filled settings blocks, chains of them, a
 * filled exponent table and an image record.
 */
#include "kit/engine_inputs.h"

#include "ImagingLibs/Zuzuzeve/zuzuzeve.h"

#include <stdexcept>

using namespace tv;

namespace tvkit {

SettingsBlock settings_block(std::initializer_list<std::pair<int, float>> words)
{
    // Value-initialised, so a word that is not named stays 0; a word named twice keeps its last
    // value.
    SettingsBlock b{};
    for (const auto& [word, value] : words) {
        if (word < 0 || word >= static_cast<int>(b.size()))
            throw std::out_of_range("settings_block: no such word");
        b[static_cast<size_t>(word)] = value;
    }
    return b;
}

std::vector<float> settings_chain(std::initializer_list<SettingsBlock> blocks)
{
    std::vector<float> chain;
    for (const SettingsBlock& b : blocks)
        chain.insert(chain.end(), b.begin(), b.end());
    return chain;
}

std::array<float, 256> rgbe_exponent_table()
{
    std::array<float, 256> t{};
    fill_rgbe_exponent_table(t.data(), -8);
    return t;
}

ImageDims rgb_dims(int width, int height, int bitsOut, int rowLength)
{
    ImageDims d{};
    d.width = width;
    d.height = height;
    d.samplesPerPixel = 3;
    d.bitsIn = 8;
    d.bitsOut = bitsOut;
    // Zero or a negative length means packed rows: width 100 gives 300 samples.
    d.rowLength = rowLength > 0 ? rowLength : 3 * width;
    return d;
}

} // namespace tvkit
