// Gaussian pyramids.
#pragma once

#include <cstdint>
