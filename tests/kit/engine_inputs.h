// Small engine inputs that tests of tone mapping, fusion and the colour
// stage build over and over: method settings blocks, the RGBE exponent
// table and the image record of a preview.
#pragma once

#include "imageio/imageio.h"

#include <array>
#include <initializer_list>
#include <utility>
#include <vector>

namespace tvkit {

// One method settings block (MethodParams: 60 floats), 0 but for the given
// (word, value) pairs.
using SettingsBlock = std::array<float, 60>;
SettingsBlock settings_block(std::initializer_list<std::pair<int, float>> words);

// Blocks one after another: a first block and the further ones a region
// map selects.
std::vector<float> settings_chain(std::initializer_list<SettingsBlock> blocks);

// The engine's exponent table of RgbePlanarRows: entry E = 2^(E - 136).
std::array<float, 256> rgbe_exponent_table();

// The record the fronts are given for width x height pixels of 3 samples
// from 8-bit photos, with bitsOut bits a sample out and rows of rowLength
// samples (0: 3 x width, packed).
tv::ImageDims rgb_dims(int width, int height, int bitsOut = 8, int rowLength = 0);

} // namespace tvkit
