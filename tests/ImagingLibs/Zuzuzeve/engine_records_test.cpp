#include "ImagingLibs/Zuzuzeve/zuzuzeve.h"

#include <gtest/gtest.h>

TEST(EngineRecords, Placeholder) { SUCCEED(); }
