// Small engine inputs that tests of tone mapping, fusion and the colour
// stage build over and over: method settings blocks and the RGBE exponent
// table.
#pragma once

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

} // namespace tvkit
