// Ranking photos, sizing pyramid buffers, histograms of floats.
#pragma once

#include <cstdint>
